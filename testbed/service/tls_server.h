// The TLS front of the reference service: loopback only, TLS 1.2 or later,
// one request and one reply per connection, one connection at a time.
#pragma once

#include <string>

#include "testbed/service/refservice_config.h"
#include "testbed/service/request_handler.h"

// Serves until SIGTERM or SIGINT. Writes "listening on ADDRESS:PORT" to
// standard output once ready. Returns 0 after a clean stop, or 1 with `error`
// set when it could not start.
int run_service(const refservice_config& cfg, service_context& ctx, std::string& error);
