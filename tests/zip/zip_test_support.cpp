/*
 * Helpers for the zip tests: running shell commands and Python scripts with their output captured,
 * reading and patching little-endian fields at byte offsets, and BuildZip, which writes an archive
 * record by record. BuildZip writes all local headers with their data first, then the central
 * directory, then the end record. It keeps the offset of each record in RawZip, so a test can
 * patch one field with SetU16 or SetU32 and the offsets in the header.
 */
#include "zip_test_support.h"

#include "zip/deflate.h"

#include <array>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>

namespace km::test {

// Appending 2>&1 merges stderr into the captured output. When popen fails, the result keeps
// ExitCode -1 and empty Output.
CommandResult Shell(const std::string& commandLine) {
    CommandResult result;
    FILE* pipe = ::popen((commandLine + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        return result;
    }
    std::array<char, 4096> buffer{};
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        result.Output.append(buffer.data(), n);
    }
    int status = ::pclose(pipe);
    // ExitCode is -1 as well when the child did not exit normally, for example when a signal ended
    // it.
    result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Wraps text in single quotes for a POSIX shell, so it reaches the command as one word. Each
// embedded quote becomes '\'' (close, escaped quote, reopen): it's becomes 'it'\''s'.
std::string Quote(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

// The script and every argument are quoted, so blanks or quotes in them never split words. python3
// is looked up by the shell.
CommandResult Python(const std::string& script, const std::vector<std::string>& args) {
    std::string commandLine = "python3 -c " + Quote(script);
    for (const std::string& arg : args) {
        commandLine += " " + Quote(arg);
    }
    return Shell(commandLine);
}

void SetU16(std::string& bytes, size_t offset, uint16_t value) {
    // at() throws std::out_of_range when either byte lies past the end. The low byte goes first.
    bytes.at(offset) = static_cast<char>(value & 0xFF);
    bytes.at(offset + 1) = static_cast<char>(value >> 8);
}

void SetU32(std::string& bytes, size_t offset, uint32_t value) {
    // The low half goes at offset and the high half at offset + 2, giving four bytes in
    // little-endian order.
    SetU16(bytes, offset, static_cast<uint16_t>(value & 0xFFFF));
    SetU16(bytes, offset + 2, static_cast<uint16_t>(value >> 16));
}

uint16_t GetU16(const std::string& bytes, size_t offset) {
    // Each char is cast to uint8_t before the shift, so a byte of 0x80 or more is not
    // sign-extended. Bytes 0x34 0x12 give 0x1234.
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes.at(offset)) |
                                 static_cast<uint8_t>(bytes.at(offset + 1)) << 8);
}

uint32_t GetU32(const std::string& bytes, size_t offset) {
    return GetU16(bytes, offset) | static_cast<uint32_t>(GetU16(bytes, offset + 2)) << 16;
}

namespace {

// Appends to out, unlike SetU16, which overwrites bytes that are already there.
void Put16(std::string& out, uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void Put32(std::string& out, uint32_t value) {
    Put16(out, static_cast<uint16_t>(value & 0xFFFF));
    Put16(out, static_cast<uint16_t>(value >> 16));
}

} // namespace

RawZip BuildZip(const std::vector<RawEntry>& entries, const std::string& comment) {
    RawZip zip;
    std::vector<std::string> stored;
    for (const RawEntry& entry : entries) {
        // Stored, when set, replaces the data outright. Method 8 compresses Data at level 9, and
        // any other method stores Data as it is. The CRC and the uncompressed size below still
        // come from Data, so with Stored a test can write bytes that do not match them.
        std::string data = entry.Stored        ? *entry.Stored
                           : entry.Method == 8 ? km::Compress(entry.Data, 9, nullptr)
                                               : entry.Data;
        // The offset is taken before the header is written, so it points at the local signature.
        zip.LocalOffsets.push_back(zip.Bytes.size());
        std::string& out = zip.Bytes;
        Put32(out, 0x04034B50);
        Put16(out, 20);
        Put16(out, entry.Flag);
        Put16(out, entry.Method);
        Put32(out, entry.DosDateTime);
        Put32(out, km::Crc32(entry.Data));
        Put32(out, static_cast<uint32_t>(data.size()));
        Put32(out, static_cast<uint32_t>(entry.Data.size()));
        Put16(out, static_cast<uint16_t>(entry.Name.size()));
        // The local extra field length is 0, and no extra field follows the name.
        Put16(out, 0);
        out += entry.Name;
        out += data;
        // Kept so that the central record repeats the compressed size written in the local header.
        stored.push_back(data);
    }
    const size_t directoryStart = zip.Bytes.size();
    for (size_t i = 0; i < entries.size(); ++i) {
        const RawEntry& entry = entries[i];
        zip.CentralOffsets.push_back(zip.Bytes.size());
        std::string& out = zip.Bytes;
        Put32(out, 0x02014B50);
        Put16(out, entry.VersionMadeBy);
        Put16(out, 20);
        Put16(out, entry.Flag);
        Put16(out, entry.Method);
        Put32(out, entry.DosDateTime);
        Put32(out, km::Crc32(entry.Data));
        Put32(out, static_cast<uint32_t>(stored[i].size()));
        Put32(out, static_cast<uint32_t>(entry.Data.size()));
        Put16(out, static_cast<uint16_t>(entry.Name.size()));
        // The extra field length, comment length, disk number start and internal attributes are
        // all zero.
        Put16(out, 0);
        Put16(out, 0);
        Put16(out, 0);
        Put16(out, 0);
        Put32(out, entry.ExternalAttributes);
        // Offsets are cut to 32 bits, and no ZIP64 record is ever written.
        Put32(out, static_cast<uint32_t>(zip.LocalOffsets[i]));
        out += entry.Name;
    }
    // EndOffset marks the start of the end record, which is also where the central directory
    // stops, so EndOffset - directoryStart is its size.
    zip.EndOffset = zip.Bytes.size();
    std::string& out = zip.Bytes;
    Put32(out, 0x06054B50);
    Put16(out, 0);
    Put16(out, 0);
    // The entry count goes into both the on-disk and the total count, cut to 16 bits.
    Put16(out, static_cast<uint16_t>(entries.size()));
    Put16(out, static_cast<uint16_t>(entries.size()));
    Put32(out, static_cast<uint32_t>(zip.EndOffset - directoryStart));
    Put32(out, static_cast<uint32_t>(directoryStart));
    // The comment length is written and then the comment bytes, which end the archive.
    Put16(out, static_cast<uint16_t>(comment.size()));
    out += comment;
    return zip;
}

} // namespace km::test
