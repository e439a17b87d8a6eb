#include "agent/agent_texts.h"
#include "agent/descriptor_names.h"
#include "agent/update_agent.h"
#include "shared/figyelo_vegyes.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/protocol.h"

#include <QFile>
#include <QTemporaryFile>

#include <cstdio>

namespace km {

using namespace agent_texts;

namespace {

constexpr int kSettleMs = 10000;

// Copies source over destination so that the destination is always either the old or the
// whole new executable, never a part; the copy is executable.
bool CopyOverAtomically(const QString& source, const QString& destination) {
    QFile input(source);
    if (!input.open(QIODevice::ReadOnly)) {
        return false;
    }
    QTemporaryFile output(destination + QStringLiteral(".uj-XXXXXX"));
    if (!output.open()) {
        return false;
    }
    constexpr qint64 kBlock = 1 << 20;
    QByteArray block(kBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 got = input.read(block.data(), kBlock);
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        if (output.write(block.constData(), got) != got) {
            return false;
        }
    }
    if (!output.flush() ||
        !output.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                               QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                               QFile::ExeOther)) {
        return false;
    }
    // rename(2) replaces the destination in one step, also while the old file is running.
    if (std::rename(QFile::encodeName(output.fileName()).constData(),
                    QFile::encodeName(destination).constData()) != 0) {
        return false;
    }
    output.setAutoRemove(false);
    return true;
}

} // namespace

void UpdateAgent::SwapWatcher(bool startWithoutArgument) {
    const NameValueFile descriptor = NameValueFile::Load(DescriptorPath());
    const bool gone = WaitForWindowGone(
        kWatcherCaption, [this](const QString& caption) { return channel_.WindowExists(caption); },
        clock_);
    if (!gone) {
        Log(kWatcherDidNotExit);
        CloseWindow();
        return;
    }
    clock_.Sleep(kSettleMs);
    const QString version = descriptor.Value(kKeyFigyeloVerzio);
    const QString fileName = UrlFileName(descriptor.Value(kKeyFigyeloCim));
    if (!IsSingleName(version) || !IsSingleName(fileName) ||
        !CopyOverAtomically(archiveDir_ + kWatcherDownloadPrefix + version + u'/' + fileName,
                            setup_.exeFolder + fileName)) {
        Log(kWatcherCopyFailed);
        return;
    }
    try {
        launcher_.Start(setup_.exeFolder + kWatcherExe,
                        startWithoutArgument ? QStringList() : QStringList{kArgRestart});
    } catch (const std::exception& e) {
        Log(kWatcherStartFailed + ErrorText(e));
    }
}

} // namespace km
