/*
 * Tests the signed descriptor record, which binds a release number, an expiry, the descriptor
 * file's name, size and SHA-256, the published files by role, and the maker keys. The fixture
 * writes two files into a temporary folder, digests them into the record, signs it with fresh keys
 * and keeps the text, which each test opens with the public key. Parameterized cases spoil the
 * signed text one way each and check that the refusal's text holds a given word. Other tests cover
 * byte checks against the descriptor and published files, reading without a key, and fields
 * refused at signing.
 */
#include "shared/descriptor_record.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <functional>

namespace km::test {
namespace {

// The text is 52 bytes, 23 for the first line and 29 for the second with their CRLFs, matching
// size=52 in the signed text.
const QByteArray kDescriptor = "Kormalva Verzio=2.0.0\r\nkormalva Cim=http://h/K.zip\r\n";

class DescriptorRecordTest : public ::testing::Test {
protected:
    DescriptorRecordTest() : folder_(QString::fromStdString(dir_.folder())) {
        WriteBytes(folder_ + "K.zip", "archive of release 7");
        WriteBytes(folder_ + "KMletolto", "agent");
        keys_ = GenerateMakerKeys();
        record_.release = 7;
        record_.expires = QDateTime(QDate(2030, 1, 2), QTime(3, 4, 5), QTimeZone::utc());
        record_.fileName = "Verzio.txt";
        record_.size = kDescriptor.size();
        record_.sha256Hex = Sha256Hex(kDescriptor);
        // Product comes before agent; that order is required, as the swap cases below show.
        for (const auto& [role, name] :
             {std::pair{"product", "K.zip"}, std::pair{"agent", "KMletolto"}}) {
            const FileDigest digest = DigestFile(folder_ + name);
            record_.files.append({role, name, digest.size, digest.sha256Hex});
        }
        record_.makerKeys = {keys_.publicKey};
        // The record is signed once per test, in the constructor.
        text_ = SignDescriptorRecord(record_, keys_.secretKey);
    }

    DescriptorRecord Open(const QByteArray& text) const {
        return OpenDescriptorRecord(text, {keys_.publicKey});
    }

    TempDir dir_;
    QString folder_;
    MakerKeyPair keys_;
    DescriptorRecord record_;
    QByteArray text_;
};

TEST_F(DescriptorRecordTest, SignedRecordReadsBackWhole) {
    // Fields are written in a fixed order, with the expiry in UTC and a Z suffix.
    EXPECT_TRUE(text_.startsWith("role=descriptor\nrelease=7\nexpires=2030-01-02T03:04:05Z\n"
                                 "file=Verzio.txt\nsize=52\nsha256="));
    const DescriptorRecord opened = Open(text_);
    EXPECT_EQ(opened.release, 7);
    EXPECT_EQ(opened.expires, record_.expires);
    EXPECT_EQ(opened.files.size(), 2);
    EXPECT_EQ(opened.FileOfRole("agent")->fileName, "KMletolto");
    EXPECT_EQ(opened.FileOfRole("watcher"), nullptr);
    EXPECT_EQ(opened.makerKeys, QList<QByteArray>{keys_.publicKey});
    EXPECT_NO_THROW(CheckDescriptorBytes(opened, kDescriptor));

    // A record with an invalid expiry, no files and no keys still signs and reads back.
    DescriptorRecord never = record_;
    never.expires = QDateTime();
    never.files.clear();
    never.makerKeys.clear();
    const DescriptorRecord plain = Open(SignDescriptorRecord(never, keys_.secretKey));
    EXPECT_FALSE(plain.expires.isValid());
    EXPECT_TRUE(plain.files.isEmpty());
}

// Each way a record can be spoilt, with a word the refusal must hold.
struct BadDescriptorRecord {
    const char* name;
    std::function<QByteArray(QByteArray)> change;
    const char* expected;
};

class BadDescriptorRecordTest : public DescriptorRecordTest,
                                public ::testing::WithParamInterface<BadDescriptorRecord> {};

TEST_P(BadDescriptorRecordTest, IsRefusedWithItsOwnText) {
    try {
        Open(GetParam().change(text_));
        FAIL() << "accepted";
    } catch (const SignatureError& e) {
        // The check is on the refusal's text, so each case must fail for its own reason, not
        // merely fail.
        EXPECT_TRUE(e.text().contains(QString::fromUtf8(GetParam().expected))) << e.what();
    }
}

// Changes that keep a valid form fail the signature; an empty expiry is a valid form, as the plain
// record above shows, so removing it fails there too. Forms the parser rejects give the format
// word even though their signature no longer holds either, and the product role gives the role
// word.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadDescriptorRecordTest,
    ::testing::Values(
        BadDescriptorRecord{"HigherRelease",
                            [](QByteArray t) { return t.replace("release=7", "release=8"); },
                            "érvénytelen"},
        BadDescriptorRecord{"LaterExpiry",
                            [](QByteArray t) { return t.replace("expires=2030", "expires=2031"); },
                            "érvénytelen"},
        BadDescriptorRecord{
            "ExpiryRemoved",
            [](QByteArray t) { return t.replace("expires=2030-01-02T03:04:05Z", "expires="); },
            "érvénytelen"},
        BadDescriptorRecord{
            "ExpiryInAnotherForm",
            [](QByteArray t) { return t.replace("2030-01-02T03:04:05Z", "2030-01-02T03:04:05"); },
            "formátuma"},
        BadDescriptorRecord{"ReleaseWithSign",
                            [](QByteArray t) { return t.replace("release=7", "release=+7"); },
                            "formátuma"},
        BadDescriptorRecord{"ReleaseZero",
                            [](QByteArray t) { return t.replace("release=7", "release=0"); },
                            "formátuma"},
        BadDescriptorRecord{
            "FileRecord", [](QByteArray t) { return t.replace("role=descriptor", "role=product"); },
            "programrészé"},
        BadDescriptorRecord{"FilesOutOfOrder",
                            [](QByteArray t) {
                                // The agent line moves in front of the product line; every other
                                // byte of the text stays as signed.
                                const qsizetype product = t.indexOf("product=");
                                const qsizetype agent = t.indexOf("agent=");
                                const qsizetype end = t.indexOf('\n', agent) + 1;
                                const QByteArray agentLine = t.mid(agent, end - agent);
                                t.remove(agent, end - agent);
                                return t.insert(product, agentLine);
                            },
                            "formátuma"},
        BadDescriptorRecord{"UnknownLine", [](QByteArray t) { return t.replace("key=", "kulcs="); },
                            "formátuma"},
        BadDescriptorRecord{"CrLfLines", [](QByteArray t) { return t.replace("\n", "\r\n"); },
                            "formátuma"},
        BadDescriptorRecord{"Truncated", [](QByteArray t) { return t.left(t.indexOf("size=")); },
                            "formátuma"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DescriptorRecordTest, DescriptorMustBeTheSignedBytes) {
    const DescriptorRecord opened = Open(text_);
    QByteArray sameSize = kDescriptor;
    sameSize.replace("2.0.0", "2.0.1");
    // The replacement keeps the 52-byte size, so only the SHA-256 can tell the bytes apart.
    EXPECT_THROW(CheckDescriptorBytes(opened, sameSize), SignatureError);
    EXPECT_THROW(CheckDescriptorBytes(opened, kDescriptor + "x"), SignatureError);
    EXPECT_THROW(CheckDescriptorBytes(opened, kDescriptor.chopped(1)), SignatureError);
}

TEST_F(DescriptorRecordTest, OnlyTheNamedFileOfTheRoleMatches) {
    const DescriptorRecord opened = Open(text_);
    // This passes only when role, name and bytes all match the record.
    EXPECT_NO_THROW(CheckPublishedFile(opened, "product", "K.zip", folder_ + "K.zip"));
    // Another release's archive under the same name.
    WriteBytes(folder_ + "other/K.zip", "archive of release 6");
    EXPECT_THROW(CheckPublishedFile(opened, "product", "K.zip", folder_ + "other/K.zip"),
                 SignatureError);
    // The bytes and name are right but the role is wrong.
    EXPECT_THROW(CheckPublishedFile(opened, "agent", "K.zip", folder_ + "K.zip"), SignatureError);
    EXPECT_THROW(CheckPublishedFile(opened, "watcher", "KMletolto", folder_ + "KMletolto"),
                 SignatureError);
}

TEST_F(DescriptorRecordTest, UncheckedReadStillRefusesMalformedRecords) {
    const MakerKeyPair other = GenerateMakerKeys();
    // ParseDescriptorRecord checks no signature, yet it still parses strictly.
    EXPECT_EQ(ParseDescriptorRecord(text_).release, 7);
    // A record signed by a key outside the given list is refused.
    EXPECT_THROW(Open(SignDescriptorRecord(record_, other.secretKey)), SignatureError);
    EXPECT_THROW(ParseDescriptorRecord(QByteArray(text_).replace("release=7", "release=x")),
                 SignatureError);
}

TEST_F(DescriptorRecordTest, FieldsThatCannotBeWrittenAreNotSigned) {
    // Each spoiler breaks one writing rule: release 0, a blank in a file name, the descriptor's
    // own role used for a file, file order, or a five-byte key.
    for (const auto& spoil : std::initializer_list<std::function<void(DescriptorRecord&)>>{
             [](DescriptorRecord& r) { r.release = 0; },
             [](DescriptorRecord& r) { r.files[0].fileName = "K uj.zip"; },
             [](DescriptorRecord& r) { r.files[0].role = "descriptor"; },
             [](DescriptorRecord& r) { std::swap(r.files[0], r.files[1]); },
             [](DescriptorRecord& r) { r.makerKeys = {"short"}; }}) {
        DescriptorRecord record = record_;
        spoil(record);
        // Signing must throw rather than produce text.
        EXPECT_THROW(SignDescriptorRecord(record, keys_.secretKey), Error);
    }
}

} // namespace
} // namespace km::test
