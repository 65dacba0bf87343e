// The library's layer over SQLite 3: a reference-counted connection, statement
// execution, and queries that hand back copies in library memory.
#include <kesta/sqlite.h>
#include <sqlite3.h>

#include <climits>
#include <cstring>
#include <memory>

namespace {

constexpr int kColumnsPerRow = 2;
constexpr int kBusyTimeoutMs = 5000;  // how long a connection waits for another writer

struct StmtFinalize {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

bool empty(const KESTA_SQLITE3_DB *db) { return !db || !db->connection; }

Stmt prepare(KESTA_SQLITE3_DB *db, const char *sql)
{
    if (!sql) return nullptr;
    const size_t n = std::strlen(sql);
    if (n > size_t(INT_MAX)) return nullptr;
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare(db->connection, sql, int(n), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return Stmt(stmt);
}

// A column's value by the copy rule every row query shares: empty gives
// NULL; text and integers keep their terminating NUL in the copy and the
// length; blobs are copied exactly. False only when memory runs out.
bool copy_column(sqlite3_stmt *stmt, int column, unsigned char **value, int32_t *length)
{
    *value = nullptr;
    *length = 0;
    // sqlite3_column_type must be read before the conversions below change it.
    const int type = sqlite3_column_type(stmt, column);
    const void *source = sqlite3_column_blob(stmt, column);
    int n = sqlite3_column_bytes(stmt, column);
    if (n <= 0 || !source) return true;
    if (type != SQLITE_BLOB) {
        if (n == INT_MAX) return false;
        ++n;  // sqlite3 keeps a NUL after the bytes of every text form
    }
    auto *copy = static_cast<unsigned char *>(KESTA_MALLOC(size_t(n)));
    if (!copy) return false;
    std::memcpy(copy, source, size_t(n));
    *value = copy;
    *length = n;
    return true;
}

// Binds the blob to the named parameter when the statement has one; a
// statement without that name runs unbound.
bool bind_named(sqlite3_stmt *stmt, const char *name, const unsigned char *bytes, int32_t length)
{
    if (!name || !bytes || length <= 0) return true;
    const int index = sqlite3_bind_parameter_index(stmt, name);
    if (index <= 0) return true;
    return sqlite3_bind_blob(stmt, index, bytes, length, SQLITE_STATIC) == SQLITE_OK;
}

}  // namespace

extern "C" {

KESTA_EXPORT KESTA_SQLITE3_DB *kesta_sqlite3_open(const char *path)
{
    if (!path) return nullptr;
    auto *db = static_cast<KESTA_SQLITE3_DB *>(KESTA_MALLOC(sizeof(KESTA_SQLITE3_DB)));
    if (!db) return nullptr;
    db->connection = nullptr;
    sqlite3 *connection = nullptr;
    if (sqlite3_open_v2(path, &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(connection);  // a failed open may still have made a handle
        kesta_free(db);
        return nullptr;
    }
    // Another process writing the same file makes us wait for it, not fail.
    sqlite3_busy_timeout(connection, kBusyTimeoutMs);
    db->connection = connection;
    kesta_atomic_set(&db->references, 1);
    return db;
}

KESTA_EXPORT KESTA_SQLITE3_DB *kesta_sqlite3_open_image(const unsigned char *bytes, int32_t length)
{
    if (length < 0 || (length > 0 && !bytes)) return nullptr;
    KESTA_SQLITE3_DB *db = kesta_sqlite3_open(":memory:");
    if (!db || length == 0) return db;
    auto *copy = static_cast<unsigned char *>(sqlite3_malloc64(sqlite3_uint64(length)));
    if (copy) std::memcpy(copy, bytes, size_t(length));
    // SQLite owns the copy from here on, also when the call fails.
    if (!copy || sqlite3_deserialize(db->connection, "main", copy, length, length,
                                     SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE) != SQLITE_OK) {
        kesta_sqlite3_release(db);
        return nullptr;
    }
    return db;
}

KESTA_EXPORT int kesta_sqlite3_release(KESTA_SQLITE3_DB *db)
{
    if (!db || !kesta_atomic_dec_and_test(&db->references)) return 1;
    // close_v2 never refuses: with statements still open the connection
    // becomes a zombie that closes with the last of them, so the handle can
    // go now in every case.
    if (db->connection) sqlite3_close_v2(db->connection);
    kesta_free(db);
    return 1;
}

KESTA_EXPORT int kesta_sqlite3_exec(KESTA_SQLITE3_DB *db, const char *sql)
{
    if (empty(db) || !sql) return 0;
    char *message = nullptr;
    const int rc = sqlite3_exec(db->connection, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    return rc == SQLITE_OK ? 1 : 0;
}

// A transaction takes the write lock at once, so that two writers queue on
// the busy timeout instead of one failing when both try to upgrade.
KESTA_EXPORT int kesta_sqlite3_begin(KESTA_SQLITE3_DB *db) { return kesta_sqlite3_exec(db, "BEGIN IMMEDIATE TRANSACTION"); }
KESTA_EXPORT int kesta_sqlite3_commit(KESTA_SQLITE3_DB *db) { return kesta_sqlite3_exec(db, "COMMIT"); }
KESTA_EXPORT int kesta_sqlite3_rollback(KESTA_SQLITE3_DB *db) { return kesta_sqlite3_exec(db, "ROLLBACK"); }

KESTA_EXPORT int64_t kesta_sqlite3_last_insert_rowid(KESTA_SQLITE3_DB *db)
{
    return empty(db) ? 0 : sqlite3_last_insert_rowid(db->connection);
}

KESTA_EXPORT KESTA_SQLITE3_TABLE *kesta_sqlite3_gettable(KESTA_SQLITE3_DB *db, const char *sql)
{
    if (empty(db) || !sql) return nullptr;
    auto *table = static_cast<KESTA_SQLITE3_TABLE *>(KESTA_MALLOC(sizeof(KESTA_SQLITE3_TABLE)));
    if (!table) return nullptr;
    char **cells = nullptr;
    int rows = 0;
    int columns = 0;
    char *message = nullptr;
    const int rc = sqlite3_get_table(db->connection, sql, &cells, &rows, &columns, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK) {
        sqlite3_free_table(cells);
        kesta_free(table);
        return nullptr;
    }
    table->cells = cells;
    table->rows = rows;
    table->columns = columns;
    return table;
}

KESTA_EXPORT int32_t kesta_sqlite3_table_getcell(int32_t row, int32_t column, const KESTA_SQLITE3_TABLE *table,
                                                 char **out)
{
    if (out) *out = nullptr;
    if (!table || !out || row < 0 || column < 0 || row > table->rows - 1 || column > table->columns - 1) return -1;
    const char *cell = table->cells[size_t(row + 1) * size_t(table->columns) + size_t(column)];
    if (!cell) return 0;
    const size_t n = std::strlen(cell) + 1;
    if (n > size_t(INT32_MAX)) return -1;
    char *copy = kesta_str_dup(cell);
    if (!copy) return -1;
    *out = copy;
    return int32_t(n);
}

KESTA_EXPORT int kesta_sqlite3_table_free(KESTA_SQLITE3_TABLE *table)
{
    if (!table) return 0;
    sqlite3_free_table(table->cells);
    kesta_free(table);
    return 1;
}

KESTA_EXPORT char *kesta_sqlite3_querystring(KESTA_SQLITE3_DB *db, const char *sql)
{
    KESTA_SQLITE3_TABLE *table = kesta_sqlite3_gettable(db, sql);
    if (!table) return nullptr;
    char *value = nullptr;
    if (table->rows > 0) kesta_sqlite3_table_getcell(table->rows - 1, 0, table, &value);
    kesta_sqlite3_table_free(table);
    return value;
}

KESTA_EXPORT int kesta_sqlite3_execblob(KESTA_SQLITE3_DB *db, const char *sql, const unsigned char *bytes,
                                        int32_t length)
{
    const int32_t lengths[3] = {length, 0, 0};
    const char *const names[3] = {":cert", nullptr, nullptr};
    const unsigned char *const values[3] = {bytes, nullptr, nullptr};
    return kesta_sqlite3_execblobs(db, sql, lengths, names, values);
}

KESTA_EXPORT int kesta_sqlite3_execblobs(KESTA_SQLITE3_DB *db, const char *sql, const int32_t lengths[3],
                                         const char *const names[3], const unsigned char *const bytes[3])
{
    if (empty(db)) return -1;
    Stmt stmt = prepare(db, sql);
    if (!stmt) return 0;
    for (int i = 0; i < 3; ++i) {
        if (lengths && names && bytes && !bind_named(stmt.get(), names[i], bytes[i], lengths[i])) return 0;
    }
    return sqlite3_step(stmt.get()) == SQLITE_DONE ? 1 : 0;
}

KESTA_EXPORT unsigned char *kesta_sqlite3_queryblob(KESTA_SQLITE3_DB *db, const char *sql, int32_t *length)
{
    if (length) *length = 0;
    if (empty(db) || !length) return nullptr;
    Stmt stmt = prepare(db, sql);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return nullptr;
    const void *source = sqlite3_column_blob(stmt.get(), 0);
    const int n = sqlite3_column_bytes(stmt.get(), 0);
    if (!source) return nullptr;
    auto *copy = static_cast<unsigned char *>(KESTA_MALLOC(size_t(n)));
    if (!copy) return nullptr;
    std::memcpy(copy, source, size_t(n));
    *length = n;
    return copy;
}

KESTA_EXPORT unsigned char **kesta_sqlite3_querycolumns(KESTA_SQLITE3_DB *db, const char *sql, int32_t *lengths,
                                                        const int32_t *columns, int32_t n)
{
    if (empty(db) || !lengths || !columns || n <= 0) return nullptr;
    Stmt stmt = prepare(db, sql);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return nullptr;
    auto **values = static_cast<unsigned char **>(KESTA_MALLOC(sizeof(unsigned char *) * size_t(n)));
    if (!values) return nullptr;
    for (int32_t i = 0; i < n; ++i) {
        if (!copy_column(stmt.get(), columns[i], &values[i], &lengths[i])) {
            for (int32_t j = 0; j < i; ++j) kesta_free(values[j]);
            kesta_free(values);
            return nullptr;
        }
    }
    return values;
}

KESTA_EXPORT KESTA_SQLITE3_ROWS *kesta_sqlite3_queryrows(KESTA_SQLITE3_DB *db, const char *sql)
{
    if (empty(db)) return nullptr;
    Stmt stmt = prepare(db, sql);
    if (!stmt) return nullptr;
    auto *rows = static_cast<KESTA_SQLITE3_ROWS *>(KESTA_MALLOC(sizeof(KESTA_SQLITE3_ROWS)));
    if (!rows) return nullptr;
    *rows = KESTA_SQLITE3_ROWS{0, kColumnsPerRow, nullptr};
    KESTA_SQLITE3_ROW **tail = &rows->first;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        auto *row = static_cast<KESTA_SQLITE3_ROW *>(KESTA_MALLOC(sizeof(KESTA_SQLITE3_ROW)));
        if (!row) break;
        *row = KESTA_SQLITE3_ROW{};
        *tail = row;  // linked first, so a failure below frees it with the list
        tail = &row->next;
        ++rows->count;
        row->values = static_cast<unsigned char **>(KESTA_MALLOC(sizeof(unsigned char *) * kColumnsPerRow));
        row->lengths = static_cast<int32_t *>(KESTA_MALLOC(sizeof(int32_t) * kColumnsPerRow));
        if (!row->values || !row->lengths) break;
        row->values[0] = row->values[1] = nullptr;
        if (!copy_column(stmt.get(), 0, &row->values[0], &row->lengths[0]) ||
            !copy_column(stmt.get(), 1, &row->values[1], &row->lengths[1]))
            break;
    }
    if (rc != SQLITE_DONE || rows->count == 0) {
        kesta_sqlite3_rows_free(rows);
        return nullptr;
    }
    return rows;
}

KESTA_EXPORT int kesta_sqlite3_rows_get(const KESTA_SQLITE3_ROWS *rows, int32_t index, int32_t *length,
                                        unsigned char **out)
{
    if (out) *out = nullptr;
    if (length) *length = 0;
    if (!rows || !length || !out || index < 0 || index >= rows->count || rows->columns < 2) return 0;
    const KESTA_SQLITE3_ROW *row = rows->first;
    for (int32_t i = 0; i < index && row; ++i) row = row->next;
    if (!row) return 0;
    if (row->values[1]) {
        *out = kesta_mem_dup(row->values[1], row->lengths[1]);
        if (!*out) return 0;
    }
    *length = row->lengths[1];
    return 1;
}

KESTA_EXPORT int kesta_sqlite3_row_free(int32_t columns, KESTA_SQLITE3_ROW *row)
{
    if (!row) return 0;
    if (row->values) {
        for (int32_t i = 0; i < columns; ++i) kesta_free(row->values[i]);
    }
    kesta_free(row->values);
    kesta_free(row->lengths);
    kesta_free(row);
    return 1;
}

KESTA_EXPORT int kesta_sqlite3_rows_free(KESTA_SQLITE3_ROWS *rows)
{
    if (!rows) return 0;
    const int result = rows->first ? 1 : 0;
    KESTA_SQLITE3_ROW *row = rows->first;
    while (row) {
        KESTA_SQLITE3_ROW *next = row->next;
        kesta_sqlite3_row_free(rows->columns, row);
        row = next;
    }
    kesta_free(rows);  // an empty list's record goes too
    return result;
}

KESTA_EXPORT int kesta_sqlite3_serialize(KESTA_SQLITE3_DB *db, unsigned char **bytes, int32_t *length)
{
    if (bytes) *bytes = nullptr;
    if (length) *length = 0;
    if (empty(db) || !bytes || !length) return 0;
    sqlite3_int64 n = 0;
    unsigned char *image = sqlite3_serialize(db->connection, "main", &n, 0);
    if (!image) return 0;
    unsigned char *copy = n <= INT32_MAX ? kesta_mem_dup(image, int32_t(n)) : nullptr;
    sqlite3_free(image);
    if (!copy) return 0;
    *bytes = copy;
    *length = int32_t(n);
    return 1;
}

}  // extern "C"
