// Watching, cancelling and explaining the network waits of the exchanges, so a
// front end can show progress, let the user give up, and say why a step failed.
// The result numbers of the exchanges do not change: this only adds the why.
#pragma once

#include <functional>

// Why the last exchange (or look-up) of this process ended without its answer.
enum class wait_end {
    none,           // no wait failed (or no exchange yet)
    no_endpoint,    // no service endpoint kept yet: no registration in this run
    name_not_found, // the host name did not resolve
    refused,        // the connection was refused or the host is unreachable
    time_limit,     // timeout_seconds passed in a look-up, connect, handshake, read or write
    peer_closed,    // the service closed the connection before a whole reply, or mid-handshake
    tls_failed,     // the handshake failed: identity not verified or no common protocol
    cancelled,      // service_cancel() ended the wait
};

// What an exchange is doing now.
enum class exchange_stage {
    resolving,
    connecting,
    handshake,
    sending,
    waiting_reply,
};

// Called on the thread that runs the exchange: when a stage begins and about
// once a second while it waits. `seconds`: whole seconds since the exchange
// (or look-up) began.
using exchange_progress = std::function<void(exchange_stage stage, int seconds)>;

// Installs the progress callback for later exchanges; an empty one removes it.
void set_exchange_progress(exchange_progress callback);

// Ends the network wait in progress at once, and every later one until
// service_cancel_reset(), as cancelled. Safe from any thread and from a
// signal handler.
void service_cancel();
// Allows waits again; a front end calls it before it starts a step.
void service_cancel_reset();
bool service_cancelled();

// Why the last exchange or look-up ended without its answer; wait_end::none
// after one that succeeded. Each exchange and look-up resets it when it starts.
wait_end last_wait_end();
