// The trust environment: the exported interface over the trust model, with
// the administrator gate in front of every change, the lazy load of the
// machine's trust file, loading and atomic saving, and the process's
// trust-anchor and CA slots.
#include "trust_env.h"

#include <kesta/device.h>
#include <kesta/platform.h>
#include <kesta/sqlite.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <optional>

#include "cert_internal.h"
#include "devices/devices.h"
#include "trust_db.h"

using namespace kesta::trust;

namespace {

// Results the exports give besides 1 for success and 0 for a plain failure. kBadArgument is what
// the argument checks return before any gate or lock is touched, and some counting queries also
// return it when the load or the lock fails.
constexpr int32_t kBadArgument = -1;
constexpr int32_t kExists = -6;
constexpr int32_t kNotFound = -7;
constexpr int32_t kRefused = -8;  // not an administrator, or the lock failed
// Passed to kesta_file_update both when a missing trust file is created and when a saved image
// replaces the file.
constexpr unsigned kTrustFileMode = 0644;  // every user's processes read it

// Created by kesta_trust_state_setup and freed by teardown. It is only reached through db_lock,
// which yields null while the library is not started.
kesta_lock *trust_db_lock = nullptr;
// Reset by setup and handed out by environment() only while the library is started; the
// trust-anchor and CA slots live here.
Environment env_record;
// Becomes 1 once a load has replaced the model, either through KestaPKIEnvLoad with no bytes or
// when KestaPKIEnvLoadFromFile reaches its end. ensure_loaded reads it without the lock first.
std::atomic<int> loaded{0};
// Generation counter, read by generation(). change() bumps it after every attempted change
// whatever its result, as do the loads, the slot setters, setup and teardown.
std::atomic<uint64_t> changes{1};

// Called after every change of what the environment hands out.
void changed() { changes.fetch_add(1, std::memory_order_acq_rel); }

// The trust-database lock, once the library has started.
kesta_lock *db_lock() { return kesta::devices::library() ? trust_db_lock : nullptr; }

// Scoped holder of a kesta_lock. It owns the lock only if kesta_lock_lock returned 1, so a null
// lock or a failed lock tests false and is never unlocked.
class Locked {
public:
    // A null lock is not locked at all, and a lock call returning anything but 1 leaves lock_
    // null.
    explicit Locked(kesta_lock *lock) : lock_(lock && kesta_lock_lock(lock) == 1 ? lock : nullptr) {}
    ~Locked()
    {
        if (lock_) kesta_lock_unlock(lock_);
    }
    // Copying is forbidden so that the lock is unlocked exactly once.
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    explicit operator bool() const { return lock_ != nullptr; }

private:
    kesta_lock *lock_;
};

// Deleter that lets Db give every in-memory or image database back through kesta_sqlite3_release
// on every return path.
struct DbRelease {
    void operator()(KESTA_SQLITE3_DB *db) const { kesta_sqlite3_release(db); }
};
using Db = std::unique_ptr<KESTA_SQLITE3_DB, DbRelease>;

// Deleter for text the library allocated, such as the runtime folder name.
struct TextFree {
    void operator()(char *p) const { kesta_free(p); }
};
using OwnedText = std::unique_ptr<char, TextFree>;

// The machine's trust file; its folders are made when missing.
std::string default_path() { return kesta::cert::store_path(KESTA_CERT_STORE_MACHINE, "trust", true); }

// The first use of the environment loads the machine's file once; a load
// that failed before reading any file is tried again by the next call.
bool ensure_loaded()
{
    // Fast path; the acquire load pairs with the release stores the loads make after filling the
    // model.
    if (loaded.load(std::memory_order_acquire)) return true;
    Locked held(db_lock());  // recursive: the load below takes it again
    if (!held) return false;
    // Checked again under the lock, because another thread may have finished the load while this
    // one waited; otherwise the model would be cleared and read a second time.
    return loaded.load(std::memory_order_relaxed) || KestaPKIEnvLoadDefaultEnv() == 1;
}

// The result each stage of guarded gives when it fails: the administrator gate, the lazy load and
// the trust-database lock.
struct Failures {
    int32_t gate;
    int32_t load;
    int32_t lock;
};
// Changes are refused for a non-administrator and when the lock fails, and give 0 when the load
// fails.
constexpr Failures kChanging{kRefused, 0, kRefused};

// The common path of the exports: (argument checks by the caller), the
// administrator gate for changes, the lazy load, the trust-database lock,
// the work. Memory shortage during the work gives R{} (0 or NULL).
template <class R, class Work>
R guarded(bool changing, R gate_failure, R load_failure, R lock_failure, Work work)
{
    // The gate comes before the load, so a non-administrator's change never triggers loading the
    // machine's file.
    if (changing && kesta_platform_is_admin() != 1) return gate_failure;
    if (!ensure_loaded()) return load_failure;
    Locked held(db_lock());
    if (!held) return lock_failure;
    // Allocation failures inside the work, including those that der_of raises for an encoding
    // failure, end here rather than escaping through the C interface.
    try {
        return work();
    } catch (const std::bad_alloc &) {
        return R{};
    }
}

template <class Work>
int32_t change(Work work)
{
    // Every change goes through the administrator gate; its three failure results come from
    // kChanging.
    const int32_t result = guarded<int32_t>(true, kChanging.gate, kChanging.load, kChanging.lock, work);
    // Bumped even when the gate, the load or the work refused the change.
    changed();
    return result;
}

template <class Work>
int32_t query(int32_t load_failure, int32_t lock_failure, Work work)
{
    // Queries skip the gate, so the gate result passed here is never returned.
    return guarded<int32_t>(false, 0, load_failure, lock_failure, work);
}

template <class T, class Work>
T *fetch(Work work)
{
    // For pointer results every failure stage gives null, the same as a record not found.
    return guarded<T *>(false, nullptr, nullptr, nullptr, work);
}

// --- Values handed out ---------------------------------------------------------

char *text_out(const std::string &text)
{
    // Allocates the length plus one for the terminator; for example "abc" gives 4 bytes. It
    // returns null when the allocation fails.
    auto *out = static_cast<char *>(KestaPKICryptoAllocMemory(int32_t(text.size() + 1)));
    if (out) std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// An absent Text gives null, the same result a caller sees for a missing record.
char *text_out(const Text &text) { return text ? text_out(*text) : nullptr; }

// A certificate from the stored one carrying the name it is stored under:
// a copy sharing the kept decoded form (no decoding per lookup).
KESTA_PKI_CERT *cert_out(const StoredCert &stored, const std::string &name)
{
    // The name is converted to a ustring only as a check and freed at once; when the conversion
    // fails, no certificate is handed out.
    kesta_ustring *valid = kesta_ustring_newutf8(name.data(), int32_t(name.size()));
    if (!valid) return nullptr;
    kesta_ustring_free(valid);
    // The stored record keeps its decoded form. When there is none, nothing is returned, and the
    // copy is what the caller owns.
    KESTA_PKI_CERT *decoded = stored.decoded();
    KESTA_PKI_CERT *cert = decoded ? kesta_cert_dup(decoded) : nullptr;
    if (!cert) return nullptr;
    // On failure to set the entry-name attribute, the copy is freed so that nothing leaks.
    if (kesta_cert_setattribute(cert, KESTA_PKI_CERT_ATTR_ENTRY_NAME, const_cast<char *>(name.c_str())) != 1) {
        kesta_cert_free(cert);
        return nullptr;
    }
    return cert;
}

// A certificate argument as its DER encoding; empty when it has none.
Bytes der_of(KESTA_PKI_CERT *cert)
{
    // A null certificate argument stands for "no certificate", as OCSP and TSA entries allow, and
    // is stored as empty bytes.
    if (!cert) return {};
    kesta_data_blob *blob = kesta_cert_encode(cert);
    // An encoding failure is raised as bad_alloc so that guarded turns it into result 0.
    if (!blob) throw std::bad_alloc();
    Bytes der(blob->data, blob->data + blob->length);
    kesta_data_blob_free(blob);
    return der;
}

Text optional_text(const char *text) { return text ? Text(text) : std::nullopt; }

int32_t all_certs(bool roots, KESTA_PKI_CERT ***certs, int32_t *count)
{
    // Both outputs are reset before the query, so every failure leaves the caller with null and 0.
    if (!certs || !count) return kBadArgument;
    *certs = nullptr;
    *count = 0;
    return query(0, kRefused, [&]() -> int32_t {
        const List<CaRecord> &list = model().ca;
        // No live CA of either kind is success with an empty result.
        if (list.live == 0) return 1;
        // Sized by all live CAs of both kinds, an upper bound for the asked kind; with 3 live
        // roots and 2 live CAs, 5 slots are allocated and the roots fill 3 of them.
        auto **out = static_cast<KESTA_PKI_CERT **>(
            KestaPKICryptoAllocMemory(int32_t(sizeof(KESTA_PKI_CERT *) * size_t(list.live))));
        if (!out) return 0;
        int32_t n = 0;
        for (const auto &ca : list.records) {
            // Deleted records, records of the other kind and records without a certificate are
            // left out.
            if (!live(ca->state) || (ca->isroot == 1) != roots || ca->cert.empty()) continue;
            KESTA_PKI_CERT *cert = cert_out(ca->cert, ca->name);
            // One failed copy frees every certificate made so far and the array, so the call hands
            // out all or nothing.
            if (!cert) {
                while (n > 0) kesta_cert_free(out[--n]);
                KestaPKICryptoFreeMemory(out);
                return 0;
            }
            out[n++] = cert;
        }
        // When no record matched, the array is freed and the caller gets null with count 0, still
        // as success.
        if (n == 0) {
            KestaPKICryptoFreeMemory(out);
            out = nullptr;
        }
        *certs = out;
        *count = n;
        return 1;
    });
}

// A CA of the asked kind, for the calls that change or delete one kind only.
int32_t with_ca_of_kind(const char *name, bool root, void (*work)(CaRecord &, void *), void *arg)
{
    // A missing CA gives kNotFound, while a CA of the other kind gives 0 and is left untouched;
    // for example, a root-certificate update named after a plain CA changes nothing.
    CaRecord *ca = find_ca(name);
    if (!ca) return kNotFound;
    if ((ca->isroot == 1) != root) return 0;
    work(*ca, arg);
    return 1;
}

int32_t add_ca_cert(const char *name, KESTA_PKI_CERT *cert, int32_t isroot)
{
    if (!name || !cert) return kBadArgument;
    // The DER is made inside the work so that its failure is caught by guarded.
    return change([&] { return int32_t(add_ca(name, der_of(cert), isroot)); });
}

int32_t update_ca_cert(const char *name, KESTA_PKI_CERT *cert, bool root)
{
    if (!name || !cert) return kBadArgument;
    return change([&] {
        // The DER is built before the lookup and passed through the void pointer because the work
        // is a captureless lambda used as a function pointer. It is moved into the record only
        // when the kind matches.
        Bytes der = der_of(cert);
        return with_ca_of_kind(name, root,
                               [](CaRecord &ca, void *arg) {
                                   ca.cert = std::move(*static_cast<Bytes *>(arg));
                                   mark_changed(ca);
                               },
                               &der);
    });
}

int32_t delete_ca_of_kind(const char *name, bool root)
{
    if (!name) return kBadArgument;
    // A CA of the other kind is not deleted and the call gives 0.
    return change([&] { return with_ca_of_kind(name, root, [](CaRecord &ca, void *) { delete_ca(ca); }, nullptr); });
}

// The CRL fields of a CA record, one table for the full and the delta CRL.
struct CrlField {
    Bytes CaRecord::*bytes;
    Text CaRecord::*url;
};
constexpr CrlField kFullCrl{&CaRecord::crl, &CaRecord::crlurl};
constexpr CrlField kDeltaCrl{&CaRecord::dcrl, &CaRecord::dcrlurl};

int32_t get_crl(const char *name, unsigned char **bytes, int32_t *length, CrlField field)
{
    if (!name || !bytes || !length) return kBadArgument;
    *bytes = nullptr;
    *length = 0;
    // The lock failure gives kRefused, while a load failure gives 0.
    return query(0, kRefused, [&]() -> int32_t {
        const CaRecord *ca = find_ca(name);
        // A missing CA gives 0, but an existing CA without a CRL of this field gives kNotFound.
        if (!ca) return 0;
        const Bytes &crl = ca->*field.bytes;
        if (crl.empty()) return kNotFound;
        // Exactly the CRL's length is allocated, with no terminator, because the bytes are binary.
        auto *out = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(int32_t(crl.size())));
        if (!out) return 0;
        std::memcpy(out, crl.data(), crl.size());
        *bytes = out;
        *length = int32_t(crl.size());
        return 1;
    });
}

int32_t update_crl(const char *name, const unsigned char *bytes, int32_t length, CrlField field)
{
    // A length of zero or less is rejected, so a CRL cannot be emptied through this call.
    if (!name || !bytes || length <= 0) return kBadArgument;
    return change([&]() -> int32_t {
        CaRecord *ca = find_ca(name);
        if (!ca) return kNotFound;
        // The caller's bytes are copied; the caller keeps its buffer.
        ca->*field.bytes = Bytes(bytes, bytes + length);
        mark_changed(*ca);
        return 1;
    });
}

char *get_ca_text(const char *name, Text CaRecord::*field)
{
    if (!name) return nullptr;
    return fetch<char>([&]() -> char * {
        const CaRecord *ca = find_ca(name);
        // A missing CA and an absent text both give null.
        return ca ? text_out(ca->*field) : nullptr;
    });
}

int32_t update_ca_text(const char *name, const char *text, Text CaRecord::*field)
{
    if (!name || !text) return kBadArgument;
    return change([&]() -> int32_t {
        CaRecord *ca = find_ca(name);
        if (!ca) return kNotFound;
        // The text is copied into the record and then marked changed, so a later save writes it.
        ca->*field = std::string(text);
        mark_changed(*ca);
        return 1;
    });
}

// The index-th live record of a list, in list order.
template <class R>
R *nth_live(List<R> &list, int32_t index)
{
    // Only live records are counted: with records [live A, deleted B, live C], index 1 gives C.
    if (index < 0) return nullptr;
    for (auto &r : list.records)
        if (live(r->state) && index-- == 0) return r.get();
    return nullptr;
}

// --- Acceptance lists -----------------------------------------------------------

int32_t is_algo(AlgoKind kind, int32_t id, int32_t flag, int32_t bits)
{
    // Bad ids or sizes answer "not acceptable" (0) rather than an error, as queries do.
    if (id < 0 || bits <= 0) return 0;
    // Load and lock failures also answer 0.
    return query(0, 0, [&] { return int32_t(algo_acceptable(algo_record(kind, id, flag, bits), kind) ? 1 : 0); });
}

int32_t add_algo_kind(AlgoKind kind, int32_t id, int32_t flag, int32_t bits)
{
    // A change with bad ids is rejected before the administrator gate.
    if (id < 0 || bits <= 0) return kBadArgument;
    return change([&] { return int32_t(add_algo(algo_record(kind, id, flag, bits), kind)); });
}

int32_t delete_algo_kind(AlgoKind kind, int32_t id, int32_t flag, int32_t bits)
{
    if (id < 0 || bits <= 0) return kBadArgument;
    return change([&] { return int32_t(delete_algo(algo_record(kind, id, flag, bits), kind)); });
}

// Hash and MAC ids come without a key size; 1 stands for "any" in the checks above.
constexpr int32_t kNoBits = 1;

int32_t is_device(int32_t type, const char *name)
{
    // Exactly one of a non-negative type or a name must be given. For example, type 3 with no name
    // or kProviderType with a name passes, while type 3 with a name or a negative type with no
    // name is answered 0.
    if ((type >= 0) == (name != nullptr)) return 0;
    return query(0, 0, [&] { return int32_t(device_acceptable(type, name) ? 1 : 0); });
}

int32_t add_device_kind(int32_t type, const char *name)
{
    if ((type >= 0) == (name != nullptr)) return kBadArgument;
    return change([&] { return int32_t(add_device(type, name)); });
}

int32_t delete_device_kind(int32_t type, const char *name)
{
    if ((type >= 0) == (name != nullptr)) return kBadArgument;
    return change([&] { return int32_t(delete_device(type, name)); });
}

// Negative types with a name mark the provider and module entries, so they never meet the
// non-negative device types.
constexpr int32_t kProviderType = -1;
constexpr int32_t kModuleType = -2;

// --- Files ----------------------------------------------------------------------

// An absolute form of a caller's path (relative to the working folder).
std::string absolute(const char *path)
{
    // Relative paths are joined to the working folder without normalising, so "a/../b" keeps its
    // dots. If getcwd fails, the result is empty.
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return {};
    return std::string(cwd) + "/" + path;
}

// True when both name the same existing file, or the same path text.
bool same_file(const std::string &a, const std::string &b)
{
    // Equal text counts as the same file; otherwise both paths must resolve through realpath,
    // which needs both files to exist.
    if (a == b) return true;
    char ra[PATH_MAX], rb[PATH_MAX];
    return realpath(a.c_str(), ra) && realpath(b.c_str(), rb) && std::strcmp(ra, rb) == 0;
}

// Loops over short writes and retries on EINTR; a write of zero bytes counts as failure.
bool write_all(int fd, const unsigned char *bytes, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, bytes, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        bytes += w;
        n -= size_t(w);
    }
    return true;
}

// Closes and empties a pair of slots.
void close_slots(KESTA_PKI_CERT_STORE *(&slots)[2])
{
    // Each slot is left null after closing, so a later set or teardown does not close the store
    // again.
    for (KESTA_PKI_CERT_STORE *&slot : slots) {
        kesta_cert_store_close(slot);
        slot = nullptr;
    }
}

// Adds a copy of each certificate not yet in the store.
bool add_unique(KESTA_PKI_CERT_STORE *to, KESTA_PKI_CERT *cert)
{
    // A linear scan with kesta_cert_cmp, so a duplicate counts as success without being added
    // again.
    const int32_t n = kesta_cert_store_getcertcount(to);
    for (int32_t i = 0; i < n; ++i) {
        KESTA_PKI_CERT *held = static_cast<KESTA_PKI_CERT *>(kesta_arraylist_getitemref(to->certificates, i));
        if (kesta_cert_cmp(held, cert) == 0) return true;
    }
    return kesta_cert_store_addcert(to, cert) == 1;
}

// Stops at the first certificate that cannot be added, leaving the target partly filled.
bool add_all(KESTA_PKI_CERT_STORE *to, const KESTA_PKI_CERT_STORE *from)
{
    const int32_t n = kesta_cert_store_getcertcount(from);
    for (int32_t i = 0; i < n; ++i) {
        auto *cert = static_cast<KESTA_PKI_CERT *>(kesta_arraylist_getitemref(from->certificates, i));
        if (!add_unique(to, cert)) return false;
    }
    return true;
}

// Slot 2 clears both slots; slot 0 or 1 replaces that one slot with a private in-memory copy of
// the caller's store.
int32_t set_slot(KESTA_PKI_CERT_STORE *(Environment::*slots)[2], int32_t slot, KESTA_PKI_CERT_STORE *store)
{
    Environment *env = environment();
    if (slot == 2) {
        Locked held(environment_lock());
        // Clearing with no environment or a failed lock gives 0.
        if (!held || !env) return 0;
        close_slots(env->*slots);
        changed();
        return 1;
    }
    // Any other slot number, or a null store, is rejected.
    if ((slot != 0 && slot != 1) || !store) return kBadArgument;
    // The copy is built before the environment lock is taken, so the lock is held only for the
    // swap. A store that yields no certificates is refused with 0; clearing goes through slot 2.
    KESTA_PKI_CERT_STORE *copy = kesta_cert_store_open(KESTA_CERT_STORE_MEMORY, nullptr);
    if (!copy || !add_all(copy, store) || kesta_cert_store_getcertcount(copy) == 0) {
        kesta_cert_store_close(copy);
        return 0;
    }
    Locked held(environment_lock());
    if (!held || !env) {
        kesta_cert_store_close(copy);
        return 0;
    }
    // The previous store of the slot is closed under the same lock that installs the copy.
    kesta_cert_store_close((env->*slots)[slot]);
    (env->*slots)[slot] = copy;
    changed();
    return 1;
}

// Slots 0 and 1 when slot 0 is set; else slot 1 and the environment's own
// certificates of that kind. The environment is read after the environment
// lock is given back: the two locks are never held together.
KESTA_PKI_CERT_STORE *get_slots(KESTA_PKI_CERT_STORE *(Environment::*slots)[2], bool roots)
{
    // The caller owns the returned store. It is never null after this point, even when every
    // source failed.
    KESTA_PKI_CERT_STORE *out = kesta_cert_store_open(KESTA_CERT_STORE_MEMORY, nullptr);
    if (!out) return nullptr;
    bool with_environment = true;
    {
        Locked held(environment_lock());
        Environment *env = environment();
        if (held && env) {
            KESTA_PKI_CERT_STORE *(&s)[2] = env->*slots;
            // A set slot 0 replaces the environment's certificates; slot 1 alone only adds to
            // them.
            with_environment = s[0] == nullptr;
            // Failures while adding are ignored, and the store keeps whatever was added.
            if (s[0]) add_all(out, s[0]);
            if (s[1]) add_all(out, s[1]);
        }
    }
    if (with_environment) {
        KESTA_PKI_CERT **certs = nullptr;
        int32_t count = 0;
        // all_certs takes the trust-database lock and may load the model, and a failure there
        // leaves only what the slots gave.
        if (all_certs(roots, &certs, &count) == 1) {
            for (int32_t i = 0; i < count; ++i) {
                add_unique(out, certs[i]);
                kesta_cert_free(certs[i]);
            }
            KestaPKICryptoFreeMemory(certs);
        }
    }
    return out;
}

// A file that holds no SQLite database (by its header); an empty file is an
// empty database.
bool undecodable(const unsigned char *bytes, int32_t length)
{
    static const char kMagic[] = "SQLite format 3";  // with its NUL: the first 16 bytes of every database
    // An empty or missing file is never treated as damaged.
    if (length <= 0) return false;
    // Any non-empty file shorter than 100 bytes, or without the header text with its NUL, counts
    // as undecodable.
    return length < 100 || std::memcmp(bytes, kMagic, sizeof kMagic) != 0;
}

// Writes a new trust file holding the empty tables, unless one appeared meanwhile.
int create_file(void *image, const unsigned char *old, int32_t, unsigned char **out, int32_t *length)
{
    // A file that appeared between the read and this update is kept as it is and not overwritten.
    if (old) return KESTA_FILE_EDIT_STOP;
    // The context is the database that KestaPKIEnvLoadFromFile opened from the empty image and
    // gave its tables.
    KESTA_SQLITE3_DB *db = static_cast<KESTA_SQLITE3_DB *>(image);
    return kesta_sqlite3_serialize(db, out, length) == 1 ? KESTA_FILE_EDIT_WRITE : KESTA_FILE_EDIT_STOP;
}

// The file the model was last read from or written to, and its bytes then
// (none: it was missing). Guarded by the trust-database lock.
struct Synced {
    // Absolute path of the file, compared with same_file to decide whether a save is merging into
    // it.
    std::string path;
    // Compared byte for byte with the file found at save time to tell whether another process
    // replaced it.
    std::optional<std::string> bytes;
};
// Updated by loads and by saves to the model's own file, or to any file when nothing was synced.
Synced synced;

// The model as the bytes of a trust file.
bool model_image(unsigned char **bytes, int32_t *length)
{
    // Serialises the current model through a fresh in-memory database with its tables, the same
    // way KestaPKIEnvSave builds its image.
    Db db(kesta_sqlite3_open(":memory:"));
    return db && kesta_trustdb_create_tables(db.get()) == 1 && kesta_trustdb_save(db.get()) == 1 &&
           kesta_sqlite3_serialize(db.get(), bytes, length) == 1;
}

struct SaveImage {
    // Owned by the save until handed to kesta_file_update; null after that.
    unsigned char *bytes;
    int32_t length;
    bool merge;  // the target is the file the model came from
    // A copy of exactly the bytes handed over, which becomes synced.bytes after a successful save.
    std::string written;
};

// Saving keeps an undecodable file aside before replacing it. When another
// process replaced the model's own file since it was read, this process's
// changes are applied to that file's content instead of overwriting it.
int write_image(void *context, const unsigned char *old, int32_t old_length, unsigned char **out, int32_t *length)
{
    auto *image = static_cast<SaveImage *>(context);
    const bool damaged = undecodable(old, old_length);
    // For example, synced.bytes is empty after loading a missing file, so a file created since
    // then counts as not unchanged and triggers the merge.
    const bool unchanged = old && synced.bytes && synced.bytes->size() == size_t(old_length) &&
                           std::memcmp(synced.bytes->data(), old, size_t(old_length)) == 0;
    // Merging only happens for the model's own, decodable, existing file that differs from what
    // was last synced; any other target gets the prepared image as it is.
    if (!damaged && image->merge && old && !unchanged) {
        Db current(kesta_sqlite3_open_image(old, old_length));
        // A failed rebase stops the update, leaving the file untouched.
        if (!current || kesta_trustdb_rebase(current.get()) != 1) return KESTA_FILE_EDIT_STOP;
        // The image prepared by KestaPKIEnvSave is dropped and rebuilt from the model after
        // kesta_trustdb_rebase ran against the file's current database.
        kesta_free(image->bytes);
        image->bytes = nullptr;
        if (!model_image(&image->bytes, &image->length)) return KESTA_FILE_EDIT_STOP;
    }
    image->written.assign(reinterpret_cast<const char *>(image->bytes), size_t(image->length));
    *out = image->bytes;
    *length = image->length;
    image->bytes = nullptr;  // taken over by the caller
    // A damaged file gets its own result so the old content is kept aside before it is replaced.
    return damaged ? KESTA_FILE_EDIT_DAMAGED : KESTA_FILE_EDIT_WRITE;
}

}  // namespace

namespace kesta::trust {

// Null while the library is not started, so callers must test it.
Environment *environment() { return kesta::devices::library() ? &env_record : nullptr; }

uint64_t generation() { return changes.load(std::memory_order_acquire); }

// The environment lock belongs to the library record, not to this file, and is null before start.
kesta_lock *environment_lock()
{
    const kesta::devices::Library *lib = kesta::devices::library();
    return lib ? lib->trust_environment : nullptr;
}

}  // namespace kesta::trust

extern "C" {

// Library start and stop: the trust-database lock and the environment record.
int kesta_trust_state_setup(void)
{
    // Without the lock the setup fails and the environment stays unusable.
    trust_db_lock = kesta_lock_new();
    if (!trust_db_lock) return 0;
    env_record = Environment{};  // the device flag word starts at 0 with the device layer
    // Bumped so that anything tied to an earlier generation sees the fresh environment.
    changed();
    return 1;
}

void kesta_trust_state_teardown(void)
{
    // Bumped before the slots and selection are released.
    changed();
    kesta::cert::forget_trust_builder();
    close_slots(env_record.anchors);
    close_slots(env_record.cas);
    kesta_json_free(env_record.selection);
    env_record.selection = nullptr;
    // After this, no lock is available for the next start to reuse; setup makes a new one.
    kesta_lock_free(trust_db_lock);
    trust_db_lock = nullptr;
}

// --- Loading and saving ----------------------------------------------------------

KESTA_EXPORT int32_t KestaPKIEnvLoad(const unsigned char *bytes, int32_t length)
{
    // No bytes resets the environment to the empty model and marks it loaded, with no file
    // attached.
    if (!bytes) {
        Locked held(db_lock());
        if (!held) return kRefused;
        kesta_trustdb_clear();
        synced = Synced{};  // a save writes exactly the empty model
        loaded.store(1, std::memory_order_release);  // the empty model is the environment now
        changed();
        return 1;
    }
    // Bytes with a length of zero or less are rejected.
    if (length <= 0) return kBadArgument;
    // A private file (0600, made exclusively) in our own runtime folder.
    OwnedText folder(kesta_folder_get(KESTA_FOLDER_RUNTIME));
    if (!folder) return 0;
    // The XXXXXX is replaced by mkostemp, which creates the file exclusively.
    std::string name = std::string(folder.get()) + "/~DBSQLite3_XXXXXX";
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return 0;
    // The umask must not take away the owner's read bit: the file is read back by name.
    const bool written = fchmod(fd, 0600) == 0 && write_all(fd, bytes, size_t(length));
    const bool closed = close(fd) == 0;
    // The bytes are loaded through the file path so that there is only one loading path. A failed
    // write or close skips the load and gives 0.
    const int32_t result = written && closed ? KestaPKIEnvLoadFromFile(name.c_str()) : 0;
    // The temporary file is removed whatever the load gave.
    unlink(name.c_str());
    return result;
}

// The file is read in one go into a private database in memory: the load
// sees one whole saved state, takes no lock on the file and needs no write
// access to it, so every user loads the machine's file.
KESTA_EXPORT int32_t KestaPKIEnvLoadFromFile(const char *path)
{
    if (!path) return kBadArgument;
    Locked held(db_lock());
    if (!held) return kRefused;
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    // For a missing file, bytes stays null and length 0, and the database opens from an empty
    // image.
    const bool exists = kesta_file_read(path, &bytes, &length) == 1;
    if (!exists && access(path, F_OK) == 0) return 0;  // there but unreadable
    Db db(kesta_sqlite3_open_image(bytes, length));
    // The read bytes are kept until return because synced copies them below.
    std::unique_ptr<unsigned char, void (*)(void *)> owned(bytes, kesta_free);
    // Tables are made in the image so that an empty or older file loads like a full one.
    if (!db || kesta_trustdb_create_tables(db.get()) != 1) return 0;
    const std::string full = absolute(path);
    // A missing file is made with its tables. Where that is not allowed (a
    // user who is not an administrator and the machine's folder) the empty
    // model stands for it; a folder that does not exist fails the load.
    if (!exists && kesta_file_update(full.c_str(), kTrustFileMode, create_file, db.get()) != 1 &&
        access(full.substr(0, full.rfind('/')).c_str(), F_OK) != 0)
        return 0;
    // The old model is cleared before the new one is read, so records are not mixed.
    kesta_trustdb_clear();
    const int result = kesta_trustdb_load(db.get());
    // The file's bytes are recorded only when it existed; a missing file leaves none, which makes
    // the next save merge into whatever file it then finds.
    synced = Synced{full, exists ? std::optional<std::string>(std::string(reinterpret_cast<const char *>(bytes),
                                                                          size_t(length)))
                                 : std::nullopt};
    // Marked loaded even when kesta_trustdb_load did not give 1, so ensure_loaded does not retry
    // after a file was read.
    loaded.store(1, std::memory_order_release);
    changed();
    return result == 1 ? 1 : 0;
}

// Integrity levels do not exist here, so the machine's file is always read
// in place.
KESTA_EXPORT int32_t KestaPKIEnvLoadDefaultEnv(void)
{
    // The first attempt makes missing folders; if that gives no path, the path is asked for again
    // without making them.
    std::string path = default_path();
    if (path.empty()) path = kesta::cert::store_path(KESTA_CERT_STORE_MACHINE, "trust", false);
    if (path.empty()) return 0;
    return KestaPKIEnvLoadFromFile(path.c_str());
}

// The model goes into a fresh database in memory, whose image then replaces
// the file atomically: a failed or interrupted save leaves the old file.
KESTA_EXPORT int32_t KestaPKIEnvSave(const char *path)
{
    // The machine's file belongs to administrators, by whatever path it is named.
    const std::string machine = kesta::cert::store_path(KESTA_CERT_STORE_MACHINE, "trust", false);
    // Relative paths are made absolute before they are compared with the machine's file.
    const std::string given = path ? absolute(path) : std::string();
    // Saving to the default file, or to any path naming the machine's file, needs an
    // administrator; for example, a relative path that resolves to the machine's file is refused
    // for others with kRefused.
    if ((!path || (!machine.empty() && same_file(given, machine))) && kesta_platform_is_admin() != 1) return kRefused;
    const std::string target = path ? given : default_path();
    if (target.empty()) return 0;
    Locked held(db_lock());
    if (!held) return kRefused;
    Db db(kesta_sqlite3_open(":memory:"));
    if (!db) return kExists;
    if (kesta_trustdb_create_tables(db.get()) != 1) return 0;
    // A failure result other than 1 from kesta_trustdb_save is passed on as it is.
    const int saved = kesta_trustdb_save(db.get());
    if (saved != 1) return saved;
    // Only a save to the file the model came from may merge with that file's newer content.
    const bool own_file = !synced.path.empty() && same_file(target, synced.path);
    SaveImage image{nullptr, 0, own_file, {}};
    if (kesta_sqlite3_serialize(db.get(), &image.bytes, &image.length) != 1) return 0;
    // write_image takes over the bytes or replaces them with a merged image.
    const int replaced = kesta_file_update(target.c_str(), kTrustFileMode, write_image, &image);
    // Frees the image only if write_image did not take it over.
    kesta_free(image.bytes);
    if (replaced != 1) return 0;
    // The sync record and kesta_trustdb_settle are only applied when saving to the model's own
    // file, or when no file was synced yet; saving a copy elsewhere leaves them.
    if (own_file || synced.path.empty()) {
        synced = Synced{target, std::move(image.written)};
        kesta_trustdb_settle();
    }
    return 1;
}

// --- CA certificates, CRLs and texts ----------------------------------------------

KESTA_EXPORT int32_t KestaPKIEnvGetAllRootCerts(KESTA_PKI_CERT ***certs, int32_t *count)
{
    // Roots are the CA records whose isroot is 1.
    return all_certs(true, certs, count);
}

KESTA_EXPORT int32_t KestaPKIEnvGetAllCACerts(KESTA_PKI_CERT ***certs, int32_t *count)
{
    return all_certs(false, certs, count);
}

KESTA_EXPORT KESTA_PKI_CERT *KestaPKIEnvGetCACert(const char *name)
{
    if (!name) return nullptr;
    // Looks up a CA of either kind by name.
    return fetch<KESTA_PKI_CERT>([&]() -> KESTA_PKI_CERT * {
        const CaRecord *ca = find_ca(name);
        return ca ? cert_out(ca->cert, ca->name) : nullptr;
    });
}

// A new CA is added as a root with isroot 1, or as a plain CA with 0.
KESTA_EXPORT int32_t KestaPKIEnvAddRootCert(const char *name, KESTA_PKI_CERT *cert) { return add_ca_cert(name, cert, 1); }
KESTA_EXPORT int32_t KestaPKIEnvAddCACert(const char *name, KESTA_PKI_CERT *cert) { return add_ca_cert(name, cert, 0); }
KESTA_EXPORT int32_t KestaPKIEnvUpdateRootCert(const char *name, KESTA_PKI_CERT *cert)
{
    return update_ca_cert(name, cert, true);
}
KESTA_EXPORT int32_t KestaPKIEnvUpdateCACert(const char *name, KESTA_PKI_CERT *cert)
{
    return update_ca_cert(name, cert, false);
}
// Deletes only a CA of the matching kind; a name of the other kind gives 0.
KESTA_EXPORT int32_t KestaPKIEnvDeleteRootCA(const char *name) { return delete_ca_of_kind(name, true); }
KESTA_EXPORT int32_t KestaPKIEnvDeleteCA(const char *name) { return delete_ca_of_kind(name, false); }

KESTA_EXPORT int32_t KestaPKIEnvGetCRL(const char *name, unsigned char **bytes, int32_t *length)
{
    return get_crl(name, bytes, length, kFullCrl);
}
KESTA_EXPORT int32_t KestaPKIEnvGetDeltaCRL(const char *name, unsigned char **bytes, int32_t *length)
{
    return get_crl(name, bytes, length, kDeltaCrl);
}
KESTA_EXPORT int32_t KestaPKIEnvUpdateCRL(const char *name, const unsigned char *bytes, int32_t length)
{
    return update_crl(name, bytes, length, kFullCrl);
}
KESTA_EXPORT int32_t KestaPKIEnvUpdateDeltaCRL(const char *name, const unsigned char *bytes, int32_t length)
{
    return update_crl(name, bytes, length, kDeltaCrl);
}
// The URL and verify-parameter getters give null for a missing CA or an unset text, and the caller
// frees what they return.
KESTA_EXPORT char *KestaPKIEnvGetCRLURL(const char *name) { return get_ca_text(name, &CaRecord::crlurl); }
KESTA_EXPORT char *KestaPKIEnvGetDeltaCRLURL(const char *name) { return get_ca_text(name, &CaRecord::dcrlurl); }
KESTA_EXPORT char *KestaPKIEnvGetVerifyParam(const char *name) { return get_ca_text(name, &CaRecord::verifyparam); }
KESTA_EXPORT int32_t KestaPKIEnvUpdateCRLURL(const char *name, const char *url)
{
    return update_ca_text(name, url, &CaRecord::crlurl);
}
KESTA_EXPORT int32_t KestaPKIEnvUpdateDeltaCRLURL(const char *name, const char *url)
{
    return update_ca_text(name, url, &CaRecord::dcrlurl);
}
KESTA_EXPORT int32_t KestaPKIEnvUpdateVerifyParam(const char *name, const char *text)
{
    return update_ca_text(name, text, &CaRecord::verifyparam);
}

// --- OCSP responders ----------------------------------------------------------------

KESTA_EXPORT int32_t KestaPKIEnvAddOCSP(const char *name, const char *url, int32_t hashAlgo, int32_t useNonce,
                                        KESTA_PKI_CERT *cert)
{
    // The responder certificate may be null and is then stored as empty DER.
    if (!name || !url || hashAlgo < 0) return kBadArgument;
    return change([&] { return int32_t(add_ocsp(name, url, hashAlgo, useNonce, der_of(cert))); });
}

KESTA_EXPORT int32_t KestaPKIEnvUpdateOCSP(const char *name, const char *url, int32_t hashAlgo, int32_t useNonce,
                                           KESTA_PKI_CERT *cert)
{
    if (!name || !url || hashAlgo < 0) return kBadArgument;
    return change([&] { return int32_t(update_ocsp(name, url, hashAlgo, useNonce, der_of(cert))); });
}

KESTA_EXPORT int32_t KestaPKIEnvDeleteOCSP(const char *name)
{
    if (!name) return kBadArgument;
    return change([&] { return int32_t(delete_ocsp(name)); });
}

KESTA_EXPORT char *KestaPKIEnvGetOCSPURL(const char *name)
{
    if (!name) return nullptr;
    return fetch<char>([&]() -> char * {
        const OcspRecord *o = find_ocsp(name);
        return o ? text_out(o->url) : nullptr;
    });
}

KESTA_EXPORT int32_t KestaPKIEnvGetOCSPHashAlgo(const char *name)
{
    if (!name) return kBadArgument;
    // The load failure gives 0 and the lock failure kRefused.
    return query(0, kRefused, [&]() -> int32_t {
        const OcspRecord *o = find_ocsp(name);
        // A missing responder gives kBadArgument, which keeps it apart from a load failure.
        return o ? o->hashalgo : kBadArgument;
    });
}

KESTA_EXPORT int32_t KestaPKIEnvIsOCSPUseNonce(const char *name)
{
    if (!name) return kBadArgument;
    return query(0, kRefused, [&]() -> int32_t {
        const OcspRecord *o = find_ocsp(name);
        // A missing responder gives 0, the same as a responder without a nonce.
        return o ? o->usenonce : 0;
    });
}

KESTA_EXPORT KESTA_PKI_CERT *KestaPKIEnvGetOCSPCert(const char *name)
{
    if (!name) return nullptr;
    return fetch<KESTA_PKI_CERT>([&]() -> KESTA_PKI_CERT * {
        const OcspRecord *o = find_ocsp(name);
        return o ? cert_out(o->cert, o->name) : nullptr;
    });
}

KESTA_EXPORT int32_t KestaPKIEnvGetAllOCSPCount(void)
{
    // Counts live responders; the load failure gives 0 and the lock failure kBadArgument.
    return query(0, kBadArgument, [] { return model().ocsp.live; });
}

KESTA_EXPORT char *KestaPKIEnvGetOCSPNameByIndex(int32_t index)
{
    if (index < 0) return nullptr;
    return fetch<char>([&]() -> char * {
        // The index counts live responders only, in list order.
        const OcspRecord *o = nth_live(model().ocsp, index);
        return o ? text_out(o->name) : nullptr;
    });
}

KESTA_EXPORT int32_t KestaPKIEnvAddOCSPToCA(const char *caName, const char *ocspName, int32_t isDefault)
{
    if (!caName || !ocspName) return kBadArgument;
    // link_ocsp takes the responder name first, the reverse of this export's argument order.
    return change([&] { return int32_t(link_ocsp(ocspName, caName, isDefault != 0)); });
}

KESTA_EXPORT int32_t KestaPKIEnvDeleteOCSPFromCA(const char *caName, const char *ocspName)
{
    if (!caName || !ocspName) return kBadArgument;
    return change([&] { return int32_t(unlink_ocsp(caName, ocspName)); });
}

KESTA_EXPORT char *KestaPKIEnvGetDefaultOCSP(const char *caName)
{
    if (!caName) return nullptr;
    return fetch<char>([&]() -> char * {
        const CaRecord *ca = find_ca(caName);
        const LinkRecord *link = ca ? default_link(ca) : nullptr;
        return link ? text_out(link->ocsp->name) : nullptr;
    });
}

KESTA_EXPORT int32_t KestaPKIEnvGetOCSPCount(const char *caName)
{
    if (!caName) return kBadArgument;
    return query(0, kRefused, [&]() -> int32_t {
        const CaRecord *ca = find_ca(caName);
        // A missing CA, or no live link at all, gives kBadArgument; a CA without links of its own
        // while other links exist gives 0.
        if (!ca || model().links.live == 0) return kBadArgument;
        int32_t n = 0;
        for (const auto &link : model().links.records)
            if (live(link->state) && link->ca == ca) ++n;
        return n;
    });
}

KESTA_EXPORT char *KestaPKIEnvGetOCSPName(const char *caName, int32_t index, int32_t *isDefault)
{
    if (!caName || !isDefault || index < 0) return nullptr;
    return fetch<char>([&]() -> char * {
        const CaRecord *ca = find_ca(caName);
        if (!ca) return nullptr;
        int32_t i = index;
        for (const auto &link : model().links.records) {
            // The index counts only this CA's live links, in list order.
            if (!live(link->state) || link->ca != ca || i-- != 0) continue;
            char *name = text_out(link->ocsp->name);
            // isDefault is written only when a name is returned.
            if (name) *isDefault = link->isdefault;
            return name;
        }
        return nullptr;
    });
}

// --- Time-stamp authorities ----------------------------------------------------------

KESTA_EXPORT int32_t KestaPKIEnvAddTSA(const char *name, const char *url, int32_t hashAlgo, const char *policy,
                                       KESTA_PKI_CERT *cert)
{
    if (!name || !url || hashAlgo < 0) return kBadArgument;
    // A null policy becomes an absent Text rather than an empty string.
    return change([&] { return int32_t(add_tsa(name, url, hashAlgo, optional_text(policy), der_of(cert))); });
}

KESTA_EXPORT int32_t KestaPKIEnvUpdateTSA(const char *name, const char *url, int32_t hashAlgo, const char *policy,
                                          KESTA_PKI_CERT *cert)
{
    if (!name || !url || hashAlgo < 0) return kBadArgument;
    return change([&] { return int32_t(update_tsa(name, url, hashAlgo, optional_text(policy), der_of(cert))); });
}

KESTA_EXPORT int32_t KestaPKIEnvDeleteTSA(const char *name)
{
    if (!name) return kBadArgument;
    return change([&] { return int32_t(delete_tsa(name)); });
}

KESTA_EXPORT int32_t KestaPKIEnvSetDefaultTSA(const char *name)
{
    if (!name) return kBadArgument;
    return change([&] { return int32_t(set_default_tsa(name)); });
}

KESTA_EXPORT char *KestaPKIEnvGetDefaultTSA(void)
{
    return fetch<char>([]() -> char * {
        // Gives the first live TSA flagged default in list order, or null when there is none.
        for (const auto &t : model().tsa.records)
            if (live(t->state) && t->isdefault) return text_out(t->name);
        return nullptr;
    });
}

KESTA_EXPORT char *KestaPKIEnvGetTSAURL(const char *name)
{
    if (!name) return nullptr;
    return fetch<char>([&]() -> char * {
        const TsaRecord *t = find_tsa(name);
        return t ? text_out(t->url) : nullptr;
    });
}

KESTA_EXPORT char *KestaPKIEnvGetTSAPolicy(const char *name)
{
    if (!name) return nullptr;
    return fetch<char>([&]() -> char * {
        const TsaRecord *t = find_tsa(name);
        return t ? text_out(t->policy) : nullptr;
    });
}

KESTA_EXPORT int32_t KestaPKIEnvGetTSAHashAlgorithm(const char *name)
{
    if (!name) return kBadArgument;
    // Both the load failure and a missing TSA give kBadArgument.
    return query(0, kBadArgument, [&]() -> int32_t {
        const TsaRecord *t = find_tsa(name);
        return t ? t->hashalgo : kBadArgument;
    });
}

KESTA_EXPORT KESTA_PKI_CERT *KestaPKIEnvGetTSACert(const char *name)
{
    if (!name) return nullptr;
    return fetch<KESTA_PKI_CERT>([&]() -> KESTA_PKI_CERT * {
        const TsaRecord *t = find_tsa(name);
        return t ? cert_out(t->cert, t->name) : nullptr;
    });
}

KESTA_EXPORT int32_t KestaPKIEnvGetTSACount(void)
{
    // Counts live TSAs only, matching the indexes KestaPKIEnvGetTSAName accepts.
    return query(0, kBadArgument, [] { return model().tsa.live; });
}

KESTA_EXPORT char *KestaPKIEnvGetTSAName(int32_t index)
{
    if (index < 0) return nullptr;
    return fetch<char>([&]() -> char * {
        const TsaRecord *t = nth_live(model().tsa, index);
        return t ? text_out(t->name) : nullptr;
    });
}

// --- Acceptance lists ----------------------------------------------------------------

KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableHashAlgorithm(int32_t hashId)
{
    // Hash ids carry flag 0 and kNoBits, so one id matches one row.
    return is_algo(AlgoKind::Hash, hashId, 0, kNoBits);
}
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableHashAlgorithm(int32_t hashId)
{
    return add_algo_kind(AlgoKind::Hash, hashId, 0, kNoBits);
}
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableHashAlgorithm(int32_t hashId)
{
    return delete_algo_kind(AlgoKind::Hash, hashId, 0, kNoBits);
}
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableMacAlgorithm(int32_t macId)
{
    return is_algo(AlgoKind::Mac, macId, 0, kNoBits);
}
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableMacAlgorithm(int32_t macId)
{
    return add_algo_kind(AlgoKind::Mac, macId, 0, kNoBits);
}
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableMacAlgorithm(int32_t macId)
{
    return delete_algo_kind(AlgoKind::Mac, macId, 0, kNoBits);
}
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableSymmetricAlgorithm(int32_t algId, int32_t flag, int32_t bits)
{
    return is_algo(AlgoKind::Symmetric, algId, flag, bits);
}
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableSymmetricAlgorithm(int32_t algId, int32_t flag, int32_t bits)
{
    return add_algo_kind(AlgoKind::Symmetric, algId, flag, bits);
}
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableSymmetricAlgorithm(int32_t algId, int32_t flag, int32_t bits)
{
    return delete_algo_kind(AlgoKind::Symmetric, algId, flag, bits);
}
// Public-key algorithms share the symmetric algorithms' rows.
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptablePublicKeyAlgorithm(int32_t algId, int32_t flag, int32_t bits)
{
    // Uses the Symmetric kind, so a public-key id added here is also acceptable as a symmetric id
    // with the same flag and size.
    return is_algo(AlgoKind::Symmetric, algId, flag, bits);
}
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptablePublicKeyAlgorithm(int32_t algId, int32_t flag, int32_t bits)
{
    return add_algo_kind(AlgoKind::Symmetric, algId, flag, bits);
}
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptablePublicKeyAlgorithm(int32_t algId, int32_t flag, int32_t bits)
{
    return delete_algo_kind(AlgoKind::Symmetric, algId, flag, bits);
}
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableSignAlgorithm(int32_t algId, int32_t flag, int32_t bits)
{
    return is_algo(AlgoKind::Sign, algId, flag, bits);
}
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableSignAlgorithm(int32_t algId, int32_t flag, int32_t bits)
{
    return add_algo_kind(AlgoKind::Sign, algId, flag, bits);
}
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableSignAlgorithm(int32_t algId, int32_t flag, int32_t bits)
{
    return delete_algo_kind(AlgoKind::Sign, algId, flag, bits);
}

// A device type goes without a name; a negative type is answered 0 by is_device.
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableDevice(int32_t deviceType) { return is_device(deviceType, nullptr); }
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableDevice(int32_t deviceType) { return add_device_kind(deviceType, nullptr); }
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableDevice(int32_t deviceType)
{
    return delete_device_kind(deviceType, nullptr);
}
// Provider names go under kProviderType and PKCS#11 module names under kModuleType, so the same
// name can be accepted in one list and not the other.
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableCSP(const char *name) { return is_device(kProviderType, name); }
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableCSP(const char *name) { return add_device_kind(kProviderType, name); }
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableCSP(const char *name) { return delete_device_kind(kProviderType, name); }
KESTA_EXPORT int32_t KestaPKIEnvIsAcceptablePKCS11(const char *name) { return is_device(kModuleType, name); }
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptablePKCS11(const char *name) { return add_device_kind(kModuleType, name); }
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptablePKCS11(const char *name) { return delete_device_kind(kModuleType, name); }

KESTA_EXPORT int32_t KestaPKIEnvIsAcceptableTSAPolicy(const char *policy)
{
    if (!policy) return 0;
    // The load and lock failures also answer "not acceptable".
    return query(0, 0, [&] { return int32_t(policy_acceptable(policy) ? 1 : 0); });
}
KESTA_EXPORT int32_t KestaPKIEnvAddAcceptableTSAPolicy(const char *policy)
{
    if (!policy) return kBadArgument;
    return change([&] { return int32_t(add_policy(policy)); });
}
KESTA_EXPORT int32_t KestaPKIEnvDeleteAcceptableTSAPolicy(const char *policy)
{
    if (!policy) return kBadArgument;
    return change([&] { return int32_t(delete_policy(policy)); });
}

// --- Trust anchors and CA certificates of the process --------------------------------

KESTA_EXPORT int32_t KestaPKICertSetTrustAnchor(int32_t slot, KESTA_PKI_CERT_STORE *store)
{
    // Slots 0 and 1 take a copy of the caller's store, which the caller keeps owning; slot 2
    // clears both slots.
    return set_slot(&Environment::anchors, slot, store);
}
KESTA_EXPORT int32_t KestaPKICertSetCACert(int32_t slot, KESTA_PKI_CERT_STORE *store)
{
    return set_slot(&Environment::cas, slot, store);
}
// Returns a new store the caller owns, holding the slot certificates and, unless slot 0 is set,
// the environment's root certificates.
KESTA_EXPORT KESTA_PKI_CERT_STORE *KestaPKICertGetTrustAnchor(void) { return get_slots(&Environment::anchors, true); }
// Same as the trust-anchor call, but over the CA slots and the environment's non-root CA
// certificates.
KESTA_EXPORT KESTA_PKI_CERT_STORE *KestaPKICertGetCACert(void) { return get_slots(&Environment::cas, false); }

}  // extern "C"
