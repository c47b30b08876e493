// The tool's settings file (INI) and the service configuration it yields.
#pragma once

#include <map>
#include <string>

struct service_config
{
    std::string host;             // no default; also the name the certificate must carry
    std::string key;              // exactly 32 hexadecimal digits
    std::string ca_file;          // empty: the system trust store
    int tls_min_version = 0x0303; // TLS1_2_VERSION
    int timeout_seconds = 30;     // connect, handshake, each read and write
};

struct lumora_settings
{
    service_config service;
    std::string module = "libkrv7350csp11v2.so";
    std::string trace_file; // empty: the default place under $XDG_STATE_HOME
    // [service_errors]: what the service's "errorcode" numbers mean at this site.
    std::map<int, std::string> service_errors;
};

// The settings file to read when none is named: the user's
// ($XDG_CONFIG_HOME, else ~/.config), then the system's; empty when neither exists.
std::string find_settings_file(const std::string& system_config_dir = "/etc/xdg");

// Reads `path`. Returns 0, or -1 with `error` naming the file, line and setting.
// Unknown sections and keys are errors too, so a typo never goes unnoticed.
int load_settings(const std::string& path, lumora_settings& out, std::string& error);

// Checks what an exchange needs: a host, a 32-digit key, a readable CA file.
// Returns 0, or -1 with `error` naming the setting (and `path` when not empty).
int check_service_config(const service_config& config, const std::string& path, std::string& error);

// The configuration every channel and envelope of this process uses.
void set_service_config(const service_config& config);
const service_config& current_service_config();
