#pragma once

#include <QString>

namespace km {

// The message boxes a program shows. The Qt implementation lives in the GUI layer; tests
// answer them from a script.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // A message box with the text and an OK button, titled with the application title.
    virtual void ShowMessage(const QString& text) = 0;
    // A confirmation box with Yes and No; true for Yes.
    virtual bool Confirm(const QString& text) = 0;
    // The standard error box: the error text with a stop sign, titled with the application
    // title.
    virtual void ShowError(const QString& text) = 0;
};

} // namespace km
