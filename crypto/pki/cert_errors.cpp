// The error table of the source "KESTA_Cert": one code, one message; the
// certificate, CRL and store modules share the numbering.
#include <array>
#include <iterator>

#include "cert_internal.h"

namespace {

constexpr const char *kModule = "KESTA_Cert";
constexpr int32_t kFirst = KESTA_CERT_ERR_VERSION;
constexpr int32_t kLast = KESTA_CERT_ERR_PRIVKEY_ATTRIBUTE;

struct Message {
    int32_t code;
    const char *text;
};

constexpr Message kMessages[] = {
    {0x10600, "Invalid Certificate Version"},
    {0x10601, "the inner signature algorithm in certificate differ with the outer's"},
    {0x10602, "not AttributeTypeAndValue but AttributeTypeAndDistinguishedValue"},
    {0x10603, "invalid tagnumber"},
    {0x10604, "the encode of the value in AttributeTypeAndValue encode is wrong"},
    {0x10605, "get asn1 object length fail,maybe the indefinite form"},
    {0x10606, "get asn1 string data fail"},
    {0x10607, "bad utf8string"},
    {0x10608, "bit string has unused bits"},
    {0x10609, "get bit string fail"},
    {0x1060A, "wrong rfc822name encode"},
    {0x1060B, "wrong dnsname encode"},
    {0x1060C, "wrong uri encode"},
    {0x1060D, "wrong ipaddress encode"},
    {0x1060E, "bad printablestring"},
    {0x1060F, "bad t61string"},
    {0x10610, "bad universalstring"},
    {0x10611, "bad bmpstring"},
    {0x10612, "bad ia5string"},
    {0x10613, "bad visiblestring"},
    {0x10614, "attritube has context"},
    {0x10615, "nameconstraints has nameforms"},
    {0x10616, "Invalid CRL Version"},
    {0x10617, "the inner signature algorithm in crl differ with the outer's"},
    {0x10618, "the attribute type is unsuported"},
    {0x10619, "integer overflow"},
    {0x1061A, "bad private key attribute"},
};

constexpr bool every_code_once()
{
    if (std::size(kMessages) != size_t(kLast - kFirst + 1)) return false;
    for (size_t i = 0; i < std::size(kMessages); ++i)
        if (kMessages[i].code != kFirst + int32_t(i)) return false;
    return true;
}
static_assert(every_code_once(), "one message per code, in code order");

} // namespace

namespace kesta::cert {

void put_error_from(kesta_err_ctx *ctx, const char *module, int line, int32_t code)
{
    if (!ctx) return;
    const char *text = kesta_igetCertError(code);
    if (!*text) text = kesta_igetGeneralError(code) ? kesta_igetGeneralError(code) : "";
    kesta_err_ctx_put(ctx, module, line, code, text);
}

void put_error(kesta_err_ctx *ctx, int line, int32_t code) { put_error_from(ctx, kModule, line, code); }

} // namespace kesta::cert

extern "C" KESTA_EXPORT const char *kesta_igetCertError(int32_t code)
{
    if (code < kFirst || code > kLast) return "";
    return kMessages[code - kFirst].text;
}
