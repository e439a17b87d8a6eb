#pragma once

#include <QByteArray>
#include <QList>

namespace km {

// The names of the fields that the file records and the descriptor's record both carry.
inline const QByteArray kRoleField = "role";
inline const QByteArray kFileField = "file";
inline const QByteArray kSizeField = "size";
inline const QByteArray kShaField = "sha256";

// The frame of the maker's signed records: field lines "name=value", each ended by LF, then
// the line "signature=<base64 of the Ed25519 signature over the field lines>".
struct SignedText {
    QList<QByteArray> fields;
    QByteArray signedBytes;
    QByteArray signature;
};

// Splits a record into its field lines and signature. Throws km::SignatureError when the text
// has no such frame.
SignedText SplitSignedText(const QByteArray& text);

// The value of a field line that must carry this name. Throws km::SignatureError otherwise.
QByteArray FieldValue(const QByteArray& line, const QByteArray& name);

// Throws km::SignatureError unless one of the public keys made the signature.
void VerifySignedText(const SignedText& text, const QList<QByteArray>& publicKeys);

// The field lines (each "name=value", without line end) framed and signed with the secret key.
// Throws km::Error when the key is not an Ed25519 secret key.
QByteArray SignFields(const QList<QByteArray>& fields, const QByteArray& secretKey);

} // namespace km
