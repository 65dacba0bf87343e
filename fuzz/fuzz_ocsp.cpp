// OCSP requests and responses on hostile input. First octet: 0 a request,
// anything else a response. A request that decodes answers every getter and
// encodes to bytes that decode to equal certificate identifiers. A
// response comes after two length-prefixed certificates (issuer, subject):
// it answers every getter, looks up the subject's status by identifier and
// by certificate, and goes through signature verification (with the issuer
// added as a candidate signer), all without the network.
#include <kesta/cert.h>
#include <kesta/crypto.h>

#include "fuzz.h"

namespace {

void request(const unsigned char *p, int32_t n)
{
    KESTA_OCSP_REQ *req = kesta_ocspreq_decode(p, n);
    if (!req) return;
    const int32_t count = kesta_ocspreq_getcertcount(req);
    FUZZ_CHECK(count >= 0);
    kesta_data_blob_free(kesta_ocspreq_getnonce(req));
    FUZZ_CHECK(kesta_ocspreq_hasnonce(req) == 0 || kesta_ocspreq_hasnonce(req) == 1);
    fuzz::Blob der(kesta_ocspreq_encode(req));
    KESTA_OCSP_REQ *again = der ? kesta_ocspreq_decode(der->data, der->length) : nullptr;
    if (again) {
        FUZZ_CHECK(kesta_ocspreq_getcertcount(again) == count);
        for (int32_t i = 0; i < count && i < 16; ++i) {
            KESTA_OCSP_CERTID *a = kesta_ocspreq_getcertid(req, i);
            KESTA_OCSP_CERTID *b = kesta_ocspreq_getcertid(again, i);
            // Identifiers of a hash we do not know equal nothing, not even themselves.
            FUZZ_CHECK(a && b && kesta_ocsp_certid_equals(a, b) == kesta_ocsp_certid_equals(a, a));
            kesta_ocsp_certid_destory(a);
            kesta_ocsp_certid_destory(b);
        }
        kesta_ocspreq_free(again);
    }
    FUZZ_CHECK(kesta_ocspreq_getcertid(req, count) == nullptr);
    kesta_ocspreq_free(req);
}

void status(const KESTA_OCSP_RESP *resp, const KESTA_OCSP_CERTID *id, KESTA_PKI_CERT *issuer, KESTA_PKI_CERT *cert)
{
    for (int by_id = 0; by_id < 2; ++by_id) {
        kesta_time *this_update = nullptr, *next_update = nullptr, *revoked_at = nullptr;
        int32_t state = -1, reason = -2;
        const int rc = by_id ? kesta_ocspresp_getcertstatus(resp, id, &this_update, &next_update, &state, &reason,
                                                            &revoked_at)
                             : kesta_ocspresp_getcertstatus_ex(resp, issuer, cert, &this_update, &next_update,
                                                               &state, &reason, &revoked_at);
        if (rc == 1) {
            FUZZ_CHECK(this_update && state >= 0 && state <= 2);
            if (state == 1) FUZZ_CHECK(revoked_at);
        }
        kesta_time_free(this_update);
        kesta_time_free(next_update);
        kesta_time_free(revoked_at);
    }
}

void response(fuzz::Input &in)
{
    auto [issuer_der, issuer_length] = in.part();
    auto [cert_der, cert_length] = in.part();
    KESTA_OCSP_RESP *resp = kesta_ocspresp_decode(in.data(), in.size());
    if (!resp) return;
    KESTA_PKI_CERT *issuer = issuer_length ? kesta_cert_new(issuer_der, issuer_length, nullptr) : nullptr;
    KESTA_PKI_CERT *cert = cert_length ? kesta_cert_new(cert_der, cert_length, nullptr) : nullptr;
    // An answer that is not successful carries nothing else.
    const bool successful = kesta_ocspresp_getstatus(resp) == 0;
    kesta_time *produced_at = kesta_ocspresp_getproducedat(resp);
    FUZZ_CHECK((produced_at != nullptr) == successful);
    kesta_time_free(produced_at);
    kesta_data_blob_free(kesta_ocspresp_getnonce(resp));
    kesta_ocspresp_hasnonce(resp);
    FUZZ_CHECK(successful ? kesta_ocspresp_getcertstatuscount(resp) >= 0 : kesta_ocspresp_getcertstatuscount(resp) == -1);
    KESTA_OCSP_CERTID *id = issuer && cert ? kesta_ocsp_certid_create(KESTA_PKI_HASH_SHA1, issuer, cert) : nullptr;
    status(resp, id, issuer, cert);
    if (issuer) kesta_ocspresp_addcert(resp, issuer);
    const int verified = kesta_ocspresp_verify(resp);
    KESTA_PKI_CERT *signer = kesta_ocspresp_getsigncert(resp);
    if (verified == 1) FUZZ_CHECK(successful && signer);
    kesta_cert_free(signer);
    kesta_ocsp_certid_destory(id);
    kesta_cert_free(cert);
    kesta_cert_free(issuer);
    kesta_ocspresp_free(resp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    fuzz::Input in(data, size);
    if (in.byte() == 0) {
        request(in.data(), in.size());
    } else {
        response(in);
    }
    return 0;
}
