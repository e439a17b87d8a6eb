#pragma once

#include "platform/dialogs.h"

namespace km {

// Modal Qt message boxes titled with the application name (the programs set it to their
// application title).
class QtDialogs final : public Dialogs {
public:
    void ShowMessage(const QString& text) override;
    bool Confirm(const QString& text) override;
    void ShowError(const QString& text) override;
};

} // namespace km
