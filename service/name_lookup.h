// The service host's address, looked up within the time limit of the
// settings; service_cancel() ends the wait.
#pragma once

#include <netinet/in.h>

// Returns true with the first IPv4 address of `host` as dotted text in `text`.
// Otherwise records why (name not found, time limit, cancelled).
bool lookup_ipv4(const char* host, char (&text)[INET_ADDRSTRLEN]);
