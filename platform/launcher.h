#pragma once

#include <QString>
#include <QStringList>

namespace km {

// Starts another program of the system.
class Launcher {
public:
    virtual ~Launcher() = default;
    // Starts the executable with exactly these arguments (each one argv element, no shell),
    // detached in its own session, without waiting for it. Throws km::Error when it cannot
    // be started.
    virtual void Start(const QString& executable, const QStringList& arguments) = 0;
};

class ProcessLauncher final : public Launcher {
public:
    void Start(const QString& executable, const QStringList& arguments) override;
};

Launcher& SystemLauncher();

} // namespace km
