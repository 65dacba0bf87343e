// The system certificate store "MY": one SQLite database per kind, where
// applications and the token watcher register certificates together with
// the location of their private keys.
#include "internal.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>

namespace {

constexpr int kBusyTimeoutMs = 5000;

const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS certificates ("
    " id INTEGER PRIMARY KEY,"
    " der BLOB NOT NULL UNIQUE,"
    " friendly_name TEXT,"
    " container_name TEXT,"
    " provider_name TEXT,"
    " provider_type INTEGER NOT NULL DEFAULT 0,"
    " flags INTEGER NOT NULL DEFAULT 0,"
    " key_spec INTEGER NOT NULL DEFAULT 0)";

std::optional<std::string> database_path(int kind)
{
    int folder = kind == KESTA_SYSSTORE_USER ? KESTA_FOLDER_USER_DATA
                 : kind == KESTA_SYSSTORE_MACHINE ? KESTA_FOLDER_COMMON_DATA
                                                  : 0;
    if (!folder) return std::nullopt;
    auto dir = kesta::platform::folder(folder);
    if (!dir) return std::nullopt;
    return *dir + "/" + KESTA_SYSSTORE_FILE;
}

struct DbClose {
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// The user's database is the user's alone; the machine's is read by every
// user (it holds certificates and key locations, no secret).
unsigned file_mode(int kind) { return kind == KESTA_SYSSTORE_USER ? 0600 : 0644; }

// The database and the files SQLite keeps beside it get the kind's mode,
// whatever the umask of the process that made them.
void set_modes(int kind, const std::string &path)
{
    for (const char *suffix : {"", "-wal", "-shm"}) chmod((path + suffix).c_str(), file_mode(kind));
}

// Opens the database; for writing, the folder, the file and the table are
// made when missing. Writers keep the database in WAL mode with the WAL
// file kept between connections: a writer killed in a transaction leaves
// frames that readers ignore, so a reader never has to roll anything back
// and one that may not write (another user reading the machine's store)
// reads it all the same.
Db open_db(int kind, bool write, int *result = nullptr)
{
    int ignored = SQLITE_OK;
    int &rc = result ? *result : ignored;
    rc = SQLITE_CANTOPEN;
    auto path = database_path(kind);
    if (!path) return nullptr;
    if (write) {
        auto dir = path->substr(0, path->rfind('/'));
        if (!kesta::platform::make_folders(dir, kesta::platform::data_folder_mode(dir))) return nullptr;
    }
    sqlite3 *raw = nullptr;
    int flags = (write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) | SQLITE_OPEN_NOMUTEX;
    rc = sqlite3_open_v2(path->c_str(), &raw, flags, nullptr);
    Db db(raw);
    if (rc != SQLITE_OK) return nullptr;
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    if (write) {
        int persist = 1;
        sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        if ((rc = sqlite3_exec(db.get(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr)) != SQLITE_OK ||
            (rc = sqlite3_exec(db.get(), kSchema, nullptr, nullptr, nullptr)) != SQLITE_OK)
            return nullptr;
        set_modes(kind, *path);
    }
    return db;
}

// Whether a failure with SQLite's result rc came from a damaged database:
// SQLite found no database or corrupt pages, or what is in its place can
// never hold one (a folder, a FIFO, a device, a socket). A database that is
// merely busy, full, read-only or failing to read or write is not: its
// entries are worth more than the registration at hand. found gets the
// name's own entry, the one kept aside.
//
// SQLite follows a symbolic link, and so does this check: a store moved
// elsewhere and linked (the folder is the user's, so the link was made by
// the user or an administrator) is the database it points to. A link whose
// target is missing is not damaged either: SQLite makes the target where
// its folder exists, and where it does not (a disk not mounted yet) the
// change fails instead of starting a second, empty store in the link's place.
bool damaged(const std::string &path, int rc, struct stat &found)
{
    if (lstat(path.c_str(), &found) != 0) return false;
    const int primary = rc & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) return true;
    struct stat target;
    return stat(path.c_str(), &target) == 0 && !S_ISREG(target.st_mode);
}

// Keeps the damaged database aside as "<file>.damaged-<time>", its WAL file
// beside it as "<that>-wal", so that a new database starts empty. Under the
// file's lock, and only when the file is still the one found damaged: a
// writer that came second never puts the new database of the first aside.
bool keep_damaged_aside(const std::string &path, const struct stat &found)
{
    kesta::platform::FileLock lock(path, KESTA_FILE_LOCK_TIMEOUT_MS);
    if (!lock.held()) return false;
    struct stat now;
    if (lstat(path.c_str(), &now) != 0) return errno == ENOENT;
    if (now.st_dev != found.st_dev || now.st_ino != found.st_ino) return true;  // already renewed
    const std::string aside = kesta::platform::keep_aside(path, true);
    if (aside.empty()) return false;
    rename((path + "-wal").c_str(), (aside + "-wal").c_str());
    unlink((path + "-shm").c_str());  // an index of the WAL, made again from it
    return true;
}

// Runs a change (answering SQLite's result) on the writable database. A
// database found damaged is kept aside and the change runs once more on a
// new one: its entries are registered again by those who own them (the
// token watcher writes them anew at each start), while a damaged file would
// refuse every registration for good.
bool write_db(int kind, const std::function<int(sqlite3 *)> &change)
{
    auto path = database_path(kind);
    if (!path) return false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int rc = SQLITE_OK;
        if (Db db = open_db(kind, true, &rc)) rc = change(db.get());
        if (rc == SQLITE_OK || rc == SQLITE_DONE) return true;
        struct stat found;
        if (attempt > 0 || !damaged(*path, rc, found) || !keep_damaged_aside(*path, found)) return false;
    }
    return false;
}

Stmt prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
    return Stmt(stmt);
}

// A column's text in kesta_malloc memory; NULL for SQL NULL. ok turns false
// when the copy cannot be made.
char *column_text(sqlite3_stmt *stmt, int column, bool &ok)
{
    if (sqlite3_column_type(stmt, column) == SQLITE_NULL) return nullptr;
    const unsigned char *text = sqlite3_column_text(stmt, column);
    char *copy = kesta::platform::copy_text(text ? reinterpret_cast<const char *>(text) : "");
    if (!copy) ok = false;
    return copy;
}

void free_cert(kesta_sysstore_cert &cert)
{
    kesta_free(cert.der);
    kesta_free(cert.friendly_name);
    kesta_free(cert.container_name);
    kesta_free(cert.provider_name);
}

int bind_text(sqlite3_stmt *stmt, int index, const char *text)
{
    return text ? sqlite3_bind_text(stmt, index, text, -1, SQLITE_TRANSIENT) : sqlite3_bind_null(stmt, index);
}

}  // namespace

extern "C" {

KESTA_EXPORT int kesta_sysstore_read(int kind, kesta_sysstore_cert **certs, int32_t *count)
try {
    if (certs) *certs = nullptr;
    if (count) *count = 0;
    if (!certs || !count) return 0;
    auto path = database_path(kind);
    if (!path) return 0;
    struct stat st;
    if (stat(path->c_str(), &st) != 0) return 1;  // no store yet: nothing registered
    Db db = open_db(kind, false);
    Stmt count_stmt = db ? prepare(db.get(), "SELECT count(*) FROM certificates") : nullptr;
    if (!count_stmt || sqlite3_step(count_stmt.get()) != SQLITE_ROW) {
        // A database still in rollback mode whose writer died leaves a hot
        // journal that only a writer may roll back: do so when permitted.
        count_stmt.reset();
        if (access(path->c_str(), W_OK) != 0 || !(db = open_db(kind, true))) return 0;
        count_stmt = prepare(db.get(), "SELECT count(*) FROM certificates");
        if (!count_stmt || sqlite3_step(count_stmt.get()) != SQLITE_ROW) return 0;
    }
    const int64_t rows = sqlite3_column_int64(count_stmt.get(), 0);
    if (rows <= 0) return 1;
    if (rows > INT32_MAX / int64_t(sizeof(kesta_sysstore_cert))) return 0;
    Stmt stmt = prepare(db.get(),
                        "SELECT der, friendly_name, container_name, provider_name, provider_type, flags, key_spec"
                        " FROM certificates ORDER BY id");
    if (!stmt) return 0;
    auto *out = static_cast<kesta_sysstore_cert *>(KESTA_MALLOC(size_t(rows) * sizeof(kesta_sysstore_cert)));
    if (!out) return 0;
    int32_t n = 0;
    bool ok = true;
    while (ok && n < rows && sqlite3_step(stmt.get()) == SQLITE_ROW) {
        kesta_sysstore_cert &c = out[n++];  // counted at once, so a failure frees what it holds
        c = kesta_sysstore_cert{};
        const int length = sqlite3_column_bytes(stmt.get(), 0);
        const void *der = sqlite3_column_blob(stmt.get(), 0);
        c.der = static_cast<unsigned char *>(KESTA_MALLOC(length > 0 ? size_t(length) : 1));
        if (!c.der) {
            ok = false;
            break;
        }
        if (length > 0) std::memcpy(c.der, der, size_t(length));
        c.der_length = length;
        c.friendly_name = column_text(stmt.get(), 1, ok);
        c.container_name = column_text(stmt.get(), 2, ok);
        c.provider_name = column_text(stmt.get(), 3, ok);
        c.provider_type = uint32_t(sqlite3_column_int64(stmt.get(), 4));
        c.flags = uint32_t(sqlite3_column_int64(stmt.get(), 5));
        c.key_spec = uint32_t(sqlite3_column_int64(stmt.get(), 6));
    }
    if (!ok) {
        kesta_sysstore_certs_free(out, n);
        return 0;
    }
    if (n == 0) {
        kesta_free(out);
        return 1;
    }
    *certs = out;
    *count = n;
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT void kesta_sysstore_certs_free(kesta_sysstore_cert *certs, int32_t count)
try {
    if (!certs) return;
    for (int32_t i = 0; i < count; ++i) free_cert(certs[i]);
    kesta_free(certs);
} KESTA_ON_NO_MEMORY()

KESTA_EXPORT int kesta_sysstore_put(int kind, const kesta_sysstore_cert *cert)
try {
    if (!cert || !cert->der || cert->der_length <= 0) return 0;
    return write_db(kind, [&](sqlite3 *db) {
        Stmt stmt = prepare(db,
                            "INSERT INTO certificates"
                            " (der, friendly_name, container_name, provider_name, provider_type, flags, key_spec)"
                            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"
                            " ON CONFLICT(der) DO UPDATE SET friendly_name = ?2, container_name = ?3,"
                            " provider_name = ?4, provider_type = ?5, flags = ?6, key_spec = ?7");
        if (!stmt) return sqlite3_errcode(db);
        sqlite3_stmt *s = stmt.get();
        bool bound = sqlite3_bind_blob(s, 1, cert->der, cert->der_length, SQLITE_TRANSIENT) == SQLITE_OK &&
                     bind_text(s, 2, cert->friendly_name) == SQLITE_OK &&
                     bind_text(s, 3, cert->container_name) == SQLITE_OK &&
                     bind_text(s, 4, cert->provider_name) == SQLITE_OK &&
                     sqlite3_bind_int64(s, 5, cert->provider_type) == SQLITE_OK &&
                     sqlite3_bind_int64(s, 6, cert->flags) == SQLITE_OK &&
                     sqlite3_bind_int64(s, 7, cert->key_spec) == SQLITE_OK;
        return bound ? sqlite3_step(s) : SQLITE_ERROR;
    }) ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_sysstore_delete(int kind, const unsigned char *der, int32_t length)
try {
    if (!der || length <= 0) return 0;
    bool deleted = false;
    const bool done = write_db(kind, [&](sqlite3 *db) {
        Stmt stmt = prepare(db, "DELETE FROM certificates WHERE der = ?1");
        if (!stmt) return sqlite3_errcode(db);
        if (sqlite3_bind_blob(stmt.get(), 1, der, length, SQLITE_TRANSIENT) != SQLITE_OK) return SQLITE_ERROR;
        const int rc = sqlite3_step(stmt.get());
        deleted = rc == SQLITE_DONE && sqlite3_changes(db) > 0;
        return rc;
    });
    return done && deleted ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

}  // extern "C"
