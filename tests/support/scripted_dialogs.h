#pragma once

#include "platform/dialogs.h"

#include <QList>
#include <QString>

#include <deque>

namespace km::test {

// A Dialogs stand-in that records every box and answers confirmations from a script.
class ScriptedDialogs final : public Dialogs {
public:
    enum class Kind { Message, Confirm, Error };
    struct Call {
        Kind kind;
        QString text;
        bool operator==(const Call&) const = default;
    };

    // The answers of the next Confirm calls, in order; an unscripted Confirm answers No and
    // is counted in unscriptedConfirms().
    void AnswerConfirms(std::initializer_list<bool> answers);

    void ShowMessage(const QString& text) override;
    bool Confirm(const QString& text) override;
    void ShowError(const QString& text) override;

    const QList<Call>& calls() const { return calls_; }
    // The texts of the calls of one kind, in order.
    QList<QString> texts(Kind kind) const;
    int unscriptedConfirms() const { return unscriptedConfirms_; }
    void clear();

private:
    QList<Call> calls_;
    std::deque<bool> answers_;
    int unscriptedConfirms_ = 0;
};

} // namespace km::test
