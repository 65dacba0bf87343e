/* The public headers are C interfaces: this file only has to compile as C11. */
#include <kesta/util.h>
#if __has_include(<kesta/language.h>)
#include <kesta/language.h>
#endif
#if __has_include(<kesta/platform.h>)
#include <kesta/platform.h>
#endif
#if __has_include(<kesta/log.h>)
#include <kesta/log.h>
#endif
#if __has_include(<kesta/device.h>)
#include <kesta/device.h>
#endif
#if __has_include(<kesta/asn1.h>)
#include <kesta/asn1.h>
#endif
#if __has_include(<kesta/crypto.h>)
#include <kesta/crypto.h>
#endif
#if __has_include(<kesta/sqlite.h>)
#include <kesta/sqlite.h>
#endif
#if __has_include(<kesta/cert.h>)
#include <kesta/cert.h>
#endif
#if __has_include(<kesta/downloader.h>)
#include <kesta/downloader.h>
#endif
#if __has_include(<kesta/ui.h>)
#include <kesta/ui.h>
#endif

/* Gives the translation unit a function with external linkage so it defines something. The real
   check happens at compile time: each kesta header that __has_include finds must be accepted by
   the C compiler, and the returned value means nothing beyond that. */
int kesta_public_headers_compile_as_c(void) { return 1; }
