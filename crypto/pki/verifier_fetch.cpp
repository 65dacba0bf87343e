// Network fetches of the verification object: not built yet, so a
// verification uses only what the caller added.
#include "cert_verifier.h"

void kesta_pki_verifier_fetchissuers(KESTA_PKI_CERT *, KESTA_PKI_CERT_VERIFIER *) {}
void kesta_pki_verifier_fetchrevocation(KESTA_PKI_CERT *, KESTA_PKI_CERT_VERIFIER *, kesta_certpaths *) {}
void kesta_pki_verifier_fetchocsp(KESTA_PKI_CERT *, KESTA_PKI_CERT_VERIFIER *, kesta_certpaths *) {}
void kesta_pki_verifier_fetchcrls(KESTA_PKI_CERT *, KESTA_PKI_CERT_VERIFIER *) {}
