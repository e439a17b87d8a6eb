#pragma once

#include <QDateTime>

namespace km {

// Time as the programs see it; tests replace it so that waits of seconds take none.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime Now() const = 0;
    // Blocks the calling thread; nothing else runs on it meanwhile.
    virtual void Sleep(int ms) = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime Now() const override;
    void Sleep(int ms) override;
};

// The process-wide real clock.
Clock& RealClock();

} // namespace km
