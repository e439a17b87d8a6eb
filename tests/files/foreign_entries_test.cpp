#include "agent/agent_settings.h"
#include "agent/delta_build.h"
#include "files/atomic_write.h"
#include "files/file_descriptor.h"
#include "files/own_name.h"
#include "files/regular_file.h"
#include "files/whole_io.h"
#include "shared/error.h"
#include "shared/keys.h"
#include "shared/protocol.h"
#include "shared/settings_file.h"
#include "shared/signature_record.h"
#include "shared/text_file.h"
#include "support/temp_dir.h"
#include "support/test_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace km {
namespace {

using test::ReadBytes;
using test::WriteBytes;

// What a member of a shared folder can put where a regular file belongs.
enum class Planted { Fifo, Socket, LinkToFile, LinkToFolder, DanglingLink, Folder };

struct PlantedRow {
    const char* name;
    Planted kind;
    // The errno that OpenRegular gives.
    int refusal;
};

std::string Native(const QString& path) {
    return QFile::encodeName(path).toStdString();
}

class PlantedEntries : public ::testing::TestWithParam<PlantedRow> {
protected:
    void SetUp() override {
        base_ = QString::fromStdString(dir_.path().string()) + "/";
        WriteBytes(base_ + "other.txt", "other");
        QDir().mkpath(base_ + "other/");
        WriteBytes(base_ + "other/inside.txt", "inside");
        Plant(base_ + "planted", GetParam().kind);
    }

    void Plant(const QString& path, Planted kind) {
        const std::string native = Native(path);
        switch (kind) {
        case Planted::Fifo:
            ASSERT_EQ(::mkfifo(native.c_str(), 0666), 0);
            break;
        case Planted::Socket: {
            // The socket file stays when its socket closes; only the last one is kept open.
            if (socket_ >= 0) {
                ::close(socket_);
            }
            socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(native.size(), sizeof address.sun_path);
            native.copy(address.sun_path, native.size());
            ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            break;
        }
        case Planted::LinkToFile:
            ASSERT_EQ(::symlink("other.txt", native.c_str()), 0);
            break;
        case Planted::LinkToFolder:
            ASSERT_EQ(::symlink("other", native.c_str()), 0);
            break;
        case Planted::DanglingLink:
            ASSERT_EQ(::symlink("nowhere.txt", native.c_str()), 0);
            break;
        case Planted::Folder:
            ASSERT_TRUE(QDir().mkpath(path));
            WriteBytes(path + "/inside.txt", "inside");
            break;
        }
    }

    void TearDown() override {
        if (socket_ >= 0) {
            ::close(socket_);
        }
    }

    // What the other files hold: nothing reached through a link may change them.
    void ExpectOthersUntouched() const {
        EXPECT_EQ(ReadBytes(base_ + "other.txt"), "other");
        EXPECT_EQ(ReadBytes(base_ + "other/inside.txt"), "inside");
        EXPECT_EQ(
            QDir(base_ + "other")
                .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
            QStringList{"inside.txt"});
    }

    test::TempDir dir_;
    QString base_;
    int socket_ = -1;
};

// Every open mode is refused at once (no wait for a FIFO's other end), with an errno that
// names what stands there; nothing behind a link is touched.
TEST_P(PlantedEntries, OpeningIsRefusedAtOnceWithoutFollowing) {
    const std::string planted = Native(base_ + "planted");
    for (const int flags : {O_RDONLY, O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC | O_CREAT,
                            O_WRONLY | O_APPEND | O_CREAT}) {
        SCOPED_TRACE(flags);
        errno = 0;
        const int fd = OpenRegular(planted, flags, 0644);
        const int error = errno;
        if (GetParam().kind == Planted::DanglingLink) {
            EXPECT_LT(fd, 0);
            EXPECT_TRUE(error == ELOOP || error == ENOENT) << error;
            continue;
        }
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(error, GetParam().refusal) << std::strerror(error);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    std::string bytes;
    EXPECT_NE(ReadFileBounded(planted, bytes, 1024), 0);
    EXPECT_TRUE(bytes.empty());
    EXPECT_THROW(ReadTextLines(base_ + "planted"), Error);
    EXPECT_THROW(DigestFile(base_ + "planted"), Error);
    ExpectOthersUntouched();
}

// A name the program owns is cleared of whatever stands there, a folder with its content, a
// link itself and never what it names; a regular file stays.
TEST_P(PlantedEntries, AnOwnNameIsClearedOfIt) {
    EXPECT_TRUE(ClearForeignEntry(Native(base_ + "planted")));
    EXPECT_FALSE(QFileInfo::exists(base_ + "planted"));
    EXPECT_FALSE(QFileInfo(base_ + "planted").isSymLink());
    ExpectOthersUntouched();
    WriteBytes(base_ + "planted", "ours");
    EXPECT_FALSE(ClearForeignEntry(Native(base_ + "planted")));
    EXPECT_EQ(ReadBytes(base_ + "planted"), "ours");
}

// A whole-file write replaces a link or a FIFO at its name instead of writing through it; a
// folder there is an error and stays as it was.
TEST_P(PlantedEntries, AtomicWriteReplacesTheEntryNeverWhatItNames) {
    const std::string planted = Native(base_ + "planted");
    if (GetParam().kind == Planted::Folder || GetParam().kind == Planted::LinkToFolder) {
        if (GetParam().kind == Planted::Folder) {
            EXPECT_THROW(WriteFileAtomically(planted, "new", FolderSync::BestEffort),
                         std::system_error);
            EXPECT_EQ(ReadBytes(base_ + "planted/inside.txt"), "inside");
        } else {
            WriteFileAtomically(planted, "new", FolderSync::BestEffort);
            EXPECT_EQ(ReadBytes(base_ + "planted"), "new");
        }
    } else {
        WriteFileAtomically(planted, "new", FolderSync::BestEffort);
        EXPECT_EQ(ReadBytes(base_ + "planted"), "new");
        EXPECT_FALSE(QFileInfo(base_ + "planted").isSymLink());
    }
    ExpectOthersUntouched();
    QStringList left = QDir(base_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                             QDir::Hidden | QDir::System);
    left.sort();
    EXPECT_EQ(left, (QStringList{"other", "other.txt", "planted"}));
}

// The settings file is no name of the programs' own (the user and the watcher keep it): an
// object at its name is refused, never followed, waited on or replaced. The agent's readers
// fail with a text naming the file (the update address falls back to the built-in one); the
// watcher reads the defaults and refuses to write, naming the file.
TEST_P(PlantedEntries, SettingsAreRefusedNamingThePath) {
    const QString path = base_ + kSettingsFileName;
    Plant(path, GetParam().kind);
    const auto expectNamed = [&](const std::function<void()>& read, const char* what) {
        try {
            read();
            ADD_FAILURE() << what << " read through the planted object";
        } catch (const Error& e) {
            EXPECT_TRUE(e.text().contains(path)) << what << ": " << e.text().toStdString();
        }
    };
    const AgentSettings agent(base_, "http://alap.example/", base_ + "machine-id");
    ProxySettings proxy;
    expectNamed([&] { agent.ReadProxy(proxy); }, "proxy");
    expectNamed([&] { agent.DownloadFolder(); }, "download folder");
    EXPECT_EQ(agent.UpdateBaseAddress(), "http://alap.example/");

    SettingsFile watcher(path);
    EXPECT_EQ(watcher.ReadString(kSectionMain, kKeyMikor, kMissing), kMissing);
    if (GetParam().kind == Planted::DanglingLink) {
        // It names nothing, so it reads as a missing file and is replaced, not followed.
        watcher.WriteString(kSectionMain, kKeyMikor, "2026.01.01");
        EXPECT_EQ(EntryKindAt(AT_FDCWD, Native(path)), EntryKind::RegularFile);
        EXPECT_FALSE(QFileInfo::exists(base_ + "nowhere.txt"));
    } else {
        const EntryKind before = EntryKindAt(AT_FDCWD, Native(path));
        expectNamed([&] { watcher.WriteString(kSectionMain, kKeyMikor, "2026.01.01"); }, "write");
        EXPECT_EQ(EntryKindAt(AT_FDCWD, Native(path)), before);
    }
    ExpectOthersUntouched();
}

// Removing a file at a name takes whatever entry stands there, a link itself and never what it
// names; a folder stays (EISDIR). A missing name is no error.
TEST_P(PlantedEntries, RemovingTakesTheEntryNeverWhatItNames) {
    const std::string planted = Native(base_ + "planted");
    if (GetParam().kind == Planted::Folder) {
        EXPECT_EQ(RemoveFile(planted), EISDIR);
        EXPECT_EQ(ReadBytes(base_ + "planted/inside.txt"), "inside");
    } else {
        EXPECT_EQ(RemoveFile(planted), 0);
        EXPECT_EQ(EntryKindAt(AT_FDCWD, planted), EntryKind::Missing);
        EXPECT_EQ(RemoveFile(planted), 0);
    }
    ExpectOthersUntouched();
}

const PlantedRow kPlantedRows[] = {
    {"fifo", Planted::Fifo, kNotRegularFile},
    {"socket", Planted::Socket, kNotRegularFile},
    {"link_to_a_file", Planted::LinkToFile, ELOOP},
    {"link_to_a_folder", Planted::LinkToFolder, ELOOP},
    {"dangling_link", Planted::DanglingLink, ELOOP},
    {"folder", Planted::Folder, EISDIR},
};

INSTANTIATE_TEST_SUITE_P(Rows, PlantedEntries, ::testing::ValuesIn(kPlantedRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Bounded reads: a file of exactly the limit is read whole, one byte more is refused, and a
// regular file is read through every short read.
TEST(BoundedRead, TheLimitHoldsToTheByte) {
    test::TempDir dir;
    const QString path = QString::fromStdString(dir.path().string()) + "/f";
    const QByteArray bytes(200000, 'x');
    WriteBytes(path, bytes);
    struct Case {
        size_t limit;
        int error;
    };
    for (const Case& c : {Case{200000, 0}, Case{199999, EFBIG}, Case{1 << 20, 0}}) {
        SCOPED_TRACE(c.limit);
        std::string read;
        EXPECT_EQ(ReadFileBounded(Native(path), read, c.limit), c.error);
        EXPECT_EQ(read.size(), c.error == 0 ? bytes.size() : 0);
    }
}

// A lock file is the one at its name only while the name holds the very file: not once it is
// replaced, removed or a link to it stands there instead.
TEST(OpenFileAt, TellsTheFileAtTheNameFromAnother) {
    test::TempDir dir;
    const std::string base = dir.path().string() + "/";
    WriteBytes(QString::fromStdString(base + "zar"), "lock");
    const FileDescriptor open(OpenRegular(base + "zar", O_RDONLY));
    ASSERT_TRUE(open.Valid());
    EXPECT_TRUE(IsOpenFileAt(open.Get(), base + "zar"));
    ASSERT_EQ(::rename((base + "zar").c_str(), (base + "regi").c_str()), 0);
    EXPECT_FALSE(IsOpenFileAt(open.Get(), base + "zar"));
    ASSERT_EQ(::symlink("regi", (base + "zar").c_str()), 0);
    EXPECT_FALSE(IsOpenFileAt(open.Get(), base + "zar"));
    ASSERT_EQ(::unlink((base + "zar").c_str()), 0);
    WriteBytes(QString::fromStdString(base + "zar"), "lock");
    EXPECT_FALSE(IsOpenFileAt(open.Get(), base + "zar"));
    EXPECT_EQ(FlushData(open.Get()), 0);
    EXPECT_EQ(FlushData(-1), EBADF);
}

// The installed file that a delta reads is a FIFO: the check refuses it at once (the install
// then takes the full archive) instead of waiting for a writer that never comes.
TEST(DeltaOverForeignEntries, AFifoInTheProductIsRefusedAtOnce) {
    test::TempDir dir;
    const QString product = QString::fromStdString(dir.path().string()) + "/Kormalva/";
    QDir().mkpath(product + "adat");
    ASSERT_EQ(::mkfifo(Native(product + "adat/a.dat").c_str(), 0666), 0);
    DeltaRecord record;
    record.reads.append(ExpectedFile{"adat/a.dat", 5, QByteArray(64, 'a')});
    try {
        CheckInstalledTree(record, InstalledTree(product));
        ADD_FAILURE() << "a FIFO passed for an installed file";
    } catch (const DeltaMismatch& e) {
        EXPECT_TRUE(e.text().contains("adat/a.dat")) << e.text().toStdString();
    }
}

} // namespace
} // namespace km
