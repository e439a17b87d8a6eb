#pragma once

#include "shared/signature_record.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

namespace km {

inline const QString kRoleDescriptor = QStringLiteral("descriptor");

// A file the descriptor names, as the maker published it.
struct PublishedFile {
    QString role;
    QString fileName;
    qint64 size = 0;
    QByteArray sha256Hex;
};

// The maker's signed statement about one release's Verzio.txt, kept next to it as
// "Verzio.txt.sig":
//
//   role=descriptor
//   release=<number that grows with every release>
//   expires=<UTC time as 2026-12-31T12:00:00Z, or nothing when it never expires>
//   file=Verzio.txt
//   size=<bytes>
//   sha256=<64 lower-case hex digits>
//   product=<file name> <bytes> <sha256>     each of the three at most once, in this order
//   agent=<file name> <bytes> <sha256>
//   watcher=<file name> <bytes> <sha256>
//   key=<base64 public key>                  zero or more: the keys clients are to trust
//   signature=<base64 of the Ed25519 signature over the lines above, each ended by LF>
struct DescriptorRecord {
    qint64 release = 0;
    // Invalid when the release never expires.
    QDateTime expires;
    QString fileName;
    qint64 size = 0;
    QByteArray sha256Hex;
    QList<PublishedFile> files;
    QList<QByteArray> makerKeys;

    // The file of that role, or nullptr when the record names none.
    const PublishedFile* FileOfRole(const QString& role) const;
};

// The record's text, signed with the secret key. Throws km::Error when a field cannot be
// written in its line.
QByteArray SignDescriptorRecord(const DescriptorRecord& record, const QByteArray& secretKey);

// Reads a record without checking its signature: for a copy this installation or the maker
// has already checked. Throws km::SignatureError when it is malformed.
DescriptorRecord ParseDescriptorRecord(const QByteArray& text);

// Reads a record and checks that one of the public keys signed it. Throws km::SignatureError.
DescriptorRecord OpenDescriptorRecord(const QByteArray& text, const QList<QByteArray>& publicKeys);

// Throws km::SignatureError unless the bytes are the descriptor the record names.
void CheckDescriptorBytes(const DescriptorRecord& record, const QByteArray& bytes);

// The file the record names for the role, under this name. Throws km::SignatureError when the
// record names none or another name.
const PublishedFile& PublishedFileOf(const DescriptorRecord& record, const QString& role,
                                     const QString& fileName);

// Throws km::SignatureError unless size and SHA-256 are the published file's: the same
// content, not another release's.
void CheckSameContent(const PublishedFile& published, qint64 size, const QByteArray& sha256Hex);

// Throws km::SignatureError unless the file at path is the one the record names for the role
// under this name: another release's file fails here even with a valid .sig of its own.
void CheckPublishedFile(const DescriptorRecord& record, const QString& role,
                        const QString& fileName, const QString& path);

} // namespace km
