// The trust database: the process-wide model of the trust environment (its
// certification authorities, OCSP responders and their assignment, time-stamp
// authorities and acceptance lists) and its SQLite file form.
//
// Nothing here locks: every function runs under the trust-database lock the
// trust environment holds.
#pragma once

#include <kesta/sqlite.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct KESTA_PKI_CERT;

namespace kesta::trust {

// A record's history since the last load. Deleted records stay in their list
// until the next load; every lookup and the save skip them.
enum State : int32_t {
    kLoaded = 0,
    kAdded = 1,
    kChanged = 2,
    kDeleted = 3,
    kAddedDeleted = 4,  // a time-stamp policy added and deleted again
};

using Bytes = std::vector<unsigned char>;
using Text = std::optional<std::string>;

// The DER of a stored certificate and its decoded form, made on first use
// and kept, so that lookups do not decode the same certificate again and
// again. New bytes drop the decoded form; copies share it (it is read-only
// and a certificate handed out is a kesta_cert_dup of it). Like every
// record, it is used under the trust-database lock only.
class StoredCert {
public:
    StoredCert() = default;
    StoredCert(Bytes der) : der_(std::move(der)) {}
    StoredCert &operator=(Bytes der)
    {
        der_ = std::move(der);
        decoded_.reset();
        return *this;
    }
    operator const Bytes &() const { return der_; }
    const Bytes &bytes() const { return der_; }
    bool empty() const { return der_.empty(); }
    // The decoded certificate (borrowed), NULL when the bytes do not decode.
    ::KESTA_PKI_CERT *decoded() const;

private:
    Bytes der_;
    mutable std::shared_ptr<::KESTA_PKI_CERT> decoded_;
};

struct CaRecord {
    int64_t id = 0;
    std::string name;
    StoredCert cert;
    int32_t isroot = 0;
    Text crlurl;
    Bytes crl;
    Text dcrlurl;
    Bytes dcrl;
    Text verifyparam;
    int32_t state = kAdded;
};

struct OcspRecord {
    int64_t id = 0;
    std::string name;
    std::string url;
    int32_t hashalgo = 0;
    int32_t usenonce = 0;
    StoredCert cert;
    int32_t state = kAdded;
};

// The references are what lookups follow; the ids are what a save writes.
struct LinkRecord {
    int64_t caid = 0;
    int64_t ocspid = 0;
    int32_t isdefault = 0;
    int32_t state = kAdded;
    CaRecord *ca = nullptr;
    OcspRecord *ocsp = nullptr;
};

struct TsaRecord {
    int64_t id = 0;
    std::string name;
    std::string url;
    int32_t isdefault = 0;
    int32_t hashalgo = 0;
    Text policy;
    StoredCert cert;
    int32_t state = kAdded;
};

// The kind of an algorithm row follows from its values (see AlgoKind).
struct AlgoRecord {
    int64_t algoId = 0;
    int32_t enc = -1;
    int32_t sign = -1;
    int32_t minbits = -1;
    int32_t state = kAdded;
};

// Type >= 0: an acceptable device type (no name); -1 a CryptoAPI provider and
// -2 a PKCS #11 module, by name.
struct DeviceRecord {
    int64_t id = 0;
    int32_t type = 0;
    Text name;
    int32_t state = kAdded;
};

struct PolicyRecord {
    std::string policy;
    int32_t state = kAdded;
};

template <class R>
struct List {
    std::vector<std::unique_ptr<R>> records;  // in list order
    int32_t live = 0;                         // records not deleted
};

struct Model {
    List<CaRecord> ca;
    // Live CAs by name (names of live CAs are unique; the first loaded wins).
    std::unordered_map<std::string, CaRecord *> ca_by_name;
    List<OcspRecord> ocsp;
    List<LinkRecord> links;
    List<TsaRecord> tsa;
    List<AlgoRecord> algo;
    List<DeviceRecord> device;
    List<PolicyRecord> policy;
};

// The process-wide model.
Model &model();

inline bool live(int32_t state) { return state < kDeleted; }

// A changed record keeps "added" when it was added since the load.
template <class R>
void mark_changed(R &record)
{
    if (record.state != kAdded) record.state = kChanged;
}

// Creates each missing table of the schema: 1, or 0 when a create fails.
int kesta_trustdb_create_tables(KESTA_SQLITE3_DB *db);
// Appends the file's rows to the (cleared) model: 1, or 0 with the model
// cleared when any row breaks the schema's rules.
int kesta_trustdb_load(KESTA_SQLITE3_DB *db);
// Writes every live record in one transaction, numbering records and links
// afresh: 1, or 0 after rolling back.
int kesta_trustdb_save(KESTA_SQLITE3_DB *db);
void kesta_trustdb_clear();
// Replaces the model by the file's rows with this process's changes since
// its load (the records' states) applied on top, so that a save keeps what
// other processes saved meanwhile: 1, or 0 with the model left as it was.
int kesta_trustdb_rebase(KESTA_SQLITE3_DB *db);
// After a save to the file the model came from: the deleted records go and
// the others count as loaded, so that the next merge applies only newer changes.
void kesta_trustdb_settle();

// Finders: the first live record in list order, names compared byte for byte.
CaRecord *find_ca(const char *name);
OcspRecord *find_ocsp(const char *name);
TsaRecord *find_tsa(const char *name);
LinkRecord *find_link(const CaRecord *ca, const OcspRecord *ocsp);
LinkRecord *default_link(const CaRecord *ca);

// CA, responder and authority records. Results: 1 done; -6 the name or link
// exists; -7 not found; 0 (link) when the CA or the responder is missing.
int add_ca(const char *name, Bytes cert, int32_t isroot);
void delete_ca(CaRecord &ca);
int add_ocsp(const char *name, const char *url, int32_t hashalgo, int32_t usenonce, Bytes cert);
int update_ocsp(const char *name, const char *url, int32_t hashalgo, int32_t usenonce, Bytes cert);
int delete_ocsp(const char *name);
int link_ocsp(const char *ocsp_name, const char *ca_name, bool is_default);
int unlink_ocsp(const char *ca_name, const char *ocsp_name);
int add_tsa(const char *name, const char *url, int32_t hashalgo, Text policy, Bytes cert);
int update_tsa(const char *name, const char *url, int32_t hashalgo, Text policy, Bytes cert);
int delete_tsa(const char *name);
int set_default_tsa(const char *name);

// Acceptance lists.
enum class AlgoKind { Hash, Mac, Symmetric, Sign };
AlgoRecord algo_record(AlgoKind kind, int64_t id, int32_t flag, int32_t bits);
int add_algo(const AlgoRecord &wanted, AlgoKind kind);
int delete_algo(const AlgoRecord &wanted, AlgoKind kind);
bool algo_acceptable(const AlgoRecord &wanted, AlgoKind kind);
int add_device(int32_t type, const char *name);
int delete_device(int32_t type, const char *name);
bool device_acceptable(int32_t type, const char *name);
int add_policy(const char *policy);
int delete_policy(const char *policy);
bool policy_acceptable(const char *policy);

}  // namespace kesta::trust
