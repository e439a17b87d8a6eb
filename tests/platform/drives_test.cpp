/*
 * Tests drive discovery from mount information. ParseMountInfo turns mountinfo text into
 * MountEntry records, ClassifyMount maps one entry to a DriveType using a sysfs tree,
 * SystemMountTable combines both into a sorted list of Drive roots, and ProductDriveRoots filters
 * any MountTable. FakeSys builds a throwaway sysfs so classification is checked against chosen
 * device layouts rather than the machine's own disks.
 */
#include "platform/drives.h"
#include "platform/mount_info.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <filesystem>

namespace km {
namespace {

namespace fs = std::filesystem;

// A small sysfs: the block devices a mount line can point at.
class FakeSys {
public:
    // Each disk is added before its partitions, since AddPartition finds the disk through
    // disks_.at, which throws for an unknown name. The last argument is the removable flag: sdb
    // sits under a USB path yet reports 0, while sdc sits under ATA and reports 1.
    FakeSys() {
        AddDisk("8:0", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "sda", "0");
        AddPartition("8:1", "sda", "sda1");
        AddDisk("8:16", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "sdb",
                "0");
        AddPartition("8:17", "sdb", "sdb1");
        AddDisk("8:48", "pci0000:00/0000:00:14.0/usb2/2-2/2-2:1.0/host7/target7:0:0/7:0:0:0", "sdd",
                "1");
        AddPartition("8:49", "sdd", "sdd1");
        AddDisk("8:32", "pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0", "sdc", "1");
        AddPartition("8:33", "sdc", "sdc1");
        AddDisk("11:0", "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0", "sr0", "1");
        AddDisk("259:0", "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1", "0");
        AddPartition("259:2", "nvme0n1", "nvme0n1p2");
        // dm-0 and loop0 live under "virtual", with no bus in their path, and report 0.
        AddDisk("253:0", "virtual", "dm-0", "0");
        AddDisk("7:0", "virtual", "loop0", "0");
    }
    QString root() const { return QString::fromStdString(dir_.path().string()); }

private:
    // A disk directory lives at devices/<parent>/block/<name> and holds a removable file, as in
    // the kernel's sysfs.
    void AddDisk(const std::string& number, const std::string& parent, const std::string& name,
                 const std::string& removable) {
        const fs::path disk = dir_.path() / "devices" / parent / "block" / name;
        fs::create_directories(disk);
        Write(disk / "removable", removable + "\n");
        disks_[name] = disk;
        Link(number, disk);
    }
    // A partition directory is nested inside its disk's directory, as in sysfs, and holds a
    // partition file containing 1.
    void AddPartition(const std::string& number, const std::string& disk, const std::string& name) {
        const fs::path partition = disks_.at(disk) / name;
        fs::create_directories(partition);
        Write(partition / "partition", "1\n");
        Link(number, partition);
    }
    // dev/block/<major:minor> links to the device directory, which lets a mount line's device
    // number be resolved.
    void Link(const std::string& number, const fs::path& target) {
        fs::create_directories(dir_.path() / "dev" / "block");
        fs::create_directory_symlink(target, dir_.path() / "dev" / "block" / number);
    }
    static void Write(const fs::path& path, const std::string& text) {
        QFile file(QString::fromStdString(path.string()));
        file.open(QIODevice::WriteOnly);
        file.write(text.c_str());
    }

    test::TempDir dir_;
    std::map<std::string, fs::path> disks_;
};

struct MountCase {
    const char* line;
    DriveType expected;
};

class ClassifyMountTest : public testing::TestWithParam<MountCase> {};

TEST_P(ClassifyMountTest, TellsTheDriveType) {
    // Static, so the fake tree is built once and shared by every parameter case.
    static const FakeSys sys;
    const QList<MountEntry> mounts = ParseMountInfo(GetParam().line);
    ASSERT_EQ(mounts.size(), 1);
    EXPECT_EQ(ClassifyMount(mounts[0], sys.root()), GetParam().expected) << GetParam().line;
}

// Device numbers FakeSys never links, such as 0:40 or 8:99, have no sysfs entry: network and
// memory file systems are expected as Remote or Ram from their type, while the unknown ext4 device
// falls to Other. sr0 is Optical whatever file system it carries.
INSTANTIATE_TEST_SUITE_P(
    Mounts, ClassifyMountTest,
    testing::Values(
        MountCase{"29 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw", DriveType::Fixed},
        MountCase{"30 29 259:2 / /home rw shared:2 - xfs /dev/nvme0n1p2 rw", DriveType::Fixed},
        MountCase{"31 29 253:0 / /srv rw - ext4 /dev/mapper/vg-srv rw", DriveType::Fixed},
        MountCase{"32 29 7:0 / /mnt/image rw - ext4 /dev/loop0 rw", DriveType::Fixed},
        // An external USB hard disk counts as fixed; a USB stick reports itself removable.
        MountCase{"33 29 8:17 / /media/usbdisk rw - ext4 /dev/sdb1 rw", DriveType::Fixed},
        MountCase{"44 29 8:49 / /media/stick rw - vfat /dev/sdd1 rw", DriveType::Removable},
        MountCase{"34 29 8:33 / /media/card rw - ext4 /dev/sdc1 rw", DriveType::Removable},
        MountCase{"35 29 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro", DriveType::Optical},
        MountCase{"36 29 11:0 / /media/dvd ro - vfat /dev/sr0 ro", DriveType::Optical},
        MountCase{"37 29 0:40 / /mnt/share rw - nfs4 server:/export rw", DriveType::Remote},
        MountCase{"38 29 0:41 / /mnt/win rw - cifs //server/share rw", DriveType::Remote},
        MountCase{"39 29 0:42 / /mnt/ssh rw - fuse.sshfs user@host: rw", DriveType::Remote},
        MountCase{"40 29 0:43 / /run rw - tmpfs tmpfs rw", DriveType::Ram},
        MountCase{"41 29 0:44 / /proc rw - proc proc rw", DriveType::Other},
        MountCase{"42 29 0:45 / /var/lib/docker/x rw - overlay overlay rw", DriveType::Other},
        MountCase{"43 29 8:99 / /mnt/unknown rw - ext4 /dev/sdz9 rw", DriveType::Other}));

// Covers octal escapes \040, \011 and \134 in paths, optional fields master:1 and shared:7 before
// the separator, and four lines to skip: too few fields, a non-numeric device, nothing after the
// dash, and an empty line.
TEST(ParseMountInfoTest, ResolvesEscapesAndOptionalFieldsAndSkipsBrokenLines) {
    const QByteArray text =
        "36 35 98:0 /mnt1 /mnt/my\\040disk\\011x rw,noatime master:1 shared:7 - "
        "ext3 /dev/root\\134x rw,errors=continue\n"
        "garbage line\n"
        "37 35 bad / /x rw - ext4 /dev/sda1 rw\n"
        "38 35 8:1 / /y rw -\n"
        "\n";
    const QList<MountEntry> mounts = ParseMountInfo(text);
    ASSERT_EQ(mounts.size(), 1);
    // The mount point is the fifth field; /mnt1 before it is the root inside the file system.
    EXPECT_EQ(mounts[0].mountPoint, QStringLiteral("/mnt/my disk\tx"));
    EXPECT_EQ(mounts[0].fileSystem, QStringLiteral("ext3"));
    EXPECT_EQ(mounts[0].source, QStringLiteral("/dev/root\\x"));
    EXPECT_EQ(mounts[0].major, 98u);
    EXPECT_EQ(mounts[0].minor, 0u);
}

// The lines are out of order; Drives sorts roots by path and appends a trailing slash, and /data,
// mounted twice, yields one drive.
TEST(SystemMountTableTest, RootsInPathOrderWithTrailingSlashAndLastMountWins) {
    static const FakeSys sys;
    test::TempDir dir;
    const QString path = QString::fromStdString(dir.folder()) + QStringLiteral("mountinfo");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("50 29 0:40 / /mnt/share rw - nfs server:/x rw\n"
               "29 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
               "51 29 8:17 / /data rw - vfat /dev/sdb1 rw\n"
               "52 51 259:2 / /data rw - ext4 /dev/nvme0n1p2 rw\n"
               "53 29 0:43 / /dev/shm rw - tmpfs tmpfs rw\n");
    file.close();

    const QList<Drive> drives = SystemMountTable(path, sys.root()).Drives();
    ASSERT_EQ(drives.size(), 4);
    EXPECT_EQ(drives[0].root, QStringLiteral("/"));
    EXPECT_EQ(drives[0].type, DriveType::Fixed);
    EXPECT_EQ(drives[1].root, QStringLiteral("/data/"));
    EXPECT_EQ(drives[1].type, DriveType::Fixed);
    EXPECT_EQ(drives[2].root, QStringLiteral("/dev/shm/"));
    EXPECT_EQ(drives[2].type, DriveType::Ram);
    EXPECT_EQ(drives[3].root, QStringLiteral("/mnt/share/"));
    EXPECT_EQ(drives[3].type, DriveType::Remote);

    // An unreadable mountinfo path gives an empty list rather than an error.
    EXPECT_TRUE(SystemMountTable(path + QStringLiteral(".missing")).Drives().isEmpty());
}

// Runs on the real machine, so it checks only that / comes first and every root ends with a slash.
TEST(SystemMountTableTest, ReadsThisMachine) {
    const QList<Drive> drives = SystemMountTable().Drives();
    ASSERT_FALSE(drives.isEmpty());
    EXPECT_EQ(drives[0].root, QStringLiteral("/"));
    for (const Drive& drive : drives) {
        EXPECT_TRUE(drive.root.endsWith(u'/')) << drive.root.toStdString();
    }
}

// A MountTable stub returning the list it was given, so ProductDriveRoots is tested without any
// mountinfo.
class FixedTable final : public MountTable {
public:
    explicit FixedTable(QList<Drive> drives) : drives_(std::move(drives)) {}
    QList<Drive> Drives() const override { return drives_; }

private:
    QList<Drive> drives_;
};

TEST(ProductDriveRootsTest, OnlyFixedAndRemoteDrivesWithTheProductFolder) {
    test::TempDir dir;
    const QString base = QString::fromStdString(dir.folder());
    QList<Drive> drives;
    // Creates <base>/<name>/<folder> and a drive rooted at <base>/<name>/.
    const auto add = [&](const QString& name, DriveType type, const QString& folder) {
        QDir(base).mkpath(name + u'/' + folder);
        drives.append({base + name + u'/', type});
    };
    add(QStringLiteral("c"), DriveType::Fixed, QStringLiteral("KORMALVA"));
    add(QStringLiteral("d"), DriveType::Optical, QStringLiteral("Kormalva"));
    add(QStringLiteral("e"), DriveType::Remote, QStringLiteral("kormalva"));
    add(QStringLiteral("f"), DriveType::Fixed, QStringLiteral("Masik"));
    add(QStringLiteral("g"), DriveType::Removable, QStringLiteral("Kormalva"));
    add(QStringLiteral("h"), DriveType::Ram, QStringLiteral("Kormalva"));
    add(QStringLiteral("i"), DriveType::Other, QStringLiteral("Kormalva"));
    add(QStringLiteral("j"), DriveType::Fixed, QStringLiteral("Kormalva"));

    // Only c, e and j qualify: Fixed or Remote drives holding the folder in any letter case. f
    // lacks it, and the other types are excluded even though they have it; the order follows the
    // table.
    EXPECT_EQ(ProductDriveRoots(FixedTable(drives)),
              (QList<QString>{base + QStringLiteral("c/"), base + QStringLiteral("e/"),
                              base + QStringLiteral("j/")}));
}

} // namespace
} // namespace km
