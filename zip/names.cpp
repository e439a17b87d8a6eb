/*
 * Turns entry names into their stored and extraction forms, folds letter case and matches file
 * masks. The stored form and the extraction split both turn backslashes into '/' and remove a
 * drive; the stored form also removes a server with its share and every leading '/', while the
 * split collapses doubled slashes. FoldCase lowers ASCII letters and letters written as two-byte
 * UTF-8 through LowerCodePoint, and RelativeName and MatchesMask compare only text folded this
 * way.
 */
#include "zip/names.h"

#include <cstdint>

namespace km {

namespace {

// The search goes on after the replacement, so replacing "//" with "/" turns "///" into "//", not
// "/".
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

// Removes everything up to and including the first occurrence of what.
void CutThrough(std::string& text, const std::string& what) {
    size_t pos = text.find(what);
    if (pos != std::string::npos) {
        text.erase(0, pos + what.size());
    }
}

// Lower case of one code point of Latin-1 or Latin Extended-A; others are left alone.
uint32_t LowerCodePoint(uint32_t c) {
    if (c >= 'A' && c <= 'Z') {
        return c + 32;
    }
    // Latin-1 À to Þ move up by 32 to à to þ; 0xD7 (×) is no letter and is skipped.
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
        return c + 32;
    }
    // In these ranges the capital is even and its small letter the odd value after it: 0x100
    // becomes 0x101.
    if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) {
        return c | 1;
    }
    // Here the capital is odd and the small letter follows it: 0x139 becomes 0x13A, while 0x13A
    // stays.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
        return (c & 1) ? c + 1 : c;
    }
    return c;
}

} // namespace

// "C:\dir\a.txt" becomes "C:/dir/a.txt" and then "dir/a.txt"; "\\srv\share\a" becomes
// "//srv/share/a", and cutting through "//" and then two single '/' leaves "a".
std::string ToArchiveName(const std::string& name) {
    std::string result = name;
    for (char& c : result) {
        if (c == '\\') {
            c = '/';
        }
    }
    CutThrough(result, ":/");
    if (result.find("//") != std::string::npos) {
        CutThrough(result, "//");
        CutThrough(result, "/");
        CutThrough(result, "/");
    }
    // When the name holds only slashes, everything is erased and the result is empty.
    size_t first = result.find_first_not_of('/');
    result.erase(0, first == std::string::npos ? result.size() : first);
    return result;
}

std::string ToArchivePath(const std::string& name) {
    return ToArchiveName(name);
}

namespace {

std::string ExtractionForm(const std::string& name) {
    std::string result = name;
    for (char& c : result) {
        if (c == '\\') {
            c = '/';
        }
    }
    ReplaceAll(result, "//", "/");
    CutThrough(result, ":/");
    return result;
}

// The split comes after the last '/' or ':': "a/b.txt" splits at 2 into "a/" and "b.txt", and a
// name with neither has an empty folder.
size_t SplitPoint(const std::string& form) {
    size_t pos = form.find_last_of("/:");
    return pos == std::string::npos ? 0 : pos + 1;
}

} // namespace

std::string EntryFolder(const std::string& name) {
    std::string form = ExtractionForm(name);
    return form.substr(0, SplitPoint(form));
}

std::string EntryFileName(const std::string& name) {
    std::string form = ExtractionForm(name);
    return form.substr(SplitPoint(form));
}

// Only single bytes below 0x80 and two-byte sequences are folded; lead bytes of longer sequences
// and stray continuation bytes match neither test and stay as they are. "É" (C3 89) becomes "é"
// (C3 A9).
std::string FoldCase(const std::string& text) {
    std::string result = text;
    for (size_t i = 0; i < result.size(); ++i) {
        auto b0 = static_cast<uint8_t>(result[i]);
        if (b0 < 0x80) {
            result[i] = static_cast<char>(LowerCodePoint(b0));
        } else if ((b0 & 0xE0) == 0xC0 && i + 1 < result.size() &&
                   (static_cast<uint8_t>(result[i + 1]) & 0xC0) == 0x80) {
            // Two-byte sequences hold every letter folded here; their lower case has two too.
            uint32_t c = ((b0 & 0x1F) << 6) | (static_cast<uint8_t>(result[i + 1]) & 0x3F);
            uint32_t lower = LowerCodePoint(c);
            result[i] = static_cast<char>(0xC0 | (lower >> 6));
            result[i + 1] = static_cast<char>(0x80 | (lower & 0x3F));
            ++i;
        }
    }
    return result;
}

std::string RelativeName(const std::string& path, const std::string& base) {
    // A base longer than path cannot be its prefix, so path comes back unchanged; "/Data/x/a"
    // below "/data" gives "x/a".
    if (base.size() > path.size() || FoldCase(path.substr(0, base.size())) != FoldCase(base)) {
        return path;
    }
    std::string result = path.substr(base.size());
    if (!result.empty() && result[0] == '/') {
        result.erase(0, 1);
    }
    return result;
}

namespace {

// Returns the length of the set at mask[pos] ("[...]") and whether c is in it; 0 when the
// bracket is not closed, in which case '[' matches itself.
size_t MatchSet(const std::string& mask, size_t pos, char c, bool& matched) {
    // With pos at "[a-c]", end is 4 and 5 is returned; a '-' counts as a range only with a
    // character on each side inside the brackets.
    size_t end = mask.find(']', pos + 1);
    if (end == std::string::npos) {
        return 0;
    }
    matched = false;
    for (size_t i = pos + 1; i < end; ++i) {
        if (i + 2 < end && mask[i + 1] == '-') {
            if (c >= mask[i] && c <= mask[i + 2]) {
                matched = true;
            }
            i += 2;
        } else if (c == mask[i]) {
            matched = true;
        }
    }
    return end - pos + 1;
}

} // namespace

// Matches from left to right and, on a mismatch, goes back to the last '*' and lets it take one
// more character of text; "*.txt" against "a.txt" fails first at 'a' and then matches from index
// 1.
bool MatchesMask(const std::string& rawText, const std::string& rawMask) {
    const std::string text = FoldCase(rawText);
    const std::string mask = FoldCase(rawMask);
    size_t t = 0;
    size_t m = 0;
    size_t starMask = std::string::npos;
    size_t starText = 0;
    while (t < text.size()) {
        if (m < mask.size() && mask[m] == '*') {
            starMask = m++;
            starText = t;
            continue;
        }
        if (m < mask.size()) {
            bool inSet = false;
            // An unclosed '[' gives setLength 0 and is compared as a plain character; a closed set
            // that misses falls through to the '*' retry.
            size_t setLength = mask[m] == '[' ? MatchSet(mask, m, text[t], inSet) : 0;
            if (setLength > 0 && inSet) {
                m += setLength;
                ++t;
                continue;
            }
            if (setLength == 0 && (mask[m] == '?' || mask[m] == text[t])) {
                ++m;
                ++t;
                continue;
            }
        }
        if (starMask == std::string::npos) {
            return false;
        }
        m = starMask + 1;
        t = ++starText;
    }
    // Stars left at the end of the mask match the empty rest of the text.
    while (m < mask.size() && mask[m] == '*') {
        ++m;
    }
    return m == mask.size();
}

} // namespace km
