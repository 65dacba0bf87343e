// The key-blob readers, the SEC 1 point reader and the DER readers of RSA
// keys and EC signatures. The first input octet chooses the reader, the rest
// is its input. Whatever a reader accepts, the matching writer writes back,
// and the reader gives the same numbers from that.
#include <kesta/crypto.h>

#include "fuzz.h"

#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Numbers handed out by a reader, released with kesta_free.
struct Numbers {
    std::vector<unsigned char *> p;
    std::vector<int32_t> n;
    explicit Numbers(size_t count) : p(count, nullptr), n(count, 0) {}
    ~Numbers()
    {
        for (unsigned char *q : p) kesta_free(q);
    }
    bool operator==(const Numbers &o) const
    {
        if (p.size() != o.p.size()) return false;
        for (size_t i = 0; i < p.size(); ++i)
            if (!fuzz::same(p[i], n[i], o.p[i], o.n[i])) return false;
        return true;
    }
};

// The readers, each with a curve out (left 0 by the RSA readers).
int read_rsa_pub(const unsigned char *b, int32_t len, Numbers &x, int32_t *)
{
    return KestaPKICryptoDecodeRSAPubKey(b, len, &x.p[0], &x.n[0], &x.p[1], &x.n[1]);
}
int read_rsa_pair(const unsigned char *b, int32_t len, Numbers &x, int32_t *)
{
    return KestaPKICryptoDecodeRSAKeyPair(b, len, &x.p[0], &x.n[0], &x.p[1], &x.n[1], &x.p[2], &x.n[2], &x.p[3],
                                          &x.n[3], &x.p[4], &x.n[4], &x.p[5], &x.n[5], &x.p[6], &x.n[6], &x.p[7],
                                          &x.n[7]);
}
int read_ec_pub(const unsigned char *b, int32_t len, Numbers &x, int32_t *curve)
{
    return KestaPKICryptoDecodeECCPubKey(b, len, curve, &x.p[0], &x.n[0], &x.p[1], &x.n[1]);
}
int read_ec_pair(const unsigned char *b, int32_t len, Numbers &x, int32_t *curve)
{
    return KestaPKICryptoDecodeECCKeyPair(b, len, curve, &x.p[0], &x.n[0], &x.p[1], &x.n[1], &x.p[2], &x.n[2]);
}
int read_signature(const unsigned char *b, int32_t len, Numbers &x, int32_t *)
{
    return KestaPKICryptoDecodeECCSignature(b, len, &x.p[0], &x.n[0], &x.p[1], &x.n[1]);
}

// The writers of what the readers give.
int write_rsa_pub(const Numbers &x, int32_t, unsigned char **out, int32_t *n)
{
    return KestaPKICryptoEncodeRSAPubKey(x.p[0], x.n[0], x.p[1], x.n[1], out, n);
}
int write_rsa_pair(const Numbers &x, int32_t, unsigned char **out, int32_t *n)
{
    return KestaPKICryptoEncodeRSAKeyPair(x.p[0], x.n[0], x.p[1], x.n[1], x.p[2], x.n[2], x.p[3], x.n[3], x.p[4],
                                          x.n[4], x.p[5], x.n[5], x.p[6], x.n[6], x.p[7], x.n[7], out, n);
}
int write_ec_pub(const Numbers &x, int32_t curve, unsigned char **out, int32_t *n)
{
    return KestaPKICryptoEncodeECCPubKey(curve, x.p[0], x.n[0], x.p[1], x.n[1], out, n);
}
int write_ec_pair(const Numbers &x, int32_t curve, unsigned char **out, int32_t *n)
{
    return KestaPKICryptoEncodeECCKeyPair(curve, x.p[0], x.n[0], x.p[1], x.n[1], x.p[2], x.n[2], out, n);
}
int write_signature(const Numbers &x, int32_t, unsigned char **out, int32_t *n)
{
    return KestaPKICryptoEncodeECCSignature(x.p[0], x.n[0], x.p[1], x.n[1], out, n);
}

using Reader = int (*)(const unsigned char *, int32_t, Numbers &, int32_t *);
using Writer = int (*)(const Numbers &, int32_t, unsigned char **, int32_t *);

// What the reader accepts, the writer writes back, and the reader reads
// the same numbers (and curve) from that.
void round_trip(size_t count, Reader read, Writer write, const unsigned char *b, int32_t len)
{
    Numbers x(count);
    int32_t curve = 0;
    if (read(b, len, x, &curve) != 1) return;
    unsigned char *out = nullptr;
    int32_t n = 0;
    FUZZ_CHECK(write(x, curve, &out, &n) == 1);
    fuzz::Owned<unsigned char> owned(out);
    Numbers y(count);
    int32_t curve2 = 0;
    FUZZ_CHECK(read(out, n, y, &curve2) == 1 && x == y && curve == curve2);
}

// RSA DER -> blob -> DER -> blob: the second blob equals the first.
template <typename FromDer, typename ToDer>
void rsa_der(const unsigned char *b, int32_t len, FromDer from_der, ToDer to_der)
{
    unsigned char *blob = nullptr;
    int32_t n = 0;
    if (from_der(b, len, &blob, &n) != 1) return;
    fuzz::Owned<unsigned char> first(blob);
    unsigned char *der = nullptr;
    int32_t der_n = 0;
    FUZZ_CHECK(to_der(blob, n, &der, &der_n) == 1);
    fuzz::Owned<unsigned char> owned_der(der);
    unsigned char *blob2 = nullptr;
    int32_t n2 = 0;
    FUZZ_CHECK(from_der(der, der_n, &blob2, &n2) == 1);
    fuzz::Owned<unsigned char> second(blob2);
    FUZZ_CHECK(fuzz::same(blob, n, blob2, n2));
}

// A SEC 1 point on one of the curves, then the signature verifiers that
// read DER signatures with it.
void ec_point(const unsigned char *b, int32_t len)
{
    static const char *const kCurves[] = {"P-256", "P-384", "P-521", "SM2", "secp256k1", "wapi"};
    if (len < 1) return;
    const kesta_ecc_domainparameters *domain = kesta_ecc_newdomainparameters(kCurves[b[0] % 6]);
    FUZZ_CHECK(domain);
    kesta_ecc_pubkey *key = kesta_ecc_newpubkeyfromocts(domain, b + 1, len - 1);
    if (!key) return;
    unsigned char out[256];
    int32_t n = sizeof out;
    FUZZ_CHECK(kesta_ecc_encode_point(kesta_ecc_domainparameters_getbits(domain), key->point, out, &n) == 1);
    kesta_ecc_pubkey *again = kesta_ecc_newpubkeyfromocts(domain, out, n);
    FUZZ_CHECK(again);
    unsigned char out2[256];
    int32_t n2 = sizeof out2;
    FUZZ_CHECK(kesta_ecc_encode_point(kesta_ecc_domainparameters_getbits(domain), again->point, out2, &n2) == 1);
    FUZZ_CHECK(fuzz::same(out, n, out2, n2));
    // A signature cut from the rest of the input is read and (almost surely) refused.
    const unsigned char hash[32] = {1};
    kesta_ecc_ecdsa_verifyhashex(key, hash, sizeof hash, b + 1, len - 1);
    kesta_ecc_sm2_verifyhashex(key, hash, sizeof hash, b + 1, len - 1);
    kesta_ecc_freepubkey(again);
    kesta_ecc_freepubkey(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 16)) return 0;
    fuzz::Input in(data, size);
    const uint8_t which = in.byte();
    const unsigned char *b = in.data();
    const int32_t len = in.size();
    switch (which % 8) {
    case 0: round_trip(2, read_rsa_pub, write_rsa_pub, b, len); break;
    case 1: round_trip(8, read_rsa_pair, write_rsa_pair, b, len); break;
    case 2: round_trip(2, read_ec_pub, write_ec_pub, b, len); break;
    case 3: round_trip(3, read_ec_pair, write_ec_pair, b, len); break;
    case 4: round_trip(2, read_signature, write_signature, b, len); break;
    case 5: rsa_der(b, len, KestaPKICryptoRSAPubKeyFromDER, KestaPKICryptoRSAPubKeyToDER); break;
    case 6: rsa_der(b, len, KestaPKICryptoRSAPrivKeyFromDER, KestaPKICryptoRSAPrivKeyToDER); break;
    case 7: ec_point(b, len); break;
    }
    return 0;
}
