/*
 * Checks FileInUse against a table of file situations and against direct scenarios with child
 * processes. Each InUseRow gives the file's owner and mode, what a second process does with the
 * file and which account runs that process, plus the answers expected as root and as an ordinary
 * account. SetUp decides whether a row can run, and Arrange lays out the file and starts the user
 * process through PeerProcess. The test then asks FileInUse directly as root, and gets the
 * ordinary answer from a setpriv-wrapped peer in inuse mode. Without root both accounts are this
 * process, so only the ordinary answer is checked.
 */
#include "peer_process.h"
#include "platform/file_in_use.h"
#include "support/accounts.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace km {
namespace {

using test::Account;
using test::PeerProcess;

// Creates or truncates the file with a few bytes and returns the same path, so calls can nest
// inside FileInUse; a failed open is recorded as a test failure but the path is still returned.
QString MakeFile(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("product");
    return path;
}

// The accounts of a row: the one that asks, and another one that shares its group (a shared
// installation). As root, the asking account is an unused uid and root asks too; as an
// ordinary account, it is this one.
enum class Who { Prober, Other };
// What a process of the row's user does with the file.
enum class Use { Nothing, Missing, Folder, HeldOpen, Mapped, Running, ReadLocked };

// name becomes the instance name, and mode is applied with chmod, or through GiveTo as root.
// asRoot and asOrdinary are the expected FileInUse answers for each kind of caller.
struct InUseRow {
    const char* name;
    Who owner;
    unsigned mode;
    Use use;
    Who user;
    bool asRoot;
    bool asOrdinary;
};

class FileInUseTable : public ::testing::TestWithParam<InUseRow> {
protected:
    void SetUp() override {
        const InUseRow& row = GetParam();
        // Rows that involve Who::Other need a second account. When accounts cannot switch, those
        // rows are skipped, and as root every row is skipped, because the ordinary answer needs a
        // switch.
        const bool needsOther = row.owner == Who::Other || row.user == Who::Other;
        const QString why = test::WhyAccountsCannotSwitch();
        if (!why.isEmpty() && (root_ || needsOther)) {
            GTEST_SKIP() << why.toStdString();
        }
        // The temporary folder gets mode 0755 so that processes run as other accounts can reach
        // the file inside it.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    }

    // Prober and Other map to indexes 0 and 1 of test::UnusedAccount.
    Account AccountOf(Who who) const { return test::UnusedAccount(who == Who::Prober ? 0 : 1); }

    // A peer (or another program) run by the account; by this process when not root.
    std::unique_ptr<PeerProcess> StartAs(Who who, const QString& program,
                                         const QStringList& arguments) const {
        // Without root no switch is possible, so the program runs as this process whatever who
        // says.
        if (!root_) {
            return std::make_unique<PeerProcess>(program, arguments);
        }
        // The account's setpriv arguments come first, then the program, then its own arguments.
        return std::make_unique<PeerProcess>(QStringLiteral("setpriv"),
                                             test::SetprivArguments(AccountOf(who)) +
                                                 QStringList{program} + arguments);
    }

    // Lays out the row's file and starts the process that uses it.
    void Arrange() {
        const InUseRow& row = GetParam();
        path_ = Folder(dir_) + QStringLiteral("Kormalva");
        // Missing leaves no file and Folder makes a directory; both return before any chmod and
        // start no user process. Running copies the peer binary so that the file itself can be
        // executed.
        switch (row.use) {
        case Use::Missing:
            return;
        case Use::Folder:
            ASSERT_TRUE(QDir().mkdir(path_));
            return;
        case Use::Running:
            ASSERT_TRUE(QFile::copy(test::PeerProgram(), path_));
            break;
        default:
            MakeFile(path_);
            break;
        }
        // As root the file is handed to the row's owner with its mode; otherwise only the mode
        // changes and this account stays the owner.
        if (root_) {
            ASSERT_TRUE(test::GiveTo(path_, AccountOf(row.owner), row.mode));
        } else {
            ASSERT_EQ(::chmod(QFile::encodeName(path_).constData(), row.mode), 0);
        }
        // Maps each active use to a peer mode and to the line the peer prints once it holds the
        // file. Nothing has no entry, so no user process starts for it.
        const struct {
            Use use;
            QStringList arguments;
            const char* ready;
        } starts[] = {
            {Use::HeldOpen, {QStringLiteral("hold"), path_}, "open"},
            {Use::Mapped, {QStringLiteral("map"), path_}, "mapped"},
            {Use::ReadLocked, {QStringLiteral("readlock"), path_}, "read-locked"},
            {Use::Running, {QStringLiteral("wait")}, "waiting"},
        };
        for (const auto& start : starts) {
            if (start.use == row.use) {
                // For Running, the copied file is itself the program, started in wait mode, so
                // path_ is the executable of a live process.
                const QString program = row.use == Use::Running ? path_ : test::PeerProgram();
                user_ = StartAs(row.user, program, start.arguments);
                // Waiting for the ready line keeps FileInUse from being asked before the peer
                // holds the file. On timeout, the peer's output joined by '|' goes into the
                // failure message.
                ASSERT_TRUE(user_->WaitForLine(QString::fromLatin1(start.ready)))
                    << user_->Lines().join(u'|').toStdString();
            }
        }
    }

    // The answer of FileInUse as the ordinary account.
    bool AskedAsOrdinary() const {
        if (!root_) {
            return FileInUse(path_);
        }
        // The peer runs as the Prober account and prints in-use or free. Anything else, including
        // no output, reads as false.
        PeerProcess prober =
            PeerProcess(QStringLiteral("setpriv"),
                        test::SetprivArguments(AccountOf(Who::Prober)) +
                            QStringList{test::PeerProgram(), QStringLiteral("inuse"), path_});
        EXPECT_EQ(prober.WaitForExit(), 0);
        return prober.Lines().value(0) == u"in-use";
    }

    // Evaluated once per fixture, it chooses everywhere between setpriv-wrapped and direct runs.
    const bool root_ = ::geteuid() == 0;
    test::TempDir dir_;
    QString path_;
    // Keeps the user process alive for the whole test; PeerProcess's destructor kills it at
    // teardown.
    std::unique_ptr<PeerProcess> user_;
};

TEST_P(FileInUseTable, AnswersWhatThisAccountCanSee) {
    Arrange();
    if (root_) {
        EXPECT_EQ(FileInUse(path_), GetParam().asRoot) << "as root";
    }
    EXPECT_EQ(AskedAsOrdinary(), GetParam().asOrdinary) << "as an ordinary account";
}

// The rows show that a missing file or a folder counts as in use, and that a file the asker cannot
// write counts as in use for that asker. The lambda names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Rows, FileInUseTable,
    ::testing::Values(
        InUseRow{"OwnFile", Who::Prober, 0644, Use::Nothing, Who::Prober, false, false},
        // A shared installation: the kernel would refuse this account a lease on it.
        InUseRow{"AnotherAccountsFileWritableThroughTheGroup", Who::Other, 0664, Use::Nothing,
                 Who::Other, false, false},
        // Root may write it, so root could replace it.
        InUseRow{"ReadOnlyFile", Who::Prober, 0444, Use::Nothing, Who::Prober, false, true},
        InUseRow{"AnotherAccountsFileWithoutGroupWrite", Who::Other, 0644, Use::Nothing, Who::Other,
                 false, true},
        InUseRow{"MissingFile", Who::Prober, 0644, Use::Missing, Who::Prober, true, true},
        InUseRow{"Folder", Who::Prober, 0755, Use::Folder, Who::Prober, true, true},
        InUseRow{"HeldOpenByOwnProcess", Who::Other, 0664, Use::HeldOpen, Who::Prober, true, true},
        // An ordinary account cannot see another account's descriptors: the known limit.
        InUseRow{"HeldOpenByAnotherAccount", Who::Other, 0664, Use::HeldOpen, Who::Other, true,
                 false},
        InUseRow{"MappedByOwnProcess", Who::Other, 0664, Use::Mapped, Who::Prober, true, true},
        InUseRow{"MappedByAnotherAccount", Who::Other, 0664, Use::Mapped, Who::Other, true, false},
        InUseRow{"RunningExecutableOfAnotherAccount", Who::Other, 0775, Use::Running, Who::Other,
                 true, true},
        // The product's convention makes any holder visible, on this machine or another.
        InUseRow{"ReadLockedByAnotherAccount", Who::Other, 0664, Use::ReadLocked, Who::Other, true,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain file is free, while a name that does not exist and the folder itself both count as in
// use.
TEST(FileInUseTest, FreeFileIsNotInUseMissingFileIs) {
    test::TempDir dir;
    EXPECT_FALSE(FileInUse(MakeFile(Folder(dir) + "free")));
    EXPECT_TRUE(FileInUse(Folder(dir) + "missing"));
    EXPECT_TRUE(FileInUse(Folder(dir)));
}

TEST(FileInUseTest, FileHeldOpenByAnotherProcessIsInUseUntilItExits) {
    test::TempDir dir;
    const QString path = MakeFile(Folder(dir) + "held");
    // The pipe makes the parent wait until the child has the file open before asking.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QFile held(path);
        held.open(QIODevice::ReadOnly);
        (void)!write(ready[1], "r", 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_TRUE(FileInUse(path));
    // Killing and reaping the child closes its descriptor, so the second ask must find the file
    // free.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(FileInUse(path));
    close(ready[0]);
    close(ready[1]);
}

TEST(FileInUseTest, TrueWhileAnotherProcessHoldsTheFileOrRunsIt) {
    test::TempDir dir;
    const QString path = MakeFile(Folder(dir) + QStringLiteral("Kormalva"));
    EXPECT_FALSE(FileInUse(path));

    PeerProcess holder({QStringLiteral("hold"), path});
    ASSERT_TRUE(holder.WaitForLine(QStringLiteral("open")));
    EXPECT_TRUE(FileInUse(path));
    // A running program's own executable.
    EXPECT_TRUE(FileInUse(test::PeerProgram()));

    // Closing standard input makes hold close the file and exit with 0, after which the file is
    // free again.
    holder.CloseInput();
    EXPECT_EQ(holder.WaitForExit(), 0);
    EXPECT_FALSE(FileInUse(path));
}

TEST(FileInUseTest, OwnOtherDescriptorCountsTheProbeItselfDoesNot) {
    test::TempDir dir;
    const QString path = MakeFile(Folder(dir) + QStringLiteral("Kormalva"));
    {
        QFile own(path);
        ASSERT_TRUE(own.open(QIODevice::ReadOnly));
        // An open QFile in this same process counts, so FileInUse does not ignore the calling
        // process.
        EXPECT_TRUE(FileInUse(path));
    }
    // Once the scope has closed the descriptor, the probe's own access must not leave the file
    // looking in use.
    EXPECT_FALSE(FileInUse(path));
}

} // namespace
} // namespace km
