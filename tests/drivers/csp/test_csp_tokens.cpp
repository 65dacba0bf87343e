// CspTokenDev through the device API: readers to devices, serial and label,
// PINs with their counters, the log-in gate, removal and transport faults,
// certificates, key-provider information and data files.
#include "csp_fixture.h"

#include <kesta/cert.h>

#include <thread>

using namespace csptest;

namespace {

using Tokens = CspDriverTest;

// Signs 20 bytes with SHA-1 RSA on the key pair: the library's result.
int32_t sign_once(KESTA_PKI_KEYPAIR kp)
{
    // Only the first byte is 7 and the other nineteen are zero; the digest's value does not
    // matter, since callers look only at the return code, which the tests below read as 1, -8 or
    // 0.
    unsigned char digest[20] = {7};
    unsigned char *sig = nullptr;
    int32_t n = 0;
    int32_t rc = KestaPKICryptoSignHash(kp, KESTA_PKI_SIGNALG_SHA1_RSA, nullptr, digest, 20, &sig, &n);
    // The signature is released here because nothing but the code leaves the helper.
    KestaPKICryptoFreeMemory(sig);
    return rc;
}

// EXPECT_NE rather than ASSERT_NE, because gtest's ASSERT macros only compile in functions
// returning void; a null key pair is reported and still handed back.
KESTA_PKI_KEYPAIR keypair(KESTA_PKI_DEVICE d, int32_t index)
{
    KESTA_PKI_KEYPAIR kp = KestaPKICryptoGetKeypair(d, index);
    EXPECT_NE(kp, nullptr);
    return kp;
}

TEST_F(Tokens, ReadersBecomeDevicesWithSerialAndLabel)
{
    make_token("tokB", "Token B", kSerialB);
    // The zero first byte of this serial is what keeps tokZ from becoming a device.
    make_token("tokZ", "Zero", {0x00, 1, 2, 3, 4, 5, 6, 7});
    plug({{"Reader 0", ""}, {"Reader 1", "tokA"}, {"Reader 2", "tokB"}, {"Reader 3", "tokZ"}});
    std::vector<KESTA_PKI_DEVICE> list = devices(0);
    ASSERT_EQ(list.size(), 2u);  // the empty reader has no token; a serial starting with 0 is none
    // Devices follow reader order, and each serial comes back as sixteen uppercase hex digits, two
    // per byte.
    EXPECT_EQ(serial_of(list[0]), "01020A0B0C0D0E0F");
    EXPECT_EQ(serial_of(list[1]), "A0B1C2D3E4F50617");
    EXPECT_EQ(text_of([&](char **s) { return KestaPKICryptoGetLabel(list[1], s); }), "Token B");
    // Nothing put a container on tokA here, so it lists no key pairs.
    EXPECT_EQ(KestaPKICryptoGetKeypairCount(list[0]), 0);
    free_all(list);

    // An empty reader list and a missing readers file both give no devices.
    plug({});
    list = devices(0);
    EXPECT_TRUE(list.empty());
    std::filesystem::remove(htcsp_dir() + "/readers");  // no reader list at all
    list = devices(0);
    EXPECT_TRUE(list.empty());
}

TEST_F(Tokens, UserPinCountsDownLocksAndTheOfficerUnblocksIt)
{
    KESTA_PKI_DEVICE d = first();
    int32_t tries = 99;
    // The user PIN starts with three tries, and each wrong PIN costs one and returns -5.
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, "0000", &tries), -5);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, "0000", &tries), -5);
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, "0000", &tries), -5);
    EXPECT_EQ(tries, 0);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, kUserPin, &tries), -5);  // locked: the right PIN too
    EXPECT_EQ(tries, 0);
    ASSERT_EQ(KestaPKICryptoGetPwdRetryNum(d, 1, &tries), 1);
    EXPECT_EQ(tries, 0);

    // A wrong officer PIN on unlock spends an officer try, 3 to 2.
    EXPECT_EQ(KestaPKICryptoUnlockPwd(d, 1, "11111111", "5678", &tries), -5);
    EXPECT_EQ(tries, 2);
    // The right officer PIN resets the user PIN to 5678; the officer's counter goes back to 3
    // after the success.
    ASSERT_EQ(KestaPKICryptoUnlockPwd(d, 1, kSoPin, "5678", &tries), 1);
    ASSERT_EQ(KestaPKICryptoGetPwdRetryNum(d, 2, &tries), 1);
    EXPECT_EQ(tries, 3);
    // The unlock also gave the user all three tries back.
    ASSERT_EQ(KestaPKICryptoVerifyPwd(d, 1, "5678", &tries), 1);
    EXPECT_EQ(tries, 3);

    // A wrong old PIN on change costs a user try just as a failed verify does.
    EXPECT_EQ(KestaPKICryptoChangePwd(d, 1, "0000", "2468", &tries), -5);
    EXPECT_EQ(tries, 2);
    ASSERT_EQ(KestaPKICryptoChangePwd(d, 1, "5678", "2468", &tries), 1);
    ASSERT_EQ(KestaPKICryptoVerifyPwd(d, 1, "2468", &tries), 1);
    // Type 2 is the officer throughout; the officer can change its own PIN the same way.
    ASSERT_EQ(KestaPKICryptoChangePwd(d, 2, kSoPin, "13572468", &tries), 1);
    ASSERT_EQ(KestaPKICryptoVerifyPwd(d, 2, "13572468", &tries), 1);
}

// Only the user passes the gate of private-key operations, and only while
// the token knows the user: a wrong PIN, the officer's log-in, or a pulled
// token all end it.
TEST_F(Tokens, LogInGate)
{
    // 0x10000 is the parameter a spec-2 key leaves, so key pair 0 is this container's signing key.
    put_container("Reader 1", "c", 0x10000, {});
    KESTA_PKI_DEVICE d = first();
    KESTA_PKI_KEYPAIR kp = keypair(d, 0);
    // -8 means nobody is logged in as the user.
    EXPECT_EQ(sign_once(kp), -8);
    login(d);
    EXPECT_EQ(sign_once(kp), 1);
    int32_t tries;
    EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, "0000", &tries), -5);
    EXPECT_EQ(sign_once(kp), -8);
    login(d);
    // The officer's log-in succeeds, yet it replaces the user's and closes the gate.
    ASSERT_EQ(KestaPKICryptoVerifyPwd(d, 2, kSoPin, &tries), 1);
    EXPECT_EQ(sign_once(kp), -8);
    login(d);
    EXPECT_EQ(KestaPKICryptoChangePwd(d, 1, "0000", "1111", &tries), -5);
    EXPECT_EQ(sign_once(kp), -8);
    login(d);

    // With the token pulled the driver answers 0, not -8: a missing token is a failure, not a
    // log-in to ask for.
    plug({{"Reader 1", ""}});
    EXPECT_EQ(sign_once(kp), 0);
    plug({{"Reader 1", "tokA"}});
    EXPECT_EQ(sign_once(kp), -8);  // back in the reader, but nobody logged in on it
    KestaPKICryptoFreeKeypair(kp);

    // A fresh enumeration reaches the token again and needs the PIN again.
    KESTA_PKI_DEVICE again = first();
    // A key pair from the new device handle, since the old one was freed.
    kp = keypair(again, 0);
    EXPECT_EQ(sign_once(kp), -8);
    login(again);
    EXPECT_EQ(sign_once(kp), 1);
    KestaPKICryptoFreeKeypair(kp);
}

// A log-in the library starts after the driver's -8 goes through the
// handle's callback and then lets the operation through.
TEST_F(Tokens, LibraryLogsInOnDemand)
{
    put_container("Reader 1", "c", 0x10000, {});
    // No login(d) happens in this test, so the sign below can only succeed if the library answers
    // the driver's -8 by calling login_callback and retrying.
    KESTA_PKI_DEVICE d = first(KESTA_PKI_DEVFLAG_NO_PIN_CACHE);
    ASSERT_EQ(KestaPKICryptoSetVerifyPwdCallback(d, login_callback), 1);
    KESTA_PKI_KEYPAIR kp = keypair(d, 0);
    EXPECT_EQ(sign_once(kp), 1);
    KestaPKICryptoFreeKeypair(kp);
}

// A broken transport is not a wrong PIN, and costs no try.
TEST_F(Tokens, TransportFaultsAreNotWrongPins)
{
    KESTA_PKI_DEVICE d = first();
    int32_t tries = 99;
    // Each break_function replaces the previous one, so in each round exactly one of the three
    // calls fails with 0 and the other two succeed; the PIN is set to itself, so it never changes.
    for (const char *function : {"HSVerifyUserPin", "HSChangeUserPin", "HSReWriteUserPin"}) {
        break_function("tokA", function);
        EXPECT_EQ(KestaPKICryptoVerifyPwd(d, 1, kUserPin, &tries), std::string(function) == "HSVerifyUserPin" ? 0 : 1);
        EXPECT_EQ(KestaPKICryptoChangePwd(d, 1, kUserPin, kUserPin, &tries),
                  std::string(function) == "HSChangeUserPin" ? 0 : 1);
        EXPECT_EQ(KestaPKICryptoUnlockPwd(d, 1, kSoPin, kUserPin, &tries),
                  std::string(function) == "HSReWriteUserPin" ? 0 : 1);
    }
    break_function("tokA", "HSGetUserPinRetryNum");
    // A broken counter read fails with 0 instead of reporting a count.
    EXPECT_EQ(KestaPKICryptoGetPwdRetryNum(d, 1, &tries), 0);
    break_function("tokA", "");
    ASSERT_EQ(KestaPKICryptoGetPwdRetryNum(d, 1, &tries), 1);
    // Starting from 99, the counter reads a full 3, so none of the failures above spent a try.
    EXPECT_EQ(tries, 3);
}

TEST_F(Tokens, TwoReadersAtOnce)
{
    make_token("tokB", "Token B", kSerialB, "4321", "12345678", 5);
    plug({{"Reader 1", "tokA"}, {"Reader 2", "tokB"}});
    put_container("Reader 1", "a", 0x10000, {});
    HSHANDLE card = nullptr;
    int32_t tries;
    // tokB's container is made through the token API directly, with its own PIN, before any device
    // is enumerated.
    ASSERT_EQ(HSConnectDev("Reader 2", &card), HS_OK);
    ASSERT_EQ(HSVerifyUserPin(card, "4321", &tries), HS_OK);
    ASSERT_EQ(HSCreateContainer(card, "b"), HS_OK);
    ASSERT_EQ(HSGenRSA(card, "b", 2), HS_OK);
    HSDisconnectDev(card);

    std::vector<KESTA_PKI_DEVICE> list = devices(KESTA_PKI_DEVFLAG_NO_UI | KESTA_PKI_DEVFLAG_NO_PIN_CACHE);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(KestaPKICryptoVerifyPwd(list[0], 1, "4321", &tries), -5);  // each token keeps its own PIN
    ASSERT_EQ(KestaPKICryptoVerifyPwd(list[0], 1, kUserPin, &tries), 1);
    ASSERT_EQ(KestaPKICryptoVerifyPwd(list[1], 1, "4321", &tries), 1);
    ASSERT_EQ(KestaPKICryptoGetPwdRetryNum(list[1], 1, &tries), 1);
    EXPECT_EQ(tries, 5);
    // Both sign at the same time, each with its own key.
    std::vector<std::string> labels(2), pems(2);
    std::vector<int32_t> results(2, 0);
    // Index 0 on each device is the only key pair, "a" on Reader 1 and "b" on Reader 2.
    std::vector<KESTA_PKI_KEYPAIR> kps = {keypair(list[0], 0), keypair(list[1], 0)};
    for (int i = 0; i < 2; ++i) {
        labels[size_t(i)] = label_of(kps[size_t(i)]);
        pems[size_t(i)] = public_key_file(kps[size_t(i)], "two" + std::to_string(i));
    }
    EXPECT_EQ(labels, (std::vector<std::string>{"a", "b"}));
    std::vector<Bytes> sigs(2);
    std::vector<std::thread> threads;
    unsigned char digest[20] = {1, 2, 3};
    // Each thread writes only its own slot of results and sigs, and shares only the read-only
    // digest, so the two need no lock.
    for (size_t i = 0; i < 2; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                unsigned char *sig = nullptr;
                int32_t n = 0;
                results[i] = KestaPKICryptoSignHash(kps[i], KESTA_PKI_SIGNALG_SHA1_RSA, nullptr, digest, 20, &sig, &n);
                // A failed round leaves results[i] not 1, which the check after the join catches.
                if (results[i] != 1) return;
                sigs[i].assign(sig, sig + n);
                KestaPKICryptoFreeMemory(sig);
            }
        });
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(results[i], 1);
        // One file is reused for both signatures; it is rewritten before each one's checks.
        kesta_test::write_file(kesta_test::temp_dir() + "/two.sig", sigs[i]);
        for (size_t key = 0; key < 2; ++key) {
            int status = 0;
            pkeyutl({"-verify", "-pubin", "-inkey", pems[key], "-sigfile", kesta_test::temp_dir() + "/two.sig",
                     "-pkeyopt", "digest:sha1"},
                    Bytes(digest, digest + 20), &status);
            // Status 0 from openssl means verified: each signature must pass with its own key and
            // fail with the other's.
            EXPECT_EQ(status == 0, key == i) << i << " with key " << key;
        }
        KestaPKICryptoFreeKeypair(kps[i]);
    }
    free_all(list);
}

TEST_F(Tokens, CertificatesOnKeyPairs)
{
    std::string dir = kesta_test::temp_dir();
    kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", dir + "/c.key",
                        "-subj", "/CN=CSP token test", "-days", "30", "-outform", "DER", "-out", dir + "/c.der"});
    Bytes der = kesta_test::read_file(dir + "/c.der");
    // 0x30003 marks both keys of "with" as holding a certificate; "without" has only the 0x1 key.
    put_container("Reader 1", "with", 0x30003, der);
    put_container("Reader 1", "without", 0x1, {});
    KESTA_PKI_DEVICE d = first();
    // Three key pairs: two from "with", one from "without".
    ASSERT_EQ(KestaPKICryptoGetKeypairCount(d), 3);
    for (int32_t i = 0; i < 2; ++i) {
        KESTA_PKI_KEYPAIR kp = keypair(d, i);
        ASSERT_EQ(KestaPKICryptoGetCertificateCount(kp), 1);
        // Both keys of "with" carry the same certificate DER.
        EXPECT_EQ(devtest::certificate_der(kp), der);
        KestaPKICryptoFreeKeypair(kp);
    }
    KESTA_PKI_KEYPAIR kp = keypair(d, 2);
    EXPECT_EQ(label_of(kp), "without");
    EXPECT_EQ(KestaPKICryptoGetCertificateCount(kp), 0);
    KESTA_PKI_CERT *cert = KestaPKICertNewCert(der.data(), int32_t(der.size()));
    ASSERT_NE(cert, nullptr);
    // Writing a certificate needs the user's log-in, hence -8 before login(d).
    EXPECT_EQ(KestaPKICryptoUpdateCertificate(kp, cert), -8);
    login(d);
    ASSERT_EQ(KestaPKICryptoUpdateCertificate(kp, cert), 1);
    EXPECT_EQ(KestaPKICryptoGetCertificateCount(kp), 1);
    KestaPKICryptoFreeKeypair(kp);
    // A key pair taken afresh from the same device sees the new certificate.
    kp = keypair(d, 2);
    EXPECT_EQ(KestaPKICryptoGetCertificateCount(kp), 1);
    KestaPKICryptoFreeKeypair(kp);
    KestaPKICertFreeCert(cert);
    uint32_t param = 0;
    HSHANDLE card = nullptr;
    ASSERT_EQ(HSConnectDev("Reader 1", &card), HS_OK);
    ASSERT_EQ(HSGetContainerParam(card, "without", &param), HS_OK);
    // The certificate turned "without"'s parameter from 0x1 into 0x3.
    EXPECT_EQ(param, 0x3u);
    HSDisconnectDev(card);
}

TEST_F(Tokens, KeyProviderInformationThroughTheLibrary)
{
    // 0x10001 gives two key pairs: index 0 is the spec-1 key, index 1 the spec-2 key.
    put_container("Reader 1", "kp#1", 0x10001, {});
    KESTA_PKI_DEVICE d = first();
    for (int32_t i = 0; i < 2; ++i) {
        KESTA_PKI_KEYPAIR kp = keypair(d, i);
        kesta_crypt_key_prov_info info{};
        ASSERT_EQ(KestaPKIGetKeypairMSProvInfo(kp, &info), 1);
        // Fields are joined by '#', so the '#' inside the label comes back escaped as "\#"; the
        // trailing E or S follows the key spec.
        EXPECT_EQ(std::u16string(info.container_name),
                  i == 0 ? u"23#01020A0B0C0D0E0F#kp\\#1#E" : u"23#01020A0B0C0D0E0F#kp\\#1#S");
        EXPECT_EQ(std::u16string(info.provider_name), u"KESTA CRYPTO RSA Cryptographic Provider");
        EXPECT_EQ(info.key_spec, i == 0 ? 1u : 2u);
        // Both strings are the caller's to free.
        KestaPKICryptoFreeMemory(info.container_name);
        KestaPKICryptoFreeMemory(info.provider_name);
        KestaPKICryptoFreeKeypair(kp);
    }
}

TEST_F(Tokens, DataFilesWithAccessDescriptors)
{
    KESTA_PKI_DEVICE d = first();
    const unsigned char access[4] = {0x04, 0x01, 0x02, 0x04};  // write: everyone, delete: officer, read: user
    ASSERT_EQ(KestaPKICryptoCreateData(d, "notes", access, 64), 1);
    // A second file of the same name is refused with -6.
    EXPECT_EQ(KestaPKICryptoCreateData(d, "notes", access, 64), -6);
    const unsigned char short_descriptor[4] = {0x03, 0x01, 0x02, 0x04};
    // Only the first byte differs from the good descriptor, 0x03 for 0x04, and that alone fails
    // the call with -1.
    EXPECT_EQ(KestaPKICryptoCreateData(d, "other", short_descriptor, 64), -1);

    Bytes hundred(100, 0x42), ten(10, 0x24);
    // 100 bytes do not fit the 64-byte file; 10 bytes do, and writing needs no log-in.
    EXPECT_EQ(KestaPKICryptoWriteData(d, "notes", hundred.data(), 100), 0);
    ASSERT_EQ(KestaPKICryptoWriteData(d, "notes", ten.data(), 10), 1);
    unsigned char buf[64];
    int32_t n = 0;
    // Reading is for the user only, hence -8 before login(d).
    EXPECT_EQ(KestaPKICryptoReadData(d, "notes", buf, sizeof buf, &n), -8);
    login(d);
    // A 63-byte buffer is too small: -4, with n giving the 64 bytes needed.
    EXPECT_EQ(KestaPKICryptoReadData(d, "notes", buf, 63, &n), -4);
    EXPECT_EQ(n, 64);
    // A read returns the whole 64-byte file, with the ten written bytes at its start.
    ASSERT_EQ(KestaPKICryptoReadData(d, "notes", buf, sizeof buf, &n), 1);
    ASSERT_EQ(n, 64);
    EXPECT_EQ(Bytes(buf, buf + 10), ten);
    EXPECT_EQ(KestaPKICryptoReadData(d, "missing", buf, sizeof buf, &n), -7);
    // The user's log-in is not enough to delete; only after the officer's log-in does it pass.
    EXPECT_EQ(KestaPKICryptoDeleteData(d, "notes"), -8);
    int32_t tries;
    ASSERT_EQ(KestaPKICryptoVerifyPwd(d, 2, kSoPin, &tries), 1);
    EXPECT_EQ(KestaPKICryptoDeleteData(d, "notes"), 1);
    // Deleting it twice gives -7, as reading a missing file does.
    EXPECT_EQ(KestaPKICryptoDeleteData(d, "notes"), -7);

    // The data-file calls take the token's transaction, which another
    // holder keeps them out of; the caller's own transaction nests.
    ASSERT_EQ(KestaPKICryptoLockDevice(d), 1);
    // Creation succeeds inside the caller's own locked transaction.
    EXPECT_EQ(KestaPKICryptoCreateData(d, "mine", access, 16), 1);
    HSHANDLE other = nullptr;
    ASSERT_EQ(HSConnectDev("Reader 1", &other), HS_OK);
    uint32_t flags = 0;
    // Another handle on the same reader already sees the new file.
    ASSERT_EQ(HSHasFileExist(other, "mine", &flags), HS_OK);
    EXPECT_EQ(flags, 1u);
    ASSERT_EQ(KestaPKICryptoUnlockDevice(d), 1);
    ASSERT_EQ(HSBeginTransaction(other), HS_OK);
    EXPECT_EQ(KestaPKICryptoDeleteData(d, "mine"), 0);  // waits for the other holder, then gives up
    ASSERT_EQ(HSEndTransaction(other), HS_OK);
    HSDisconnectDev(other);
}

}  // namespace
