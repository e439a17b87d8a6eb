#include "platform/qt_dialogs.h"

#include <QApplication>
#include <QMessageBox>

namespace km {
namespace {

QString Title() {
    return QApplication::applicationName();
}

} // namespace

void QtDialogs::ShowMessage(const QString& text) {
    // A plain message carries no icon, like the framework's own message box.
    QMessageBox box(QMessageBox::NoIcon, Title(), text, QMessageBox::Ok);
    box.exec();
}

bool QtDialogs::Confirm(const QString& text) {
    return QMessageBox::question(nullptr, Title(), text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

void QtDialogs::ShowError(const QString& text) {
    QMessageBox::critical(nullptr, Title(), text, QMessageBox::Ok);
}

} // namespace km
