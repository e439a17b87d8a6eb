#include "shared/setting_value.h"

#include "shared/cp1250.h"

#include <QByteArray>
#include <QStringDecoder>

namespace km {
namespace {

const QString kEncodedPrefix = QStringLiteral("=?UTF-8?B?");
const QString kEncodedSuffix = QStringLiteral("?=");

} // namespace

QString EncodeSettingValue(const QString& value) {
    if (Cp1250CanHold(value) && DecodeSettingValue(value) == value) {
        return value;
    }
    return kEncodedPrefix + QString::fromLatin1(value.toUtf8().toBase64()) + kEncodedSuffix;
}

QString DecodeSettingValue(const QString& stored) {
    if (!stored.startsWith(kEncodedPrefix, Qt::CaseInsensitive) ||
        !stored.endsWith(kEncodedSuffix) ||
        stored.size() < kEncodedPrefix.size() + kEncodedSuffix.size()) {
        return stored;
    }
    const QString payload = stored.mid(
        kEncodedPrefix.size(), stored.size() - kEncodedPrefix.size() - kEncodedSuffix.size());
    // A character outside Latin-1 becomes '?', which no base64 text holds.
    const auto bytes =
        QByteArray::fromBase64Encoding(payload.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!bytes) {
        return stored;
    }
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = utf8.decode(*bytes);
    return utf8.hasError() ? stored : decoded;
}

} // namespace km
