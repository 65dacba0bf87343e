/*
 * The certificate library's thin layer over SQLite 3 (the trust database and
 * the address book are SQLite files), and the small string helpers those
 * modules share.
 *
 * Nothing here knows a table: every statement text comes from the caller.
 * Caller-supplied strings go into statement texts only through sqlite3's
 * "%q" quoting or as bound parameters. SQLite's own messages are released at
 * once and never reach a caller. Locking is the caller's.
 *
 * Values handed out are kesta_malloc memory released with kesta_free.
 */
#ifndef KESTA_SQLITE_H
#define KESTA_SQLITE_H

#include <kesta/util.h>

#ifdef __cplusplus
extern "C" {
#endif

struct sqlite3;

/* A reference-counted connection. A holder that keeps the handle beyond one
 * operation takes a reference with kesta_atomic_inc(&db->references) and
 * gives it back with kesta_sqlite3_release. */
typedef struct KESTA_SQLITE3_DB {
    struct sqlite3 *connection;
    volatile int32_t references;
} KESTA_SQLITE3_DB;

/* A whole-table result: cells holds the header row (column names) and then
 * the data rows, row-major, NULL for an SQL NULL; cell (r, c) of the data is
 * cells[(r + 1) * columns + c]. */
typedef struct KESTA_SQLITE3_TABLE {
    char **cells;
    int32_t rows;
    int32_t columns;
} KESTA_SQLITE3_TABLE;

/* One row of a row list: its column values (NULL for an SQL NULL or an empty
 * value) and their byte lengths. Text and integer columns arrive as
 * NUL-terminated texts whose length counts the NUL; blobs with their exact
 * length. */
typedef struct KESTA_SQLITE3_ROW {
    unsigned char **values;
    int32_t *lengths;
    struct KESTA_SQLITE3_ROW *next;
} KESTA_SQLITE3_ROW;

typedef struct KESTA_SQLITE3_ROWS {
    int32_t count;
    int32_t columns; /* always 2 */
    KESTA_SQLITE3_ROW *first;
} KESTA_SQLITE3_ROWS;

/* Opens (creating when missing) the database file at the UTF-8 path: a new
 * handle with one reference, or NULL. A connection waits up to 5 s for
 * another process's write lock. */
KESTA_EXPORT KESTA_SQLITE3_DB *kesta_sqlite3_open(const char *path);
/* A private database in memory holding a copy of these SQLite file bytes
 * (length 0: an empty database): a snapshot of a file read in one go, with
 * no lock or journal on the file. NULL on failure; bytes that are no SQLite
 * file fail at the first statement. */
KESTA_EXPORT KESTA_SQLITE3_DB *kesta_sqlite3_open_image(const unsigned char *bytes, int32_t length);
/* Gives back one reference; the last one closes the connection (a connection
 * with statements still open closes when they are finalized) and frees the
 * handle. Always 1. */
KESTA_EXPORT int kesta_sqlite3_release(KESTA_SQLITE3_DB *db);

/* Runs the statements: 1, or 0 on failure or for an empty handle (NULL or
 * without a connection). */
KESTA_EXPORT int kesta_sqlite3_exec(KESTA_SQLITE3_DB *db, const char *sql);
KESTA_EXPORT int kesta_sqlite3_begin(KESTA_SQLITE3_DB *db);
KESTA_EXPORT int kesta_sqlite3_commit(KESTA_SQLITE3_DB *db);
KESTA_EXPORT int kesta_sqlite3_rollback(KESTA_SQLITE3_DB *db);
/* The row id of the connection's last successful insert; 0 for an empty handle. */
KESTA_EXPORT int64_t kesta_sqlite3_last_insert_rowid(KESTA_SQLITE3_DB *db);

/* The statement's whole result, or NULL. */
KESTA_EXPORT KESTA_SQLITE3_TABLE *kesta_sqlite3_gettable(KESTA_SQLITE3_DB *db, const char *sql);
/* A new copy of a data cell: its length including the NUL; 0 with *out NULL
 * for an SQL NULL; -1 for a NULL table, a row or column out of range, or no
 * memory. */
KESTA_EXPORT int32_t kesta_sqlite3_table_getcell(int32_t row, int32_t column, const KESTA_SQLITE3_TABLE *table,
                                                 char **out);
/* 0 for NULL, else 1. */
KESTA_EXPORT int kesta_sqlite3_table_free(KESTA_SQLITE3_TABLE *table);
/* A copy of the first column of the result's last row ("select count(*) from
 * t" gives "0" on an empty table); NULL when there is no row, the value is
 * NULL, or the statement fails. */
KESTA_EXPORT char *kesta_sqlite3_querystring(KESTA_SQLITE3_DB *db, const char *sql);

/* Runs one statement with the bytes bound to its parameter ":cert" when it
 * has one: 1 when it completes, 0 when preparing, binding or running fails,
 * -1 for an empty handle. */
KESTA_EXPORT int kesta_sqlite3_execblob(KESTA_SQLITE3_DB *db, const char *sql, const unsigned char *bytes,
                                        int32_t length);
/* The same with up to three named blob parameters: slot i is bound only when
 * lengths[i] > 0 and the statement has the parameter names[i]; an unbound
 * parameter is NULL. */
KESTA_EXPORT int kesta_sqlite3_execblobs(KESTA_SQLITE3_DB *db, const char *sql, const int32_t lengths[3],
                                         const char *const names[3], const unsigned char *const bytes[3]);
/* Column 0 of the first row as exactly its bytes (no terminator added), or NULL. */
KESTA_EXPORT unsigned char *kesta_sqlite3_queryblob(KESTA_SQLITE3_DB *db, const char *sql, int32_t *length);
/* The first row's columns columns[0..n-1] as an array of n copies (the rule of
 * KESTA_SQLITE3_ROW) with their lengths in lengths[0..n-1]; NULL when no row
 * comes. Free each value and the array with kesta_free. */
KESTA_EXPORT unsigned char **kesta_sqlite3_querycolumns(KESTA_SQLITE3_DB *db, const char *sql, int32_t *lengths,
                                                        const int32_t *columns, int32_t n);
/* Columns 0 and 1 of every row, in order; NULL when the statement fails or
 * yields no row. */
KESTA_EXPORT KESTA_SQLITE3_ROWS *kesta_sqlite3_queryrows(KESTA_SQLITE3_DB *db, const char *sql);
/* A copy of column 1 of row index (from 0) and its length: 1, or 0. */
KESTA_EXPORT int kesta_sqlite3_rows_get(const KESTA_SQLITE3_ROWS *rows, int32_t index, int32_t *length,
                                        unsigned char **out);
/* 0 for NULL, else 1. */
KESTA_EXPORT int kesta_sqlite3_row_free(int32_t columns, KESTA_SQLITE3_ROW *row);
/* Frees the list and its rows: 0 for NULL or an empty list, else 1. */
KESTA_EXPORT int kesta_sqlite3_rows_free(KESTA_SQLITE3_ROWS *rows);

/* The whole database as the bytes of an SQLite file (kesta_malloc memory,
 * *length bytes): 1, or 0. Lets a database built in a private connection be
 * written to its file in one atomic replacement. */
KESTA_EXPORT int kesta_sqlite3_serialize(KESTA_SQLITE3_DB *db, unsigned char **bytes, int32_t *length);

/* String helpers: new kesta_malloc memory, NULL for NULL input or on failure.
 * "Multibyte" text is in the process's default charset (UTF-8 here). */
KESTA_EXPORT char *kesta_str_dup(const char *text);
KESTA_EXPORT unsigned char *kesta_mem_dup(const unsigned char *bytes, int32_t length);
KESTA_EXPORT char *kesta_str_wcstoutf8(const char16_t *text);
KESTA_EXPORT char16_t *kesta_str_mbstowcs(const char *text);
KESTA_EXPORT char *kesta_str_utf8tombs(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* KESTA_SQLITE_H */
