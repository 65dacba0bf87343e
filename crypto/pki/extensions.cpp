// Extension objects and lists, the decoding rule every typed decoder
// follows (one whole value, no octet left over), the decoders of simple
// values, and basic constraints, extended key usage, authority key
// identifiers and private key usage periods.
#include <cstring>

#include "cert_internal.h"

using namespace kesta::cert;

struct kesta_cert_ext {
    char *oid = nullptr;
    int32_t critical = 0;
    unsigned char *value = nullptr;
    int32_t value_length = 0;
    volatile int32_t refs = 1;
    ~kesta_cert_ext()
    {
        kesta_free(oid);
        kesta_free(value);
    }
};

namespace {

void ext_release(kesta_cert_ext *ext)
{
    if (unref(ext)) delete ext;
}

kesta_cert_ext *ext_build(kesta_x509extension *value, kesta_err_ctx *ctx)
{
    auto *ext = make<kesta_cert_ext>();
    if (!ext) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        return nullptr;
    }
    ext->oid = oid_text(kesta_x509extension_getid(value));
    if (!ext->oid) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        delete ext;
        return nullptr;
    }
    ext->critical = kesta_asn1_boolean_istrue(kesta_x509extension_getcritical(value)) ? 1 : 0;
    kesta_asn1_octetstring *octets = kesta_x509extension_getvalue(value);
    int32_t n = kesta_asn1_octetstring_getlength(octets);
    if (n < 0) {
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_LENGTH);
        delete ext;
        return nullptr;
    }
    ext->value = static_cast<unsigned char *>(KESTA_MALLOC(size_t(n)));
    if (!ext->value) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        delete ext;
        return nullptr;
    }
    if (n > 0 && kesta_asn1_octetstring_getall(octets, ext->value) != 1) {
        KESTA_CERT_ERR(ctx, KESTA_CERT_ERR_STRING_DATA);
        delete ext;
        return nullptr;
    }
    ext->value_length = n;
    return ext;
}

kesta_ustring *string_decoder(const kesta_cert_ext *ext, kesta_asn1_type type)
{
    void *value = kesta_cert_ext_decode(ext, type);
    if (!value) return nullptr;
    Asn1Value owner(type, value);
    kesta_data_blob *b = string_octets(static_cast<kesta_asn1_string *>(value), nullptr);
    if (!b) return nullptr;
    const char *text = reinterpret_cast<const char *>(b->data);
    kesta_ustring *out = nullptr;
    switch (type) {
    case KESTA_ASN1_TYPE_UTF8STRING: out = kesta_ustring_newutf8(text, b->length); break;
    case KESTA_ASN1_TYPE_BMPSTRING: out = kesta_ustring_newbmp(b->data, b->length); break;
    default: out = kesta_ustring_newascii(text, b->length); break;
    }
    kesta_data_blob_free(b);
    return out;
}

} // namespace

struct kesta_cert_exts : ItemList<kesta_cert_ext, ext_release> {};

struct kesta_cert_basicconstraints {
    int32_t is_ca = 0;
    kesta_biginteger *path_len = nullptr;
    ~kesta_cert_basicconstraints() { kesta_biginteger_free(path_len); }
};

struct kesta_cert_extkeyusage {
    char **items = nullptr;
    int32_t count = 0;
    ~kesta_cert_extkeyusage()
    {
        for (int32_t i = 0; i < count; ++i) kesta_free(items[i]);
        delete[] items;
    }
};

struct kesta_cert_akid {
    kesta_data_blob *key_id = nullptr;
    kesta_cert_generalnames *issuer = nullptr;
    kesta_biginteger *serial = nullptr;
    ~kesta_cert_akid()
    {
        kesta_data_blob_free(key_id);
        kesta_cert_generalnames_free(issuer);
        kesta_biginteger_free(serial);
    }
};

struct kesta_cert_privkeyusageperiod {
    kesta_time *not_before = nullptr;
    kesta_time *not_after = nullptr;
    ~kesta_cert_privkeyusageperiod()
    {
        kesta_time_free(not_before);
        kesta_time_free(not_after);
    }
};

extern "C" {

/* ---------------------------------------------------------------------- */
/* Extension objects and lists                                              */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_cert_exts *kesta_cert_exts_newfromasn1(kesta_asn1_list *extensions, kesta_err_ctx *ctx)
{
    if (!extensions) {
        KESTA_CERT_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    auto *list = make<kesta_cert_exts>();
    int32_t n = kesta_asn1_list_getsize(extensions);
    if (list) list->items = new (std::nothrow) kesta_cert_ext *[size_t(n > 0 ? n : 0) + 1]();
    if (!list || !list->items) {
        delete list;
        KESTA_CERT_ERR(ctx, KESTA_ERR_MALLOC);
        return nullptr;
    }
    for (int32_t i = 0; i < n; ++i) {
        void *element = nullptr;
        kesta_asn1_list_get(extensions, i, &element);
        kesta_cert_ext *ext = element ? ext_build(static_cast<kesta_x509extension *>(element), ctx) : nullptr;
        if (!ext) {
            delete list;
            return nullptr;
        }
        list->items[list->count++] = ext;
    }
    return list;
}

KESTA_EXPORT void kesta_cert_exts_free(kesta_cert_exts *exts)
{
    if (unref(exts)) delete exts;
}

KESTA_EXPORT kesta_cert_exts *kesta_cert_exts_dup(kesta_cert_exts *exts) { return ref(exts); }

KESTA_EXPORT int32_t kesta_cert_exts_getitemcount(const kesta_cert_exts *exts) { return list_count(exts); }

KESTA_EXPORT kesta_cert_ext *kesta_cert_exts_getitem(const kesta_cert_exts *exts, int32_t index)
{
    return list_item(exts, index);
}

KESTA_EXPORT kesta_cert_ext *kesta_cert_exts_find(const kesta_cert_exts *exts, const char *oid)
{
    if (!exts || !oid) return nullptr;
    for (int32_t i = 0; i < exts->count; ++i)
        if (std::strcmp(exts->items[i]->oid, oid) == 0) return ref(exts->items[i]);
    return nullptr;
}

KESTA_EXPORT void kesta_cert_ext_free(kesta_cert_ext *ext) { ext_release(ext); }

KESTA_EXPORT kesta_cert_ext *kesta_cert_ext_dup(kesta_cert_ext *ext) { return ref(ext); }

KESTA_EXPORT char *kesta_cert_ext_getextid(const kesta_cert_ext *ext) { return ext ? dup_text(ext->oid) : nullptr; }

KESTA_EXPORT int kesta_cert_ext_iscrical(const kesta_cert_ext *ext) { return ext ? ext->critical : 0; }

KESTA_EXPORT kesta_data_blob *kesta_cert_ext_getvalue(const kesta_cert_ext *ext)
{
    return ext ? kesta_data_blob_new(ext->value, ext->value_length) : nullptr;
}

KESTA_EXPORT void *kesta_cert_ext_decode(const kesta_cert_ext *ext, kesta_asn1_type type)
{
    void *value = nullptr;
    return ext && decode_exact(ext->value, ext->value_length, type, &value) ? value : nullptr;
}

/* ---------------------------------------------------------------------- */
/* Decoders of simple values                                                */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_data_blob *kesta_cert_ext_tooctetstring(const kesta_cert_ext *ext)
{
    return decode_with<kesta_data_blob, kesta_asn1_octetstring>(ext, KESTA_ASN1_TYPE_OCTETSTRING,
                                                                kesta_asn1_octetstring_getblob);
}

KESTA_EXPORT kesta_bitset *kesta_cert_ext_tobitstring(const kesta_cert_ext *ext)
{
    return decode_with<kesta_bitset, kesta_asn1_bitstring>(ext, KESTA_ASN1_TYPE_BITSTRING, kesta_asn1_bitstring_getbitset);
}

KESTA_EXPORT kesta_biginteger *kesta_cert_ext_tointeger(const kesta_cert_ext *ext)
{
    return decode_with<kesta_biginteger, const kesta_asn1_integer>(ext, KESTA_ASN1_TYPE_INTEGER, integer_value);
}

KESTA_EXPORT kesta_biginteger *kesta_cert_ext_toenum(const kesta_cert_ext *ext)
{
    return decode_with<kesta_biginteger, const kesta_asn1_integer>(ext, KESTA_ASN1_TYPE_ENUM, integer_value);
}

KESTA_EXPORT int kesta_cert_ext_tonull(const kesta_cert_ext *ext)
{
    void *value = nullptr;
    bool is_null = ext && decode_exact(ext->value, ext->value_length, KESTA_ASN1_TYPE_NULL, &value);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_NULL, value);
    return is_null ? 1 : 0;
}

KESTA_EXPORT char *kesta_cert_ext_tooid(const kesta_cert_ext *ext)
{
    return decode_with<char, const kesta_asn1_oid>(ext, KESTA_ASN1_TYPE_OID, oid_text);
}

KESTA_EXPORT kesta_time *kesta_cert_ext_togeneralizedtime(const kesta_cert_ext *ext)
{
    return decode_with<kesta_time, const kesta_asn1_time>(ext, KESTA_ASN1_TYPE_GENTIME, time_value);
}

KESTA_EXPORT kesta_ustring *kesta_cert_ext_toutf8string(const kesta_cert_ext *ext)
{
    return string_decoder(ext, KESTA_ASN1_TYPE_UTF8STRING);
}

KESTA_EXPORT kesta_ustring *kesta_cert_ext_toia5string(const kesta_cert_ext *ext)
{
    return string_decoder(ext, KESTA_ASN1_TYPE_IA5STRING);
}

KESTA_EXPORT kesta_ustring *kesta_cert_ext_toprintablestring(const kesta_cert_ext *ext)
{
    return string_decoder(ext, KESTA_ASN1_TYPE_PRINTABLESTRING);
}

KESTA_EXPORT kesta_ustring *kesta_cert_ext_tovisiblestring(const kesta_cert_ext *ext)
{
    return string_decoder(ext, KESTA_ASN1_TYPE_VISIBLESTRING);
}

KESTA_EXPORT kesta_ustring *kesta_cert_ext_tobmpstring(const kesta_cert_ext *ext)
{
    return string_decoder(ext, KESTA_ASN1_TYPE_BMPSTRING);
}

/* ---------------------------------------------------------------------- */
/* Basic constraints                                                        */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_cert_basicconstraints *kesta_cert_basicconstraints_newfromasn1(kesta_x509basicconstraints *v)
{
    if (!v) return nullptr;
    auto *bc = make<kesta_cert_basicconstraints>();
    if (!bc) return nullptr;
    bc->is_ca = kesta_asn1_boolean_istrue(kesta_x509basicconstraints_getisca(v)) ? 1 : 0;
    kesta_asn1_integer *len = kesta_x509basicconstraints_getlen(v);
    if (len && !(bc->path_len = integer_value(len))) {
        delete bc;
        return nullptr;
    }
    return bc;
}

KESTA_EXPORT kesta_cert_basicconstraints *kesta_cert_ext_tobasicconstraints(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_X509BASICCONSTRAINTS, kesta_cert_basicconstraints_newfromasn1);
}

KESTA_EXPORT void kesta_cert_basicconstraints_free(kesta_cert_basicconstraints *bc) { delete bc; }

KESTA_EXPORT int kesta_cert_basicconstraints_isca(const kesta_cert_basicconstraints *bc) { return bc ? bc->is_ca : 0; }

KESTA_EXPORT kesta_biginteger *kesta_cert_basicconstraints_getpathlen(const kesta_cert_basicconstraints *bc)
{
    return bc && bc->path_len ? kesta_biginteger_dup(bc->path_len) : nullptr;
}

/* ---------------------------------------------------------------------- */
/* Extended key usage                                                       */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_cert_extkeyusage *kesta_cert_extkeyusage_newfromasn1(kesta_asn1_list *v)
{
    if (!v) return nullptr;
    auto *eku = make<kesta_cert_extkeyusage>();
    int32_t n = kesta_asn1_list_getsize(v);
    if (eku) eku->items = new (std::nothrow) char *[size_t(n > 0 ? n : 0) + 1]();
    if (!eku || !eku->items) {
        delete eku;
        return nullptr;
    }
    for (int32_t i = 0; i < n; ++i) {
        void *oid = nullptr;
        kesta_asn1_list_get(v, i, &oid);
        char *text = oid_text(static_cast<kesta_asn1_oid *>(oid));
        if (!text) {
            delete eku;
            return nullptr;
        }
        eku->items[eku->count++] = text;
    }
    return eku;
}

KESTA_EXPORT kesta_cert_extkeyusage *kesta_cert_ext_toextkeyusage(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_X509EXTKEYUSAGE, kesta_cert_extkeyusage_newfromasn1);
}

KESTA_EXPORT void kesta_cert_extkeyusage_free(kesta_cert_extkeyusage *eku) { delete eku; }

KESTA_EXPORT int32_t kesta_cert_extkeyusage_getitemcount(const kesta_cert_extkeyusage *eku) { return list_count(eku); }

KESTA_EXPORT char *kesta_cert_extkeyusage_getitem(const kesta_cert_extkeyusage *eku, int32_t index)
{
    if (!eku || index < 0 || index >= eku->count) return nullptr;
    return dup_text(eku->items[index]);
}

/* ---------------------------------------------------------------------- */
/* Authority key identifier                                                 */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_cert_akid *kesta_cert_akid_newfromasn1(kesta_x509akid *v)
{
    if (!v) return nullptr;
    auto *akid = make<kesta_cert_akid>();
    if (!akid) return nullptr;
    kesta_asn1_octetstring *key_id = kesta_x509akid_getkeyid(v);
    kesta_asn1_list *issuer = kesta_x509akid_getissuerissuer(v);
    kesta_asn1_integer *serial = kesta_x509akid_getissuercertsn(v);
    bool ok = (!key_id || (akid->key_id = kesta_asn1_octetstring_getblob(key_id))) &&
              (!issuer || (akid->issuer = kesta_cert_generalnames_newfromasn1(issuer))) &&
              (!serial || (akid->serial = integer_value(serial)));
    if (!ok) {
        delete akid;
        return nullptr;
    }
    return akid;
}

KESTA_EXPORT kesta_cert_akid *kesta_cert_ext_toakid(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_X509AKID, kesta_cert_akid_newfromasn1);
}

KESTA_EXPORT void kesta_cert_akid_free(kesta_cert_akid *akid) { delete akid; }

KESTA_EXPORT kesta_data_blob *kesta_cert_akid_getkeyid(const kesta_cert_akid *akid)
{
    return akid && akid->key_id ? kesta_data_blob_new(akid->key_id->data, akid->key_id->length) : nullptr;
}

KESTA_EXPORT kesta_cert_generalnames *kesta_cert_akid_getissuerissuername(const kesta_cert_akid *akid)
{
    return akid ? kesta_cert_generalnames_dup(akid->issuer) : nullptr;
}

KESTA_EXPORT kesta_biginteger *kesta_cert_akid_getissuercertsn(const kesta_cert_akid *akid)
{
    return akid && akid->serial ? kesta_biginteger_dup(akid->serial) : nullptr;
}

KESTA_EXPORT int kesta_cert_akid_equals(const kesta_cert_akid *a, const kesta_cert_akid *b)
{
    if (a == b) return 1;
    if (!a || !b) return 0;
    if (!kesta_cert_generalnames_equals(a->issuer, b->issuer)) return 0;
    if (!a->serial != !b->serial || (a->serial && kesta_biginteger_cmp(a->serial, b->serial) != 0)) return 0;
    if (!a->key_id != !b->key_id) return 0;
    return !a->key_id || (a->key_id->length == b->key_id->length &&
                          std::memcmp(a->key_id->data, b->key_id->data, size_t(a->key_id->length)) == 0);
}

/* ---------------------------------------------------------------------- */
/* Private key usage period                                                 */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_cert_privkeyusageperiod *kesta_cert_privkeyusageperiod_newfromasn1(kesta_x509privkeyperiod *v)
{
    if (!v) return nullptr;
    auto *p = make<kesta_cert_privkeyusageperiod>();
    if (!p) return nullptr;
    kesta_asn1_time *before = kesta_x509privkeyperiod_getnotbefore(v);
    kesta_asn1_time *after = kesta_x509privkeyperiod_getnotafter(v);
    if ((before && !(p->not_before = time_value(before))) || (after && !(p->not_after = time_value(after)))) {
        delete p;
        return nullptr;
    }
    return p;
}

KESTA_EXPORT kesta_cert_privkeyusageperiod *kesta_cert_ext_toprivkeyusageperiod(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_X509PRIVKEYPERIOD, kesta_cert_privkeyusageperiod_newfromasn1);
}

KESTA_EXPORT void kesta_cert_privkeyusageperiod_free(kesta_cert_privkeyusageperiod *p) { delete p; }

KESTA_EXPORT kesta_time *kesta_cert_privkeyusageperiod_getnotbefore(const kesta_cert_privkeyusageperiod *p)
{
    return p && p->not_before ? kesta_time_dup(p->not_before) : nullptr;
}

KESTA_EXPORT kesta_time *kesta_cert_privkeyusageperiod_getnotafter(const kesta_cert_privkeyusageperiod *p)
{
    return p && p->not_after ? kesta_time_dup(p->not_after) : nullptr;
}

} // extern "C"
