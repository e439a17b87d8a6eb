/*
 * Checks that QtDialogs titles its message boxes with the application name and gives each the
 * expected icon, and that Confirm returns the Yes or No choice. AnswerNextBox polls on a timer for
 * the active modal box while the dialog's own modal loop runs, records what the box showed and
 * clicks the chosen button to close it.
 */
#include "platform/qt_dialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

namespace km {
namespace {

struct Seen {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
};

// Answers the next modal message box with the button and records what it showed.
Seen AnswerNextBox(QMessageBox::StandardButton button, const std::function<void()>& show) {
    Seen seen;
    QTimer poll;
    // The timer fires inside the modal loop that show starts. Until a QMessageBox is the active
    // modal widget, each tick does nothing.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        poll.stop();
        seen = {box->windowTitle(), box->text(), box->icon()};
        // Clicking closes the box and ends show's modal loop, so AnswerNextBox returns with seen
        // filled in.
        box->button(button)->click();
    });
    poll.start(10);
    show();
    return seen;
}

TEST(QtDialogsTest, BoxesCarryTheApplicationTitleAndTheirIcons) {
    QApplication::setApplicationName(QStringLiteral("KorMalvaFigyelo"));
    QtDialogs dialogs;

    Seen seen =
        AnswerNextBox(QMessageBox::Ok, [&] { dialogs.ShowMessage(QStringLiteral("Passz")); });
    EXPECT_EQ(seen.title, QStringLiteral("KorMalvaFigyelo"));
    EXPECT_EQ(seen.text, QStringLiteral("Passz"));
    EXPECT_EQ(seen.icon, QMessageBox::NoIcon);

    seen = AnswerNextBox(QMessageBox::Ok, [&] { dialogs.ShowError(QStringLiteral("Hiba")); });
    EXPECT_EQ(seen.title, QStringLiteral("KorMalvaFigyelo"));
    EXPECT_EQ(seen.icon, QMessageBox::Critical);

    bool answer = false;
    AnswerNextBox(QMessageBox::Yes, [&] { answer = dialogs.Confirm(QStringLiteral("Telepíti?")); });
    EXPECT_TRUE(answer);
    seen = AnswerNextBox(QMessageBox::No,
                         [&] { answer = dialogs.Confirm(QStringLiteral("Telepíti?")); });
    EXPECT_FALSE(answer);
    EXPECT_EQ(seen.icon, QMessageBox::Question);
}

} // namespace
} // namespace km
