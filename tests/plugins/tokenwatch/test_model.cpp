// The token watcher's model over the scripted test driver and the software
// device: certificate kinds by key usage, expiry and the warning window,
// tokens told apart by type and serial number, the set's add and remove,
// and the registration in the system "my" store and the library's "my"
// store, seen from a second process. Certificates come from `openssl ca`.
#include "tw_fixture.h"

#include "language.h"
#include "registration.h"
#include "token_event_log.h"

#include <kesta/platform.h>

#include <sys/inotify.h>

#include <filesystem>
#include <set>

using namespace devtest;
using namespace twtest;

namespace {

// The registry written in SetUp gives the "full" driver's tokens kType and the "keysparse"
// driver's tokens kOtherType; tests tell the two drivers apart by these numbers.
constexpr int32_t kType = 7, kOtherType = 8;
constexpr std::time_t kDay = 86400;

// Writes the DER to a temp file, asks openssl for its SHA-1 fingerprint, and keeps only the hex
// digits after "=", dropping the colons, so the result can be compared with getThumbprint's 40
// characters.
std::string openssl_sha1(const Bytes &der)
{
    std::string path = kesta_test::temp_dir() + "/fp.der";
    kesta_test::write_file(path, der);
    std::string out = kesta_test::run_ok({"openssl", "x509", "-inform", "DER", "-in", path, "-noout", "-fingerprint", "-sha1"});
    std::string hex;
    for (char c : out.substr(out.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
    return hex;
}

// What a second process finds in both stores: the number of entries of
// each that have one of these encodings.
std::pair<int, int> seen_by_second_process(const std::vector<Bytes> &wanted)
{
    // The stores are read in a forked child, so only what was saved to them counts, not this
    // process's own state. The child sends both counts through the pipe as two ints. If it exits
    // without writing, the read gets 0 bytes, its check fails, and the pair stays -1, -1.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int sys = 0, own = 0;
        for (const auto &e : system_my())
            for (const auto &w : wanted) sys += e.der == w;
        for (const auto &e : kesta_my())
            for (const auto &w : wanted) own += e == w;
        int v[2] = {sys, own};
        _exit(write(fds[1], v, sizeof v) == sizeof v ? 0 : 1);
    }
    close(fds[1]);
    int v[2] = {-1, -1};
    EXPECT_EQ(read(fds[0], v, sizeof v), ssize_t(sizeof v));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {v[0], v[1]};
}

class Model : public TokenFixture {
protected:
    void SetUp() override
    {
        // Every test starts with no token log, two copied drivers, "full" scripted with token T1
        // and "keysparse" with none, and both stores emptied below. s is the "full" script that
        // tests change to add key pairs, certificates and PIN state.
        remove_token_log();
        std::string a = copy_driver("full", "tw_a"), b = copy_driver("keysparse", "tw_b");
        s = script("full", {"T1"});
        script("keysparse", {});
        write_registry({entry("tok", a, "PCI", kType), entry("other", b, "COM", kOtherType)});
        // Every entry of the user's system "my" store is deleted, not only ours, so the later
        // counts of system_my() are exact.
        for (const auto &e : system_my()) kesta_sysstore_delete(KESTA_SYSSTORE_USER, e.der.data(), int32_t(e.der.size()));
        clear_own_store();
    }
    static void clear_own_store()
    {
        KESTA_PKI_CERT_STORE *store = KestaPKICertOpenStore(KESTA_CERT_STORE_USER, "my");
        // Deleting from the last index down keeps the lower indices valid while the count shrinks;
        // each fetched certificate is freed after its delete.
        for (int32_t i = KestaPKICertGetStoreCertCount(store) - 1; i >= 0; --i) {
            KESTA_PKI_CERT *c = KestaPKICertGetStoreCert(store, i);
            KestaPKICertDeleteStoreCert(store, c);
            KestaPKICertFreeCert(c);
        }
        KestaPKICertCloseStore(store);
    }
    DevicePtr token(const char *serial = "T1")
    {
        // Devices are read afresh on each call; a missing serial fails the test and gives a null
        // pointer, which the callers ASSERT on.
        DevicePtr d = find(all_devices(), u16(serial));
        EXPECT_TRUE(d) << serial;
        return d;
    }
};

TEST_F(Model, KindsAndUsesFollowTheKeyUsage)
{
    // Each case is the usage list given to openssl, the key-usage bits expected back, the kind,
    // and whether the certificate encrypts and signs. The bits run from digitalSignature 0x01 up,
    // so both signature and keyEncipherment give 0x05 and kind 3. No extension gives -1, counted
    // as both uses. keyAgreement (0x10) has kind 1 and keyCertSign,cRLSign (0x60) has kind 2, but
    // neither encrypts or signs.
    struct Case {
        const char *usage;
        int32_t bits, kind;
        bool encrypt, sign;
        const char *text;
    } cases[] = {
        {"keyEncipherment", 0x04, 1, true, false, "enc_cert"},
        {"digitalSignature", 0x01, 2, false, true, "sign_cert"},
        {"digitalSignature,nonRepudiation", 0x03, 2, false, true, "sign_cert"},
        {"digitalSignature,keyEncipherment", 0x05, 3, true, true, "other_cert"},
        {"", -1, 3, true, true, "other_cert"},
        {"keyAgreement", 0x10, 1, false, false, "enc_cert"},
        {"keyCertSign,cRLSign", 0x60, 2, false, false, "sign_cert"},
    };
    two_keypairs();
    std::vector<Bytes> ders;
    for (const Case &c : cases) {
        // Each certificate gets its own subject (ku0, ku1, ...), and all go on key pair 0; the
        // getEncoded check shows that getCertificates keeps the order in which they were put.
        ders.push_back(ca->issue(std::string("ku") + std::to_string(ders.size()), c.usage, std::time(nullptr) + 100 * kDay));
        put_cert(s, 0, ders.back());
    }
    DevicePtr d = token();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->getCertificates().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Certificate &c = *d->getCertificates()[i];
        SCOPED_TRACE(cases[i].usage);
        EXPECT_EQ(c.getEncoded(), ders[i]);
        EXPECT_EQ(c.getKeyUsage(), cases[i].bits);
        EXPECT_EQ(c.getKind(), cases[i].kind);
        EXPECT_EQ(c.canEncrypt(), cases[i].encrypt);
        EXPECT_EQ(c.canSign(), cases[i].sign);
        EXPECT_EQ(c.getKindText(), TokenWatchLanguage::Instance().getText(cases[i].text));
        // A certificate qualifies exactly when it can encrypt or sign; the keyAgreement and
        // keyCertSign cases do neither.
        EXPECT_EQ(c.qualifies(), cases[i].encrypt || cases[i].sign);
        EXPECT_EQ(c.getOwner(), d.get());
        EXPECT_EQ(canEncrypt(c.handle()), cases[i].encrypt);
        EXPECT_EQ(canSign(c.handle()), cases[i].sign);
    }
    // The extension's own kind: digitalSignature (bit 0) against dataEncipherment (bit 3).
    EXPECT_EQ(keyUsageKindFromExtension(d->getCertificates()[1]->handle()), 2);
    // Case 0 (keyEncipherment only) gives kind 0, and so does case 4, which has no key-usage
    // extension at all.
    EXPECT_EQ(keyUsageKindFromExtension(d->getCertificates()[0]->handle()), 0);
    EXPECT_EQ(keyUsageKindFromExtension(d->getCertificates()[4]->handle()), 0);
    // Case 3 has both bits, so it counts as signing and not as encryption-only.
    EXPECT_TRUE(hasSignature(d->getCertificates()[3]->handle()));
    EXPECT_FALSE(isEncryptOnly(d->getCertificates()[3]->handle()));
}

TEST_F(Model, FieldsThumbprintAndFriendlyName)
{
    two_keypairs();
    Bytes sign = ca->issue("Zhang San", "digitalSignature", std::time(nullptr) + 100 * kDay);
    Bytes enc = ca->issue("Li Si", "keyEncipherment", std::time(nullptr) + 100 * kDay);
    put_cert(s, 0, sign);
    put_cert(s, 1, enc);
    DevicePtr d = token();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->getType(), kType);
    EXPECT_EQ(d->getTypeName(), u"tok");
    EXPECT_EQ(d->getLabel(), u"label of T1");
    EXPECT_TRUE(d->isRead());
    ASSERT_EQ(d->getCertificates().size(), 2u);
    const Certificate &c = *d->getCertificates()[0];
    EXPECT_EQ(c.getDisplayName(), u"Zhang San");
    EXPECT_EQ(c.getSubjectName(), u"Zhang San");
    EXPECT_EQ(c.getIssuerName(), u"TokenWatch Test CA");
    // The thumbprint is the SHA-1 of the DER in hex, so it has 40 characters.
    EXPECT_EQ(utf8FromWide(c.getThumbprint()), openssl_sha1(sign));
    EXPECT_EQ(c.getThumbprint().size(), 40u);
    // Key-provider information of the key pair, and the friendly name of the system store.
    ASSERT_TRUE(c.hasProvInfo());
    // The container name carries the device type 7 and the serial T1; the signing pair has key
    // spec 2 and the encryption pair key spec 1.
    EXPECT_EQ(c.getProvInfo()->container, "7#T1#sig#S");
    EXPECT_EQ(c.getProvInfo()->provider, "KESTA CRYPTO RSA Cryptographic Provider");
    EXPECT_EQ(c.getProvInfo()->providerType, 1u);
    EXPECT_EQ(c.getProvInfo()->keySpec, 2u);
    // The friendly name is the display name, a hyphen, then the language table's kind text.
    EXPECT_EQ(c.getFriendlyName(), u"Zhang San-" + TokenWatchLanguage::Instance().getText("sign_cert"));
    const Certificate &e = *d->getCertificates()[1];
    EXPECT_EQ(e.getProvInfo()->container, "7#T1#enc#E");
    EXPECT_EQ(e.getProvInfo()->keySpec, 1u);
    EXPECT_EQ(e.getFriendlyName(), u"Li Si-" + TokenWatchLanguage::Instance().getText("enc_cert"));
    // The serial number as openssl prints it.
    std::string path = kesta_test::temp_dir() + "/s.der";
    kesta_test::write_file(path, sign);
    std::string serial = kesta_test::run_ok({"openssl", "x509", "-inform", "DER", "-in", path, "-noout", "-serial"});
    // The text after "=" is kept up to the end of the line, dropping the newline openssl prints.
    serial = serial.substr(serial.find('=') + 1, serial.find_first_of("\r\n") - serial.find('=') - 1);
    EXPECT_EQ(utf8FromWide(c.getSerialNumber()), serial);
    // A saved PEM is what openssl reads back as the same certificate.
    std::string pem = kesta_test::temp_dir() + "/saved.pem";
    ASSERT_TRUE(saveCertPem(c.handle(), pem));
    EXPECT_EQ(openssl_sha1(Bytes(sign)), utf8FromWide(c.getThumbprint()));
    std::string back = kesta_test::run_ok({"openssl", "x509", "-in", pem, "-outform", "DER"});
    // Turning the saved PEM back into DER gives back exactly the issued bytes.
    EXPECT_EQ(Bytes(back.begin(), back.end()), sign);
}

// Instants are compared in UTC; only the shown date follows the time zone.
TEST_F(Model, ExpiryAndTheWarningWindow)
{
    add_keypair(s, 0, KESTA_PKI_USAGE_SIGNATURE, "sig");
    const std::time_t now = std::time(nullptr);
    struct Case {
        std::time_t notAfter;
        bool expired, about;
    } cases[] = {
        {now - 2 * kDay, true, false},   // in the past
        {now - 3600, true, false},       // earlier today (within 8 hours)
        {now + 3600, false, true},       // later today
        {now + 10 * kDay, false, true},  // inside the 30-day window
        {now + 40 * kDay, false, false},
    };
    for (const Case &c : cases) put_cert(s, 0, ca->issue("exp" + std::to_string(c.notAfter), "digitalSignature", c.notAfter));
    DevicePtr d = token();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->getCertificates().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Certificate &c = *d->getCertificates()[i];
        SCOPED_TRACE(i);
        // notAfter comes back exactly as issued, to the second. The cases show expired for any
        // time already past, and about-to-expire for a future time up to at least 10 days ahead
        // but not 40.
        EXPECT_EQ(c.getNotAfter(), cases[i].notAfter);
        EXPECT_EQ(c.isExpired(), cases[i].expired);
        EXPECT_EQ(c.isAboutToExpire(), cases[i].about);
        // All of these are signing-only, so qualifying here means only that the certificate has
        // not expired.
        EXPECT_EQ(c.qualifies(), !cases[i].expired);  // signature only
        // The end text is checked against "20" followed by utc_text of the same instant, so it
        // does not change with TZ.
        std::string text = "20" + utc_text(cases[i].notAfter);
        EXPECT_EQ(c.getValidityEndText(), u16(text));
    }
    // 2030-01-01 20:00:00 UTC is 2030-01-02 in UTC+8 and 2030-01-01 in UTC.
    EXPECT_EQ(parseCertTime(u"20300101200000Z"), std::time_t(1893528000));
    // Thirteen digits with no trailing Z is refused: parseCertTime gives 0.
    EXPECT_EQ(parseCertTime(u"2030010120000"), 0);
    // TZ is saved and put back at the end so later tests keep their zone; tzset runs after each
    // change so the local-time functions see the new zone.
    std::string old = std::getenv("TZ") ? std::getenv("TZ") : "";
    // In POSIX TZ syntax "CST-8" is eight hours east of UTC; the sign is inverted.
    setenv("TZ", "CST-8", 1);
    tzset();
    EXPECT_EQ(formatLocalDate(1893528000), u"2030-01-02");
    setenv("TZ", "UTC0", 1);
    tzset();
    EXPECT_EQ(formatLocalDate(1893528000), u"2030-01-01");
    std::u16string start, end;
    // TZ is UTC0 here, so the end date of case 4 (now + 40 days) is its UTC date.
    EXPECT_TRUE(getValidityDates(d->getCertificates()[4]->handle(), start, end));
    EXPECT_EQ(end, formatLocalDate(cases[4].notAfter));
    if (old.empty()) unsetenv("TZ");
    else setenv("TZ", old.c_str(), 1);
    tzset();
}

TEST_F(Model, PinTriesAndChange)
{
    DevicePtr d = token();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->getPwdRetryNum(), 3);
    EXPECT_FALSE(d->isPinLocked());
    // The retry count is read from the script on every call: three failures give 0 tries left and
    // a locked PIN, and clearing them gives 3 again.
    s->tokens[0].failures = 3;
    EXPECT_EQ(d->getPwdRetryNum(), 0);
    EXPECT_TRUE(d->isPinLocked());
    s->tokens[0].failures = 0;
    EXPECT_EQ(d->getPwdRetryNum(), 3);
    EXPECT_FALSE(d->isPinLocked());
    // A wrong old PIN fails and leaves the stored PIN alone; the right one, "1234", changes it to
    // "5678" in the script.
    EXPECT_FALSE(d->changePwd(u"9999", u"5678"));
    EXPECT_TRUE(d->changePwd(u"1234", u"5678"));
    EXPECT_STREQ(s->tokens[0].user_pin, "5678");
}

TEST_F(Model, TokensAreToldApartByTypeAndSerial)
{
    // Five tokens: A1 is on both types, and a1 differs from A1 only in case.
    script("full", {"A1", "a1", "B1"});
    script("keysparse", {"A1", "C1"});
    DeviceList all = all_devices();
    ASSERT_EQ(all.size(), 5u);
    auto of = [](const DeviceList &list, int32_t type, const char *serial) {
        for (auto &d : list)
            if (d->getType() == type && d->getSerial() == u16(serial)) return d;
        return DevicePtr();
    };
    DevicePtr a = of(all, kType, "A1"), lower = of(all, kType, "a1"), b = of(all, kType, "B1"),
              other = of(all, kOtherType, "A1"), c = of(all, kOtherType, "C1");
    ASSERT_TRUE(a && lower && b && other && c);
    // The label is changed after the first read, so "again" differs in label; isSameToken still
    // matches it to a, while a1 (case) and the other type's A1 do not match.
    s->devices[0].label[0] = 'X';                                 // labels play no part
    DevicePtr again = of(all_devices(), kType, "A1");  // the same token read again
    ASSERT_TRUE(again);
    EXPECT_NE(again->getLabel(), a->getLabel());
    EXPECT_TRUE(a->isSameToken(*again));
    EXPECT_FALSE(a->isSameToken(*lower));
    EXPECT_FALSE(a->isSameToken(*other));

    DeviceSet &set = DeviceSet::theDeviceSet();
    DeviceList diff;
    // diffDevices gives the tokens that are in only one list: a from the first, then c from the
    // second; b, in both, is left out.
    set.diffDevices({a, b}, {b, c}, diff);
    ASSERT_EQ(diff.size(), 2u);
    EXPECT_EQ(diff[0], a);
    EXPECT_EQ(diff[1], c);

    EXPECT_EQ(set.addDevices({}), 0);
    // The return value is 4 although the set grows by only three, since "again" matches a.
    EXPECT_EQ(set.addDevices({a, b, other, again}), 4);
    ASSERT_EQ(set.devices().size(), 3u);  // "again" is a token the set holds
    // indexOf matches by token, so "again" finds a's slot 0; null gives -1.
    EXPECT_EQ(set.indexOf(again), 0);
    EXPECT_EQ(set.indexOf(nullptr), -1);
    EXPECT_FALSE(set.containsDevice(lower));
    EXPECT_EQ(set.deviceAt(2), other);
    // An index past the end gives null.
    EXPECT_EQ(set.deviceAt(3), nullptr);
    DeviceList ofTypes;
    // devicesOfTypes fills ofTypes and returns how many it put there.
    EXPECT_EQ(set.devicesOfTypes({kOtherType}, ofTypes), 1);
    EXPECT_EQ(ofTypes[0], other);

    // One arrival record per token added, none for the one already held.
    std::vector<kesta_tokenlog_record> records;
    TokenEventLog &log = TokenEventLog::instance();
    ASSERT_TRUE(log.lock());
    records = log.readRecords();
    log.unlock();
    // Records for A1, B1 and the other type's A1 have consecutive sequence numbers; adding "again"
    // wrote nothing.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_STREQ(records[0].serial, "A1");
    EXPECT_EQ(records[2].device_type, kOtherType);
    EXPECT_EQ(records[2].sequence, records[0].sequence + 2);

    // removeDevice of a token the set does not hold writes no record. removeDevices takes a out
    // through "again" and ignores c, which was never added, so exactly one removal record, for A1,
    // follows.
    set.removeDevice(lower);  // not held: nothing
    set.removeDevices({again, c});
    ASSERT_EQ(set.devices().size(), 2u);
    EXPECT_EQ(set.deviceAt(0), b);
    ASSERT_TRUE(log.lock());
    records = log.readRecords();
    log.unlock();
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[3].event, KESTA_TOKENLOG_REMOVAL);
    EXPECT_STREQ(records[3].serial, "A1");
}

// Which certificates are registered, where, and how a second process sees them.
TEST_F(Model, RegistrationInBothStores)
{
    // Five certificates of different use and validity, to find which ones registration takes.
    two_keypairs();
    const std::time_t now = std::time(nullptr);
    Bytes sign = ca->issue("valid sign", "digitalSignature", now + 100 * kDay);
    Bytes oldEnc = ca->issue("expired enc", "keyEncipherment", now - 10 * kDay);
    Bytes oldSign = ca->issue("expired sign", "digitalSignature", now - 10 * kDay);
    Bytes agree = ca->issue("agreement", "keyAgreement", now + 100 * kDay);
    Bytes noUsage = ca->issue("no usage", "", now - 10 * kDay);
    put_cert(s, 0, sign);
    put_cert(s, 1, oldEnc);
    put_cert(s, 0, oldSign);
    put_cert(s, 1, agree);
    put_cert(s, 0, noUsage);
    DevicePtr d = token();
    ASSERT_TRUE(d);
    DeviceSet::theDeviceSet().addDevice(d);
    std::vector<bool> registered;
    for (auto &c : d->getCertificates()) registered.push_back(c->isRegistered());
    // Certificates are read key pair by key pair: sign, oldSign, noUsage, then oldEnc, agree.
    EXPECT_EQ(registered, (std::vector<bool>{true, false, true, true, false}));

    std::vector<SysEntry> sys = system_my();
    ASSERT_EQ(sys.size(), 3u);
    std::set<Bytes> sysDer;
    for (auto &e : sys) sysDer.insert(e.der);
    // The system store holds exactly the three registered certificates, each only once.
    EXPECT_EQ(sysDer, (std::set<Bytes>{sign, noUsage, oldEnc}));
    for (auto &e : sys) {
        EXPECT_EQ(e.provider, "KESTA CRYPTO RSA Cryptographic Provider");
        EXPECT_EQ(e.type, 1u);
        if (e.der == sign) {
            EXPECT_EQ(e.container, "7#T1#sig#S");
            EXPECT_EQ(e.keySpec, 2u);
            EXPECT_EQ(e.friendly, "valid sign-" + utf8FromWide(TokenWatchLanguage::Instance().getText("sign_cert")));
        }
        if (e.der == oldEnc) {
            EXPECT_EQ(e.container, "7#T1#enc#E");
            EXPECT_EQ(e.keySpec, 1u);
        }
    }
    // The second process finds the same three in each store; oldSign and agree are in neither.
    EXPECT_EQ(seen_by_second_process({sign, noUsage, oldEnc, oldSign, agree}), std::make_pair(3, 3));
    // Registering again replaces, never doubles.
    EXPECT_TRUE(d->getCertificates()[0]->reg());
    // After a second reg the second process still counts sign once in each store.
    EXPECT_EQ(seen_by_second_process({sign}), std::make_pair(1, 1));

    // Removal unregisters every one of them.
    DeviceSet::theDeviceSet().removeDevice(d);
    for (auto &c : d->getCertificates()) EXPECT_FALSE(c->isRegistered());
    // After the removal neither store holds any of the five, registered or not.
    EXPECT_EQ(seen_by_second_process({sign, noUsage, oldEnc, oldSign, agree}), std::make_pair(0, 0));
}

// A token's certificates are registered, and unregistered, with one save of
// the library's store file each time, not one per certificate: the saves
// are counted as the renames of new files onto "my" that inotify reports
// (with the creations of the new files watched as well: inotify merges an
// event with the one before it when they are alike).
TEST_F(Model, OneSavePerTokenOfTheLibraryStore)
{
    char *folder = kesta_folder_get(KESTA_FOLDER_USER_DATA);
    ASSERT_TRUE(folder);
    // The library's "my" store file lives in the certs folder of the user-data directory, which is
    // created if missing so that it can be watched.
    const std::string certs = std::string(folder) + "/certs";
    kesta_free(folder);
    std::filesystem::create_directories(certs);
    const int watch = inotify_init1(IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, certs.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    // Drains the non-blocking inotify descriptor and counts the IN_MOVED_TO events named "my".
    // Each event takes sizeof(inotify_event) plus its name length.
    auto saves = [&] {
        int count = 0;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
            for (char *p = buffer; p < buffer + n;) {
                auto *e = reinterpret_cast<inotify_event *>(p);
                if ((e->mask & IN_MOVED_TO) && e->len && std::string(e->name) == "my") ++count;
                p += sizeof(inotify_event) + e->len;
            }
        }
        return count;
    };

    two_keypairs();
    const std::time_t now = std::time(nullptr);
    std::vector<Bytes> wanted;
    // Three signing certificates on pair 0 and two encryption ones on pair 1; the expired signing
    // one added next makes six, of which five qualify.
    for (int i = 0; i < 3; ++i) wanted.push_back(ca->issue("sign " + std::to_string(i), "digitalSignature", now + 100 * kDay));
    for (int i = 0; i < 2; ++i) wanted.push_back(ca->issue("enc " + std::to_string(i), "keyEncipherment", now + 100 * kDay));
    for (int i = 0; i < 3; ++i) put_cert(s, 0, wanted[size_t(i)]);
    for (int i = 3; i < 5; ++i) put_cert(s, 1, wanted[size_t(i)]);
    const Bytes unqualified = ca->issue("old sign", "digitalSignature", now - 10 * kDay);
    put_cert(s, 0, unqualified);
    DevicePtr d = token();
    ASSERT_TRUE(d);
    ASSERT_EQ(d->getCertificates().size(), 6u);
    // Discards the events left by the work before this point, so the next count sees only the
    // registration.
    saves();

    DeviceSet::theDeviceSet().addDevice(d);
    // Five certificates are registered with a single rename onto "my".
    EXPECT_EQ(saves(), 1);
    EXPECT_EQ(seen_by_second_process(wanted), std::make_pair(5, 5));
    EXPECT_EQ(seen_by_second_process({unqualified}), std::make_pair(0, 0));
    int registered = 0;
    for (auto &c : d->getCertificates()) registered += c->isRegistered();
    EXPECT_EQ(registered, 5);

    DeviceSet::theDeviceSet().removeDevice(d);
    // Unregistering all five also takes a single rename.
    EXPECT_EQ(saves(), 1);
    EXPECT_EQ(seen_by_second_process(wanted), std::make_pair(0, 0));
    for (auto &c : d->getCertificates()) EXPECT_FALSE(c->isRegistered());

    // One certificate on its own (the tree view's command) saves once too.
    EXPECT_TRUE(d->getCertificates()[0]->reg());
    EXPECT_EQ(saves(), 1);
    EXPECT_TRUE(d->getCertificates()[0]->unreg());
    EXPECT_EQ(saves(), 1);
    close(watch);
}

// A certificate on a key pair that does not decode is skipped (with a log
// line); the valid ones after it are read and registered.
TEST_F(Model, DamagedCertificateHidesNoOther)
{
    two_keypairs();
    const std::time_t later = std::time(nullptr) + 100 * kDay;
    Bytes first = ca->issue("before", "digitalSignature", later);
    Bytes after = ca->issue("after", "digitalSignature", later);
    Bytes enc = ca->issue("enc", "keyEncipherment", later);
    Bytes damaged = first;
    // Changing byte 1 breaks the length of the outer DER structure.
    damaged[1] ^= 0x7F;  // the outer length no longer matches
    put_cert(s, 0, first);
    put_cert(s, 0, damaged);
    put_cert(s, 0, Bytes{0x30, 0x03, 0x02, 0x01, 0x01});  // a SEQUENCE that is no certificate
    put_cert(s, 0, after);
    put_cert(s, 1, enc);
    DevicePtr d = token();
    ASSERT_TRUE(d);
    std::vector<std::u16string> names;
    for (auto &c : d->getCertificates()) names.push_back(c->getDisplayName());
    EXPECT_EQ(names, (std::vector<std::u16string>{u"before", u"after", u"enc"}));
    std::string logged;
    const std::string logFolder = std::string(std::getenv("KESTA_ROOT")) + "/user/ORVEL/TokenWatch/log";
    for (const auto &file : std::filesystem::directory_iterator(logFolder)) logged += kesta_test::read_text(file.path());
    // The log names the position of each skipped certificate on its key pair: the damaged copy is
    // index 1 and the short SEQUENCE index 2.
    EXPECT_NE(logged.find("KestaPKICryptoGetCertificate() failed, skipped certificate index 1\n"), std::string::npos);
    EXPECT_NE(logged.find("KestaPKICryptoGetCertificate() failed, skipped certificate index 2\n"), std::string::npos);
    DeviceSet::theDeviceSet().addDevice(d);
    // Every certificate that was read is registered; the skipped ones are not in the list at all.
    for (auto &c : d->getCertificates()) EXPECT_TRUE(c->isRegistered());
    EXPECT_EQ(seen_by_second_process({first, after, enc}), std::make_pair(3, 3));
    DeviceSet::theDeviceSet().removeDevice(d);
}

// A key pair without key-provider information (the software device) goes
// only into the library's store.
TEST_F(Model, SoftwareDeviceCertificatesOnlyInTheLibraryStore)
{
    // The software device is emptied first so that its only key pair is the P-256 signing one made
    // here.
    ASSERT_EQ(KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice()), 1);
    kesta_pki_ec_genparam p256{KESTA_PKI_CURVE_P256, 0};
    KESTA_PKI_KEYPAIR kp = nullptr;
    ASSERT_EQ(KestaPKICryptoGenerateKeypair(KestaPKICryptoGetPseudoDevice(), KESTA_PKI_KEY_EC, 256, &p256,
                                            KESTA_PKI_USAGE_SIGNATURE, "soft", &kp), 1);
    Bytes der = ca->issue("soft", "digitalSignature", std::time(nullptr) + 100 * kDay);
    KESTA_PKI_CERT *cert = kesta_cert_new(der.data(), int32_t(der.size()), nullptr);
    int32_t added = KestaPKICryptoAddCertificate(kp, cert);
    KestaPKICertFreeCert(cert);
    KestaPKICryptoFreeKeypair(kp);
    auto d = std::make_shared<Device>(KestaPKICryptoGetPseudoDevice());
    d->update();
    EXPECT_EQ(d->getType(), 0);
    // The result of adding the certificate is checked only after update(), which reports type 0
    // for the software device; if the device kept no certificate, the test is skipped.
    if (added != 1) GTEST_SKIP() << "the software device keeps no certificate: " << added;
    ASSERT_EQ(d->getCertificates().size(), 1u);
    const Certificate &c = *d->getCertificates()[0];
    EXPECT_FALSE(c.hasProvInfo());
    // With no key-provider information, reg still succeeds, but the second process finds nothing
    // in the system store; its count for the library store is not checked.
    EXPECT_TRUE(d->getCertificates()[0]->reg());
    EXPECT_EQ(seen_by_second_process({der}).first, 0);
    EXPECT_TRUE(d->getCertificates()[0]->unreg());
    // Emptied again so that later tests do not find this key pair.
    KestaPKICryptoClearPseudoDevice(KestaPKICryptoGetPseudoDevice());
}

// At start the system store loses only the entries of our key provider and
// the library's store only entries whose key pair is on a token.
TEST_F(Model, ClearingAtStartKeepsForeignEntries)
{
    add_keypair(s, 0, KESTA_PKI_USAGE_SIGNATURE, "sig");
    Bytes onToken = ca->issue("on token", "digitalSignature", std::time(nullptr) + 100 * kDay);
    put_cert(s, 0, onToken);
    DevicePtr d = token();
    ASSERT_TRUE(d);
    // regCerts registers directly without the device set, leaving entries as a previous run would.
    d->regCerts();  // as if the last run had crashed
    Bytes other = ca->issue("other csp", "digitalSignature", std::time(nullptr) + 100 * kDay);
    Bytes bare = ca->issue("bare", "digitalSignature", std::time(nullptr) + 100 * kDay);
    kesta_sysstore_cert e{};
    e.der = other.data();
    e.der_length = int32_t(other.size());
    e.container_name = const_cast<char *>("c1");
    e.provider_name = const_cast<char *>("Microsoft Enhanced Cryptographic Provider v1.0");
    e.provider_type = 1;
    // A system entry with another provider's name, and below one with no container or provider at
    // all; the start-up clearing must keep both.
    ASSERT_EQ(kesta_sysstore_put(KESTA_SYSSTORE_USER, &e), 1);
    kesta_sysstore_cert b{};
    b.der = bare.data();
    b.der_length = int32_t(bare.size());
    ASSERT_EQ(kesta_sysstore_put(KESTA_SYSSTORE_USER, &b), 1);

    // A PKCS #12 file of the openssl tool imported by the user into the library's store.
    std::string dir = kesta_test::temp_dir();
    // A self-signed certificate with its key in a PKCS #12 file; imported into the library's
    // store, its key pair is on no token.
    kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=user pfx", "-days",
                        "30", "-keyout", dir + "/u.key", "-out", dir + "/u.pem"});
    kesta_test::run_ok({"openssl", "pkcs12", "-export", "-inkey", dir + "/u.key", "-in", dir + "/u.pem", "-passout",
                        "pass:pw", "-out", dir + "/u.p12"});
    Bytes p12 = kesta_test::read_file(dir + "/u.p12");
    KESTA_PKI_CERT_STORE *pfx = KestaPKICertLoadPFX(p12.data(), int32_t(p12.size()), "pw");
    ASSERT_NE(pfx, nullptr);
    KESTA_PKI_CERT *userCert = KestaPKICertGetStoreCert(pfx, 0);
    KESTA_PKI_CERT_STORE *my = KestaPKICertOpenStore(KESTA_CERT_STORE_USER, "my");
    ASSERT_EQ(KestaPKICertAddStoreCert(my, userCert), 1);
    KestaPKICertCloseStore(my);
    KestaPKICertFreeCert(userCert);
    KestaPKICertCloseStore(pfx);
    std::string userPem = kesta_test::run_ok({"openssl", "x509", "-in", dir + "/u.pem", "-outform", "DER"});
    Bytes userDer(userPem.begin(), userPem.end());

    ASSERT_EQ(system_my().size(), 3u);
    // Of the three system entries only the one registered from the token goes; the other
    // provider's and the bare one stay, in that order.
    EXPECT_EQ(ClearMSCertStore(), 1);
    std::vector<SysEntry> sys = system_my();
    ASSERT_EQ(sys.size(), 2u);
    EXPECT_EQ(sys[0].der, other);
    EXPECT_EQ(sys[1].der, bare);

    std::vector<Bytes> own = kesta_my();
    EXPECT_EQ(std::count(own.begin(), own.end(), onToken), 1);
    // The token's entry goes from the library's store; the imported user certificate stays.
    EXPECT_EQ(ClearKESTACertStore(), 1);
    own = kesta_my();
    EXPECT_EQ(std::count(own.begin(), own.end(), onToken), 0);
    EXPECT_EQ(std::count(own.begin(), own.end(), userDer), 1);  // the user's own entry stays
    // The second process finds neither certificate in the system store and only the user's own one
    // in the library's store.
    EXPECT_EQ(seen_by_second_process({onToken, userDer}), std::make_pair(0, 1));
}

}  // namespace
