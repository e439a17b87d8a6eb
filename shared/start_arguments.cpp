/*
 * Turns a command line into StartArguments. The first two arguments after the program path are
 * kept as text, and the program kind decides which exact, case-sensitive first arguments hide the
 * window.
 */
#include "shared/start_arguments.h"

#include "shared/protocol.h"

namespace km {

StartArguments ParseStartArguments(StartingProgram program, const QStringList& commandLine) {
    StartArguments start;
    start.first = commandLine.size() > 1 ? commandLine.at(1) : QString();
    start.second = commandLine.size() > 2 ? commandLine.at(2) : QString();
    switch (program) {
    case StartingProgram::Watcher:
        start.hidden =
            start.first == kArgHidden || start.first == kArgAuto || start.first == kArgRestart;
        break;
    case StartingProgram::Agent:
        start.hidden = start.first == kArgAutomatic || start.first == kArgHidden2;
        // A start by hand counts on its own. "Automata" counts only when the second argument is
        // kArgUserAsked.
        start.userAsked =
            start.first == kArgManual || (start.first == kArgAutomatic && commandLine.size() > 2 &&
                                          commandLine.at(2) == kArgUserAsked);
        break;
    }
    return start;
}

} // namespace km
