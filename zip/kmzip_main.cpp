// kmzip: the ZIP component on the command line, for makers, tests and benchmarks.
#include "zip/kmzip_commands.h"

#include <cstdio>
#include <cstring>
#include <malloc.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Printed to stdout for --help and to stderr after every usage error.
constexpr const char* kUsage =
    "usage: kmzip [options] list ARCHIVE\n"
    "       kmzip [options] test ARCHIVE\n"
    "       kmzip [options] extract ARCHIVE DIR\n"
    "       kmzip [options] backup DIR ARCHIVE\n"
    "       kmzip [options] add ARCHIVE PATH...   (a folder with every file in it)\n"
    "       kmzip [options] remove ARCHIVE NAME...\n"
    "options:\n"
    "  --save-method fast|rebuild       how additions and removals are written (fast)\n"
    "  --compression maximum|normal|fast|superfast|none   (maximum)\n"
    "  --temp-files                     a rebuild goes through a temporary file\n"
    "  --no-folders                     no folder entries\n"
    "  --no-relative-paths              entries named by their file name alone\n"
    "  --base DIR                       add: entry names are relative to DIR\n"
    "  --code-page CP                   names stored without the UTF-8 flag that are not\n"
    "                                   UTF-8 are read in this code page: a number\n"
    "                                   (1250, 852, 866, 932 ...) or an iconv name\n"
    "                                   (KOI8-R ...) (1250)\n"
    "  --quiet                          no progress line\n";

// Not derived from std::exception, so main can tell usage errors apart and exit with 2.
struct UsageError {
    std::string message;
};

// The value must match a key exactly, letter case included; anything else is a usage error naming
// the option.
template <typename T>
T Choice(const std::map<std::string, T>& choices, const std::string& option,
         const std::string& value) {
    auto found = choices.find(value);
    if (found == choices.end()) {
        throw UsageError{"unknown value \"" + value + "\" for " + option};
    }
    return found->second;
}

int Run(int argc, char** argv) {
    km::kmzip::Options options;
    // The progress line is on by default only when stdout is a terminal; --quiet or -q turns it
    // off.
    options.Progress = ::isatty(STDOUT_FILENO) == 1;
    std::vector<std::string> words;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value by moving i past it, and throws when the
        // option is the last argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw UsageError{arg + " needs a value"};
            }
            return argv[++i];
        };
        if (arg == "--save-method") {
            options.SaveMethod = Choice<km::TZipSaveMethod>(
                {{"fast", km::FastSave}, {"rebuild", km::RebuildAll}}, arg, value());
        } else if (arg == "--compression") {
            options.Compression = Choice<km::TZipCompressionType>({{"maximum", km::ctMaximum},
                                                                   {"normal", km::ctNormal},
                                                                   {"fast", km::ctFast},
                                                                   {"superfast", km::ctSuperFast},
                                                                   {"none", km::ctNone}},
                                                                  arg, value());
        } else if (arg == "--temp-files") {
            options.UseTempFiles = true;
        } else if (arg == "--no-folders") {
            options.StoreFolders = false;
        } else if (arg == "--no-relative-paths") {
            options.StoreRelativePath = false;
        } else if (arg == "--base") {
            options.Base = value();
        } else if (arg == "--code-page") {
            options.CodePage = value();
        } else if (arg == "--quiet" || arg == "-q") {
            options.Progress = false;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw UsageError{"unknown option " + arg};
        } else {
            words.push_back(arg);
        }
    }
    if (words.empty()) {
        throw UsageError{"no command given"};
    }
    const std::string command = words[0];
    const std::vector<std::string> rest(words.begin() + 1, words.end());
    // Checks only how many arguments follow the command, not what they are.
    auto need = [&](size_t minimum, size_t maximum) {
        if (rest.size() < minimum || rest.size() > maximum) {
            throw UsageError{"wrong number of arguments for " + command};
        }
    };
    if (command == "list") {
        need(1, 1);
        km::kmzip::List(options, rest[0]);
    } else if (command == "test") {
        need(1, 1);
        // The exit code is 1 when testing found errors.
        return km::kmzip::Test(options, rest[0]) ? 0 : 1;
    } else if (command == "extract") {
        need(2, 2);
        km::kmzip::Extract(options, rest[0], rest[1]);
    } else if (command == "backup") {
        need(2, 2);
        km::kmzip::Backup(options, rest[0], rest[1]);
    } else if (command == "add") {
        // add and remove need the archive and at least one path or name after it.
        need(2, SIZE_MAX);
        km::kmzip::Add(options, rest[0], {rest.begin() + 1, rest.end()});
    } else if (command == "remove") {
        need(2, SIZE_MAX);
        km::kmzip::Remove(options, rest[0], {rest.begin() + 1, rest.end()});
    } else {
        throw UsageError{"unknown command \"" + command + "\""};
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // Entry buffers come and go in megabytes; keeping freed ones in one heap spares the page
    // faults of mapping them again for every entry, and one arena for all threads keeps a
    // buffer freed by one thread reusable by the others.
    mallopt(M_ARENA_MAX, 1);
    // Allocations below 64 MiB come from the heap and are not mapped on their own.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    // Free memory at the top of the heap goes back to the system only once it exceeds 128 MiB.
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    // Exit codes are 0 for success, 2 for a usage error and 1 for any other failure that derives
    // from std::exception.
    try {
        return Run(argc, argv);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "kmzip: %s\n%s", error.message.c_str(), kUsage);
        return 2;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kmzip: %s\n", error.what());
        return 1;
    }
}
