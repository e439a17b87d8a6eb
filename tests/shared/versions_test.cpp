/*
 * Tests the version helpers. VersionPart reads the nth of up to three dot-separated integers, and
 * the three comparison rules are checked against a table of pairs. The cases show that a leading
 * lower-case v is skipped and that a missing part repeats the last one given. Signs and a leading
 * space are accepted, and a part number outside 1 to 3 gives 0. Any other text throws
 * ConversionError whatever part is asked for.
 */
#include "shared/error.h"
#include "shared/versions.h"

#include <gtest/gtest.h>

#include <array>

namespace km {
namespace {

struct PartsCase {
    const char* text;
    std::array<int, 3> numbers;
};

class VersionPartTest : public ::testing::TestWithParam<PartsCase> {};

TEST_P(VersionPartTest, ReadsThreeNumbers) {
    const auto& c = GetParam();
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(VersionPart(QString::fromUtf8(c.text), n), c.numbers[n - 1])
            << c.text << " n=" << n;
    }
    // For readable text, parts 0 and 4 give 0, but for unreadable text even part 4 throws. So the
    // whole text is checked before n.
    EXPECT_EQ(VersionPart(QString::fromUtf8(c.text), 4), 0);
    EXPECT_EQ(VersionPart(QString::fromUtf8(c.text), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, VersionPartTest,
    ::testing::Values(PartsCase{"1.2.3", {1, 2, 3}}, PartsCase{"v1.2.3", {1, 2, 3}},
                      PartsCase{"1.2", {1, 2, 2}}, PartsCase{"7", {7, 7, 7}},
                      PartsCase{"00.00.00", {0, 0, 0}}, PartsCase{" 1.+2.-3", {1, 2, -3}},
                      PartsCase{"2147483647.0.-2147483648", {2147483647, 0, -2147483648}}));

class UnreadableVersionTest : public ::testing::TestWithParam<const char*> {};

TEST_P(UnreadableVersionTest, FailsForEveryPlaceNamingTheText) {
    const QString text = QString::fromUtf8(GetParam());
    for (int n = 1; n <= 4; ++n) {
        EXPECT_THROW(VersionPart(text, n), ConversionError) << GetParam() << " n=" << n;
    }
}

// The unreadable forms are four parts, letters, an upper-case V, an empty part, a trailing space
// (unlike the accepted leading one) and an int overflow.
INSTANTIATE_TEST_SUITE_P(Forms, UnreadableVersionTest,
                         ::testing::Values("1.2.3.4", "1.2.x", "V1.2.3", "_3.1.0", "", "1..3",
                                           "1.2.3 ", "1.2.2147483648", "x.1.1"));

TEST(VersionPart, ErrorNamesTheTextThatFailed) {
    try {
        VersionPart(QStringLiteral("1.2.3.4"), 1);
        FAIL() << "no error";
    } catch (const ConversionError& e) {
        // The message quotes the text left after the second dot, here '3.4', rather than the whole
        // version.
        EXPECT_TRUE(e.text().contains(QStringLiteral("'3.4'"))) << e.what();
    }
}

struct RuleCase {
    const char* a;
    const char* b;
    bool newer;        // VersionIsNewer(a, b)
    bool differs;      // VersionDiffers(a, b)
    bool differsEvery; // VersionDiffersInEveryPart(a, b)
};

class VersionRulesTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(VersionRulesTest, AllThreeRules) {
    const auto& c = GetParam();
    const QString a = QString::fromUtf8(c.a);
    const QString b = QString::fromUtf8(c.b);
    EXPECT_EQ(VersionIsNewer(a, b), c.newer) << c.a << " vs " << c.b;
    EXPECT_EQ(VersionDiffers(a, b), c.differs) << c.a << " vs " << c.b;
    EXPECT_EQ(VersionDiffersInEveryPart(a, b), c.differsEvery) << c.a << " vs " << c.b;
}

// The expected values make newer true whenever any one part of a exceeds the same part of b, not
// as a lexicographic order. For example, 1.5.0 is newer than 2.0.0 because its minor 5 > 0. A
// two-part version is compared as if its last part were repeated.
INSTANTIATE_TEST_SUITE_P(
    Examples, VersionRulesTest,
    ::testing::Values(RuleCase{"1.2.3", "1.2.3", false, false, false},
                      RuleCase{"v1.2.3", "1.2.3", false, false, false},
                      RuleCase{"1.5.0", "2.0.0", true, true, false}, // smaller major, larger minor
                      RuleCase{"1.2.9", "1.3.0", true, true, false}, // 9 > 0 at release
                      RuleCase{"0.0.1", "00.00.00", true, true, false},
                      RuleCase{"0.0.0", "00.00.00", false, false, false},
                      RuleCase{"1.2", "1.2.2", false, false, false},
                      RuleCase{"1.2.3", "1.0.0", true, true, false},
                      RuleCase{"2.1.1", "1.0.0", true, true, true},
                      RuleCase{"1.0.0", "2.1.1", false, true, true},
                      RuleCase{"-1.0.0", "0.0.0", false, true, false}));

// Each rule throws when either argument is unreadable, including an empty string.
TEST(VersionRules, UnreadableArgumentFails) {
    EXPECT_THROW(VersionIsNewer(QStringLiteral("1.2.3"), QString()), ConversionError);
    EXPECT_THROW(VersionDiffers(QStringLiteral("_3.1.0"), QStringLiteral("3.1.0")),
                 ConversionError);
    EXPECT_THROW(VersionDiffersInEveryPart(QStringLiteral("1.0.3"), QStringLiteral("xxx")),
                 ConversionError);
}

} // namespace
} // namespace km
