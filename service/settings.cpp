/*
 * Reads the INI settings file one line at a time into a local lumora_settings, passing each "key =
 * value" to apply_setting under the last [section] header seen, and copies the result to the
 * caller only when every line is accepted. check_service_config then checks the [service] part. It
 * opens the CA file without blocking and decodes it as PEM only when its bytes differ from the
 * last bytes that passed. find_settings_file chooses which file to load, and set_service_config
 * and current_service_config hold the one configuration the rest of the process reads.
 */
#include "service/settings.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace {

// The configuration behind set_service_config and current_service_config; it is read and written
// with no lock.
service_config g_service_config;

// Appended to a config directory: "/etc/xdg" becomes "/etc/xdg/korvan-lumora/korvan-lumora.conf".
constexpr const char* k_settings_tail = "/korvan-lumora/korvan-lumora.conf";

// stat succeeds for any existing entry, a directory included; load_settings later refuses whatever
// is not a regular file.
bool file_exists(const std::string& path)
{
    struct stat info = {};
    return stat(path.c_str(), &info) == 0;
}

struct file_closer
{
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Far above any path or key, and small enough that reading a line never fails
// for want of memory.
constexpr std::size_t kMaxLineBytes = 8192;

// Only end means a clean finish; too_long and error both stop load_settings with a message.
enum class line_read { line, end, too_long, error };

// Reads one line (without its line feed) into `line`.
line_read read_line(FILE* file, std::string& line)
{
    line.clear();
    for (;;) {
        const int c = std::getc(file);
        // A last line with no line feed still counts as a line. ferror is tested first, so a read
        // failure partway through is never taken for the end of the file.
        if (c == EOF)
            return std::ferror(file) ? line_read::error
                   : line.empty()    ? line_read::end
                                     : line_read::line;
        if (c == '\n')
            return line_read::line;
        // The test comes before the push, so a line of exactly 8192 bytes is read whole. The
        // 8193rd byte gives too_long and leaves the rest of that line unread.
        if (line.size() == kMaxLineBytes)
            return line_read::too_long;
        line.push_back(static_cast<char>(c));
    }
}

bool is_blank(char c)
{
    // The same characters isspace accepts in the C locale, tested directly so the locale plays no
    // part.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The result is a view into the caller's buffer and is valid only as long as that buffer lives.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

// A comment starts a line, or follows white space; "a;b" keeps its ';'.
std::string_view strip_comment(std::string_view line)
{
    for (std::size_t i = 0; i < line.size(); ++i) {
        // "host = a;b" keeps ";b", "host = a ;b" is cut to "host = a " and trimmed afterwards, and
        // a '#' in the first column drops the whole line.
        if ((line[i] == ';' || line[i] == '#') && (i == 0 || is_blank(line[i - 1])))
            return line.substr(0, i);
    }
    return line;
}

bool parse_tls_version(std::string_view text, int& version)
{
    static const struct
    {
        std::string_view name;
        int value;
    } versions[] = {{"1.0", 0x0301}, {"1.1", 0x0302}, {"1.2", 0x0303}, {"1.3", 0x0304}};
    for (const auto& v : versions) {
        if (text == v.name) {
            version = v.value;
            return true;
        }
    }
    return false;
}

bool parse_timeout(std::string_view text, int& seconds)
{
    // With at most four digits the value stays below 10000, so the sum cannot overflow. "0060"
    // passes as 60, while "0" and "3601" fail the range check and leave `seconds` as it was.
    if (text.empty() || text.size() > 4)
        return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 3600)
        return false;
    seconds = value;
    return true;
}

// none is the state before the first header; any setting read there is an error.
enum class section { none, service, token, trace, service_errors };

// Any whole number, as the service may send any.
bool parse_error_number(std::string_view text, int& number)
{
    // from_chars takes a '-' but not a '+'.
    if (text.starts_with('+') && !text.substr(1).starts_with('-'))
        text.remove_prefix(1);
    const char* end = text.data() + text.size();
    // from_chars must use up the whole text. "12x" fails on the stop position, a number too large
    // for int fails with result_out_of_range, and "+-5" keeps its '+' and fails.
    auto [stop, problem] = std::from_chars(text.data(), end, number);
    return problem == std::errc() && stop == end;
}

// Applies one "key = value" line; returns an empty text or what is wrong.
std::string apply_setting(section where, std::string_view key, std::string_view value,
                          lumora_settings& s)
{
    // A key repeated within a section overwrites its earlier value. host, key and ca_file are
    // stored as given, even when empty, and are judged later by check_service_config.
    switch (where) {
    case section::none:
        return "setting " + std::string(key) + " comes before any [section]";
    case section::service:
        if (key == "host") {
            s.service.host = value;
        } else if (key == "key") {
            s.service.key = value;
        } else if (key == "ca_file") {
            s.service.ca_file = value;
        } else if (key == "tls_min_version") {
            if (!parse_tls_version(value, s.service.tls_min_version))
                return "setting tls_min_version in [service] must be 1.0, 1.1, 1.2 or 1.3";
        } else if (key == "timeout_seconds") {
            if (!parse_timeout(value, s.service.timeout_seconds))
                return "setting timeout_seconds in [service] must be a whole number of seconds "
                       "from 1 to 3600";
        } else {
            return "unknown setting " + std::string(key) + " in [service]";
        }
        return {};
    case section::token:
        if (key != "module")
            return "unknown setting " + std::string(key) + " in [token]";
        if (value.empty())
            return "setting module in [token] is empty";
        s.module = value;
        return {};
    case section::trace:
        if (key != "file")
            return "unknown setting " + std::string(key) + " in [trace]";
        // Only a leading "~/" is expanded: with HOME=/home/u, "~/t.log" becomes "/home/u/t.log",
        // while a bare "~" or "~user/x" is kept as written.
        if (value.starts_with("~/")) {
            const char* home = std::getenv("HOME");
            if (!home || !*home)
                return "setting file in [trace] starts with ~/ but HOME is not set";
            s.trace_file = std::string(home) + std::string(value.substr(1));
        } else {
            s.trace_file = value;
        }
        return {};
    // The key is the error number, so "+7" and "7" name the same entry, and a later line for that
    // number replaces the earlier text.
    case section::service_errors: {
        int number = 0;
        if (!parse_error_number(key, number))
            return "setting " + std::string(key) +
                   " in [service_errors] must be a whole number: the service's error code";
        if (value.empty())
            return "setting " + std::string(key) + " in [service_errors] is empty";
        s.service_errors[number] = value;
        return {};
    }
    }
    return {};
}

// Keeps an OpenSSL library from ever prompting on the terminal.
int no_password(char*, int, int, void*)
{
    // Returning 0 reports that no password was given, so an encrypted PEM block fails to decode
    // instead of waiting for input.
    return 0;
}

// Opens `path` for reading without blocking, so a FIFO or a device put in
// its place cannot hold the caller; only a regular file is opened.
struct opened_file
{
    file_ptr file;
    bool not_regular = false;
    int error = 0; // errno when neither opened nor refused as not regular
};

opened_file open_regular_file(const std::string& path)
{
    opened_file opened;
    // O_NONBLOCK keeps open from waiting for a writer on a FIFO. The type check runs afterwards on
    // the descriptor actually opened, so it judges the same file that is read.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        opened.error = errno;
        return opened;
    }
    struct stat info = {};
    // A failed fstat is also reported as not_regular, with error left at 0.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        opened.not_regular = true;
        return opened;
    }
    // On success fdopen takes over fd; on failure the descriptor is still ours and is closed here.
    opened.file.reset(fdopen(fd, "r"));
    if (!opened.file) {
        opened.error = errno;
        close(fd);
    }
    return opened;
}

// Stops at the first fread that returns 0 and returns whatever text was gathered up to that point.
std::string read_rest(FILE* file)
{
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
        text.append(buffer, n);
    return text;
}

// The check runs before every exchange, and decoding a certificate costs more
// than the rest of a press: the bytes of the last CA file found to hold one
// are kept, so only bytes not seen before are decoded. The steps and the
// command line may check from different threads.
std::mutex g_ca_checked_mutex;
std::string g_ca_checked;

bool holds_pem_certificate(const std::string& text)
{
    {
        const std::lock_guard<std::mutex> lock(g_ca_checked_mutex);
        // The emptiness test stops an empty file from matching the initial empty cache and passing
        // without any certificate.
        if (!g_ca_checked.empty() && text == g_ca_checked)
            return true;
    }
    // BIO_new_mem_buf takes an int length, so a larger text is refused rather than cut short.
    if (text.size() > static_cast<std::size_t>(INT_MAX))
        return false;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, no_password, nullptr) : nullptr;
    BIO_free(bio);
    // A failed read leaves its reasons queued; they belong to no later caller.
    ERR_clear_error();
    if (!cert)
        return false;
    X509_free(cert);
    // The decode ran outside the lock, so two threads may decode the same new text; the second
    // store only writes equal bytes again.
    const std::lock_guard<std::mutex> lock(g_ca_checked_mutex);
    g_ca_checked = text;
    return true;
}

// where_set("key", "/etc/x.conf") gives "setting key in [service] of /etc/x.conf"; with an empty
// path the " of ..." part is left off.
std::string where_set(const char* setting, const std::string& path)
{
    std::string text = "setting ";
    text += setting;
    text += " in [service]";
    if (!path.empty())
        text += " of " + path;
    return text;
}

} // namespace

// Settings are built in a local object, so on any error `out` keeps its old contents, and on
// success every setting the file omits takes its default.
int load_settings(const std::string& path, lumora_settings& out, std::string& error)
{
    const opened_file opened = open_regular_file(path);
    if (opened.not_regular) {
        error = "settings file " + path + " is not a regular file";
        return -1;
    }
    if (!opened.file) {
        error = "cannot read settings file " + path + ": " + std::strerror(opened.error);
        return -1;
    }
    FILE* const file = opened.file.get();
    lumora_settings settings;
    section where = section::none;
    std::string buffer;
    int line_number = 0;
    for (;;) {
        ++line_number;
        // errno is cleared so that strerror, when a read fails, reports this read and not some
        // older failure.
        errno = 0;
        const line_read got = read_line(file, buffer);
        if (got == line_read::end)
            break;
        if (got == line_read::error) {
            error = "cannot read settings file " + path + " at line " +
                    std::to_string(line_number) + ": " + std::strerror(errno);
            return -1;
        }
        if (got == line_read::too_long) {
            error = path + ":" + std::to_string(line_number) + ": line longer than " +
                    std::to_string(kMaxLineBytes) + " bytes";
            return -1;
        }
        std::string_view line(buffer);
        if (line_number == 1 && line.starts_with("\xEF\xBB\xBF"))
            line.remove_prefix(3);
        line = trim(strip_comment(line));
        if (line.empty())
            continue;
        const std::string at = path + ":" + std::to_string(line_number) + ": ";

        // After trimming, the header must fill the whole line: "[ trace ]" opens trace, while
        // "[trace] x" fails because the line ends in 'x'. A section may be opened again later in
        // the file.
        if (line.front() == '[') {
            if (line.back() != ']') {
                error = at + "a section header must end with ]";
                return -1;
            }
            const std::string_view name = trim(line.substr(1, line.size() - 2));
            if (name == "service")
                where = section::service;
            else if (name == "token")
                where = section::token;
            else if (name == "trace")
                where = section::trace;
            else if (name == "service_errors")
                where = section::service_errors;
            else {
                error = at + "unknown section [" + std::string(name) + "]";
                return -1;
            }
            continue;
        }

        // The first '=' splits the line, so "file = a=b" gives the key "file" and the value "a=b".
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            error = at + "expected setting = value";
            return -1;
        }
        const std::string_view key = trim(line.substr(0, equals));
        if (key.empty()) {
            error = at + "a setting name is missing before =";
            return -1;
        }
        const std::string problem =
            apply_setting(where, key, trim(line.substr(equals + 1)), settings);
        if (!problem.empty()) {
            error = at + problem;
            return -1;
        }
    }
    out = std::move(settings);
    return 0;
}

int check_service_config(const service_config& config, const std::string& path, std::string& error)
{
    if (config.host.empty()) {
        error = "no service host set (" + where_set("host", path) + ")";
        return -1;
    }
    // The length is checked first, then every character: 31 digits fail on size alone, and one 'g'
    // among 32 fails the digit test.
    bool key_ok = config.key.size() == 32;
    for (char c : config.key) {
        key_ok =
            key_ok && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'));
    }
    if (!key_ok) {
        // Never echo the key: it is the one secret shared with the service.
        error = "the service key (" + where_set("key", path) +
                ") must be exactly 32 hexadecimal digits";
        return -1;
    }
    // An empty ca_file means the system trust store, so no file is opened.
    if (!config.ca_file.empty()) {
        const opened_file opened = open_regular_file(config.ca_file);
        if (opened.not_regular) {
            error = "the CA file (" + where_set("ca_file", path) + ") is not a regular file";
            return -1;
        }
        if (!opened.file) {
            error = "cannot read the CA file (" + where_set("ca_file", path) +
                    "): " + std::strerror(opened.error);
            return -1;
        }
        // The whole file is read and passed to holds_pem_certificate, whose cache skips the decode
        // when the same bytes passed before.
        if (!holds_pem_certificate(read_rest(opened.file.get()))) {
            error = "the CA file (" + where_set("ca_file", path) + ") holds no PEM certificate";
            return -1;
        }
    }
    return 0;
}

std::string find_settings_file(const std::string& system_config_dir)
{
    std::string user_dir;
    // Each variable counts only when it holds an absolute path. With XDG_CONFIG_HOME unset and
    // HOME=/home/u, the user file is /home/u/.config/korvan-lumora/korvan-lumora.conf.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/')
        user_dir = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        user_dir = std::string(home) + "/.config";
    // The user's file wins when both exist; only existence is tested, not whether the file can be
    // read.
    if (!user_dir.empty() && file_exists(user_dir + k_settings_tail))
        return user_dir + k_settings_tail;
    if (file_exists(system_config_dir + k_settings_tail))
        return system_config_dir + k_settings_tail;
    return {};
}

void set_service_config(const service_config& config)
{
    g_service_config = config;
}

// Returns a reference to the shared global, so it shows any later set_service_config call.
const service_config& current_service_config()
{
    return g_service_config;
}
