// The message layer's certificate holder (see x509_pubkey_cert.h).
#include "x509_pubkey_cert.h"

#include <kesta/device.h>

#include <cstring>
#include <new>
#include <vector>

#include "cms_common.h"

namespace kesta::msg {

namespace {

// Pairs an algorithm OID with a key kind; kind_of maps any OID not among these six rows to
// kKeyUnknown.
struct KindOid {
    const char *oid;
    int32_t kind;
};
constexpr KindOid kKinds[] = {
    {"1.2.840.113549.1.1.1", kKeyRsa},  {"1.2.840.10040.4.1", kKeyDsa},
    {"1.2.840.10046.2.1", kKeyDh},      {"1.2.840.10045.2.1", kKeyEc},
    {"1.2.840.113549.1.1.7", kKeyRsaOaep}, {"1.2.840.113549.1.1.10", kKeyRsaPss},
};

// oid must not be null, because strcmp reads it; the constructor checks it before calling.
int32_t kind_of(const char *oid)
{
    for (const KindOid &k : kKinds)
        if (std::strcmp(k.oid, oid) == 0) return k.kind;
    return kKeyUnknown;
}

// Frees the label, which is held through a const pointer, and then the structure; a null pointer
// does nothing.
void free_oaep(kesta_pki_oaep_param *params)
{
    if (!params) return;
    kesta_free(const_cast<unsigned char *>(params->label));
    kesta_free(params);
}

}  // namespace

X509PubKeyCert::Parts::~Parts()
{
    kesta_data_blob_free(subject_key_id);
    kesta_bitset_free(key_usage);
    free_oaep(oaep);
    kesta_cert_free(cert);
}

// An empty holder still owns a Parts, so copying and release work the same as for a full one.
X509PubKeyCert::X509PubKeyCert() : parts_(new Parts()) {}

// Duplicates cert, so the caller keeps its own. It reads the subject key id, key usage and key
// kind, plus the OAEP parameters for RSA-OAEP keys. A null cert or a failed duplicate leaves an
// empty holder.
X509PubKeyCert::X509PubKeyCert(KESTA_PKI_CERT *cert) : parts_(new Parts())
{
    // A constructor that throws never runs its destructor, so the catch below deletes Parts
    // itself.
    try {
        parts_->cert = cert ? kesta_cert_dup(cert) : nullptr;
        if (!parts_->cert) return;  // no reference: an empty holder
        KESTA_PKI_CERT *c = parts_->cert;
        // Without extensions, the subject key id and key usage stay null.
        if (kesta_x509pubkeycert_hasexts(c->asn1)) {
            kesta_cert_exts *exts = kesta_cert_getexts(c);
            if (!exts) fail("bad extensions", kErrBadExtensions);
            kesta_cert_ext *skid = kesta_cert_exts_find(exts, "2.5.29.14");
            kesta_cert_ext *ku = kesta_cert_exts_find(exts, "2.5.29.15");
            kesta_cert_exts_free(exts);
            if (skid) {
                parts_->subject_key_id = kesta_cert_ext_tooctetstring(skid);
                kesta_cert_ext_free(skid);
                // ku is freed here because nothing else holds it once this path leaves.
                if (!parts_->subject_key_id) {
                    kesta_cert_ext_free(ku);
                    fail("bad subject keyid extensions", kErrBadSubjectKeyId);
                }
            }
            if (ku) {
                parts_->key_usage = kesta_cert_ext_tobitstring(ku);
                kesta_cert_ext_free(ku);
                if (!parts_->key_usage) fail("bad keyusage extensions", kErrBadKeyUsage);
            }
        }
        // The key's algorithm is read where the certificate keeps it, not
        // copied (it is shared by every copy of the certificate and never
        // changed).
        const kesta_cert_algorithmid *alg = c->pubkey_algorithm;
        const char *oid = kesta_asn1_oid_getstring(
            kesta_x509algoid_getalgo(kesta_x509subjpubkeyinfo_getalgo(kesta_x509pubkeycert_getpubkey(c->asn1))));
        if (!alg || !oid) throw std::bad_alloc();
        parts_->key_kind = kind_of(oid);
        // Points into the duplicated certificate that Parts owns, so it lives exactly as long as
        // Parts.
        parts_->value = c->asn1;
        // OAEP parameters are read only for the OAEP key kind, and only when the algorithm carries
        // them. Otherwise oaep stays null and oaep_params_copy returns nullptr.
        if (parts_->key_kind == kKeyRsaOaep && kesta_cert_algorithmid_hasparams(alg)) {
            parts_->oaep = kesta_cert_algorithmid_getoaepparams(alg);
            if (!parts_->oaep) fail("bad rsa oaep param", kErrBadOaepParam);
        }
    } catch (...) {
        delete parts_;
        throw;
    }
}

// Shares Parts with other and counts the new holder atomically, so copies are cheap and all share
// one certificate.
X509PubKeyCert::X509PubKeyCert(const X509PubKeyCert &other) noexcept : parts_(other.parts_)
{
    kesta_atomic_inc(&parts_->count);
}

X509PubKeyCert &X509PubKeyCert::operator=(const X509PubKeyCert &other) noexcept
{
    // Self-assignment returns early; otherwise release could delete Parts before the increment
    // reads it.
    if (parts_ == other.parts_) return *this;
    release();
    parts_ = other.parts_;
    kesta_atomic_inc(&parts_->count);
    return *this;
}

X509PubKeyCert::~X509PubKeyCert() { release(); }

void X509PubKeyCert::release() noexcept
{
    // Only the holder whose decrement reaches zero deletes Parts.
    if (kesta_atomic_dec_and_test(&parts_->count)) delete parts_;
}

kesta_data_blob *X509PubKeyCert::subject_key_id_copy() const
{
    // Returns a new blob, or nullptr when the certificate has no subject key id.
    const kesta_data_blob *id = parts_->subject_key_id;
    return id ? kesta_data_blob_new(id->data, id->length) : nullptr;
}

bool X509PubKeyCert::valid_now() const
{
    // An empty holder is never valid. The certificate is checked against the current UTC time, and
    // only a library result of 1 counts.
    if (empty()) return false;
    kesta_time *now = kesta_time_nowutctime();
    if (!now) fail("get current time fail", kErrNoCurrentTime);
    bool valid = kesta_cert_isinvalidity(parts_->cert, now) == 1;
    kesta_time_free(now);
    return valid;
}

kesta_pki_oaep_param *X509PubKeyCert::oaep_params_copy() const
{
    const kesta_pki_oaep_param *p = parts_->oaep;
    if (!p) return nullptr;
    // Deep copy: the fields are copied by value, then the label gets its own buffer so the copy
    // can be freed apart from the holder's. A label_length of 0 or less leaves label null.
    auto *copy = static_cast<kesta_pki_oaep_param *>(KESTA_MALLOC(sizeof(kesta_pki_oaep_param)));
    if (!copy) throw std::bad_alloc();
    *copy = *p;
    copy->label = nullptr;
    if (p->label_length > 0) {
        auto *label = static_cast<unsigned char *>(KESTA_MALLOC(size_t(p->label_length)));
        if (!label) {
            kesta_free(copy);
            throw std::bad_alloc();
        }
        std::memcpy(label, p->label, size_t(p->label_length));
        copy->label = label;
    }
    return copy;
}

kesta_data_blob *X509PubKeyCert::rsa_encrypt_key(bool oaep, const kesta_pki_oaep_param *params,
                                                 const unsigned char *key, int32_t key_length) const
{
    // Only RSA and RSA-OAEP keys are handled; any other kind gives nullptr.
    if (parts_->key_kind != kKeyRsa && parts_->key_kind != kKeyRsaOaep) return nullptr;
    kesta_crypto_rsakey *rsa = kesta_cert_pubkey_torsapubkey(parts_->cert->pubkey);
    if (!rsa) return nullptr;
    kesta_data_blob *out = nullptr;
    kesta_crypto_rsactx *ctx =
        kesta_crypto_rsactx_new(rsa, oaep ? KESTA_RSACTX_ENCRYPT_OAEP : KESTA_RSACTX_ENCRYPT_PKCS1,
                                oaep ? params : nullptr);
    int32_t k = 0;
    // Works in two passes. A null buffer first asks for the output size k; the second call fills a
    // k-byte buffer and reports the length actually produced.
    if (ctx && kesta_crypto_rsa_encrypt(ctx, key, key_length, nullptr, &k) == 1 && k > 0) {
        std::vector<unsigned char> buffer(size_t(k), 0);
        int32_t produced = k;
        if (kesta_crypto_rsa_encrypt(ctx, key, key_length, buffer.data(), &produced) == 1)
            out = kesta_data_blob_new(buffer.data(), produced);
    }
    kesta_crypto_rsactx_free(ctx);
    kesta_crypto_rsakey_free(rsa);
    return out;
}

// Encrypts key with SM2 and re-encodes the raw output as an SM2Cipher of X, Y, hash and C2. The
// raw output is read as 0x04, then X and Y of n bytes each, then C2, then a 32-byte hash at the
// end.
kesta_data_blob *X509PubKeyCert::sm2_encrypt_key(const unsigned char *key, int32_t key_length) const
{
    if (parts_->key_kind != kKeyEc) return nullptr;
    KESTA_PKI_PUBLICKEY pub = kesta_pki_cert_getusablepublickey(parts_->cert, KESTA_PKI_CERT_PURPOSE_ENCRYPT, 1);
    if (!pub) return nullptr;
    unsigned char *raw = nullptr;
    int32_t raw_length = 0;
    int32_t rc = KestaPKICryptoPublicKeyEncrypt(pub, KESTA_PKI_ENC_SM2, nullptr, key, key_length, &raw, &raw_length);
    int32_t bits = KestaPKICryptoGetPublicKeyBits(pub);
    KestaPKICryptoFreePublicKey(pub);
    // Without a bit length no coordinate length can be formed: no result.
    if (rc != KESTA_PKI_OK || bits <= 0) {
        KestaPKICryptoFreeMemory(raw);
        return nullptr;
    }
    // n is the coordinate length in bytes. A 256-bit key gives n = 32, so a raw output of 113
    // bytes gives c2_length = 113 - 64 - 33 = 16.
    int32_t n = (bits + 7) / 8;
    kesta_data_blob *out = nullptr;
    // Output shorter than the point plus the hash, or not starting with 0x04, yields nullptr.
    if (raw_length >= 2 * n + 33 && raw[0] == 0x04) {
        const unsigned char *x = raw + 1, *y = raw + 1 + n, *c2 = raw + 1 + 2 * n;
        int32_t c2_length = raw_length - 2 * n - 33;
        const unsigned char *hash = raw + raw_length - 32;
        Asn1Value xi(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_unsigned_integer_new(x, n));
        Asn1Value yi(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_unsigned_integer_new(y, n));
        Asn1Value h(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(hash, 32));
        Asn1Value c(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(c2, c2_length));
        if (xi && yi && h && c) {
            Asn1Value cipher(KESTA_ASN1_TYPE_SM2CIPHER,
                             kesta_sm2cipher_new(xi.as<kesta_asn1_integer>(), yi.as<kesta_asn1_integer>(),
                                                 h.as<kesta_asn1_octetstring>(), c.as<kesta_asn1_octetstring>()));
            if (cipher) out = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_SM2CIPHER, cipher.as());
        }
    }
    KestaPKICryptoFreeMemory(raw);
    return out;
}

}  // namespace kesta::msg
