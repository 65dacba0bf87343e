// The integrity check of driver libraries: the library file must carry a
// signature (SHA-256 with RSA, PKCS #1 v1.5) by the key of the certificate
// built into this library. The check reads the very descriptor that the
// loader then loads, so the file cannot be swapped between the two.
#include "devices.h"

#include <kesta/cert.h>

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
// certificate without a readable key usage does not. Its validity period is
// not looked at: the built-in certificate outlives no driver.
bool allows_signatures(const KESTA_PKI_CERT *cert)
{
    kesta_cert_exts *exts = kesta_cert_getexts(cert);
    kesta_cert_ext *usage = kesta_cert_exts_find(exts, kKeyUsage);
    kesta_bitset *bits = kesta_cert_ext_tobitstring(usage);
    bool ok = bits && kesta_bitset_isset(bits, 0) == 1;
    kesta_bitset_free(bits);
    kesta_cert_ext_free(usage);
    kesta_cert_exts_free(exts);
    return ok;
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
    KESTA_PKI_CERT *cert = kesta_cert_new(kesta_driver_certificate, kesta_driver_certificate_length, nullptr);
    if (!cert) return nullptr;
    kesta_crypto_rsakey *key = nullptr;
    if (allows_signatures(cert)) {
        kesta_cert_pubkey *pubkey = kesta_cert_getpubkey(cert);
        key = kesta_cert_pubkey_torsapubkey(pubkey);
        kesta_cert_pubkey_free(pubkey);
    }
    kesta_cert_free(cert);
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
