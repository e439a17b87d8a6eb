#pragma once

#include <QString>

namespace km {

// Flag words, always compared exactly.
inline const QString kYes = QStringLiteral("van");
inline const QString kNo = QStringLiteral("nincs");
// The watcher's read default that tells a missing key; never written.
inline const QString kMissing = QStringLiteral("__ÜRES__");

// Sections of the settings file.
inline const QString kSectionMain = QStringLiteral("KMFIGYELO");
inline const QString kSectionProxy = QStringLiteral("PROXY");

// Keys of section KMFIGYELO.
inline const QString kKeyMikor = QStringLiteral("Mikor");
inline const QString kKeyPeriodus = QStringLiteral("Periodus");
inline const QString kKeyKormalvaKonyvtar = QStringLiteral("KormalvaKonyvtar");
inline const QString kKeyUzemMod = QStringLiteral("UzemMod");
inline const QString kKeyElozoVerzioMentese = QStringLiteral("KormalvaElozoVerzioMentese");
inline const QString kKeyMentesekHelye = QStringLiteral("MentesekHelye");
inline const QString kKeyLeoltesekHelye = QStringLiteral("LeoltesekHelye");
inline const QString kKeyUjVerzio = QStringLiteral("ÚjVerzió");
inline const QString kKeyUjUzenet = QStringLiteral("ÚjÜzenet");
inline const QString kKeyUjFigyelo = QStringLiteral("ÚjFigyelo");
inline const QString kKeyUjLetolto = QStringLiteral("ÚjLetolto");
inline const QString kKeyIdozites = QStringLiteral("Idozites");
inline const QString kKeyLuffiKell = QStringLiteral("LuffiKell");
// The update server's base address; the build-time default applies when it is missing.
inline const QString kKeyFrissitoCim = QStringLiteral("FrissitoCim");

// Keys of section PROXY.
inline const QString kKeyProxyKell = QStringLiteral("ProxyKell");
inline const QString kKeyProxyAuto = QStringLiteral("ProxyAuto");
inline const QString kKeyProxyPort = QStringLiteral("ProxyPort");
inline const QString kKeyProxyServer = QStringLiteral("ProcyServer");
inline const QString kKeyProxyUser = QStringLiteral("ProcyBejNev");
inline const QString kKeyProxyPassword = QStringLiteral("ProcyJellszo");

// Keys of the version descriptor.
inline const QString kKeyKormalvaVerzio = QStringLiteral("Kormalva Verzio");
inline const QString kKeyKormalvaCim = QStringLiteral("kormalva Cim");
inline const QString kKeyFigyeloVerzio = QStringLiteral("Figyelo Verzio");
inline const QString kKeyFigyeloCim = QStringLiteral("Figyelo Cim");
inline const QString kKeyLetoltoVerzio = QStringLiteral("Letolto Verzio");
inline const QString kKeyLetoltoCim = QStringLiteral("Letolto Cim");
inline const QString kKeySzovegesUzenet = QStringLiteral("Szöveges Üzenet");
inline const QString kKeyKormalvaUzenet = QStringLiteral("Kormalva Üzenet");

// Special version values.
inline const QString kVersionUnknown = QStringLiteral("xxx");
inline const QString kVersionZero = QStringLiteral("00.00.00");
inline const QString kInstalledMarker = QStringLiteral("_");

} // namespace km
