// Looks a name up in private mount and network namespaces where the only name
// server takes every question and never answers, and prints what happened.
// A program of its own, so the look-up starts in a fresh process.
//
//   lookup_probe DIR TIMEOUT_SECONDS CANCEL_AFTER_MS
//
// DIR holds the resolv.conf and nsswitch.conf to put in place, and receives
// the trace. Prints one line:
//   setup STEP ERRNO
//   result R why W ms ELAPSED query 0|1 resolving 0|1 seconds S
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/exchange_control.h"
#include "service/exchanges.h"
#include "service/settings.h"
#include "trace/trace.h"

namespace {

// A name that no hosts file holds, so only the name server could answer.
const char kUnknownHost[] = "unlock-service.lumora.test";

int setup_failed(const char* step)
{
    std::printf("setup %s %d\n", step, errno);
    return 0;
}

bool bring_loopback_up()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

bool bind_file(const std::string& from, const char* onto)
{
    return mount(from.c_str(), onto, nullptr, MS_BIND, nullptr) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: lookup_probe DIR TIMEOUT_SECONDS CANCEL_AFTER_MS\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int cancel_after_ms = std::atoi(argv[3]);
    service_config config;
    config.timeout_seconds = std::atoi(argv[2]);
    set_service_config(config);
    set_trace_file(dir + "/trace.log");

    if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return setup_failed("unshare");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return setup_failed("mount-private");
    if (!bind_file(dir + "/resolv.conf", "/etc/resolv.conf") ||
        !bind_file(dir + "/nsswitch.conf", "/etc/nsswitch.conf"))
        return setup_failed("bind-mount");
    if (!bring_loopback_up())
        return setup_failed("loopback");
    int server = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return setup_failed("name-server");

    bool only_resolving = true;
    int last_seconds = -1;
    set_exchange_progress([&](exchange_stage stage, int seconds) {
        only_resolving = only_resolving && stage == exchange_stage::resolving;
        last_seconds = seconds;
    });
    std::thread canceller;
    if (cancel_after_ms > 0) {
        canceller = std::thread([cancel_after_ms] {
            std::this_thread::sleep_for(std::chrono::milliseconds(cancel_after_ms));
            service_cancel();
        });
    }
    const auto start = std::chrono::steady_clock::now();
    const int result = resolve_service_host(kUnknownHost, 8090);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    const wait_end why = last_wait_end();
    if (canceller.joinable())
        canceller.join();
    set_exchange_progress({});
    char query[512];
    const bool query_seen = recv(server, query, sizeof query, MSG_DONTWAIT) > 0;
    close(server);
    std::printf("result %d why %d ms %lld query %d resolving %d seconds %d\n", result,
                static_cast<int>(why), static_cast<long long>(elapsed.count()), query_seen ? 1 : 0,
                only_resolving ? 1 : 0, last_seconds);
    return 0;
}
