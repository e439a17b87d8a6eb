#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <vector>

namespace km::test {

// A user and group id that no account of this machine uses, for running a case as an
// ordinary account. Different `nth` give different ids; the group is shared by all of them,
// as the group of a shared installation would be.
struct Account {
    uid_t uid;
    gid_t gid;
};
Account UnusedAccount(int nth);

// A member of a shared installation: an unused uid whose primary group is its own (an unused
// gid that no other member has) and that belongs to the shared group, UnusedAccount's group.
struct Member {
    uid_t uid;
    gid_t primary;
    gid_t shared;
};
Member UnusedMember(int nth);

// Empty when this process may start programs as another account and chown files to it;
// otherwise the reason why not (printed when a case is skipped).
QString WhyAccountsCannotSwitch();

// The setpriv arguments that run the program after them as the account, without
// supplementary groups.
QStringList SetprivArguments(const Account& account);
// The same for a member: its primary group, and the shared group as its only other group.
QStringList SetprivArguments(const Member& member);

// Starts the program as the account through setpriv and waits until setpriv has become the
// program; false when it did not start.
bool StartAs(QProcess& process, const Account& account, const QString& program,
             const QStringList& arguments);

// Lets this process act as the account (effective ids and no supplementary groups) until
// destroyed, so a program's logic meets the kernel's permission checks an ordinary user
// meets. Needs root.
class ActingAs {
public:
    explicit ActingAs(const Account& account);
    // As a member: its primary group, and the shared group as supplementary group.
    explicit ActingAs(const Member& member);
    ~ActingAs();
    ActingAs(const ActingAs&) = delete;
    ActingAs& operator=(const ActingAs&) = delete;
    bool ok() const { return ok_; }

private:
    void Switch(uid_t uid, gid_t gid, const std::vector<gid_t>& groups);

    std::vector<gid_t> groups_;
    bool ok_ = false;
};

// Gives the path to the account and group (chown) and sets its mode; false on failure.
bool GiveTo(const QString& path, const Account& account, unsigned mode);

} // namespace km::test
