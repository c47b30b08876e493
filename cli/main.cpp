// korvan-lumora-cli: the unlock workflow from a terminal or a script.
#include <clocale>
#include <cstdio>
#include <string>

#include "cli/cli_options.h"
#include "cli/cli_run.h"
#include "cli/exit_status.h"
#include "cli/interrupt.h"
#include "cli/output.h"
#include "platform/instance_guard.h"

namespace {

// The --help text, printed before standard output is redirected; it should match what
// ParseCliArguments accepts.
void PrintUsage()
{
    std::fputs(
        "Usage: korvan-lumora-cli [--config FILE] [--json] status\n"
        "       korvan-lumora-cli [--config FILE] [--json] register\n"
        "       korvan-lumora-cli [--config FILE] [--json] unlock [--code CODE] [--pin-fd N]\n"
        "       korvan-lumora-cli --help | --version\n"
        "Unlocks a USB PKI token whose user PIN is blocked, with a service code from the\n"
        "help desk.\n"
        "\n"
        "  status         show the token module, the token, its certificate and whether\n"
        "                 its user PIN is locked\n"
        "  register       step 1: register the token with the unlock service\n"
        "  unlock         step 2: unlock the token with the service code and set a new PIN\n"
        "  --config FILE  read the settings from FILE instead of\n"
        "                 $XDG_CONFIG_HOME/korvan-lumora/korvan-lumora.conf or\n"
        "                 /etc/xdg/korvan-lumora/korvan-lumora.conf\n"
        "  --json         print one JSON object for the run on standard output\n"
        "  --code CODE    the six-character service code (asked for when not given)\n"
        "  --pin-fd N     read the new PIN from file descriptor N instead of asking\n"
        "                 twice on the terminal\n"
        "  --help         show this help and exit\n"
        "  --version      show the version and exit\n"
        "\n"
        "The exit statuses are listed in korvan-lumora-cli(1).\n",
        stdout);
}

} // namespace

// The order matters. Core dumps are disabled first, then the locale is set, and the signal
// handlers are installed before anything can block. Parsing comes next. Usage errors, help and
// version finish on the ordinary streams. Only a real run redirects standard output, and that must
// happen before Run so its results reach the kept stream.
int main(int argc, char** argv)
{
    // Before any secret can reach memory.
    platform::DisableCoreDumps();
    // The environment's locale supplies the character set that LocaleToUtf8 reads through
    // nl_langinfo.
    std::setlocale(LC_ALL, "");
    cli::InstallInterruptHandlers();
    const cli::CliOptions options = cli::ParseCliArguments(argc, argv);
    if (!options.error.empty()) {
        std::fprintf(stderr, "korvan-lumora-cli: %s (try --help)\n", options.error.c_str());
        // With --json this also prints the usage-error object; the exit status is the usage one
        // either way.
        cli::PrintUsageError(options);
        return cli::kExitUsage;
    }
    if (options.help) {
        PrintUsage();
        return cli::kExitOk;
    }
    if (options.version) {
        std::printf("korvan-lumora-cli %s\n", LUMORA_VERSION);
        return cli::kExitOk;
    }
    cli::SeparateResultsFromDiagnostics();
    return cli::Run(options);
}
