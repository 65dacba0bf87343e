// The trust database: schema, loading, saving and the record operations of
// the in-memory trust model.
#include "trust_db.h"

#include <kesta/cert.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kesta::trust {

// Decodes the stored DER on the first call and keeps the result in decoded_, which frees it with
// kesta_cert_free. Later calls return the kept pointer without decoding again. The returned
// pointer is borrowed: it stays valid only while decoded_ still holds it, so new bytes assigned to
// this StoredCert end its use.
KESTA_PKI_CERT *StoredCert::decoded() const
{
    // Empty bytes, or more than INT32_MAX bytes (which would not fit kesta_cert_new's int32_t
    // length), give null without any decode. A failed decode leaves decoded_ empty, so every later
    // call tries again.
    if (!decoded_ && !der_.empty() && der_.size() <= size_t(std::numeric_limits<int32_t>::max())) {
        KESTA_PKI_CERT *cert = kesta_cert_new(der_.data(), int32_t(der_.size()), nullptr);
        if (cert) decoded_.reset(cert, kesta_cert_free);
    }
    return decoded_.get();
}

namespace {

// One schema table: create_tables probes the name and runs the create statement only when the
// probe fails.
struct Table {
    const char *name;
    const char *create;
};

// The file's schema; the column "deviceintefaceId" keeps the spelling of
// files already in use.
const Table kTables[] = {
    {"ca",
     "create table ca(id integer primary key autoincrement,name text not null unique,cert blob not null,"
     "isroot integer not null,crlurl text,crl blob,dcrlurl text,dcrl blob,verifyparam text)"},
    {"ocsp",
     "create table ocsp(id integer primary key autoincrement,name text not null unique,url text not null,"
     "hashalgo integer not null,usenonce integer,cert blob)"},
    {"caocsp",
     "create table caocsp(caid integer,ocspid integer,isdefault integer not null,primary key(caid,ocspid),"
     "foreign key(caid) references ca(id),foreign key(ocspid) references ocsp(id))"},
    {"tsa",
     "create table tsa(id integer primary key autoincrement,name text not null unique,url text not null,"
     "isdefault integer not null,hashalgo integer not null,policy text,cert blob)"},
    {"algo", "create table algo(algoId integer,enc integer,sign integer,minbits integer)"},
    {"device", "create table device(deviceintefaceId integer primary key autoincrement,type integer,name text)"},
    {"tsapolicy", "create table tsapolicy(policy text)"},
};

// --- SQL text ----------------------------------------------------------------

struct SqlFree {
    // Deleter for strings made by sqlite3_mprintf, which must be released with sqlite3_free.
    void operator()(char *p) const { sqlite3_free(p); }
};
using Sql = std::unique_ptr<char, SqlFree>;

// A caller's text as a quoted SQL literal, or null.
std::string literal(const Text &text)
{
    // An absent value becomes the unquoted SQL keyword null. %q doubles each single quote, so the
    // text a'b becomes 'a''b'.
    if (!text) return "null";
    Sql quoted(sqlite3_mprintf("'%q'", text->c_str()));
    // sqlite3_mprintf returns null only when it runs out of memory; the bad_alloc reaches
    // kesta_trustdb_load, save or rebase, which turn it into a 0 result.
    if (!quoted) throw std::bad_alloc();
    return quoted.get();
}

// --- Reading rows ----------------------------------------------------------------

// The columns of one row, copied by the layer's column rule: texts and
// numbers NUL-terminated, blobs exact, empty and NULL values absent.
class Row {
public:
    Row() = default;
    Row(const Row &) = delete;
    Row &operator=(const Row &) = delete;
    // The row owns each column value it took over in read, so each one is released here.
    ~Row()
    {
        for (unsigned char *v : values_) kesta_free(v);
    }

    // False when the statement yields no row.
    bool read(KESTA_SQLITE3_DB *db, const char *sql, int32_t n)
    {
        // Asks for columns 0 to n-1 of the select list in order; for n = 9 that is {0, 1, ..., 8}.
        // The callers' column indexes rely on this order.
        std::vector<int32_t> columns(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i) columns[size_t(i)] = i;
        lengths_.assign(size_t(n), 0);
        // The layer fills lengths_ and returns an array of n value pointers, or null when the
        // statement yields no row.
        unsigned char **values = kesta_sqlite3_querycolumns(db, sql, lengths_.data(), columns.data(), n);
        if (!values) return false;
        // Only the value pointers are kept; the outer array is freed at once because the row frees
        // the values one by one.
        values_.assign(values, values + n);
        kesta_free(values);
        return true;
    }

    // i must be below the column count given to the last successful read.
    bool null(int i) const { return !values_[size_t(i)]; }
    Text text(int i) const
    {
        if (null(i)) return std::nullopt;
        // The stored length counts the terminating NUL, so one is dropped: a length of 4 for abc
        // gives three characters.
        return std::string(reinterpret_cast<const char *>(values_[size_t(i)]), size_t(lengths_[size_t(i)] - 1));
    }
    Bytes bytes(int i) const
    {
        if (null(i)) return {};
        // Blobs are copied at their exact length; an absent value gives empty Bytes, so empty and
        // NULL blobs cannot be told apart.
        return Bytes(values_[size_t(i)], values_[size_t(i)] + lengths_[size_t(i)]);
    }

private:
    std::vector<unsigned char *> values_;
    std::vector<int32_t> lengths_;
};

// A whole decimal number that fits the type, as SQLite writes integers.
template <class N>
bool number(const char *text, N &out)
{
    // A null or empty text is not a number.
    if (!text || !*text) return false;
    // errno is cleared first so that strtoll's ERANGE, and not a value left from an earlier call,
    // decides the result.
    errno = 0;
    char *end = nullptr;
    const long long v = std::strtoll(text, &end, 10);
    // Any trailing character fails, so 12x and 1.5 are rejected. The range check is per type:
    // 2147483648 fails for int32_t but passes for int64_t.
    if (errno || *end || v < static_cast<long long>(std::numeric_limits<N>::min()) ||
        v > static_cast<long long>(std::numeric_limits<N>::max()))
        return false;
    out = static_cast<N>(v);
    return true;
}

template <class N>
bool number(const Text &text, N &out)
{
    // An absent text (SQL NULL) fails, so every column read this way must be non-NULL.
    return text && number(text->c_str(), out);
}

// Deleter for whole-table results.
struct TableFree {
    void operator()(KESTA_SQLITE3_TABLE *t) const { kesta_sqlite3_table_free(t); }
};
using TablePtr = std::unique_ptr<KESTA_SQLITE3_TABLE, TableFree>;

// A cell of a whole-table result as text, or none for NULL.
Text cell(const KESTA_SQLITE3_TABLE *table, int32_t row, int32_t column)
{
    // Cells are row-major with a header row first, hence row + 1. With 3 columns, row 0 column 2
    // is cells[5]. row must be below rows and column below columns.
    const char *value = table->cells[size_t(row + 1) * size_t(table->columns) + size_t(column)];
    return value ? Text(value) : std::nullopt;
}

// Appends the record and counts it in list.live only when its state is live. The returned
// reference stays valid while the vector grows, because the record lives on the heap.
template <class R>
R &append(List<R> &list, std::unique_ptr<R> record)
{
    // The reference is taken before the move, because record is empty afterwards.
    R &ref = *record;
    list.records.push_back(std::move(record));
    if (live(ref.state)) ++list.live;
    return ref;
}

// Walks the rows of "select id from <table>" and reads each record whole; the
// number of records taken must equal the number of rows. A table that cannot
// be queried is skipped.
template <class Take>
bool load_by_id(KESTA_SQLITE3_DB *db, const char *table_name, const char *columns, int32_t n, Take take)
{
    // Only the ids come from the table query; each record is then fetched by its own select, and
    // the columns text fixes the order in which take reads them.
    const std::string ids_sql = std::string("select id from ") + table_name;
    TablePtr ids(kesta_sqlite3_gettable(db, ids_sql.c_str()));
    // A null result counts as success, so a missing table loads as empty.
    if (!ids) return true;
    for (int32_t r = 0; r < ids->rows; ++r) {
        int64_t id = 0;
        // A non-numeric or NULL id fails the whole load.
        if (!number(cell(ids.get(), r, 0), id)) return false;
        Sql sql(sqlite3_mprintf("select %s from %s where id=%lld", columns, table_name, static_cast<long long>(id)));
        if (!sql) return false;
        Row row;
        // A failed read (no row) or a rejected row stops the walk with false.
        if (!row.read(db, sql.get(), n) || !take(id, row)) return false;
    }
    return true;
}

// Walks "select <columns> from <table>" as a whole table.
template <class Take>
bool load_table(KESTA_SQLITE3_DB *db, const char *sql, Take take)
{
    // Same rule as load_by_id: a table that cannot be queried loads as empty.
    TablePtr table(kesta_sqlite3_gettable(db, sql));
    if (!table) return true;
    for (int32_t r = 0; r < table->rows; ++r) {
        if (!take(table.get(), r)) return false;
    }
    return true;
}

// The tables are loaded in order and the first failure returns false. The CA and responder records
// must exist before the caocsp rows, because each link is resolved to records already in the
// model. Nothing is cleared here; kesta_trustdb_load clears on failure and kesta_trustdb_rebase
// restores the prior model.
bool load_all(KESTA_SQLITE3_DB *db)
{
    Model &m = model();
    const bool cas = load_by_id(db, "ca", "id,name,cert,isroot,crlurl,crl,dcrlurl,dcrl,verifyparam", 9,
                                [&](int64_t id, const Row &row) {
                                    auto ca = std::make_unique<CaRecord>();
                                    ca->id = id;
                                    // Index 3 is isroot by the column list above. The name and the
                                    // certificate are required, and isroot must be a whole number.
                                    if (row.null(1) || row.null(2) || !number(row.text(3), ca->isroot)) return false;
                                    ca->name = *row.text(1);
                                    ca->cert = row.bytes(2);
                                    ca->crlurl = row.text(4);
                                    ca->crl = row.bytes(5);
                                    ca->dcrlurl = row.text(6);
                                    ca->dcrl = row.bytes(7);
                                    ca->verifyparam = row.text(8);
                                    ca->state = kLoaded;
                                    // The reserve runs before the map insert so that append's
                                    // push_back cannot throw while the map already holds this
                                    // pointer.
                                    m.ca.records.reserve(m.ca.records.size() + 1);
                                    m.ca_by_name.emplace(ca->name, ca.get());
                                    append(m.ca, std::move(ca));
                                    return true;
                                });
    if (!cas) return false;
    const bool responders = load_by_id(db, "ocsp", "id,name,url,hashalgo,usenonce,cert", 6,
                                       [&](int64_t id, const Row &row) {
                                           auto o = std::make_unique<OcspRecord>();
                                           o->id = id;
                                           if (row.null(1) || row.null(2) || !number(row.text(3), o->hashalgo))
                                               return false;
                                           // A NULL usenonce is allowed and leaves the default 0;
                                           // any other value must be a number.
                                           if (!row.null(4) && !number(row.text(4), o->usenonce)) return false;
                                           o->name = *row.text(1);
                                           o->url = *row.text(2);
                                           o->cert = row.bytes(5);
                                           o->state = kLoaded;
                                           append(m.ocsp, std::move(o));
                                           return true;
                                       });
    if (!responders) return false;
    const bool authorities = load_by_id(db, "tsa", "id,name,url,isdefault,hashalgo,policy,cert", 7,
                                        [&](int64_t id, const Row &row) {
                                            auto t = std::make_unique<TsaRecord>();
                                            t->id = id;
                                            if (row.null(1) || row.null(2) || !number(row.text(3), t->isdefault) ||
                                                !number(row.text(4), t->hashalgo))
                                                return false;
                                            t->name = *row.text(1);
                                            t->url = *row.text(2);
                                            t->policy = row.text(5);
                                            t->cert = row.bytes(6);
                                            t->state = kLoaded;
                                            append(m.tsa, std::move(t));
                                            return true;
                                        });
    if (!authorities) return false;
    const bool links = load_table(db, "select caid,ocspid,isdefault from caocsp", [&](KESTA_SQLITE3_TABLE *t, int32_t r) {
        auto link = std::make_unique<LinkRecord>();
        if (!number(cell(t, r, 0), link->caid) || !number(cell(t, r, 1), link->ocspid) ||
            !number(cell(t, r, 2), link->isdefault))
            return false;
        // ids are matched against the loaded records by a linear scan for each link row.
        for (auto &ca : m.ca.records)
            if (ca->id == link->caid) link->ca = ca.get();
        for (auto &o : m.ocsp.records)
            if (o->id == link->ocspid) link->ocsp = o.get();
        // A link whose caid or ocspid matches no loaded record fails the whole load.
        if (!link->ca || !link->ocsp) return false;
        link->state = kLoaded;
        append(m.links, std::move(link));
        return true;
    });
    if (!links) return false;
    const bool algorithms = load_table(db, "select algoId,enc,sign,minbits from algo", [&](KESTA_SQLITE3_TABLE *t, int32_t r) {
        auto a = std::make_unique<AlgoRecord>();
        if (!number(cell(t, r, 0), a->algoId) || !number(cell(t, r, 1), a->enc) || !number(cell(t, r, 2), a->sign) ||
            !number(cell(t, r, 3), a->minbits))
            return false;
        a->state = kLoaded;
        append(m.algo, std::move(a));
        return true;
    });
    if (!algorithms) return false;
    const bool devices = load_table(db, "select deviceintefaceId,type,name from device", [&](KESTA_SQLITE3_TABLE *t, int32_t r) {
        auto d = std::make_unique<DeviceRecord>();
        // The device's id is read from the deviceintefaceId column.
        if (!number(cell(t, r, 0), d->id) || !number(cell(t, r, 1), d->type)) return false;
        // Only named types (below 0) need a name; for types 0 and up the name column is not read.
        if (d->type < 0) {
            d->name = cell(t, r, 2);
            if (!d->name) return false;
        }
        d->state = kLoaded;
        append(m.device, std::move(d));
        return true;
    });
    if (!devices) return false;
    // Unlike the other tables, a NULL policy makes the load fail.
    return load_table(db, "select policy from tsapolicy", [&](KESTA_SQLITE3_TABLE *t, int32_t r) {
        Text policy = cell(t, r, 0);
        if (!policy) return false;
        auto p = std::make_unique<PolicyRecord>();
        p->policy = *policy;
        p->state = kLoaded;
        append(m.policy, std::move(p));
        return true;
    });
}

// --- Saving ----------------------------------------------------------------

const char *const kBlobNames[3] = {":cert", ":crl", ":dcrl"};

// Runs one statement with up to three blobs bound to :cert, :crl and :dcrl in that order. A null
// statement (mprintf out of memory) returns false.
bool exec_blobs(KESTA_SQLITE3_DB *db, const Sql &sql, const Bytes &a, const Bytes &b = {}, const Bytes &c = {})
{
    if (!sql) return false;
    const int32_t lengths[3] = {int32_t(a.size()), int32_t(b.size()), int32_t(c.size())};
    const unsigned char *const bytes[3] = {a.data(), b.data(), c.data()};
    // Only a result of exactly 1 counts as success.
    return kesta_sqlite3_execblobs(db, sql.get(), lengths, kBlobNames, bytes) == 1;
}

// Inserts every live record with a null id so that SQLite numbers it, then copies the new rowid
// back into the model. CAs and responders are written before the caocsp rows, because each new id
// is first copied into the live links that point at that record. The first failed statement stops
// the save with false.
bool save_all(KESTA_SQLITE3_DB *db)
{
    Model &m = model();
    for (auto &ca : m.ca.records) {
        if (!live(ca->state)) continue;
        // The certificate is always bound to :cert. The CRL placeholders appear only for non-empty
        // CRLs, and a null is written otherwise.
        Sql sql(sqlite3_mprintf("insert into ca values(null,'%q',:cert,%d,%s,%s,%s,%s,%s)", ca->name.c_str(), ca->isroot,
                                literal(ca->crlurl).c_str(), ca->crl.empty() ? "null" : ":crl",
                                literal(ca->dcrlurl).c_str(), ca->dcrl.empty() ? "null" : ":dcrl",
                                literal(ca->verifyparam).c_str()));
        if (!exec_blobs(db, sql, ca->cert, ca->crl, ca->dcrl)) return false;
        // Links keep ids for saving, so each live link that references this CA gets its new id
        // before the link rows are inserted.
        ca->id = kesta_sqlite3_last_insert_rowid(db);
        for (auto &link : m.links.records)
            if (live(link->state) && link->ca == ca.get()) link->caid = ca->id;
    }
    for (auto &o : m.ocsp.records) {
        if (!live(o->state)) continue;
        // url is a plain string, passed through literal so that it is quoted the same way as the
        // optional texts.
        Sql sql(sqlite3_mprintf("insert into ocsp values(null,'%q',%s,%d,%d,%s)", o->name.c_str(),
                                literal(o->url).c_str(), o->hashalgo, o->usenonce, o->cert.empty() ? "null" : ":cert"));
        if (!exec_blobs(db, sql, o->cert)) return false;
        o->id = kesta_sqlite3_last_insert_rowid(db);
        for (auto &link : m.links.records)
            if (live(link->state) && link->ocsp == o.get()) link->ocspid = o->id;
    }
    for (auto &t : m.tsa.records) {
        if (!live(t->state)) continue;
        Sql sql(sqlite3_mprintf("insert into tsa values(null,'%q',%s,%d,%d,%s,%s)", t->name.c_str(),
                                literal(t->url).c_str(), t->isdefault, t->hashalgo, literal(t->policy).c_str(),
                                t->cert.empty() ? "null" : ":cert"));
        if (!exec_blobs(db, sql, t->cert)) return false;
        t->id = kesta_sqlite3_last_insert_rowid(db);
    }
    for (auto &link : m.links.records) {
        if (!live(link->state)) continue;
        Sql sql(sqlite3_mprintf("insert into caocsp values(%lld,%lld,%d)", static_cast<long long>(link->caid),
                                static_cast<long long>(link->ocspid), link->isdefault));
        // kesta_sqlite3_exec reports success as 1, the same convention as exec_blobs.
        if (!sql || kesta_sqlite3_exec(db, sql.get()) != 1) return false;
    }
    for (auto &a : m.algo.records) {
        if (!live(a->state)) continue;
        Sql sql(sqlite3_mprintf("insert into algo values(%lld,%d,%d,%d)", static_cast<long long>(a->algoId), a->enc,
                                a->sign, a->minbits));
        if (!sql || kesta_sqlite3_exec(db, sql.get()) != 1) return false;
    }
    for (auto &d : m.device.records) {
        if (!live(d->state)) continue;
        // A device without a name is written with a SQL null name.
        Sql sql(d->name ? sqlite3_mprintf("insert into device values(null,%d,'%q')", d->type, d->name->c_str())
                        : sqlite3_mprintf("insert into device values(null,%d,null)", d->type));
        if (!sql || kesta_sqlite3_exec(db, sql.get()) != 1) return false;
        d->id = kesta_sqlite3_last_insert_rowid(db);
    }
    for (auto &p : m.policy.records) {
        if (!live(p->state)) continue;
        Sql sql(sqlite3_mprintf("insert into tsapolicy values('%q')", p->policy.c_str()));
        if (!sql || kesta_sqlite3_exec(db, sql.get()) != 1) return false;
    }
    return true;
}

// --- Record helpers ----------------------------------------------------------------

template <class R>
R *find_named(List<R> &list, const char *name)
{
    // A null name finds nothing. Otherwise the search returns the first live record whose name
    // matches.
    if (!name) return nullptr;
    for (auto &r : list.records)
        if (live(r->state) && r->name == name) return r.get();
    return nullptr;
}

// The caller must pass a live record, because list.live is decremented unconditionally.
template <class R>
void mark_deleted(List<R> &list, R &record, int32_t state = kDeleted)
{
    record.state = state;
    --list.live;
}

// Deletes each live link whose CA or responder end is the given record, which is compared by
// address.
void delete_links_of(const void *record)
{
    Model &m = model();
    for (auto &link : m.links.records) {
        if (!live(link->state) || (link->ca != record && link->ocsp != record)) continue;
        // The ends are cleared so that replay skips these links instead of reading the ends of an
        // emptied record.
        link->ca = nullptr;
        link->ocsp = nullptr;
        mark_deleted(m.links, *link);
    }
}

// Hash rows are stored as enc, sign, minbits = -1, -1, -1 and Mac rows as -1, -1, -2. Symmetric
// rows match on enc and minbits, Sign rows on sign and minbits. For example, Sign with sign 1 and
// minbits 2048 matches only a row with enc -1, sign 1 and minbits 2048.
bool same_kind(const AlgoRecord &r, const AlgoRecord &w, AlgoKind kind)
{
    if (r.algoId != w.algoId) return false;
    switch (kind) {
    case AlgoKind::Hash:
        return r.enc == -1 && r.sign == -1 && r.minbits == -1;
    case AlgoKind::Mac:
        return r.enc == -1 && r.sign == -1 && r.minbits == -2;
    case AlgoKind::Symmetric:
        return r.sign == -1 && r.enc == w.enc && r.minbits == w.minbits;
    case AlgoKind::Sign:
        return r.enc == -1 && r.sign == w.sign && r.minbits == w.minbits;
    }
    return false;
}

// Types 0 and up match on the type alone. Named types also need equal names, and a null name on
// either side matches nothing.
bool same_device(const DeviceRecord &d, int32_t type, const char *name)
{
    if (d.type != type) return false;
    return type >= 0 || (name && d.name && *d.name == name);
}

}  // namespace

// A function-local static, built on the first call and shared by every function here.
Model &model()
{
    static Model instance;
    return instance;
}

// Probes each table with select count(*): a non-null answer means the table exists. Only the
// missing tables are created. The first failed create returns 0, and the tables created before it
// stay.
int kesta_trustdb_create_tables(KESTA_SQLITE3_DB *db)
{
    for (const Table &t : kTables) {
        const std::string probe = std::string("select count(*) from ") + t.name;
        char *count = kesta_sqlite3_querystring(db, probe.c_str());
        if (count) {
            kesta_free(count);
            continue;
        }
        if (kesta_sqlite3_exec(db, t.create) != 1) return 0;
    }
    return 1;
}

// An out-of-memory error counts as a failed load. On any failure the whole model is cleared,
// including the records appended before the failure.
int kesta_trustdb_load(KESTA_SQLITE3_DB *db)
{
    bool ok;
    try {
        ok = load_all(db);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (ok) return 1;
    kesta_trustdb_clear();
    return 0;
}

// The result of begin is not checked. The save succeeds only when save_all succeeds and the commit
// returns 1.
int kesta_trustdb_save(KESTA_SQLITE3_DB *db)
{
    kesta_sqlite3_begin(db);  // without a transaction the statements still run one by one
    bool ok;
    try {
        ok = save_all(db);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    if (ok && kesta_sqlite3_commit(db) == 1) return 1;
    // Rolling back restores the file but not the model: the ids already copied from new rowids
    // into records and links stay changed.
    kesta_sqlite3_rollback(db);
    return 0;
}

// Assigning a fresh Model destroys every record, so any pointer taken from a finder dangles
// afterwards.
void kesta_trustdb_clear()
{
    Model &m = model();
    m = Model{};
}

// Uses the name map instead of a scan; delete_ca erases the map entry, so only live CAs are found
// here.
CaRecord *find_ca(const char *name)
{
    if (!name) return nullptr;
    const auto found = model().ca_by_name.find(name);
    return found == model().ca_by_name.end() ? nullptr : found->second;
}
OcspRecord *find_ocsp(const char *name) { return find_named(model().ocsp, name); }
TsaRecord *find_tsa(const char *name) { return find_named(model().tsa, name); }

// Linear search over the live links, matching both ends by address.
LinkRecord *find_link(const CaRecord *ca, const OcspRecord *ocsp)
{
    for (auto &link : model().links.records)
        if (live(link->state) && link->ca == ca && link->ocsp == ocsp) return link.get();
    return nullptr;
}

// Returns the first live link flagged as default for this CA, or null when none is flagged.
LinkRecord *default_link(const CaRecord *ca)
{
    for (auto &link : model().links.records)
        if (live(link->state) && link->ca == ca && link->isdefault) return link.get();
    return nullptr;
}

// Returns -6 when a live CA already has the name. The new record keeps id 0 and the kAdded state
// until a save numbers it.
int add_ca(const char *name, Bytes cert, int32_t isroot)
{
    if (find_ca(name)) return -6;
    auto ca = std::make_unique<CaRecord>();
    ca->name = name;
    ca->cert = std::move(cert);
    ca->isroot = isroot;
    model().ca.records.reserve(model().ca.records.size() + 1);  // the append below cannot fail then
    model().ca_by_name.emplace(ca->name, ca.get());
    append(model().ca, std::move(ca));
    return 1;
}

// The links are deleted first, while the CA can still be found by its address. The map entry is
// erased before the name is moved out of the record.
void delete_ca(CaRecord &ca)
{
    delete_links_of(&ca);
    model().ca_by_name.erase(ca.name);
    CaRecord emptied;
    emptied.id = ca.id;
    emptied.name = std::move(ca.name);  // a later merge deletes by name
    // The move-assign drops the certificate and CRLs and resets the state to the default kAdded.
    // mark_deleted then sets it to kDeleted.
    ca = std::move(emptied);
    mark_deleted(model().ca, ca);
}

// usenonce is stored as 0 or 1, so 5 becomes 1.
int add_ocsp(const char *name, const char *url, int32_t hashalgo, int32_t usenonce, Bytes cert)
{
    if (find_ocsp(name)) return -6;
    auto o = std::make_unique<OcspRecord>();
    o->name = name;
    o->url = url;
    o->hashalgo = hashalgo;
    o->usenonce = usenonce ? 1 : 0;
    o->cert = std::move(cert);
    append(model().ocsp, std::move(o));
    return 1;
}

// Returns -7 when no live responder has the name. Other fields are overwritten in place.
int update_ocsp(const char *name, const char *url, int32_t hashalgo, int32_t usenonce, Bytes cert)
{
    OcspRecord *o = find_ocsp(name);
    if (!o) return -7;
    // The url is copied into a local first, so an allocation failure throws before any field of
    // the record has changed.
    std::string new_url = url;
    o->url = std::move(new_url);
    o->hashalgo = hashalgo;
    o->usenonce = usenonce;
    o->cert = std::move(cert);
    mark_changed(*o);
    return 1;
}

// Same emptying as delete_ca: the links go first, and only the id and the name stay.
int delete_ocsp(const char *name)
{
    OcspRecord *o = find_ocsp(name);
    if (!o) return -7;
    delete_links_of(o);
    OcspRecord emptied;
    emptied.id = o->id;
    emptied.name = std::move(o->name);
    *o = std::move(emptied);
    mark_deleted(model().ocsp, *o);
    return 1;
}

// Returns 0 when either end is missing. For example, a CA may have links to R1 (default) and R2.
// Linking R2 as default clears R1's flag, sets R2's and returns 1. Linking R1 as default again
// gives -6.
int link_ocsp(const char *ocsp_name, const char *ca_name, bool is_default)
{
    OcspRecord *o = find_ocsp(ocsp_name);
    CaRecord *ca = find_ca(ca_name);
    if (!o || !ca) return 0;
    LinkRecord *existing = find_link(ca, o);
    LinkRecord *current = is_default ? default_link(ca) : nullptr;
    // With is_default, -6 comes only when this responder is already the default, and an existing
    // plain link is promoted instead. Without is_default, any existing link gives -6.
    if (is_default ? current && current->ocsp == o : existing != nullptr) return -6;
    // Memory is taken before anything changes, so a shortage changes nothing.
    std::unique_ptr<LinkRecord> link;
    if (!existing) {
        // The braces follow LinkRecord's field order: caid, ocspid, isdefault, state, ca, ocsp.
        link = std::make_unique<LinkRecord>(LinkRecord{ca->id, o->id, is_default ? 1 : 0, kAdded, ca, o});
        // The reserve ensures that the append at the end cannot throw after the old default's flag
        // has already been cleared.
        model().links.records.reserve(model().links.records.size() + 1);
    }
    if (current) {
        current->isdefault = 0;
        mark_changed(*current);
    }
    if (existing) {
        existing->isdefault = 1;
        mark_changed(*existing);
    } else {
        append(model().links, std::move(link));
    }
    return 1;
}

// Returns -7 when the CA, the responder or the link between them is missing.
int unlink_ocsp(const char *ca_name, const char *ocsp_name)
{
    CaRecord *ca = find_ca(ca_name);
    OcspRecord *o = find_ocsp(ocsp_name);
    LinkRecord *link = ca && o ? find_link(ca, o) : nullptr;
    if (!link) return -7;
    mark_deleted(model().links, *link);  // its ends stay: a merge unlinks by their names
    return 1;
}

// isdefault starts at 0; only set_default_tsa sets it.
int add_tsa(const char *name, const char *url, int32_t hashalgo, Text policy, Bytes cert)
{
    if (find_tsa(name)) return -6;
    auto t = std::make_unique<TsaRecord>();
    t->name = name;
    t->url = url;
    t->hashalgo = hashalgo;
    t->policy = std::move(policy);
    t->cert = std::move(cert);
    append(model().tsa, std::move(t));
    return 1;
}

// isdefault is left unchanged, and the url is copied before any field changes, as in update_ocsp.
int update_tsa(const char *name, const char *url, int32_t hashalgo, Text policy, Bytes cert)
{
    TsaRecord *t = find_tsa(name);
    if (!t) return -7;
    std::string new_url = url;
    t->url = std::move(new_url);
    t->hashalgo = hashalgo;
    t->policy = std::move(policy);
    t->cert = std::move(cert);
    mark_changed(*t);
    return 1;
}

// Unlike delete_ocsp, no links are involved, because only responders are linked.
int delete_tsa(const char *name)
{
    TsaRecord *t = find_tsa(name);
    if (!t) return -7;
    TsaRecord emptied;
    emptied.id = t->id;
    emptied.name = std::move(t->name);
    *t = std::move(emptied);
    mark_deleted(model().tsa, *t);
    return 1;
}

// Returns 0 when no live authority has the name. The loop stops at the first live default: it
// clears that flag when it belongs to another authority and changes nothing when it is this one.
int set_default_tsa(const char *name)
{
    TsaRecord *t = find_tsa(name);
    if (!t) return 0;
    for (auto &other : model().tsa.records) {
        if (!live(other->state) || !other->isdefault) continue;
        if (other.get() != t) {
            other->isdefault = 0;
            mark_changed(*other);
        }
        break;
    }
    t->isdefault = 1;
    mark_changed(*t);
    return 1;
}

// flag becomes 0 or 1, and bits is used only for Symmetric and Sign. For example,
// algo_record(Sign, 7, 5, 2048) gives {7, -1, 1, 2048, kAdded}.
AlgoRecord algo_record(AlgoKind kind, int64_t id, int32_t flag, int32_t bits)
{
    switch (kind) {
    case AlgoKind::Hash:
        return AlgoRecord{id, -1, -1, -1, kAdded};
    case AlgoKind::Mac:
        return AlgoRecord{id, -1, -1, -2, kAdded};
    case AlgoKind::Symmetric:
        return AlgoRecord{id, flag ? 1 : 0, -1, bits, kAdded};
    case AlgoKind::Sign:
        return AlgoRecord{id, -1, flag ? 1 : 0, bits, kAdded};
    }
    // An out-of-range kind yields a default record: algoId 0, all -1 values and kAdded.
    return AlgoRecord{};
}

// Returns -6 when a live row already matches wanted by same_kind. A copy of wanted is stored,
// state included.
int add_algo(const AlgoRecord &wanted, AlgoKind kind)
{
    for (auto &r : model().algo.records)
        if (live(r->state) && same_kind(*r, wanted, kind)) return -6;
    append(model().algo, std::make_unique<AlgoRecord>(wanted));
    return 1;
}

// Deletes only the first live match; returns -7 when there is none.
int delete_algo(const AlgoRecord &wanted, AlgoKind kind)
{
    for (auto &r : model().algo.records) {
        if (live(r->state) && same_kind(*r, wanted, kind)) {
            mark_deleted(model().algo, *r);
            return 1;
        }
    }
    return -7;
}

// Symmetric and Sign accept a key length at or above the listed minimum. A row with sign 1 and
// minbits 2048 accepts a 3072-bit key but not a 1024-bit one.
bool algo_acceptable(const AlgoRecord &wanted, AlgoKind kind)
{
    if (model().algo.live == 0) return true;  // no list: everything is acceptable
    for (auto &r : model().algo.records) {
        if (!live(r->state) || r->algoId != wanted.algoId) continue;
        switch (kind) {
        case AlgoKind::Hash:
        case AlgoKind::Mac:
            if (same_kind(*r, wanted, kind)) return true;
            break;
        case AlgoKind::Symmetric:
            if (r->enc == wanted.enc && r->minbits <= wanted.minbits) return true;
            break;
        case AlgoKind::Sign:
            if (r->sign == wanted.sign && r->minbits <= wanted.minbits) return true;
            break;
        }
    }
    return false;
}

int add_device(int32_t type, const char *name)
{
    for (auto &d : model().device.records)
        if (live(d->state) && same_device(*d, type, name)) return -6;
    auto d = std::make_unique<DeviceRecord>();
    d->type = type;
    if (type < 0) d->name = name;
    append(model().device, std::move(d));
    return 1;
}

int delete_device(int32_t type, const char *name)
{
    for (auto &d : model().device.records) {
        if (live(d->state) && same_device(*d, type, name)) {
            mark_deleted(model().device, *d);
            return 1;
        }
    }
    return -7;
}

// A named type (below 0) is acceptable only when it is listed, even when the list is empty.
bool device_acceptable(int32_t type, const char *name)
{
    // Without a list every device type is acceptable, but no provider or module.
    if (type >= 0 && model().device.live == 0) return true;
    for (auto &d : model().device.records)
        if (live(d->state) && same_device(*d, type, name)) return true;
    return false;
}

// A policy already in the live list is a duplicate and gives -6.
int add_policy(const char *policy)
{
    if (policy_acceptable(policy)) return -6;
    auto p = std::make_unique<PolicyRecord>();
    p->policy = policy;
    append(model().policy, std::move(p));
    return 1;
}

int delete_policy(const char *policy)
{
    for (auto &p : model().policy.records) {
        if (live(p->state) && p->policy == policy) {
            // A policy added since the load becomes kAddedDeleted, which replay ignores. A loaded
            // one becomes kDeleted, which replay deletes from the file's model.
            mark_deleted(model().policy, *p, p->state == kAdded ? kAddedDeleted : kDeleted);
            return 1;
        }
    }
    return -7;
}

// Compares byte for byte. Unlike algorithms and devices, an empty list accepts no policy.
bool policy_acceptable(const char *policy)
{
    for (auto &p : model().policy.records)
        if (live(p->state) && p->policy == policy) return true;
    return false;
}

// --- Merging into the file as it is now ---------------------------------------------

namespace {

// Recovers the kind from the encoding that algo_record writes: {-1, -1, -2} is Mac and {-1, -1,
// anything else} is Hash. Otherwise sign -1 means Symmetric and any other sign means Sign.
AlgoKind kind_of(const AlgoRecord &r)
{
    if (r.enc == -1 && r.sign == -1) return r.minbits == -2 ? AlgoKind::Mac : AlgoKind::Hash;
    return r.sign == -1 ? AlgoKind::Symmetric : AlgoKind::Sign;
}

// The live record of this name in the current model, added when missing.
template <class R, class Add>
R *named_or_added(R *(*find)(const char *), const std::string &name, Add add)
{
    // When the name is missing, add is called and the search runs again. The result is null when
    // the add did not leave a live record with that name.
    if (R *now = find(name.c_str())) return now;
    add();
    return find(name.c_str());
}

// Applies the changes recorded in mine (the records' states) to the model.
void replay(const Model &mine)
{
    // Records still in the kLoaded state carry no change and are skipped. A deleted record deletes
    // the file's live CA of the same name. Any other record is copied whole over the found or
    // newly added CA.
    for (const auto &r : mine.ca.records) {
        if (r->state == kLoaded) continue;
        CaRecord *now = find_ca(r->name.c_str());
        if (!live(r->state)) {
            if (now) delete_ca(*now);
            continue;
        }
        now = named_or_added(find_ca, r->name, [&] { add_ca(r->name.c_str(), r->cert, r->isroot); });
        if (!now) continue;
        const int64_t id = now->id;
        *now = *r;
        now->id = id;
        mark_changed(*now);
    }
    // Responders are matched by name: an update, falling back to an add when the name is missing
    // (-7).
    for (const auto &r : mine.ocsp.records) {
        if (r->state == kLoaded) continue;
        if (!live(r->state)) {
            delete_ocsp(r->name.c_str());
            continue;
        }
        if (update_ocsp(r->name.c_str(), r->url.c_str(), r->hashalgo, r->usenonce, r->cert) == -7)
            add_ocsp(r->name.c_str(), r->url.c_str(), r->hashalgo, r->usenonce, r->cert);
    }
    for (const auto &r : mine.links.records) {
        if (r->state == kLoaded || !r->ca || !r->ocsp) continue;  // links of deleted records went with them
        // The ends are matched by name because the ids in mine may differ from the ids in the file
        // just loaded.
        const char *ca = r->ca->name.c_str(), *ocsp = r->ocsp->name.c_str();
        if (!live(r->state)) {
            unlink_ocsp(ca, ocsp);
            continue;
        }
        CaRecord *c = find_ca(ca);
        OcspRecord *o = find_ocsp(ocsp);
        if (!c || !o) continue;
        LinkRecord *existing = find_link(c, o);
        // A default link, or a missing one, goes through link_ocsp, which promotes the link or
        // adds it. An existing plain link only loses its default flag, since link_ocsp would
        // return -6 for it.
        if (r->isdefault || !existing) link_ocsp(ocsp, ca, r->isdefault != 0);
        else if (existing->isdefault) {
            existing->isdefault = 0;
            mark_changed(*existing);
        }
    }
    for (const auto &r : mine.tsa.records) {
        if (r->state == kLoaded) continue;
        if (!live(r->state)) {
            delete_tsa(r->name.c_str());
            continue;
        }
        if (update_tsa(r->name.c_str(), r->url.c_str(), r->hashalgo, r->policy, r->cert) == -7)
            add_tsa(r->name.c_str(), r->url.c_str(), r->hashalgo, r->policy, r->cert);
        // The default flag is reapplied after the update or add, because both leave isdefault
        // unchanged.
        if (r->isdefault) set_default_tsa(r->name.c_str());
        else if (TsaRecord *now = find_tsa(r->name.c_str()); now && now->isdefault) {
            now->isdefault = 0;
            mark_changed(*now);
        }
    }
    // Rows without names are matched by value. kChanged and kAddedDeleted records do nothing here.
    for (const auto &r : mine.algo.records) {
        if (r->state == kAdded) add_algo(*r, kind_of(*r));
        else if (r->state == kDeleted) delete_algo(*r, kind_of(*r));
    }
    for (const auto &r : mine.device.records) {
        const char *name = r->name ? r->name->c_str() : nullptr;
        if (r->state == kAdded) add_device(r->type, name);
        else if (r->state == kDeleted) delete_device(r->type, name);
    }
    for (const auto &r : mine.policy.records) {
        if (r->state == kAdded) add_policy(r->policy.c_str());
        else if (r->state == kDeleted) delete_policy(r->policy.c_str());
    }
}

// Destroys the deleted records and marks the rest as loaded. list.live needs no change, because it
// counted only live records.
template <class R>
void settle(List<R> &list)
{
    std::erase_if(list.records, [](const std::unique_ptr<R> &r) { return !live(r->state); });
    for (auto &r : list.records) r->state = kLoaded;
}

}  // namespace

// The process's model is moved out and the file is loaded into an empty model. On success the
// moved-out changes are replayed on top. On a load failure or an out-of-memory error the moved-out
// model is put back whole, and a partial load or replay is dropped.
int kesta_trustdb_rebase(KESTA_SQLITE3_DB *db)
{
    // Moving the lists moves only the owning pointers, so the records keep their addresses and the
    // links in mine still reach mine's CAs and responders, which replay reads by name.
    Model mine = std::move(model());
    model() = Model{};
    try {
        if (load_all(db)) {
            replay(mine);
            return 1;
        }
    } catch (const std::bad_alloc &) {
    }
    model() = std::move(mine);
    return 0;
}

// Applies settle to every list, links first.
void kesta_trustdb_settle()
{
    Model &m = model();
    settle(m.links);  // first: a deleted link may point at a deleted CA or responder
    settle(m.ca);
    settle(m.ocsp);
    settle(m.tsa);
    settle(m.algo);
    settle(m.device);
    settle(m.policy);
}

}  // namespace kesta::trust
