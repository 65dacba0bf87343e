// The integrity check of driver libraries: the library file must carry a
// signature (SHA-256 with RSA, PKCS #1 v1.5) by the key of the certificate
// built into this library. The check reads the very descriptor that the
// loader then loads, so the file cannot be swapped between the two.
#include "devices.h"

#include <kesta/asn1.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The certificate of the build's driver-signing key (made with the build).
extern "C" const unsigned char kesta_driver_certificate[];
extern "C" const int32_t kesta_driver_certificate_length;

namespace kesta::devices {

namespace {

constexpr int32_t kChunk = 2048;
constexpr int32_t kSha256WithRsa = 7;  // PKCS #1 v1.5 verification with a SHA-256 DigestInfo
const char kKeyUsage[] = "2.5.29.15";

// The certificate's key usage allows digital signatures (bit 0); a
// certificate without a readable key usage does not.
bool allows_signatures(const kesta_x509pubkeycert *cert)
{
    kesta_asn1_list *extensions = kesta_x509pubkeycert_getexts(cert);
    for (int32_t i = 0; i < kesta_asn1_list_getsize(extensions); ++i) {
        void *item = nullptr;
        if (!kesta_asn1_list_get(extensions, i, &item)) return false;
        auto *ext = static_cast<kesta_x509extension *>(item);
        const char *id = kesta_asn1_oid_getstring(kesta_x509extension_getid(ext));
        if (!id || std::strcmp(id, kKeyUsage) != 0) continue;
        kesta_data_blob *value = kesta_asn1_octetstring_getblob(kesta_x509extension_getvalue(ext));
        if (!value) return false;
        void *bits = nullptr;
        bool ok = kesta_asn1_mem_decode(value->data, value->length, KESTA_ASN1_TYPE_BITSTRING, &bits) ==
                      value->length &&
                  kesta_asn1_bitstring_getbit(static_cast<kesta_asn1_bitstring *>(bits), 0) == 1;
        kesta_asn1_value_free(KESTA_ASN1_TYPE_BITSTRING, bits);
        kesta_data_blob_free(value);
        return ok;
    }
    return false;
}

// The RSA key of a SubjectPublicKeyInfo whose BIT STRING holds an RSAPublicKey.
kesta_crypto_rsakey *rsa_key(const kesta_x509subjpubkeyinfo *info)
{
    kesta_asn1_bitstring *bits = kesta_x509subjpubkeyinfo_getpubkey(info);
    int32_t unused = 0;
    int32_t length = kesta_asn1_bitstring_getlength(bits);
    if (length <= 0 || !kesta_asn1_bitstring_getunusedbits(bits, &unused) || unused != 0) return nullptr;
    std::vector<unsigned char> der(static_cast<size_t>(length));
    if (!kesta_asn1_bitstring_getall(bits, der.data())) return nullptr;
    unsigned char *blob = nullptr, *n = nullptr, *e = nullptr;
    int32_t blob_length = 0, n_length = 0, e_length = 0;
    kesta_crypto_rsakey *key = nullptr;
    if (KestaPKICryptoRSAPubKeyFromDER(der.data(), length, &blob, &blob_length) == 1 &&
        KestaPKICryptoDecodeRSAPubKey(blob, blob_length, &n, &n_length, &e, &e_length) == 1) {
        kesta_biginteger *bn = kesta_biginteger_newunsigneddata(n, n_length);
        kesta_biginteger *be = kesta_biginteger_newunsigneddata(e, e_length);
        if (bn && be) key = kesta_crypto_rsakey_new(bn, be);
        kesta_biginteger_free(bn);
        kesta_biginteger_free(be);
    }
    kesta_free(blob);
    kesta_free(n);
    kesta_free(e);
    return key;
}

// A library file nobody but root or this user could have changed.
bool trusted_file(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
    return st.st_uid == 0 || st.st_uid == geteuid();
}

bool verify_file(int fd, const std::vector<unsigned char> &signature)
{
    kesta_crypto_rsakey *key = DriverSigningKey();
    if (!key) return false;
    kesta_crypto_rsactx *ctx = kesta_crypto_rsactx_new(key, kSha256WithRsa, nullptr);
    kesta_crypto_rsakey_free(key);
    if (!ctx) return false;
    bool ok = kesta_crypto_rsa_verify_init(ctx) == 1;
    unsigned char buf[kChunk];
    off_t offset = 0;
    while (ok) {
        ssize_t n = pread(fd, buf, sizeof buf, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        ok = kesta_crypto_rsa_verify_update(ctx, buf, int32_t(n)) == 1;
        offset += n;
    }
    ok = ok && kesta_crypto_rsa_verify_final(ctx, signature.data(), int32_t(signature.size())) == 1;
    kesta_crypto_rsactx_free(ctx);
    return ok;
}

}  // namespace

kesta_crypto_rsakey *DriverSigningKey()
{
    kesta_x509pubkeycert *cert =
        kesta_x509pubkeycert_new(kesta_driver_certificate, kesta_driver_certificate_length, nullptr);
    if (!cert) return nullptr;
    kesta_crypto_rsakey *key = allows_signatures(cert) ? rsa_key(kesta_x509pubkeycert_getpubkey(cert)) : nullptr;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_X509PUBKEYCERT, cert);
    return key;
}

int OpenVerifiedDriver(const DeviceEntry &entry)
{
    const std::string &path = entry.library_path;
    if (entry.signature.empty() || path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
        return -1;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    if (!trusted_file(fd) || !verify_file(fd, entry.signature)) {
        close(fd);
        return -1;
    }
    return fd;
}

int CheckDriverFile(const DeviceEntry &entry)
{
    int fd = OpenVerifiedDriver(entry);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

}  // namespace kesta::devices
