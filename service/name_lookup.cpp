#include "service/name_lookup.h"

#include <atomic>
#include <cstdint>
#include <new>
#include <string>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "service/waits.h"

namespace {

// One look-up handed to the resolver's threads. A look-up we give up on may
// still be running there, writing into `request`; so this lives on the heap
// until both the caller and the resolver's notification are done with it.
struct lookup_request
{
    gaicb request{}; // first: the resolver's queue points at it
    addrinfo hints{};
    std::string host;
    int finished = -1;           // an eventfd, written when the resolver is done
    std::atomic<int> holders{2}; // the caller and the notification

    lookup_request() = default;
    lookup_request(const lookup_request&) = delete;
    lookup_request& operator=(const lookup_request&) = delete;
    ~lookup_request()
    {
        if (request.ar_result)
            freeaddrinfo(request.ar_result);
        if (finished >= 0)
            close(finished);
    }
};

void release(lookup_request* lookup)
{
    if (lookup->holders.fetch_sub(1) == 1)
        delete lookup;
}

// Runs on a thread of the resolver's own once it has finished with the request.
void on_finished(sigval value)
{
    auto* lookup = static_cast<lookup_request*>(value.sival_ptr);
    const uint64_t one = 1;
    // Should it fail, the caller's wait ends at the time limit instead.
    ssize_t ignored = write(lookup->finished, &one, sizeof one);
    static_cast<void>(ignored);
    release(lookup);
}

} // namespace

bool lookup_ipv4(const char* host, char (&text)[INET_ADDRSTRLEN])
{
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
    lookup->finished = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (lookup->finished < 0) {
        delete lookup;
        set_wait_end(wait_end::name_not_found);
        return false;
    }

    sigevent notify{};
    notify.sigev_notify = SIGEV_THREAD;
    notify.sigev_notify_function = on_finished;
    notify.sigev_value.sival_ptr = lookup;
    gaicb* list[] = {&lookup->request};
    if (getaddrinfo_a(GAI_NOWAIT, list, 1, &notify) != 0) {
        // The request may be queued all the same, and a notification may or
        // may not follow: never free it here.
        release(lookup);
        set_wait_end(wait_end::name_not_found);
        return false;
    }

    const wait_outcome outcome = wait_ready(lookup->finished, POLLIN, wait_deadline());
    if (outcome != wait_outcome::ready) {
        // A request taken off the queue before it ran gets no notification.
        if (gai_cancel(&lookup->request) == EAI_CANCELED)
            release(lookup);
        release(lookup);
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
    release(lookup);
    if (!found)
        set_wait_end(wait_end::name_not_found);
    return found;
}
