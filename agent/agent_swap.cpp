#include "agent/agent_swap.h"

#include "agent/agent_texts.h"
#include "platform/executable_replace.h"
#include "platform/window_waits.h"
#include "shared/contract_helpers.h"
#include "shared/keys.h"
#include "shared/name_value.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"

namespace km {

using namespace agent_texts;

namespace {

constexpr int kSettleMs = 10000;

} // namespace

void WatcherSwap::SwapWatcher(bool startWithoutArgument) {
    const NameValueFile descriptor = NameValueFile::Load(state_.DescriptorPath());
    const bool gone = WaitForWindowGone(
        kWatcherCaption, [this](const QString& caption) { return channel_.WindowExists(caption); },
        clock_);
    if (!gone) {
        report_.Log(kWatcherDidNotExit);
        closeWindow_();
        return;
    }
    clock_.Sleep(kSettleMs);
    const QString version = descriptor.Value(kKeyFigyeloVerzio);
    const QString fileName = UrlFileName(descriptor.Value(kKeyFigyeloCim));
    if (!IsSingleName(version) || !IsSingleName(fileName)) {
        report_.Log(kWatcherCopyFailed);
        return;
    }
    try {
        ReplaceExecutable(state_.archiveDir + kWatcherDownloadPrefix + version + u'/' + fileName,
                          state_.setup.exeFolder + fileName);
    } catch (const std::exception&) {
        report_.Log(kWatcherCopyFailed);
        return;
    }
    try {
        launcher_.Start(state_.setup.exeFolder + kWatcherExe,
                        startWithoutArgument ? QStringList() : QStringList{kArgRestart});
    } catch (const std::exception& e) {
        report_.Log(kWatcherStartFailed + ShownErrorText(e));
    }
}

} // namespace km
