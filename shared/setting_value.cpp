/*
 * Keeps setting values as plain text where the code page allows, and falls back to the encoded
 * word otherwise.
 */
#include "shared/setting_value.h"

#include "shared/cp1250.h"

#include <QByteArray>
#include <QStringDecoder>

namespace km {

QString EncodeSettingValue(const QString& value) {
    // A plain text that decoding would alter is encoded too, so reading it back returns it
    // unchanged.
    if (Cp1250CanHold(value) && DecodeSettingValue(value) == value) {
        return value;
    }
    return EncodedWord(value);
}

QString DecodeSettingValue(const QString& stored) {
    if (!stored.startsWith(kEncodedWordPrefix, Qt::CaseInsensitive) ||
        !stored.endsWith(kEncodedWordSuffix) ||
        stored.size() < kEncodedWordPrefix.size() + kEncodedWordSuffix.size()) {
        return stored;
    }
    const QString payload =
        stored.mid(kEncodedWordPrefix.size(),
                   stored.size() - kEncodedWordPrefix.size() - kEncodedWordSuffix.size());
    // A character outside Latin-1 becomes '?', which no base64 text holds.
    const auto bytes =
        QByteArray::fromBase64Encoding(payload.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes) {
        return stored;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(*bytes);
    // Bytes that are not valid UTF-8 leave the stored text as it is.
    return utf8.hasError() ? stored : decoded;
}

} // namespace km
