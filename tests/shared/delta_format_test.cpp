#include "shared/delta_file.h"
#include "shared/delta_patch.h"
#include "shared/delta_record.h"
#include "shared/signed_text.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QFile>
#include <QRandomGenerator>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace km::test {
namespace {

const QByteArray kSha(64, 'a');
const QByteArray kOtherSha(64, 'b');

class DeltaRecordTest : public ::testing::Test {
protected:
    DeltaRecordTest() : keys_(GenerateMakerKeys()) {
        record_.version = "2.0.0";
        record_.product = {"product", "KorMalva200.zip", 1234, kSha};
        record_.folders = {"üres mappa"};
        record_.files = {{"Kormalva", 10, kSha, 0755, false},
                         {"adat/könyv lista.txt", 0, kOtherSha, 0, true},
                         {"Verzio.txt", 30, kSha, 0, false}};
        OfferedDelta delta{"1.0.0", "KorMalva200-1.0.0.delta", 99, kOtherSha, {}};
        delta.expects = {{"Kormalva", 9, kOtherSha}};
        record_.deltas = {delta, {"1.5.0", "KorMalva200-1.5.0.delta", 5, kSha, {}}};
    }

    // A record of these field lines, signed with the test key.
    QByteArray Signed(const QList<QByteArray>& fields) const {
        return SignFields(fields, keys_.secretKey);
    }

    MakerKeyPair keys_;
    DeltaRecord record_;
};

TEST_F(DeltaRecordTest, SignedRecordReadsBackWhole) {
    const QByteArray text = SignDeltaRecord(record_, keys_.secretKey);
    EXPECT_TRUE(text.contains("\nfile=0755 10 " + kSha + " Kormalva\n"));
    EXPECT_TRUE(text.contains("\nfile=ro 0 " + kOtherSha + " adat/könyv lista.txt\n"));
    const DeltaRecord opened = OpenDeltaRecord(text, {keys_.publicKey});
    EXPECT_EQ(opened.version, "2.0.0");
    EXPECT_EQ(opened.product.fileName, "KorMalva200.zip");
    EXPECT_EQ(opened.product.size, 1234);
    EXPECT_EQ(opened.folders, QStringList{"üres mappa"});
    ASSERT_EQ(opened.files.size(), 3);
    EXPECT_EQ(opened.files[1].path, "adat/könyv lista.txt");
    EXPECT_TRUE(opened.files[1].readOnly);
    EXPECT_EQ(opened.files[1].mode, 0u);
    EXPECT_EQ(opened.files[0].mode, 0755u);
    EXPECT_FALSE(opened.files[2].readOnly);
    ASSERT_NE(opened.DeltaFrom("1.0.0"), nullptr);
    EXPECT_EQ(opened.DeltaFrom("1.0.0")->expects.size(), 1);
    EXPECT_EQ(opened.DeltaFrom("1.0.0")->expects[0].size, 9);
    EXPECT_TRUE(opened.DeltaFrom("1.5.0")->expects.isEmpty());
    EXPECT_EQ(opened.DeltaFrom("1.2.0"), nullptr);

    EXPECT_THROW(OpenDeltaRecord(text, {GenerateMakerKeys().publicKey}), SignatureError);
    QByteArray tampered = text;
    tampered.replace("1234", "1235");
    EXPECT_THROW(OpenDeltaRecord(tampered, {keys_.publicKey}), SignatureError);
}

TEST_F(DeltaRecordTest, MalformedRecordsAreRefusedEvenWhenSigned) {
    const QByteArray head = "role=deltas\nversion=2.0.0\nproduct=K.zip 1 " + kSha;
    const QByteArray file = "file=0644 1 " + kSha + " ";
    const QByteArray delta = "delta=1.0.0 K-1.0.0.delta 5 " + kSha;
    const struct {
        const char* why;
        QByteArray lines;
    } cases[] = {
        {"other role", "role=descriptor\nversion=2.0.0\nproduct=K.zip 1 " + kSha},
        {"parent folder", head + '\n' + file + "../Kormalva"},
        {"absolute path", head + '\n' + file + "/etc/passwd"},
        {"empty part", head + '\n' + file + "adat//x"},
        {"dot part", head + '\n' + file + "./x"},
        {"backslash", head + '\n' + file + "adat\\x"},
        {"tab in path", head + '\n' + file + "a\tb"},
        {"no path", head + "\nfile=0644 1 " + kSha},
        {"mode beyond permissions", head + "\nfile=1755 1 " + kSha + " x"},
        {"mode of three digits", head + "\nfile=644 1 " + kSha + " x"},
        {"mode word", head + "\nfile=rx 1 " + kSha + " x"},
        {"negative size", head + "\nfile=0644 -1 " + kSha + " x"},
        {"size with sign", head + "\nfile=0644 +1 " + kSha + " x"},
        {"short hash", head + "\nfile=0644 1 abc x"},
        {"expects before a delta", head + "\nexpects=1 " + kSha + " x"},
        {"file after a delta", head + '\n' + delta + '\n' + file + "x"},
        {"folder after a file", head + '\n' + file + "x\nfolder=y"},
        {"delta named by a path", head + "\ndelta=1.0.0 ../K.delta 5 " + kSha},
        {"unknown line", head + "\nkey=abc"},
    };
    for (const auto& c : cases) {
        QList<QByteArray> fields = c.lines.split('\n');
        EXPECT_THROW(OpenDeltaRecord(Signed(fields), {keys_.publicKey}), SignatureError) << c.why;
    }
    EXPECT_NO_THROW(
        OpenDeltaRecord(Signed((head + '\n' + file + "a b/c d").split('\n')), {keys_.publicKey}));
}

TEST_F(DeltaRecordTest, UnsafeFieldsAreNeverSigned) {
    for (const QString path : {"../x", "/x", "a//b", "a/./b", "", "a\nb"}) {
        DeltaRecord record = record_;
        record.files[0].path = path;
        EXPECT_THROW(SignDeltaRecord(record, keys_.secretKey), Error) << path.toStdString();
    }
}

// Bytes that compress poorly, so that a patch's gain shows.
QByteArray Noise(qsizetype size, quint32 seed) {
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    random.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

class DeltaFileTest : public ::testing::Test {
protected:
    DeltaFileTest() : folder_(QString::fromStdString(dir_.folder())) {}

    // The bytes of the current entry's payload decoded against the file at old (or alone).
    static QByteArray Decoded(DeltaReader& reader, const QString& old, qint64 expected) {
        const int fd = old.isEmpty() ? -1 : ::open(QFile::encodeName(old), O_RDONLY | O_CLOEXEC);
        QByteArray out;
        try {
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
    const QByteArray old = Noise(3 << 20, 1);
    QByteArray changed = old;
    changed.replace(1000, 4, "JAVA");
    changed.insert(2 << 20, Noise(5000, 2));
    WriteBytes(folder_ + "old", old);
    WriteBytes(folder_ + "new", changed);
    WriteBytes(folder_ + "small", "kis fájl\r\n");
    const QByteArray patch = MakeFrame(folder_ + "old", folder_ + "new");
    EXPECT_LT(patch.size(), 20000) << "a patch against the old file carries only the change";

    DeltaWriter writer(folder_ + "d.delta");
    writer.Add(DeltaKind::Same, "Kormalva");
    writer.Add(DeltaKind::Patch, "adat/nagy fájl", patch);
    writer.Add(DeltaKind::Whole, "small", MakeFrame({}, folder_ + "small"));
    writer.Add(DeltaKind::Removed, "régi");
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
    EXPECT_EQ(Decoded(reader, folder_ + "old", changed.size()), changed);
    ASSERT_TRUE(reader.Next(entry));
    EXPECT_EQ(entry.kind, DeltaKind::Whole);
    EXPECT_EQ(Decoded(reader, {}, QByteArray("kis fájl\r\n").size()), "kis fájl\r\n");
    ASSERT_TRUE(reader.Next(entry));
    EXPECT_EQ(entry.kind, DeltaKind::Removed);
    EXPECT_EQ(entry.path, "régi");
    EXPECT_FALSE(reader.Next(entry));
    EXPECT_FALSE(reader.Next(entry));
}

TEST_F(DeltaFileTest, DamagedFramesAndFilesAreRefused) {
    WriteBytes(folder_ + "old", Noise(100000, 3));
    QByteArray changed = ReadBytes(folder_ + "old");
    changed[500] = 'x';
    WriteBytes(folder_ + "new", changed);
    const QByteArray patch = MakeFrame(folder_ + "old", folder_ + "new");
    const QByteArray whole = MakeFrame({}, folder_ + "new");
    QByteArray flipped = patch;
    flipped[flipped.size() / 2] = char(flipped[flipped.size() / 2] ^ 0x40);

    const auto fileWith = [&](const QByteArray& body) {
        static int n = 0;
        const QString path = folder_ + QString::number(++n);
        WriteBytes(path, "KMDELTA 1\n" + body);
        return path;
    };
    const QByteArray patchLine = "patch " + QByteArray::number(patch.size()) + " x\n";
    const struct {
        const char* why;
        QString path;
    } damagedFiles[] = {
        {"no header",
         [&] {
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
