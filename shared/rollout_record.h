#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace km {

inline const QString kRoleRollout = QStringLiteral("rollout");
// The signed rollout record of a release, beside Verzio.txt: agents that know nothing of
// rollouts never read it, so Verzio.txt and Verzio.txt.sig keep the exact form they accept.
// No record means every product folder takes the release.
inline const QString kRolloutFileName = QStringLiteral("Verzio.bevezetes.sig");

// How far the maker lets a release reach:
//
//   role=rollout
//   version=<the release's product version>
//   number=<number that grows with every change of the rollout>
//   percent=<0 to 100: the share of product folders that take the release>
//   expires=<UTC time as 2026-12-31T12:00:00Z, or nothing when it never expires>
//   signature=<base64 of the Ed25519 signature over the lines above, each ended by LF>
//
// It is tied to the product version, not to the release number, so that a renewal of the
// release (a higher release number, the same files) leaves each office's place as it was.
struct RolloutRecord {
    QString version;
    qint64 number = 0;
    int percent = 100;
    // Invalid when the record never expires.
    QDateTime expires;
};

inline constexpr int kFullRollout = 100;

// The text, signed with the secret key. Throws km::Error when a field cannot be written.
QByteArray SignRolloutRecord(const RolloutRecord& record, const QByteArray& secretKey);

// Reads a record without checking its signature: for the maker's own folder. Throws
// km::SignatureError when it is malformed.
RolloutRecord ParseRolloutRecord(const QByteArray& text);

// Reads a text and checks that one of the public keys signed it. Throws km::SignatureError.
RolloutRecord OpenRolloutRecord(const QByteArray& text, const QList<QByteArray>& publicKeys);

// A product folder's place in the rollout of a version, 0 to 99, from its identity: the same
// identity takes another place in each version, so the same offices are not always first.
int RolloutPlace(const QByteArray& identity, const QString& version);

// True when a folder at this place takes a release that stands at this percentage: 0 takes
// none, 100 every one, and raising the percentage keeps every folder that was in.
bool InRollout(int place, int percent);

} // namespace km
