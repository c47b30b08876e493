// One running instance per user: the instance guard (a lock held for the life
// of the first instance), the folder it and the instance marker live in, and
// the checks on local peers. Free of Qt, so every front end can share it.
#pragma once

#include <string>
#include <sys/types.h>

namespace platform {

inline constexpr const char* kInstanceGuardName = "5E0B7A13_2F64_4C8D_9A1E_C3D48F6B2A07";

enum class GuardState {
    First,          // this process holds the guard
    AlreadyRunning, // another process holds it
    Refused,        // the guard's folder or file is not safely ours: run no instance
};

// The folder that holds the guard and the marker: $XDG_RUNTIME_DIR when it
// names an absolute folder, else PrivateRuntimeDir($TMPDIR, by default /tmp).
struct RuntimeDir
{
    std::string path;  // empty when refused
    std::string error; // why it was refused
};
RuntimeDir InstanceRuntimeDir();

// `base`/korvan-lumora-<uid>: created 0700 if missing, then refused unless it
// is a real folder (not a link) of this user that nobody else may enter.
RuntimeDir PrivateRuntimeDir(const std::string& base);

// Where the guard lives: <runtime folder>/<kInstanceGuardName>.lock; empty when
// the runtime folder is refused.
std::string InstanceGuardPath();

// Takes the guard for the rest of the process's life (the lock dies with the
// process). A lock file that cannot be opened does not stop the program.
// `why`, if given, is set to the reason of a refusal.
GuardState AcquireInstanceGuard(std::string* why = nullptr);
// The same on the lock file `path`; `checkOwner`: refuse a file of another user.
GuardState AcquireInstanceGuardAt(const std::string& path, bool checkOwner);

// Writes `name` (a program's name) into the guard file once this process holds
// the guard, so that a later start of either front end can say who holds it.
void RecordGuardHolder(const std::string& name);
// What each front end records.
inline constexpr const char* kWindowHolder = "korvan-lumora";
inline constexpr const char* kCommandLineHolder = "korvan-lumora-cli";
// The name the holder wrote; empty when none was written or the file is unreadable.
std::string GuardHolder();

// Where the main window of the program named `exeBaseName` listens:
// <runtime folder>/<exeBaseName>; empty when the runtime folder is refused.
std::string InstanceMarkerFile(const std::string& exeBaseName);

// True when the process at the other end of the connected local socket `fd`
// runs as this process's user.
bool PeerIsSameUser(int fd);

// Keeps secrets out of core files: no core dump, and no ptrace attach by
// other processes of the same user.
void DisableCoreDumps();

} // namespace platform
