/*
 * Writes, checks and reads the signed rollout record, and places each product folder in a
 * release's rollout. Signing validates the fields and writes them in a fixed order; reading
 * demands that order and the canonical text of every number and time, so only one text stands for
 * each record. Placement hashes the folder's identity together with the version.
 */
#include "shared/rollout_record.h"

#include "shared/signature_error.h"
#include "shared/signed_text.h"

#include <QCryptographicHash>
#include <QTimeZone>

#include <limits>

namespace km {
namespace {

const QByteArray kVersionField = "version";
const QByteArray kNumberField = "number";
const QByteArray kPercentField = "percent";
const QByteArray kExpiresField = "expires";
const QString kExpiryFormat = QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'");
constexpr int kPlaces = 100;

SignatureError FormatError() {
    return SignatureError(QStringLiteral("Hibás a fokozatos kiadás aláírásának formátuma"));
}

// A whole number from minimum to maximum, written the one way the maker's tool writes it.
qint64 CanonicalNumber(const QByteArray& text, qint64 minimum, qint64 maximum) {
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // The round trip through QByteArray::number refuses every other spelling, such as "+5", "05"
    // or " 5".
    if (!ok || value < minimum || value > maximum || QByteArray::number(value) != text) {
        throw FormatError();
    }
    return value;
}

QByteArray ExpiryText(const QDateTime& expires) {
    return expires.isValid() ? expires.toUTC().toString(kExpiryFormat).toLatin1() : QByteArray();
}

QDateTime ParseExpiry(const QByteArray& text) {
    if (text.isEmpty()) {
        return {};
    }
    const QDateTime read = QDateTime::fromString(QString::fromLatin1(text), kExpiryFormat);
    // The date and time read are taken as UTC whatever zone the parse gave them, and writing them
    // back must give the very text read: "2026-12-31T12:00:00Z" passes, any other form fails.
    const QDateTime expires(read.date(), read.time(), QTimeZone::utc());
    if (!read.isValid() || ExpiryText(expires) != text) {
        throw FormatError();
    }
    return expires;
}

bool IsPlainVersion(const QString& version) {
    if (version.isEmpty()) {
        return false;
    }
    for (const QChar c : version) {
        // Only printable ASCII without blanks is allowed, so the version stays one token on its
        // line.
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f) {
            return false;
        }
    }
    return true;
}

} // namespace

QByteArray SignRolloutRecord(const RolloutRecord& record, const QByteArray& secretKey) {
    if (!IsPlainVersion(record.version) || record.number < 1 || record.percent < 0 ||
        record.percent > kFullRollout) {
        throw Error(QStringLiteral("A fokozatos kiadás adatai hibásak: %1 %2 %3%")
                        .arg(record.version)
                        .arg(record.number)
                        .arg(record.percent));
    }
    return SignFields({kRoleField + '=' + kRoleRollout.toUtf8(),
                       kVersionField + '=' + record.version.toUtf8(),
                       kNumberField + '=' + QByteArray::number(record.number),
                       kPercentField + '=' + QByteArray::number(record.percent),
                       kExpiresField + '=' + ExpiryText(record.expires)},
                      secretKey);
}

RolloutRecord OpenRolloutRecord(const QByteArray& text, const QList<QByteArray>& publicKeys) {
    // The signature is checked before any field is read.
    VerifySignedText(SplitSignedText(text), publicKeys);
    return ParseRolloutRecord(text);
}

RolloutRecord ParseRolloutRecord(const QByteArray& text) {
    const QList<QByteArray> fields = SplitSignedText(text).fields;
    // Exactly five fields are accepted, in the order SignRolloutRecord writes them, the first
    // naming the rollout role.
    if (fields.size() != 5 || FieldValue(fields[0], kRoleField) != kRoleRollout.toUtf8()) {
        throw FormatError();
    }
    RolloutRecord record;
    record.version = QString::fromUtf8(FieldValue(fields[1], kVersionField));
    if (!IsPlainVersion(record.version)) {
        throw FormatError();
    }
    record.number =
        CanonicalNumber(FieldValue(fields[2], kNumberField), 1, std::numeric_limits<qint64>::max());
    record.percent = int(CanonicalNumber(FieldValue(fields[3], kPercentField), 0, kFullRollout));
    record.expires = ParseExpiry(FieldValue(fields[4], kExpiresField));
    return record;
}

int RolloutPlace(const QByteArray& identity, const QString& version) {
    const QByteArray digest =
        QCryptographicHash::hash(identity + '\n' + version.toUtf8(), QCryptographicHash::Sha256);
    quint64 value = 0;
    for (int i = 0; i < 8; ++i) {
        // The first eight digest bytes are read as a big-endian number; its remainder by 100 gives
        // places 0 to 99.
        value = (value << 8) | quint8(digest[i]);
    }
    return int(value % kPlaces);
}

bool InRollout(int place, int percent) {
    // Places run from 0 to 99, so percent 0 admits none and 100 admits all; a folder at place 37
    // is in from percent 38 on.
    return place < percent;
}

} // namespace km
