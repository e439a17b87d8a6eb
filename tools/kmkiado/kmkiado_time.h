#pragma once

#include "tools/kmkiado/kmkiado_commands.h"

#include <QDateTime>
#include <QStringList>

#include <optional>

namespace km::kmkiado {

// The time a release is signed at: this machine's clock, or the time the maker states with
// --now when the clock or the files cannot be trusted. Clients take the expiry and the first
// release number from it, so a clock that ran ahead once would freeze them out of every check
// for years; the files read are the other witness of the time.
class SigningTime {
public:
    // Throws km::Error when --now is no date and time.
    explicit SigningTime(const Options& options);

    const QDateTime& Now() const { return now_; }

    // Unless the maker stated the time: refuses (km::Error saying which side looks wrong and
    // how to go on) a file written after now, and an expiry of expiryDays that lies further
    // ahead than the newest file's time plus expiryDays and a day.
    void Judge(const QStringList& files, std::optional<int> expiryDays) const;

private:
    QDateTime now_;
    bool stated_ = false;
};

} // namespace km::kmkiado
