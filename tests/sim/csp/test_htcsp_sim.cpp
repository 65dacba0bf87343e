// The simulator of the vendor's CSP-level library against the library's
// documented behaviour: results (0 success), buffers, PIN counters, container
// bits, RSA checked by the openssl tool, file rights, removal and transport faults.
#include "sim/csp/csp_tokens.h"
#include "support/processes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

using kesta_test::Bytes;

namespace {

// Exactly eight bytes, since make_token asserts that size; ReadersLabelAndSerial expects
// HSGetSerial to give these bytes back unchanged.
const Bytes kSerial = {0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};

// Each test starts with a fresh token "tokA" with user PIN "1234", officer PIN "87654321" and
// three tries of each. The token sits in "Reader 1" beside the empty "Reader 0", and card holds
// the connection to it.
class HtcspSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        csptest::make_token("tokA", "Token A", kSerial);
        csptest::plug({{"Reader 0", ""}, {"Reader 1", "tokA"}});
        ASSERT_EQ(HSConnectDev("Reader 1", &card), HS_OK);
    }
    void TearDown() override
    {
        // The check matters because a test that disconnects card itself must set it to nullptr,
        // and a failed reconnect leaves it null. Without the check, TearDown would disconnect
        // twice or pass a null handle.
        if (card) HSDisconnectDev(card);
    }
    void login()
    {
        int32_t tries = -1;
        ASSERT_EQ(HSVerifyUserPin(card, "1234", &tries), HS_OK);
    }
    // Logs in, creates the container and imports the key into it.
    void put_key(const char *container, uint32_t kind, const Bytes &der)
    {
        login();
        ASSERT_EQ(HSCreateContainer(card, container), HS_OK);
        // The key always goes under HS_KEYSPEC_EXCHANGE, so the signature slot of the container
        // stays empty; the HS_E_KEY_MISSING check in RsaAgreesWithOpenssl relies on that.
        ASSERT_EQ(HSImportRSA(card, container, HS_KEYSPEC_EXCHANGE, kind, der.data(), uint32_t(der.size())), HS_OK);
    }
    HSHANDLE card = nullptr;
};

TEST_F(HtcspSim, ReadersLabelAndSerial)
{
    uint32_t n = 0;
    ASSERT_EQ(HSListReaders(nullptr, &n), HS_OK);
    // Each name is NUL-terminated and one more NUL ends the list: 9 + 9 + 1 = 19 bytes. The length
    // argument is needed because the literal's first NUL would otherwise end the string.
    std::string expected("Reader 0\0Reader 1\0\0", 19);
    ASSERT_EQ(n, expected.size());
    std::string list(n, 'x');
    // A null buffer reports the needed size. One byte short must fail with HS_E_BUFFER_TOO_SMALL
    // rather than return a cut list.
    uint32_t small = n - 1;
    EXPECT_EQ(HSListReaders(list.data(), &small), HS_E_BUFFER_TOO_SMALL);
    ASSERT_EQ(HSListReaders(list.data(), &n), HS_OK);
    EXPECT_EQ(list, expected);

    HSHANDLE empty = nullptr;
    // A listed reader with no token and an unlisted reader both give HS_E_NO_CARD.
    EXPECT_EQ(HSConnectDev("Reader 0", &empty), HS_E_NO_CARD);
    EXPECT_EQ(HSConnectDev("Reader 9", &empty), HS_E_NO_CARD);

    uint32_t len = 0;
    // The length query counts the seven characters of "Token A" only; the eight-byte buffer leaves
    // room for the terminator that EXPECT_STREQ reads.
    ASSERT_EQ(HSReadLabel(card, nullptr, &len), HS_OK);
    EXPECT_EQ(len, 7u);
    char label[8];
    len = sizeof label;
    ASSERT_EQ(HSReadLabel(card, label, &len), HS_OK);
    EXPECT_STREQ(label, "Token A");
    unsigned char serial[8];
    ASSERT_EQ(HSGetSerial(card, serial), HS_OK);
    EXPECT_EQ(Bytes(serial, serial + 8), kSerial);
}

TEST_F(HtcspSim, UserPinCountsDownLocksAndSecurityOfficerUnblocks)
{
    // With three tries, each wrong PIN counts down: 3 to 2, then 1. The third wrong PIN reaches 0
    // and reports HS_E_PIN_LOCKED instead of HS_E_WRONG_PIN.
    int32_t tries = -1;
    EXPECT_EQ(HSVerifyUserPin(card, "0000", &tries), HS_E_WRONG_PIN);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(HSVerifyUserPin(card, "0000", &tries), HS_E_WRONG_PIN);
    EXPECT_EQ(tries, 1);
    EXPECT_EQ(HSVerifyUserPin(card, "0000", &tries), HS_E_PIN_LOCKED);
    EXPECT_EQ(tries, 0);
    EXPECT_EQ(HSVerifyUserPin(card, "1234", &tries), HS_E_PIN_LOCKED);  // locked stays locked
    ASSERT_EQ(HSGetUserPinRetryNum(card, &tries), HS_OK);
    EXPECT_EQ(tries, 0);

    // Unblocking takes the officer PIN. A wrong one costs an officer try (3 to 2); the right one
    // sets the new user PIN "5678", refills the officer counter to 3 and the user counter to 3 as
    // well.
    EXPECT_EQ(HSReWriteUserPin(card, "11111111", "5678", &tries), HS_E_WRONG_PIN);
    EXPECT_EQ(tries, 2);
    ASSERT_EQ(HSGetSOPinRetryNum(card, &tries), HS_OK);
    EXPECT_EQ(tries, 2);
    ASSERT_EQ(HSReWriteUserPin(card, "87654321", "5678", &tries), HS_OK);
    ASSERT_EQ(HSGetSOPinRetryNum(card, &tries), HS_OK);
    EXPECT_EQ(tries, 3);
    // The unblock replaced "1234", so the old PIN is now wrong.
    EXPECT_EQ(HSVerifyUserPin(card, "1234", &tries), HS_E_WRONG_PIN);
    ASSERT_EQ(HSVerifyUserPin(card, "5678", &tries), HS_OK);
    EXPECT_EQ(tries, 3);

    // Changing needs the current PIN, so the old "5678" fails afterwards.
    ASSERT_EQ(HSChangeUserPin(card, "5678", "2468", &tries), HS_OK);
    EXPECT_EQ(HSChangeUserPin(card, "5678", "1357", &tries), HS_E_WRONG_PIN);
    ASSERT_EQ(HSVerifyUserPin(card, "2468", &tries), HS_OK);
}

// Two programs making wrong PINs at once: every try is counted, since the
// state file is changed under its lock and each writer has its own
// temporary file.
TEST_F(HtcspSim, WrongPinsOfTwoProcessesAreAllCounted)
{
    // With 300 tries, the 200 wrong PINs of the two processes leave 100 and never lock. A lost
    // update would leave more than 100.
    csptest::make_token("busy", "Busy", kSerial, "1234", "87654321", 300);
    // plug rewrites the whole reader file, so "Reader 1" is listed again to keep the fixture's
    // token plugged in.
    csptest::plug({{"Reader 1", "tokA"}, {"Reader 2", "busy"}});
    constexpr int kTries = 100;
    // Each process opens its own connection and fails if any of its 100 tries reports something
    // other than HS_E_WRONG_PIN; the test expects no process to fail.
    int failed = kesta_test::run_in_processes(2, [](int) {
        HSHANDLE mine = nullptr;
        if (HSConnectDev("Reader 2", &mine) != HS_OK) return false;
        int32_t tries = 0;
        for (int i = 0; i < kTries; ++i)
            if (HSVerifyUserPin(mine, "0000", &tries) != HS_E_WRONG_PIN) return false;
        return HSDisconnectDev(mine) == HS_OK;
    });
    EXPECT_EQ(failed, 0);
    HSHANDLE busy = nullptr;
    ASSERT_EQ(HSConnectDev("Reader 2", &busy), HS_OK);
    int32_t tries = -1;
    ASSERT_EQ(HSGetUserPinRetryNum(busy, &tries), HS_OK);
    EXPECT_EQ(tries, 300 - 2 * kTries);
    HSDisconnectDev(busy);
}

TEST_F(HtcspSim, LogInBelongsToTheConnectionAndEndsWithAWrongPin)
{
    // Creating a container needs a user log-in; a second create with the same name gives
    // HS_E_CONTAINER_EXISTS.
    ASSERT_EQ(HSCreateContainer(card, "c"), HS_E_NOT_LOGGED_IN);
    login();
    ASSERT_EQ(HSCreateContainer(card, "c"), HS_OK);
    EXPECT_EQ(HSCreateContainer(card, "c"), HS_E_CONTAINER_EXISTS);

    HSHANDLE other = nullptr;
    // A second connection to the same reader does not share the first one's log-in.
    ASSERT_EQ(HSConnectDev("Reader 1", &other), HS_OK);
    EXPECT_EQ(HSCreateContainer(other, "d"), HS_E_NOT_LOGGED_IN);
    HSDisconnectDev(other);

    int32_t tries;
    // Verifying the officer PIN ends the user log-in on this connection. A wrong user PIN after a
    // fresh log-in ends it too, as the next two checks show.
    ASSERT_EQ(HSVerifySOPin(card, "87654321", &tries), HS_OK);  // the officer is not the user
    EXPECT_EQ(HSCreateContainer(card, "d"), HS_E_NOT_LOGGED_IN);
    login();
    EXPECT_EQ(HSVerifyUserPin(card, "9999", &tries), HS_E_WRONG_PIN);
    EXPECT_EQ(HSCreateContainer(card, "d"), HS_E_NOT_LOGGED_IN);
}

TEST_F(HtcspSim, ContainersReportTheirKeysAndCertificates)
{
    login();
    ASSERT_EQ(HSCreateContainer(card, "beta"), HS_OK);
    ASSERT_EQ(HSCreateContainer(card, "alpha"), HS_OK);
    // Starting at 7 proves the call writes 0 for a container without keys or certificates.
    uint32_t param = 7;
    ASSERT_EQ(HSGetContainerParam(card, "alpha", &param), HS_OK);
    EXPECT_EQ(param, 0u);
    ASSERT_EQ(HSGenRSA(card, "alpha", HS_KEYSPEC_SIGNATURE), HS_OK);
    ASSERT_EQ(HSGenRSA(card, "alpha", HS_KEYSPEC_EXCHANGE), HS_OK);
    // Five bytes of DER are enough here; the test only stores the value and reads it back.
    const unsigned char cert[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    ASSERT_EQ(HSWriteCert(card, "alpha", HS_KEYSPEC_EXCHANGE, cert, sizeof cert), HS_OK);
    ASSERT_EQ(HSGetContainerParam(card, "alpha", &param), HS_OK);
    // As the expected values show, the two key pairs give 0x3, an exchange certificate adds
    // 0x10000, and a signature certificate adds 0x20000 (0x30003).
    EXPECT_EQ(param, 0x10003u);
    ASSERT_EQ(HSWriteCert(card, "alpha", HS_KEYSPEC_SIGNATURE, cert, sizeof cert), HS_OK);
    ASSERT_EQ(HSGetContainerParam(card, "alpha", &param), HS_OK);
    EXPECT_EQ(param, 0x30003u);
    EXPECT_EQ(HSGetContainerParam(card, "gamma", &param), HS_E_CONTAINER_MISSING);

    uint32_t n = 0;
    ASSERT_EQ(HSReadCert(card, "alpha", HS_KEYSPEC_SIGNATURE, nullptr, &n), HS_OK);
    ASSERT_EQ(n, sizeof cert);
    unsigned char back[16];
    n = sizeof back;
    ASSERT_EQ(HSReadCert(card, "alpha", HS_KEYSPEC_SIGNATURE, back, &n), HS_OK);
    EXPECT_EQ(Bytes(back, back + n), Bytes(cert, cert + sizeof cert));
    EXPECT_EQ(HSReadCert(card, "beta", HS_KEYSPEC_EXCHANGE, nullptr, &n), HS_E_CERT_MISSING);

    char names[64];
    // One byte is held back from the 64-byte buffer. The call returns the used size, 11, and the
    // names come sorted ("alpha" before "beta") though "beta" was created first. That is why size
    // is reset before the second call.
    uint32_t size = sizeof names - 1, count = 0;
    ASSERT_EQ(HSListContainers(card, names, &size, &count), HS_OK);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(std::string(names, size), std::string("alpha\0beta\0", 11));

    ASSERT_EQ(HSDelContainer(card, "beta"), HS_OK);
    size = sizeof names - 1;
    ASSERT_EQ(HSListContainers(card, names, &size, &count), HS_OK);
    EXPECT_EQ(count, 1u);
}

// The token's RSA against the openssl tool: deterministic PKCS #1 v1.5
// signatures equal openssl's with the same key, raw ones give the block back
// under openssl's public-key operation; encryption both ways.
TEST_F(HtcspSim, RsaAgreesWithOpenssl)
{
    // 1024 bits by default, so signatures, blocks and ciphertexts are all 128 bytes.
    csptest::RsaKey key = csptest::openssl_rsa("imported");
    put_key("k", HS_IMPORT_PRIVATE, key.private_der);
    uint32_t n = 0;
    ASSERT_EQ(HSExportRSAPubKey(card, "k", HS_KEYSPEC_EXCHANGE, nullptr, &n), HS_OK);
    Bytes pub(n);
    ASSERT_EQ(HSExportRSAPubKey(card, "k", HS_KEYSPEC_EXCHANGE, pub.data(), &n), HS_OK);
    EXPECT_EQ(pub, key.public_der);

    // The DigestInfo is 15 bytes of prefix plus a 20-byte SHA-1 hash, 35 bytes in all. PKCS #1
    // v1.5 signing is deterministic, so the bytes must equal openssl's.
    Bytes info = csptest::sha1_digest_info("message");
    unsigned char sig[128];
    n = sizeof sig;
    ASSERT_EQ(HSRSASign(card, "k", HS_KEYSPEC_EXCHANGE, HS_RSA_PKCS1, info.data(), uint32_t(info.size()), sig, &n),
              HS_OK);
    ASSERT_EQ(n, 128u);
    EXPECT_EQ(Bytes(sig, sig + n), csptest::pkeyutl({"-sign", "-inkey", key.pem}, info));

    // A leading zero keeps the raw block below the modulus, so the public operation returns it
    // unchanged.
    Bytes block(128, 0x11);
    block[0] = 0x00;
    n = sizeof sig;
    ASSERT_EQ(HSRSASign(card, "k", HS_KEYSPEC_EXCHANGE, HS_RSA_RAW, block.data(), 128, sig, &n), HS_OK);
    EXPECT_EQ(csptest::pkeyutl({"-verifyrecover", "-pubin", "-inkey", key.public_pem, "-pkeyopt",
                                "rsa_padding_mode:none"},
                               Bytes(sig, sig + n)),
              block);
    unsigned char back[128];
    n = sizeof back;
    // The token's raw verify applies the public key and gives back the same block that openssl
    // recovered.
    ASSERT_EQ(HSRSAVerify(card, "k", HS_KEYSPEC_EXCHANGE, HS_RSA_RAW, sig, 128, back, &n), HS_OK);
    EXPECT_EQ(Bytes(back, back + n), block);

    Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
    Bytes cipher = csptest::pkeyutl({"-encrypt", "-pubin", "-inkey", key.public_pem}, secret);
    ASSERT_EQ(cipher.size(), 128u);
    unsigned char plain[128];
    // A five-byte buffer cannot hold the six-byte secret. The call fails and reports the needed
    // length in n.
    n = 5;
    EXPECT_EQ(HSRSADecrypt(card, "k", HS_KEYSPEC_EXCHANGE, HS_RSA_PKCS1, cipher.data(), 128, plain, &n),
              HS_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, secret.size());
    n = sizeof plain;
    ASSERT_EQ(HSRSADecrypt(card, "k", HS_KEYSPEC_EXCHANGE, HS_RSA_PKCS1, cipher.data(), 128, plain, &n), HS_OK);
    EXPECT_EQ(Bytes(plain, plain + n), secret);

    n = sizeof sig;
    // PKCS #1 encryption is randomized, so the result is checked by openssl decrypting it rather
    // than by comparing bytes.
    ASSERT_EQ(HSRSAEncrypt(card, "k", HS_KEYSPEC_EXCHANGE, HS_RSA_PKCS1, secret.data(), uint32_t(secret.size()), sig,
                           &n),
              HS_OK);
    EXPECT_EQ(csptest::pkeyutl({"-decrypt", "-inkey", key.pem}, Bytes(sig, sig + n)), secret);

    // With a 128-byte key, PKCS #1 v1.5 carries at most 128 - 11 = 117 bytes, so 118 is rejected.
    Bytes too_long(118, 1);
    n = sizeof sig;
    EXPECT_EQ(HSRSASign(card, "k", HS_KEYSPEC_EXCHANGE, HS_RSA_PKCS1, too_long.data(), 118, sig, &n),
              HS_E_PARAMETER);
    // put_key filled only the exchange slot, so the signature slot has no key.
    EXPECT_EQ(HSRSASign(card, "k", HS_KEYSPEC_SIGNATURE, HS_RSA_PKCS1, info.data(), 35, sig, &n), HS_E_KEY_MISSING);

    // The token accepts the 1024-bit key above but refuses a 2048-bit import with HS_E_PARAMETER.
    csptest::RsaKey big = csptest::openssl_rsa("big", 2048);
    EXPECT_EQ(HSImportRSA(card, "k", HS_KEYSPEC_SIGNATURE, HS_IMPORT_PRIVATE, big.private_der.data(),
                          uint32_t(big.private_der.size())),
              HS_E_PARAMETER);
}

TEST_F(HtcspSim, PublicKeyOnlyContainerEncryptsButCannotSign)
{
    csptest::RsaKey key = csptest::openssl_rsa("pubonly");
    put_key("p", HS_IMPORT_PUBLIC, key.public_der);
    uint32_t param = 0;
    ASSERT_EQ(HSGetContainerParam(card, "p", &param), HS_OK);
    // Only the public exchange key is present, so just bit 0x1 is set.
    EXPECT_EQ(param, 0x1u);
    Bytes data = {1, 2, 3};
    unsigned char out[128];
    uint32_t n = sizeof out;
    ASSERT_EQ(HSRSAEncrypt(card, "p", HS_KEYSPEC_EXCHANGE, HS_RSA_PKCS1, data.data(), 3, out, &n), HS_OK);
    EXPECT_EQ(csptest::pkeyutl({"-decrypt", "-inkey", key.pem}, Bytes(out, out + n)), data);
    n = sizeof out;
    // Signing needs the private key, which this container lacks.
    EXPECT_EQ(HSRSASign(card, "p", HS_KEYSPEC_EXCHANGE, HS_RSA_PKCS1, data.data(), 3, out, &n), HS_E_KEY_MISSING);
}

TEST_F(HtcspSim, FileRightsSizesAndNames)
{
    // As the calls below show, the three rights apply to reading (user), writing (everyone) and
    // deleting (officer); the file is 64 bytes.
    HS_FILEINFO info{"notes", HS_RIGHT_USER, HS_RIGHT_EVERYONE, HS_RIGHT_SO, 64, 0, 0};
    ASSERT_EQ(HSCreateFile(card, info), HS_OK);
    EXPECT_EQ(HSCreateFile(card, info), HS_E_FILE_EXISTS);
    uint32_t flags = 0, size = 0;
    ASSERT_EQ(HSHasFileExist(card, "notes", &flags), HS_OK);
    EXPECT_EQ(flags, HS_FILE_EXISTS);
    // For a missing file the existence check still succeeds with flags 0, while the size query
    // fails.
    ASSERT_EQ(HSHasFileExist(card, "other", &flags), HS_OK);
    EXPECT_EQ(flags, 0u);
    ASSERT_EQ(HSGetFileSize(card, "notes", &size), HS_OK);
    EXPECT_EQ(size, 64u);
    EXPECT_EQ(HSGetFileSize(card, "other", &size), HS_E_FILE_NOT_FOUND);

    Bytes data(100, 0x5A);
    EXPECT_EQ(HSWriteFile(card, "notes", 0, data.data(), 100), HS_E_PARAMETER);  // files never grow
    ASSERT_EQ(HSWriteFile(card, "notes", 0, data.data(), 10), HS_OK);
    unsigned char buf[80];
    uint32_t n = sizeof buf;
    EXPECT_EQ(HSReadFile(card, "notes", 0, buf, &n), HS_E_ACCESS_DENIED);
    login();
    // A read returns the whole 64-byte file. Bytes never written read as zero.
    ASSERT_EQ(HSReadFile(card, "notes", 0, buf, &n), HS_OK);
    ASSERT_EQ(n, 64u);
    EXPECT_EQ(Bytes(buf, buf + 10), Bytes(10, 0x5A));
    EXPECT_EQ(Bytes(buf + 10, buf + 64), Bytes(54, 0));
    EXPECT_EQ(HSDeleteFile(card, "notes"), HS_E_ACCESS_DENIED);
    int32_t tries;
    // Only the officer may delete; a second delete finds nothing.
    ASSERT_EQ(HSVerifySOPin(card, "87654321", &tries), HS_OK);
    ASSERT_EQ(HSDeleteFile(card, "notes"), HS_OK);
    EXPECT_EQ(HSDeleteFile(card, "notes"), HS_E_FILE_NOT_FOUND);
    // Any bytes name a file or container; none becomes a path.
    HS_FILEINFO odd{"../x/..", HS_RIGHT_EVERYONE, HS_RIGHT_EVERYONE, HS_RIGHT_EVERYONE, 4, 0, 0};
    // The name is stored as given, so "../x/.." is an ordinary name.
    ASSERT_EQ(HSCreateFile(card, odd), HS_OK);
    ASSERT_EQ(HSGetFileSize(card, "../x/..", &size), HS_OK);
}

TEST_F(HtcspSim, RemovalEndsTheConnectionAndFaultsBreakOneFunction)
{
    login();
    // The fault file breaks only the named function with HS_E_COMM. Others, such as HSReadLabel,
    // keep working, and an empty name removes the fault.
    csptest::break_function("tokA", "HSGetSerial");
    unsigned char serial[8];
    EXPECT_EQ(HSGetSerial(card, serial), HS_E_COMM);
    uint32_t len = 0;
    EXPECT_EQ(HSReadLabel(card, nullptr, &len), HS_OK);
    csptest::break_function("tokA", "");
    EXPECT_EQ(HSGetSerial(card, serial), HS_OK);

    // Emptying the reader makes the open connection report HS_E_REMOVED. Putting the token back
    // does not revive it, though disconnecting still succeeds.
    csptest::plug({{"Reader 1", ""}});
    EXPECT_EQ(HSGetSerial(card, serial), HS_E_REMOVED);
    csptest::plug({{"Reader 1", "tokA"}});
    EXPECT_EQ(HSGetSerial(card, serial), HS_E_REMOVED);  // a new connection is needed
    EXPECT_EQ(HSDisconnectDev(card), HS_OK);
    // Nulling card keeps TearDown from disconnecting the same handle again.
    card = nullptr;
    ASSERT_EQ(HSConnectDev("Reader 1", &card), HS_OK);
    EXPECT_EQ(HSCreateContainer(card, "x"), HS_E_NOT_LOGGED_IN);  // the log-in did not survive
}

TEST_F(HtcspSim, TransactionsExcludeOtherConnectionsAndNest)
{
    HSHANDLE other = nullptr;
    ASSERT_EQ(HSConnectDev("Reader 1", &other), HS_OK);
    // Transactions nest on one connection: two begins need two ends before another connection gets
    // in.
    ASSERT_EQ(HSBeginTransaction(card), HS_OK);
    ASSERT_EQ(HSBeginTransaction(card), HS_OK);
    std::atomic<bool> got{false};
    std::thread t([&] {
        EXPECT_EQ(HSBeginTransaction(other), HS_OK);
        got = true;
        EXPECT_EQ(HSEndTransaction(other), HS_OK);
    });
    // The sleep gives the thread time to block in its begin; the check relies on that timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(HSEndTransaction(card), HS_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got);  // still held once
    ASSERT_EQ(HSEndTransaction(card), HS_OK);
    t.join();
    EXPECT_TRUE(got);
    // One end too many is an error rather than a no-op.
    EXPECT_EQ(HSEndTransaction(card), HS_E_PARAMETER);
    HSDisconnectDev(other);
}

TEST_F(HtcspSim, EcbStandInsRoundTrip)
{
    // The key bytes are 0 to 31, and the 48-byte plaintext is three 16-byte blocks.
    unsigned char key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
    Bytes plain(48);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<unsigned char>(3 * i);
    // Each algorithm is tried with its own key length: 16 bytes for SSF33 and 32 for SM1.
    for (auto [alg, len] : {std::pair{HS_ALG_SSF33, 16u}, std::pair{HS_ALG_SM1, 32u}}) {
        HS_KEYINFO k{alg, 0, key, len, 0, 0};
        Bytes c(48), p(48);
        ASSERT_EQ(HSSymSessionEcb(card, k, HS_ENCRYPT, plain.data(), 48, c.data()), HS_OK);
        EXPECT_NE(c, plain);
        ASSERT_EQ(HSSymSessionEcb(card, k, HS_DECRYPT, c.data(), 48, p.data()), HS_OK);
        EXPECT_EQ(p, plain);
        // Twenty bytes is not a whole number of 16-byte blocks, so the call is refused.
        EXPECT_EQ(HSSymSessionEcb(card, k, HS_ENCRYPT, plain.data(), 20, c.data()), HS_E_PARAMETER);
        // The other algorithm's key length is rejected with HS_E_PARAMETER.
        HS_KEYINFO wrong{alg, 0, key, len == 16 ? 32u : 16u, 0, 0};
        EXPECT_EQ(HSSymSessionEcb(card, wrong, HS_ENCRYPT, plain.data(), 16, c.data()), HS_E_PARAMETER);
    }
}

}  // namespace
