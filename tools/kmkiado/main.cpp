/*
 * Runs the kmkiado command line: the first argument names the command, and the rest are split into
 * options and plain arguments before the matching command function runs. Each argument starting
 * with "--" takes the next argument as its value, stored under its name without the dashes; every
 * other argument goes, in order, to the plain list. No arguments, an option without a value, or an
 * unknown command print the usage or a short message and return 2. A std::exception thrown by a
 * command is printed and returns 1; success returns 0.
 */
#include "tools/kmkiado/kmkiado_commands.h"
#include "tools/kmkiado/kmkiado_report.h"
#include "tools/kmkiado/kmkiado_rollout.h"

#include "shared/error.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

namespace {

const char* const kUsage =
    "usage:\n"
    "  kmkiado keygen DIR\n"
    "  kmkiado sign --key PRIV --role product|agent|watcher --version V FILE\n"
    "  kmkiado verify --pub PUB --role product|agent|watcher --version V FILE\n"
    "  kmkiado verify --pub PUB --role rollout DIR/Verzio.bevezetes.sig\n"
    "  kmkiado release --key PRIV --out DIR --base-url URL\n"
    "                  --product-version V --product ARCHIVE\n"
    "                  --agent-version V --agent EXE\n"
    "                  --watcher-version V --watcher EXE\n"
    "                  [--message TEXT] [--product-message TEXT]\n"
    "                  [--release N] [--expires-days N] [--keys PUBFILE]\n"
    "                  [--previous DIR_OR_ARCHIVE ...] [--percent N] [--now TIME]\n"
    "  kmkiado resign --key PRIV --out DIR --expires-days N [--release N] [--now TIME]\n"
    "  kmkiado report [--chart FILE] [--clients FILE] LOG...\n"
    "  kmkiado rollout --key PRIV --out DIR --percent N [--expires-days N] [--now TIME]\n"
    "  (--now states the time, ISO 8601, when this machine's clock or the files' times are "
    "wrong)\n";

// Exit code for a command line that cannot be run, kept apart from 1, which a failing command
// returns.
constexpr int kUsageError = 2;

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The program's own name is dropped, so the command sits at index 0.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty()) {
        std::fputs(kUsage, stderr);
        return kUsageError;
    }
    const QString command = arguments.first();
    km::kmkiado::Options options;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument.startsWith(QStringLiteral("--"))) {
            // A last option with no value is refused before any command runs.
            if (i + 1 >= arguments.size()) {
                std::fprintf(stderr, "kmkiado: %s needs a value\n", qPrintable(argument));
                return kUsageError;
            }
            // The value is taken even when it starts with "--" itself, and the index steps past
            // it.
            options.values.insert(argument.mid(2), arguments.at(++i));
        } else {
            options.plain.append(argument);
        }
    }
    try {
        if (command == u"keygen") {
            km::kmkiado::Keygen(options);
        } else if (command == u"sign") {
            km::kmkiado::Sign(options);
        } else if (command == u"verify") {
            km::kmkiado::Verify(options);
        } else if (command == u"release") {
            km::kmkiado::Release(options);
        } else if (command == u"resign") {
            km::kmkiado::Resign(options);
        } else if (command == u"report") {
            km::kmkiado::Report(options);
        } else if (command == u"rollout") {
            km::kmkiado::Rollout(options);
        } else {
            std::fputs(kUsage, stderr);
            return kUsageError;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kmkiado: %s\n", e.what());
        return 1;
    }
    return 0;
}
