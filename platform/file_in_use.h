#pragma once

#include <QString>

namespace km {

// True when this account cannot have the file for writing now:
// - it is missing, or this account may not write it (permissions, read-only file system);
// - it is a running executable (the kernel refuses the write open);
// - someone holds a POSIX record lock on it that a write lock would conflict with; the
//   product keeps a shared one on its executable while it runs, and NFS and SMB forward such
//   locks to the server, so a process on another machine is seen too;
// - a process this account can see under /proc (its own and, for root, every account's)
//   holds it open or maps it.
// A process of an account this one cannot see that keeps no lock goes unnoticed. Takes no
// lease, so no signal can reach the program; holds the file open for writing only for an
// instant (nobody can start it meanwhile); asks no other network file system's server.
bool FileInUse(const QString& path);

} // namespace km
