// The service's SQLite store: registrations, service codes, status reports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "testbed/service/service_code.h"

struct sqlite3;

struct sqlite_closer
{
    void operator()(sqlite3* db) const;
};

struct service_store
{
    std::unique_ptr<sqlite3, sqlite_closer> db;
};

// Opens or creates the database (file mode 0600) and its tables.
// Returns 0, or -1 with `error` set.
int open_store(const std::string& path, service_store& store, std::string& error);

// One write transaction; rolled back unless commit() succeeds.
class store_transaction
{
public:
    explicit store_transaction(service_store& store);
    ~store_transaction();
    store_transaction(const store_transaction&) = delete;
    store_transaction& operator=(const store_transaction&) = delete;

    bool begun() const { return m_begun; }
    bool commit();

private:
    service_store& m_store;
    bool m_begun = false;
    bool m_done = false;
};

// Keeps `cert` for `serial` and replaces its service code. False on a database error.
bool store_registration(service_store& store, const std::string& serial, const unsigned char* cert,
                        std::size_t cert_len, const code_record& code, int64_t now);

// 1 with `out` filled, 0 when `serial` has no registration, -1 on a database error.
int load_code(service_store& store, const std::string& serial, code_record& out);

// Writes back the counters and the void mark of `serial`'s code.
bool save_code_state(service_store& store, const std::string& serial, const code_record& rec);

bool void_code(service_store& store, const std::string& serial);

bool add_status_report(service_store& store, const std::string& serial,
                       const std::string& sopin_status, const std::string& unlock_status,
                       int64_t now);
