/*
 * Fixes the time a release is signed at and checks it against the files read. The constructor
 * takes this machine's clock, or the --now value cut to whole UTC seconds, and marks that the time
 * was stated; Judge then checks nothing for a stated time. Otherwise Judge compares the newest
 * modification time among the given files with now. It refuses a file written more than five
 * minutes in the future and, when an expiry is set, a now more than a day after that newest file.
 * Every refusal ends with the --now line that would let the maker go on.
 */
#include "tools/kmkiado/kmkiado_time.h"

#include "shared/error.h"

#include <QFileInfo>
#include <QTimeZone>

namespace km::kmkiado {
namespace {

// The option key without its leading dashes, as main stores it.
const QString kNowOption = QStringLiteral("now");
// Clocks of a file server and of this machine may differ by this much.
constexpr qint64 kClockSkewS = 5 * 60;
constexpr qint64 kDayS = 24 * 60 * 60;

// As --now takes it: ISO 8601 with the offset, unambiguous wherever it is pasted.
QString Stated(const QDateTime& time) {
    // Turning the time into a fixed offset from UTC makes the ISO text carry that offset, so it
    // means the same moment wherever it is pasted.
    const QDateTime local = time.toLocalTime();
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODate);
}

// Closes every refusal; it offers the clock's own time as the value to state, for the maker to
// correct if the clock is wrong.
QString HowToGoOn(const QDateTime& clock) {
    return QStringLiteral("If this machine's clock is wrong, set it right and run again. If it "
                          "is right, state the time and run again with: --now %1")
        .arg(Stated(clock));
}

} // namespace

// now_ starts as the current whole second in UTC.
SigningTime::SigningTime(const Options& options)
    : now_(QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), QTimeZone::utc())) {
    if (!options.values.contains(kNowOption)) {
        return;
    }
    const QString text = options.Required(kNowOption);
    // An invalid result, from text that is no ISO 8601 date and time, throws; the example in the
    // message is the machine's current time.
    const QDateTime stated = QDateTime::fromString(text, Qt::ISODate);
    if (!stated.isValid()) {
        throw Error(
            QStringLiteral("--now \"%1\" is no date and time (e.g. %2)").arg(text, Stated(now_)));
    }
    // Whole seconds: the record carries no fractions.
    now_ = QDateTime::fromSecsSinceEpoch(stated.toSecsSinceEpoch(), QTimeZone::utc());
    // From here on Judge trusts the stated time and checks nothing.
    stated_ = true;
}

void SigningTime::Judge(const QStringList& files, std::optional<int> expiryDays) const {
    if (stated_) {
        return;
    }
    // Files whose time cannot be read are passed over; if none can be read, or the list is empty,
    // Judge returns without a check.
    QString newest;
    QDateTime newestTime;
    for (const QString& path : files) {
        const QDateTime written = QFileInfo(path).lastModified();
        if (written.isValid() && (!newestTime.isValid() || written > newestTime)) {
            newest = path;
            newestTime = written;
        }
    }
    if (!newestTime.isValid()) {
        return;
    }
    // E.g. now at 12:00:00 and a file at 12:05:01 is 301 s ahead, beyond the 300 s allowed, and is
    // refused; a file at 12:05:00 passes.
    if (newestTime.toSecsSinceEpoch() > now_.toSecsSinceEpoch() + kClockSkewS) {
        throw Error(QStringLiteral("%1 was written at %2, later than this machine's clock says "
                                   "it is now (%3): the clock is behind, or the file was written "
                                   "under a clock that ran ahead. %4")
                        .arg(newest, Stated(newestTime), Stated(now_), HowToGoOn(now_)));
    }
    // Only with an expiry. The reported count is whole days since the newest file plus expiryDays:
    // 3.5 days since the file with 30 expiry days gives 3 + 30 = 33.
    if (expiryDays && now_.toSecsSinceEpoch() - newestTime.toSecsSinceEpoch() > kDayS) {
        throw Error(QStringLiteral("the expiry would lie %1 days after the newest file read "
                                   "(%2, written at %3), more than --expires-days %4 and a day: "
                                   "this machine's clock (%5) looks ahead, clients would accept "
                                   "this release until %6. %7")
                        .arg((now_.toSecsSinceEpoch() - newestTime.toSecsSinceEpoch()) / kDayS +
                             *expiryDays)
                        .arg(newest, Stated(newestTime))
                        .arg(*expiryDays)
                        .arg(Stated(now_), Stated(now_.addDays(*expiryDays)), HowToGoOn(now_)));
    }
}

} // namespace km::kmkiado
