// A stand-in for the dialog library's certificate chooser, built under the
// dialog library's file name beside the crypto library so that the library
// loads it exactly as it loads the real one. The test decides the "user's"
// answer beforehand and reads back what the chooser was shown.
#include <kesta/cert.h>

#include "scripted_chooser.h"

namespace {
int32_t pick = -1;
int32_t shown = 0;
int32_t last_count = -1;
}  // namespace

extern "C" {

KESTA_EXPORT void kesta_test_chooser_script(int32_t index)
{
    pick = index;
    shown = 0;
    last_count = -1;
}

KESTA_EXPORT int32_t kesta_test_chooser_shown(int32_t *count)
{
    if (count) *count = last_count;
    return shown;
}

KESTA_EXPORT KESTA_PKI_CERT *KestaPKIUISelectCert(void *, const char16_t *, const char16_t *, KESTA_PKI_CERT **certs,
                                                  int32_t count)
{
    ++shown;
    last_count = count;
    if (count <= 0 || pick < 0 || pick >= count) return nullptr;
    return KestaPKICertDupCert(certs[pick]);
}
}
