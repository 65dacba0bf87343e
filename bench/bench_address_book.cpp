// Searches over an address book of 10,000 persons (ten groups; each person
// with a department and an e-mail address): KestaAddressBookFindPerson and
// KestaAddressBookFindMember beside the same SELECT run straight through the
// sqlite3 C API, stepping every row and copying the three columns, which is
// the floor any search over this file can reach. And the whole book's
// certificates (one 1,473-octet certificate per person) as
// KestaAddressBookGetAllCert hands them out, beside reading the same rows
// through SQLite and parsing each with libcrypto's d2i_X509. The table at
// the end gives the peer's time over ours (above 1: ours is faster).
#include <benchmark/benchmark.h>

#include <kesta/cert.h>
#include <kesta/device.h>

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sqlite3.h>

#include "bench_ratio.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Group g receives persons g, g+10, g+20 and so on, so each of the ten groups holds 1,000 persons.
constexpr int kPersons = 10000;
constexpr int kGroups = 10;
// Indexed by i % 10; as kGroups is also 10, every person of group g gets kFirst[g] as first name.
const char *const kFirst[] = {"Anna", "Bernd", "Chen", "Dora", "Emil", "Fang", "Greta", "Hugo", "Ines", "Jun"};
// Indexed by (i / 10) % 20, so each last name covers ten consecutive indexes; i = 2 gives
// Anderson, making the name "Chen Anderson 2" that the exact search looks for.
const char *const kLast[] = {"Anderson", "Becker", "Li", "Meyer", "Wang", "Schulz", "Zhang", "Peterson", "Liu",
                             "Fischer", "Yang", "Hoffmann", "Zhao", "Wagner", "Wu", "Koch", "Sun", "Richter",
                             "Zhou", "Klein"};
// Indexed by (i / 7) % 8, so the department changes every seven persons; i = 10 gives index 1,
// Research.
const char *const kDepartments[] = {"Sales", "Research", "Legal", "Finance", "Support", "Production", "IT",
                                    "Human Resources"};

// cryptography.io's server certificate of the cryptography vectors (1473 octets).
std::vector<unsigned char> certificate()
{
    // Reads the PEM file and re-encodes it as DER with i2d_X509; a missing or unparsable file
    // yields an empty vector, and fixture() aborts when kesta_cert_new then returns null.
    std::vector<unsigned char> out;
    FILE *f = std::fopen("/usr/lib/python3/dist-packages/cryptography_vectors/x509/cryptography.io.pem", "r");
    X509 *x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) std::fclose(f);
    unsigned char *p = nullptr;
    // With p null, i2d_X509 allocates the buffer itself and returns its length; OPENSSL_free below
    // releases it whether or not anything was copied.
    const int n = x ? i2d_X509(x, &p) : 0;
    if (n > 0) out.assign(p, p + n);
    OPENSSL_free(p);
    X509_free(x);
    return out;
}

// Holds two views of the same file: the book through its own interface and a read-only sqlite3
// connection for the peer statements. main releases all of them.
struct Fixture {
    std::string path;
    KESTA_PKI_ADDRESSBOOK *book = nullptr;
    KESTA_PKI_ADDRESSBOOK_GROUP *group = nullptr;  // the first of the ten
    sqlite3 *peer = nullptr;
};

// The book is built once through the book's own interface.
const Fixture &fixture()
{
    // A function-local static, built on the first call, which each benchmark makes before its
    // timed loop, so building the book is never timed.
    static Fixture f = [] {
        Fixture out;
        char folder[] = "/tmp/kesta-bench-abook-XXXXXX";
        if (!mkdtemp(folder)) std::abort();
        out.path = std::string(folder) + "/book.db";
        out.book = KestaAddressBookOpen(out.path.c_str());
        if (!out.book) std::abort();
        const std::vector<unsigned char> der = certificate();
        KESTA_PKI_CERT *cert = kesta_cert_new(der.data(), int32_t(der.size()), nullptr);
        if (!cert) std::abort();
        std::vector<KESTA_PKI_ADDRESSBOOK_PERSON *> persons;
        for (int g = 0; g < kGroups; ++g) {
            KESTA_PKI_ADDRESSBOOK_GROUP *group =
                KestaAddressBookCreateGroup(out.book, ("Group " + std::to_string(g)).c_str(), nullptr);
            persons.clear();
            for (int i = g; i < kPersons; i += kGroups) {
                const std::string first = kFirst[i % 10], last = kLast[(i / 10) % 20];
                auto *p = KestaAddressBookCreatePerson((first + " " + last + " " + std::to_string(i)).c_str());
                KestaAddressBookAddPersonStringAttr(p, KESTA_ADDRESSBOOK_ATTR_DEPARTMENT, kDepartments[(i / 7) % 8]);
                const std::string mail =
                    first + "." + last + std::to_string(i) + (i % 3 ? "@example.org" : "@example.com");
                KestaAddressBookAddPersonStringAttr(p, KESTA_ADDRESSBOOK_ATTR_EMAIL, mail.c_str());
                // The same certificate object goes to every person; it is freed once, after all
                // groups are filled.
                KestaAddressBookAddPersonCert(p, KESTA_ADDRESSBOOK_ATTR_ENCCERT, cert);
                persons.push_back(p);
            }
            if (KestaAddressBookAddPersons(group, persons.data(), int32_t(persons.size())) != 1) std::abort();
            // The person handles are freed right after adding; the searches later read the persons
            // back from the book.
            for (auto *p : persons) KestaAddressBookFreePerson(p);
            if (g == 0) out.group = group;
            else KestaAddressBookFreeGroup(group);
        }
        kesta_cert_free(cert);
        if (sqlite3_open_v2(out.path.c_str(), &out.peer, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) std::abort();
        return out;
    }();
    return f;
}

// One search row: the same query as our call (field, pattern, in_group) and as the peer's SQL. The
// pattern marks with '*' what the SQL marks with '%'.
struct Search {
    const char *row;
    int32_t field;
    const char *pattern;
    // True routes the search through KestaAddressBookFindMember on the kept first group instead of
    // FindPerson over the whole book.
    bool in_group;
    const char *peer_sql;  // the statement the search runs
};
// Expected peer counts follow from the naming above: name=exact 1, name=begins 1,000 (i % 10 ==
// 0), name=contains 1,000 (last names Anderson and Peterson), email=ends 3,334.
const Search kSearches[] = {
    {"name=exact", 0, "Chen Anderson 2", false,
     "select person.id,person.name,person.parent from person where name='Chen Anderson 2'"},
    {"name=begins", 0, "Anna*", false,
     "select person.id,person.name,person.parent from person where name like 'Anna%'"},
    {"name=contains", 0, "*son*", false,
     "select person.id,person.name,person.parent from person where name like '%son%'"},
    {"email=ends", 4, "*@example.com", false,
     "select person.id,person.name,person.parent from person,attribute where person.id=attribute.personid and "
     "attribute.attrname='email' and attribute.text_value like '%@example.com'"},
    {"department=member", 3, "*Research*", true,
     "select person.id,person.name,person.parent from person,attribute where person.id=attribute.personid and "
     "person.parent=1  and attribute.attrname='department' and attribute.text_value like '%Research%'"},
};

// Each iteration runs the search and then frees every returned person and the array, so releasing
// the results is timed along with the search.
void BM_Ours(benchmark::State &state, const Search &s)
{
    const Fixture &f = fixture();
    int32_t found = 0;
    for (auto _ : state) {
        KESTA_PKI_ADDRESSBOOK_PERSON **persons = nullptr;
        int32_t count = 0;
        const int32_t rc = s.in_group ? KestaAddressBookFindMember(f.group, s.field, s.pattern, &persons, &count)
                                      : KestaAddressBookFindPerson(f.book, s.field, s.pattern, &persons, &count);
        if (rc != 1) state.SkipWithError("search failed");
        for (int32_t i = 0; i < count; ++i) KestaAddressBookFreePerson(persons[i]);
        KestaPKICryptoFreeMemory(persons);
        // Keeps the last iteration's count, which is reported so it can be set beside the peer's
        // row count.
        found = count;
    }
    state.counters["found"] = found;
}

void BM_Peer(benchmark::State &state, const Search &s)
{
    const Fixture &f = fixture();
    int32_t found = 0;
    for (auto _ : state) {
        sqlite3_stmt *stmt = nullptr;
        // The statement is prepared and finalized inside the loop, so compiling the SQL is part of
        // the peer's time.
        if (sqlite3_prepare_v2(f.peer, s.peer_sql, -1, &stmt, nullptr) != SQLITE_OK) state.SkipWithError("prepare");
        struct Row {
            long long id, parent;
            std::string name;
        };
        std::vector<Row> rows;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            rows.push_back({sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 2),
                            reinterpret_cast<const char *>(sqlite3_column_text(stmt, 1))});
        sqlite3_finalize(stmt);
        found = int32_t(rows.size());
        benchmark::DoNotOptimize(rows.data());
    }
    state.counters["found"] = found;
}

void BM_AllCertsOurs(benchmark::State &state)
{
    const Fixture &f = fixture();
    int32_t found = 0;
    for (auto _ : state) {
        KESTA_PKI_CERT **certs = nullptr;
        int32_t count = 0;
        if (KestaAddressBookGetAllCert(f.book, &certs, &count) != 1) state.SkipWithError("failed");
        for (int32_t i = 0; i < count; ++i) kesta_cert_free(certs[i]);
        KestaPKICryptoFreeMemory(certs);
        found = count;
    }
    state.counters["found"] = found;
}

void BM_AllCertsPeer(benchmark::State &state)
{
    const Fixture &f = fixture();
    int32_t found = 0;
    for (auto _ : state) {
        sqlite3_stmt *stmt = nullptr;
        if (sqlite3_prepare_v2(f.peer, "select blob_value from attribute where type=2", -1, &stmt, nullptr) !=
            SQLITE_OK)
            state.SkipWithError("prepare");
        std::vector<X509 *> certs;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            // d2i_X509 advances the pointer it is given, so it works on a local copy of the column
            // pointer.
            const auto *p = static_cast<const unsigned char *>(sqlite3_column_blob(stmt, 0));
            certs.push_back(d2i_X509(nullptr, &p, sqlite3_column_bytes(stmt, 0)));
        }
        sqlite3_finalize(stmt);
        // Counts rows read, including any that a failed d2i_X509 left as null; X509_free ignores
        // null.
        found = int32_t(certs.size());
        for (X509 *x : certs) X509_free(x);
    }
    state.counters["found"] = found;
}

}  // namespace

int main(int argc, char **argv)
{
    for (const Search &s : kSearches) {
        benchmark::RegisterBenchmark((std::string("Book10000/") + s.row + "/ours").c_str(), BM_Ours, s)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark((std::string("Book10000/") + s.row + "/sqlite3").c_str(), BM_Peer, s)
            ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark("Book10000/all-certificates/ours", BM_AllCertsOurs)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Book10000/all-certificates/libcrypto", BM_AllCertsPeer)
        ->Unit(benchmark::kMillisecond);
    const int rc = kesta_bench::run_with_ratio_table(argc, argv, [](std::FILE *out) {
        std::fprintf(out, "Peers here: the same statement stepped through the sqlite3 C API; for all-certificates\n"
                          "the certificate rows read through it and parsed with d2i_X509.\n");
    });
    // Builds the fixture here if no benchmark ran, for instance when a filter matched none, so the
    // cleanup below has handles to release.
    const Fixture &f = fixture();
    sqlite3_close(f.peer);
    // The group handle is released before the book it came from is closed.
    KestaAddressBookFreeGroup(f.group);
    KestaAddressBookClose(f.book);
    // The folder whole: the book leaves its lock and journal files beside it.
    std::filesystem::remove_all(f.path.substr(0, f.path.rfind('/')));
    return rc;
}
