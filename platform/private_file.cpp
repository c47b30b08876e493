/*
 * Narrows an open file's mode to owner-only, calling fchmod only when group or other bits are set.
 */
#include "platform/private_file.h"

#include <cerrno>
#include <sys/stat.h>

namespace platform {

int KeepToOwner(int fd)
{
    struct stat info = {};
    if (fstat(fd, &info) != 0)
        return errno;
    if ((info.st_mode & 077) != 0 && fchmod(fd, 0600) != 0)
        return errno;
    return 0;
}

} // namespace platform
