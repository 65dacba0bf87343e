// Hash method tables, hash and HMAC handles and the one-shots, checked
// against the NIST CAVP and RFC vectors and against libcrypto.
#include <kesta/crypto.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>
#include <vector>

#include "crypto/hash_algos.h"
#include "crypto/vector_file.h"
#include "primitives/hash_impl.h"
#include "support/peer.h"

using namespace kesta_test;

namespace {

using Algo = HashAlgo;
const auto &kAlgos = kHashAlgos;

Bytes pattern(size_t n, unsigned seed = 1)
{
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (auto &c : b) {
        x = x * 1103515245u + 12345;
        c = uint8_t(x >> 24);
    }
    return b;
}

Bytes peer_digest(const Algo &a, const Bytes &msg)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &n, a.peer(), nullptr), 1);
    out.resize(n);
    return out;
}

Bytes peer_hmac(const Algo &a, const Bytes &key, const Bytes &msg)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    // libcrypto reads a NULL key as "keep the previous key": give it an empty one.
    static const unsigned char no_key = 0;
    EXPECT_NE(HMAC(a.peer(), key.empty() ? &no_key : key.data(), int(key.size()), msg.data(),
                   msg.size(), out.data(), &n),
              nullptr);
    out.resize(n);
    return out;
}

Bytes our_digest(const Algo &a, const Bytes &msg)
{
    Bytes out(size_t(a.digest));
    int32_t n = int32_t(out.size());
    EXPECT_EQ(a.one_shot(msg.data(), int32_t(msg.size()), out.data(), &n), 1);
    EXPECT_EQ(n, a.digest);
    return out;
}

Bytes our_hmac(const Algo &a, const Bytes &key, const Bytes &msg)
{
    Bytes out(size_t(a.digest));
    int32_t n = int32_t(out.size());
    EXPECT_EQ(kesta_crypto_hmac(a.table(), key.data(), int32_t(key.size()), msg.data(),
                                int32_t(msg.size()), out.data(), &n),
              1);
    EXPECT_EQ(n, a.digest);
    return out;
}

// Digest of msg through a handle fed in pieces of the given sizes (cycled).
Bytes digest_in_pieces(const Algo &a, const Bytes &msg, const std::vector<size_t> &pieces)
{
    kesta_crypto_hash_handle *h = kesta_crypto_hash_new(a.table());
    EXPECT_NE(h, nullptr);
    size_t pos = 0;
    for (size_t i = 0; pos < msg.size(); ++i) {
        size_t n = std::min(pieces[i % pieces.size()], msg.size() - pos);
        EXPECT_EQ(kesta_crypto_hash_update(h, msg.data() + pos, int32_t(n)), 1);
        pos += n;
    }
    Bytes out(size_t(a.digest));
    EXPECT_EQ(kesta_crypto_hash_final(h, out.data()), 1);
    kesta_crypto_hash_free(h);
    return out;
}

class HashAlgoTest : public testing::TestWithParam<Algo> {};

TEST_P(HashAlgoTest, TableDescribesTheAlgorithm)
{
    const Algo &a = GetParam();
    const kesta_hash_method *t = a.table();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t, a.table());  // one constant table for the process
    EXPECT_EQ(t->digest_length, a.digest);
    EXPECT_EQ(t->hash_number, a.number);
    EXPECT_EQ(t->block_length, a.block);
    EXPECT_EQ(t->digest_length, EVP_MD_get_size(a.peer()));
    EXPECT_EQ(t->block_length, EVP_MD_get_block_size(a.peer()));
}

// Lengths 0 to three blocks and a bit cover one and two padding blocks
// (55/56 and 111/112 bytes) and a message of exactly one block.
TEST_P(HashAlgoTest, EveryLengthAroundThePaddingBoundariesMatchesLibcrypto)
{
    const Algo &a = GetParam();
    for (size_t n = 0; n <= 3 * size_t(a.block) + 3; ++n) {
        Bytes msg = pattern(n, unsigned(n));
        ASSERT_EQ(to_hex(our_digest(a, msg)), to_hex(peer_digest(a, msg))) << "length " << n;
    }
}

TEST_P(HashAlgoTest, UpdatesSplitAnywhereGiveTheSameDigest)
{
    const Algo &a = GetParam();
    Bytes msg = pattern(3 * size_t(a.block) + 17);
    std::string want = to_hex(peer_digest(a, msg));
    for (size_t split = 0; split <= msg.size(); ++split) {
        kesta_crypto_hash_handle *h = kesta_crypto_hash_new(a.table());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(kesta_crypto_hash_update(h, msg.data(), int32_t(split)), 1);
        ASSERT_EQ(kesta_crypto_hash_update(h, msg.data() + split, int32_t(msg.size() - split)), 1);
        Bytes out(size_t(a.digest));
        ASSERT_EQ(kesta_crypto_hash_final(h, out.data()), 1);
        kesta_crypto_hash_free(h);
        ASSERT_EQ(to_hex(out), want) << "split at " << split;
    }
    Bytes big = pattern(5000, 7);
    std::string big_want = to_hex(peer_digest(a, big));
    for (const std::vector<size_t> &pieces :
         {std::vector<size_t>{1}, {63}, {64}, {65}, {1000}, {127, 128, 129}, {5000}}) {
        EXPECT_EQ(to_hex(digest_in_pieces(a, big, pieces)), big_want) << "piece " << pieces[0];
    }
}

TEST_P(HashAlgoTest, DupContinuesIndependently)
{
    const Algo &a = GetParam();
    Bytes head = pattern(100, 1), common = pattern(70, 2), extra = pattern(30, 3);
    kesta_crypto_hash_handle *h = kesta_crypto_hash_new(a.table());
    ASSERT_EQ(kesta_crypto_hash_update(h, head.data(), int32_t(head.size())), 1);
    kesta_crypto_hash_handle *d = kesta_crypto_hash_dup(h);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(kesta_crypto_hash_gethashlength(d), a.digest);
    // Both get the common part; only the copy gets the extra part.
    ASSERT_EQ(kesta_crypto_hash_update(h, common.data(), int32_t(common.size())), 1);
    ASSERT_EQ(kesta_crypto_hash_update(d, common.data(), int32_t(common.size())), 1);
    ASSERT_EQ(kesta_crypto_hash_update(d, extra.data(), int32_t(extra.size())), 1);
    Bytes out_h(size_t(a.digest)), out_d(size_t(a.digest));
    ASSERT_EQ(kesta_crypto_hash_final(h, out_h.data()), 1);
    ASSERT_EQ(kesta_crypto_hash_final(d, out_d.data()), 1);
    Bytes hc = head;
    hc.insert(hc.end(), common.begin(), common.end());
    EXPECT_EQ(to_hex(out_h), to_hex(peer_digest(a, hc)));
    hc.insert(hc.end(), extra.begin(), extra.end());
    EXPECT_EQ(to_hex(out_d), to_hex(peer_digest(a, hc)));
    kesta_crypto_hash_free(h);
    kesta_crypto_hash_free(d);
}

TEST_P(HashAlgoTest, ResetStartsAfresh)
{
    const Algo &a = GetParam();
    Bytes junk = pattern(77, 9), msg = pattern(40, 10);
    kesta_crypto_hash_handle *h = kesta_crypto_hash_new(a.table());
    ASSERT_EQ(kesta_crypto_hash_update(h, junk.data(), int32_t(junk.size())), 1);
    ASSERT_EQ(kesta_crypto_hash_reset(h), 1);
    ASSERT_EQ(kesta_crypto_hash_update(h, msg.data(), int32_t(msg.size())), 1);
    Bytes out(size_t(a.digest));
    ASSERT_EQ(kesta_crypto_hash_final(h, out.data()), 1);
    EXPECT_EQ(to_hex(out), to_hex(peer_digest(a, msg)));
    EXPECT_EQ(kesta_crypto_hash_getblocklength(h), a.block);
    kesta_crypto_hash_free(h);
}

TEST_P(HashAlgoTest, OneShotLengthRules)
{
    const Algo &a = GetParam();
    // Null data with length 0 is the empty message.
    Bytes out(size_t(a.digest) + 8, 0xEE);
    int32_t n = int32_t(out.size());
    ASSERT_EQ(a.one_shot(nullptr, 0, out.data(), &n), 1);
    EXPECT_EQ(n, a.digest);
    out.resize(size_t(a.digest));
    EXPECT_EQ(to_hex(out), to_hex(peer_digest(a, {})));
    // A null out asks for the length.
    n = 0;
    EXPECT_EQ(a.one_shot(nullptr, 0, nullptr, &n), 1);
    EXPECT_EQ(n, a.digest);
    // A capacity one short fails and keeps the value.
    n = a.digest - 1;
    EXPECT_EQ(a.one_shot(out.data(), 4, out.data(), &n), 0);
    EXPECT_EQ(n, a.digest - 1);
    // Refusals before anything is made.
    n = a.digest;
    EXPECT_EQ(a.one_shot(out.data(), -1, out.data(), &n), 0);
    EXPECT_EQ(a.one_shot(nullptr, 1, out.data(), &n), 0);
    EXPECT_EQ(a.one_shot(out.data(), 1, out.data(), nullptr), 0);
    EXPECT_EQ(n, a.digest);
}

TEST_P(HashAlgoTest, HmacMatchesLibcrypto)
{
    const Algo &a = GetParam();
    // Keys shorter than, equal to and longer than the block; empty messages too.
    for (size_t key_length : {size_t(0), size_t(1), size_t(20), size_t(a.block), size_t(a.block) + 1,
                              size_t(3 * a.block)}) {
        for (size_t msg_length : {size_t(0), size_t(3), size_t(a.block), size_t(1000)}) {
            Bytes key = pattern(key_length, 5), msg = pattern(msg_length, 6);
            EXPECT_EQ(to_hex(our_hmac(a, key, msg)), to_hex(peer_hmac(a, key, msg)))
                << "key " << key_length << " msg " << msg_length;
        }
    }
}

TEST_P(HashAlgoTest, HmacHandleSplitDupAndEmptyKey)
{
    const Algo &a = GetParam();
    Bytes key = pattern(33, 1), msg = pattern(300, 2);
    std::string want = to_hex(peer_hmac(a, key, msg));
    kesta_crypto_hash_handle *h = kesta_crypto_hmac_new(a.table(), key.data(), int32_t(key.size()));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kesta_crypto_hmac_gethmaclength(h), a.digest);
    ASSERT_EQ(kesta_crypto_hmac_update(h, msg.data(), 111), 1);
    kesta_crypto_hash_handle *d = kesta_crypto_hash_dup(h);  // keeps the key and the state
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(kesta_crypto_hmac_update(h, msg.data() + 111, int32_t(msg.size() - 111)), 1);
    ASSERT_EQ(kesta_crypto_hmac_update(d, msg.data() + 111, 10), 1);
    Bytes out(size_t(a.digest));
    ASSERT_EQ(kesta_crypto_hmac_final(h, out.data()), 1);
    EXPECT_EQ(to_hex(out), want);
    ASSERT_EQ(kesta_crypto_hmac_final(d, out.data()), 1);
    EXPECT_EQ(to_hex(out), to_hex(peer_hmac(a, key, Bytes(msg.begin(), msg.begin() + 121))));
    // Reset would turn a MAC into a plain digest: refused, handle unchanged.
    EXPECT_EQ(kesta_crypto_hash_reset(h), 0);
    kesta_crypto_hmac_free(h);
    kesta_crypto_hmac_free(d);

    kesta_crypto_hash_handle *e = kesta_crypto_hmac_new(a.table(), nullptr, 0);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(kesta_crypto_hmac_update(e, msg.data(), int32_t(msg.size())), 1);
    ASSERT_EQ(kesta_crypto_hmac_final(e, out.data()), 1);
    EXPECT_EQ(to_hex(out), to_hex(peer_hmac(a, {}, msg)));
    kesta_crypto_hmac_free(e);
    EXPECT_EQ(kesta_crypto_hmac_new(a.table(), nullptr, 1), nullptr);
    EXPECT_EQ(kesta_crypto_hmac_new(a.table(), key.data(), -1), nullptr);
}

// The Monte Carlo chains of CAVP run on the method table itself:
// M[i] = H(M[i-3] || M[i-2] || M[i-1]), 1000 times per checkpoint.
void run_monte(const kesta_hash_method *t, const std::string &file)
{
    auto records = read_vector_file(file);
    ASSERT_TRUE(records.front().has("Seed"));
    Bytes seed = records.front().bytes("Seed");
    size_t dl = size_t(t->digest_length);
    void *ctx = t->new_ctx();
    ASSERT_NE(ctx, nullptr);
    int checked = 0;
    for (size_t r = 1; r < records.size(); ++r) {
        Bytes m[3] = {seed, seed, seed};
        Bytes next(dl);
        for (int i = 3; i < 1003; ++i) {
            t->init(ctx);
            for (auto &part : m) ASSERT_EQ(t->update(ctx, part.data(), int32_t(dl)), 1);
            ASSERT_EQ(t->final(ctx, next.data()), 1);
            m[0] = std::move(m[1]);
            m[1] = std::move(m[2]);
            m[2] = next;
        }
        seed = m[2];
        ASSERT_EQ(to_hex(seed), records[r].text("MD")) << file << " count " << records[r].text("COUNT");
        ++checked;
    }
    t->free_ctx(ctx);
    EXPECT_EQ(checked, 100);
}

void run_message_file(const kesta_hash_method *t, const std::string &file)
{
    int checked = 0;
    for (const auto &r : read_vector_file(file)) {
        Bytes msg = vector_message(r);
        Bytes out(size_t(t->digest_length));
        int32_t n = int32_t(out.size());
        ASSERT_EQ(kesta_crypto_hash(t, msg.data(), int32_t(msg.size()), out.data(), &n), 1);
        ASSERT_EQ(to_hex(out), r.text("MD")) << file << " line " << r.line;
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// A vector file (or the start of its name) and the table it checks.
struct VectorFile {
    const kesta_hash_method *(*table)();
    const char *name;
};

TEST(HashVectors, CavpShortAndLongMessages)
{
    const std::string dir = vectors_dir() + "/hashes/";
    const VectorFile files[] = {
        {kesta_crypto_sha1_function, "SHA1/SHA1"},       {kesta_crypto_sha224_function, "SHA2/SHA224"},
        {kesta_crypto_sha256_function, "SHA2/SHA256"},   {kesta_crypto_sha384_function, "SHA2/SHA384"},
        {kesta_crypto_sha512_function, "SHA2/SHA512"},
    };
    for (const auto &f : files) {
        run_message_file(f.table(), dir + f.name + "ShortMsg.rsp");
        run_message_file(f.table(), dir + f.name + "LongMsg.rsp");
    }
}

TEST(HashVectors, CavpMonteCarlo)
{
    const std::string dir = vectors_dir() + "/hashes/";
    run_monte(kesta_crypto_sha1_function(), dir + "SHA1/SHA1Monte.rsp");
    run_monte(kesta_crypto_sha224_function(), dir + "SHA2/SHA224Monte.rsp");
    run_monte(kesta_crypto_sha256_function(), dir + "SHA2/SHA256Monte.rsp");
    run_monte(kesta_crypto_sha384_function(), dir + "SHA2/SHA384Monte.rsp");
    run_monte(kesta_crypto_sha512_function(), dir + "SHA2/SHA512Monte.rsp");
}

TEST(HashVectors, Rfc1321AndOscca)
{
    run_message_file(kesta_crypto_md5_function(), vectors_dir() + "/hashes/MD5/rfc-1321.txt");
    run_message_file(kesta_crypto_sm3_function(), vectors_dir() + "/hashes/SM3/oscca.txt");
}

TEST(HashVectors, HmacRfc2202And4231)
{
    const VectorFile files[] = {
        {kesta_crypto_md5_function, "rfc-2202-md5.txt"},       {kesta_crypto_sha1_function, "rfc-2202-sha1.txt"},
        {kesta_crypto_sha224_function, "rfc-4231-sha224.txt"}, {kesta_crypto_sha256_function, "rfc-4231-sha256.txt"},
        {kesta_crypto_sha384_function, "rfc-4231-sha384.txt"}, {kesta_crypto_sha512_function, "rfc-4231-sha512.txt"},
    };
    for (const auto &f : files) {
        int checked = 0;
        for (const auto &r : read_vector_file(vectors_dir() + "/HMAC/" + f.name)) {
            Bytes key = r.bytes("Key"), msg = vector_message(r);
            Bytes out(size_t(f.table()->digest_length));
            int32_t n = int32_t(out.size());
            ASSERT_EQ(kesta_crypto_hmac(f.table(), key.data(), int32_t(key.size()), msg.data(),
                                        int32_t(msg.size()), out.data(), &n),
                      1);
            EXPECT_EQ(to_hex(out), r.text("MD")) << f.name << " line " << r.line;
            ++checked;
        }
        EXPECT_GE(checked, 6) << f.name;
    }
}

TEST(HashHandles, NullAndNegativeArguments)
{
    const kesta_hash_method *t = kesta_crypto_sha256_function();
    unsigned char buf[64] = {0};
    EXPECT_EQ(kesta_crypto_hash_new(nullptr), nullptr);
    EXPECT_EQ(kesta_crypto_hash_gethashlength(nullptr), -1);
    EXPECT_EQ(kesta_crypto_hash_getblocklength(nullptr), -1);
    EXPECT_EQ(kesta_crypto_hmac_gethmaclength(nullptr), -1);
    EXPECT_EQ(kesta_crypto_hash_update(nullptr, buf, 1), 0);
    EXPECT_EQ(kesta_crypto_hash_final(nullptr, buf), 0);
    EXPECT_EQ(kesta_crypto_hmac_final(nullptr, buf), 0);
    EXPECT_EQ(kesta_crypto_hash_reset(nullptr), 0);
    EXPECT_EQ(kesta_crypto_hash_dup(nullptr), nullptr);
    kesta_crypto_hash_free(nullptr);
    kesta_crypto_hmac_free(nullptr);
    EXPECT_EQ(kesta_crypto_hmac_new(nullptr, buf, 1), nullptr);

    kesta_crypto_hash_handle *h = kesta_crypto_hash_new(t);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(kesta_crypto_hash_update(h, buf, -1), 0);
    EXPECT_EQ(kesta_crypto_hash_update(h, nullptr, 1), 0);
    EXPECT_EQ(kesta_crypto_hash_update(h, nullptr, 0), 1);
    EXPECT_EQ(kesta_crypto_hash_final(h, nullptr), 0);
    ASSERT_EQ(kesta_crypto_hash_final(h, buf), 1);
    EXPECT_EQ(to_hex(Bytes(buf, buf + 32)),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    kesta_crypto_hash_free(h);

    int32_t n = 64;
    EXPECT_EQ(kesta_crypto_hash(nullptr, buf, 1, buf, &n), 0);
    EXPECT_EQ(kesta_crypto_hmac(nullptr, buf, 1, buf, 1, buf, &n), 0);
    EXPECT_EQ(kesta_crypto_hmac(t, buf, -1, buf, 1, buf, &n), 0);
    EXPECT_EQ(kesta_crypto_hmac(t, nullptr, 1, buf, 1, buf, &n), 0);
    EXPECT_EQ(kesta_crypto_hmac(t, buf, 1, buf, -1, buf, &n), 0);
    EXPECT_EQ(kesta_crypto_hmac(t, buf, 1, nullptr, 1, buf, &n), 0);
    EXPECT_EQ(kesta_crypto_hmac(t, buf, 1, buf, 1, buf, nullptr), 0);
    EXPECT_EQ(n, 64);
    n = 0;
    EXPECT_EQ(kesta_crypto_hmac(t, nullptr, 0, nullptr, 0, nullptr, &n), 1);
    EXPECT_EQ(n, 32);
    n = 31;
    EXPECT_EQ(kesta_crypto_hmac(t, nullptr, 0, nullptr, 0, buf, &n), 0);
    EXPECT_EQ(n, 31);
}

// The table entries themselves: refusals and the standards' length limits.
TEST(HashTables, EntryRefusalsAndLengthLimits)
{
    using kesta::hash::Ctx32;
    using kesta::hash::Ctx64;
    unsigned char byte = 0x61, out[64];
    for (const Algo &a : kAlgos) {
        const kesta_hash_method *t = a.table();
        void *ctx = t->new_ctx();
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(t->update(ctx, nullptr, 1), 0) << a.name;
        EXPECT_EQ(t->update(ctx, &byte, 0), 0) << a.name;
        EXPECT_EQ(t->update(ctx, &byte, -5), 0) << a.name;
        EXPECT_EQ(t->update(nullptr, &byte, 1), 0) << a.name;
        EXPECT_EQ(t->final(nullptr, out), 0) << a.name;
        EXPECT_EQ(t->final(ctx, nullptr), 0) << a.name;
        EXPECT_EQ(t->dup(nullptr), nullptr) << a.name;
        t->init(nullptr);  // ignored
        t->free_ctx(ctx);
    }
    // 2^61 bytes is the limit of the 64-bit bit count (SHA-1, SHA-256, SM3).
    for (auto fn : {kesta_crypto_sha1_function, kesta_crypto_sha256_function, kesta_crypto_sm3_function}) {
        const kesta_hash_method *t = fn();
        void *ctx = t->new_ctx();
        // The length counter follows the chaining words, buffer and count.
        uint64_t *length = fn == kesta_crypto_sha1_function ? &static_cast<Ctx32<5> *>(ctx)->length
                                                            : &static_cast<Ctx32<8> *>(ctx)->length;
        *length = (uint64_t(1) << 61) - 1;
        EXPECT_EQ(t->update(ctx, &byte, 1), 0);
        EXPECT_EQ(*length, (uint64_t(1) << 61) - 1);  // unchanged
        *length = (uint64_t(1) << 61) - 2;
        EXPECT_EQ(t->update(ctx, &byte, 1), 1);
        t->free_ctx(ctx);
    }
    // SHA-384/512: 2^125 bytes, with the carry into the high half.
    {
        const kesta_hash_method *t = kesta_crypto_sha512_function();
        auto *ctx = static_cast<Ctx64 *>(t->new_ctx());
        ctx->length_high = (uint64_t(1) << 61) - 1;
        ctx->length_low = ~uint64_t(0);
        EXPECT_EQ(t->update(ctx, &byte, 1), 0);
        ctx->length_low = ~uint64_t(0) - 1;
        EXPECT_EQ(t->update(ctx, &byte, 1), 1);
        EXPECT_EQ(ctx->length_low, ~uint64_t(0));
        ctx->length_high = 0;
        EXPECT_EQ(t->update(ctx, &byte, 1), 1);
        EXPECT_EQ(ctx->length_high, 1u);
        EXPECT_EQ(ctx->length_low, 0u);
        t->free_ctx(ctx);
    }
    // MD5's bit count wraps modulo 2^64 as RFC 1321 states.
    {
        const kesta_hash_method *t = kesta_crypto_md5_function();
        auto *ctx = static_cast<Ctx32<4> *>(t->new_ctx());
        unsigned char two[2] = {1, 2};
        ctx->length = ~uint64_t(0) - 7;
        EXPECT_EQ(t->update(ctx, two, 2), 1);
        EXPECT_EQ(ctx->length, 8u);
        t->free_ctx(ctx);
    }
}

TEST(HashTables, DupCopiesTheRunningState)
{
    for (const Algo &a : kAlgos) {
        const kesta_hash_method *t = a.table();
        Bytes msg = pattern(150, 4);
        void *ctx = t->new_ctx();
        ASSERT_EQ(t->update(ctx, msg.data(), 100), 1);
        void *copy = t->dup(ctx);
        ASSERT_NE(copy, nullptr);
        ASSERT_EQ(t->update(copy, msg.data() + 100, 50), 1);
        Bytes out(size_t(a.digest));
        ASSERT_EQ(t->final(copy, out.data()), 1);
        EXPECT_EQ(to_hex(out), to_hex(peer_digest(a, msg))) << a.name;
        ASSERT_EQ(t->final(ctx, out.data()), 1);
        EXPECT_EQ(to_hex(out), to_hex(peer_digest(a, Bytes(msg.begin(), msg.begin() + 100)))) << a.name;
        t->free_ctx(ctx);
        t->free_ctx(copy);
    }
}

INSTANTIATE_TEST_SUITE_P(All, HashAlgoTest, testing::ValuesIn(kHashAlgos), hash_algo_name);

}  // namespace
