// Writes a deterministic file tree for the ZIP benchmarks.
//   make_tree product DIR   ~1,500 files in ~60 nested folders, ~150 MB: a third text-like,
//                           a third structured binary records, a third random bytes
//   make_tree small DIR     5,000 small files (100 B .. 8 KiB) in 50 folders
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Xorshift generator: each draw is three shift-and-xor steps, so a given seed always yields the
// same sequence and every run builds the same tree.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    // Below reduces modulo bound, giving 0 to bound - 1; Unit keeps the top 53 bits and divides by
    // 2 to the 53rd, giving a value in [0, 1).
    uint32_t Below(uint32_t bound) { return static_cast<uint32_t>(Next() % bound); }
    double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

private:
    uint64_t state_;
};

enum class Kind { Text, Records, Random };

const std::vector<std::string>& Vocabulary() {
    // Built once on first use from its own seed, so the word list does not depend on which tree is
    // made or how many draws came before.
    static const std::vector<std::string> words = [] {
        Random random(11);
        // a, e, i and o appear three times and t and u twice, so they are drawn more often than
        // other letters; words run 2 to 10 letters long.
        const std::string letters = "aaabcdeeefghiiijklmnoooprsttuuvyz";
        std::vector<std::string> list;
        for (int i = 0; i < 3000; ++i) {
            std::string word;
            for (uint32_t n = 2 + random.Below(9); n > 0; --n) {
                word += letters[random.Below(static_cast<uint32_t>(letters.size()))];
            }
            list.push_back(word);
        }
        return list;
    }();
    return words;
}

// Source code, configuration and log lines: a skewed vocabulary, numbers and punctuation.
std::string TextLike(size_t size, Random& random) {
    const auto& words = Vocabulary();
    std::string out;
    out.reserve(size + 128);
    while (out.size() < size) {
        // Style 0 prefixes a bracketed timestamp, style 1 indents by 0, 4, 8 or 12 spaces, and
        // style 3 ends the line with a semicolon; style 2 adds nothing.
        uint32_t style = random.Below(4);
        if (style == 0) {
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "[2024-%02u-%02u %02u:%02u] ", 1 + random.Below(12),
                          1 + random.Below(28), random.Below(24), random.Below(60));
            out += stamp;
        } else if (style == 1) {
            out += std::string(4 * random.Below(4), ' ');
        }
        for (uint32_t n = 3 + random.Below(10); n > 0; --n) {
            // Squaring the unit value favours the first words, like real text does.
            double u = random.Unit();
            // The index is u cubed times the list size, so u = 0.5 picks word 375 of 3000; as u
            // stays below 1 the index stays inside the list.
            out += words[static_cast<size_t>(u * u * u * static_cast<double>(words.size()))];
            if (random.Below(8) == 0) {
                out += '=';
                out += std::to_string(random.Below(100000));
            }
            out += ' ';
        }
        out += style == 3 ? ";\r\n" : "\r\n";
    }
    // The loop may pass size by part of a line; resize cuts the text to exactly size bytes.
    out.resize(size);
    return out;
}

// Fixed 48-byte records: ids, times, measured values, short codes and padding.
std::string Records(size_t size, Random& random) {
    std::string out;
    out.reserve(size + 64);
    uint32_t id = random.Below(1000);
    uint32_t time = 1700000000 + random.Below(100000);
    static const char* codes[] = {"BUD", "DEB", "GYR", "PEC", "SZE", "MIS", "KEC", "NYI"};
    while (out.size() < size) {
        // Zero-initialised, so bytes 14-15, 19-23 and everything after the tag stay zero as
        // padding; the fields are copied in host byte order.
        char record[48] = {};
        id += 1;
        // Ids rise by one and times by 0 to 119 per record, so both columns stay ordered.
        time += random.Below(120);
        float value = 20.0f + static_cast<float>(random.Below(4000)) / 100.0f;
        uint16_t status = static_cast<uint16_t>(random.Below(4));
        std::memcpy(record, &id, 4);
        std::memcpy(record + 4, &time, 4);
        std::memcpy(record + 8, &value, 4);
        std::memcpy(record + 12, &status, 2);
        std::memcpy(record + 16, codes[random.Below(8)], 3);
        // The tag is T plus seven digits, 8 characters and a terminator, which fits the 16 bytes
        // left from offset 24.
        std::snprintf(record + 24, 16, "T%07u", id % 5000);
        out.append(record, sizeof record);
    }
    out.resize(size);
    return out;
}

std::string RandomBytes(size_t size, Random& random) {
    std::string out(size, '\0');
    // Fills 8 bytes per draw; the last step copies only size - i bytes, so a 13-byte file takes 8
    // then 5 and nothing is written past the end.
    for (size_t i = 0; i < size; i += 8) {
        uint64_t value = random.Next();
        std::memcpy(out.data() + i, &value, std::min<size_t>(8, size - i));
    }
    return out;
}

std::string Contents(Kind kind, size_t size, Random& random) {
    switch (kind) {
    case Kind::Text:
        return TextLike(size, random);
    case Kind::Records:
        return Records(size, random);
    default:
        return RandomBytes(size, random);
    }
}

const char* Extension(Kind kind, uint32_t pick) {
    static const char* text[] = {".txt", ".ini", ".log", ".xml", ".pas"};
    static const char* records[] = {".dat", ".idx", ".db", ".tbl"};
    static const char* random[] = {".bin", ".dll", ".exe", ".cab"};
    switch (kind) {
    case Kind::Text:
        return text[pick % 5];
    case Kind::Records:
        return records[pick % 4];
    default:
        return random[pick % 4];
    }
}

void WriteFile(const std::filesystem::path& path, const std::string& data) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::vector<std::filesystem::path> MakeFolders(const std::filesystem::path& root, int count,
                                               Random& random) {
    static const char* names[] = {"Adat",   "Modul",  "Sablon", "Nyomtat", "Kep",   "Sugo",
                                  "Szotar", "Import", "Export", "Archiv",  "Jelen", "Torzs"};
    // Index 0 is the root itself, so only count - 1 folders are created.
    std::vector<std::filesystem::path> folders{root};
    for (int i = 1; i < count; ++i) {
        // Parents drawn mostly from recent folders give nesting several levels deep.
        size_t parent = folders.size() - 1 -
                        random.Below(std::min<uint32_t>(static_cast<uint32_t>(folders.size()), 6));
        // The parent is one of the last min(size, 6) folders, so with 10 folders it is index 4 to
        // 9; the suffix i keeps every name unique.
        folders.push_back(folders[parent] /
                          (std::string(names[random.Below(12)]) + std::to_string(i)));
        std::filesystem::create_directories(folders.back());
    }
    return folders;
}

void MakeProduct(const std::filesystem::path& root) {
    Random random(2024);
    std::vector<std::filesystem::path> folders = MakeFolders(root, 60, random);
    // The last five folders stay empty.
    const size_t filled = folders.size() - 5;
    // The first ten files get 20 down to 2 MiB, the shift by 20 turning MiB into bytes: 85 MiB in
    // all.
    static const size_t big[] = {20, 15, 12, 10, 8, 6, 5, 4, 3, 2};
    uint64_t total = 0;
    for (int i = 0; i < 1500; ++i) {
        Kind kind = static_cast<Kind>(i % 3);
        size_t size = 0;
        if (i < 10) {
            size = big[i] << 20;
        } else if (i % 40 != 7) {
            // Other sizes are log-uniform from 1 to 600000 bytes, so u = 0.5 gives about 775
            // bytes; each file with i % 40 == 7 from 47 on stays empty.
            size = static_cast<size_t>(std::exp(random.Unit() * std::log(600000.0)));
        }
        const auto& folder = folders[random.Below(static_cast<uint32_t>(filled))];
        std::string name = "f" + std::to_string(i) + Extension(kind, random.Below(20));
        WriteFile(folder / name, Contents(kind, size, random));
        total += size;
    }
    std::printf("product tree: 1500 files, %zu folders, %.1f MB\n", folders.size(),
                static_cast<double>(total) / 1048576.0);
}

void MakeSmall(const std::filesystem::path& root) {
    Random random(5000);
    std::vector<std::filesystem::path> folders = MakeFolders(root, 50, random);
    uint64_t total = 0;
    for (int i = 0; i < 5000; ++i) {
        Kind kind = static_cast<Kind>(i % 3);
        // Sizes run from 100 to 8191 bytes, and every one of the 50 folders, root included, can
        // receive files.
        size_t size = 100 + random.Below(8092);
        WriteFile(folders[random.Below(50)] / ("s" + std::to_string(i) + Extension(kind, i)),
                  Contents(kind, size, random));
        total += size;
    }
    std::printf("small tree: 5000 files, 50 folders, %.1f MB\n",
                static_cast<double>(total) / 1048576.0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[1]) != "product" && std::string(argv[1]) != "small")) {
        std::fprintf(stderr, "usage: make_tree product|small DIR\n");
        return 2;
    }
    // Whatever stood at DIR is removed first, so the tree holds only generated files.
    std::filesystem::remove_all(argv[2]);
    std::filesystem::create_directories(argv[2]);
    if (std::string(argv[1]) == "product") {
        MakeProduct(argv[2]);
    } else {
        MakeSmall(argv[2]);
    }
    return 0;
}
