// How the channel and the name look-up wait: bounded by the time limit,
// ended early by service_cancel(), and reporting progress on the way.
#pragma once

#include <chrono>
#include <functional>

#include "service/exchange_control.h"

using wait_clock = std::chrono::steady_clock;

enum class wait_outcome {
    ready,      // the descriptor is ready (or has an error to report)
    time_limit, // the deadline passed
    cancelled,  // service_cancel() ended the wait
    failed,     // poll itself failed
};

// Starts an exchange or a look-up: forgets why the last one ended, restarts
// the seconds and takes up the progress callback in force.
void begin_exchange();
// Tells the front end that `stage` begins.
void enter_stage(exchange_stage stage);
// Records why the exchange or look-up ends without its answer.
void set_wait_end(wait_end why);

// The end of a wait that starts now: timeout_seconds of the service settings.
wait_clock::time_point wait_deadline();

// Waits until `fd` is ready for `events`, the deadline passes or the wait is
// cancelled. A time limit or a cancellation is recorded as the wait's end and
// traced with the stage it stopped.
wait_outcome wait_ready(int fd, short events, wait_clock::time_point deadline);

// How long a wait that cannot watch the wake-up goes without looking at a cancel.
inline constexpr std::chrono::milliseconds kCancelCheck{10};

// Like wait_ready, for something no descriptor tells of: `wait_for` waits at
// most the time it is given and says whether the thing is done. A cancel is
// seen within kCancelCheck, or at once when a signal interrupts `wait_for`.
wait_outcome wait_done(const std::function<bool(std::chrono::milliseconds)>& wait_for,
                       wait_clock::time_point deadline);
