// The CRL object on hostile input. The first two octets give the length of
// a certificate that follows them; the rest is the CRL (DER, Base64 or
// PEM). Whatever the CRL object reads must answer every getter, the delta
// tests and kesta_crl_verifycert with one of its codes (a revoked answer
// with a time, a mask within the nine reasons), and its encoding must read
// back to the same answers.
#include <kesta/cert.h>

#include "fuzz.h"

namespace {

struct Answer {
    int32_t code = 0, reason = 99, mask = -1;
    bool has_time = false;
};

Answer ask(const KESTA_PKI_CRL *crl, const KESTA_PKI_CRL *delta, const KESTA_PKI_CERT *cert)
{
    Answer a;
    kesta_time *time = nullptr;
    a.code = kesta_crl_verifycert(crl, delta, cert, &time, &a.reason, &a.mask);
    a.has_time = time != nullptr;
    kesta_time_free(time);
    FUZZ_CHECK(a.code >= -1 && a.code <= 8);
    if (a.code == 1) FUZZ_CHECK(a.has_time);
    if (a.code <= 1 || a.code == 6 || a.code == 8) FUZZ_CHECK(a.mask >= 0 && a.mask <= 0x1FF);
    return a;
}

void walk(KESTA_PKI_CRL *crl)
{
    kesta_cert_dn_free(kesta_crl_getissuer(crl));
    kesta_time_free(kesta_crl_getthisupdate(crl));
    kesta_time_free(kesta_crl_getnextupdate(crl));
    kesta_cert_exts_free(kesta_crl_getexts(crl));
    kesta_cert_algorithmid_free(kesta_crl_getsignalgorithm(crl));
    kesta_cert_algorithmid_free(kesta_crl_getinnersignalgorithm(crl));
    kesta_data_blob_free(kesta_crl_getsignvalue(crl));
    kesta_data_blob_free(kesta_crl_gettbs(crl));
    kesta_crl_revokedcertlist *list = kesta_crl_getrevokedcertlist(crl);
    const int32_t n = kesta_crl_revokedcertlist_getitemcount(list);
    for (int32_t i = 0; i < n && i < 64; ++i) {
        kesta_crl_revokedcert *entry = kesta_crl_revokedcertlist_getitem(list, i);
        FUZZ_CHECK(entry);
        kesta_biginteger_free(kesta_crl_revokedcert_getserialnumber(entry));
        kesta_time_free(kesta_crl_revokedcert_getrevdate(entry));
        kesta_cert_exts_free(kesta_crl_revokedcert_getexts(entry));
        kesta_crl_revokedcert_free(entry);
    }
    kesta_crl_revokedcertlist_free(list);
    kesta_crl_isdcrl(crl);
    kesta_crl_ismatchdcrl(crl, crl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    fuzz::Input in(data, size);
    int32_t cert_length = (int32_t(in.byte()) << 8) | in.byte();
    if (cert_length > in.size()) cert_length = in.size();
    KESTA_PKI_CERT *cert = cert_length > 0 ? kesta_cert_new(in.data(), cert_length, nullptr) : nullptr;
    const unsigned char *bytes = in.data() + cert_length;
    const int32_t length = in.size() - cert_length;

    kesta_err_ctx *ctx = kesta_err_ctx_new();
    KESTA_PKI_CRL *crl = length > 0 ? kesta_crl_new(bytes, length, ctx) : nullptr;
    kesta_err_ctx_free(ctx);
    if (crl) {
        walk(crl);
        Answer first = ask(crl, nullptr, cert);
        ask(crl, crl, cert);
        fuzz::Blob der(kesta_crl_encode(crl));
        FUZZ_CHECK(der);
        KESTA_PKI_CRL *again = kesta_crl_new(der->data, der->length, nullptr);
        FUZZ_CHECK(again);
        Answer second = ask(again, nullptr, cert);
        FUZZ_CHECK(first.code == second.code && first.reason == second.reason && first.mask == second.mask);
        kesta_crl_free(again);
        kesta_crl_free(crl);
    }
    kesta_cert_free(cert);
    return 0;
}
