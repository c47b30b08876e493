// service.conf: the reference service's own settings, an INI file with one
// [service] section.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint16_t kDefaultServicePort = 8090;

struct refservice_config
{
    std::string listen = "127.0.0.1";
    uint16_t port = kDefaultServicePort;
    unsigned char key[16] = {};
    std::string cert_file;
    std::string key_file;
    std::string database;
    std::string outbox;
    int64_t code_lifetime_seconds = 3600;
    int max_tries = 5;
    int read_timeout_seconds = 10;

    refservice_config() = default;
    refservice_config(const refservice_config&) = default;
    refservice_config& operator=(const refservice_config&) = default;
    ~refservice_config();
};

// Reads `path`; relative file names are taken from the folder of `path`.
// Returns 0, or -1 with `error` naming the file, line and setting.
int load_refservice_config(const std::string& path, refservice_config& out, std::string& error);
