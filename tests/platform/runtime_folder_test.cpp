/*
 * Tests RuntimeFolder under different XDG_RUNTIME_DIR settings. The folder kormalva/ is made under
 * the directory with mode 0700, and the same path comes back on a second call. Without the
 * variable, a /tmp folder named by the effective uid is used. Folders open to others, links, and
 * folders owned by another user raise Error with a matching message. RuntimeDirOverride sets the
 * variable for one test.
 */
#include "platform/runtime_folder.h"
#include "shared/error.h"
#include "support/temp_dir.h"

#include <QFile>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace km {
namespace {

// Points XDG_RUNTIME_DIR elsewhere (or removes it) for one test.
class RuntimeDirOverride {
public:
    explicit RuntimeDirOverride(const char* value) {
        // The old value is saved only if it was set; when it was unset, the destructor restores
        // nothing.
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
            saved_ = old;
        }
        if (value != nullptr) {
            setenv("XDG_RUNTIME_DIR", value, 1);
        } else {
            unsetenv("XDG_RUNTIME_DIR");
        }
    }
    ~RuntimeDirOverride() {
        if (saved_) {
            setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        }
    }

private:
    std::optional<std::string> saved_;
};

// Returns the Error's text, or no error when the call succeeded, so that HasSubstr can match
// either case.
std::string ErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    }
    return "no error";
}

TEST(RuntimeFolderTest, CreatesAPrivateFolderInTheRuntimeDirectory) {
    test::TempDir base;
    RuntimeDirOverride env(base.path().c_str());
    const QString folder = RuntimeFolder();
    EXPECT_EQ(folder, QString::fromStdString(base.folder()) + QStringLiteral("kormalva/"));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(RuntimeFolder(), folder);
}

TEST(RuntimeFolderTest, WithoutRuntimeDirectoryUsesAFolderNamedForTheUser) {
    RuntimeDirOverride env(nullptr);
    EXPECT_EQ(RuntimeFolder(), QStringLiteral("/tmp/kormalva-%1/").arg(::geteuid()));
}

TEST(RuntimeFolderTest, RefusesFoldersOpenToOthers) {
    test::TempDir base;
    RuntimeDirOverride env(base.path().c_str());
    // A base at 0755 is refused. Once the base is 0700, a kormalva folder with group access is
    // refused too.
    ASSERT_EQ(::chmod(base.path().c_str(), 0755), 0);
    EXPECT_THAT(ErrorOf([] { RuntimeFolder(); }), testing::HasSubstr("open to other users"));

    ASSERT_EQ(::chmod(base.path().c_str(), 0700), 0);
    const std::string own = base.folder() + "kormalva";
    ASSERT_EQ(::mkdir(own.c_str(), 0770), 0);
    // chmod follows mkdir because the umask may strip group bits from the 0770 passed to mkdir.
    ASSERT_EQ(::chmod(own.c_str(), 0770), 0);
    EXPECT_THAT(ErrorOf([] { RuntimeFolder(); }), testing::HasSubstr("open to other users"));
}

TEST(RuntimeFolderTest, RefusesFoldersOfAnotherUserAndLinks) {
    test::TempDir base;
    RuntimeDirOverride env(base.path().c_str());
    const std::string own = base.folder() + "kormalva";
    test::TempDir elsewhere;
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), own.c_str()), 0);
    EXPECT_THAT(ErrorOf([] { RuntimeFolder(); }), testing::HasSubstr("is not a folder"));

    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give a folder away";
    }
    ASSERT_EQ(::unlink(own.c_str()), 0);
    ASSERT_EQ(::mkdir(own.c_str(), 0700), 0);
    ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
    EXPECT_THAT(ErrorOf([] { RuntimeFolder(); }), testing::HasSubstr("belongs to another user"));

    ASSERT_EQ(::chown(base.path().c_str(), 65534, 65534), 0);
    EXPECT_THAT(ErrorOf([] { RuntimeFolder(); }), testing::HasSubstr("belongs to another user"));
    // Returns the base to root before TempDir removes it.
    ASSERT_EQ(::chown(base.path().c_str(), 0, 0), 0);
}

} // namespace
} // namespace km
