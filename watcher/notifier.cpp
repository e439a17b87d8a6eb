/*
 * Routes one notification to a tray balloon or a dialog. A kind outside the four enumerated values
 * shows nothing. When balloons are wanted and supported, the title and text are cut to the shell's
 * lengths and shown for 20 s with an icon chosen by kind. Otherwise the kind picks a message box
 * or a confirmation; only the maker's message and a confirmed new version return an answer other
 * than None.
 */
#include "watcher/notifier.h"

namespace km {
namespace {

constexpr int kBalloonTimeoutMs = 20000;
// The shell shows no more of a balloon's title and text.
constexpr int kBalloonTitleMax = 63;
constexpr int kBalloonTextMax = 255;

} // namespace

NotificationAnswer Notifier::Show(const QString& title, const QString& text, NotificationKind kind,
                                  bool balloonsWanted) {
    // Catches values cast into the enumeration, such as 3 or -2; the check depends on the
    // enumerators running in order from -1 to 2.
    if (kind < NotificationKind::Failure || kind > NotificationKind::NewVersion) {
        return NotificationAnswer::None;
    }
    if (view_.TraySupportsBalloons() && balloonsWanted) {
        const BalloonIcon icon = kind == NotificationKind::Failure  ? BalloonIcon::Critical
                                 : kind == NotificationKind::Report ? BalloonIcon::Information
                                                                    : BalloonIcon::Warning;
        view_.ShowBalloon(title.left(kBalloonTitleMax), text.left(kBalloonTextMax), icon,
                          kBalloonTimeoutMs);
        return NotificationAnswer::None;
    }
    switch (kind) {
    case NotificationKind::Failure:
    case NotificationKind::Report:
        dialogs_.ShowMessage(text);
        return NotificationAnswer::None;
    case NotificationKind::MakerMessage:
        dialogs_.ShowMessage(text);
        return NotificationAnswer::MessageRead;
    case NotificationKind::NewVersion:
        return dialogs_.Confirm(text) ? NotificationAnswer::GoAhead : NotificationAnswer::None;
    }
    // No enumerator reaches this line; it gives every path a return value.
    return NotificationAnswer::None;
}

} // namespace km
