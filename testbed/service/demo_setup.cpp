/*
 * Creates a complete demo folder: init_demo resolves and checks the folder and module paths,
 * creates the folder with mode 0700, and refuses to continue over an existing setup unless forced.
 * It then makes a certificate authority, a localhost server certificate, a DER token certificate,
 * a random service key and the hash of a random PIN, and assembles every file's text in memory.
 * Secret copies are wiped with OPENSSL_cleanse once no longer needed; with force, files gathered
 * by an earlier run are removed first. Each file is written through write_private_file, and the
 * paths and start commands are printed to `out`.
 */
#include "testbed/service/demo_setup.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "testbed/pin_hash.h"
#include "testbed/pki.h"

namespace fs = std::filesystem;

namespace {

// The file name default_module_path looks for, and falls back to.
constexpr const char* kModuleFile = "libkrv7350csp11v2.so";

// Every file a setup consists of; any one of them marks a folder as set up.
constexpr const char* kSetupFiles[] = {"ca.pem",         "server-cert.pem", "server-key.pem",
                                       "token-cert.der", "token.state",     "service.conf",
                                       "client.conf",    "service.db",      "outbox.log"};
// What a setup gathers while in use; belongs to the old key, so --force drops it.
constexpr const char* kRunFiles[] = {"service.db", "service.db-journal", "service.db-wal",
                                     "service.db-shm", "outbox.log"};

// Paths go into INI files as values: one line each, no comment marks.
bool fits_settings_file(const std::string& path)
{
    // Control characters, DEL, ';' and '#' are refused: a line break would split the value and a
    // comment mark could cut it off.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F || c == ';' || c == '#')
            return false;
    return true;
}

std::string default_module_path()
{
    std::error_code ec;
    // /proc/self/exe is a link to this running program's file; without it only the bare file name
    // is returned.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return kModuleFile;
    // Beside the build's bin folder first, else where the package puts it.
    const fs::path built =
        (self.parent_path().parent_path() / "lib" / kModuleFile).lexically_normal();
    const fs::path installed =
        (self.parent_path() / LUMORA_INSTALLED_EMULATOR_DIR / kModuleFile).lexically_normal();
    // The build path wins when it exists or when neither exists; the installed path only when it
    // alone exists. Running /x/build/bin/prog gives /x/build/lib/ followed by the module file
    // name.
    return (fs::exists(built, ec) || !fs::exists(installed, ec) ? built : installed).string();
}

// The hex digest of a random PIN nobody learns: the token starts blocked.
bool blocked_pin_hash(std::string& out)
{
    unsigned char pin[8];
    bool ok = RAND_bytes(pin, sizeof pin) == 1;
    if (ok) {
        for (unsigned char& b : pin)
            b = static_cast<unsigned char>('0' + b % 10);
        out = pin_sha256_hex(pin, sizeof pin);
        ok = !out.empty();
    }
    // The PIN is wiped whether or not the digest succeeded.
    OPENSSL_cleanse(pin, sizeof pin);
    return ok;
}

struct demo_file
{
    const char* name;
    std::string content;
    mode_t mode;
};

int write_all(const fs::path& dir, std::vector<demo_file>& files, std::string& error)
{
    // Stops at the first file that fails; files written before it stay in place.
    for (const demo_file& f : files) {
        std::string path = (dir / f.name).string();
        if (write_private_file(path, f.content, f.mode) != 0) {
            error = "cannot write " + path + ": " + std::strerror(errno);
            return -1;
        }
    }
    return 0;
}

int make_dir(const fs::path& dir, std::string& error)
{
    // 0700: only the owner may enter the folder holding keys.
    if (mkdir(dir.c_str(), 0700) == 0) {
        // The mode asked of mkdir is narrowed by the umask, never widened.
        if (chmod(dir.c_str(), 0700) != 0) {
            error = "cannot set the mode of " + dir.string() + ": " + std::strerror(errno);
            return -1;
        }
        return 0;
    }
    // errno is saved before stat can overwrite it.
    int err = errno;
    struct stat st
    {
    };
    // An existing directory is reused; stat follows links, so a link to a directory counts too.
    if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return 0;
    // A name that exists but is not a directory is reported as ENOTDIR rather than EEXIST.
    error = "cannot create the folder " + dir.string() + ": " +
            std::strerror(err == EEXIST ? ENOTDIR : err);
    return -1;
}

} // namespace

int init_demo(const demo_options& options, std::FILE* out, std::string& error)
{
    std::error_code ec;
    fs::path dir = fs::absolute(options.dir, ec).lexically_normal();
    // An empty folder is refused even when absolute() would accept it.
    if (ec || options.dir.empty()) {
        error = "no usable folder given";
        return -1;
    }
    // A trailing separator leaves an empty file name, as in /a/demo/; parent_path turns it into
    // /a/demo.
    if (!dir.has_filename())
        dir = dir.parent_path();
    std::string module = options.module.empty()
                             ? default_module_path()
                             : fs::absolute(options.module, ec).lexically_normal().string();
    if (!fits_settings_file(dir.string()) || !fits_settings_file(module)) {
        error = "the folder and module paths must not hold control characters, ';' or '#'";
        return -1;
    }
    if (make_dir(dir, error) != 0)
        return -1;
    if (!options.force) {
        for (const char* name : kSetupFiles) {
            struct stat st
            {
            };
            // lstat, so a link at any of these names counts as a setup, even a dangling one.
            if (lstat((dir / name).c_str(), &st) == 0) {
                error = dir.string() + " already holds a demo setup (" + name +
                        "); add --force to replace it";
                return -1;
            }
        }
    }

    std::optional<pem_pair> ca = make_ca("Korvan Lumora Demo CA");
    // Each certificate depends on the CA; a missing CA leaves both empty and is caught by the
    // single check below.
    std::optional<pem_pair> server = ca ? make_server_cert(*ca, "localhost") : std::nullopt;
    std::vector<unsigned char> token_cert =
        ca ? make_token_cert_der(*ca, std::string("Demo Token ") + kDemoSerial)
           : std::vector<unsigned char>{};
    unsigned char key[16];
    std::string pin_hash;
    if (!server || token_cert.empty() || RAND_bytes(key, sizeof key) != 1 ||
        !blocked_pin_hash(pin_hash)) {
        // The key is wiped on the failure path as well.
        OPENSSL_cleanse(key, sizeof key);
        error = "cannot make the demo keys and certificates";
        return -1;
    }
    // Sixteen bytes become 32 upper-case hex digits, the same text in both settings files.
    std::string key_text = hex_text(key, sizeof key, true);
    OPENSSL_cleanse(key, sizeof key);
    auto at = [&](const char* name) { return (dir / name).string(); };

    // Certificates are world-readable (0644); keys, the token state and both settings files are
    // owner-only (0600). The token state starts blocked with a PIN hash nobody knows.
    std::vector<demo_file> files = {
        {"ca.pem", ca->cert_pem, 0644},
        {"server-cert.pem", server->cert_pem, 0600},
        {"server-key.pem", server->key_pem, 0600},
        {"token-cert.der", std::string(token_cert.begin(), token_cert.end()), 0644},
        {"token.state",
         std::string("[slot 0]\nserial = ") + kDemoSerial +
             "\ncert_file = token-cert.der\nuser_pin_sha256 = " + pin_hash +
             "\nuser_pin_blocked = true\n",
         0600},
        {"service.conf",
         "[service]\nlisten = 127.0.0.1\nport = 8090\nkey = " + key_text +
             "\ncert_file = " + at("server-cert.pem") + "\nkey_file = " + at("server-key.pem") +
             "\ndatabase = " + at("service.db") + "\noutbox = " + at("outbox.log") +
             "\ncode_lifetime_seconds = 3600\nmax_tries = 5\nread_timeout_seconds = 10\n",
         0600},
        {"client.conf",
         "[service]\nhost = localhost\nkey = " + key_text + "\nca_file = " + at("ca.pem") +
             "\ntls_min_version = 1.2\ntimeout_seconds = 30\n[token]\nmodule = " + module +
             "\n[trace]\nfile = " + at("trace.log") + "\n",
         0600},
    };
    // These originals are wiped now; the copies inside `files` are wiped after writing.
    OPENSSL_cleanse(key_text.data(), key_text.size());
    OPENSSL_cleanse(server->key_pem.data(), server->key_pem.size());
    OPENSSL_cleanse(ca->key_pem.data(), ca->key_pem.size());

    if (options.force) {
        for (const char* name : kRunFiles) {
            // Removed before new files are written, since they belong to the old key; a file
            // already missing is not an error.
            if (unlink(at(name).c_str()) != 0 && errno != ENOENT) {
                error = "cannot remove " + at(name) + ": " + std::strerror(errno);
                return -1;
            }
        }
    }
    int rc = write_all(dir, files, error);
    // Wiped whether or not writing succeeded.
    for (demo_file& f : files)
        OPENSSL_cleanse(f.content.data(), f.content.size());
    if (rc != 0)
        return -1;

    const std::string d = dir.string();
    std::fprintf(out,
                 "Demo setup written to %s:\n"
                 "  ca.pem           demo certificate authority, trusted by the tool\n"
                 "  server-cert.pem  the service's certificate for localhost\n"
                 "  server-key.pem   its private key\n"
                 "  token-cert.der   certificate of the emulated token %s\n"
                 "  token.state      the emulated token: serial %s, user PIN blocked\n"
                 "  service.conf     the service's settings, with a fresh service key\n"
                 "  client.conf      the tool's settings: host localhost, the same key, ca.pem,\n"
                 "                   token module %s\n"
                 "\n"
                 "Start the service:\n"
                 "  lumora-unlock-service serve --config %s/service.conf\n"
                 "Run the tool with the emulated token:\n"
                 "  LUMORA_EMULATOR_STATE=%s/token.state korvan-lumora --config %s/client.conf\n"
                 "Service codes appear on the service's console and in %s/outbox.log.\n",
                 d.c_str(), kDemoSerial, kDemoSerial, module.c_str(), d.c_str(), d.c_str(),
                 d.c_str(), d.c_str());
    // A missing module only adds a note; the setup still succeeds.
    if (!fs::exists(module, ec))
        std::fprintf(out, "Note: %s does not exist yet; build the token emulator.\n",
                     module.c_str());
    return 0;
}
