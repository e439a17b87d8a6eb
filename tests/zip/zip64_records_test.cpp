// Values beyond 32 bits survive a round trip through the records as they are written.
#include "zip/records.h"
#include "zip_test_support.h"

#include <gtest/gtest.h>

namespace km {
namespace {

TEST(Zip64RecordsTest, CentralRecordDefersLargeValuesToItsExtraFieldAndKeepsOtherBlocks) {
    TCentralDirectoryFile record;
    record.Signature = kCentralFileSignature;
    record.VersionNeeded = 20;
    record.UncompressedSize = 5ull << 30;
    record.CompressedSize = 7;
    record.LocalHeaderOffset = 6ull << 30;
    record.FileName = "big.bin";
    record.ExtraField = std::string("\x75\x70\x02\x00xy", 6);
    std::string bytes;
    AppendCentralRecord(bytes, record);
    TCentralDirectoryFile read = ParseCentralFixed(bytes);
    EXPECT_EQ(read.UncompressedSize, 0xFFFFFFFFu);
    EXPECT_EQ(read.CompressedSize, 7u);
    EXPECT_EQ(read.LocalHeaderOffset, 0xFFFFFFFFu);
    EXPECT_EQ(read.VersionNeeded, kVersionZip64);
    read.FileName = bytes.substr(kCentralFixedSize, read.FileNameLength);
    read.ExtraField = bytes.substr(kCentralFixedSize + read.FileNameLength, read.ExtraFieldLength);
    ApplyZip64Extra(read);
    EXPECT_EQ(read.UncompressedSize, 5ull << 30);
    EXPECT_EQ(read.CompressedSize, 7u);
    EXPECT_EQ(read.LocalHeaderOffset, 6ull << 30);
    EXPECT_EQ(FindExtraBlock(read.ExtraField, kUnicodePathExtraId), "xy");

    // Small values again: the ZIP64 block goes, the other block stays.
    read.UncompressedSize = 9;
    read.LocalHeaderOffset = 10;
    std::string small;
    AppendCentralRecord(small, read);
    EXPECT_EQ(test::GetU16(small, 30), 6u);
    EXPECT_EQ(test::GetU32(small, 42), 10u);
}

TEST(Zip64RecordsTest, EndRecordDefersToTheZip64EndRecordOnlyWhenNeeded) {
    TZipEndRecord record;
    record.Signature = kEndRecordSignature;
    record.EntriesOnDisk = record.TotalEntries = 70000;
    record.CentralDirectorySize = 3'000'000;
    record.CentralDirectoryOffset = 5ull << 30;
    ASSERT_TRUE(NeedsZip64(record));
    std::string bytes;
    AppendZip64EndRecords(bytes, record, 1234);
    ASSERT_EQ(bytes.size(), kZip64EndRecordSize + kZip64LocatorSize);
    AppendEndRecord(bytes, record);
    TZipEndRecord classic = ParseEndRecord(std::string_view(bytes).substr(bytes.size() - 22));
    EXPECT_EQ(classic.EntriesOnDisk, 0xFFFFu);
    EXPECT_EQ(classic.CentralDirectoryOffset, 0xFFFFFFFFu);
    EXPECT_EQ(test::GetU32(bytes, kZip64EndRecordSize + 8), 1234u);
    ASSERT_TRUE(ApplyZip64EndRecord(classic, bytes));
    EXPECT_EQ(classic.EntriesOnDisk, 70000u);
    EXPECT_EQ(classic.CentralDirectorySize, 3'000'000u);
    EXPECT_EQ(classic.CentralDirectoryOffset, 5ull << 30);

    record.EntriesOnDisk = record.TotalEntries = 65534;
    record.CentralDirectoryOffset = 1000;
    EXPECT_FALSE(NeedsZip64(record));
    std::string none;
    AppendZip64EndRecords(none, record, 0);
    EXPECT_TRUE(none.empty());
}

} // namespace
} // namespace km
