#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace km::test {

// The maker's key pair and the signing of published files, as kmkiado does it, in this process.
class TestMaker {
public:
    TestMaker();
    // A maker whose secret key is the base64 text of a kmkiado key file.
    explicit TestMaker(const QByteArray& secretKeyText);
    QString PublicKeyText() const { return QString::fromLatin1(publicKey_.toBase64()); }
    const QByteArray& PublicKey() const { return publicKey_; }
    // Writes path + ".sig" for the file as it is now; fileName defaults to the file's own name.
    void Sign(const QString& path, const QString& role, const QString& version,
              const QString& fileName = QString()) const;
    // The signed record of the descriptor bytes, naming the files (role -> path) as they are
    // now; an invalid expiry never expires.
    QByteArray DescriptorRecordText(const QByteArray& descriptor, qint64 release,
                                    const QMap<QString, QString>& files = {},
                                    const QDateTime& expires = {},
                                    const QList<QByteArray>& makerKeys = {}) const;

private:
    QByteArray publicKey_;
    QByteArray secretKey_;
};

// What a run of the built kmkiado printed and ended with.
struct ToolRun {
    int exitCode;
    QString output;
};
ToolRun Kmkiado(const QStringList& arguments);

// The three builds a release publishes, with their versions.
struct ReleaseBuilds {
    QString productVersion;
    QString product;
    QString agentVersion = QStringLiteral("1.0.1");
    QString agent;
    QString watcherVersion = QStringLiteral("1.0.2");
    QString watcher;
};

// Writes into the folder the product archive "Kormalva-<version>.zip" (made by Python, holding
// the entries) and an agent and a watcher build of the given bytes.
ReleaseBuilds WriteBuilds(const QString& folder, const QString& productVersion,
                          const QMap<QString, QByteArray>& productEntries,
                          const QByteArray& agent = "agent", const QByteArray& watcher = "watcher");

// `kmkiado release` of the builds into the folder out, signed with the key file, the files
// named at baseUrl.
QStringList ReleaseArguments(const QString& keyFile, const QString& out, const QString& baseUrl,
                             const ReleaseBuilds& builds);

} // namespace km::test
