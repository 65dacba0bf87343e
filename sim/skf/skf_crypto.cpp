/*
 * Wraps libcrypto for the simulated token. Keys move between libcrypto objects, unencrypted PKCS
 * #8 PEM and the fixed-size GM/T blobs, whose big-endian numbers sit right-aligned in wider
 * fields. SM2 signatures and ciphertexts come from libcrypto as DER and are taken apart into r/s
 * and C1/C3/C2 fields; decryption rebuilds the DER from a blob. RSA operations run with padding
 * fixed by the caller. The file also computes the SM2 Z value and maps SGD cipher ids to libcrypto
 * ciphers and keys, using one SM2 group that is built on first use and freed when the library is
 * unloaded.
 */
#include "skf_crypto.h"

#include <mutex>

#include <cstring>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

namespace skfsim {

namespace {

// Clears the number before freeing it, since private scalars pass through these holders.
struct BnFree {
    void operator()(BIGNUM *b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct PctxFree {
    void operator()(EVP_PKEY_CTX *c) const { EVP_PKEY_CTX_free(c); }
};
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

// Null when the key lacks the named parameter, for example an RSA key asked for an EC coordinate.
Bn get_bn(EVP_PKEY *k, const char *name)
{
    BIGNUM *b = nullptr;
    if (!EVP_PKEY_get_bn_param(k, name, &b)) return nullptr;
    return Bn(b);
}

// Zeroes the whole field and writes the number in its last `used` bytes. With width 64 and used
// 32, bytes 0 to 31 stay zero and the value fills bytes 32 to 63. It is false when the number
// needs more than `used` bytes.
bool put_right(const BIGNUM *b, unsigned char *field, size_t width, size_t used)
{
    std::memset(field, 0, width);
    return BN_bn2binpad(b, field + width - used, static_cast<int>(used)) == static_cast<int>(used);
}

// DER writers for the SM2Cipher SEQUENCE of GM/T 0009.
void der_len(Bytes &out, size_t n)
{
    // Short form below 0x80. One length byte after 0x81 up to 255. Otherwise two bytes after 0x82,
    // so a length of 300 is written as 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n < 0x100) {
        out.push_back(0x81);
        out.push_back(static_cast<unsigned char>(n));
    } else {
        out.push_back(0x82);
        out.push_back(static_cast<unsigned char>(n >> 8));
        out.push_back(static_cast<unsigned char>(n));
    }
}

// Appends tag, length and value. Calls can be nested by wrapping a finished body, as the SM2Cipher
// SEQUENCE is built.
void der_tlv(Bytes &out, unsigned char tag, const Bytes &v)
{
    out.push_back(tag);
    der_len(out, v.size());
    out.insert(out.end(), v.begin(), v.end());
}

// Drops leading zero bytes but keeps at least one, then adds a 0x00 when the top bit is set so the
// INTEGER stays positive. For example 00 00 9A 01 becomes 00 9A 01. It reads *p, so n must be at
// least 1.
Bytes der_uint(const unsigned char *p, size_t n)
{
    while (n > 1 && *p == 0) ++p, --n;
    Bytes v;
    if (*p & 0x80) v.push_back(0);
    v.insert(v.end(), p, p + n);
    return v;
}

// Reads a DER TLV at *p; returns the value bounds.
bool der_read(const unsigned char *&p, const unsigned char *end, unsigned char tag, const unsigned char *&v,
              size_t &n)
{
    // Needs at least a tag and a length byte, and the expected tag.
    if (end - p < 2 || *p != tag) return false;
    ++p;
    size_t len = *p++;
    // Long form with one or two length bytes only; 30 81 90 gives a length of 144.
    if (len & 0x80) {
        int k = len & 0x7f;
        if (k < 1 || k > 2 || end - p < k) return false;
        len = 0;
        while (k--) len = (len << 8) | *p++;
    }
    // The value must lie wholly before end. On success p points past the whole TLV, so calls can
    // read a SEQUENCE's members one after another.
    if (static_cast<size_t>(end - p) < len) return false;
    v = p;
    n = len;
    p += len;
    return true;
}

// Made once and released when the library is unloaded: drivers load and
// unload the token library with their own lifetime.
EC_GROUP *g_sm2_group = nullptr;
std::once_flag g_sm2_group_once;

// call_once builds the group exactly once even when threads race, and every later call returns the
// same pointer, which is null if building failed.
const EC_GROUP *sm2_group()
{
    std::call_once(g_sm2_group_once, [] { g_sm2_group = EC_GROUP_new_by_curve_name(NID_sm2); });
    return g_sm2_group;
}

// Runs when the shared library is unloaded, so repeated load and unload cycles do not leak the
// group.
__attribute__((destructor)) void free_sm2_group()
{
    EC_GROUP_free(g_sm2_group);
    g_sm2_group = nullptr;
}

// Turns the builder's contents into params and imports them as a key of the named type.
// `selection` chooses public-only or full key pair. The params are freed on every path, and the
// result is null on any failure.
Pkey from_params(const char *type, OSSL_PARAM_BLD *bld, int selection)
{
    OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
    Pctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    EVP_PKEY *k = nullptr;
    bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
              EVP_PKEY_fromdata(ctx.get(), &k, selection, params) > 0;
    OSSL_PARAM_free(params);
    return ok ? Pkey(k) : nullptr;
}

}  // namespace

bool is_sm2(EVP_PKEY *k)
{
    // Any EC key is taken as SM2 here, as well as keys libcrypto types as SM2.
    return k && (EVP_PKEY_is_a(k, "SM2") || EVP_PKEY_is_a(k, "EC"));
}

bool is_rsa(EVP_PKEY *k)
{
    return k && EVP_PKEY_is_a(k, "RSA");
}

Pkey load_private_pem(const Bytes &pem)
{
    // No passphrase is given, so only unencrypted PEM loads; a parse failure gives null.
    BIO *bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY *k = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    return Pkey(k);
}

Bytes save_private_pem(EVP_PKEY *k)
{
    Bytes out;
    BIO *bio = BIO_new(BIO_s_mem());
    // Writes unencrypted PKCS #8. On failure the result is empty, which store_key treats as an
    // error.
    if (bio && PEM_write_bio_PKCS8PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr)) {
        char *p = nullptr;
        long n = BIO_get_mem_data(bio, &p);
        out.assign(p, p + n);
    }
    BIO_free(bio);
    return out;
}

Pkey generate_sm2()
{
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
}

Pkey generate_rsa(unsigned bits)
{
    return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

Pkey sm2_from_scalar(const unsigned char scalar[32])
{
    Bn d(BN_bin2bn(scalar, 32, nullptr));
    const EC_GROUP *g = sm2_group();
    // The scalar must lie in [1, order-1]; zero or a value at or above the group order gives null.
    if (!d || !g || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(g)) >= 0) return nullptr;
    EC_POINT *q = EC_POINT_new(g);
    unsigned char pub[65];
    // Q = d·G, encoded uncompressed as 04 || X || Y, which is 65 bytes for a 256-bit curve.
    bool ok = q && EC_POINT_mul(g, q, d.get(), nullptr, nullptr, nullptr) &&
              EC_POINT_point2oct(g, q, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr) == 65;
    EC_POINT_free(q);
    if (!ok) return nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    Pkey k;
    if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d.get()) &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub))
        k = from_params("SM2", bld, EVP_PKEY_KEYPAIR);
    OSSL_PARAM_BLD_free(bld);
    return k;
}

bool sm2_public_blob(EVP_PKEY *k, ECCPUBLICKEYBLOB &blob)
{
    Bn x = get_bn(k, OSSL_PKEY_PARAM_EC_PUB_X), y = get_bn(k, OSSL_PKEY_PARAM_EC_PUB_Y);
    std::memset(&blob, 0, sizeof blob);
    // BitLen is always 256; each coordinate fills the last 32 of its 64 bytes.
    blob.BitLen = 256;
    return x && y && put_right(x.get(), blob.XCoordinate, 64, 32) && put_right(y.get(), blob.YCoordinate, 64, 32);
}

bool rsa_public_blob(EVP_PKEY *k, RSAPUBLICKEYBLOB &blob)
{
    Bn n = get_bn(k, OSSL_PKEY_PARAM_RSA_N), e = get_bn(k, OSSL_PKEY_PARAM_RSA_E);
    std::memset(&blob, 0, sizeof blob);
    // The exponent must fit the 4-byte field: 65537 becomes 00 01 00 01.
    if (!n || !e || BN_num_bytes(e.get()) > 4) return false;
    blob.AlgID = SGD_RSA;
    // BitLen comes from the modulus itself, so a 2048-bit key answers 2048 and its 256 bytes fill
    // the field's tail.
    blob.BitLen = static_cast<ULONG>(BN_num_bits(n.get()));
    size_t used = static_cast<size_t>(BN_num_bytes(n.get()));
    return put_right(n.get(), blob.Modulus, sizeof blob.Modulus, used) &&
           put_right(e.get(), blob.PublicExponent, 4, 4);
}

Pkey sm2_from_blob(const ECCPUBLICKEYBLOB &blob)
{
    // Only 256-bit blobs, with zero in the first 32 bytes of each coordinate field, are accepted.
    if (blob.BitLen != 256) return nullptr;
    // Right-aligned: the unused leading half of each field is zero.
    for (int i = 0; i < 32; ++i)
        if (blob.XCoordinate[i] || blob.YCoordinate[i]) return nullptr;
    unsigned char pub[65];
    pub[0] = 4;
    std::memcpy(pub + 1, blob.XCoordinate + 32, 32);
    std::memcpy(pub + 33, blob.YCoordinate + 32, 32);
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    Pkey k;
    if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0) &&
        OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub))
        k = from_params("SM2", bld, EVP_PKEY_PUBLIC_KEY);
    OSSL_PARAM_BLD_free(bld);
    if (k) {
        // fromdata does not check that the point is on the curve.
        Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
        if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) return nullptr;
    }
    return k;
}

Pkey rsa_from_blob(const RSAPUBLICKEYBLOB &blob)
{
    // Accepts 1024- or 2048-bit moduli only. The bytes ahead of the modulus must be zero.
    if (blob.AlgID != SGD_RSA || (blob.BitLen != 1024 && blob.BitLen != 2048)) return nullptr;
    size_t bytes = blob.BitLen / 8;
    for (size_t i = 0; i < sizeof blob.Modulus - bytes; ++i)
        if (blob.Modulus[i]) return nullptr;
    Bn n(BN_bin2bn(blob.Modulus + sizeof blob.Modulus - bytes, static_cast<int>(bytes), nullptr));
    Bn e(BN_bin2bn(blob.PublicExponent, 4, nullptr));
    // The modulus must really have BitLen bits, so a 2048-bit blob whose top byte is zero is
    // refused; a zero exponent is refused too.
    if (!n || !e || BN_num_bits(n.get()) != static_cast<int>(blob.BitLen) || BN_is_zero(e.get())) return nullptr;
    OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
    Pkey k;
    if (bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) &&
        OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()))
        k = from_params("RSA", bld, EVP_PKEY_PUBLIC_KEY);
    OSSL_PARAM_BLD_free(bld);
    return k;
}

bool sm2_sign(EVP_PKEY *k, const unsigned char *e, size_t len, ECCSIGNATUREBLOB &sig)
{
    Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    unsigned char der[80];
    size_t n = sizeof der;
    // libcrypto returns SEQUENCE { INTEGER r, INTEGER s }; 80 bytes holds it for a 256-bit curve.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || EVP_PKEY_sign(ctx.get(), der, &n, e, len) <= 0) return false;
    const unsigned char *p = der, *end = der + n, *seq, *r, *s;
    size_t seqn, rn, sn;
    if (!der_read(p, end, 0x30, seq, seqn)) return false;
    p = seq;
    end = seq + seqn;
    // r and s are read in turn from inside the SEQUENCE.
    if (!der_read(p, end, 0x02, r, rn) || !der_read(p, end, 0x02, s, sn)) return false;
    while (rn > 32 && *r == 0) ++r, --rn;
    while (sn > 32 && *s == 0) ++s, --sn;
    // After the sign bytes are dropped, a value longer than 32 bytes cannot fit the blob.
    if (rn > 32 || sn > 32) return false;
    std::memset(&sig, 0, sizeof sig);
    // r and s are right-aligned in their 64-byte fields over a zeroed signature.
    std::memcpy(sig.r + 64 - rn, r, rn);
    std::memcpy(sig.s + 64 - sn, s, sn);
    return true;
}

bool sm2_decrypt(EVP_PKEY *k, const ECCCIPHERBLOB *blob, Bytes &plain)
{
    // Coordinates longer than 32 bytes are refused, as in sm2_from_blob.
    for (int i = 0; i < 32; ++i)
        if (blob->XCoordinate[i] || blob->YCoordinate[i]) return false;
    Bytes body, seq;
    // Rebuilds the DER SM2Cipher SEQUENCE from the blob: x and y as INTEGERs, then the 32-byte
    // hash and CipherLen bytes of cipher as OCTET STRINGs. The bytes are read as given, so the
    // caller must make sure the blob holds CipherLen bytes of cipher.
    der_tlv(body, 0x02, der_uint(blob->XCoordinate + 32, 32));
    der_tlv(body, 0x02, der_uint(blob->YCoordinate + 32, 32));
    der_tlv(body, 0x04, Bytes(blob->HASH, blob->HASH + 32));
    der_tlv(body, 0x04, Bytes(blob->Cipher, blob->Cipher + blob->CipherLen));
    der_tlv(seq, 0x30, body);
    Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    size_t n = 0;
    // The first call only asks for the plaintext size. The second decrypts, and n then gives the
    // true length that the vector is cut to.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &n, seq.data(), seq.size()) <= 0)
        return false;
    plain.assign(n, 0);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, seq.data(), seq.size()) <= 0) return false;
    plain.resize(n);
    return true;
}

bool sm2_encrypt(EVP_PKEY *k, const unsigned char *in, size_t len, Bytes &blob)
{
    Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    size_t n = 0;
    // Two calls again: size first, then the DER ciphertext itself.
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, len) <= 0)
        return false;
    Bytes der(n);
    if (EVP_PKEY_encrypt(ctx.get(), der.data(), &n, in, len) <= 0) return false;
    const unsigned char *p = der.data(), *end = der.data() + n, *seq, *x, *y, *h, *c;
    size_t seqn, xn, yn, hn, cn;
    if (!der_read(p, end, 0x30, seq, seqn)) return false;
    p = seq;
    end = seq + seqn;
    // The four fields are read in SM2Cipher order; the hash must be 32 bytes to fit HASH.
    if (!der_read(p, end, 0x02, x, xn) || !der_read(p, end, 0x02, y, yn) || !der_read(p, end, 0x04, h, hn) ||
        !der_read(p, end, 0x04, c, cn) || hn != 32)
        return false;
    while (xn > 32 && *x == 0) ++x, --xn;
    while (yn > 32 && *y == 0) ++y, --yn;
    if (xn > 32 || yn > 32) return false;
    // The blob is the fixed header followed by cn cipher bytes, zero-filled so the coordinates can
    // be right-aligned in it.
    blob.assign(ECCCIPHERBLOB_HEADER_LEN + cn, 0);
    auto *b = reinterpret_cast<ECCCIPHERBLOB *>(blob.data());
    std::memcpy(b->XCoordinate + 64 - xn, x, xn);
    std::memcpy(b->YCoordinate + 64 - yn, y, yn);
    std::memcpy(b->HASH, h, 32);
    b->CipherLen = static_cast<ULONG>(cn);
    std::memcpy(blob.data() + ECCCIPHERBLOB_HEADER_LEN, c, cn);
    return true;
}

static bool rsa_op(EVP_PKEY *k, bool sign, bool encrypt, int padding, const unsigned char *in, size_t len,
                   Bytes &out)
{
    Pctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k, nullptr));
    if (!ctx) return false;
    int init = sign ? EVP_PKEY_sign_init(ctx.get())
                    : (encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get()));
    if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) <= 0) return false;
    // The output starts at the modulus size and is cut to the length libcrypto reports.
    size_t n = rsa_size(k);
    out.assign(n, 0);
    int rc = sign ? EVP_PKEY_sign(ctx.get(), out.data(), &n, in, len)
                  : (encrypt ? EVP_PKEY_encrypt(ctx.get(), out.data(), &n, in, len)
                             : EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in, len));
    if (rc <= 0) return false;
    out.resize(n);
    return true;
}

bool rsa_sign(EVP_PKEY *k, const unsigned char *in, size_t len, Bytes &sig)
{
    return rsa_op(k, true, false, RSA_PKCS1_PADDING, in, len, sig);
}

bool rsa_decrypt_pkcs1(EVP_PKEY *k, const unsigned char *in, size_t len, Bytes &out)
{
    return rsa_op(k, false, false, RSA_PKCS1_PADDING, in, len, out);
}

bool rsa_encrypt_pkcs1(EVP_PKEY *k, const unsigned char *in, size_t len, Bytes &out)
{
    return rsa_op(k, false, true, RSA_PKCS1_PADDING, in, len, out);
}

bool rsa_raw_private(EVP_PKEY *k, const unsigned char *in, size_t len, Bytes &out)
{
    return rsa_op(k, false, false, RSA_NO_PADDING, in, len, out);
}

size_t rsa_size(EVP_PKEY *k)
{
    return static_cast<size_t>(EVP_PKEY_get_size(k));
}

bool sm2_z(const ECCPUBLICKEYBLOB &pub, const unsigned char *id, size_t idlen, unsigned char z[32])
{
    const EC_GROUP *g = sm2_group();
    // idlen is capped at 8191 so ENTL, the ID length in bits, fits two bytes: 8191 × 8 = 65528.
    if (!g || idlen > 8191 || pub.BitLen != 256) return false;
    Bn a(BN_new()), b(BN_new()), gx(BN_new()), gy(BN_new());
    // Holds a, b, xG, yG, xA and yA, 32 bytes each, in hash order.
    unsigned char buf[6 * 32];
    if (!a || !b || !gx || !gy || !EC_GROUP_get_curve(g, nullptr, a.get(), b.get(), nullptr) ||
        !EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), gx.get(), gy.get(), nullptr) ||
        !put_right(a.get(), buf, 32, 32) || !put_right(b.get(), buf + 32, 32, 32) ||
        !put_right(gx.get(), buf + 64, 32, 32) || !put_right(gy.get(), buf + 96, 32, 32))
        return false;
    std::memcpy(buf + 128, pub.XCoordinate + 32, 32);
    std::memcpy(buf + 160, pub.YCoordinate + 32, 32);
    // ENTL is big-endian; a 16-byte ID gives 128 bits, stored as 00 80.
    unsigned char entl[2] = {static_cast<unsigned char>((idlen * 8) >> 8), static_cast<unsigned char>(idlen * 8)};
    MdCtx md(EVP_MD_CTX_new());
    unsigned int n = 0;
    return md && EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) && EVP_DigestUpdate(md.get(), entl, 2) &&
           EVP_DigestUpdate(md.get(), id, idlen) && EVP_DigestUpdate(md.get(), buf, sizeof buf) &&
           EVP_DigestFinal_ex(md.get(), z, &n) && n == 32;
}

// SM1 and SSF33 map to AES-128 in the same mode; ids not listed give null, and callers take null
// as unsupported.
const EVP_CIPHER *block_cipher(ULONG alg)
{
    switch (alg) {
    case SGD_SMS4_ECB: return EVP_sm4_ecb();
    case SGD_SMS4_CBC: return EVP_sm4_cbc();
    case SGD_SM1_ECB:
    case SGD_SSF33_ECB: return EVP_aes_128_ecb();
    case SGD_SM1_CBC:
    case SGD_SSF33_CBC: return EVP_aes_128_cbc();
    default: return nullptr;
    }
}

bool is_cbc(ULONG alg)
{
    return alg == SGD_SMS4_CBC || alg == SGD_SM1_CBC || alg == SGD_SSF33_CBC;
}

bool cipher_key(ULONG alg, const unsigned char key[16], unsigned char out[16])
{
    const char *name = nullptr;
    if (alg == SGD_SM1_ECB || alg == SGD_SM1_CBC) name = "SM1";
    if (alg == SGD_SSF33_ECB || alg == SGD_SSF33_CBC) name = "SSF33";
    // SM4 keys pass through unchanged.
    if (!name) {
        std::memcpy(out, key, 16);
        return true;
    }
    unsigned char digest[32];
    unsigned int n = 0;
    MdCtx md(EVP_MD_CTX_new());
    bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sm3(), nullptr) &&
              EVP_DigestUpdate(md.get(), name, std::strlen(name)) && EVP_DigestUpdate(md.get(), key, 16) &&
              EVP_DigestFinal_ex(md.get(), digest, &n);
    // Only the first 16 bytes of the digest become the key; the full digest is wiped afterwards.
    std::memcpy(out, digest, 16);
    OPENSSL_cleanse(digest, sizeof digest);
    return ok;
}

bool random_bytes(unsigned char *out, size_t len)
{
    // A zero length succeeds without calling the generator.
    return len == 0 || RAND_bytes(out, static_cast<int>(len)) == 1;
}

}  // namespace skfsim
