/*
 * Parses a VS_VERSIONINFO resource into the global AppVersion record. Block walks the nested
 * little-endian layout. Each block holds a length word, a value-length word, a type word, a UTF-16
 * key, a value at the next four-byte boundary and then aligned children, and every read stays
 * inside the block's own length. ReadVersionInfo checks the root key and the fixed-info signature,
 * takes the four version numbers, then fills the strings from the first table under
 * StringFileInfo. AppVersion and VersionLoaded change only when a whole parse succeeds.
 */
#include "watcher/version_info/version_info.h"

#include "watcher/version_info/resources.h"

#include <optional>

namespace km {

TVersionInfo AppVersion;
bool VersionLoaded = false;

namespace {

constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BD;
constexpr std::size_t kFixedInfoSize = 52;
constexpr std::size_t kHeaderSize = 6;

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
std::size_t Align4(std::size_t offset) {
    return (offset + 3) & ~std::size_t{3};
}

// One block of the resource: header, key, value and children, all inside its own length,
// which never exceeds the bytes it was read from.
class Block {
public:
    // Empty when the bytes at offset do not hold a whole block header with its key.
    static std::optional<Block> At(std::span<const std::byte> bytes, std::size_t offset) {
        // The comparison is ordered so that the subtraction cannot wrap when offset lies past the
        // end.
        if (offset > bytes.size() || bytes.size() - offset < kHeaderSize) {
            return std::nullopt;
        }
        const std::span<const std::byte> rest = bytes.subspan(offset);
        const std::size_t length = Word(rest, 0);
        // A length below the header, such as 0, would keep ForEachChild from advancing, and a
        // length past the bytes would let reads leave them.
        if (length < kHeaderSize || length > rest.size()) {
            return std::nullopt;
        }
        Block block(rest.first(length));
        const std::optional<std::size_t> keyEnd = block.TextEnd(kHeaderSize);
        if (!keyEnd) {
            return std::nullopt;
        }
        block.key_ = block.Text(kHeaderSize, *keyEnd);
        // Skips the terminator and the padding. For "VS_VERSION_INFO" the key's terminator sits at
        // 36, so the value starts at Align4(38) = 40.
        block.valueOffset_ = Align4(*keyEnd + 2);
        return block;
    }

    const QString& Key() const { return key_; }
    std::uint16_t ValueLength() const { return Word(bytes_, 2); }
    bool IsText() const { return Word(bytes_, 4) == 1; }

    // The value as bytes, when it lies inside the block.
    std::optional<std::span<const std::byte>> Value(std::size_t size) const {
        if (valueOffset_ > bytes_.size() || bytes_.size() - valueOffset_ < size) {
            return std::nullopt;
        }
        return bytes_.subspan(valueOffset_, size);
    }

    // A text value up to its terminator or the end of the block.
    QString TextValue() const {
        if (valueOffset_ >= bytes_.size()) {
            return {};
        }
        const std::optional<std::size_t> end = TextEnd(valueOffset_);
        // Without a terminator, the text runs to the end of the block, rounded down to an even
        // byte count so that no half character is read.
        return Text(valueOffset_, end.value_or(bytes_.size() & ~std::size_t{1}));
    }

    // The children that follow the value, until one does not fit.
    template <typename Visit> void ForEachChild(std::size_t valueSize, Visit visit) const {
        // The caller supplies the value size: the root passes its fixed-info length, and the
        // containers under it pass 0.
        std::size_t offset = Align4(valueOffset_ + valueSize);
        while (offset < bytes_.size()) {
            const std::optional<Block> child = At(bytes_, offset);
            // Stops at the first child that does not parse, so siblings after it are never
            // visited.
            if (!child) {
                return;
            }
            visit(*child);
            offset = Align4(offset + child->bytes_.size());
        }
    }

    static std::uint16_t Word(std::span<const std::byte> bytes, std::size_t offset) {
        // Little-endian, low byte first; callers must keep offset + 1 inside bytes, because
        // nothing is bounded here.
        return static_cast<std::uint16_t>(std::to_integer<unsigned>(bytes[offset]) |
                                          (std::to_integer<unsigned>(bytes[offset + 1]) << 8));
    }

    static std::uint32_t Dword(std::span<const std::byte> bytes, std::size_t offset) {
        return Word(bytes, offset) | (std::uint32_t{Word(bytes, offset + 2)} << 16);
    }

private:
    explicit Block(std::span<const std::byte> bytes) : bytes_(bytes) {}

    // Offset of the UTF-16 terminator at or after start, when the block holds one.
    std::optional<std::size_t> TextEnd(std::size_t start) const {
        for (std::size_t at = start; at + 1 < bytes_.size(); at += 2) {
            if (Word(bytes_, at) == 0) {
                return at;
            }
        }
        return std::nullopt;
    }

    QString Text(std::size_t start, std::size_t end) const {
        QString text;
        for (std::size_t at = start; at < end; at += 2) {
            text += QChar(Word(bytes_, at));
        }
        return text;
    }

    std::span<const std::byte> bytes_;
    QString key_;
    std::size_t valueOffset_ = 0;
};

// An unknown key yields null, so ReadStrings skips that entry; LegalCopyright is stored in
// LegalNotice.
QString* FieldForKey(TVersionInfo& info, const QString& key) {
    if (key == u"CompanyName") {
        return &info.CompanyName;
    }
    if (key == u"FileDescription") {
        return &info.FileDescription;
    }
    if (key == u"FileVersion") {
        return &info.FileVersion;
    }
    if (key == u"InternalName") {
        return &info.InternalName;
    }
    if (key == u"LegalCopyright") {
        return &info.LegalNotice;
    }
    if (key == u"LegalTrademarks") {
        return &info.LegalTrademarks;
    }
    if (key == u"OriginalFilename") {
        return &info.OriginalFilename;
    }
    if (key == u"ProductName") {
        return &info.ProductName;
    }
    if (key == u"ProductVersion") {
        return &info.ProductVersion;
    }
    if (key == u"Comments") {
        return &info.Comments;
    }
    return nullptr;
}

// The string entries of the first string table, matched by their keys.
void ReadStrings(const Block& stringFileInfo, TVersionInfo& info) {
    // Only the first string table is read. Its key becomes Translation, and a later entry with the
    // same key overwrites an earlier one.
    bool tableRead = false;
    stringFileInfo.ForEachChild(0, [&](const Block& table) {
        if (tableRead) {
            return;
        }
        tableRead = true;
        info.Translation = table.Key();
        table.ForEachChild(0, [&](const Block& entry) {
            if (QString* field = FieldForKey(info, entry.Key())) {
                *field = entry.TextValue();
            }
        });
    });
}

std::optional<TVersionInfo> ReadVersionInfo(std::span<const std::byte> bytes) {
    const std::optional<Block> root = Block::At(bytes, 0);
    if (!root || root->Key() != u"VS_VERSION_INFO" || root->ValueLength() < kFixedInfoSize) {
        return std::nullopt;
    }
    const auto fixed = root->Value(root->ValueLength());
    if (!fixed || Block::Dword(*fixed, 0) != kFixedInfoSignature) {
        return std::nullopt;
    }
    TVersionInfo info;
    // The file version is two dwords, at 8 and 12, each made of 16-bit halves with the high half
    // second. So Major is at 10, Minor at 8, Release at 14 and Build at 12.
    info.Major = Block::Word(*fixed, 10);
    info.Minor = Block::Word(*fixed, 8);
    info.Release = Block::Word(*fixed, 14);
    info.Build = Block::Word(*fixed, 12);
    // Children start after the fixed info, and blocks other than StringFileInfo are passed over.
    root->ForEachChild(root->ValueLength(), [&](const Block& child) {
        if (child.Key() == u"StringFileInfo") {
            ReadStrings(child, info);
        }
    });
    return info;
}

} // namespace

void ReloadVersionInfo() {
    // Clearing first means a failed load leaves zeros and false rather than the previous values.
    AppVersion = TVersionInfo{};
    VersionLoaded = false;
    LoadVersionInfo();
}

void LoadVersionInfo() {
    // An absent resource gives an empty span, which Block::At rejects, so nothing changes.
    LoadVersionInfo(FindResource(1, RT_VERSION));
}

void LoadVersionInfo(std::span<const std::byte> block) {
    if (const std::optional<TVersionInfo> info = ReadVersionInfo(block)) {
        AppVersion = *info;
        VersionLoaded = true;
    }
}

QString OwnVersionText() {
    return QStringLiteral("%1.%2.%3")
        .arg(AppVersion.Major)
        .arg(AppVersion.Minor)
        .arg(AppVersion.Release);
}

} // namespace km
