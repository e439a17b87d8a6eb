/*
 * Splits, verifies and makes the maker's signed records. SplitSignedText keeps the exact bytes of
 * the field lines, so VerifySignedText checks the same bytes that SignFields signed, and
 * FieldValue reads one named value from a line. Verifying and signing both start libsodium first.
 * A malformed frame or a failed signature throws SignatureError, while a secret key of the wrong
 * size throws Error.
 */
#include "shared/signed_text.h"

#include "shared/signature_error.h"
#include "shared/sodium_start.h"

#include <sodium.h>

namespace km {
namespace {

const QByteArray kSignatureField = "signature";

SignatureError FormatError() {
    return SignatureError(QStringLiteral("Hibás az aláírás formátuma"));
}

} // namespace

SignedText SplitSignedText(const QByteArray& text) {
    // Empty text fails the LF test. A CR or NUL anywhere refuses the record, so a CR LF text is
    // never accepted as LF lines with CRs kept inside the values.
    if (!text.endsWith('\n') || text.contains('\r') || text.contains('\0')) {
        throw FormatError();
    }
    // Chopping the final LF keeps split from adding an empty last line. The line taken last must
    // be "signature=..." or FieldValue throws; for the text "\n" that line is empty.
    QList<QByteArray> lines = text.chopped(1).split('\n');
    const auto signature = QByteArray::fromBase64Encoding(
        FieldValue(lines.takeLast(), kSignatureField),
        QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Decoding stops on any character outside base64 and must give exactly crypto_sign_BYTES (64)
    // bytes.
    if (!signature || signature.decoded.size() != crypto_sign_BYTES) {
        throw FormatError();
    }
    SignedText signedText;
    // The field lines with an LF each are exactly the received bytes before the signature line,
    // because the text holds no CR. With no field lines, the signature is checked over empty
    // bytes.
    for (const QByteArray& line : lines) {
        signedText.signedBytes += line + '\n';
    }
    signedText.fields = std::move(lines);
    signedText.signature = signature.decoded;
    return signedText;
}

QByteArray FieldValue(const QByteArray& line, const QByteArray& name) {
    // The '=' is part of the prefix, so the name "size" does not match the line "sizex=1".
    if (!line.startsWith(name + '=')) {
        throw FormatError();
    }
    // The value is everything after the first '='. It may itself hold '=' or be empty.
    return line.mid(name.size() + 1);
}

void VerifySignedText(const SignedText& text, const QList<QByteArray>& publicKeys) {
    InitSodium();
    if (publicKeys.isEmpty()) {
        throw SignatureError(QStringLiteral("Hibás a kiadó nyilvános kulcsa"));
    }
    // Every key's length is checked before any verification, so one key of the wrong size fails
    // the call even when another key would verify.
    for (const QByteArray& key : publicKeys) {
        if (key.size() != crypto_sign_PUBLICKEYBYTES) {
            throw SignatureError(QStringLiteral("Hibás a kiadó nyilvános kulcsa"));
        }
    }
    // Verify exactly the bytes received: a record re-made from parsed fields could differ.
    for (const QByteArray& key : publicKeys) {
        // The first key that verifies ends the search, so the order of the keys changes only how
        // many tries are made.
        if (crypto_sign_verify_detached(
                reinterpret_cast<const unsigned char*>(text.signature.constData()),
                reinterpret_cast<const unsigned char*>(text.signedBytes.constData()),
                static_cast<unsigned long long>(text.signedBytes.size()),
                reinterpret_cast<const unsigned char*>(key.constData())) == 0) {
            return;
        }
    }
    throw SignatureError(QStringLiteral("Az aláírás érvénytelen: a fájl nem a kiadótól való"));
}

QByteArray SignFields(const QList<QByteArray>& fields, const QByteArray& secretKey) {
    InitSodium();
    if (secretKey.size() != crypto_sign_SECRETKEYBYTES) {
        throw Error(QStringLiteral("Hibás titkos kulcs"));
    }
    QByteArray lines;
    for (const QByteArray& field : fields) {
        lines += field + '\n';
    }
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(lines.constData()),
                         static_cast<unsigned long long>(lines.size()),
                         reinterpret_cast<const unsigned char*>(secretKey.constData()));
    // The trailing LF gives the frame that SplitSignedText requires.
    return lines + kSignatureField + '=' + signature.toBase64() + '\n';
}

} // namespace km
