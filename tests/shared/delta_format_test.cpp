/*
 * Tests the signed delta index and delta record texts, the tree digest, and the delta container
 * file with its framed payloads. DeltaRecordTest builds one index and one record in its
 * constructor with fresh maker keys. Its tests sign them, open them back with the public key, and
 * check that another key, a changed byte, the other text's role, signed but malformed lines and
 * unsafe fields are each refused. DeltaFileTest works in a temporary folder: MakeFrame turns an
 * old and a new file into a patch frame, or one file into a whole frame, and DeltaWriter packs the
 * entries. DeltaReader then walks the entries while DecodeFrame rebuilds each payload against the
 * old file.
 */
#include "shared/delta_file.h"
#include "shared/delta_patch.h"
#include "shared/delta_record.h"
#include "shared/signed_text.h"
#include "shared/tree_digest.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace km::test {
namespace {

// Sixty-four characters is the length of a SHA-256 written in hex, so both pass as digests; they
// differ so that a field read back from the wrong place shows.
const QByteArray kSha(64, 'a');
const QByteArray kOtherSha(64, 'b');

class DeltaRecordTest : public ::testing::Test {
protected:
    // Each test gets fresh keys. The record covers each path form the format must carry: an
    // executable mode, a read-only file, non-ASCII letters and blanks in paths, an empty folder, a
    // read entry and a removed path.
    DeltaRecordTest() : keys_(GenerateMakerKeys()) {
        index_.version = "2.0.0";
        index_.product = {kRoleProduct, "KorMalva200.zip", 1234, kSha};
        // Each delta is keyed by the version it starts from, and DeltaFrom looks entries up by
        // that key.
        index_.deltas = {
            {"1.0.0", {kRoleDeltaRecord, "KorMalva200-1.0.0.deltarecord.sig", 700, kOtherSha}},
            {"1.5.0", {kRoleDeltaRecord, "KorMalva200-1.5.0.deltarecord.sig", 300, kSha}}};
        record_.version = "2.0.0";
        record_.fromVersion = "1.0.0";
        record_.delta = {kRoleDelta, "KorMalva200-1.0.0.delta", 99, kOtherSha};
        record_.treeBefore = kSha;
        record_.treeAfter = kOtherSha;
        record_.folders = {"üres mappa"};
        // Fields run path, size, SHA-256, mode and read-only flag; the read-only entry has mode 0
        // and is written as "ro" in place of a mode.
        record_.files = {{"Kormalva", 10, kSha, 0755, false},
                         {"adat/könyv lista.txt", 0, kOtherSha, 0, true},
                         {"Verzio.txt", 30, kSha, 0, false}};
        // A read entry has a path, a size and a digest; only its size is checked back below.
        record_.reads = {{"Kormalva", 9, kOtherSha}};
        record_.removed = {"régi/fájl.txt"};
    }

    // A text of these field lines, signed with the test key.
    QByteArray Signed(const QList<QByteArray>& fields) const {
        // Signing arbitrary lines gives texts whose signature holds, so any refusal of them must
        // come from the format checks.
        return SignFields(fields, keys_.secretKey);
    }

    MakerKeyPair keys_;
    DeltaIndex index_;
    DeltaRecord record_;
};

TEST_F(DeltaRecordTest, SignedIndexAndRecordReadBackWhole) {
    const QByteArray indexText = SignDeltaIndex(index_, keys_.secretKey);
    // Index delta lines are written as from=version, then record name, size and digest, separated
    // by single blanks.
    EXPECT_TRUE(indexText.contains("\nfrom=1.0.0 KorMalva200-1.0.0.deltarecord.sig 700 " +
                                   kOtherSha + "\n"));
    const DeltaIndex index = OpenDeltaIndex(indexText, {keys_.publicKey});
    EXPECT_EQ(index.version, "2.0.0");
    EXPECT_EQ(index.product.fileName, "KorMalva200.zip");
    EXPECT_EQ(index.product.size, 1234);
    // DeltaFrom returns null for a version with no delta, such as 1.2.0 below.
    ASSERT_NE(index.DeltaFrom("1.5.0"), nullptr);
    EXPECT_EQ(index.DeltaFrom("1.5.0")->record.fileName, "KorMalva200-1.5.0.deltarecord.sig");
    EXPECT_EQ(index.DeltaFrom("1.0.0")->record.size, 700);
    EXPECT_EQ(index.DeltaFrom("1.2.0"), nullptr);

    const QByteArray text = SignDeltaRecord(record_, keys_.secretKey);
    // A file line puts the four-digit octal mode, the size and the digest before the path, so the
    // path can hold blanks as the last field.
    EXPECT_TRUE(text.contains("\nfile=0755 10 " + kSha + " Kormalva\n"));
    EXPECT_TRUE(text.contains("\nfile=ro 0 " + kOtherSha + " adat/könyv lista.txt\n"));
    const DeltaRecord opened = OpenDeltaRecord(text, {keys_.publicKey});
    EXPECT_EQ(opened.version, "2.0.0");
    EXPECT_EQ(opened.fromVersion, "1.0.0");
    EXPECT_EQ(opened.delta.fileName, "KorMalva200-1.0.0.delta");
    EXPECT_EQ(opened.delta.size, 99);
    EXPECT_EQ(opened.treeBefore, kSha);
    EXPECT_EQ(opened.treeAfter, kOtherSha);
    EXPECT_EQ(opened.folders, QStringList{"üres mappa"});
    ASSERT_EQ(opened.files.size(), 3);
    EXPECT_EQ(opened.files[1].path, "adat/könyv lista.txt");
    EXPECT_TRUE(opened.files[1].readOnly);
    // A read-only file reads back with mode 0, as it was given.
    EXPECT_EQ(opened.files[1].mode, 0u);
    EXPECT_EQ(opened.files[0].mode, 0755u);
    EXPECT_FALSE(opened.files[2].readOnly);
    ASSERT_EQ(opened.reads.size(), 1);
    EXPECT_EQ(opened.reads[0].size, 9);
    EXPECT_EQ(opened.removed, QStringList{"régi/fájl.txt"});

    // Each text is checked on its own: another key, a changed byte, or the other's role.
    for (const QByteArray& signedText : {indexText, text}) {
        EXPECT_THROW(OpenDeltaIndex(signedText, {GenerateMakerKeys().publicKey}), SignatureError);
        EXPECT_THROW(OpenDeltaRecord(signedText, {GenerateMakerKeys().publicKey}), SignatureError);
        QByteArray tampered = signedText;
        // The new version has the same length as the old, so only the signature check can catch
        // the change.
        tampered.replace("2.0.0", "2.0.1");
        EXPECT_THROW(OpenDeltaIndex(tampered, {keys_.publicKey}), SignatureError);
        EXPECT_THROW(OpenDeltaRecord(tampered, {keys_.publicKey}), SignatureError);
    }
    // The key and bytes are sound here; only the role line differs, and each opener still refuses
    // the other's text.
    EXPECT_THROW(OpenDeltaRecord(indexText, {keys_.publicKey}), SignatureError);
    EXPECT_THROW(OpenDeltaIndex(text, {keys_.publicKey}), SignatureError);
}

TEST_F(DeltaRecordTest, MalformedTextsAreRefusedEvenWhenSigned) {
    // A well-formed record head; each case below edits or extends it in one way that breaks it.
    const QByteArray head = "role=delta-record\nversion=2.0.0\nfrom=1.0.0\ndelta=K.delta 5 " +
                            kSha + "\nbefore=" + kSha + "\nafter=" + kOtherSha;
    const QByteArray file = "file=0644 1 " + kSha + " ";
    const QByteArray indexHead = "role=delta-index\nversion=2.0.0\nproduct=K.zip 1 " + kSha;
    const struct {
        const char* why;
        QByteArray lines;
    } records[] = {
        {"other role", "role=deltas" + head.mid(head.indexOf('\n'))},
        {"no tree digest", head.left(head.indexOf("\nafter="))},
        {"short tree digest", head + "0"},
        {"delta named by a path", QByteArray(head).replace("K.delta", "../K.delta")},
        {"delta name with a blank", QByteArray(head).replace("K.delta", "K x.delta")},
        {"parent folder", head + '\n' + file + "../Kormalva"},
        {"absolute path", head + '\n' + file + "/etc/passwd"},
        {"empty part", head + '\n' + file + "adat//x"},
        {"dot part", head + '\n' + file + "./x"},
        {"backslash", head + '\n' + file + "adat\\x"},
        {"tab in path", head + '\n' + file + "a\tb"},
        {"no path", head + "\nfile=0644 1 " + kSha},
        {"removed outside", head + "\nremoved=../x"},
        {"folder outside", head + "\nfolder=/x"},
        {"reads outside", head + "\nreads=1 " + kSha + " ../x"},
        {"mode beyond permissions", head + "\nfile=1755 1 " + kSha + " x"},
        {"mode of three digits", head + "\nfile=644 1 " + kSha + " x"},
        {"mode word", head + "\nfile=rx 1 " + kSha + " x"},
        {"negative size", head + "\nfile=0644 -1 " + kSha + " x"},
        {"size with sign", head + "\nfile=0644 +1 " + kSha + " x"},
        {"short hash", head + "\nfile=0644 1 abc x"},
        {"unknown line", head + "\nkey=abc"},
    };
    // Every case is signed first, so the throw must come from parsing, and it is still reported as
    // SignatureError.
    for (const auto& c : records) {
        EXPECT_THROW(OpenDeltaRecord(Signed(c.lines.split('\n')), {keys_.publicKey}),
                     SignatureError)
            << c.why;
    }
    // Blanks inside path parts are allowed; this keeps the cases above from passing merely because
    // every path is refused.
    EXPECT_NO_THROW(
        OpenDeltaRecord(Signed((head + '\n' + file + "a b/c d").split('\n')), {keys_.publicKey}));

    const struct {
        const char* why;
        QByteArray lines;
    } indexes[] = {
        {"other role", QByteArray(indexHead).replace("delta-index", "deltas")},
        {"no product", indexHead.left(indexHead.indexOf("\nproduct="))},
        {"record named by a path", indexHead + "\nfrom=1.0.0 ../R.sig 5 " + kSha},
        {"no version", indexHead + "\nfrom=R.sig 5 " + kSha},
        {"unknown line", indexHead + "\nfile=0644 1 " + kSha + " x"},
    };
    for (const auto& c : indexes) {
        EXPECT_THROW(OpenDeltaIndex(Signed(c.lines.split('\n')), {keys_.publicKey}), SignatureError)
            << c.why;
    }
    // The same head with one valid delta line opens, so each index refusal above comes from its
    // own change.
    EXPECT_NO_THROW(OpenDeltaIndex(Signed((indexHead + "\nfrom=1.0.0 R.sig 5 " + kSha).split('\n')),
                                   {keys_.publicKey}));
}

TEST_F(DeltaRecordTest, UnsafeFieldsAreNeverSigned) {
    // Each path leaves the install folder, has an empty or dot part, is empty, or holds a newline
    // that would start a new field line; each must be refused at signing, both as a file path and
    // as a removed path.
    for (const QString path : {"../x", "/x", "a//b", "a/./b", "", "a\nb"}) {
        DeltaRecord record = record_;
        record.files[0].path = path;
        EXPECT_THROW(SignDeltaRecord(record, keys_.secretKey), Error) << path.toStdString();
        record = record_;
        record.removed = {path};
        EXPECT_THROW(SignDeltaRecord(record, keys_.secretKey), Error) << path.toStdString();
    }
    DeltaIndex index = index_;
    // Record names in the index are checked the same way before signing.
    index.deltas[0].record.fileName = "../x.sig";
    EXPECT_THROW(SignDeltaIndex(index, keys_.secretKey), Error);
}

// The digest sees each file's path, size and SHA-256 whatever the order it is given in, and
// leaves out what a client's tree holds apart from the maker's files.
TEST(TreeDigestTest, CoversEveryFileOnceAndNothingElse) {
    // Two paths that differ only in letter case are both counted as distinct files.
    const QList<TreeFile> tree{{"Kormalva", 10, kSha},
                               {"adat/Lista.txt", 3, kOtherSha},
                               {"adat/lista.txt", 3, kOtherSha},
                               {"Verzio.txt", 20, kSha}};
    const QByteArray digest = TreeDigest(tree);
    EXPECT_EQ(digest.size(), 64);
    // Reversed input gives the same digest, so the order of listing does not matter.
    EXPECT_EQ(TreeDigest({tree[3], tree[2], tree[1], tree[0]}), digest);
    // The descriptor Verzio.txt is left out in any letter case and with any contents, and so is
    // the hidden .telepites folder with what it holds, but not a file whose name merely starts the
    // same; an entry with size -1 and no hash changes the digest when it takes a file's place.
    const struct {
        const char* why;
        QList<TreeFile> files;
        bool same;
    } cases[] = {
        {"the descriptor changed",
         {tree[0], tree[1], tree[2], {"Verzio.txt", 21, kOtherSha}},
         true},
        {"the descriptor in other letters",
         {tree[0], tree[1], tree[2], {"VERZIO.TXT", 1, kSha}},
         true},
        {"the agent's hidden folder",
         {tree[0], tree[1], tree[2], {".telepites/zar", 1, kSha}, {".telepites", -1, {}}},
         true},
        {"a file missing", {tree[0], tree[1]}, false},
        {"a file more", {tree[0], tree[1], tree[2], {"uj.txt", 0, kSha}}, false},
        {"a file in another folder", {tree[0], tree[1], {"Adat/lista.txt", 3, kOtherSha}}, false},
        {"other bytes", {tree[0], tree[1], {"adat/lista.txt", 3, kSha}}, false},
        {"other size", {tree[0], tree[1], {"adat/lista.txt", 4, kOtherSha}}, false},
        {"a link", {tree[0], tree[1], {"adat/lista.txt", -1, {}}}, false},
        {"a file in the agent's folder's namesake",
         {tree[0], tree[1], tree[2], {".telepites2", 1, kSha}},
         false},
    };
    for (const auto& c : cases) {
        // Each case is compared only against the digest of the four-file tree above.
        EXPECT_EQ(TreeDigest(c.files) == digest, c.same) << c.why;
    }
}
// Bytes that compress poorly, so that a patch's gain shows.
QByteArray Noise(qsizetype size, quint32 seed) {
    // A fixed seed makes the bytes the same on every run.
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    // fillRange writes size/4 whole 32-bit words; every size used here is a multiple of four, so
    // every byte is set.
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

class DeltaFileTest : public ::testing::Test {
protected:
    // folder_ is joined to file names directly, so the folder string carries its trailing
    // separator.
    DeltaFileTest() : folder_(QString::fromStdString(dir_.folder())) {}

    // The bytes of the current entry's payload decoded against the file at old (or alone).
    static QByteArray Decoded(DeltaReader& reader, const QString& old, qint64 expected) {
        // With no base the descriptor is -1, which is what DecodeFrame gets for whole frames;
        // expected is the length the decoded bytes must reach.
        const int fd = old.isEmpty() ? -1 : ::open(QFile::encodeName(old), O_RDONLY | O_CLOEXEC);
        QByteArray out;
        try {
            // Pieces arrive in order and are appended; on a throw the descriptor is closed before
            // rethrowing, so EXPECT_THROW in the callers sees the error.
            DecodeFrame(reader, fd, expected,
                        [&](std::string_view piece) { out.append(piece.data(), piece.size()); });
        } catch (...) {
            if (fd >= 0) {
                ::close(fd);
            }
            throw;
        }
        if (fd >= 0) {
            ::close(fd);
        }
        return out;
    }

    TempDir dir_;
    QString folder_;
};

TEST_F(DeltaFileTest, PatchesAndWholeFilesReadBackExactly) {
    // The old file is 3 MiB; the new one has 4 bytes replaced at offset 1000 and 5000 noise bytes
    // inserted at 2 MiB, so only about 5 KB differ.
    const QByteArray old = Noise(3 << 20, 1);
    QByteArray changed = old;
    changed.replace(1000, 4, "JAVA");
    changed.insert(2 << 20, Noise(5000, 2));
    WriteBytes(folder_ + "old", old);
    WriteBytes(folder_ + "new", changed);
    WriteBytes(folder_ + "small", "kis fájl\r\n");
    // The patch must stay under 20000 bytes, while a whole frame of this noise would be near 3
    // MiB.
    const QByteArray patch = MakeFrame(folder_ + "old", folder_ + "new");
    EXPECT_LT(patch.size(), 20000) << "a patch against the old file carries only the change";

    DeltaWriter writer(folder_ + "d.delta");
    // A Same entry carries no payload; Patch and Whole entries carry the frame bytes.
    writer.Add(DeltaKind::Same, "Kormalva");
    writer.Add(DeltaKind::Patch, "adat/nagy fájl", patch);
    writer.Add(DeltaKind::Whole, "small", MakeFrame({}, folder_ + "small"));
    // Finish closes the entry list; a file without its end line is refused by the reader, as the
    // damaged-file cases show.
    writer.Finish();
    EXPECT_THROW(DeltaWriter(folder_ + "d.delta"), Error) << "an existing file is never replaced";

    DeltaReader reader(folder_ + "d.delta");
    DeltaEntry entry;
    ASSERT_TRUE(reader.Next(entry));
    EXPECT_EQ(entry.kind, DeltaKind::Same);
    EXPECT_EQ(entry.path, "Kormalva");
    ASSERT_TRUE(reader.Next(entry));
    EXPECT_EQ(entry.kind, DeltaKind::Patch);
    EXPECT_EQ(entry.path, "adat/nagy fájl");
    // The patch payload is decoded against the old file and must equal the changed bytes exactly.
    EXPECT_EQ(Decoded(reader, folder_ + "old", changed.size()), changed);
    ASSERT_TRUE(reader.Next(entry));
    EXPECT_EQ(entry.kind, DeltaKind::Whole);
    EXPECT_EQ(Decoded(reader, {}, QByteArray("kis fájl\r\n").size()), "kis fájl\r\n");
    // Past the last entry, Next keeps returning false.
    EXPECT_FALSE(reader.Next(entry));
    EXPECT_FALSE(reader.Next(entry));
}

TEST_F(DeltaFileTest, DamagedFramesAndFilesAreRefused) {
    WriteBytes(folder_ + "old", Noise(100000, 3));
    QByteArray changed = ReadBytes(folder_ + "old");
    // One byte changes at offset 500 of 100000 noise bytes.
    changed[500] = 'x';
    WriteBytes(folder_ + "new", changed);
    const QByteArray patch = MakeFrame(folder_ + "old", folder_ + "new");
    const QByteArray whole = MakeFrame({}, folder_ + "new");
    QByteArray flipped = patch;
    // Flipping bit 0x40 in the middle of the patch damages the frame without changing its length.
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x40);

    const auto fileWith = [&](const QByteArray& body) {
        // The static counter gives each file made by this lambda its own name.
        static int n = 0;
        const QString path = folder_ + QString::number(++n);
        // Each file starts with a valid header, so only its body is at issue.
        WriteBytes(path, "KMDELTA 1\n" + body);
        return path;
    };
    // An entry line is kind, payload length and path; patchLine announces the whole patch length.
    const QByteArray patchLine = "patch " + QByteArray::number(patch.size()) + " x\n";
    const struct {
        const char* why;
        QString path;
    } damagedFiles[] = {
        {"no header",
         [&] {
             // This file is written without the header line.
             WriteBytes(folder_ + "plain", "same x\nend\n");
             return folder_ + "plain";
         }()},
        {"no end", fileWith("same x\n")},
        {"cut in a payload", fileWith(patchLine + patch.left(10))},
        {"length beyond the file", fileWith("whole 999999 x\nend\n")},
        {"length not a number", fileWith("whole 1x x\nend\n")},
        {"bytes after the end", fileWith("same x\nend\nmore")},
        {"unsafe path", fileWith("same ../x\nend\n")},
        {"unknown kind", fileWith("link x\nend\n")},
        {"endless line", fileWith(QByteArray(100000, 'a'))},
    };
    // Reading every entry of each file must throw Error somewhere along the way.
    for (const auto& c : damagedFiles) {
        EXPECT_THROW(
            {
                DeltaReader reader(c.path);
                DeltaEntry entry;
                while (reader.Next(entry)) {
                }
            },
            Error)
            << c.why;
    }

    // "longer than signed" asks for one byte less than the frame decodes to, "two frames" joins
    // two whole frames and asks for their sum, and "patch without its base" gives no old file.
    const struct {
        const char* why;
        QByteArray payload;
        QString old;
        qint64 expected;
    } damagedFrames[] = {
        {"flipped byte", flipped, folder_ + "old", changed.size()},
        {"cut frame", patch.left(patch.size() - 3), folder_ + "old", changed.size()},
        {"longer than signed", whole, {}, changed.size() - 1},
        {"patch without its base", patch, {}, changed.size()},
        {"two frames", whole + whole, {}, 2 * changed.size()},
        {"empty", {}, {}, 0},
    };
    // Each damaged payload is wrapped as a whole entry of exactly its length, so the container
    // reads and only decoding fails.
    for (const auto& c : damagedFrames) {
        const QString path = fileWith("whole " + QByteArray::number(c.payload.size()) + " x\n" +
                                      c.payload + "end\n");
        DeltaReader reader(path);
        DeltaEntry entry;
        ASSERT_TRUE(reader.Next(entry));
        EXPECT_THROW(Decoded(reader, c.old, c.expected), Error) << c.why;
    }
}

} // namespace
} // namespace km::test
