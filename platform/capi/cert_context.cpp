// Certificate contexts of the CryptoAPI stand-in: a copy of a certificate's
// DER with the properties a caller sets on it (its friendly name and where
// its private key lives), as a CryptoAPI certificate context that belongs
// to no store.
#include "../internal.h"

#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace {

// Deep copy of one parameter record: its bytes are owned here, not borrowed from the caller.
struct ProvParam {
    uint32_t param;
    std::vector<unsigned char> data;
    uint32_t flags;
};

// A deep copy of a kesta_crypt_key_prov_info.
struct KeyProvInfo {
    std::optional<std::u16string> container, provider;
    uint32_t provider_type = 0, flags = 0, key_spec = 0;
    std::vector<ProvParam> params;
};

// Derives from the public context, so the pointer handed out is this object and own() casts it
// back. encoded points into der, so der must stay unchanged after creation.
struct CertContext : kesta_capi_cert_context {
    std::vector<unsigned char> der;
    // Raw bytes of the friendly name blob, kept undecoded. Empty is distinct from absent.
    std::optional<std::vector<unsigned char>> friendly_name;
    std::optional<KeyProvInfo> prov_info;
};

// Valid only on contexts made by kesta_capi_create_cert_context, because the cast assumes the
// derived type.
CertContext *own(KESTA_PCCERT_CONTEXT context)
{
    return static_cast<CertContext *>(const_cast<kesta_capi_cert_context *>(context));
}

// One DER element of the given tag at the start of [p, p + n): the length
// of its header and contents, or false.
bool element(const unsigned char *p, size_t n, unsigned char tag, size_t *header, size_t *content)
{
    // Short form: a single length byte below 0x80, so 30 05 gives header 2 and content 5.
    if (n < 2 || p[0] != tag) return false;
    size_t h = 2, length = p[1];
    // Long form: the low bits count the length octets, at most 4. A leading zero octet or a length
    // under 0x80 is refused as not minimal. For example, 30 82 01 2C gives header 4 and content
    // 300.
    if (length & 0x80) {
        size_t octets = length & 0x7F;
        if (octets == 0 || octets > 4 || n < 2 + octets || p[2] == 0) return false;
        length = 0;
        for (size_t i = 0; i < octets; ++i) length = length << 8 | p[2 + i];
        if (length < 0x80) return false;  // not the shortest form
        h += octets;
    }
    // Written as length > n - h, which cannot overflow, because n >= h has been checked above.
    if (length > n - h) return false;
    *header = h;
    *content = length;
    return true;
}

// Certificate ::= SEQUENCE { tbsCertificate SEQUENCE, signatureAlgorithm
// SEQUENCE, signatureValue BIT STRING }, filling the bytes exactly.
bool is_certificate(const unsigned char *der, size_t n)
{
    size_t h = 0, len = 0;
    // The outer SEQUENCE must span all n bytes, with nothing trailing.
    if (!element(der, n, 0x30, &h, &len) || h + len != n) return false;
    const unsigned char *p = der + h;
    size_t rest = len;
    // Only the three top-level tags and lengths are checked; their contents are not parsed.
    for (unsigned char tag : {0x30, 0x30, 0x03}) {
        if (!element(p, rest, tag, &h, &len)) return false;
        p += h + len;
        rest -= h + len;
    }
    return rest == 0;
}

std::optional<std::u16string> copy_text(const char16_t *text)
{
    if (!text) return std::nullopt;
    return std::u16string(text);
}

bool copy_prov_info(const kesta_crypt_key_prov_info *in, KeyProvInfo *out)
{
    // A nonzero count without an array, or a parameter with bytes but no pointer, fails. out may
    // then be partly filled, so the caller discards it.
    if (in->param_count && !in->params) return false;
    // A NULL name stays absent rather than becoming empty, so the written block gives NULL for it.
    out->container = copy_text(in->container_name);
    out->provider = copy_text(in->provider_name);
    out->provider_type = in->provider_type;
    out->flags = in->flags;
    out->key_spec = in->key_spec;
    for (uint32_t i = 0; i < in->param_count; ++i) {
        const kesta_crypt_key_prov_param &p = in->params[i];
        if (p.length && !p.data) return false;
        out->params.push_back({p.param, std::vector<unsigned char>(p.data, p.data + p.length), p.flags});
    }
    return true;
}

// Rounds n up to a multiple of to, so round_up(13, 8) is 16.
size_t round_up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// Lays the information out as one block: the record, its parameters, its
// texts, the parameters' bytes. With out NULL only the size is computed.
size_t write_prov_info(const KeyProvInfo &info, unsigned char *out)
{
    // Offsets advance the same way whether sizing or writing, so both calls agree. The order is
    // the record padded to the parameter alignment, the parameter array, each text aligned to
    // char16_t with its terminator, and then the parameter bytes without alignment. Every pointer
    // written points inside out, so the block stands on its own.
    size_t at = round_up(sizeof(kesta_crypt_key_prov_info), alignof(kesta_crypt_key_prov_param));
    const size_t params_at = at;
    at += info.params.size() * sizeof(kesta_crypt_key_prov_param);
    auto place_text = [&](const std::optional<std::u16string> &text) -> char16_t * {
        if (!text) return nullptr;
        at = round_up(at, alignof(char16_t));
        const size_t bytes = (text->size() + 1) * sizeof(char16_t);
        char16_t *where = out ? reinterpret_cast<char16_t *>(out + at) : nullptr;
        if (out) std::memcpy(where, text->c_str(), bytes);
        at += bytes;
        return where;
    };
    char16_t *container = place_text(info.container);
    char16_t *provider = place_text(info.provider);
    // params stays NULL when there are no parameters or when only sizing.
    auto *params = out && !info.params.empty() ? reinterpret_cast<kesta_crypt_key_prov_param *>(out + params_at)
                                               : nullptr;
    for (size_t i = 0; i < info.params.size(); ++i) {
        const ProvParam &p = info.params[i];
        if (out) {
            params[i] = kesta_crypt_key_prov_param{p.param, p.data.empty() ? nullptr : out + at,
                                                   uint32_t(p.data.size()), p.flags};
            if (!p.data.empty()) std::memcpy(out + at, p.data.data(), p.data.size());
        }
        at += p.data.size();
    }
    if (out)
        *reinterpret_cast<kesta_crypt_key_prov_info *>(out) =
            kesta_crypt_key_prov_info{container, provider, info.provider_type, info.flags,
                                      uint32_t(info.params.size()), params, info.key_spec};
    return at;
}

}  // namespace

extern "C" {

KESTA_EXPORT KESTA_PCCERT_CONTEXT kesta_capi_create_cert_context(uint32_t encoding_type, const unsigned char *der,
                                                                 uint32_t length)
try {
    // Accepts X.509 encoding, with or without the PKCS #7 bit, and only bytes that pass the
    // certificate shape check.
    if ((encoding_type & ~KESTA_PKCS_7_ASN_ENCODING) != KESTA_X509_ASN_ENCODING || !der ||
        !is_certificate(der, length))
        return nullptr;
    auto *context = new (std::nothrow) CertContext();
    if (!context) return nullptr;
    // The DER is copied, so the caller may free its buffer; encoded points at the copy.
    context->der.assign(der, der + length);
    context->encoding_type = encoding_type;
    context->encoded = context->der.data();
    context->encoded_length = length;
    return context;
} KESTA_ON_NO_MEMORY(nullptr)

KESTA_EXPORT int kesta_capi_set_cert_property(KESTA_PCCERT_CONTEXT context, uint32_t prop_id, uint32_t,
                                              const void *data)
try {
    if (!context) return 0;
    CertContext *c = own(context);
    if (prop_id == KESTA_CERT_FRIENDLY_NAME_PROP_ID) {
        // NULL data removes the property.
        if (!data) {
            c->friendly_name.reset();
            return 1;
        }
        const auto *blob = static_cast<const kesta_data_blob *>(data);
        // A negative length, or bytes without a pointer, fails and leaves the old name in place.
        if (blob->length < 0 || (blob->length && !blob->data)) return 0;
        c->friendly_name.emplace(blob->data, blob->data + blob->length);
        return 1;
    }
    if (prop_id == KESTA_CERT_KEY_PROV_INFO_PROP_ID) {
        if (!data) {
            c->prov_info.reset();
            return 1;
        }
        KeyProvInfo info;
        // The copy goes into a local first, so a failed copy leaves the stored information
        // unchanged.
        if (!copy_prov_info(static_cast<const kesta_crypt_key_prov_info *>(data), &info)) return 0;
        c->prov_info = std::move(info);
        return 1;
    }
    // Any other property id fails.
    return 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_get_cert_property(KESTA_PCCERT_CONTEXT context, uint32_t prop_id, void *data,
                                              uint32_t *length)
try {
    if (!context || !length) return 0;
    const CertContext *c = own(context);
    size_t needed = 0;
    // An unset property fails like an unknown id, without touching *length.
    if (prop_id == KESTA_CERT_FRIENDLY_NAME_PROP_ID && c->friendly_name)
        needed = c->friendly_name->size();
    else if (prop_id == KESTA_CERT_KEY_PROV_INFO_PROP_ID && c->prov_info)
        needed = write_prov_info(*c->prov_info, nullptr);
    else
        return 0;
    // *length always gets the needed size. NULL data returns 1 and a short buffer returns 0, so a
    // 10-byte name with *length 8 fails and sets *length to 10.
    const bool fits = data && *length >= needed;
    *length = uint32_t(needed);
    if (!data) return 1;
    if (!fits) return 0;
    if (prop_id == KESTA_CERT_FRIENDLY_NAME_PROP_ID) {
        if (needed) std::memcpy(data, c->friendly_name->data(), needed);
    } else {
        // Writes the block, whose pointers refer into the caller's buffer.
        write_prov_info(*c->prov_info, static_cast<unsigned char *>(data));
    }
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_capi_free_cert_context(KESTA_PCCERT_CONTEXT context)
try {
    // Deleting NULL does nothing, so a NULL context still reports 1.
    delete own(context);
    return 1;
} KESTA_ON_NO_MEMORY(0)

}  // extern "C"
