/*
 * Signs published files and descriptor records in this process with a maker key pair. It also runs
 * the built kmkiado tool and prepares the build files and arguments for a kmkiado release.
 * WriteBuilds writes the product archive and the agent and watcher builds and returns their paths
 * and versions in ReleaseBuilds. ReleaseArguments turns those into a command line, and Kmkiado
 * runs it, returning the exit code and the merged output.
 */
#include "support/release_maker.h"

#include "shared/descriptor_record.h"
#include "shared/signature_record.h"
#include "support/test_files.h"

#include <QFileInfo>
#include <QProcess>

namespace km::test {

TestMaker::TestMaker() {
    const MakerKeyPair keys = GenerateMakerKeys();
    publicKey_ = keys.publicKey;
    secretKey_ = keys.secretKey;
}

// The secret text is parsed for each member, and the public key is derived from that same secret,
// so the two keys belong together.
TestMaker::TestMaker(const QByteArray& secretKeyText)
    : publicKey_(PublicKeyOf(ParseSecretKey(secretKeyText))),
      secretKey_(ParseSecretKey(secretKeyText)) {}

void TestMaker::Sign(const QString& path, const QString& role, const QString& version,
                     const QString& fileName) const {
    // Size and SHA-256 come from the file's bytes at this moment, so a later change to the file
    // makes it disagree with its signature.
    const FileDigest digest = DigestFile(path);
    SignatureRecord record;
    record.role = role;
    record.version = version;
    // An empty fileName falls back to the last path component; a path ending in agent-build signs
    // the name agent-build.
    record.fileName = fileName.isEmpty() ? QFileInfo(path).fileName() : fileName;
    record.size = digest.size;
    record.sha256Hex = digest.sha256Hex;
    // The signature is written beside the file, at its path with .sig appended, replacing any
    // earlier one.
    WriteBytes(path + QStringLiteral(".sig"), SignRecord(record, secretKey_));
}

QByteArray TestMaker::DescriptorRecordText(const QByteArray& descriptor, qint64 release,
                                           const QMap<QString, QString>& files,
                                           const QDateTime& expires,
                                           const QList<QByteArray>& makerKeys) const {
    DescriptorRecord record;
    record.release = release;
    record.expires = expires;
    // The descriptor is recorded under this one fixed name, whatever file its bytes came from.
    record.fileName = QStringLiteral("Verzio.txt");
    record.size = descriptor.size();
    record.sha256Hex = Sha256Hex(descriptor);
    // Roles are visited in this fixed order, so the record lists product, then agent, then
    // watcher. Roles absent from files are left out, and keys other than these three are ignored.
    for (const QString& role :
         {QStringLiteral("product"), QStringLiteral("agent"), QStringLiteral("watcher")}) {
        if (files.contains(role)) {
            const FileDigest digest = DigestFile(files[role]);
            record.files.append(
                {role, QFileInfo(files[role]).fileName(), digest.size, digest.sha256Hex});
        }
    }
    record.makerKeys = makerKeys;
    return SignDescriptorRecord(record, secretKey_);
}

ToolRun Kmkiado(const QStringList& arguments) {
    QProcess tool;
    // Merged channels put the tool's error output into the same text as its normal output, so a
    // test searches one string.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral(KM_BIN_DIR "/kmkiado"), arguments);
    tool.waitForFinished(60000);
    return {tool.exitCode(), QString::fromUtf8(tool.readAll())};
}

ReleaseBuilds WriteBuilds(const QString& folder, const QString& productVersion,
                          const QMap<QString, QByteArray>& productEntries, const QByteArray& agent,
                          const QByteArray& watcher) {
    ReleaseBuilds builds;
    builds.productVersion = productVersion;
    // Names are appended directly, so folder must end with '/', as Folder(TempDir) gives it.
    // Version 3.1.0, for example, gives folder + "Kormalva-3.1.0.zip".
    builds.product = folder + QStringLiteral("Kormalva-%1.zip").arg(productVersion);
    builds.agent = folder + QStringLiteral("agent-build");
    builds.watcher = folder + QStringLiteral("watcher-build");
    MakeZip(builds.product, productEntries);
    WriteBytes(builds.agent, agent);
    WriteBytes(builds.watcher, watcher);
    return builds;
}

QStringList ReleaseArguments(const QString& keyFile, const QString& out, const QString& baseUrl,
                             const ReleaseBuilds& builds) {
    // Each option is followed by its value. The agent and watcher versions are ReleaseBuilds'
    // defaults unless a test changed them.
    return {QStringLiteral("release"),
            QStringLiteral("--key"),
            keyFile,
            QStringLiteral("--out"),
            out,
            QStringLiteral("--base-url"),
            baseUrl,
            QStringLiteral("--product-version"),
            builds.productVersion,
            QStringLiteral("--product"),
            builds.product,
            QStringLiteral("--agent-version"),
            builds.agentVersion,
            QStringLiteral("--agent"),
            builds.agent,
            QStringLiteral("--watcher-version"),
            builds.watcherVersion,
            QStringLiteral("--watcher"),
            builds.watcher};
}

} // namespace km::test
