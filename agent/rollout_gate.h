#pragma once

#include "agent/agent_report.h"
#include "agent/agent_state.h"
#include "agent/agent_view.h"
#include "agent/http_client.h"
#include "agent/product_folder.h"
#include "shared/clock.h"
#include "shared/rollout_record.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

namespace km {

// The highest rollout number accepted here for one product version, kept in the exe folder
// with the accepted descriptor ("Verzio=<version>" and "Bevezetesszam=<number>" lines), so
// that an older record of the same release cannot be replayed to hold a rollout back.
inline const QString kAcceptedRolloutFileName = QStringLiteral("Bevezetesszam.txt");

// The version installed in the product folder without the watcher's installed mark ("_");
// empty without a product folder, "xxx" when its descriptor cannot be read.
QString InstalledProductVersion(const ProductFolder& productFolder);

// What the maker's rollout record says of one release.
struct RolloutAnswer {
    QString version;
    // nullopt: the release has no record and reaches everyone.
    std::optional<RolloutRecord> record;
    // The number file's new text, when the record's number is above the one kept.
    std::optional<QByteArray> keptNumber;

    int Percent() const { return record ? record->percent : kFullRollout; }
};

// The maker's signed rollout record (Verzio.bevezetes.sig beside the descriptor) and the
// place of this product folder in it.
class RolloutGate {
public:
    RolloutGate(AgentState& state, AgentReport& report, AgentView& view, HttpClient& http,
                Clock& clock, std::function<ProductFolder()> productFolder)
        : state_(state), report_(report), view_(view), http_(http), clock_(clock),
          productFolder_(std::move(productFolder)) {}

    // Fetches the record of the product version and admits it: signed by one of the maker's
    // keys, for this version, its number not below the one kept here, not expired. A server
    // without a record answers "not found": the release reaches everyone, unless a record of
    // this version was accepted here before (taking it away would undo a halt). Throws
    // km::Error with the reason.
    RolloutAnswer Fetch(const QString& version);

    // Whether a scheduled check takes the release: when the product folder has it already,
    // when no record holds it back, or when this folder's place lies within the percentage.
    // A check the user asked for takes it unless it stands at 0 %. Throws km::Error when the
    // folder's identity cannot be had.
    bool Takes(const RolloutAnswer& answer, bool userAsked);

    // True when the product folder's installed version is the version.
    bool ProductHas(const QString& version);

    // Keeps a number that grew, alone (the check does not keep the release). Throws km::Error.
    void KeepNumberAlone(const RolloutAnswer& answer);

    // Right before an install: the record of the cached descriptor's release is fetched
    // again, so that a release halted (0 %) since it was downloaded never starts in a product
    // folder that does not have it. True (logged, ST_INSTALL_FAILED posted) when the install
    // must not start, also when the record cannot be fetched or is refused.
    bool HaltsInstall();

private:
    AgentState& state_;
    AgentReport& report_;
    AgentView& view_;
    HttpClient& http_;
    Clock& clock_;
    std::function<ProductFolder()> productFolder_;
};

} // namespace km
