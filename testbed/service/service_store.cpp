/*
 * Keeps registrations, service code records and status reports in one SQLite file. open_store
 * creates the file owner-only, switches it to write-ahead logging and creates the tables. Each
 * accessor prepares its statement per call and reports failure as false or -1. store_transaction
 * takes the write lock at construction and rolls back on destruction unless committed. Callers use
 * it to make several of these calls succeed or fail together.
 */
#include "testbed/service/service_store.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <sqlite3.h>

#include "platform/private_file.h"

namespace {

// serial is the primary key of registrations and service_codes, so each token has one certificate
// and one code record. status_reports gains a row for every report.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS registrations (
    serial TEXT PRIMARY KEY,
    certificate BLOB NOT NULL,
    registered_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS service_codes (
    serial TEXT PRIMARY KEY,
    salt BLOB NOT NULL,
    code_hash BLOB NOT NULL,
    issued_at INTEGER NOT NULL,
    wrong_tries INTEGER NOT NULL,
    right_uses INTEGER NOT NULL,
    is_void INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS status_reports (
    id INTEGER PRIMARY KEY,
    serial TEXT NOT NULL,
    sopinstatus TEXT NOT NULL,
    unlockstatus TEXT NOT NULL,
    reported_at INTEGER NOT NULL
);
)sql";

struct stmt_finalizer
{
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using statement = std::unique_ptr<sqlite3_stmt, stmt_finalizer>;

// On failure it returns null after finalizing whatever was produced; finalizing null is a no-op in
// SQLite.
statement prepare(service_store& store, const char* sql)
{
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(store.db.get(), sql, -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        return nullptr;
    }
    return statement(s);
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller may free or wipe its buffer before
// the step.
bool bind_text(sqlite3_stmt* s, int index, const std::string& text)
{
    return sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT) == SQLITE_OK;
}

bool bind_blob(sqlite3_stmt* s, int index, const void* data, std::size_t len)
{
    return sqlite3_bind_blob(s, index, data, static_cast<int>(len), SQLITE_TRANSIENT) == SQLITE_OK;
}

// Only SQLITE_DONE counts; a step that yields a row is a failure too.
bool run_done(sqlite3_stmt* s)
{
    return sqlite3_step(s) == SQLITE_DONE;
}

bool exec(service_store& store, const char* sql)
{
    statement s = prepare(store, sql);
    return s && run_done(s.get());
}

// A NULL column or a blob of any other size fails rather than filling part of a salt or hash.
bool copy_blob(sqlite3_stmt* s, int column, unsigned char* out, int size)
{
    const void* data = sqlite3_column_blob(s, column);
    if (!data || sqlite3_column_bytes(s, column) != size)
        return false;
    std::memcpy(out, data, static_cast<std::size_t>(size));
    return true;
}

} // namespace

void sqlite_closer::operator()(sqlite3* db) const
{
    sqlite3_close(db);
}

int open_store(const std::string& path, service_store& store, std::string& error)
{
    // Created here first so that it is private from the start and a link in
    // its place is refused; SQLite gives its journal the same mode.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot open database " + path + ": " + std::strerror(errno);
        return -1;
    }
    // An existing database keeps its mode otherwise; it holds every registration.
    if (const int err = platform::KeepToOwner(fd); err != 0) {
        error = "cannot make database " + path + " private: " + std::strerror(err);
        close(fd);
        return -1;
    }
    close(fd);

    sqlite3* db = nullptr;
    // There is no CREATE flag, so the file prepared above must already exist.
    int rc =
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // The handle is kept even on failure so that reset closes it; the error text is read from it
    // first.
    store.db.reset(db);
    if (rc != SQLITE_OK) {
        error =
            "cannot open database " + path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        store.db.reset();
        return -1;
    }
    // Waits up to 5000 ms for a lock held by another connection, such as another process's BEGIN
    // IMMEDIATE, before giving up.
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    // Readers (another service process, a test looking in) then never block
    // the writer, nor it them.
    if (sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &message) != SQLITE_OK) {
        error = "cannot switch " + path + " to write-ahead logging: " + (message ? message : "?");
        sqlite3_free(message);
        store.db.reset();
        return -1;
    }
    // Fixed text, no outside input.
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
        error = "cannot create the tables in " + path + ": " + (message ? message : "?");
        sqlite3_free(message);
        store.db.reset();
        return -1;
    }
    return 0;
}

// m_begun is false when BEGIN fails; callers check begun() before relying on the transaction.
store_transaction::store_transaction(service_store& store) : m_store(store)
{
    // IMMEDIATE takes the write lock now, so a read-check-write sequence
    // cannot interleave with another process on the same file.
    m_begun = exec(m_store, "BEGIN IMMEDIATE");
}

store_transaction::~store_transaction()
{
    // An uncommitted transaction is rolled back, so early returns undo partial writes. The
    // rollback's own result is ignored.
    if (m_begun && !m_done)
        exec(m_store, "ROLLBACK");
}

bool store_transaction::commit()
{
    // A second commit returns false. When COMMIT itself fails, m_done stays false and the
    // destructor rolls back.
    if (!m_begun || m_done)
        return false;
    m_done = exec(m_store, "COMMIT");
    return m_done;
}

bool store_registration(service_store& store, const std::string& serial, const unsigned char* cert,
                        std::size_t cert_len, const code_record& code, int64_t now)
{
    // Re-registering a serial replaces its certificate and resets its code record to code's
    // values. Both statements are prepared before either runs. The && chain stops at the first
    // failure and leaves the caller's transaction to undo the first insert.
    statement reg = prepare(store, "INSERT INTO registrations (serial, certificate, registered_at) "
                                   "VALUES (?1, ?2, ?3) ON CONFLICT(serial) DO UPDATE SET "
                                   "certificate = excluded.certificate, "
                                   "registered_at = excluded.registered_at");
    statement cod =
        prepare(store, "INSERT INTO service_codes (serial, salt, code_hash, issued_at, "
                       "wrong_tries, right_uses, is_void) VALUES (?1, ?2, ?3, ?4, ?5, "
                       "?6, ?7) ON CONFLICT(serial) DO UPDATE SET salt = excluded.salt, "
                       "code_hash = excluded.code_hash, issued_at = excluded.issued_at, "
                       "wrong_tries = excluded.wrong_tries, "
                       "right_uses = excluded.right_uses, is_void = excluded.is_void");
    return reg && cod && bind_text(reg.get(), 1, serial) &&
           bind_blob(reg.get(), 2, cert, cert_len) &&
           sqlite3_bind_int64(reg.get(), 3, now) == SQLITE_OK && run_done(reg.get()) &&
           bind_text(cod.get(), 1, serial) && bind_blob(cod.get(), 2, code.salt, kCodeSaltSize) &&
           bind_blob(cod.get(), 3, code.hash, kCodeHashSize) &&
           sqlite3_bind_int64(cod.get(), 4, code.issued_at) == SQLITE_OK &&
           sqlite3_bind_int(cod.get(), 5, code.wrong_tries) == SQLITE_OK &&
           sqlite3_bind_int(cod.get(), 6, code.right_uses) == SQLITE_OK &&
           sqlite3_bind_int(cod.get(), 7, code.is_void ? 1 : 0) == SQLITE_OK && run_done(cod.get());
}

int load_code(service_store& store, const std::string& serial, code_record& out)
{
    // Returns 1 with out filled, 0 when the serial has no code row, and -1 on a database error or
    // a salt or hash of the wrong size.
    statement s = prepare(store, "SELECT salt, code_hash, issued_at, wrong_tries, right_uses, "
                                 "is_void FROM service_codes WHERE serial = ?1");
    if (!s || !bind_text(s.get(), 1, serial))
        return -1;
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE)
        return 0;
    if (rc != SQLITE_ROW)
        return -1;
    out = code_record{};
    if (!copy_blob(s.get(), 0, out.salt, kCodeSaltSize) ||
        !copy_blob(s.get(), 1, out.hash, kCodeHashSize))
        return -1;
    out.issued_at = sqlite3_column_int64(s.get(), 2);
    out.wrong_tries = sqlite3_column_int(s.get(), 3);
    out.right_uses = sqlite3_column_int(s.get(), 4);
    out.is_void = sqlite3_column_int(s.get(), 5) != 0;
    return 1;
}

bool save_code_state(service_store& store, const std::string& serial, const code_record& rec)
{
    // Only the counters and the void flag change; salt, hash and issued_at stay as they were
    // issued.
    statement s = prepare(store, "UPDATE service_codes SET wrong_tries = ?2, right_uses = ?3, "
                                 "is_void = ?4 WHERE serial = ?1");
    return s && bind_text(s.get(), 1, serial) &&
           sqlite3_bind_int(s.get(), 2, rec.wrong_tries) == SQLITE_OK &&
           sqlite3_bind_int(s.get(), 3, rec.right_uses) == SQLITE_OK &&
           sqlite3_bind_int(s.get(), 4, rec.is_void ? 1 : 0) == SQLITE_OK && run_done(s.get());
}

bool void_code(service_store& store, const std::string& serial)
{
    // The counters are left alone. check_service_code tests is_void first, so the code is void
    // from now on.
    statement s = prepare(store, "UPDATE service_codes SET is_void = 1 WHERE serial = ?1");
    return s && bind_text(s.get(), 1, serial) && run_done(s.get());
}

bool add_status_report(service_store& store, const std::string& serial,
                       const std::string& sopin_status, const std::string& unlock_status,
                       int64_t now)
{
    // Each report adds a row, and SQLite assigns its id.
    statement s = prepare(store, "INSERT INTO status_reports (serial, sopinstatus, unlockstatus, "
                                 "reported_at) VALUES (?1, ?2, ?3, ?4)");
    return s && bind_text(s.get(), 1, serial) && bind_text(s.get(), 2, sopin_status) &&
           bind_text(s.get(), 3, unlock_status) &&
           sqlite3_bind_int64(s.get(), 4, now) == SQLITE_OK && run_done(s.get());
}
