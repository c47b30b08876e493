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
    std::printf("Usage: %s [--config FILE]\n"
                "Unlocks a USB PKI token whose user PIN is blocked.\n"
                "\n"
                "  --config FILE  read the settings from FILE instead of\n"
                "                 $XDG_CONFIG_HOME/korvan-lumora/korvan-lumora.conf or\n"
                "                 /etc/xdg/korvan-lumora/korvan-lumora.conf\n"
                "  --help         show this help and exit\n"
                "  --version      show the version and exit\n",
                program);
}

} // namespace

int main(int argc, char** argv)
{
    // Before any secret can reach memory.
    platform::DisableCoreDumps();
    std::setlocale(LC_ALL, "");

    // Answered before any window system is needed.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--config") == 0) {
            ++i;
        } else if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintUsage("korvan-lumora");
            return 0;
        } else if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("korvan-lumora %s\n", LUMORA_VERSION);
            return 0;
        }
    }

    QApplication application(argc, argv);
    platform::InstallTranslations();
    const CommandLine commandLine = ParseCommandLine(QApplication::arguments());
    if (!commandLine.error.empty()) {
        std::fprintf(stderr, "korvan-lumora: %s (try --help)\n", commandLine.error.c_str());
        return 2;
    }
    CLumoraApp theApp;
    return theApp.InitInstance(commandLine);
}
