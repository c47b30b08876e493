#include "service/name_lookup.h"

#include <cerrno>
#include <chrono>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include "service/waits.h"

namespace {

// One look-up handed to the resolver's threads. A look-up we give up on may
// still be running there, writing into `request`; so this lives on the heap
// until the resolver is done with it.
struct lookup_request
{
    gaicb request{}; // first: the resolver's queue points at it
    addrinfo hints{};
    std::string host;

    lookup_request() = default;
    lookup_request(const lookup_request&) = delete;
    lookup_request& operator=(const lookup_request&) = delete;
    ~lookup_request()
    {
        if (request.ar_result)
            freeaddrinfo(request.ar_result);
    }
};

// Waits up to `slice` for the resolver to finish with `lookup`. Its result is
// stored last, after the addresses, and the resolver touches nothing of
// ours after that.
bool finished_within(lookup_request& lookup, std::chrono::milliseconds slice)
{
    const gaicb* list[] = {&lookup.request};
    const auto count = slice.count() < 0 ? 0 : slice.count();
    const timespec wait{static_cast<time_t>(count / 1000),
                        static_cast<long>(count % 1000) * 1000000};
    // Its own result says nothing more: time up, a signal, or one already done.
    (void)gai_suspend(list, 1, &wait);
    return gai_error(&lookup.request) != EAI_INPROGRESS;
}

// Look-ups given up on while the resolver was still on them; freed by a later
// look-up once the resolver has let go, so waiting never needs a thread of
// its own to be told.
std::mutex g_abandoned_mutex;
std::vector<lookup_request*> g_abandoned;

void abandon(lookup_request* lookup)
{
    // A request taken off the queue before it ran is the resolver's no more.
    if (gai_cancel(&lookup->request) != EAI_NOTCANCELED &&
        finished_within(*lookup, std::chrono::milliseconds(0))) {
        delete lookup;
        return;
    }
    const std::lock_guard<std::mutex> lock(g_abandoned_mutex);
    g_abandoned.push_back(lookup);
}

void free_finished_abandoned()
{
    const std::lock_guard<std::mutex> lock(g_abandoned_mutex);
    std::erase_if(g_abandoned, [](lookup_request* lookup) {
        if (!finished_within(*lookup, std::chrono::milliseconds(0)))
            return false;
        delete lookup;
        return true;
    });
}

} // namespace

bool lookup_ipv4(const char* host, char (&text)[INET_ADDRSTRLEN])
{
    free_finished_abandoned();
    auto* lookup = new (std::nothrow) lookup_request;
    if (!lookup) {
        set_wait_end(wait_end::name_not_found);
        return false;
    }
    lookup->host = host;
    lookup->hints.ai_family = AF_INET;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->request.ar_name = lookup->host.c_str();
    lookup->request.ar_request = &lookup->hints;

    // No notification: a thread made for each answer costs more than the
    // look-up of a name in the hosts file.
    sigevent notify{};
    notify.sigev_notify = SIGEV_NONE;
    gaicb* list[] = {&lookup->request};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &notify) != 0) {
        // The request may be queued all the same: never free it here.
        abandon(lookup);
        set_wait_end(wait_end::name_not_found);
        return false;
    }

    const wait_outcome outcome = wait_done(
        [lookup](std::chrono::milliseconds slice) { return finished_within(*lookup, slice); },
        wait_deadline());
    if (outcome != wait_outcome::ready) {
        abandon(lookup);
        if (outcome == wait_outcome::failed)
            set_wait_end(wait_end::name_not_found);
        return false;
    }

    bool found = false;
    const addrinfo* first = lookup->request.ar_result;
    if (gai_error(&lookup->request) == 0 && first && first->ai_family == AF_INET) {
        const auto* addr = reinterpret_cast<const sockaddr_in*>(first->ai_addr);
        found = inet_ntop(AF_INET, &addr->sin_addr, text, sizeof text) != nullptr;
    }
    delete lookup;
    if (!found)
        set_wait_end(wait_end::name_not_found);
    return found;
}
