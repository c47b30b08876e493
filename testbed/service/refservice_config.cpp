/*
 * Reads the service's INI settings file line by line into a refservice_config and checks each
 * known setting as it reads it. It stops at the first bad line with an error naming the file and
 * line. Relative file settings are resolved against the settings file's folder. The caller's
 * struct is written only after every required setting has been found; the key lives only in the
 * struct's array, which the destructor wipes.
 */
#include "testbed/service/refservice_config.h"

#include <charconv>
#include <filesystem>
#include <fstream>

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include "testbed/pin_hash.h"

namespace {

// An all-blank view comes back empty, so the loop skips a blank line.
std::string_view trim(std::string_view s)
{
    const char* blanks = " \t\r";
    std::size_t b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos)
        return {};
    std::size_t e = s.find_last_not_of(blanks);
    return s.substr(b, e - b + 1);
}

// The whole text must be a base-10 integer in [low, high]: from_chars rejects leading spaces and
// '+', and the end check rejects trailing text, so "80x" and "" fail. out is left untouched on
// failure.
bool parse_int(std::string_view text, int64_t low, int64_t high, int64_t& out)
{
    int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < low || v > high)
        return false;
    out = v;
    return true;
}

bool is_loopback(const std::string& address)
{
    in_addr a{};
    return inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

} // namespace

// The key bytes are wiped whenever any copy goes away, including the loader's local one.
refservice_config::~refservice_config()
{
    OPENSSL_cleanse(key, sizeof key);
}

int load_refservice_config(const std::string& path, refservice_config& out, std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = "cannot read " + path;
        return -1;
    }
    const std::filesystem::path base = std::filesystem::path(path).parent_path();
    // A relative value is joined to the settings file's folder: conf/service.conf with codes.db
    // gives conf/codes.db. For a bare service.conf the folder is empty and the value stays as
    // written.
    auto file_name = [&](std::string_view v) {
        std::filesystem::path p(v);
        return (p.is_absolute() ? p : base / p).string();
    };

    refservice_config cfg;
    bool have_key = false;
    bool in_section = false;
    std::string line;
    int number = 0;
    // The current line may hold the key's digits, so it is wiped before the early return.
    auto fail = [&](const std::string& what) {
        error = path + ":" + std::to_string(number) + ": " + what;
        OPENSSL_cleanse(line.data(), line.size());
        return -1;
    };
    while (std::getline(in, line)) {
        ++number;
        std::string_view l = trim(line);
        if (l.empty() || l[0] == ';' || l[0] == '#')
            continue;
        if (l.front() == '[') {
            // Only the exact [service] header is accepted. Repeating it is harmless; any other
            // section stops the load.
            if (l != "[service]")
                return fail("unknown section " + std::string(l));
            in_section = true;
            continue;
        }
        std::size_t eq = l.find('=');
        // The name ends at the first '=', so a value may itself contain '='. A later line for the
        // same name replaces the earlier value.
        if (!in_section || eq == std::string_view::npos)
            return fail("expected \"name = value\" inside [service]");
        std::string name(trim(l.substr(0, eq)));
        std::string_view value = trim(l.substr(eq + 1));
        int64_t n = 0;
        if (name == "listen") {
            cfg.listen = std::string(value);
            if (!is_loopback(cfg.listen))
                return fail("listen must be an IPv4 loopback address such as 127.0.0.1");
        } else if (name == "port") {
            if (!parse_int(value, 0, 65535, n))
                return fail("port must be a number from 0 to 65535");
            cfg.port = static_cast<uint16_t>(n);
        } else if (name == "key") {
            if (!decode_hex(value, cfg.key, sizeof cfg.key))
                return fail("key must be exactly 32 hexadecimal digits");
            have_key = true;
        } else if (name == "cert_file") {
            cfg.cert_file = file_name(value);
        } else if (name == "key_file") {
            cfg.key_file = file_name(value);
        } else if (name == "database") {
            cfg.database = file_name(value);
        } else if (name == "outbox") {
            cfg.outbox = file_name(value);
        } else if (name == "code_lifetime_seconds") {
            if (!parse_int(value, 1, 366 * 86400, n))
                return fail("code_lifetime_seconds must be a number from 1 to 31622400");
            cfg.code_lifetime_seconds = n;
        } else if (name == "max_tries") {
            if (!parse_int(value, 1, 100, n))
                return fail("max_tries must be a number from 1 to 100");
            cfg.max_tries = static_cast<int>(n);
        } else if (name == "read_timeout_seconds") {
            if (!parse_int(value, 1, 600, n))
                return fail("read_timeout_seconds must be a number from 1 to 600");
            cfg.read_timeout_seconds = static_cast<int>(n);
        } else {
            return fail("unknown setting " + name);
        }
    }
    OPENSSL_cleanse(line.data(), line.size());
    number = 0;
    // Only the first missing setting is reported, in this order. listen, port and the limits keep
    // the struct's defaults.
    const char* missing = !have_key               ? "key"
                          : cfg.cert_file.empty() ? "cert_file"
                          : cfg.key_file.empty()  ? "key_file"
                          : cfg.database.empty()  ? "database"
                          : cfg.outbox.empty()    ? "outbox"
                                                  : nullptr;
    if (missing) {
        error = path + ": the setting " + std::string(missing) + " is missing";
        return -1;
    }
    // Because out is assigned only here, it is unchanged on every failure.
    out = cfg;
    return 0;
}
