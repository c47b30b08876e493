/*
 * This is the entry point. It turns off core dumps, sets the locale and line-buffered standard
 * output, and answers --help, --version and --check-config from the raw arguments before any
 * window system starts. Only a normal start builds the QApplication, installs translations, parses
 * the arguments Qt leaves and hands them to CLumoraApp. Exit status 2 means the arguments could
 * not be used.
 */
#include <clocale>
#include <cstdio>
#include <cstring>

#include <QApplication>

#include "app/lumora_app.h"
#include "platform/instance_guard.h"
#include "platform/language.h"

namespace {

void PrintUsage(const char* program)
{
    std::printf("Usage: %s [--config FILE] [--check-config]\n"
                "Unlocks a USB PKI token whose user PIN is blocked.\n"
                "\n"
                "  --config FILE   read the settings from FILE instead of\n"
                "                  $XDG_CONFIG_HOME/korvan-lumora/korvan-lumora.conf or\n"
                "                  /etc/xdg/korvan-lumora/korvan-lumora.conf\n"
                "  --check-config  read the settings, say whether they can be used, exit\n"
                "  --help          show this help and exit\n"
                "  --version       show the version and exit\n",
                program);
}

} // namespace

int main(int argc, char** argv)
{
    // Before any secret can reach memory.
    platform::DisableCoreDumps();
    std::setlocale(LC_ALL, "");
    // A log file or pipe watched while the window is up gets each line as it is written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // Answered before any window system is needed.
    bool checkOnly = false;
    // This first pass looks only for the options that end early. The value after --config is
    // skipped, so a file named --version is not taken as an option. Unknown arguments are left for
    // ParseCommandLine to report.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0) {
            ++i;
        } else if (std::strcmp(argv[i], "--check-config") == 0) {
            checkOnly = true;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage("korvan-lumora");
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("korvan-lumora %s\n", LUMORA_VERSION);
            return 0;
        }
    }

    if (checkOnly) {
        // No QApplication exists on this path, so the list is built straight from argv. The
        // program name comes first, as ParseCommandLine expects.
        QStringList arguments;
        for (int i = 0; i < argc; ++i)
            arguments << QString::fromLocal8Bit(argv[i]);
        const CommandLine commandLine = ParseCommandLine(arguments);
        if (!commandLine.error.empty()) {
            std::fprintf(stderr, "korvan-lumora: %s (try --help)\n", commandLine.error.c_str());
            return 2;
        }
        return CheckSettingsFile(commandLine);
    }

    QApplication application(argc, argv);
    platform::InstallTranslations();
    // Qt has already removed its own options from this list, so only the program's options are
    // checked.
    const CommandLine commandLine = ParseCommandLine(QApplication::arguments());
    if (!commandLine.error.empty()) {
        std::fprintf(stderr, "korvan-lumora: %s (try --help)\n", commandLine.error.c_str());
        return 2;
    }
    CLumoraApp theApp;
    return theApp.InitInstance(commandLine);
}
