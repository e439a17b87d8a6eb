/*
 * Table test of ParseStartArguments: for each program and command line it checks the first
 * argument returned and whether that argument asks for a hidden start. Element 0 is the program's
 * own name, and only element 1 is looked at. It is compared whole and case-sensitively, and each
 * program has its own hidden words: rejtve2 hides the Agent but not the Watcher. An empty command
 * line gives an empty first argument and no hidden start.
 */
#include "shared/start_arguments.h"

#include <gtest/gtest.h>

namespace km {
namespace {

TEST(ParseStartArguments, OnlyTheFirstArgumentCountsAndEachProgramHasItsHiddenWords) {
    const struct {
        StartingProgram program;
        QStringList commandLine;
        QString first;
        bool hidden;
    } cases[] = {
        {StartingProgram::Watcher, {"KMfigyelo"}, "", false},
        {StartingProgram::Watcher, {"KMfigyelo", "rejtve"}, "rejtve", true},
        {StartingProgram::Watcher, {"KMfigyelo", "auto"}, "auto", true},
        {StartingProgram::Watcher, {"KMfigyelo", "rejtve restart"}, "rejtve restart", true},
        // Two arguments are not the restart argument: the first one alone decides.
        {StartingProgram::Watcher, {"KMfigyelo", "rejtve", "restart"}, "rejtve", true},
        {StartingProgram::Watcher, {"KMfigyelo", "restart", "rejtve"}, "restart", false},
        {StartingProgram::Watcher, {"KMfigyelo", "Rejtve"}, "Rejtve", false},
        {StartingProgram::Watcher, {"KMfigyelo", "rejtve2"}, "rejtve2", false},
        {StartingProgram::Agent, {"KMletolto"}, "", false},
        {StartingProgram::Agent, {"KMletolto", "Automata"}, "Automata", true},
        {StartingProgram::Agent, {"KMletolto", "rejtve2"}, "rejtve2", true},
        {StartingProgram::Agent, {"KMletolto", "Kézzel"}, "Kézzel", false},
        {StartingProgram::Agent, {"KMletolto", "automata"}, "automata", false},
        {StartingProgram::Agent, {"KMletolto", "rejtve"}, "rejtve", false},
        {StartingProgram::Agent, {}, "", false},
    };
    for (const auto& row : cases) {
        const StartArguments start = ParseStartArguments(row.program, row.commandLine);
        // The command line joined with '|' is printed on failure, so the failing row can be told
        // apart.
        const std::string context = row.commandLine.join(u'|').toStdString();
        EXPECT_EQ(start.first, row.first) << context;
        EXPECT_EQ(start.hidden, row.hidden) << context;
    }
}

} // namespace
} // namespace km
