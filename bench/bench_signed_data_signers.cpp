// Verifying one SignedData of many signers that carries many certificates
// (2,000 of each unless KESTA_BENCH_SIGNERS says otherwise; every signer
// has its own P-256 key and certificate, named by issuer and serial number,
// the certificates in the reverse order of the signers): our
// KestaPKIMsgSignedDataVerify against libcrypto's CMS_verify on the same DER
// message, both without certificate path validation. Finding each signer's
// certificate is where a linear search costs signers x certificates
// comparisons. The message is made once with libcrypto.
#include <kesta/msg.h>

#include "bench_ratio.h"

#include <openssl/cms.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

const Bytes kContent = {'m', 'a', 'n', 'y', ' ', 's', 'i', 'g', 'n', 'e', 'r', 's'};

struct Signer {
    EVP_PKEY *key = nullptr;
    X509 *cert = nullptr;
};

Signer make_signer(int index)
{
    Signer s;
    s.key = EVP_EC_gen("P-256");
    s.cert = X509_new();
    X509_set_version(s.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(s.cert), index + 1);
    X509_NAME *name = X509_NAME_new();
    const std::string cn = "Bench Signer " + std::to_string(index);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1, -1,
                               0);
    X509_set_subject_name(s.cert, name);
    X509_set_issuer_name(s.cert, name);
    X509_NAME_free(name);
    X509_gmtime_adj(X509_getm_notBefore(s.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(s.cert), 2 * 86400);
    X509_set_pubkey(s.cert, s.key);
    X509_sign(s.cert, s.key, EVP_sha256());
    return s;
}

// The DER message: attached content, one SignerInfo per signer (ECDSA with
// SHA-256, signed attributes), every certificate in reverse order.
Bytes make_message(int count)
{
    std::vector<Signer> signers;
    for (int i = 0; i < count; ++i) signers.push_back(make_signer(i));
    BIO *data = BIO_new_mem_buf(kContent.data(), int(kContent.size()));
    CMS_ContentInfo *cms = CMS_sign(nullptr, nullptr, nullptr, data, CMS_BINARY | CMS_PARTIAL);
    for (const Signer &s : signers)
        if (!CMS_add1_signer(cms, s.cert, s.key, EVP_sha256(), CMS_BINARY | CMS_NOCERTS)) std::abort();
    for (auto it = signers.rbegin(); it != signers.rend(); ++it)
        if (!CMS_add1_cert(cms, it->cert)) std::abort();
    if (!CMS_final(cms, data, nullptr, CMS_BINARY)) std::abort();
    unsigned char *der = nullptr;
    const int length = i2d_CMS_ContentInfo(cms, &der);
    if (length <= 0) std::abort();
    Bytes out(der, der + length);
    OPENSSL_free(der);
    CMS_ContentInfo_free(cms);
    BIO_free(data);
    for (Signer &s : signers) {
        X509_free(s.cert);
        EVP_PKEY_free(s.key);
    }
    return out;
}

int signer_count()
{
    const char *n = std::getenv("KESTA_BENCH_SIGNERS");
    return n && std::atoi(n) > 0 ? std::atoi(n) : 2000;
}

const Bytes &message()
{
    static const Bytes m = make_message(signer_count());
    return m;
}

void verify_ours(benchmark::State &st)
{
    const Bytes &m = message();
    for (auto _ : st) {
        KESTA_PKI_MSG_SIGNEDDATA sd = KestaPKIMsgNewSignedData(0);
        unsigned char *content = nullptr;
        int32_t length = 0;
        const int32_t rc = KestaPKIMsgSignedDataVerify(sd, m.data(), int32_t(m.size()), &content, &length);
        int32_t signers = 0;
        KestaPKIMsgSignedDataGetIntegerAttribute(sd, KESTA_MSG_SD_SIGNER_COUNT, 0, &signers);
        if (rc != 1 || signers != signer_count() || Bytes(content, content + length) != kContent)
            st.SkipWithError("our verification failed");
        KestaPKICryptoFreeMemory(content);
        KestaPKIMsgFreeSignedData(sd);
    }
}

void verify_libcrypto(benchmark::State &st)
{
    const Bytes &m = message();
    for (auto _ : st) {
        const unsigned char *p = m.data();
        CMS_ContentInfo *cms = d2i_CMS_ContentInfo(nullptr, &p, long(m.size()));
        BIO *out = BIO_new(BIO_s_mem());
        const int ok = cms ? CMS_verify(cms, nullptr, nullptr, nullptr, out, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY)
                           : 0;
        BUF_MEM *got = nullptr;
        BIO_get_mem_ptr(out, &got);
        if (ok != 1 || !got || Bytes(got->data, got->data + got->length) != kContent)
            st.SkipWithError("CMS_verify failed");
        BIO_free(out);
        CMS_ContentInfo_free(cms);
    }
}

}  // namespace

int main(int argc, char **argv)
{
    const std::string column = std::to_string(signer_count()) + "x" + std::to_string(signer_count());
    benchmark::RegisterBenchmark(("verify/" + column + "/ours").c_str(), verify_ours)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("verify/" + column + "/libcrypto").c_str(), verify_libcrypto)
        ->Unit(benchmark::kMillisecond);
    return kesta_bench::run_with_ratio_table(argc, argv);
}
