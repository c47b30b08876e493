// The TLS front of the reference service: loopback only, TLS 1.2 or later,
// one request and one reply per connection, each connection in a thread of
// its own and bounded as a whole by the read time limit.
#pragma once

#include <string>

#include "testbed/service/refservice_config.h"
#include "testbed/service/request_handler.h"

// Serves until SIGTERM or SIGINT, then finishes the connections whose request
// is in and drops those still waiting for their client. Once per process.
// Writes "listening on ADDRESS:PORT" to standard output once ready. Returns 0 after a clean stop,
// or 1 with `error` set when it could not start.
int run_service(const refservice_config& cfg, service_context& ctx, std::string& error);
