// lumora-unlock-service: the reference unlock service and its demo setup.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <string>

#include "testbed/service/demo_setup.h"
#include "testbed/service/refservice_config.h"
#include "testbed/service/request_handler.h"
#include "testbed/service/service_store.h"
#include "testbed/service/tls_server.h"

namespace {

// Printed to stderr after a usage error and to stdout for --help or -h.
constexpr const char* kUsage =
    "usage: lumora-unlock-service init-demo DIR [--force] [--module PATH]\n"
    "       lumora-unlock-service serve --config FILE [--port N]\n"
    "\n"
    "init-demo  writes a demo setup into DIR: certificates, service key, service and\n"
    "           tool settings, token emulator state\n"
    "serve      runs the service on 127.0.0.1 (TLS); --port overrides the configured\n"
    "           port, 0 picks a free one\n";

int usage(const char* problem)
{
    if (problem)
        std::fprintf(stderr, "lumora-unlock-service: %s\n", problem);
    std::fputs(kUsage, stderr);
    // Exit status 2 marks a usage error; failures while running return 1.
    return 2;
}

int run_init_demo(int argc, char** argv)
{
    demo_options options;
    // Options start at index 2; argv[1] is the command.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--force")
            options.force = true;
        else if (arg == "--module" && i + 1 < argc)
            options.module = argv[++i];
        else if (!arg.empty() && arg[0] != '-' && options.dir.empty())
            options.dir = arg;
        else
            return usage(("unexpected argument " + arg).c_str());
    }
    if (options.dir.empty())
        return usage("init-demo needs a folder");
    std::string error;
    if (init_demo(options, stdout, error) != 0) {
        std::fprintf(stderr, "lumora-unlock-service: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

int run_serve(int argc, char** argv)
{
    std::string config_path;
    long port = -1;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--config" && i + 1 < argc) {
            config_path = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            char* end = nullptr;
            const char* text = argv[++i];
            // strtol with base 10; the checks below refuse empty text, trailing characters and
            // values outside 0 to 65535, so "80x" and "70000" both fail.
            port = std::strtol(text, &end, 10);
            if (!*text || *end || port < 0 || port > 65535)
                return usage("--port needs a number from 0 to 65535");
        } else {
            return usage(("unexpected argument " + arg).c_str());
        }
    }
    if (config_path.empty())
        return usage("serve needs --config FILE");

    refservice_config cfg;
    std::string error;
    // A configuration that fails to load ends the run before the store is opened.
    if (load_refservice_config(config_path, cfg, error) != 0) {
        std::fprintf(stderr, "lumora-unlock-service: %s\n", error.c_str());
        return 1;
    }
    // -1 means no --port was given, keeping the configured port; 0, which asks for a free port, is
    // passed on.
    if (port >= 0)
        cfg.port = static_cast<uint16_t>(port);
    // `store` lives in this frame while run_service uses it through ctx.store.
    service_store store;
    if (open_store(cfg.database, store, error) != 0) {
        std::fprintf(stderr, "lumora-unlock-service: %s\n", error.c_str());
        return 1;
    }
    service_context ctx;
    ctx.key = cfg.key;
    ctx.rules.lifetime_seconds = cfg.code_lifetime_seconds;
    ctx.rules.max_wrong_tries = cfg.max_tries;
    ctx.store = &store;
    ctx.outbox = cfg.outbox;
    ctx.console = stdout;
    if (run_service(cfg, ctx, error) != 0) {
        std::fprintf(stderr, "lumora-unlock-service: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Each log line reaches a pipe at once, so a watcher sees "listening" in time.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // With no command, only the usage text is printed, with status 2.
    if (argc < 2)
        return usage(nullptr);
    // Exceptions from building strings or from the commands end in status 1 with their message.
    try {
        std::string command = argv[1];
        if (command == "init-demo")
            return run_init_demo(argc, argv);
        if (command == "serve")
            return run_serve(argc, argv);
        // Help goes to stdout with status 0, unlike a usage error.
        if (command == "--help" || command == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        return usage(("unknown command " + command).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumora-unlock-service: %s\n", e.what());
        return 1;
    }
}
