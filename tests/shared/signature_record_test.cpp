/*
 * Tests signing a record that describes one file and opening it again. Each test gets a fresh
 * fixture that writes a 17-byte file, makes a key pair, records the file's role, version, name,
 * size and SHA-256, and signs that record. Cases then change the signed text, the file on disk,
 * the expected fields or the list of accepted keys. They expect OpenSignedRecord or
 * CheckRecordMatchesFile either to accept the record or to throw SignatureError. Parsing of single
 * keys and of the one-key-per-line key list is tested as well.
 */
#include "shared/signature_record.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <gtest/gtest.h>

namespace km::test {
namespace {

class SignatureRecordTest : public ::testing::Test {
protected:
    // dir_ is declared before path_, so it is built first and its folder exists when path_ is
    // formed. Reordering those fields would read a TempDir that is not yet built. folder() is used
    // with the name joined straight on, with no separator added.
    SignatureRecordTest() : path_(QString::fromStdString(dir_.folder()) + "KMletolto") {
        // This text is 17 bytes long, which is the size the first test expects.
        WriteBytes(path_, "the agent's bytes");
        keys_ = GenerateMakerKeys();
        // The digest is taken after the write, so the record describes exactly these bytes.
        const FileDigest digest = DigestFile(path_);
        record_ = {kRoleAgent, "1.2.3", "KMletolto", digest.size, digest.sha256Hex};
        text_ = SignRecord(record_, keys_.secretKey);
    }

    // Opens the text with the fixture's public key alone, then checks the record against role
    // agent, version 1.2.3, name KMletolto and the file as it is now on disk. Any failure
    // propagates out of Check as an exception.
    void Check(const QByteArray& text) const {
        const SignatureRecord opened = OpenSignedRecord(text, {keys_.publicKey});
        CheckRecordMatchesFile(opened, kRoleAgent, "1.2.3", "KMletolto", path_);
    }

    TempDir dir_;
    QString path_;
    MakerKeyPair keys_;
    SignatureRecord record_;
    QByteArray text_;
};

TEST_F(SignatureRecordTest, SignedRecordOfTheFileIsAccepted) {
    EXPECT_NO_THROW(Check(text_));
    const SignatureRecord opened = OpenSignedRecord(text_, {keys_.publicKey});
    EXPECT_EQ(opened.size, 17);
    EXPECT_EQ(opened.sha256Hex.size(), 64);
    // Only the prefix is checked: the signed lines come in this order, each as name=value ended by
    // a bare LF.
    EXPECT_TRUE(text_.startsWith("role=agent\nversion=1.2.3\nfile=KMletolto\nsize=17\nsha256="));
}

// Each way a record can fail, with a word its text must hold.
struct BadRecord {
    // Used as the case's name in the test output.
    const char* name;
    // Turns the valid signed text into a bad one.
    std::function<QByteArray(const QByteArray& text)> change;
    // A substring the error's text must contain, which tells a signature failure apart from a
    // format failure.
    const char* expected;
};

class BadSignatureRecordTest : public SignatureRecordTest,
                               public ::testing::WithParamInterface<BadRecord> {};

// Only SignatureError is caught, so any other exception fails the case. The FAIL after Check
// catches texts that were wrongly accepted.
TEST_P(BadSignatureRecordTest, IsRefusedWithItsOwnText) {
    try {
        Check(GetParam().change(text_));
        FAIL() << "accepted";
    } catch (const SignatureError& e) {
        EXPECT_TRUE(e.text().contains(QString::fromUtf8(GetParam().expected))) << e.what();
    }
}

// Takes the text by value because QByteArray::replace edits in place, which leaves the caller's
// text unchanged.
QByteArray Replace(QByteArray text, const char* from, const char* to) {
    return text.replace(from, to);
}

// Only the version case keeps a well-formed text and breaks just the signature. Every other case
// breaks the layout and expects the format message.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSignatureRecordTest,
    ::testing::Values(
        BadRecord{"OtherVersionInSignedLines",
                  [](const QByteArray& t) { return Replace(t, "version=1.2.3", "version=1.2.4"); },
                  "érvénytelen"},
        BadRecord{"ExtraLine", [](const QByteArray& t) { return t + "extra=1\n"; }, "formátuma"},
        BadRecord{"CrLfLines", [](const QByteArray& t) { return Replace(t, "\n", "\r\n"); },
                  "formátuma"},
        BadRecord{"Empty", [](const QByteArray&) { return QByteArray(); }, "formátuma"},
        BadRecord{"SignatureNotBase64",
                  [](const QByteArray& t) { return Replace(t, "signature=", "signature=!!"); },
                  "formátuma"},
        BadRecord{"UpperCaseHash",
                  [](const QByteArray& t) {
                      QByteArray changed = t;
                      // Adding 7 skips over "sha256=" to the 64 hex digits. Upper-casing them
                      // keeps the same value but is expected to be refused as a format error.
                      const qsizetype at = changed.indexOf("sha256=") + 7;
                      changed.replace(at, 64, changed.mid(at, 64).toUpper());
                      return changed;
                  },
                  "formátuma"}),
    [](const auto& info) { return std::string(info.param.name); });

// "bytez" keeps the size at 17 and changes only the hash; the second write changes the size too.
// Both must be refused.
TEST_F(SignatureRecordTest, FileThatChangedAfterSigningIsRefused) {
    WriteBytes(path_, "the agent's bytez");
    EXPECT_THROW(Check(text_), SignatureError);
    WriteBytes(path_, "the agent's bytes plus");
    EXPECT_THROW(Check(text_), SignatureError);
}

// A record signed with a key outside the trusted list is refused even though its fields are right.
TEST_F(SignatureRecordTest, RecordOfAnotherKeyIsRefused) {
    const MakerKeyPair other = GenerateMakerKeys();
    EXPECT_THROW(OpenSignedRecord(SignRecord(record_, other.secretKey), {keys_.publicKey}),
                 SignatureError);
}

// Each call changes just one of the three expected values, so each field is shown to be checked on
// its own.
TEST_F(SignatureRecordTest, RoleVersionAndNameMustBeTheExpectedOnes) {
    const SignatureRecord opened = OpenSignedRecord(text_, {keys_.publicKey});
    EXPECT_THROW(CheckRecordMatchesFile(opened, kRoleWatcher, "1.2.3", "KMletolto", path_),
                 SignatureError);
    EXPECT_THROW(CheckRecordMatchesFile(opened, kRoleAgent, "1.2.4", "KMletolto", path_),
                 SignatureError);
    EXPECT_THROW(CheckRecordMatchesFile(opened, kRoleAgent, "1.2.3", "KMfigyelo", path_),
                 SignatureError);
}

// The order of the list does not matter, and an empty list accepts nothing.
TEST_F(SignatureRecordTest, AnyKeyOfTheListVerifiesAndOnlyThose) {
    const MakerKeyPair other = GenerateMakerKeys();
    EXPECT_NO_THROW(OpenSignedRecord(text_, {other.publicKey, keys_.publicKey}));
    EXPECT_THROW(OpenSignedRecord(text_, {other.publicKey}), SignatureError);
    EXPECT_THROW(OpenSignedRecord(text_, {}), SignatureError);
}

// The parser accepts CRLF, blank lines and spaces around a key. A line that is not a key, or input
// with only whitespace, throws Error.
TEST_F(SignatureRecordTest, KeyFileHoldsOneKeyALine) {
    const MakerKeyPair other = GenerateMakerKeys();
    const QList<QByteArray> both{keys_.publicKey, other.publicKey};
    EXPECT_EQ(ParsePublicKeyList(PublicKeyListText(both)), both);
    EXPECT_EQ(ParsePublicKeyList(keys_.publicKey.toBase64() + "\r\n\r\n  " +
                                 other.publicKey.toBase64() + "  \r\n"),
              both);
    EXPECT_THROW(ParsePublicKeyList(keys_.publicKey.toBase64() + "\nnot a key\n"), Error);
    EXPECT_THROW(ParsePublicKeyList("\n \n"), Error);
    EXPECT_EQ(PublicKeyOf(keys_.secretKey), keys_.publicKey);
}

TEST_F(SignatureRecordTest, KeysAreReadFromTheirBase64Text) {
    EXPECT_EQ(ParsePublicKey(keys_.publicKey.toBase64() + "\r\n"), keys_.publicKey);
    EXPECT_EQ(ParseSecretKey(keys_.secretKey.toBase64()), keys_.secretKey);
    // A secret key's text is not accepted where a public key is expected.
    EXPECT_THROW(ParsePublicKey(keys_.secretKey.toBase64()), Error);
    EXPECT_THROW(ParsePublicKey("not a key"), Error);
}

// A newline in a field would let it forge another signed line, and a role outside the known set is
// refused, so SignRecord throws before signing.
TEST_F(SignatureRecordTest, FieldsThatCannotStayOnOneLineAreNotSigned) {
    SignatureRecord record = record_;
    record.version = "1.2.3\nrole=product";
    EXPECT_THROW(SignRecord(record, keys_.secretKey), Error);
    record = record_;
    record.role = "installer";
    EXPECT_THROW(SignRecord(record, keys_.secretKey), Error);
}

} // namespace
} // namespace km::test
