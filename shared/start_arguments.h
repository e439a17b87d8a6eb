#pragma once

#include <QString>
#include <QStringList>

namespace km {

// The two programs of the system, each with its own words for a start without a window.
enum class StartingProgram { Watcher, Agent };

// What a program takes from its command line: only the first argument counts ("rejtve
// restart" arrives as one argument), and some first arguments start it without its window.
struct StartArguments {
    // The first argument after the program path, or empty.
    QString first;
    // The second argument, or empty: only the agent's restore reads it.
    QString second;
    // True when the window stays hidden at start.
    bool hidden = false;
};

// Reads the command line (the program path first, as QCoreApplication::arguments() gives it).
StartArguments ParseStartArguments(StartingProgram program, const QStringList& commandLine);

} // namespace km
