/*
 * Records each dialog call with its kind and text. It answers Confirm from a queue that
 * AnswerConfirms appends to and Confirm consumes front first.
 */
#include "support/scripted_dialogs.h"

namespace km::test {

void ScriptedDialogs::AnswerConfirms(std::initializer_list<bool> answers) {
    answers_.insert(answers_.end(), answers.begin(), answers.end());
}

void ScriptedDialogs::ShowMessage(const QString& text) {
    calls_.append({Kind::Message, text});
}

bool ScriptedDialogs::Confirm(const QString& text) {
    calls_.append({Kind::Confirm, text});
    // With no answer left, Confirm says No and counts the call, so a test can tell an unexpected
    // question from a scripted refusal.
    if (answers_.empty()) {
        ++unscriptedConfirms_;
        return false;
    }
    const bool answer = answers_.front();
    answers_.pop_front();
    return answer;
}

void ScriptedDialogs::ShowError(const QString& text) {
    calls_.append({Kind::Error, text});
}

QList<QString> ScriptedDialogs::texts(Kind kind) const {
    QList<QString> result;
    for (const Call& call : calls_) {
        if (call.kind == kind) {
            result.append(call.text);
        }
    }
    return result;
}

// Resets the recorded calls, the remaining answers and the count together, so a test can start a
// new phase with nothing carried over.
void ScriptedDialogs::clear() {
    calls_.clear();
    answers_.clear();
    unscriptedConfirms_ = 0;
}

} // namespace km::test
