/*
 * Turns stored entry names into UTF-8 and checks them. DecodeEntryName takes the first of these
 * that applies: the UTF-8 flag, a Unicode path extra field whose CRC-32 matches the stored bytes,
 * or bytes that are already valid UTF-8. Only failing all three does it convert from the legacy
 * encoding with iconv. CodePageEncoding and IsKnownEncoding resolve that encoding from a Windows
 * code page number. Separate helpers detect and escape C0, DEL and C1 control characters and tell
 * whether a name needs the UTF-8 flag.
 */
#include "zip/entry_names.h"

#include "zip/deflate.h"
#include "zip/zip_error.h"

#include <cerrno>
#include <cstdio>
#include <iconv.h>
#include <memory>

namespace km {

namespace {

// Windows code page numbers whose iconv names are not "CP" or "IBM" and the number.
constexpr std::pair<int, const char*> kNamedCodePages[] = {
    {20866, "KOI8-R"},      {21866, "KOI8-U"},     {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"},
    {28593, "ISO-8859-3"},  {28594, "ISO-8859-4"}, {28595, "ISO-8859-5"}, {28596, "ISO-8859-6"},
    {28597, "ISO-8859-7"},  {28598, "ISO-8859-8"}, {28599, "ISO-8859-9"}, {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"}, {10000, "MACINTOSH"},  {65001, "UTF-8"}};

using Converter = std::unique_ptr<void, int (*)(iconv_t)>;

// Converts from the given encoding to UTF-8. A failed open yields an empty pointer, and its
// deleter is never run.
Converter OpenConverter(const std::string& encoding) {
    iconv_t converter = ::iconv_open("UTF-8", encoding.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        return Converter(nullptr, ::iconv_close);
    }
    return Converter(converter, ::iconv_close);
}

// Whether the UTF-8 sequence at text[pos] encodes a C1 control character.
bool IsC1At(std::string_view text, size_t pos) {
    // C1 controls U+0080..U+009F are the two-byte sequences C2 80 through C2 9F.
    return static_cast<uint8_t>(text[pos]) == 0xC2 && pos + 1 < text.size() &&
           static_cast<uint8_t>(text[pos + 1]) >= 0x80 &&
           static_cast<uint8_t>(text[pos + 1]) <= 0x9F;
}

bool IsC0OrDelete(char c) {
    const auto byte = static_cast<uint8_t>(c);
    return byte < 0x20 || byte == 0x7F;
}

} // namespace

bool IsKnownEncoding(const std::string& encoding) {
    // Probes by opening a converter and closing it at once. An empty name is refused before iconv
    // sees it.
    return !encoding.empty() && OpenConverter(encoding) != nullptr;
}

std::string CodePageEncoding(int codePage) {
    for (const auto& [number, name] : kNamedCodePages) {
        if (number == codePage) {
            return name;
        }
    }
    // The table is tried first, then the CP and IBM prefixes in that order. Example: 866 becomes
    // CP866 when iconv knows it, and zero or negative numbers give an empty result.
    for (const char* prefix : {"CP", "IBM"}) {
        const std::string name = prefix + std::to_string(codePage);
        if (codePage > 0 && IsKnownEncoding(name)) {
            return name;
        }
    }
    return {};
}

bool IsValidUtf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        size_t length = 0;
        uint32_t minimum = 0;
        uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            // Each lead byte fixes the sequence length and the smallest code point that length may
            // encode. Stray continuation bytes and lead bytes from F8 up are refused.
            length = 2, minimum = 0x80, code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3, minimum = 0x800, code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4, minimum = 0x10000, code = lead & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and the
        // surrogates U+D800..U+DFFF, such as ED A0 80.
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string DecodeLegacyName(std::string_view raw, const std::string& encoding) {
    Converter converter = OpenConverter(encoding);
    if (converter == nullptr) {
        throw ZipError("Code page " + encoding + " is not available");
    }
    std::string out;
    // A copy is needed because iconv advances a non-const input pointer.
    std::string input(raw);
    char* inPtr = input.data();
    size_t inLeft = input.size();
    char buffer[256];
    // A byte that starts no character of the code page (or a sequence cut short) becomes
    // U+FFFD alone, and decoding goes on with the next byte.
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        const size_t result = ::iconv(converter.get(), &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buffer, sizeof buffer - outLeft);
        // E2BIG only means the 256-byte buffer filled; the buffer is appended and the loop goes
        // on. Any other failure, an illegal or incomplete sequence, costs one byte and resets the
        // converter's shift state.
        if (result == static_cast<size_t>(-1) && errno != E2BIG) {
            out += "\xEF\xBF\xBD";
            ++inPtr;
            --inLeft;
            ::iconv(converter.get(), nullptr, nullptr, nullptr, nullptr);
        }
    }
    // Flushes any closing shift sequence that a stateful encoding still owes.
    char* outPtr = buffer;
    size_t outLeft = sizeof buffer;
    ::iconv(converter.get(), nullptr, nullptr, &outPtr, &outLeft);
    out.append(buffer, sizeof buffer - outLeft);
    return out;
}

std::string DecodeEntryName(const TCentralDirectoryFile& central, const std::string& encoding) {
    const std::string& raw = central.FileName;
    // With the flag set, the bytes are returned as they are, without a UTF-8 check.
    if (central.Flag & kUtf8Flag) {
        return raw;
    }
    // Version 1, the CRC-32 of the stored name, then the name in UTF-8.
    const std::string_view unicode = FindExtraBlock(central.ExtraField, kUnicodePathExtraId);
    // More than 5 bytes means the name part is not empty. A stale field whose CRC-32 differs from
    // the stored name is ignored.
    if (unicode.size() > 5 && unicode[0] == 1 && ReadUInt32(unicode.data() + 1) == Crc32(raw)) {
        const std::string_view name = unicode.substr(5);
        if (IsValidUtf8(name)) {
            return std::string(name);
        }
    }
    // Valid UTF-8 is kept even without the flag, so such names never reach the legacy decoder.
    if (IsValidUtf8(raw)) {
        return raw;
    }
    return DecodeLegacyName(raw, encoding);
}

bool HasControlCharacter(std::string_view name) {
    for (size_t i = 0; i < name.size(); ++i) {
        if (IsC0OrDelete(name[i]) || IsC1At(name, i)) {
            return true;
        }
    }
    return false;
}

std::string PrintableName(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        char escaped[8];
        if (IsC0OrDelete(name[i])) {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<uint8_t>(name[i]));
            out += escaped;
        } else if (IsC1At(name, i)) {
            // The second byte of a C1 sequence equals its code point, so C2 85 prints as \x85;
            // both bytes are consumed.
            std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<uint8_t>(name[i + 1]));
            out += escaped;
            ++i;
        } else {
            out += name[i];
        }
    }
    return out;
}

bool NeedsUtf8Flag(std::string_view name) {
    for (char c : name) {
        // Any byte from 0x80 up asks for the flag, not just bytes that are invalid in the legacy
        // encoding.
        if (static_cast<uint8_t>(c) >= 0x80) {
            return true;
        }
    }
    return false;
}

} // namespace km
