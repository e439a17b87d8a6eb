#include "agent/rollout_identity.h"

#include "agent/agent_texts.h"
#include "agent/journal_place.h"
#include "files/atomic_write.h"
#include "files/durable_file.h"
#include "files/process_umask.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/error.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/text_file.h"

#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <optional>
#include <system_error>

namespace km {

using namespace agent_texts;

namespace {

const QString kIdentityKey = QStringLiteral("Azonosito");
constexpr size_t kIdentityBytes = 16;
// More than an identity line ever holds.
constexpr size_t kIdentityFileLimit = 4096;
constexpr std::string_view kPartialMarker = "-keszul-";

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

QByteArray NewIdentityText() {
    quint32 words[kIdentityBytes / sizeof(quint32)];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray hex =
        QByteArray(reinterpret_cast<const char*>(words), int(sizeof words)).toHex();
    return (kIdentityKey + u'=' + QString::fromLatin1(hex) + QStringLiteral("\r\n")).toLatin1();
}

bool IsLowerHex(const QByteArray& text) {
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The identity a file's bytes hold, or empty when they hold none.
QByteArray IdentityOfText(const std::string& bytes) {
    const QString value =
        NameValueFile(SplitLines(QString::fromLatin1(QByteArray::fromStdString(bytes))))
            .Value(kIdentityKey);
    const QByteArray hex = value.toLatin1();
    if (hex.size() != int(2 * kIdentityBytes) || !IsLowerHex(hex)) {
        return {};
    }
    return hex;
}

enum class Found { Identity, Missing, Damaged, Foreign, Unreadable };

Found ReadIdentity(const QString& path, QByteArray& identity) {
    std::string bytes;
    const int error = ReadFileBounded(Native(path), bytes, kIdentityFileLimit);
    if (error == ENOENT) {
        return Found::Missing;
    }
    if (IsForeignEntryError(error)) {
        return Found::Foreign;
    }
    if (error == EFBIG) {
        return Found::Damaged;
    }
    if (error != 0) {
        return Found::Unreadable;
    }
    identity = IdentityOfText(bytes);
    return identity.isEmpty() ? Found::Damaged : Found::Identity;
}

// Takes the name with a new identity unless another agent took it first; false when the
// folder does not take the file.
bool MakeIdentity(const QString& path) {
    try {
        DurableFile made(Native(path), kPartialMarker);
        made.Write(NewIdentityText().toStdString());
        made.Finish(0666 & ~ProcessUmask());
        made.PublishAs(Native(QFileInfo(path).fileName()), FolderSync::BestEffort);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The identity at path, made when missing; nullopt when this account can neither read nor
// make one there. Whoever made the file, every agent decides by what the name holds after
// its own attempt.
std::optional<QByteArray> IdentityAt(const QString& path, AgentReport& report) {
    QByteArray identity;
    switch (ReadIdentity(path, identity)) {
    case Found::Identity:
        return identity;
    case Found::Unreadable:
        return std::nullopt;
    case Found::Foreign:
        report.ClearOwnName(path);
        break;
    case Found::Damaged:
        report.Log(kRolloutIdentityDamaged.arg(path));
        try {
            WriteFileAtomically(Native(path), NewIdentityText().toStdString(),
                                FolderSync::BestEffort);
        } catch (const std::system_error&) {
            return std::nullopt;
        }
        break;
    case Found::Missing:
        break;
    }
    if (!MakeIdentity(path) && !QFile::exists(path)) {
        return std::nullopt;
    }
    if (ReadIdentity(path, identity) != Found::Identity) {
        return std::nullopt;
    }
    return identity;
}

} // namespace

QByteArray RolloutIdentity(const ProductFolder& productFolder, const QString& exeFolder,
                           AgentReport& report) {
    if (productFolder && !productFolder->isEmpty()) {
        const JournalPlace place(*productFolder);
        try {
            place.EnsureHiddenFolder();
            if (const auto identity =
                    IdentityAt(place.HiddenFolder() + kRolloutIdentityFileName, report)) {
                return *identity;
            }
        } catch (const Error&) {
            // A folder this account cannot write: the exe folder's identity serves.
        }
    }
    if (const auto identity = IdentityAt(exeFolder + kOwnRolloutIdentityFileName, report)) {
        return *identity;
    }
    throw Error(kRolloutIdentityUnavailable.arg(exeFolder + kOwnRolloutIdentityFileName));
}

} // namespace km
