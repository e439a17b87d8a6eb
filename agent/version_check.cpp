#include "agent/version_check.h"

#include "agent/agent_texts.h"
#include "agent/authenticity.h"
#include "agent/descriptor_trust.h"
#include "agent/download_limits.h"
#include "agent/transfer_progress.h"
#include "shared/cp1250.h"
#include "shared/outside_text.h"
#include "shared/protocol.h"
#include "shared/text_file.h"

#include <algorithm>

namespace km {

using namespace agent_texts;

void VersionCheck::CheckVersion() {
    if (report_.RefusedWhileBusy(kDescriptorFailed, ST_DESCRIPTOR_FAILED)) {
        return;
    }
    RunScope run(state_);
    report_.Log(kCheckStarting);
    const QString& exeFolder = state_.setup.exeFolder;
    // The signed record comes first; it decides whether and how much of the descriptor is read.
    MemorySink recordText(kSignatureLimit);
    try {
        if (const QString repaired = RepairAcceptedReleaseFile(exeFolder); !repaired.isEmpty()) {
            report_.Log(repaired);
        }
        const QString url = state_.settings.UpdateBaseAddress() + kDescriptorFileName;
        const QString recordUrl = url + kSignatureSuffix;
        TransferProgress recordProgress(view_, report_, state_, recordUrl);
        http_.Get(recordUrl, recordText, recordProgress);
        const QList<QByteArray> keys = MakerPublicKeys(exeFolder, state_.setup.builtInMakerKey);
        const DescriptorRecord record =
            AdmitDescriptorRecord(exeFolder, recordText.Bytes(), keys, clock_.Now());
        MemorySink body(std::min(record.size, qint64(kDescriptorLimit)));
        TransferProgress progress(view_, report_, state_, url);
        http_.Get(url, body, progress);
        CheckDescriptorBytes(record, body.Bytes());
        QByteArray text = body.Bytes();
        if (const qsizetype nul = text.indexOf('\0'); nul >= 0) {
            text.truncate(nul);
        }
        // Kept within the check: a file that cannot be written fails it like the server could.
        KeepAcceptedDescriptor(exeFolder, record, recordText.Bytes(),
                               TextLinesBytes(SplitLines(DecodeCp1250(text))));
    } catch (const std::exception& e) {
        report_.FailRun(kDescriptorFailed + ShownErrorText(e), ST_DESCRIPTOR_FAILED);
        return;
    }
    report_.Log(kCheckFinished);
    report_.PostStatus(ST_DESCRIPTOR_OK);
}

} // namespace km
