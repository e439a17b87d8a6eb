#pragma once

#include <QString>
#include <QStringList>

namespace km {

// Second argument after "Automata": the user asked for the check (the watcher's "Verzió
// ellenőrzés"). Agents before it read only the first argument and check as before.
inline const QString kArgUserAsked = QStringLiteral("Kérésre");

// The two programs of the system, each with its own words for a start without a window.
enum class StartingProgram { Watcher, Agent };

// What a program takes from its command line: the first argument decides ("rejtve restart"
// arrives as one argument), and some first arguments start it without its window.
struct StartArguments {
    // The first argument after the program path, or empty.
    QString first;
    // The second argument, or empty (the backup an agent's restore names).
    QString second;
    // True when the window stays hidden at start.
    bool hidden = false;
    // The agent's check was asked for by the user: a start by hand ("Kézzel"), or "Automata"
    // followed by "Kérésre".
    bool userAsked = false;
};

// Reads the command line (the program path first, as QCoreApplication::arguments() gives it).
StartArguments ParseStartArguments(StartingProgram program, const QStringList& commandLine);

} // namespace km
