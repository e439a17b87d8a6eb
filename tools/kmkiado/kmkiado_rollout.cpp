/*
 * Writes and checks the signed rollout record that sits beside a published release and names its
 * version, a percent, a growing number and an expiry. Rollout reads the folder's signed descriptor
 * record and checks the descriptor bytes against it to learn the version. It then publishes a new
 * record through a FileSet. AddRolloutRecord and RenewRolloutRecord instead add the record to a
 * FileSet that their caller publishes. VerifyRollout opens a record with the public keys and
 * compares its version with the descriptor beside it.
 */
#include "tools/kmkiado/kmkiado_rollout.h"

#include "files/process_umask.h"
#include "shared/cp1250.h"
#include "shared/error.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/protocol.h"
#include "shared/rollout_record.h"
#include "shared/signature_error.h"
#include "shared/signature_record.h"
#include "shared/text_file.h"
#include "tools/kmkiado/kmkiado_commands.h"
#include "tools/kmkiado/kmkiado_time.h"
#include "tools/kmkiado/test_kill.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <limits>

namespace km::kmkiado {
namespace {

const QString kPercentOption = QStringLiteral("percent");
const QString kSignatureSuffix = QStringLiteral(".sig");
constexpr int kMaxExpiryDays = 3650;

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

int PercentOf(const Options& options) {
    const QString text = options.Required(kPercentOption);
    bool ok = false;
    const int percent = text.toInt(&ok);
    // The round trip refuses any text that is not the plain number, e.g. "07" or "+7" parse as 7
    // but differ from "7".
    if (!ok || percent < 0 || percent > kFullRollout || QString::number(percent) != text) {
        throw Error(
            QStringLiteral("--percent \"%1\" is not a whole number from 0 to 100").arg(text));
    }
    return percent;
}

// The record the folder holds, or nullopt.
std::optional<RolloutRecord> FolderRecord(const QString& folder) {
    const QString path = folder + kRolloutFileName;
    // A missing record is not an error: the first record then gets number 1.
    if (!QFileInfo::exists(path)) {
        return std::nullopt;
    }
    try {
        return ParseRolloutRecord(ReadWholeFile(path));
    } catch (const SignatureError& e) {
        throw Error(QStringLiteral("cannot read the rollout number in %1: %2").arg(path, e.text()));
    }
}

// Clients refuse a number below one they accepted for the version, so it only ever grows.
qint64 NextNumber(const std::optional<RolloutRecord>& previous) {
    if (previous && previous->number == std::numeric_limits<qint64>::max()) {
        throw Error(QStringLiteral("the rollout record holds the highest number: none is left"));
    }
    // E.g. a previous number of 41 gives 42; no record gives 1.
    return previous ? previous->number + 1 : 1;
}

void WriteRecord(FileSet& set, const RolloutRecord& record, const QByteArray& secretKey) {
    // Written through the set with 0666 less the process umask, e.g. 0644 under umask 022.
    set.Write(Native(kRolloutFileName), SignRolloutRecord(record, secretKey).toStdString(),
              0666 & ~ProcessUmask());
}

QString ExpiryText(const QDateTime& expires) {
    // An invalid time stands for no expiry.
    return expires.isValid()
               ? expires.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t"))
               : QStringLiteral("never");
}

// The product version of the folder's signed descriptor.
QString PublishedVersion(const QString& folder, const DescriptorRecord& record) {
    const QByteArray descriptor = ReadWholeFile(folder + kDescriptorFileName);
    try {
        // The descriptor is checked against its signed record before its version is read, so a
        // changed descriptor is refused.
        CheckDescriptorBytes(record, descriptor);
    } catch (const SignatureError& e) {
        throw Error(QStringLiteral("the release in %1 changed since it was signed: %2")
                        .arg(folder, e.text()));
    }
    return NameValueFile(SplitLines(DecodeCp1250(descriptor))).Value(kKeyKormalvaVerzio);
}

} // namespace

void AddRolloutRecord(FileSet& set, const Options& options, const QString& folder,
                      const QString& version, const QDateTime& expires,
                      const QByteArray& secretKey) {
    // Without --percent the set removes any record of an earlier rollout, so none is published
    // with this release.
    if (!options.values.contains(kPercentOption)) {
        set.Remove(Native(kRolloutFileName));
        return;
    }
    const int percent = PercentOf(options);
    WriteRecord(set, {version, NextNumber(FolderRecord(folder)), percent, expires}, secretKey);
}

void RenewRolloutRecord(FileSet& set, const QString& folder, const QDateTime& expires,
                        const QByteArray& secretKey) {
    // A folder without a record stays without one. An existing record keeps its version and
    // percent and gets the next number and the new expiry.
    std::optional<RolloutRecord> record = FolderRecord(folder);
    if (!record) {
        return;
    }
    record->number = NextNumber(record);
    record->expires = expires;
    WriteRecord(set, *record, secretKey);
}

void Rollout(const Options& options) {
    const QByteArray secretKey =
        ParseSecretKey(ReadWholeFile(options.Required(QStringLiteral("key"))));
    const int percent = PercentOf(options);
    const QString folder = QDir(options.Required(QStringLiteral("out"))).absolutePath() + u'/';
    // FileSet::Complete runs on an existing folder before any of its files is read.
    if (QFileInfo(folder).isDir()) {
        FileSet::Complete(Native(folder), FolderSync::BestEffort);
    }
    const QString recordPath = folder + kDescriptorFileName + kSignatureSuffix;
    if (!QFileInfo::exists(recordPath)) {
        throw Error(QStringLiteral("%1 holds no signed release").arg(folder));
    }
    DescriptorRecord release;
    try {
        release = ParseDescriptorRecord(ReadWholeFile(recordPath));
    } catch (const SignatureError& e) {
        throw Error(QStringLiteral("cannot read %1: %2").arg(recordPath, e.text()));
    }
    const QString version = PublishedVersion(folder, release);
    const SigningTime time(options);
    // The record lives as long as the release unless the maker says otherwise.
    QDateTime expires = release.expires;
    // --expires-days counts from the signing time's Now, e.g. 30 sets the expiry 30 days after
    // that time.
    if (options.values.contains(QStringLiteral("expires-days"))) {
        const QString text = options.Required(QStringLiteral("expires-days"));
        bool ok = false;
        const int days = text.toInt(&ok);
        if (!ok || days < 1 || days > kMaxExpiryDays) {
            throw Error(QStringLiteral("--expires-days \"%1\" is not a number of days from 1 to %2")
                            .arg(text)
                            .arg(kMaxExpiryDays));
        }
        expires = time.Now().addDays(days);
    }
    // An invalid expiry never expires; a valid one must lie after now, whether it came from the
    // release or was given.
    if (expires.isValid() && expires <= time.Now()) {
        throw Error(QStringLiteral("the release expired at %1: renew it with resign first")
                        .arg(ExpiryText(expires)));
    }
    const std::optional<RolloutRecord> previous = FolderRecord(folder);
    const RolloutRecord record{version, NextNumber(previous), percent, expires};
    FileSet set(Native(folder), FolderSync::BestEffort);
    set.SetStepHook(KillHookForTests());
    WriteRecord(set, record, secretKey);
    set.Publish();
    std::printf("rollout of %s: %d %% (number %lld), expires: %s\n", qPrintable(version), percent,
                static_cast<long long>(record.number), qPrintable(ExpiryText(expires)));
}

void VerifyRollout(const QString& path, const QList<QByteArray>& publicKeys) {
    const RolloutRecord record = OpenRolloutRecord(ReadWholeFile(path), publicKeys);
    // The descriptor is read from the folder that holds the record, and its version must equal the
    // record's.
    const QString folder = QFileInfo(path).absolutePath() + u'/';
    const QString published =
        NameValueFile(SplitLines(DecodeCp1250(ReadWholeFile(folder + kDescriptorFileName))))
            .Value(kKeyKormalvaVerzio);
    if (record.version != published) {
        throw Error(QStringLiteral("%1 names version %2, the release beside it is %3")
                        .arg(path, record.version, published));
    }
    std::printf("OK: rollout %s %d %% number %lld expires %s\n", qPrintable(record.version),
                record.percent, static_cast<long long>(record.number),
                qPrintable(ExpiryText(record.expires)));
}

} // namespace km::kmkiado
