#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace km {

// Windows-1250 is the code page of every file the two programs share. The five bytes that
// the code page leaves undefined map onto the C1 controls of the same value, so every
// byte survives a round trip.
QString DecodeCp1250(QByteArrayView bytes);

// Characters outside the code page become '?'.
QByteArray EncodeCp1250(QStringView text);

// True when every character of the text has a place in the code page.
bool Cp1250CanHold(QStringView text);

// Text in the form that keeps characters outside the code page in a Windows-1250 file:
// kEncodedWordPrefix + base64 of the text's UTF-8 bytes + kEncodedWordSuffix.
inline const QString kEncodedWordPrefix = QStringLiteral("=?UTF-8?B?");
inline const QString kEncodedWordSuffix = QStringLiteral("?=");
QString EncodedWord(QStringView text);

// As EncodeCp1250, but each run of characters outside the code page is written as one
// EncodedWord instead of '?', so that a reader of the file can recover them.
QByteArray EncodeCp1250Readably(QStringView text);

} // namespace km
