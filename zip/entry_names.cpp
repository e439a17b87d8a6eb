#include "zip/entry_names.h"

#include "zip/deflate.h"
#include "zip/zip_error.h"

#include <cerrno>
#include <cstdio>
#include <iconv.h>
#include <memory>

namespace km {

namespace {

const char* IconvName(int codePage) {
    switch (codePage) {
    case 1250:
        return "CP1250";
    case 852:
        return "IBM852";
    case 437:
        return "IBM437";
    default:
        return nullptr;
    }
}

// Whether the UTF-8 sequence at text[pos] encodes a C1 control character.
bool IsC1At(std::string_view text, size_t pos) {
    return static_cast<uint8_t>(text[pos]) == 0xC2 && pos + 1 < text.size() &&
           static_cast<uint8_t>(text[pos + 1]) >= 0x80 &&
           static_cast<uint8_t>(text[pos + 1]) <= 0x9F;
}

bool IsC0OrDelete(char c) {
    const auto byte = static_cast<uint8_t>(c);
    return byte < 0x20 || byte == 0x7F;
}

} // namespace

bool IsSupportedCodePage(int codePage) {
    return IconvName(codePage) != nullptr;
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
        if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

std::string DecodeLegacyName(std::string_view raw, int codePage) {
    const char* name = IconvName(codePage);
    if (name == nullptr) {
        throw ZipError("Unsupported code page " + std::to_string(codePage));
    }
    iconv_t converter = ::iconv_open("UTF-8", name);
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        throw ZipError("Code page " + std::to_string(codePage) + " is not available");
    }
    std::unique_ptr<void, int (*)(iconv_t)> guard(converter, ::iconv_close);
    std::string out;
    // Byte by byte, so that a byte the code page leaves undefined becomes U+FFFD alone.
    for (char c : raw) {
        char in[1] = {c};
        char buffer[8];
        char* inPtr = in;
        size_t inLeft = 1;
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        if (::iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
            out += "\xEF\xBF\xBD";
            ::iconv(converter, nullptr, nullptr, nullptr, nullptr);
        } else {
            out.append(buffer, sizeof buffer - outLeft);
        }
    }
    return out;
}

std::string DecodeEntryName(const TCentralDirectoryFile& central, int codePage) {
    const std::string& raw = central.FileName;
    if (central.Flag & kUtf8Flag) {
        return raw;
    }
    // Version 1, the CRC-32 of the stored name, then the name in UTF-8.
    const std::string_view unicode = FindExtraBlock(central.ExtraField, kUnicodePathExtraId);
    if (unicode.size() > 5 && unicode[0] == 1 && ReadUInt32(unicode.data() + 1) == Crc32(raw)) {
        const std::string_view name = unicode.substr(5);
        if (IsValidUtf8(name)) {
            return std::string(name);
        }
    }
    if (IsValidUtf8(raw)) {
        return raw;
    }
    return DecodeLegacyName(raw, codePage);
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
        if (static_cast<uint8_t>(c) >= 0x80) {
            return true;
        }
    }
    return false;
}

} // namespace km
