// What the verification object shares with the code that fetches issuers,
// OCSP answers and CRLs for it over the network. The object itself lives in
// cert_verifier.cpp, the fetching in verifier_fetch.cpp; everything fetched
// goes back through the object's public Add functions, so their rules (CA
// test, duplicates, decoding) hold for fetched data as for the caller's.
#pragma once

#include <kesta/cert.h>

// Bounds of one KestaPKICertVerify: a hostile or looping network (issuers
// that name ever new issuers, CRLs signed by certificates whose own CRLs
// lead back) must end in "no information", never in a hang.
#define KESTA_PKI_VERIFIER_MAX_FETCHES 64     // transfers started per verification
#define KESTA_PKI_VERIFIER_FETCH_SECONDS 120  // no transfer starts after this many seconds
// Certificates fetched issuer locations may hand to the object: one bundle
// or directory answer gives at most the first 256, one verification at most
// 1,024 in all; the rest are dropped unread. Every certificate offered
// costs a decoding and a place in the path builder, and a hostile location
// can serve thousands per answer.
#define KESTA_PKI_VERIFIER_MAX_ANSWER_CERTS 256
#define KESTA_PKI_VERIFIER_MAX_FETCHED_CERTS 1024

// The object's option bits, and its CA certificates in list order (the list
// may grow while a caller walks it; index >= count gives NULL).
int32_t kesta_pki_verifier_getoptions(const KESTA_PKI_CERT_VERIFIER *verifier);
int32_t kesta_pki_verifier_getcacount(const KESTA_PKI_CERT_VERIFIER *verifier);
KESTA_PKI_CERT *kesta_pki_verifier_getcacert(const KESTA_PKI_CERT_VERIFIER *verifier, int32_t index);

// 1 when one more transfer may start in the running verification, counting
// it; 0 once the fetch count or the time of the verification is used up.
int kesta_pki_verifier_takefetch(KESTA_PKI_CERT_VERIFIER *verifier);

// 1 when one more fetched certificate may be offered to the object in the
// running verification, counting it; 0 once the verification's share is used up.
int kesta_pki_verifier_takefetchedcert(KESTA_PKI_CERT_VERIFIER *verifier);

// caIssuers of cert: every certificate found (within the bounds above)
// goes to KestaPKICertVerifyAddCACert.
void kesta_pki_verifier_fetchissuers(KESTA_PKI_CERT *cert, KESTA_PKI_CERT_VERIFIER *verifier);
// OCSP answers and CRLs of cert (and, with KESTA_PKI_VERIFIER_WHOLE_CHAIN,
// of every CA certificate held) for the built paths.
void kesta_pki_verifier_fetchrevocation(KESTA_PKI_CERT *cert, KESTA_PKI_CERT_VERIFIER *verifier,
                                        kesta_certpaths *paths);
void kesta_pki_verifier_fetchocsp(KESTA_PKI_CERT *cert, KESTA_PKI_CERT_VERIFIER *verifier, kesta_certpaths *paths);
void kesta_pki_verifier_fetchcrls(KESTA_PKI_CERT *cert, KESTA_PKI_CERT_VERIFIER *verifier);
