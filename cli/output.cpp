/*
 * Duplicates descriptor 1 to a number of at least 3, marked close-on-exec, and wraps it as the
 * results stream. It then points descriptor 1 at /dev/null. If the duplicate or the stream fails,
 * results stay on stdout.
 */
#include "cli/output.h"

#include <fcntl.h>
#include <unistd.h>

namespace cli {
namespace {

std::FILE* g_out = nullptr;

} // namespace

void SeparateResultsFromDiagnostics()
{
    // Flushed first so nothing already buffered ends up in /dev/null.
    std::fflush(stdout);
    const int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept < 0)
        return;
    g_out = fdopen(kept, "w");
    if (g_out == nullptr) {
        close(kept);
        return;
    }
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
}

std::FILE* Out()
{
    return g_out != nullptr ? g_out : stdout;
}

} // namespace cli
