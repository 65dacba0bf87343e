// The trust environment and its database file. Files are read and written
// with the sqlite3 command-line tool as the independent view of what the
// environment saves and loads; certificates come from the openssl tool.
#include <kesta/device.h>
#include <kesta/platform.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "cert_test.h"
#include "support/needs_root.h"

using namespace cert_test;
using kesta_test::run_ok;
using kesta_test::temp_dir;

namespace {

// The file's schema, statement by statement, as the sqlite3 tool prints it.
const char kSchema[] =
    "CREATE TABLE ca(id integer primary key autoincrement,name text not null unique,cert blob not null,"
    "isroot integer not null,crlurl text,crl blob,dcrlurl text,dcrl blob,verifyparam text);\n"
    "CREATE TABLE sqlite_sequence(name,seq);\n"
    "CREATE TABLE ocsp(id integer primary key autoincrement,name text not null unique,url text not null,"
    "hashalgo integer not null,usenonce integer,cert blob);\n"
    "CREATE TABLE caocsp(caid integer,ocspid integer,isdefault integer not null,primary key(caid,ocspid),"
    "foreign key(caid) references ca(id),foreign key(ocspid) references ocsp(id));\n"
    "CREATE TABLE tsa(id integer primary key autoincrement,name text not null unique,url text not null,"
    "isdefault integer not null,hashalgo integer not null,policy text,cert blob);\n"
    "CREATE TABLE algo(algoId integer,enc integer,sign integer,minbits integer);\n"
    "CREATE TABLE device(deviceintefaceId integer primary key autoincrement,type integer,name text);\n"
    "CREATE TABLE tsapolicy(policy text);\n";

// The same schema as script text for the tool (lower-case "create", as the
// environment writes it).
std::string schema_script()
{
    std::string s;
    std::istringstream lines(kSchema);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("sqlite_sequence") != std::string::npos) continue;
        s += "create" + line.substr(6) + "\n";
    }
    return s;
}

std::string fresh_path(const std::string &stem)
{
    static std::atomic<int> n{0};
    return temp_dir() + "/" + stem + std::to_string(++n) + ".db";
}

std::string tool(const std::string &path, const std::string &sql) { return run_ok({"sqlite3", path, sql}); }

std::string upper_hex(const Bytes &b)
{
    std::string h = to_hex(b);
    for (char &c : h) c = char(std::toupper(static_cast<unsigned char>(c)));
    return h;
}

// Certificates made once per test program by the openssl tool.
const Bytes &der(int i)
{
    static const std::vector<Bytes> certs = [] {
        std::vector<Bytes> v;
        for (const char *cn : {"/CN=Trust Root A", "/CN=Trust Sub B", "/CN=Responder C", "/CN=Stamp D"})
            v.push_back(openssl_cert("-algorithm EC -pkeyopt ec_paramgen_curve:P-256", cn));
        return v;
    }();
    return certs.at(size_t(i));
}

Cert cert(int i) { return cert_from(der(i)); }

Bytes der_of(const KESTA_PKI_CERT *c)
{
    Blob b(kesta_cert_encode(const_cast<KESTA_PKI_CERT *>(c)));
    return b ? Bytes(b->data, b->data + b->length) : Bytes{};
}

std::string entry_name(const KESTA_PKI_CERT *c)
{
    void *name = nullptr;
    if (kesta_cert_getattribute(c, KESTA_PKI_CERT_ATTR_ENTRY_NAME, &name) != 1) return "<none>";
    std::string s = static_cast<char *>(name);
    kesta_free(name);
    return s;
}

std::string take(char *text)
{
    std::string s = text ? text : "<null>";
    KestaPKICryptoFreeMemory(text);
    return s;
}

struct CertList {
    KESTA_PKI_CERT **certs = nullptr;
    int32_t count = -1;
    ~CertList()
    {
        for (int32_t i = 0; i < count; ++i) kesta_cert_free(certs[i]);
        KestaPKICryptoFreeMemory(certs);
    }
};

// Names (attribute 23) of the environment's roots or other CAs, in order.
std::string names_of(bool roots)
{
    CertList list;
    int32_t r = roots ? KestaPKIEnvGetAllRootCerts(&list.certs, &list.count)
                      : KestaPKIEnvGetAllCACerts(&list.certs, &list.count);
    if (r != 1) return "result " + std::to_string(r);
    std::string s;
    for (int32_t i = 0; i < list.count; ++i) s += (i ? "," : "") + entry_name(list.certs[i]);
    return s;
}

class TrustEnv : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1); }
};

// A full environment: two CAs with a CRL and texts, a responder linked as
// default, an authority with a policy, and acceptance lists.
void fill()
{
    ASSERT_EQ(KestaPKIEnvAddRootCert("Root A", cert(0).get()), 1);
    ASSERT_EQ(KestaPKIEnvAddCACert("Sub B", cert(1).get()), 1);
    const unsigned char crl[] = {0x30, 0x03, 0x02, 0x01, 0x07};
    ASSERT_EQ(KestaPKIEnvUpdateCRL("Sub B", crl, 5), 1);
    ASSERT_EQ(KestaPKIEnvUpdateCRLURL("Sub B", "http://crl.example/b.crl"), 1);
    ASSERT_EQ(KestaPKIEnvUpdateVerifyParam("Root A", "{\"depth\":3}"), 1);
    ASSERT_EQ(KestaPKIEnvAddOCSP("Resp C", "http://ocsp.example/", 4, 7, cert(2).get()), 1);
    ASSERT_EQ(KestaPKIEnvAddOCSPToCA("Sub B", "Resp C", 1), 1);
    ASSERT_EQ(KestaPKIEnvAddTSA("Stamp D", "http://tsa.example/", 5, "1.2.3.4", cert(3).get()), 1);
    ASSERT_EQ(KestaPKIEnvSetDefaultTSA("Stamp D"), 1);
    ASSERT_EQ(KestaPKIEnvAddAcceptableHashAlgorithm(4), 1);
    ASSERT_EQ(KestaPKIEnvAddAcceptableSignAlgorithm(2, 1, 2048), 1);
    ASSERT_EQ(KestaPKIEnvAddAcceptableDevice(3), 1);
    ASSERT_EQ(KestaPKIEnvAddAcceptablePKCS11("/usr/lib/softhsm/libsofthsm2.so"), 1);
    ASSERT_EQ(KestaPKIEnvAddAcceptableTSAPolicy("1.2.3.4"), 1);
}

}  // namespace

// An emptied environment saves the seven tables, exactly as the schema
// gives them, and no row.
TEST_F(TrustEnv, SavedEmptyEnvironmentHasTheSchemaAndNoRow)
{
    fill();
    ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);
    const std::string path = fresh_path("empty");
    ASSERT_EQ(KestaPKIEnvSave(path.c_str()), 1);
    EXPECT_EQ(tool(path, ".schema"), kSchema);
    EXPECT_EQ(tool(path, "select (select count(*) from ca)+(select count(*) from ocsp)+(select count(*) from caocsp)+"
                         "(select count(*) from tsa)+(select count(*) from algo)+(select count(*) from device)+"
                         "(select count(*) from tsapolicy)"),
              "0\n");
    EXPECT_EQ(KestaPKIEnvLoad(reinterpret_cast<const unsigned char *>("x"), 0), -1);
}

// What was set is what the file holds, row for row, and loads back.
TEST_F(TrustEnv, SavedRowsEqualWhatWasSetAndLoadBack)
{
    fill();
    const std::string path = fresh_path("full");
    ASSERT_EQ(KestaPKIEnvSave(path.c_str()), 1);
    EXPECT_EQ(tool(path, "select id,name,hex(cert),isroot,quote(crlurl),quote(crl),quote(dcrlurl),quote(dcrl),"
                         "quote(verifyparam) from ca order by id"),
              "1|Root A|" + upper_hex(der(0)) + "|1|NULL|NULL|NULL|NULL|'{\"depth\":3}'\n" +
                  "2|Sub B|" + upper_hex(der(1)) + "|0|'http://crl.example/b.crl'|X'3003020107'|NULL|NULL|NULL\n");
    EXPECT_EQ(tool(path, "select id,name,url,hashalgo,usenonce,hex(cert) from ocsp"),
              "1|Resp C|http://ocsp.example/|4|1|" + upper_hex(der(2)) + "\n");
    EXPECT_EQ(tool(path, "select caid,ocspid,isdefault from caocsp"), "2|1|1\n");
    EXPECT_EQ(tool(path, "select id,name,url,isdefault,hashalgo,policy,hex(cert) from tsa"),
              "1|Stamp D|http://tsa.example/|1|5|1.2.3.4|" + upper_hex(der(3)) + "\n");
    EXPECT_EQ(tool(path, "select algoId,enc,sign,minbits from algo order by rowid"), "4|-1|-1|-1\n2|-1|1|2048\n");
    EXPECT_EQ(tool(path, "select deviceintefaceId,type,quote(name) from device order by rowid"),
              "1|3|NULL\n2|-2|'/usr/lib/softhsm/libsofthsm2.so'\n");
    EXPECT_EQ(tool(path, "select policy from tsapolicy"), "1.2.3.4\n");
    EXPECT_EQ(tool(path, "pragma integrity_check"), "ok\n");

    ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);
    ASSERT_EQ(KestaPKIEnvLoadFromFile(path.c_str()), 1);
    EXPECT_EQ(names_of(true), "Root A");
    EXPECT_EQ(names_of(false), "Sub B");
    Cert sub(KestaPKIEnvGetCACert("Sub B"));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(der_of(sub.get()), der(1));
    EXPECT_EQ(entry_name(sub.get()), "Sub B");
    EXPECT_EQ(take(KestaPKIEnvGetDefaultOCSP("Sub B")), "Resp C");
    EXPECT_EQ(take(KestaPKIEnvGetVerifyParam("Root A")), "{\"depth\":3}");
    EXPECT_EQ(KestaPKIEnvGetOCSPHashAlgo("Resp C"), 4);
    EXPECT_EQ(take(KestaPKIEnvGetDefaultTSA()), "Stamp D");
    EXPECT_EQ(take(KestaPKIEnvGetTSAPolicy("Stamp D")), "1.2.3.4");
    Cert tsa(KestaPKIEnvGetTSACert("Stamp D"));
    ASSERT_NE(tsa, nullptr);
    EXPECT_EQ(entry_name(tsa.get()), "Stamp D");
    EXPECT_EQ(KestaPKIEnvIsAcceptableSignAlgorithm(2, 1, 3072), 1);
    EXPECT_EQ(KestaPKIEnvIsAcceptablePKCS11("/usr/lib/softhsm/libsofthsm2.so"), 1);
    EXPECT_EQ(KestaPKIEnvIsAcceptableTSAPolicy("1.2.3.4"), 1);
}

// A file written by the sqlite3 tool from the schema loads, and an image of
// it in memory loads the same way (through a private temporary file that is
// gone afterwards).
TEST_F(TrustEnv, DatabaseWrittenByTheToolLoads)
{
    const std::string path = fresh_path("tool");
    run_ok({"sqlite3", path},
           schema_script() + "insert into ca values(7,'Tool Root',x'" + to_hex(der(0)) + "',1,null,null,null,null,null);" +
               "insert into ca values(9,'Tool Sub',x'" + to_hex(der(1)) + "',0,'http://c/',x'0102',null,x'03',null);" +
               "insert into ocsp values(3,'Tool OCSP','http://o/',6,null,null);"
               "insert into caocsp values(9,3,1);"
               "insert into tsa values(2,'Tool TSA','http://t/',0,4,null,null);"
               "insert into algo values(6,-1,-1,-2);"
               "insert into device values(1,-1,'Some Provider');"
               "insert into tsapolicy values('2.5.29.32.0');");
    const Bytes image = kesta_test::read_file(path);
    for (bool from_bytes : {false, true}) {
        ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);
        ASSERT_EQ(from_bytes ? KestaPKIEnvLoad(image.data(), int32_t(image.size())) : KestaPKIEnvLoadFromFile(path.c_str()),
                  1);
        EXPECT_EQ(names_of(true), "Tool Root") << from_bytes;
        EXPECT_EQ(names_of(false), "Tool Sub");
        EXPECT_EQ(take(KestaPKIEnvGetDefaultOCSP("Tool Sub")), "Tool OCSP");
        EXPECT_EQ(KestaPKIEnvIsOCSPUseNonce("Tool OCSP"), 0);  // NULL reads as 0
        unsigned char *bytes = nullptr;
        int32_t length = 0;
        ASSERT_EQ(KestaPKIEnvGetDeltaCRL("Tool Sub", &bytes, &length), 1);
        EXPECT_EQ(Bytes(bytes, bytes + length), Bytes{0x03});
        KestaPKICryptoFreeMemory(bytes);
        EXPECT_EQ(KestaPKIEnvIsAcceptableMacAlgorithm(6), 1);
        EXPECT_EQ(KestaPKIEnvIsAcceptableHashAlgorithm(6), 0);
        EXPECT_EQ(KestaPKIEnvIsAcceptableCSP("Some Provider"), 1);
        EXPECT_EQ(KestaPKIEnvIsAcceptableCSP("some provider"), 0);
        EXPECT_EQ(KestaPKIEnvIsAcceptableDevice(0), 0);  // the list holds a provider
        EXPECT_EQ(KestaPKIEnvIsAcceptableTSAPolicy("2.5.29.32.0"), 1);
        EXPECT_EQ(take(KestaPKIEnvGetTSAName(0)), "Tool TSA");
    }
    Text run_folder(kesta_folder_get(KESTA_FOLDER_RUNTIME));
    for (const auto &entry : std::filesystem::directory_iterator(run_folder.get()))
        EXPECT_EQ(entry.path().filename().string().rfind("~DBSQLite3_", 0), std::string::npos) << entry.path();
}

// A row that breaks the rules fails the whole load and leaves an empty
// environment. The tool writes each file with a schema loose enough to hold
// the bad row.
TEST_F(TrustEnv, FilesWithBadRowsFailToLoadAndLeaveNothing)
{
    const std::string loose =
        "create table ca(id integer primary key,name text,cert blob,isroot integer,crlurl text,crl blob,dcrlurl text,"
        "dcrl blob,verifyparam text);"
        "create table ocsp(id integer primary key,name text,url text,hashalgo integer,usenonce integer,cert blob);"
        "create table caocsp(caid integer,ocspid integer,isdefault integer);"
        "create table tsa(id integer primary key,name text,url text,isdefault integer,hashalgo integer,policy text,"
        "cert blob);"
        "create table algo(algoId integer,enc integer,sign integer,minbits integer);"
        "create table device(deviceintefaceId integer primary key,type integer,name text);"
        "create table tsapolicy(policy text);";
    // Good rows in every table, so that a load that keeps anything shows it.
    const std::string good = "insert into ca values(1,'Good Root',x'" + to_hex(der(0)) +
                             "',1,null,null,null,null,null);"
                             "insert into ocsp values(1,'Good OCSP','http://o/',4,1,null);"
                             "insert into tsa values(1,'Good TSA','http://t/',1,4,null,null);"
                             "insert into algo values(4,-1,-1,-1);"
                             "insert into device values(1,-1,'Good CSP');"
                             "insert into tsapolicy values('1.2');";
    struct Case {
        const char *what;
        const char *row;
    } cases[] = {
        {"CA without certificate", "insert into ca values(2,'No Cert',null,1,null,null,null,null,null);"},
        {"CA with an empty certificate", "insert into ca values(2,'Empty Cert',x'',1,null,null,null,null,null);"},
        {"CA without name", "insert into ca values(2,null,x'3000',1,null,null,null,null,null);"},
        {"CA without isroot", "insert into ca values(2,'No Kind',x'3000',null,null,null,null,null,null);"},
        {"responder without URL", "insert into ocsp values(2,'No URL',null,4,1,null);"},
        {"responder without hash", "insert into ocsp values(2,'No Hash','http://x/',null,1,null);"},
        {"link to a missing responder", "insert into caocsp values(1,99,0);"},
        {"link to a missing CA", "insert into caocsp values(99,1,0);"},
        {"authority without default flag", "insert into tsa values(2,'No Flag','http://t/',null,4,null,null);"},
        {"algorithm without key size", "insert into algo values(5,-1,-1,null);"},
        {"provider without name", "insert into device values(2,-1,null);"},
        {"policy NULL", "insert into tsapolicy values(null);"},
    };
    for (const Case &c : cases) {
        const std::string path = fresh_path("bad");
        run_ok({"sqlite3", path}, loose + good + c.row);
        EXPECT_EQ(KestaPKIEnvLoadFromFile(path.c_str()), 0) << c.what;
        EXPECT_EQ(names_of(true), "") << c.what;
        EXPECT_EQ(KestaPKIEnvGetAllOCSPCount(), 0) << c.what;
        EXPECT_EQ(KestaPKIEnvGetTSACount(), 0) << c.what;
        EXPECT_EQ(KestaPKIEnvIsAcceptableHashAlgorithm(77), 1) << c.what;
        EXPECT_EQ(KestaPKIEnvIsAcceptableCSP("Good CSP"), 0) << c.what;
        EXPECT_EQ(KestaPKIEnvIsAcceptableTSAPolicy("1.2"), 0) << c.what;
    }
    // the same file without a bad row loads whole
    const std::string path = fresh_path("good");
    run_ok({"sqlite3", path}, loose + good);
    EXPECT_EQ(KestaPKIEnvLoadFromFile(path.c_str()), 1);
    EXPECT_EQ(names_of(true), "Good Root");
    EXPECT_EQ(KestaPKIEnvIsAcceptableCSP("Good CSP"), 1);
}

// Names, addresses and texts with quotes and SQL in them are stored as
// given and change nothing else.
TEST_F(TrustEnv, HostileTextIsStoredVerbatim)
{
    const char *name = "O'Brien'); drop table ca; --";
    const char *url = "http://x/'||(select 1)||'";
    ASSERT_EQ(KestaPKIEnvAddRootCert(name, cert(0).get()), 1);
    ASSERT_EQ(KestaPKIEnvUpdateCRLURL(name, url), 1);
    ASSERT_EQ(KestaPKIEnvAddOCSP("r'", url, 1, 0, nullptr), 1);
    ASSERT_EQ(KestaPKIEnvAddAcceptableCSP("c'); delete from device; --"), 1);
    const std::string path = fresh_path("hostile");
    ASSERT_EQ(KestaPKIEnvSave(path.c_str()), 1);
    EXPECT_EQ(tool(path, "select name, crlurl from ca"), std::string(name) + "|" + url + "\n");
    EXPECT_EQ(tool(path, "select name, url from ocsp"), std::string("r'|") + url + "\n");
    EXPECT_EQ(tool(path, "select name from device"), "c'); delete from device; --\n");
}

// CA records: kinds, CRLs and the results of each call.
TEST_F(TrustEnv, CaRecordsKeepTheirKind)
{
    fill();
    const unsigned char crl[] = {0x30, 0x00};
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    struct Case {
        const char *what;
        std::function<int32_t()> call;
        int32_t result;
    } cases[] = {
        {"add under a taken name", [] { return KestaPKIEnvAddCACert("Root A", cert(1).get()); }, -6},
        {"add without certificate", [] { return KestaPKIEnvAddCACert("X", nullptr); }, -1},
        {"names are case-sensitive", [] { return KestaPKIEnvAddCACert("root a", cert(1).get()); }, 1},
        {"update root as CA", [] { return KestaPKIEnvUpdateCACert("Root A", cert(1).get()); }, 0},
        {"update CA as root", [] { return KestaPKIEnvUpdateRootCert("Sub B", cert(0).get()); }, 0},
        {"update missing", [] { return KestaPKIEnvUpdateRootCert("None", cert(0).get()); }, -7},
        {"delete root as CA", [] { return KestaPKIEnvDeleteCA("Root A"); }, 0},
        {"delete CA as root", [] { return KestaPKIEnvDeleteRootCA("Sub B"); }, 0},
        {"delete missing", [] { return KestaPKIEnvDeleteCA("None"); }, -7},
        {"CRL of a CA without one", [&] { return KestaPKIEnvGetCRL("Root A", &bytes, &length); }, -7},
        {"CRL of a missing CA", [&] { return KestaPKIEnvGetCRL("None", &bytes, &length); }, 0},
        {"CRL without out pointer", [&] { return KestaPKIEnvGetCRL("Sub B", nullptr, &length); }, -1},
        {"delta CRL of a CA without one", [&] { return KestaPKIEnvGetDeltaCRL("Sub B", &bytes, &length); }, -7},
        {"empty CRL", [&] { return KestaPKIEnvUpdateCRL("Sub B", crl, 0); }, -1},
        {"CRL of a missing CA", [&] { return KestaPKIEnvUpdateDeltaCRL("None", crl, 2); }, -7},
        {"URL of a missing CA", [] { return KestaPKIEnvUpdateDeltaCRLURL("None", "u"); }, -7},
        {"URL NULL", [] { return KestaPKIEnvUpdateCRLURL("Sub B", nullptr); }, -1},
    };
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(names_of(false), "Sub B,root a");
    EXPECT_EQ(take(KestaPKIEnvGetCRLURL("Root A")), "<null>");
    EXPECT_EQ(KestaPKIEnvGetCACert("None"), nullptr);
    // a deleted CA frees its name and takes its links along
    ASSERT_EQ(KestaPKIEnvDeleteCA("Sub B"), 1);
    EXPECT_EQ(KestaPKIEnvAddCACert("Sub B", cert(1).get()), 1);
    EXPECT_EQ(KestaPKIEnvGetOCSPCount("Sub B"), -1);
    EXPECT_EQ(take(KestaPKIEnvGetDefaultOCSP("Sub B")), "<null>");
}

// Responders, their links to CAs and the default among them; after a save
// new records and their links carry the new row ids.
TEST_F(TrustEnv, ResponderLinksAndDefaults)
{
    fill();
    ASSERT_EQ(KestaPKIEnvAddOCSP("Resp E", "http://e/", 1, 0, nullptr), 1);
    struct Case {
        const char *what;
        std::function<int32_t()> call;
        int32_t result;
    } cases[] = {
        {"negative hash", [] { return KestaPKIEnvAddOCSP("Bad", "http://b/", -1, 0, nullptr); }, -1},
        {"name taken", [] { return KestaPKIEnvAddOCSP("Resp C", "http://b/", 1, 0, nullptr); }, -6},
        {"default again", [] { return KestaPKIEnvAddOCSPToCA("Sub B", "Resp C", 1); }, -6},
        {"plain link of a linked pair", [] { return KestaPKIEnvAddOCSPToCA("Sub B", "Resp C", 0); }, -6},
        {"missing CA", [] { return KestaPKIEnvAddOCSPToCA("None", "Resp C", 0); }, 0},
        {"missing responder", [] { return KestaPKIEnvAddOCSPToCA("Sub B", "None", 0); }, 0},
        {"second link", [] { return KestaPKIEnvAddOCSPToCA("Sub B", "Resp E", 0); }, 1},
        {"second becomes default", [] { return KestaPKIEnvAddOCSPToCA("Sub B", "Resp E", 1); }, 1},
        {"link to the root", [] { return KestaPKIEnvAddOCSPToCA("Root A", "Resp E", 1); }, 1},
        {"unlink missing", [] { return KestaPKIEnvDeleteOCSPFromCA("Root A", "Resp C"); }, -7},
        {"update missing", [] { return KestaPKIEnvUpdateOCSP("None", "u", 1, 0, nullptr); }, -7},
        {"update keeps nonce as given", [] { return KestaPKIEnvUpdateOCSP("Resp C", "http://c2/", 3, 5, nullptr); }, 1},
    };
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
    EXPECT_EQ(take(KestaPKIEnvGetDefaultOCSP("Sub B")), "Resp E");
    EXPECT_EQ(KestaPKIEnvGetOCSPCount("Sub B"), 2);
    int32_t is_default = -1;
    EXPECT_EQ(take(KestaPKIEnvGetOCSPName("Sub B", 0, &is_default)), "Resp C");
    EXPECT_EQ(is_default, 0);
    EXPECT_EQ(take(KestaPKIEnvGetOCSPName("Sub B", 1, &is_default)), "Resp E");
    EXPECT_EQ(is_default, 1);
    EXPECT_EQ(take(KestaPKIEnvGetOCSPName("Sub B", 2, &is_default)), "<null>");
    EXPECT_EQ(KestaPKIEnvIsOCSPUseNonce("Resp C"), 5);
    EXPECT_EQ(KestaPKIEnvGetOCSPCert("Resp C"), nullptr);  // removed by the update
    EXPECT_EQ(take(KestaPKIEnvGetOCSPURL("Resp C")), "http://c2/");
    EXPECT_EQ(KestaPKIEnvGetOCSPHashAlgo("None"), -1);
    EXPECT_EQ(take(KestaPKIEnvGetOCSPNameByIndex(1)), "Resp E");
    EXPECT_EQ(take(KestaPKIEnvGetOCSPNameByIndex(2)), "<null>");

    // Deleting the first CA renumbers the rest in the file; links follow.
    ASSERT_EQ(KestaPKIEnvDeleteRootCA("Root A"), 1);
    ASSERT_EQ(KestaPKIEnvAddRootCert("Root F", cert(0).get()), 1);
    ASSERT_EQ(KestaPKIEnvAddOCSPToCA("Root F", "Resp C", 1), 1);
    const std::string path = fresh_path("links");
    ASSERT_EQ(KestaPKIEnvSave(path.c_str()), 1);
    EXPECT_EQ(tool(path, "select ca.name, ocsp.name, isdefault from caocsp join ca on ca.id=caid "
                         "join ocsp on ocsp.id=ocspid order by ca.name, ocsp.name"),
              "Root F|Resp C|1\nSub B|Resp C|0\nSub B|Resp E|1\n");
    EXPECT_EQ(tool(path, "select id, name from ca order by id"), "1|Sub B\n2|Root F\n");
    EXPECT_EQ(KestaPKIEnvDeleteOCSP("Resp E"), 1);
    EXPECT_EQ(KestaPKIEnvGetOCSPCount("Sub B"), 1);
    EXPECT_EQ(take(KestaPKIEnvGetDefaultOCSP("Sub B")), "<null>");
}

TEST_F(TrustEnv, TimeStampAuthorities)
{
    ASSERT_EQ(KestaPKIEnvAddTSA("T1", "http://t1/", 4, nullptr, nullptr), 1);
    ASSERT_EQ(KestaPKIEnvAddTSA("T2", "http://t2/", 5, "1.2.3", cert(3).get()), 1);
    EXPECT_EQ(take(KestaPKIEnvGetDefaultTSA()), "<null>");  // added ones are not default
    EXPECT_EQ(KestaPKIEnvSetDefaultTSA("T2"), 1);
    EXPECT_EQ(KestaPKIEnvSetDefaultTSA("T1"), 1);
    EXPECT_EQ(take(KestaPKIEnvGetDefaultTSA()), "T1");
    EXPECT_EQ(KestaPKIEnvSetDefaultTSA("None"), 0);
    EXPECT_EQ(KestaPKIEnvAddTSA("T1", "u", 1, nullptr, nullptr), -6);
    EXPECT_EQ(KestaPKIEnvAddTSA("T3", "u", -2, nullptr, nullptr), -1);
    EXPECT_EQ(KestaPKIEnvUpdateTSA("T2", "http://t2b/", 6, nullptr, nullptr), 1);
    EXPECT_EQ(take(KestaPKIEnvGetTSAPolicy("T2")), "<null>");
    EXPECT_EQ(KestaPKIEnvGetTSACert("T2"), nullptr);
    EXPECT_EQ(KestaPKIEnvGetTSAHashAlgorithm("T2"), 6);
    EXPECT_EQ(KestaPKIEnvGetTSAHashAlgorithm("None"), -1);
    EXPECT_EQ(KestaPKIEnvDeleteTSA("T1"), 1);
    EXPECT_EQ(KestaPKIEnvDeleteTSA("T1"), -7);
    EXPECT_EQ(take(KestaPKIEnvGetDefaultTSA()), "<null>");
    EXPECT_EQ(KestaPKIEnvGetTSACount(), 1);
    EXPECT_EQ(take(KestaPKIEnvGetTSAName(0)), "T2");
    EXPECT_EQ(take(KestaPKIEnvGetTSAName(-1)), "<null>");
}

// The acceptance lists: an empty algorithm or device list accepts all, an
// empty provider, module or policy list none.
TEST_F(TrustEnv, AcceptanceLists)
{
    for (int32_t id : {0, 1, 7, 1000}) {
        EXPECT_EQ(KestaPKIEnvIsAcceptableHashAlgorithm(id), 1) << id;
        EXPECT_EQ(KestaPKIEnvIsAcceptableMacAlgorithm(id), 1) << id;
        EXPECT_EQ(KestaPKIEnvIsAcceptableSignAlgorithm(id, 1, 256), 1) << id;
        EXPECT_EQ(KestaPKIEnvIsAcceptableDevice(id), 1) << id;
    }
    EXPECT_EQ(KestaPKIEnvIsAcceptableCSP("Any"), 0);
    EXPECT_EQ(KestaPKIEnvIsAcceptablePKCS11("/any.so"), 0);
    EXPECT_EQ(KestaPKIEnvIsAcceptableTSAPolicy("1.2"), 0);
    EXPECT_EQ(KestaPKIEnvIsAcceptableHashAlgorithm(-1), 0);

    ASSERT_EQ(KestaPKIEnvAddAcceptableHashAlgorithm(7), 1);
    struct Case {
        const char *what;
        std::function<int32_t()> call;
        int32_t result;
    } cases[] = {
        {"the hash added", [] { return KestaPKIEnvIsAcceptableHashAlgorithm(7); }, 1},
        {"another hash", [] { return KestaPKIEnvIsAcceptableHashAlgorithm(8); }, 0},
        {"no MAC", [] { return KestaPKIEnvIsAcceptableMacAlgorithm(7); }, 0},
        {"hash twice", [] { return KestaPKIEnvAddAcceptableHashAlgorithm(7); }, -6},
        {"same id as MAC", [] { return KestaPKIEnvAddAcceptableMacAlgorithm(7); }, 1},
        {"that MAC", [] { return KestaPKIEnvIsAcceptableMacAlgorithm(7); }, 1},
        {"symmetric added", [] { return KestaPKIEnvAddAcceptableSymmetricAlgorithm(20, 1, 128); }, 1},
        {"longer key", [] { return KestaPKIEnvIsAcceptableSymmetricAlgorithm(20, 5, 256); }, 1},
        {"shorter key", [] { return KestaPKIEnvIsAcceptableSymmetricAlgorithm(20, 1, 64); }, 0},
        {"other use", [] { return KestaPKIEnvIsAcceptableSymmetricAlgorithm(20, 0, 256); }, 0},
        {"same row as public key", [] { return KestaPKIEnvIsAcceptablePublicKeyAlgorithm(20, 1, 128); }, 1},
        {"public key twice", [] { return KestaPKIEnvAddAcceptablePublicKeyAlgorithm(20, 2, 128); }, -6},
        {"not a signature row", [] { return KestaPKIEnvIsAcceptableSignAlgorithm(20, 1, 128); }, 0},
        {"delete other size", [] { return KestaPKIEnvDeleteAcceptableSymmetricAlgorithm(20, 1, 256); }, -7},
        {"delete it", [] { return KestaPKIEnvDeleteAcceptablePublicKeyAlgorithm(20, 1, 128); }, 1},
        {"zero bits", [] { return KestaPKIEnvAddAcceptableSignAlgorithm(1, 1, 0); }, -1},
        {"device type", [] { return KestaPKIEnvAddAcceptableDevice(2); }, 1},
        {"that device", [] { return KestaPKIEnvIsAcceptableDevice(2); }, 1},
        {"other device", [] { return KestaPKIEnvIsAcceptableDevice(3); }, 0},
        {"provider", [] { return KestaPKIEnvAddAcceptableCSP("Prov"); }, 1},
        {"provider twice", [] { return KestaPKIEnvAddAcceptableCSP("Prov"); }, -6},
        {"provider is not a module", [] { return KestaPKIEnvIsAcceptablePKCS11("Prov"); }, 0},
        {"provider case", [] { return KestaPKIEnvIsAcceptableCSP("prov"); }, 0},
        {"delete missing module", [] { return KestaPKIEnvDeleteAcceptablePKCS11("Prov"); }, -7},
        {"NULL provider", [] { return KestaPKIEnvAddAcceptableCSP(nullptr); }, -1},
        {"negative device", [] { return KestaPKIEnvAddAcceptableDevice(-1); }, -1},
        {"policy", [] { return KestaPKIEnvAddAcceptableTSAPolicy("1.2.3"); }, 1},
        {"policy twice", [] { return KestaPKIEnvAddAcceptableTSAPolicy("1.2.3"); }, -6},
        {"delete policy", [] { return KestaPKIEnvDeleteAcceptableTSAPolicy("1.2.3"); }, 1},
        {"deleted policy", [] { return KestaPKIEnvIsAcceptableTSAPolicy("1.2.3"); }, 0},
        {"delete it again", [] { return KestaPKIEnvDeleteAcceptableTSAPolicy("1.2.3"); }, -7},
    };
    for (const Case &c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
    // a policy added and deleted again leaves nothing in the file
    const std::string path = fresh_path("lists");
    ASSERT_EQ(KestaPKIEnvSave(path.c_str()), 1);
    EXPECT_EQ(tool(path, "select count(*) from tsapolicy"), "0\n");
    EXPECT_EQ(tool(path, "select algoId,enc,sign,minbits from algo order by rowid"), "7|-1|-1|-1\n7|-1|-1|-2\n");
}

// The process's own anchor and CA slots beside the environment's roots.
TEST_F(TrustEnv, TrustAnchorAndCaSlots)
{
    using Store = Owned<KESTA_PKI_CERT_STORE, kesta_cert_store_close>;
    ASSERT_EQ(KestaPKIEnvAddRootCert("Env Root", cert(0).get()), 1);
    Store empty(kesta_cert_store_open(KESTA_CERT_STORE_MEMORY, nullptr));
    Store one(kesta_cert_store_open(KESTA_CERT_STORE_MEMORY, nullptr));
    ASSERT_EQ(kesta_cert_store_addcert(one.get(), cert(2).get()), 1);
    ASSERT_EQ(kesta_cert_store_addcert(one.get(), cert(2).get()), 1);  // a duplicate
    Store other(kesta_cert_store_open(KESTA_CERT_STORE_MEMORY, nullptr));
    ASSERT_EQ(kesta_cert_store_addcert(other.get(), cert(3).get()), 1);

    auto anchors = [] {
        Store s(KestaPKICertGetTrustAnchor());
        std::vector<Bytes> out;
        for (int32_t i = 0, n = kesta_cert_store_getcertcount(s.get()); i < n; ++i) {
            Cert c(kesta_cert_store_getcert(s.get(), i));
            out.push_back(der_of(c.get()));
        }
        return out;
    };
    EXPECT_EQ(KestaPKICertSetTrustAnchor(2, nullptr), 1);
    EXPECT_EQ(anchors(), std::vector<Bytes>{der(0)});  // the environment's roots alone
    EXPECT_EQ(KestaPKICertSetTrustAnchor(1, one.get()), 1);
    EXPECT_EQ(anchors(), (std::vector<Bytes>{der(2), der(0)}));  // duplicates skipped
    EXPECT_EQ(KestaPKICertSetTrustAnchor(0, other.get()), 1);
    EXPECT_EQ(anchors(), (std::vector<Bytes>{der(3), der(2)}));  // slot 0 replaces the environment
    EXPECT_EQ(KestaPKICertSetTrustAnchor(0, empty.get()), 0);
    EXPECT_EQ(anchors(), (std::vector<Bytes>{der(3), der(2)}));  // the slot kept
    EXPECT_EQ(KestaPKICertSetTrustAnchor(0, nullptr), -1);
    EXPECT_EQ(KestaPKICertSetTrustAnchor(3, one.get()), -1);
    EXPECT_EQ(KestaPKICertSetTrustAnchor(2, nullptr), 1);
    EXPECT_EQ(anchors(), std::vector<Bytes>{der(0)});

    ASSERT_EQ(KestaPKIEnvAddCACert("Env Sub", cert(1).get()), 1);
    EXPECT_EQ(KestaPKICertSetCACert(1, other.get()), 1);
    Store cas(KestaPKICertGetCACert());
    ASSERT_EQ(kesta_cert_store_getcertcount(cas.get()), 2);
    EXPECT_EQ(KestaPKICertSetCACert(2, nullptr), 1);
}

// The administrator gate: a process of another user gets -8 from every
// change (argument errors first), reads as usual, and cannot save the
// machine's file.
TEST_F(TrustEnv, ChangesNeedAnAdministrator)
{
    KESTA_TEST_NEEDS_ROOT("drop to another user");
    fill();
    const std::string machine_path = std::string(getenv("KESTA_ROOT")) + "/common/certs/trust";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(fds[0]);
        std::string failures;
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) failures += "drop;";
        const unsigned char crl[] = {0x30, 0x00};
        Cert c = cert(1);
        struct Case {
            const char *what;
            std::function<int32_t()> call;
            int32_t result;
        } cases[] = {
            {"AddRootCert", [&] { return KestaPKIEnvAddRootCert("N", c.get()); }, -8},
            {"AddCACert", [&] { return KestaPKIEnvAddCACert("N", c.get()); }, -8},
            {"UpdateRootCert", [&] { return KestaPKIEnvUpdateRootCert("Root A", c.get()); }, -8},
            {"UpdateCACert", [&] { return KestaPKIEnvUpdateCACert("Sub B", c.get()); }, -8},
            {"DeleteRootCA", [] { return KestaPKIEnvDeleteRootCA("Root A"); }, -8},
            {"DeleteCA", [] { return KestaPKIEnvDeleteCA("Sub B"); }, -8},
            {"UpdateCRL", [&] { return KestaPKIEnvUpdateCRL("Sub B", crl, 2); }, -8},
            {"UpdateDeltaCRL", [&] { return KestaPKIEnvUpdateDeltaCRL("Sub B", crl, 2); }, -8},
            {"UpdateCRLURL", [] { return KestaPKIEnvUpdateCRLURL("Sub B", "u"); }, -8},
            {"UpdateDeltaCRLURL", [] { return KestaPKIEnvUpdateDeltaCRLURL("Sub B", "u"); }, -8},
            {"UpdateVerifyParam", [] { return KestaPKIEnvUpdateVerifyParam("Sub B", "v"); }, -8},
            {"AddOCSP", [] { return KestaPKIEnvAddOCSP("N", "u", 1, 0, nullptr); }, -8},
            {"AddOCSP negative hash", [] { return KestaPKIEnvAddOCSP("N", "u", -1, 0, nullptr); }, -1},
            {"UpdateOCSP", [] { return KestaPKIEnvUpdateOCSP("Resp C", "u", 1, 0, nullptr); }, -8},
            {"DeleteOCSP", [] { return KestaPKIEnvDeleteOCSP("Resp C"); }, -8},
            {"AddOCSPToCA", [] { return KestaPKIEnvAddOCSPToCA("Root A", "Resp C", 0); }, -8},
            {"DeleteOCSPFromCA", [] { return KestaPKIEnvDeleteOCSPFromCA("Sub B", "Resp C"); }, -8},
            {"AddTSA", [] { return KestaPKIEnvAddTSA("N", "u", 1, nullptr, nullptr); }, -8},
            {"UpdateTSA", [] { return KestaPKIEnvUpdateTSA("Stamp D", "u", 1, nullptr, nullptr); }, -8},
            {"DeleteTSA", [] { return KestaPKIEnvDeleteTSA("Stamp D"); }, -8},
            {"SetDefaultTSA", [] { return KestaPKIEnvSetDefaultTSA("Stamp D"); }, -8},
            {"AddHash", [] { return KestaPKIEnvAddAcceptableHashAlgorithm(9); }, -8},
            {"DeleteHash", [] { return KestaPKIEnvDeleteAcceptableHashAlgorithm(4); }, -8},
            {"AddMac", [] { return KestaPKIEnvAddAcceptableMacAlgorithm(9); }, -8},
            {"DeleteMac", [] { return KestaPKIEnvDeleteAcceptableMacAlgorithm(9); }, -8},
            {"AddSymmetric", [] { return KestaPKIEnvAddAcceptableSymmetricAlgorithm(1, 1, 128); }, -8},
            {"DeleteSymmetric", [] { return KestaPKIEnvDeleteAcceptableSymmetricAlgorithm(1, 1, 128); }, -8},
            {"AddPublicKey", [] { return KestaPKIEnvAddAcceptablePublicKeyAlgorithm(1, 1, 128); }, -8},
            {"DeletePublicKey", [] { return KestaPKIEnvDeleteAcceptablePublicKeyAlgorithm(1, 1, 128); }, -8},
            {"AddSign", [] { return KestaPKIEnvAddAcceptableSignAlgorithm(1, 1, 128); }, -8},
            {"DeleteSign", [] { return KestaPKIEnvDeleteAcceptableSignAlgorithm(2, 1, 2048); }, -8},
            {"AddDevice", [] { return KestaPKIEnvAddAcceptableDevice(1); }, -8},
            {"DeleteDevice", [] { return KestaPKIEnvDeleteAcceptableDevice(3); }, -8},
            {"AddCSP", [] { return KestaPKIEnvAddAcceptableCSP("p"); }, -8},
            {"DeleteCSP", [] { return KestaPKIEnvDeleteAcceptableCSP("p"); }, -8},
            {"AddPKCS11", [] { return KestaPKIEnvAddAcceptablePKCS11("m"); }, -8},
            {"DeletePKCS11", [] { return KestaPKIEnvDeleteAcceptablePKCS11("m"); }, -8},
            {"AddTSAPolicy", [] { return KestaPKIEnvAddAcceptableTSAPolicy("1.2"); }, -8},
            {"DeleteTSAPolicy", [] { return KestaPKIEnvDeleteAcceptableTSAPolicy("1.2.3.4"); }, -8},
            {"Save default", [] { return KestaPKIEnvSave(nullptr); }, -8},
            {"Save machine path", [&] { return KestaPKIEnvSave(machine_path.c_str()); }, -8},
            {"reads still work", [] { return KestaPKIEnvGetOCSPHashAlgo("Resp C"); }, 4},
            {"acceptance reads", [] { return KestaPKIEnvIsAcceptableHashAlgorithm(4); }, 1},
        };
        for (const Case &k : cases) {
            const int32_t got = k.call();
            if (got != k.result) failures += std::string(k.what) + "=" + std::to_string(got) + ";";
        }
        if (names_of(true) != "Root A") failures += "roots=" + names_of(true) + ";";
        (void)!write(fds[1], failures.data(), failures.size());
        _exit(0);
    }
    close(fds[1]);
    std::string failures;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) failures.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures, "");
    // nothing changed here, and the administrator may save the machine's file
    EXPECT_EQ(names_of(true), "Root A");
    EXPECT_EQ(KestaPKIEnvSave(nullptr), 1);
    EXPECT_EQ(tool(machine_path, "select name from ca order by id"), "Root A\nSub B\n");
}

// A save killed at any moment leaves either the old file or the new one,
// never a truncated or empty database. The kills fall at spread-out points
// of one save's duration, as the parent measured it.
TEST_F(TrustEnv, KilledSaveLeavesAWholeFile)
{
    const std::string path = fresh_path("killed");
    ASSERT_EQ(KestaPKIEnvAddRootCert("Old", cert(0).get()), 1);
    ASSERT_EQ(KestaPKIEnvSave(path.c_str()), 1);
    using Clock = std::chrono::steady_clock;
    constexpr int kPoints = 8;
    for (int point = 0; point < kPoints; ++point) {
        int saved[2];
        ASSERT_EQ(pipe(saved), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // a larger model (large CRLs make writing a good part of a
            // save), saved again and again until the parent kills us
            const std::vector<unsigned char> crl(512 * 1024, 0x30);
            for (int i = 0; i < 10; ++i) {
                const std::string name = "New " + std::to_string(i);
                KestaPKIEnvAddCACert(name.c_str(), cert(1).get());
                KestaPKIEnvUpdateCRL(name.c_str(), crl.data(), int32_t(crl.size()));
            }
            for (;;) {
                KestaPKIEnvSave(path.c_str());
                (void)!write(saved[1], "s", 1);
            }
        }
        close(saved[1]);
        char byte = 0;
        ASSERT_EQ(read(saved[0], &byte, 1), 1);  // the file holds the 11 CAs now
        const Clock::time_point start = Clock::now();
        ASSERT_EQ(read(saved[0], &byte, 1), 1);
        const auto cycle = Clock::now() - start;
        std::this_thread::sleep_for(cycle * point / kPoints);
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        close(saved[0]);
        EXPECT_EQ(tool(path, "pragma integrity_check"), "ok\n") << point;
        EXPECT_EQ(tool(path, "select count(*) from ca"), "11\n") << point;
        EXPECT_EQ(KestaPKIEnvLoadFromFile(path.c_str()), 1) << point;
    }
}

// Saving somewhere that cannot be written fails and keeps the model.
TEST_F(TrustEnv, FailedSaveReportsAndKeepsTheModel)
{
    fill();
    EXPECT_EQ(KestaPKIEnvSave((temp_dir() + "/no/such/folder/trust").c_str()), 0);
    EXPECT_EQ(KestaPKIEnvLoadFromFile((temp_dir() + "/no/such/folder/trust").c_str()), 0);
    EXPECT_EQ(names_of(true), "Root A");
    EXPECT_EQ(KestaPKIEnvLoadFromFile(nullptr), -1);
    // a file that is no database is refused and left as it was; so is an image of one
    const std::string text = fresh_path("text");
    kesta_test::write_file(text, std::string("not a database, but long enough to look like a header\n"));
    EXPECT_EQ(KestaPKIEnvLoadFromFile(text.c_str()), 0);
    EXPECT_EQ(kesta_test::read_text(text), "not a database, but long enough to look like a header\n");
    const std::string junk(4096, 'x');
    EXPECT_EQ(KestaPKIEnvLoad(reinterpret_cast<const unsigned char *>(junk.data()), int32_t(junk.size())), 0);
    EXPECT_EQ(names_of(true), "Root A");
}

// Threads that change, read, save, reload and empty the environment while
// others set and read the process's slots: every call completes (the two
// locks are never waited for in opposite orders) and nothing is torn.
TEST_F(TrustEnv, ConcurrentUseCompletes)
{
    using Store = Owned<KESTA_PKI_CERT_STORE, kesta_cert_store_close>;
    fill();
    const std::string path = fresh_path("threads");
    ASSERT_EQ(KestaPKIEnvSave(path.c_str()), 1);
    Store anchors(kesta_cert_store_open(KESTA_CERT_STORE_MEMORY, nullptr));
    ASSERT_EQ(kesta_cert_store_addcert(anchors.get(), cert(3).get()), 1);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < 150; ++i) {
            const std::string name = "T" + std::to_string(i);
            if (KestaPKIEnvAddCACert(name.c_str(), cert(1).get()) == -8) ++failures;
            KestaPKIEnvAddOCSPToCA(name.c_str(), "Resp C", i % 2);
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 150; ++i) {
            CertList list;
            if (KestaPKIEnvGetAllCACerts(&list.certs, &list.count) != 1) ++failures;
            take(KestaPKIEnvGetDefaultOCSP("Sub B"));
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 30; ++i) {
            if (i % 10 == 9) KestaPKIEnvLoad(nullptr, 0);
            if (KestaPKIEnvSave((path + ".copy").c_str()) != 1) ++failures;
            if (KestaPKIEnvLoadFromFile(path.c_str()) != 1) ++failures;
        }
    });
    threads.emplace_back([&] {
        for (int i = 0; i < 150; ++i) {
            if (KestaPKICertSetTrustAnchor(i % 2, anchors.get()) != 1) ++failures;
            Store got(KestaPKICertGetTrustAnchor());
            if (!got || kesta_cert_store_getcertcount(got.get()) == 0) ++failures;
            if (i % 20 == 19) KestaPKICertSetTrustAnchor(2, nullptr);
            KestaPKICryptoSetDeviceFlag(i);
        }
    });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(tool(path + ".copy", "pragma integrity_check"), "ok\n");
    KestaPKICertSetTrustAnchor(2, nullptr);
    KestaPKICryptoSetDeviceFlag(0);
}

// A stored certificate that does not decode fails the listing of its kind
// (nothing half-made is handed out) and its own lookup, not the others.
TEST_F(TrustEnv, UndecodableStoredCertificate)
{
    const std::string path = fresh_path("undecodable");
    run_ok({"sqlite3", path},
           schema_script() + "insert into ca values(1,'Broken Root',x'3000',1,null,null,null,null,null);" +
               "insert into ca values(2,'Fine Root',x'" + to_hex(der(0)) + "',1,null,null,null,null,null);" +
               "insert into ca values(3,'Fine Sub',x'" + to_hex(der(1)) + "',0,null,null,null,null,null);");
    ASSERT_EQ(KestaPKIEnvLoadFromFile(path.c_str()), 1);
    CertList roots;
    EXPECT_EQ(KestaPKIEnvGetAllRootCerts(&roots.certs, &roots.count), 0);
    EXPECT_EQ(roots.certs, nullptr);
    EXPECT_EQ(roots.count, 0);
    EXPECT_EQ(KestaPKIEnvGetCACert("Broken Root"), nullptr);
    Cert fine(KestaPKIEnvGetCACert("Fine Root"));
    EXPECT_NE(fine, nullptr);
    EXPECT_EQ(names_of(false), "Fine Sub");
}

// Lookups hand out copies of a decoded form the environment keeps: each
// lookup follows every way the stored certificate changes (update, delete
// and add again, another file loaded), a copy handed out keeps its own
// bytes and name whatever happens to the record later, and attributes set
// on one copy do not reach the next.
TEST_F(TrustEnv, LookupsFollowChangesOfTheStoredCertificate)
{
    fill();
    Cert first(KestaPKIEnvGetCACert("Sub B"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(der_of(first.get()), der(1));
    ASSERT_EQ(kesta_cert_setattribute(first.get(), KESTA_PKI_CERT_ATTR_ENTRY_NAME, const_cast<char *>("Changed")), 1);
    Cert again(KestaPKIEnvGetCACert("Sub B"));
    EXPECT_EQ(entry_name(again.get()), "Sub B");

    ASSERT_EQ(KestaPKIEnvUpdateCACert("Sub B", cert(2).get()), 1);
    Cert updated(KestaPKIEnvGetCACert("Sub B"));
    EXPECT_EQ(der_of(updated.get()), der(2));
    ASSERT_EQ(KestaPKIEnvUpdateOCSP("Resp C", "http://ocsp.example/", 4, 7, cert(3).get()), 1);
    EXPECT_EQ(der_of(Cert(KestaPKIEnvGetOCSPCert("Resp C")).get()), der(3));

    ASSERT_EQ(KestaPKIEnvDeleteCA("Sub B"), 1);
    EXPECT_EQ(KestaPKIEnvGetCACert("Sub B"), nullptr);
    ASSERT_EQ(KestaPKIEnvAddCACert("Sub B", cert(3).get()), 1);
    EXPECT_EQ(der_of(Cert(KestaPKIEnvGetCACert("Sub B")).get()), der(3));

    // another file with other bytes under the same name
    const std::string path = fresh_path("changed");
    ASSERT_EQ(KestaPKIEnvSave(path.c_str()), 1);
    tool(path, "update ca set cert=x'" + to_hex(der(0)) + "' where name='Sub B'");
    ASSERT_EQ(KestaPKIEnvLoadFromFile(path.c_str()), 1);
    EXPECT_EQ(der_of(Cert(KestaPKIEnvGetCACert("Sub B")).get()), der(0));

    // the copies handed out outlive the model they came from
    ASSERT_EQ(KestaPKIEnvLoad(nullptr, 0), 1);
    EXPECT_EQ(der_of(first.get()), der(1));
    EXPECT_EQ(entry_name(first.get()), "Changed");
    EXPECT_EQ(der_of(updated.get()), der(2));
    EXPECT_EQ(entry_name(updated.get()), "Sub B");
}

// Threads looking a CA up while another replaces its certificate back and
// forth: every copy is whole, one of the two certificates, under its name.
// The updates come in rounds of four that end on the other certificate;
// after each round the writer waits until every reader has finished a
// lookup begun after it, so all readers are known to be reading while the
// updates run, and each of them sees every round's certificate (a lookup
// follows the update that ended before it began).
TEST_F(TrustEnv, LookupsDuringUpdatesHandOutWholeCertificates)
{
    fill();
    constexpr int kReaders = 3, kRounds = 50, kUpdatesPerRound = 4;
    const Bytes first = der(1), second = der(2);
    // The certificate the last update of a round leaves (round -1: fill()'s).
    auto last_of = [&](int round) -> const Bytes & { return round % 2 ? first : second; };
    std::atomic<bool> done{false};
    std::atomic<int> bad{0}, seen{0}, published{-1};
    struct Reader {
        std::atomic<int> round{-2};  // the last round after which it finished a lookup
        std::atomic<int> checked{0};  // rounds whose certificate it got right after them
    };
    std::vector<Reader> state(kReaders);
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t)
        readers.emplace_back([&, t] {
            while (!done) {
                const int after = published.load();
                Cert c(KestaPKIEnvGetCACert("Sub B"));
                const Bytes got = c ? der_of(c.get()) : Bytes{};
                if ((got != first && got != second) || entry_name(c.get()) != "Sub B") ++bad;
                ++seen;
                // The first lookup after a round runs before the next one starts.
                if (after != state[t].round.load()) {
                    if (got == last_of(after)) ++state[t].checked;
                    state[t].round = after;
                }
            }
        });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto all_read_after = [&](int round) {
        for (const Reader &r : state)
            while (r.round.load() < round) {
                if (std::chrono::steady_clock::now() > deadline) return false;
                std::this_thread::yield();
            }
        return true;
    };
    bool in_time = all_read_after(-1);
    for (int round = 0; in_time && round < kRounds; ++round) {
        for (int i = 0; i < kUpdatesPerRound; ++i)
            if (KestaPKIEnvUpdateCACert("Sub B", cert((round + i) % 2 ? 2 : 1).get()) != 1) ++bad;
        published = round;
        in_time = all_read_after(round);
    }
    done = true;
    for (std::thread &t : readers) t.join();
    EXPECT_TRUE(in_time) << "a reader did not look up within a minute";
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GE(seen.load(), kReaders * (kRounds + 1));
    for (int t = 0; t < kReaders; ++t) EXPECT_EQ(state[t].checked.load(), kRounds + 1) << "reader " << t;
}
