/*
 * Checks the name helpers: turning a path into its stored archive form, splitting an entry name
 * into folder and file for extraction, wildcard mask matching, and UTF-8 case folding. Each table
 * runs one assertion per row and streams the input name into the failure message.
 */
#include "zip/names.h"

#include <gtest/gtest.h>

namespace km {
namespace {

// Backslashes become '/', and a drive letter, a \\server\share prefix and leading slashes are
// removed, while a trailing '/' for folders is kept.
TEST(NamesTest, StoredFormDropsDrivesSharesAndLeadingSlashes) {
    const std::pair<const char*, const char*> cases[] = {
        {"a\\b\\c.txt", "a/b/c.txt"},
        {"C:\\Prod\\x.txt", "Prod/x.txt"},
        {"\\\\server\\share\\dir\\f.txt", "dir/f.txt"},
        {"/mnt/Other/y.txt", "mnt/Other/y.txt"},
        {"Sub/", "Sub/"},
    };
    for (const auto& [name, stored] : cases) {
        EXPECT_EQ(ToArchiveName(name), stored) << name;
    }
}

// The folder keeps its trailing '/', a doubled separator collapses to one, and a name with no
// separator has an empty folder.
TEST(NamesTest, ExtractionSplitTreatsBackslashesAsSeparators) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"Data/x.dat", "Data/", "x.dat"}, {"Data/", "Data/", ""},
        {"C:\\a\\b.txt", "a/", "b.txt"},  {"a//b.txt", "a/", "b.txt"},
        {"plain.txt", "", "plain.txt"},
    };
    for (const auto& [name, folder, file] : cases) {
        EXPECT_EQ(EntryFolder(name), folder) << name;
        EXPECT_EQ(EntryFileName(name), file) << name;
    }
}

TEST(NamesTest, MasksAndCaseFolding) {
    // "*.*" needs a dot somewhere in the path; the dot in "p.1" is enough, so the mask is applied
    // to the whole path string.
    EXPECT_FALSE(MatchesMask("/p/README", "*.*"));
    EXPECT_TRUE(MatchesMask("/p.1/README", "*.*"));
    // Mask matching ignores case, so "X.TXT" matches "*.txt".
    EXPECT_TRUE(MatchesMask("/p/X.TXT", "*.txt"));
    EXPECT_TRUE(MatchesMask("a1.txt", "a?.txt"));
    EXPECT_TRUE(MatchesMask("b.txt", "[a-c].txt"));
    EXPECT_FALSE(MatchesMask("d.txt", "[a-c].txt"));
    // Folding lowers non-ASCII UTF-8 letters as well as ASCII ones.
    EXPECT_EQ(FoldCase("\xC3\x81RV\xC3\x8DZT\xC5\xB0R\xC5\x90 T\xC3\x9CK\xC3\x96R"),
              "\xC3\xA1rv\xC3\xADzt\xC5\xB1r\xC5\x91 t\xC3\xBCk\xC3\xB6r");
}

} // namespace
} // namespace km
