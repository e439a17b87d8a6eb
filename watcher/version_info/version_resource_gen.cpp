// Writes the watcher's version resource, a Windows VS_VERSIONINFO block, as a C++ source file
// that registers it as resource 1 of type RT_VERSION.
//
// usage: km_version_resource_gen OUTPUT.cpp MAJOR MINOR RELEASE BUILD [RAW.bin]

#include "files/atomic_write.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The company behind the product, as the agent's texts name it.
const std::u16string kCompanyName = u"Halvorix Kft.";
const std::u16string kFileDescription = u"A KorMalva program frissítését figyelő program";
const std::u16string kInternalName = u"KMfigyelo";
// The executable has no ".exe" on this platform.
const std::u16string kOriginalFilename = u"KMfigyelo";
const std::u16string kProductName = u"Kormalva figyelő";
const std::u16string kProductVersion = u"1.0.0.0";
const std::u16string kComments = u"A Kormalva frissítését felügyelő program";
const std::u16string kStringTableKey = u"040E04E2";
constexpr std::uint16_t kLanguageHungarian = 0x040E;
constexpr std::uint16_t kCodePage1250 = 0x04E2;

void PutWord(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

void PutDword(Bytes& out, std::uint32_t value) {
    PutWord(out, static_cast<std::uint16_t>(value & 0xFFFF));
    PutWord(out, static_cast<std::uint16_t>(value >> 16));
}

void PutText(Bytes& out, const std::u16string& text) {
    for (const char16_t c : text) {
        PutWord(out, static_cast<std::uint16_t>(c));
    }
    PutWord(out, 0);
}

void Align(Bytes& out) {
    while (out.size() % 4 != 0) {
        out.push_back(0);
    }
}

// One block: wLength, wValueLength, wType, the key, padding, the value, padding, children.
// wLength covers everything up to the end of the last child, not the padding after it.
Bytes Block(const std::u16string& key, std::uint16_t valueLength, std::uint16_t type,
            const Bytes& value, const std::vector<Bytes>& children) {
    Bytes out;
    PutWord(out, 0);
    PutWord(out, valueLength);
    PutWord(out, type);
    PutText(out, key);
    Align(out);
    out.insert(out.end(), value.begin(), value.end());
    for (const Bytes& child : children) {
        Align(out);
        out.insert(out.end(), child.begin(), child.end());
    }
    out[0] = static_cast<std::uint8_t>(out.size() & 0xFF);
    out[1] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

Bytes StringEntry(const std::u16string& key, const std::u16string& value) {
    Bytes text;
    PutText(text, value);
    // A text value's length counts 16-bit units, terminator included.
    return Block(key, static_cast<std::uint16_t>(value.size() + 1), 1, text, {});
}

Bytes VersionInfo(const std::uint16_t version[4]) {
    const std::uint32_t ms = (std::uint32_t{version[0]} << 16) | version[1];
    const std::uint32_t ls = (std::uint32_t{version[2]} << 16) | version[3];
    Bytes fixed;
    PutDword(fixed, 0xFEEF04BD); // signature
    PutDword(fixed, 0x00010000); // structure version 1.0
    PutDword(fixed, ms);         // file version
    PutDword(fixed, ls);
    PutDword(fixed, ms); // product version
    PutDword(fixed, ls);
    PutDword(fixed, 0x3F);       // flags mask
    PutDword(fixed, 0);          // flags
    PutDword(fixed, 0x00000004); // VOS__WINDOWS32
    PutDword(fixed, 0x00000001); // VFT_APP
    PutDword(fixed, 0);          // subtype
    PutDword(fixed, 0);          // date
    PutDword(fixed, 0);

    std::u16string fileVersion;
    for (int i = 0; i < 4; ++i) {
        for (const char c : std::to_string(version[i])) {
            fileVersion.push_back(static_cast<char16_t>(c));
        }
        if (i < 3) {
            fileVersion.push_back(u'.');
        }
    }
    const std::vector<std::pair<std::u16string, std::u16string>> strings = {
        {u"CompanyName", kCompanyName},
        {u"FileDescription", kFileDescription},
        {u"FileVersion", fileVersion},
        {u"InternalName", kInternalName},
        {u"LegalCopyright", u""},
        {u"LegalTrademarks", u""},
        {u"OriginalFilename", kOriginalFilename},
        {u"ProductName", kProductName},
        {u"ProductVersion", kProductVersion},
        {u"Comments", kComments},
    };
    std::vector<Bytes> entries;
    for (const auto& [key, value] : strings) {
        entries.push_back(StringEntry(key, value));
    }
    const Bytes table = Block(kStringTableKey, 0, 1, {}, entries);
    const Bytes stringFileInfo = Block(u"StringFileInfo", 0, 1, {}, {table});

    Bytes translation;
    PutWord(translation, kLanguageHungarian);
    PutWord(translation, kCodePage1250);
    const Bytes var =
        Block(u"Translation", static_cast<std::uint16_t>(translation.size()), 0, translation, {});
    const Bytes varFileInfo = Block(u"VarFileInfo", 0, 1, {}, {var});

    return Block(u"VS_VERSION_INFO", static_cast<std::uint16_t>(fixed.size()), 0, fixed,
                 {stringFileInfo, varFileInfo});
}

// A build stopped half way leaves the old output or none, never a cut one that the next build
// would take as made.
bool WriteWhole(const std::string& path, std::string_view bytes) {
    try {
        km::WriteFileAtomically(path, bytes, km::FolderSync::BestEffort);
        return true;
    } catch (const std::system_error& e) {
        std::cerr << path << ": " << e.code().message() << '\n';
        return false;
    }
}

bool WriteSource(const std::string& path, const Bytes& block) {
    std::ostringstream out;
    out << "// Generated at build time by km_version_resource_gen; do not edit.\n"
           "#include \"watcher/version_info/resources.h\"\n\n"
           "namespace km::detail {\nnamespace {\n\n"
           "alignas(4) const unsigned char kVersionBlock[] = {";
    for (std::size_t i = 0; i < block.size(); ++i) {
        out << (i % 12 == 0 ? "\n    " : " ") << static_cast<unsigned>(block[i]) << ',';
    }
    out << "\n};\n\n} // namespace\n\n"
           "const ResourceEntry kResourceTable[] = {\n"
           "    {1, RT_VERSION,\n"
           "     std::span<const std::byte>(reinterpret_cast<const std::byte*>(kVersionBlock),\n"
           "                                sizeof kVersionBlock)},\n"
           "};\n"
           "const std::size_t kResourceCount = 1;\n\n"
           "} // namespace km::detail\n";
    return WriteWhole(path, out.str());
}

bool WriteRaw(const std::string& path, const Bytes& block) {
    return WriteWhole(path,
                      std::string_view(reinterpret_cast<const char*>(block.data()), block.size()));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::cerr << "usage: " << argv[0] << " OUTPUT.cpp MAJOR MINOR RELEASE BUILD [RAW.bin]\n";
        return 2;
    }
    std::uint16_t version[4];
    for (int i = 0; i < 4; ++i) {
        version[i] = static_cast<std::uint16_t>(std::strtoul(argv[2 + i], nullptr, 10));
    }
    const Bytes block = VersionInfo(version);
    if (!WriteSource(argv[1], block) || (argc == 7 && !WriteRaw(argv[6], block))) {
        std::cerr << "cannot write the version resource\n";
        return 1;
    }
    return 0;
}
