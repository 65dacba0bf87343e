// Digest and HMAC filters, driven by hash method tables that wrap libcrypto,
// checked against the RFC 4231 / RFC 2202 vectors and libcrypto's HMAC.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <fstream>
#include <string>
#include <vector>

#include "kesta/util.h"
#include "support/peer.h"

namespace {

using kesta_test::Bytes;
using kesta_test::from_hex;

// Test-only method tables over EVP. The context is an EVP_MD_CTX.
template <const EVP_MD *(*Md)()>
struct EvpMethod {
    static void *new_ctx()
    {
        EVP_MD_CTX *c = EVP_MD_CTX_new();
        if (c && EVP_DigestInit_ex(c, Md(), nullptr) != 1) {
            EVP_MD_CTX_free(c);
            return nullptr;
        }
        return c;
    }
    static void free_ctx(void *c) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(c)); }
    static void init(void *c) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(c), Md(), nullptr); }
    static int update(void *c, const unsigned char *d, int32_t n)
    {
        if (n <= 0) return 0;  // the tables refuse empty updates
        return EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(c), d, size_t(n));
    }
    static int final(void *c, unsigned char *out)
    {
        return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(c), out, nullptr);
    }
    static void *dup(const void *c)
    {
        EVP_MD_CTX *d = EVP_MD_CTX_new();
        if (d && EVP_MD_CTX_copy_ex(d, static_cast<const EVP_MD_CTX *>(c)) != 1) {
            EVP_MD_CTX_free(d);
            return nullptr;
        }
        return d;
    }
    static kesta_hash_method table(int32_t number)
    {
        return {new_ctx, free_ctx, EVP_MD_get_size(Md()), number, init, update, final,
                EVP_MD_get_block_size(Md()), dup};
    }
};

const kesta_hash_method kSha256 = EvpMethod<EVP_sha256>::table(6);
const kesta_hash_method kSha1 = EvpMethod<EVP_sha1>::table(4);

Bytes random_bytes(size_t n)
{
    Bytes b(n);
    if (n) RAND_bytes(b.data(), int(n));
    return b;
}

Bytes evp_digest(const EVP_MD *md, const Bytes &data)
{
    Bytes out(size_t(EVP_MD_get_size(md)));
    EVP_Digest(data.data(), data.size(), out.data(), nullptr, md, nullptr);
    return out;
}

Bytes evp_hmac(const EVP_MD *md, const Bytes &key, const Bytes &data)
{
    Bytes out(size_t(EVP_MD_get_size(md)));
    unsigned int n = 0;
    HMAC(md, key.data(), int(key.size()), data.data(), data.size(), out.data(), &n);
    return out;
}

// A filter on top of a null sink, as the crypto library builds its hash handles.
kesta_stream *on_null(kesta_stream *filter)
{
    kesta_stream *sink = kesta_stream_new_null(nullptr);
    EXPECT_EQ(kesta_stream_push(filter, sink), 1);
    return filter;
}

Bytes finish(kesta_stream *s, int op)
{
    Bytes out(128);
    int32_t length = 0;
    EXPECT_EQ(kesta_stream_ctrl(s, KESTA_CTRL_MD_LENGTH, &length, 0), 1);
    EXPECT_EQ(kesta_stream_ctrl(s, op, out.data(), 0), 1);
    out.resize(size_t(length));
    return out;
}

void write_in_pieces(kesta_stream *s, const Bytes &data, size_t piece)
{
    for (size_t at = 0; at < data.size(); at += piece) {
        int32_t n = int32_t(std::min(piece, data.size() - at));
        ASSERT_EQ(kesta_stream_writen(s, data.data() + at, n), 1);
    }
}

TEST(DigestFilter, PassesBytesThroughAndDigestsThem)
{
    kesta_stream *md = kesta_stream_new_md(&kSha256, nullptr);
    kesta_stream *mem = kesta_stream_new_mem(0);
    ASSERT_TRUE(md && mem);
    EXPECT_EQ(kesta_stream_gettype(md), KESTA_STREAM_TYPE_MD);
    ASSERT_EQ(kesta_stream_push(md, mem), 1);
    Bytes data = random_bytes(5000);
    write_in_pieces(md, data, 333);

    // The bytes arrive below unchanged; controls of the memory stream pass through the filter.
    int32_t size = 0;
    ASSERT_EQ(kesta_stream_ctrl(md, KESTA_CTRL_GET_SIZE, &size, 0), 1);
    ASSERT_EQ(size, 5000);
    Bytes below(5000);
    ASSERT_EQ(kesta_stream_readn(mem, below.data(), 5000), 1);
    EXPECT_EQ(below, data);

    const kesta_hash_method *method = nullptr;
    ASSERT_EQ(kesta_stream_ctrl(md, KESTA_CTRL_MD_METHOD, &method, 0), 1);
    EXPECT_EQ(method, &kSha256);
    EXPECT_EQ(finish(md, KESTA_CTRL_MD_FINAL), evp_digest(EVP_sha256(), data));
    // A finished digest takes nothing more until it is restarted.
    Bytes out(32);
    EXPECT_EQ(kesta_stream_ctrl(md, KESTA_CTRL_MD_FINAL, out.data(), 0), 0);
    EXPECT_EQ(kesta_stream_writen(md, "a", 1), 0);
    ASSERT_EQ(kesta_stream_ctrl(md, KESTA_CTRL_MD_RESET, nullptr, 0), 1);
    EXPECT_EQ(finish(md, KESTA_CTRL_MD_FINAL), evp_digest(EVP_sha256(), {}));
    ASSERT_EQ(kesta_stream_ctrl(md, KESTA_CTRL_MD_RESET, nullptr, 0), 1);
    ASSERT_EQ(kesta_stream_writen(md, "abc", 3), 1);
    EXPECT_EQ(kesta_test::to_hex(finish(md, KESTA_CTRL_MD_FINAL)),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");  // FIPS 180-2 "abc"
    // The HMAC control is not the digest filter's: it goes down and nobody knows it.
    EXPECT_EQ(kesta_stream_ctrl(md, KESTA_CTRL_HMAC_FINAL, out.data(), 0), -2);
    kesta_stream_freeall(md);
}

TEST(DigestFilter, ReadsThroughTheFilterAreDigestedToo)
{
    Bytes data = random_bytes(3000);
    kesta_stream *md = kesta_stream_new_md(&kSha1, nullptr);
    ASSERT_EQ(kesta_stream_push(md, kesta_stream_new_romem(data.data(), int32_t(data.size()), 0)), 1);
    Bytes got(3000);
    ASSERT_EQ(kesta_stream_readn(md, got.data(), 3000), 1);
    EXPECT_EQ(got, data);
    EXPECT_EQ(finish(md, KESTA_CTRL_MD_FINAL), evp_digest(EVP_sha1(), data));
    kesta_stream_freeall(md);
}

TEST(DigestFilter, DuplicateContinuesIndependently)
{
    Bytes a = random_bytes(100), b = random_bytes(70), c = random_bytes(130);
    for (int hmac = 0; hmac < 2; ++hmac) {
        Bytes key = random_bytes(20);
        kesta_stream *orig = on_null(hmac ? kesta_stream_new_hmac(&kSha256, key.data(), 20, nullptr)
                                          : kesta_stream_new_md(&kSha256, nullptr));
        ASSERT_EQ(kesta_stream_writen(orig, a.data(), int32_t(a.size())), 1);
        kesta_stream *copy = kesta_stream_md_dup(orig);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(kesta_stream_next(copy), nullptr);  // not attached to anything
        EXPECT_EQ(kesta_stream_gettype(copy), kesta_stream_gettype(orig));
        on_null(copy);
        ASSERT_EQ(kesta_stream_writen(orig, b.data(), int32_t(b.size())), 1);
        ASSERT_EQ(kesta_stream_writen(copy, c.data(), int32_t(c.size())), 1);
        Bytes ab = a, ac = a;
        ab.insert(ab.end(), b.begin(), b.end());
        ac.insert(ac.end(), c.begin(), c.end());
        int op = hmac ? KESTA_CTRL_HMAC_FINAL : KESTA_CTRL_MD_FINAL;
        EXPECT_EQ(finish(copy, op), hmac ? evp_hmac(EVP_sha256(), key, ac) : evp_digest(EVP_sha256(), ac));
        EXPECT_EQ(finish(orig, op), hmac ? evp_hmac(EVP_sha256(), key, ab) : evp_digest(EVP_sha256(), ab));
        kesta_stream_freeall(orig);
        kesta_stream_freeall(copy);
    }
    // Streams that are not digest or HMAC filters cannot be duplicated.
    kesta_stream *mem = kesta_stream_new_mem(0);
    EXPECT_EQ(kesta_stream_md_dup(mem), nullptr);
    EXPECT_EQ(kesta_stream_md_dup(nullptr), nullptr);
    kesta_stream_free(mem);
}

struct Vector {
    Bytes key, msg, mac;
};

std::vector<Vector> load_vectors(const std::string &name)
{
    std::ifstream in(kesta_test::vectors_dir() + "/HMAC/" + name);
    std::vector<Vector> out;
    Vector v;
    std::string line;
    while (std::getline(in, line)) {
        auto value = [&](const char *prefix) {
            return line.rfind(prefix, 0) == 0 ? from_hex(line.substr(std::string(prefix).size())) : Bytes{};
        };
        if (line.rfind("Key = ", 0) == 0) v.key = value("Key = ");
        else if (line.rfind("Msg = ", 0) == 0) v.msg = value("Msg = ");
        else if (line.rfind("MD = ", 0) == 0) {
            v.mac = value("MD = ");
            out.push_back(v);
        }
    }
    return out;
}

TEST(HmacFilter, RfcVectors)
{
    struct Suite {
        const char *file;
        const kesta_hash_method *method;
        size_t count;
    };
    for (const Suite &suite : {Suite{"rfc-4231-sha256.txt", &kSha256, 6}, Suite{"rfc-2202-sha1.txt", &kSha1, 7}}) {
        std::vector<Vector> vectors = load_vectors(suite.file);
        ASSERT_EQ(vectors.size(), suite.count) << suite.file;
        for (size_t i = 0; i < vectors.size(); ++i) {
            const Vector &v = vectors[i];
            kesta_stream *h =
                on_null(kesta_stream_new_hmac(suite.method, v.key.data(), int32_t(v.key.size()), nullptr));
            EXPECT_EQ(kesta_stream_gettype(h), KESTA_STREAM_TYPE_HMAC);
            write_in_pieces(h, v.msg, 7);
            Bytes mac = finish(h, KESTA_CTRL_HMAC_FINAL);
            mac.resize(v.mac.size());  // RFC 2202 test 5 is truncated
            EXPECT_EQ(mac, v.mac) << suite.file << " case " << i + 1;
            // Restarting gives the same MAC again for the same text.
            ASSERT_EQ(kesta_stream_ctrl(h, KESTA_CTRL_MD_RESET, nullptr, 0), 1);
            write_in_pieces(h, v.msg, 1000);
            mac = finish(h, KESTA_CTRL_HMAC_FINAL);
            mac.resize(v.mac.size());
            EXPECT_EQ(mac, v.mac) << suite.file << " case " << i + 1 << " after restart";
            kesta_stream_freeall(h);
        }
    }
}

TEST(HmacFilter, AgreesWithLibcryptoForEveryKeyLength)
{
    Bytes data = random_bytes(777);
    for (size_t key_length = 0; key_length <= 200; key_length += (key_length < 70 ? 1 : 13)) {
        Bytes key = random_bytes(key_length);
        kesta_stream *h = on_null(kesta_stream_new_hmac(&kSha1, key_length ? key.data() : nullptr,
                                                        int32_t(key_length), nullptr));
        ASSERT_NE(h, nullptr);
        write_in_pieces(h, data, 64);
        EXPECT_EQ(finish(h, KESTA_CTRL_HMAC_FINAL), evp_hmac(EVP_sha1(), key, data)) << key_length;
        Bytes out(32);
        EXPECT_EQ(kesta_stream_ctrl(h, KESTA_CTRL_MD_FINAL, out.data(), 0), -2);  // not a digest filter
        kesta_stream_freeall(h);
    }
}

TEST(DigestFilter, BadArgumentsAndMethods)
{
    kesta_err_ctx *ctx = kesta_err_ctx_new();
    unsigned char key[4] = {};
    EXPECT_EQ(kesta_stream_new_md(nullptr, ctx), nullptr);
    EXPECT_EQ(kesta_stream_new_hmac(nullptr, key, 4, ctx), nullptr);
    EXPECT_EQ(kesta_stream_new_hmac(&kSha256, nullptr, 4, ctx), nullptr);
    EXPECT_EQ(kesta_stream_new_hmac(&kSha256, key, -1, ctx), nullptr);
    kesta_hash_method broken = kSha256;
    broken.update = nullptr;
    EXPECT_EQ(kesta_stream_new_md(&broken, ctx), nullptr);
    kesta_hash_method tiny_block = kSha256;
    tiny_block.block_length = 16;  // shorter than the digest: no RFC 2104 key block
    EXPECT_EQ(kesta_stream_new_hmac(&tiny_block, key, 4, ctx), nullptr);
    const int32_t codes[] = {KESTA_ERR_ARG_MISSING, KESTA_ERR_ARG_MISSING, KESTA_ERR_ARG_MISSING,
                             KESTA_ERR_ARG_RANGE, KESTA_ERR_ARG_RANGE, KESTA_ERR_ARG_RANGE};
    ASSERT_EQ(kesta_err_ctx_count(ctx), 6);
    for (int i = 0; i < 6; ++i) {
        int32_t code = 0;
        kesta_err_ctx_get(ctx, i, nullptr, nullptr, &code, nullptr);
        EXPECT_EQ(code, codes[i]) << i;
    }
    kesta_err_ctx_free(ctx);

    // A filter with nothing below refuses writes; a NULL out buffer refuses the final.
    kesta_stream *md = kesta_stream_new_md(&kSha256, nullptr);
    EXPECT_EQ(kesta_stream_writen(md, "a", 1), 0);
    EXPECT_EQ(kesta_stream_ctrl(md, KESTA_CTRL_MD_FINAL, nullptr, 0), 0);
    EXPECT_EQ(kesta_stream_ctrl(md, KESTA_CTRL_MD_LENGTH, nullptr, 0), 0);
    kesta_stream_free(md);
}

}  // namespace
