#include "agent/agent_texts.h"
#include "agent/update_agent.h"
#include "platform/executable_replace.h"
#include "platform/window_waits.h"
#include "shared/contract_helpers.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/protocol.h"

namespace km {

using namespace agent_texts;

namespace {

constexpr int kSettleMs = 10000;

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
    if (!IsSingleName(version) || !IsSingleName(fileName)) {
        Log(kWatcherCopyFailed);
        return;
    }
    try {
        ReplaceExecutable(archiveDir_ + kWatcherDownloadPrefix + version + u'/' + fileName,
                          setup_.exeFolder + fileName);
    } catch (const std::exception&) {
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
