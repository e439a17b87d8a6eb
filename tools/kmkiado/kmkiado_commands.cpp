#include "tools/kmkiado/kmkiado_commands.h"

#include "files/file_descriptor.h"
#include "files/file_set.h"
#include "files/process_umask.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/cp1250.h"
#include "shared/descriptor_record.h"
#include "shared/error.h"
#include "shared/keys.h"
#include "shared/protocol.h"
#include "shared/rollout_record.h"
#include "shared/text_file.h"
#include "tools/kmkiado/kmkiado_delta.h"
#include "tools/kmkiado/kmkiado_rollout.h"
#include "tools/kmkiado/kmkiado_time.h"
#include "tools/kmkiado/test_kill.h"
#include "zip/archive.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <limits>
#include <optional>

namespace km::kmkiado {
namespace {

const QString kSecretKeyFileName = QStringLiteral("KMkiado.key");
const QString kSignatureSuffix = QStringLiteral(".sig");
constexpr int kMaxExpiryDays = 3650;
constexpr mode_t kArchiveMode = 0644;
constexpr mode_t kExecutableMode = 0755;
// Keys, records and descriptors are a few kilobytes.
constexpr size_t kMaxTextFile = 16 << 20;

// Creates a new file with the given mode; an existing file is never overwritten.
void WriteNewFile(const QString& path, const QByteArray& bytes, mode_t mode) {
    FileDescriptor fd(
        OpenRegular(QFile::encodeName(path).toStdString(), O_WRONLY | O_CREAT | O_EXCL, mode));
    if (!fd.Valid()) {
        throw Error(QStringLiteral("cannot create %1: %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    const bool written = WriteAll(fd.Get(), bytes.constData(), size_t(bytes.size())) == 0;
    const bool closed = fd.Close() == 0;
    if (!written || !closed) {
        throw Error(QStringLiteral("cannot write %1").arg(path));
    }
}

QString RequiredRole(const Options& options) {
    const QString role = options.Required(QStringLiteral("role"));
    if (!IsKnownRole(role)) {
        throw Error(QStringLiteral("unknown role \"%1\" (product, agent or watcher)").arg(role));
    }
    return role;
}

QString OnlyFile(const Options& options) {
    if (options.plain.size() != 1) {
        throw Error(QStringLiteral("name exactly one FILE"));
    }
    return options.plain.first();
}

// Versions the watcher can compare: an optional "v" and three numbers.
QString CheckedVersion(const Options& options, const QString& name) {
    const QString version = options.Required(name);
    static const QRegularExpression form(QStringLiteral("^v?[0-9]+\\.[0-9]+\\.[0-9]+$"));
    if (!form.match(version).hasMatch()) {
        throw Error(QStringLiteral("--%1 \"%2\" is not a version like 1.2.3").arg(name, version));
    }
    return version;
}

// A descriptor line holds one line of Windows-1250 text.
QString CheckedMessage(const Options& options, const QString& name) {
    const QString text = options.values.value(name);
    if (text.contains(u'\n') || text.contains(u'\r')) {
        throw Error(QStringLiteral("--%1 must be one line").arg(name));
    }
    if (DecodeCp1250(EncodeCp1250(text)) != text) {
        throw Error(QStringLiteral("--%1 holds characters outside Windows-1250").arg(name));
    }
    return text;
}

QByteArray LoadSecretKey(const Options& options) {
    return ParseSecretKey(ReadWholeFile(options.Required(QStringLiteral("key"))));
}

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

// The mode of the records and the descriptor: that of any file this process makes.
mode_t RecordMode() {
    return 0666 & ~ProcessUmask();
}

// Opens and checks the source now; its bytes are written into the folder with the set.
void CopyInto(FileSet& set, const QString& source, const QString& folder, const QString& name,
              mode_t mode) {
    if (!QFileInfo(source).isFile()) {
        throw Error(QStringLiteral("%1 is not a file").arg(source));
    }
    if (QFileInfo(source).canonicalFilePath() == QFileInfo(folder + name).canonicalFilePath()) {
        throw Error(QStringLiteral("%1 lies in the release folder already").arg(source));
    }
    set.Copy(Native(name), Native(source), mode);
}

void WriteInto(FileSet& set, const QString& name, const QByteArray& bytes) {
    set.Write(Native(name), bytes.toStdString(), RecordMode());
}

// A killed run's half-published release is completed before the folder's release is read.
void CompleteKilledRun(const QString& folder) {
    if (QFileInfo(folder).isDir()) {
        FileSet::Complete(Native(folder), FolderSync::BestEffort);
    }
}

// The signed record of a file as it will be published under fileName.
QByteArray FileRecordText(const QString& path, const QString& fileName, const QString& role,
                          const QString& version, const QByteArray& secretKey) {
    const FileDigest digest = DigestFile(path);
    SignatureRecord record;
    record.role = role;
    record.version = version;
    record.fileName = fileName;
    record.size = digest.size;
    record.sha256Hex = digest.sha256Hex;
    return SignRecord(record, secretKey);
}

void RequireZipArchive(const QString& path) {
    TArchive archive;
    archive.OpenArchive(path.toStdString());
    const bool sound = archive.IsZipFile() && !archive.BadEntriesFound();
    archive.CloseArchive();
    if (!sound) {
        throw Error(QStringLiteral("%1 is not a sound ZIP archive").arg(path));
    }
}

QString ReleaseFolder(const Options& options) {
    return QDir(options.Required(QStringLiteral("out"))).absolutePath() + u'/';
}

// The record of the release the folder holds, or nullopt for a folder without one.
std::optional<DescriptorRecord> PublishedRecord(const QString& folder) {
    const QString path = folder + kDescriptorFileName + kSignatureSuffix;
    if (!QFileInfo::exists(path)) {
        return std::nullopt;
    }
    try {
        return ParseDescriptorRecord(ReadWholeFile(path));
    } catch (const SignatureError& e) {
        throw Error(QStringLiteral("cannot read the release number in %1: %2").arg(path, e.text()));
    }
}

// The highest release number: clients compare numbers as signed 64-bit integers, and the
// number after it must still be one.
constexpr qint64 kLastUsableRelease = std::numeric_limits<qint64>::max() - 1;

// Clients refuse a release number below one they have accepted, so it only ever grows: the
// number asked for must exceed the folder's, and by default it is the folder's + 1. Only an
// empty folder takes the clock's seconds (a maker clock that ran ahead once would otherwise
// leave every later release below the one clients took).
qint64 NextReleaseNumber(const Options& options, const std::optional<DescriptorRecord>& previous,
                         const QDateTime& now) {
    if (!options.values.contains(QStringLiteral("release"))) {
        if (!previous) {
            return now.toSecsSinceEpoch();
        }
        if (previous->release >= kLastUsableRelease) {
            throw Error(QStringLiteral("the folder holds release %1: no higher number is left")
                            .arg(previous->release));
        }
        return previous->release + 1;
    }
    const qint64 before = previous ? previous->release : 0;
    const QString text = options.Required(QStringLiteral("release"));
    bool ok = false;
    const qint64 release = text.toLongLong(&ok);
    if (!ok || release < 1 || QString::number(release) != text) {
        throw Error(QStringLiteral("--release \"%1\" is not a whole number above 0").arg(text));
    }
    if (release > kLastUsableRelease) {
        throw Error(QStringLiteral("--release %1 leaves no number for the next release (at most "
                                   "%2)")
                        .arg(release)
                        .arg(kLastUsableRelease));
    }
    if (release <= before) {
        throw Error(QStringLiteral("--release %1 does not grow: the folder holds release %2")
                        .arg(release)
                        .arg(before));
    }
    return release;
}

// None without --expires-days.
std::optional<int> ExpiryDays(const Options& options) {
    if (!options.values.contains(QStringLiteral("expires-days"))) {
        return std::nullopt;
    }
    const QString text = options.Required(QStringLiteral("expires-days"));
    bool ok = false;
    const int days = text.toInt(&ok);
    if (!ok || days < 1 || days > kMaxExpiryDays) {
        throw Error(QStringLiteral("--expires-days \"%1\" is not a number of days from 1 to %2")
                        .arg(text)
                        .arg(kMaxExpiryDays));
    }
    return days;
}

// Invalid (never expires) without --expires-days.
QDateTime ExpiryOf(const Options& options, const SigningTime& time) {
    const std::optional<int> days = ExpiryDays(options);
    return days ? time.Now().addDays(*days) : QDateTime();
}

// The time decides what clients get when the record expires or an empty folder's release
// number comes from it; only then are the new builds and the folder its witnesses.
void JudgeReleaseTime(const SigningTime& time, const Options& options,
                      const std::optional<DescriptorRecord>& previous, const QStringList& files) {
    if (ExpiryDays(options) || (!previous && !options.values.contains(QStringLiteral("release")))) {
        time.Judge(files, ExpiryDays(options));
    }
}

// Clients come to trust exactly these keys; the release's own files are checked against them,
// so the signing key must be among them.
void RequireSigningKeyAmong(const QList<QByteArray>& keys, const QByteArray& secretKey) {
    if (!keys.isEmpty() && !keys.contains(PublicKeyOf(secretKey))) {
        throw Error(QStringLiteral("--keys must hold the public key of --key: clients would "
                                   "refuse this release's own files"));
    }
}

QList<QByteArray> ShippedKeys(const Options& options, const QByteArray& secretKey) {
    if (!options.values.contains(QStringLiteral("keys"))) {
        return {};
    }
    const QList<QByteArray> keys =
        ParsePublicKeyList(ReadWholeFile(options.Required(QStringLiteral("keys"))));
    RequireSigningKeyAmong(keys, secretKey);
    return keys;
}

// Where a file of the set waits, staged, with the bytes its name will hold.
QString StagedPath(const FileSet& set, const QString& fileName) {
    return QFile::decodeName(QByteArray::fromStdString(set.StagedPath(Native(fileName))));
}

PublishedFile Published(const FileSet& set, const QString& role, const QString& fileName) {
    const FileDigest digest = DigestFile(StagedPath(set, fileName));
    return {role, fileName, digest.size, digest.sha256Hex};
}

// The .sig of a staged file, over exactly the bytes it is published with.
void SignStaged(FileSet& set, const PublishedFile& file, const QString& version,
                const QByteArray& secretKey) {
    WriteInto(set, file.fileName + kSignatureSuffix,
              FileRecordText(StagedPath(set, file.fileName), file.fileName, file.role, version,
                             secretKey));
}

// The deltas' .sig records, each delta's signed record and their signed index, made in the
// folder made; a release without deltas removes the index an earlier release left.
void AddDeltaRecords(FileSet& set, const QList<WrittenDelta>& deltas, const QString& made,
                     const QString& folder) {
    for (const WrittenDelta& delta : deltas) {
        const QString signature = delta.delta.fileName + kSignatureSuffix;
        CopyInto(set, made + signature, folder, signature, RecordMode());
        const QString record = delta.indexed.record.fileName;
        CopyInto(set, made + record, folder, record, RecordMode());
    }
    // Agents that know only the record form before the index find none and take the full
    // archive at once.
    set.Remove(Native(kFormerDeltaRecordFileName));
    if (deltas.isEmpty()) {
        set.Remove(Native(kDeltaIndexFileName));
    } else {
        CopyInto(set, made + kDeltaIndexFileName, folder, kDeltaIndexFileName, RecordMode());
    }
}

// Verzio.txt.sig for these descriptor bytes: it is what makes the new release visible to
// clients, so it takes its name last.
void WriteDescriptorRecord(FileSet& set, DescriptorRecord record, const QByteArray& descriptor,
                           const QByteArray& secretKey) {
    record.fileName = kDescriptorFileName;
    record.size = descriptor.size();
    record.sha256Hex = Sha256Hex(descriptor);
    WriteInto(set, kDescriptorFileName + kSignatureSuffix, SignDescriptorRecord(record, secretKey));
}

QString Percent(qint64 part, qint64 whole) {
    return QString::number(whole > 0 ? 100.0 * double(part) / double(whole) : 0.0, 'f', 2);
}

// A delta from each earlier version named, with its .sig and its signed record, and their
// signed index, written into the folder into (none when there are no deltas). Says what each
// delta weighs against the full archive.
QList<WrittenDelta> MakeDeltas(const QStringList& previous, const QString& product,
                               const QString& productVersion, const QString& into,
                               const PublishedFile& published, const QByteArray& secretKey) {
    QTemporaryDir scratch;
    if (!scratch.isValid()) {
        throw Error(
            QStringLiteral("cannot create a temporary folder: %1").arg(scratch.errorString()));
    }
    ProgressLine progress;
    QList<WrittenDelta> deltas;
    ProductTree next;
    if (!previous.isEmpty()) {
        next = UnpackedTree(product, scratch.filePath(QStringLiteral("new")), progress);
        next.version = productVersion;
    }
    QStringList weights;
    for (qsizetype i = 0; i < previous.size(); ++i) {
        const ProductTree before =
            PreviousTree(previous[i], scratch.filePath(QStringLiteral("old%1").arg(i)), progress);
        const WrittenDelta written =
            WriteDelta(before, next, into, published.fileName, secretKey, progress);
        deltas.append(written);
        const PublishedFile& record = written.indexed.record;
        weights.append(QStringLiteral("delta from %1: %2 (%3 bytes) and its record %4 (%5 "
                                      "bytes): %6 % of the full archive's %7 bytes")
                           .arg(before.version, written.delta.fileName)
                           .arg(written.delta.size)
                           .arg(record.fileName)
                           .arg(record.size)
                           .arg(Percent(written.delta.size + record.size, published.size))
                           .arg(published.size));
    }
    QList<IndexedDelta> indexed;
    for (const WrittenDelta& delta : deltas) {
        indexed.append(delta.indexed);
    }
    WriteDeltaIndex(into, productVersion, published, indexed, secretKey);
    for (const QString& weight : weights) {
        std::printf("%s\n", qPrintable(weight));
    }
    return deltas;
}

QString LocalTimeText(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t"));
}

QString ExpiryText(const QDateTime& expires) {
    return expires.isValid() ? LocalTimeText(expires) : QStringLiteral("never");
}

// The files a release folder holds, by their paths.
QStringList FilesIn(const QString& folder) {
    QStringList paths;
    for (const QString& name : QDir(folder).entryList(QDir::Files)) {
        paths.append(folder + name);
    }
    return paths;
}

} // namespace

QByteArray ReadWholeFile(const QString& path) {
    struct stat info {};
    const FileDescriptor file(
        OpenRegular(QFile::encodeName(path).toStdString(), O_RDONLY, LastLink::Followed, info));
    std::string bytes;
    const int error = file.Valid() ? ReadAllBounded(file.Get(), bytes, kMaxTextFile) : errno;
    if (error != 0) {
        throw Error(QStringLiteral("cannot read %1: %2")
                        .arg(path, QString::fromLocal8Bit(std::strerror(error))));
    }
    return QByteArray::fromStdString(bytes);
}

void SignFile(const QString& path, const QString& role, const QString& version,
              const QByteArray& secretKey) {
    WriteFileAtomically(path + kSignatureSuffix,
                        FileRecordText(path, QFileInfo(path).fileName(), role, version, secretKey));
}

QString Options::Required(const QString& name) const {
    const auto found = values.find(name);
    if (found == values.end() || found->isEmpty()) {
        throw Error(QStringLiteral("missing --%1").arg(name));
    }
    return *found;
}

void Keygen(const Options& options) {
    if (options.plain.size() != 1) {
        throw Error(QStringLiteral("name exactly one DIR"));
    }
    const QString folder = QDir(options.plain.first()).absolutePath() + u'/';
    if (!QDir().mkpath(folder)) {
        throw Error(QStringLiteral("cannot create %1").arg(folder));
    }
    const QString secretPath = folder + kSecretKeyFileName;
    const QString publicPath = folder + kMakerPublicKeyFileName;
    if (QFileInfo::exists(secretPath) || QFileInfo::exists(publicPath)) {
        throw Error(QStringLiteral("%1 already holds a key; it is never overwritten").arg(folder));
    }
    const MakerKeyPair keys = GenerateMakerKeys();
    WriteNewFile(secretPath, keys.secretKey.toBase64() + '\n', 0600);
    WriteNewFile(publicPath, keys.publicKey.toBase64() + '\n', 0644);
    std::printf("private key: %s (keep it secret)\npublic key:  %s (put it next to KMletolto)\n",
                qPrintable(secretPath), qPrintable(publicPath));
}

void Sign(const Options& options) {
    const QString role = RequiredRole(options);
    const QString version = options.Required(QStringLiteral("version"));
    const QString path = OnlyFile(options);
    SignFile(path, role, version, LoadSecretKey(options));
    std::printf("signed: %s\n", qPrintable(path + kSignatureSuffix));
}

void Verify(const Options& options) {
    if (options.values.value(QStringLiteral("role")) == kRoleRollout) {
        VerifyRollout(OnlyFile(options),
                      ParsePublicKeyList(ReadWholeFile(options.Required(QStringLiteral("pub")))));
        return;
    }
    const QString role = RequiredRole(options);
    const QString version = options.Required(QStringLiteral("version"));
    const QString path = OnlyFile(options);
    const QList<QByteArray> publicKeys =
        ParsePublicKeyList(ReadWholeFile(options.Required(QStringLiteral("pub"))));
    const SignatureRecord record =
        OpenSignedRecord(ReadWholeFile(path + kSignatureSuffix), publicKeys);
    CheckRecordMatchesFile(record, role, version, QFileInfo(path).fileName(), path);
    std::printf("OK: %s %s %s %lld bytes sha256 %s\n", qPrintable(record.role),
                qPrintable(record.version), qPrintable(record.fileName),
                static_cast<long long>(record.size), record.sha256Hex.constData());
}

void Release(const Options& options) {
    const QByteArray secretKey = LoadSecretKey(options);
    const QString baseUrl = options.Required(QStringLiteral("base-url"));
    if (!baseUrl.startsWith(QStringLiteral("http://")) || !baseUrl.endsWith(u'/')) {
        throw Error(QStringLiteral("--base-url must start with http:// and end with /"));
    }
    const QString productVersion = CheckedVersion(options, QStringLiteral("product-version"));
    const QString agentVersion = CheckedVersion(options, QStringLiteral("agent-version"));
    const QString watcherVersion = CheckedVersion(options, QStringLiteral("watcher-version"));
    const QString message = CheckedMessage(options, QStringLiteral("message"));
    const QString productMessage = CheckedMessage(options, QStringLiteral("product-message"));

    const QString product = options.Required(QStringLiteral("product"));
    const QString productName = QFileInfo(product).fileName();
    static const QRegularExpression safeName(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9._-]*$"));
    if (!safeName.match(productName).hasMatch() || productName == kDescriptorFileName ||
        productName == kAgentExe || productName == kWatcherExe) {
        throw Error(QStringLiteral("the product archive's name \"%1\" must be plain letters, "
                                   "digits, '.', '_' or '-' and differ from the other files")
                        .arg(productName));
    }
    RequireZipArchive(product);

    const QList<QByteArray> keys = ShippedKeys(options, secretKey);
    const SigningTime time(options);
    const QDateTime expires = ExpiryOf(options, time);
    const QString folder = ReleaseFolder(options);
    CompleteKilledRun(folder);
    const std::optional<DescriptorRecord> previousRecord = PublishedRecord(folder);
    const qint64 release = NextReleaseNumber(options, previousRecord, time.Now());
    const QString agent = options.Required(QStringLiteral("agent"));
    const QString watcher = options.Required(QStringLiteral("watcher"));
    JudgeReleaseTime(time, options, previousRecord, FilesIn(folder) << product << agent << watcher);
    // The folder's files take their names in this order: the files, the records that name
    // them, the deltas' record, the descriptor, and last its record, which makes the release
    // current. Until then a client holding the old record refuses any new file it meets.
    FileSet set(Native(folder), FolderSync::BestEffort);
    set.SetStepHook(KillHookForTests());
    CopyInto(set, product, folder, productName, kArchiveMode);
    CopyInto(set, agent, folder, kAgentExe, kExecutableMode);
    CopyInto(set, watcher, folder, kWatcherExe, kExecutableMode);
    // The slow part that may still fail comes before any file is written into the folder.
    QStringList previous = options.values.values(QStringLiteral("previous"));
    std::reverse(previous.begin(), previous.end()); // as given, not latest first
    const FileDigest productDigest = DigestFile(product);
    QTemporaryDir deltaFolder;
    if (!deltaFolder.isValid()) {
        throw Error(
            QStringLiteral("cannot create a temporary folder: %1").arg(deltaFolder.errorString()));
    }
    const QString made = deltaFolder.path() + u'/';
    const QList<WrittenDelta> deltas = MakeDeltas(
        previous, product, productVersion, made,
        {kRoleProduct, productName, productDigest.size, productDigest.sha256Hex}, secretKey);
    for (const WrittenDelta& delta : deltas) {
        CopyInto(set, made + delta.delta.fileName, folder, delta.delta.fileName, RecordMode());
    }
    if (!QDir().mkpath(folder)) {
        throw Error(QStringLiteral("cannot create %1").arg(folder));
    }
    set.Stage();
    DescriptorRecord record;
    record.release = release;
    record.expires = expires;
    record.files = {Published(set, kRoleProduct, productName),
                    Published(set, kRoleAgent, kAgentExe),
                    Published(set, kRoleWatcher, kWatcherExe)};
    record.makerKeys = keys;
    if (record.files[0].sha256Hex != productDigest.sha256Hex) {
        throw Error(QStringLiteral("%1 changed while it was published").arg(product));
    }
    SignStaged(set, record.files[0], productVersion, secretKey);
    SignStaged(set, record.files[1], agentVersion, secretKey);
    SignStaged(set, record.files[2], watcherVersion, secretKey);
    AddDeltaRecords(set, deltas, made, folder);
    AddRolloutRecord(set, options, folder, productVersion, expires, secretKey);
    const QByteArray descriptor = TextLinesBytes(
        {kKeyKormalvaVerzio + u'=' + productVersion, kKeyKormalvaCim + u'=' + baseUrl + productName,
         kKeyFigyeloVerzio + u'=' + watcherVersion, kKeyFigyeloCim + u'=' + baseUrl + kWatcherExe,
         kKeyLetoltoVerzio + u'=' + agentVersion, kKeyLetoltoCim + u'=' + baseUrl + kAgentExe,
         kKeySzovegesUzenet + u'=' + message, kKeyKormalvaUzenet + u'=' + productMessage});
    WriteInto(set, kDescriptorFileName, descriptor);
    WriteDescriptorRecord(set, record, descriptor, secretKey);
    set.Publish();
    std::printf("release folder: %s\nrelease %lld, expires: %s\nserve it so that %s%s answers\n",
                qPrintable(folder), static_cast<long long>(release),
                qPrintable(ExpiryText(expires)), qPrintable(baseUrl),
                qPrintable(kDescriptorFileName));
}

void Resign(const Options& options) {
    const QByteArray secretKey = LoadSecretKey(options);
    const QString folder = ReleaseFolder(options);
    CompleteKilledRun(folder);
    const std::optional<DescriptorRecord> previous = PublishedRecord(folder);
    if (!previous) {
        throw Error(QStringLiteral("%1 holds no signed release to renew").arg(folder));
    }
    if (!options.values.contains(QStringLiteral("expires-days"))) {
        throw Error(QStringLiteral("missing --expires-days"));
    }
    // Renewing must not bless files changed since the release.
    const QByteArray descriptor = ReadWholeFile(folder + kDescriptorFileName);
    try {
        CheckDescriptorBytes(*previous, descriptor);
        for (const PublishedFile& file : previous->files) {
            CheckPublishedFile(*previous, file.role, file.fileName, folder + file.fileName);
        }
    } catch (const SignatureError& e) {
        throw Error(QStringLiteral("the release in %1 changed since it was signed, publish it "
                                   "again with release: %2")
                        .arg(folder, e.text()));
    }
    RequireSigningKeyAmong(previous->makerKeys, secretKey);
    DescriptorRecord record = *previous;
    const SigningTime time(options);
    record.release = NextReleaseNumber(options, previous, time.Now());
    record.expires = ExpiryOf(options, time);
    // A renewal signs files as old as the release by design, from a timer: they witness a
    // clock behind, not one ahead.
    time.Judge(FilesIn(folder), std::nullopt);
    FileSet set(Native(folder), FolderSync::BestEffort);
    set.SetStepHook(KillHookForTests());
    RenewRolloutRecord(set, folder, record.expires, secretKey);
    WriteDescriptorRecord(set, record, descriptor, secretKey);
    set.Publish();
    std::printf("renewed: release %lld, expires: %s\n", static_cast<long long>(record.release),
                qPrintable(ExpiryText(record.expires)));
}

} // namespace km::kmkiado
