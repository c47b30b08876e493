// The whole reply path of the unlock exchange against a scripted peer.
//
// A program that links reply_path.cpp replaces the four TLS calls the channel
// makes (SSL_connect, SSL_write, SSL_read, SSL_get_error) with its own: the
// definitions in the program take precedence over the shared TLS library's.
// So the real request_unlock_apdu, ssl_init, ssl_recv, parse_service_reply and
// ssl_close run over a real loopback connection, and the bytes the reply read
// returns come from a script instead of a TLS server.
//
// A script is a list of records. Each record is a two-byte big-endian length
// and that many bytes (fewer when the input ends); one SSL_read returns at most
// one record, as TLS does. Two lengths are markers with no bytes behind them:
// kWouldBlock makes one read ask to be retried when the socket is readable,
// kReadFails makes the read fail. After the last record the peer has closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr unsigned kWouldBlock = 0xFFFF;
inline constexpr unsigned kReadFails = 0xFFFE;
// The capacity the unlock step gives for the unlock command.
inline constexpr int kUnlockCommandCapacity = 100;

inline void append_marker(std::string& script, unsigned marker)
{
    script += static_cast<char>(marker >> 8);
    script += static_cast<char>(marker & 0xFF);
}

// Adds `bytes` as one record; longer texts go in as several.
inline void append_record(std::string& script, std::string_view bytes)
{
    constexpr size_t kLargest = kReadFails - 1;
    do {
        std::string_view part = bytes.substr(0, kLargest);
        append_marker(script, static_cast<unsigned>(part.size()));
        script.append(part);
        bytes.remove_prefix(part.size());
    } while (!bytes.empty());
}

// Listens on 127.0.0.1 and makes it the service endpoint. Call once before the
// first check; returns 0, or -1.
int start_scripted_peer();

// Runs request_unlock_apdu against `script` with a destination of exactly
// kUnlockCommandCapacity bytes; returns what went wrong, empty when nothing.
std::string check_reply_path(const uint8_t* script, size_t size);
