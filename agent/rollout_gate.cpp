/*
 * Fetches the maker's signed rollout record for a product version and decides from it whether this
 * agent takes or installs that release. Fetch reads the rollout number kept in the exe folder,
 * downloads and verifies the record, and refuses a lower number, an expired record, or a record
 * gone for a version accepted here before. When the number grew, its answer carries the new number
 * text, which KeepNumberAlone writes. Takes weighs the percentage against this folder's identity,
 * and HaltsInstall runs the same fetch right before an install.
 */
#include "agent/rollout_gate.h"

#include "agent/agent_texts.h"
#include "agent/authenticity.h"
#include "agent/download_limits.h"
#include "agent/rollout_identity.h"
#include "agent/transfer_progress.h"
#include "files/file_set.h"
#include "files/process_umask.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/contract_helpers.h"
#include "shared/dates.h"
#include "shared/file_errors.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"
#include "shared/signature_error.h"
#include "shared/text_file.h"

#include <QFile>
#include <QFileInfo>

namespace km {

using namespace agent_texts;

namespace {

const QString kVersionKey = QStringLiteral("Verzio");
const QString kNumberKey = QStringLiteral("Bevezetesszam");
constexpr int kHttpNotFound = 404;
// The product folder's installed descriptor marks an installed version with it.
constexpr QChar kInstalledMark = u'_';

struct KeptNumber {
    QString version;
    qint64 number = 0;
};

// Missing or unreadable reads as none kept; another member's FIFO, link or folder at the
// name is refused, naming it.
KeptNumber ReadKeptNumber(const QString& exeFolder) {
    const QString path = exeFolder + kAcceptedRolloutFileName;
    std::string bytes;
    const int error =
        ReadFileBounded(QFile::encodeName(path).toStdString(), bytes, size_t(kSignatureLimit));
    // Only another member's entry at the name is an error; any other read failure, including a
    // file over kSignatureLimit, counts as nothing kept.
    if (IsForeignEntryError(error)) {
        throw FileError(FileAction::Open, path, ErrnoText(error));
    }
    if (error != 0) {
        return {};
    }
    const NameValueFile file(SplitLines(QString::fromLatin1(QByteArray::fromStdString(bytes))));
    bool ok = false;
    const qint64 number = file.Value(kNumberKey).toLongLong(&ok);
    // A number that does not parse, or is 0 or below, reads as none kept, so "Bevezetesszam=0"
    // guards nothing.
    return ok && number > 0 ? KeptNumber{file.Value(kVersionKey), number} : KeptNumber{};
}

// Builds the two CRLF lines that ReadKeptNumber reads back, for example "Bevezetesszam=7" after
// the version line.
QByteArray KeptNumberText(const RolloutRecord& record) {
    return (kVersionKey + u'=' + record.version + QStringLiteral("\r\n") + kNumberKey + u'=' +
            QString::number(record.number) + QStringLiteral("\r\n"))
        .toLatin1();
}

} // namespace

RolloutAnswer RolloutGate::Fetch(const QString& version) {
    const QString& exeFolder = state_.setup.exeFolder;
    const KeptNumber kept = ReadKeptNumber(exeFolder);
    // A number kept for another version guards nothing here: the check against replays applies
    // only to this very version.
    const bool keptForVersion = kept.number > 0 && kept.version == version;
    const QString url = state_.settings.UpdateBaseAddress() + kRolloutFileName;
    MemorySink text(kSignatureLimit);
    TransferProgress progress(view_, report_, state_, url);
    HttpRequest request;
    request.unsignedSize = true;
    std::optional<RolloutRecord> record;
    try {
        http_.Get(url, text, progress, request);
        record = OpenRolloutRecord(text.Bytes(),
                                   MakerPublicKeys(exeFolder, state_.setup.builtInMakerKey));
    } catch (const HttpError& e) {
        // Only "not found" means the release has no record. Any other HTTP error, and any refusal
        // from OpenRolloutRecord, reaches the caller.
        if (e.Status() != kHttpNotFound) {
            throw;
        }
    }
    // A record of another version is one left from an earlier release, or one that is taking
    // its name while the maker publishes: this release has none.
    if (!record || record->version != version) {
        if (keptForVersion) {
            throw SignatureError(kRolloutRecordGone.arg(version));
        }
        return {version, std::nullopt, std::nullopt};
    }
    // An equal number is accepted and a lower one is refused. With 5 kept, a record numbered 4
    // throws, while one numbered 5 passes and carries no new text.
    if (keptForVersion && record->number < kept.number) {
        throw SignatureError(kOlderRollout.arg(record->number).arg(kept.number));
    }
    const QDateTime now = clock_.Now();
    // A record without a valid expiry never expires. The comparison is made in UTC; only the
    // message shows local times.
    if (record->expires.isValid() && now.toUTC() >= record->expires) {
        throw SignatureError(kRolloutExpired.arg(DateTimeText(record->expires.toLocalTime()),
                                                 DateTimeText(now.toLocalTime())));
    }
    RolloutAnswer answer{version, record, std::nullopt};
    // The number text is set only for a first acceptance or a grown number, so an unchanged number
    // writes nothing.
    if (!keptForVersion || record->number > kept.number) {
        answer.keptNumber = KeptNumberText(*record);
    }
    return answer;
}

QString InstalledProductVersion(const ProductFolder& productFolder) {
    if (!productFolder) {
        return {};
    }
    QString installed = InstalledVersion(*productFolder);
    // Only one leading mark is stripped.
    if (installed.startsWith(kInstalledMark)) {
        installed.remove(0, 1);
    }
    return installed;
}

bool RolloutGate::ProductHas(const QString& version) {
    return !version.isEmpty() && InstalledProductVersion(productFolder_()) == version;
}

bool RolloutGate::Takes(const RolloutAnswer& answer, bool userAsked) {
    const int percent = answer.Percent();
    // A full rollout, or a folder that already has the version, takes the release without reading
    // any identity.
    if (percent >= kFullRollout || ProductHas(answer.version)) {
        return true;
    }
    // Neither case needs the identity: a user's check takes any percentage above 0, and a 0 %
    // record is never taken.
    if (userAsked || percent == 0) {
        return percent > 0;
    }
    const QByteArray identity = RolloutIdentity(productFolder_(), state_.setup.exeFolder, report_);
    // The place depends on the version too, so one folder may fall inside one release's percentage
    // and outside another's.
    return InRollout(RolloutPlace(identity, answer.version), percent);
}

void RolloutGate::KeepNumberAlone(const RolloutAnswer& answer) {
    if (!answer.keptNumber) {
        return;
    }
    FileSet kept(QFile::encodeName(state_.setup.exeFolder).toStdString());
    kept.Write(QFile::encodeName(kAcceptedRolloutFileName).toStdString(),
               answer.keptNumber->toStdString(), 0666 & ~ProcessUmask());
    try {
        kept.Publish();
    } catch (const FileSetError& e) {
        // A FileSetError is turned into a FileError naming the decoded path and the errno text.
        throw FileError(FileAction::Write, QFile::decodeName(QByteArray::fromStdString(e.Path())),
                        ErrnoText(e.code().value()));
    }
}

bool RolloutGate::HaltsInstall() {
    // Without a descriptor there is no release to ask about; the install says so itself.
    if (!QFileInfo::exists(state_.DescriptorPath())) {
        return false;
    }
    RunScope run(state_);
    QString version;
    try {
        version = NameValueFile(ReadTextLines(state_.DescriptorPath())).Value(kKeyKormalvaVerzio);
    } catch (const std::exception&) {
        // An unreadable descriptor (a folder or FIFO at its name): the install reports it.
        return false;
    }
    try {
        const RolloutAnswer answer = Fetch(version);
        KeepNumberAlone(answer);
        // No record gives kFullRollout, so the install goes on. Only a 0 % record, in a product
        // folder without the version, halts it.
        if (answer.Percent() > 0 || ProductHas(version)) {
            return false;
        }
        report_.FailRun(kRolloutHalted.arg(version), ST_INSTALL_FAILED);
    } catch (const std::exception& e) {
        report_.FailRun(kRolloutCheckFailed + ShownErrorText(e), ST_INSTALL_FAILED);
    }
    return true;
}

} // namespace km
