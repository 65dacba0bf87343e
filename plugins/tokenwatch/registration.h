// Registration of token certificates in the system "my" store and the
// library's own "my" store, and the clearing of both at start.
//
// At start, before the first detection: clearSystemMyStore() removes every
// system "my" entry whose key provider is KESTA_PKI_PROV_NAME, then
// clearKestaMyStore() removes the library's "my" entries whose key pair lies
// on a token; the first detection registers the tokens present again.
#ifndef KESTA_TOKENWATCH_REGISTRATION_H
#define KESTA_TOKENWATCH_REGISTRATION_H

#include <cstdint>

// Number of entries removed, -1 when the store cannot be read.
int32_t ClearMSCertStore();
// Entries of other key locations (a PFX import, an installation) stay.
int32_t ClearKESTACertStore();

#endif
