#pragma once

#include "support/test_files.h"

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace km::test {

struct CommandResult {
    int ExitCode = -1;
    std::string Output;
};
// Runs a shell command line, stdout and stderr together.
CommandResult Shell(const std::string& commandLine);
// Runs a Python 3 script with the given arguments.
CommandResult Python(const std::string& script, const std::vector<std::string>& args = {});
std::string Quote(const std::string& text);

// Little-endian field patching in raw archive bytes.
void SetU16(std::string& bytes, size_t offset, uint16_t value);
void SetU32(std::string& bytes, size_t offset, uint32_t value);
uint16_t GetU16(const std::string& bytes, size_t offset);
uint32_t GetU32(const std::string& bytes, size_t offset);

// Builds archives record by record, so that tests can break exactly one field.
struct RawEntry {
    std::string Name;
    std::string Data;
    uint16_t Method = 8;
    uint16_t Flag = 0;
    uint16_t VersionMadeBy = 20;
    uint32_t ExternalAttributes = 0x20;
    uint32_t DosDateTime = 0x5A210000; // 2025-01-01 00:00:00
    // The bytes stored as the entry's data, instead of Data compressed by Method.
    std::optional<std::string> Stored = std::nullopt;
};

struct RawZip {
    std::string Bytes;
    std::vector<size_t> LocalOffsets;
    std::vector<size_t> CentralOffsets;
    size_t EndOffset = 0;
};

RawZip BuildZip(const std::vector<RawEntry>& entries, const std::string& comment = "");

// Offsets of fields inside the records.
inline constexpr size_t kCentralFlag = 8;
inline constexpr size_t kCentralMethod = 10;
inline constexpr size_t kCentralDateTime = 12;
inline constexpr size_t kCentralCrc = 16;
inline constexpr size_t kCentralCompressedSize = 20;
inline constexpr size_t kCentralUncompressedSize = 24;
inline constexpr size_t kCentralLocalOffset = 42;
inline constexpr size_t kLocalCrc = 14;
inline constexpr size_t kLocalCompressedSize = 18;
inline constexpr size_t kLocalUncompressedSize = 22;
inline constexpr size_t kEndEntriesOnDisk = 8;
inline constexpr size_t kEndDirectoryOffset = 16;

} // namespace km::test
