// Files that hold secrets (codes, registrations, traces) are for their owner
// alone, even when an earlier run or another program made them wider.
#pragma once

namespace platform {

// Takes every group and other permission away from the open file `fd`.
// Returns 0, or an errno value when the mode could not be read or changed.
int KeepToOwner(int fd);

} // namespace platform
