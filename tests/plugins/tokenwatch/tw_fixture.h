// Helpers of the token watcher's model tests: certificates issued by the
// openssl tool with a chosen key usage and validity end, put on the key pairs
// of the scripted test driver, and Devices read from it.
#pragma once

#include "crypto/devices/login_fixture.h"

#include "device.h"
#include "device_manager.h"
#include "language.h"

#include <kesta/cert.h>
#include <kesta/platform.h>

#include <QCoreApplication>

#include <chrono>
#include <ctime>
#include <functional>

namespace twtest {

using kesta_test::Bytes;

// Runs the thread's events until pred holds; false when ms ran out.
inline bool wait_until(const std::function<bool()> &pred, int ms = 10000)
{
    for (int waited = 0; waited < ms; waited += 5) {
        QCoreApplication::processEvents();
        if (pred()) return true;
        devtest::sleep_ms(5);
    }
    return pred();
}

// When the full detections counted by a driver began, as the driver stamped
// them at the moment each began: one that has begun is never missed or seen
// late, however short it was.
inline std::vector<std::chrono::steady_clock::time_point> detections_begun(const kesta_td_state *counted)
{
    const int32_t calls = __atomic_load_n(&counted->get_all_calls, __ATOMIC_SEQ_CST);
    EXPECT_LE(calls, KESTA_TD_MAX_STAMPS) << "more detections than the driver stamps";
    std::vector<std::chrono::steady_clock::time_point> out;
    for (int32_t i = 0; i < calls && i < KESTA_TD_MAX_STAMPS; ++i) {
        const int64_t ns = __atomic_load_n(&counted->get_all_stamps[i], __ATOMIC_SEQ_CST);
        EXPECT_NE(ns, 0) << "detection " << i << " counted before it was stamped";
        out.push_back(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns)));
    }
    return out;
}

// UTCTime text of an instant, as `openssl ca -startdate/-enddate` takes it.
inline std::string utc_text(std::time_t t)
{
    char buf[32];
    struct tm tm {};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%y%m%d%H%M%SZ", &tm);
    return buf;
}

// A small CA of the openssl tool; issue() makes an end-entity certificate
// with the keyUsage line given ("" for no extension) valid until notAfter.
class OpensslCa {
public:
    OpensslCa()
    {
        dir_ = kesta_test::temp_dir() + "/twca";
        kesta_test::run_ok({"mkdir", "-p", dir_});
        kesta_test::write_file(dir_ + "/index.txt", "");
        kesta_test::write_file(dir_ + "/serial", "1000\n");
        kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-subj", "/CN=TokenWatch Test CA", "-days", "3650", "-keyout",
                            dir_ + "/ca.key", "-out", dir_ + "/ca.pem"});
        kesta_test::run_ok({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-subj", "/CN=placeholder", "-keyout", dir_ + "/ee.key", "-out",
                            dir_ + "/ee.csr"});
    }

    Bytes issue(const std::string &cn, const std::string &keyUsage, std::time_t notAfter,
                std::time_t notBefore = std::time(nullptr) - 86400 * 400)
    {
        std::string ext = "[ext]\nbasicConstraints=CA:FALSE\n";
        if (!keyUsage.empty()) ext += "keyUsage=critical," + keyUsage + "\n";
        kesta_test::write_file(dir_ + "/ca.cnf",
                               "[ca]\ndefault_ca=d\n[d]\ndatabase=" + dir_ + "/index.txt\nnew_certs_dir=" + dir_ +
                                   "\nserial=" + dir_ + "/serial\ndefault_md=sha256\npolicy=p\nunique_subject=no\n"
                                   "[p]\ncommonName=supplied\n" + ext);
        // Numbered files: a CN may hold characters a file name cannot.
        std::string out = dir_ + "/ee" + std::to_string(++issued_) + ".pem";
        kesta_test::run_ok({"openssl", "ca", "-batch", "-utf8", "-config", dir_ + "/ca.cnf", "-cert", dir_ + "/ca.pem",
                            "-keyfile", dir_ + "/ca.key", "-in", dir_ + "/ee.csr", "-subj", "/CN=" + cn,
                            "-startdate", utc_text(notBefore), "-enddate", utc_text(notAfter), "-extensions",
                            "ext", "-notext", "-out", out});
        std::string der = kesta_test::run_ok({"openssl", "x509", "-in", out, "-outform", "DER"});
        return Bytes(der.begin(), der.end());
    }

    // Certificates as issue() makes them (basicConstraints CA:FALSE, the
    // critical keyUsage, the placeholder's key), one for each common name,
    // made by python3-cryptography in one run: hundreds of openssl runs
    // take minutes on a loaded machine.
    std::vector<Bytes> issue_many(const std::vector<std::string> &cns, const std::string &keyUsage,
                                  std::time_t notAfter)
    {
        const std::string batch = dir_ + "/batch" + std::to_string(++issued_);
        std::string names;
        for (const std::string &cn : cns) names += cn + "\n";
        kesta_test::write_file(batch + ".names", names);
        kesta_test::run_ok(
            {kesta_test::python(), "-c",
             "import datetime, sys\n"
             "from cryptography import x509\n"
             "from cryptography.hazmat.primitives import hashes, serialization\n"
             "from cryptography.x509.oid import NameOID\n"
             "d, usage, after, out = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]\n"
             "key = serialization.load_pem_private_key(open(d + '/ca.key', 'rb').read(), None)\n"
             "ca = x509.load_pem_x509_certificate(open(d + '/ca.pem', 'rb').read())\n"
             "public = x509.load_pem_x509_csr(open(d + '/ee.csr', 'rb').read()).public_key()\n"
             "flags = dict(digital_signature=False, content_commitment=False, key_encipherment=False,\n"
             "             data_encipherment=False, key_agreement=False, key_cert_sign=False, crl_sign=False,\n"
             "             encipher_only=False, decipher_only=False)\n"
             "flags[{'digitalSignature': 'digital_signature', 'keyEncipherment': 'key_encipherment'}[usage]] = True\n"
             "now = datetime.datetime.now(datetime.timezone.utc)\n"
             "names = open(out + '.names', encoding='utf-8').read().split('\\n')[:-1]\n"
             "for i, cn in enumerate(names):\n"
             "    cert = (x509.CertificateBuilder()\n"
             "            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))\n"
             "            .issuer_name(ca.subject).public_key(public).serial_number(x509.random_serial_number())\n"
             "            .not_valid_before(now - datetime.timedelta(days=400))\n"
             "            .not_valid_after(datetime.datetime.fromtimestamp(after, datetime.timezone.utc))\n"
             "            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=False)\n"
             "            .add_extension(x509.KeyUsage(**flags), critical=True)\n"
             "            .sign(key, hashes.SHA256()))\n"
             "    open(out + '.' + str(i) + '.der', 'wb').write(cert.public_bytes(serialization.Encoding.DER))\n",
             dir_, keyUsage, std::to_string(notAfter), batch});
        std::vector<Bytes> out;
        for (size_t i = 0; i < cns.size(); ++i) out.push_back(kesta_test::read_file(batch + "." + std::to_string(i) + ".der"));
        return out;
    }

private:
    std::string dir_;
    int issued_ = 0;
};

// Every token of the registered drivers, read as the detection reads them.
inline DeviceList all_devices()
{
    DeviceList out;
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetAllDevices(-1, 0x104);
    for (int32_t i = 0; i < KestaPKICryptoGetDeviceCount(list); ++i) {
        auto d = std::make_shared<Device>(KestaPKICryptoGetDevice(list, i));
        d->update();
        out.push_back(d);
    }
    KestaPKICryptoFreeDevices(list);
    return out;
}

inline DevicePtr find(const DeviceList &list, const std::u16string &serial)
{
    for (auto &d : list)
        if (d->getSerial() == serial) return d;
    return nullptr;
}

// Entries of the system "my" store.
struct SysEntry {
    Bytes der;
    std::string friendly, container, provider;
    uint32_t type = 0, keySpec = 0;
};

inline std::vector<SysEntry> system_my()
{
    kesta_sysstore_cert *certs = nullptr;
    int32_t count = 0;
    EXPECT_EQ(kesta_sysstore_read(KESTA_SYSSTORE_USER, &certs, &count), 1);
    std::vector<SysEntry> out;
    for (int32_t i = 0; i < count; ++i) {
        const auto &c = certs[i];
        out.push_back({Bytes(c.der, c.der + c.der_length), c.friendly_name ? c.friendly_name : "",
                       c.container_name ? c.container_name : "", c.provider_name ? c.provider_name : "",
                       c.provider_type, c.key_spec});
    }
    kesta_sysstore_certs_free(certs, count);
    return out;
}

// DER encodings of the library's "my" store.
inline std::vector<Bytes> kesta_my()
{
    std::vector<Bytes> out;
    KESTA_PKI_CERT_STORE *store = KestaPKICertOpenStore(KESTA_CERT_STORE_USER, "my");
    if (!store) return out;
    for (int32_t i = 0; i < KestaPKICertGetStoreCertCount(store); ++i) {
        KESTA_PKI_CERT *c = KestaPKICertGetStoreCert(store, i);
        unsigned char *der = nullptr;
        int32_t n = 0;
        if (KestaPKICertGetCertEncode(c, 1, &der, &n) == 1) out.emplace_back(der, der + n);
        KestaPKICryptoFreeMemory(der);
        KestaPKICertFreeCert(c);
    }
    KestaPKICertCloseStore(store);
    return out;
}

inline std::u16string u16(const std::string &s) { return std::u16string(s.begin(), s.end()); }

// Base of the tests over the scripted token "T1": one openssl CA for the
// suite, the built-in Chinese texts, and a device set emptied after each test.
class TokenFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ca = new OpensslCa();
        TokenWatchLanguage::Instance().loadLanguage("", 2052);
    }
    static void TearDownTestSuite() { delete ca; }
    void TearDown() override
    {
        DeviceSet &set = DeviceSet::theDeviceSet();
        std::lock_guard<DeviceSet> hold(set);
        set.removeDevices(set.devices());
        devtest::remove_registry();
    }
    // Key pair 0 "sig" (signature) and 1 "enc" (encryption) of token 0.
    void two_keypairs()
    {
        devtest::add_keypair(s, 0, KESTA_PKI_USAGE_SIGNATURE, "sig");
        devtest::add_keypair(s, 0, KESTA_PKI_USAGE_ENCRYPTION, "enc");
    }

    static inline OpensslCa *ca = nullptr;
    kesta_td_state *s = nullptr;
};

}  // namespace twtest
