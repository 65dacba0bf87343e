// General names in the form a reader shows or compares: Unicode text for
// mail, DNS and URI names (DNS names from IDNA to Unicode), names for
// directory names, printable IP texts; their lists, equality and the
// display names of certificates.
#include <cstdio>
#include <cstring>
#include <string>

#include "cert_internal.h"

using namespace kesta::cert;

struct kesta_cert_othername {
    kesta_instanceoftypeid *asn1 = nullptr;
    volatile int32_t refs = 1;
    ~kesta_cert_othername() { kesta_asn1_value_free(KESTA_ASN1_TYPE_INSTANCEOFTYPEID, asn1); }
};

struct kesta_cert_edipartyname {
    kesta_ustring *name_assigner = nullptr;
    kesta_ustring *party_name = nullptr;
    volatile int32_t refs = 1;
    ~kesta_cert_edipartyname()
    {
        kesta_ustring_free(name_assigner);
        kesta_ustring_free(party_name);
    }
};

struct kesta_cert_generalname {
    int32_t kind = 3;
    void *value = nullptr; // by kind, see the destructor
    kesta_x509generalname *asn1 = nullptr;
    volatile int32_t refs = 1;
    ~kesta_cert_generalname()
    {
        switch (kind) {
        case 0: kesta_cert_othername_free(static_cast<kesta_cert_othername *>(value)); break;
        case 1:
        case 2:
        case 6: kesta_ustring_free(static_cast<kesta_ustring *>(value)); break;
        case 4: kesta_cert_dn_free(static_cast<kesta_cert_dn *>(value)); break;
        case 5: kesta_cert_ediparyname_free(static_cast<kesta_cert_edipartyname *>(value)); break;
        case 7:
        case 8: kesta_free(value); break;
        default: break;
        }
        kesta_asn1_value_free(KESTA_ASN1_TYPE_X509GENERALNAME, asn1);
    }
};

namespace {

void name_release(kesta_cert_generalname *name)
{
    if (unref(name)) delete name;
}

// The prefix length of a contiguous mask, -1 for any other mask.
int prefix_length(const unsigned char *mask, int n)
{
    int bits = 0, i = 0;
    while (i < n && mask[i] == 0xFF) {
        bits += 8;
        ++i;
    }
    if (i < n) {
        static const unsigned char kPartial[] = {0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
        const unsigned char *hit = static_cast<const unsigned char *>(std::memchr(kPartial, mask[i], sizeof kPartial));
        if (!hit) return -1;
        bits += int(hit - kPartial);
        for (++i; i < n; ++i)
            if (mask[i] != 0) return -1;
    }
    return bits;
}

char *ip_text(const kesta_data_blob *ip)
{
    const unsigned char *a = ip->data;
    char text[64];
    int n = ip->length;
    if (n == 4 || n == 8) {
        int at = std::snprintf(text, sizeof text, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        if (n == 8) {
            int bits = prefix_length(a + 4, 4);
            if (bits < 0) return nullptr;
            std::snprintf(text + at, sizeof text - size_t(at), "/%d", bits);
        }
    } else if (n == 16 || n == 32) {
        int at = 0;
        for (int i = 0; i < 16; i += 2)
            at += std::snprintf(text + at, sizeof text - size_t(at), i ? ":%02X%02X" : "%02X%02X", a[i], a[i + 1]);
        if (n == 32) {
            int bits = prefix_length(a + 16, 16);
            if (bits < 0) return nullptr;
            std::snprintf(text + at, sizeof text - size_t(at), "/%d", bits);
        }
    } else {
        return nullptr;
    }
    return KESTA_STRDUP(text);
}

// An IA5 name: refused (with code) when an octet is 0x80 or above.
kesta_ustring *ascii_name(kesta_asn1_string *value, int32_t code)
{
    char *bytes = nullptr;
    int32_t n = kesta_cert_string_getbytes(value, &bytes);
    if (n < 0) return nullptr;
    kesta_ustring *out = nullptr;
    if (!all_ascii(reinterpret_cast<unsigned char *>(bytes), n))
        KESTA_CERT_ERR(nullptr, code);
    else
        out = kesta_ustring_newascii(bytes, n);
    kesta_free(bytes);
    return out;
}

kesta_ustring *uri_name(kesta_asn1_string *value)
{
    char *bytes = nullptr;
    int32_t n = kesta_cert_string_getbytes(value, &bytes);
    if (n < 0) return nullptr;
    kesta_ustring *out = all_ascii(reinterpret_cast<unsigned char *>(bytes), n)
                             ? kesta_ustring_newascii(bytes, n)
                             : kesta_ustring_newmbs(nullptr, bytes, n);
    if (!out) KESTA_CERT_ERR(nullptr, KESTA_CERT_ERR_URI);
    kesta_free(bytes);
    return out;
}

void *convert(kesta_cert_generalname *name)
{
    kesta_x509generalname *v = name->asn1;
    switch (name->kind) {
    case 0: {
        auto *other = make<kesta_cert_othername>();
        if (!other) return nullptr;
        other->asn1 = static_cast<kesta_instanceoftypeid *>(
            kesta_asn1_dupobject(KESTA_ASN1_TYPE_INSTANCEOFTYPEID, kesta_x509generalname_getothername(v), nullptr));
        if (!other->asn1) {
            delete other;
            return nullptr;
        }
        return other;
    }
    case 1: return ascii_name(kesta_x509generalname_getrfc822name(v), KESTA_CERT_ERR_RFC822NAME);
    case 2: {
        kesta_ustring *ace = ascii_name(kesta_x509generalname_getdnsname(v), KESTA_CERT_ERR_DNSNAME);
        kesta_ustring *unicode = ace ? kesta_ustring_idn_tounicode(ace, 0, 1, 1) : nullptr;
        kesta_ustring_free(ace);
        return unicode;
    }
    case 4: return dn_build(kesta_x509generalname_getdirname(v), nullptr);
    case 5: {
        kesta_x509edipartyname *edi = kesta_x509generalname_getediname(v);
        auto *out = make<kesta_cert_edipartyname>();
        if (!out) return nullptr;
        kesta_x500dirstring *assigner = kesta_x509edipartyname_getnameassigner(edi);
        out->party_name = kesta_cert_dirstring_totext(kesta_x509edipartyname_getpartyname(edi));
        if (assigner) out->name_assigner = kesta_cert_dirstring_totext(assigner);
        if (!out->party_name || (assigner && !out->name_assigner)) {
            delete out;
            return nullptr;
        }
        return out;
    }
    case 6: return uri_name(kesta_x509generalname_geturi(v));
    case 7: {
        kesta_data_blob *ip = kesta_asn1_octetstring_getblob(kesta_x509generalname_getip(v));
        char *text = ip ? ip_text(ip) : nullptr;
        if (!text) KESTA_CERT_ERR(nullptr, KESTA_CERT_ERR_IPADDRESS);
        kesta_data_blob_free(ip);
        return text;
    }
    case 8: return oid_text(kesta_x509generalname_getregid(v));
    default: return nullptr;
    }
}

bool same_octets(const char *a, const char *b) { return a && b && std::strcmp(a, b) == 0; }

bool same_domain(const std::string &a, const std::string &b) { return host_compare(a, b, HostMode::Exact) == 1; }

bool same_mail(const kesta_ustring *x, const kesta_ustring *y)
{
    if (!x && !y) return true;
    if (!x || !y) return false;
    if (kesta_ustring_cmp(x, y) == 0) return true;
    std::string a = utf8_text(x), b = utf8_text(y);
    size_t at = a.find('@');
    if (at != std::string::npos) {
        if (at == 0 || at + 1 == a.size()) return false;
        if (b.find('@') != at) return false;
        return a.compare(0, at, b, 0, at) == 0 && same_domain(a.substr(at + 1), b.substr(at + 1));
    }
    if (!a.empty() && a[0] == '.') {
        if (b.empty() || b[0] != '.' || a == "." || b == ".") return false;
        return same_domain(a.substr(1), b.substr(1));
    }
    return same_domain(a, b);
}

bool same_der(kesta_asn1_type type, void *a, void *b)
{
    kesta_data_blob *x = der_of(type, a);
    kesta_data_blob *y = der_of(type, b);
    bool same = x && y && x->length == y->length && std::memcmp(x->data, y->data, size_t(x->length)) == 0;
    kesta_data_blob_free(x);
    kesta_data_blob_free(y);
    return same;
}

bool same_text(const kesta_ustring *a, const kesta_ustring *b)
{
    if (!a || !b) return a == b;
    return kesta_ustring_cmp(a, b) == 0;
}

// The text a display shows for a name of a usable kind, else NULL.
kesta_ustring *display_text(const kesta_cert_generalname *name)
{
    switch (name->kind) {
    case 1:
    case 2:
    case 6: return kesta_ustring_dup(static_cast<kesta_ustring *>(name->value));
    case 4: return kesta_cert_dn_getdisplayname(static_cast<kesta_cert_dn *>(name->value));
    case 7:
    case 8: return kesta_ustring_newascii(static_cast<const char *>(name->value), -1);
    default: return nullptr;
    }
}

kesta_ustring *cert_display_name(const KESTA_PKI_CERT *cert, const kesta_cert_dn *dn, const char *alt_oid)
{
    if (!cert || !dn) return nullptr;
    if (kesta_cert_dn_getitemcount(dn) > 0) return kesta_cert_dn_getdisplayname(dn);
    kesta_cert_ext *ext = kesta_cert_exts_find(cert->exts, alt_oid);
    kesta_cert_generalnames *names = kesta_cert_ext_togeneralnames(ext);
    kesta_ustring *out = kesta_cert_generalnames_getdisplaytext(names);
    kesta_cert_generalnames_free(names);
    kesta_cert_ext_free(ext);
    return out;
}

} // namespace

struct kesta_cert_generalnames : ItemList<kesta_cert_generalname, name_release> {};

extern "C" {

KESTA_EXPORT kesta_cert_generalname *kesta_cert_generalname_newfromasn1(kesta_x509generalname *v)
{
    uint32_t kind = 0;
    if (!v || kesta_x509generalname_gettype(v, &kind) != 1 || kind > 8) return nullptr;
    auto *name = make<kesta_cert_generalname>();
    if (!name) {
        KESTA_CERT_ERR(nullptr, KESTA_ERR_MALLOC);
        return nullptr;
    }
    name->asn1 = static_cast<kesta_x509generalname *>(kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509GENERALNAME, v, nullptr));
    if (!name->asn1) {
        delete name;
        return nullptr;
    }
    name->kind = int32_t(kind);
    if (kind == 3) return name; // x400Address: no value of its own
    name->value = convert(name);
    if (!name->value) {
        delete name;
        return nullptr;
    }
    return name;
}

KESTA_EXPORT kesta_cert_generalnames *kesta_cert_generalnames_newfromasn1(kesta_asn1_list *v)
{
    return build_list<kesta_cert_generalnames>(v, kesta_cert_generalname_newfromasn1);
}

KESTA_EXPORT kesta_cert_generalnames *kesta_cert_ext_togeneralnames(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_X509GENERALNAMES, kesta_cert_generalnames_newfromasn1);
}

KESTA_EXPORT void kesta_cert_generalname_free(kesta_cert_generalname *name) { name_release(name); }

KESTA_EXPORT kesta_cert_generalname *kesta_cert_generalname_dup(kesta_cert_generalname *name) { return ref(name); }

KESTA_EXPORT int32_t kesta_cert_generalname_gettype(const kesta_cert_generalname *name) { return name ? name->kind : 3; }

KESTA_EXPORT kesta_cert_othername *kesta_cert_generalname_getothername(const kesta_cert_generalname *name)
{
    return name && name->kind == 0 ? ref(static_cast<kesta_cert_othername *>(name->value)) : nullptr;
}

static kesta_ustring *text_of_kind(const kesta_cert_generalname *name, int32_t kind)
{
    return name && name->kind == kind ? kesta_ustring_dup(static_cast<kesta_ustring *>(name->value)) : nullptr;
}

KESTA_EXPORT kesta_ustring *kesta_cert_generalname_getrfc822name(const kesta_cert_generalname *name)
{
    return text_of_kind(name, 1);
}

KESTA_EXPORT kesta_ustring *kesta_cert_generalname_getdnsname(const kesta_cert_generalname *name)
{
    return text_of_kind(name, 2);
}

KESTA_EXPORT kesta_ustring *kesta_cert_generalname_geturi(const kesta_cert_generalname *name)
{
    return text_of_kind(name, 6);
}

KESTA_EXPORT kesta_cert_dn *kesta_cert_generalname_getdirname(const kesta_cert_generalname *name)
{
    return name && name->kind == 4 ? kesta_cert_dn_dup(static_cast<kesta_cert_dn *>(name->value)) : nullptr;
}

KESTA_EXPORT kesta_cert_edipartyname *kesta_cert_generalname_getediname(const kesta_cert_generalname *name)
{
    return name && name->kind == 5 ? ref(static_cast<kesta_cert_edipartyname *>(name->value)) : nullptr;
}

KESTA_EXPORT char *kesta_cert_generalname_getip(const kesta_cert_generalname *name)
{
    return name && name->kind == 7 ? dup_text(static_cast<const char *>(name->value)) : nullptr;
}

KESTA_EXPORT char *kesta_cert_generalname_getregid(const kesta_cert_generalname *name)
{
    return name && name->kind == 8 ? dup_text(static_cast<const char *>(name->value)) : nullptr;
}

KESTA_EXPORT kesta_data_blob *kesta_cert_generalname_getencode(const kesta_cert_generalname *name)
{
    return name ? der_of(KESTA_ASN1_TYPE_X509GENERALNAME, name->asn1) : nullptr;
}

KESTA_EXPORT int kesta_cert_generalname_equals(const kesta_cert_generalname *a, const kesta_cert_generalname *b)
try {
    if (a == b) return 1;
    if (!a || !b || a->kind != b->kind) return 0;
    switch (a->kind) {
    case 0:
        return same_der(KESTA_ASN1_TYPE_INSTANCEOFTYPEID, static_cast<kesta_cert_othername *>(a->value)->asn1,
                        static_cast<kesta_cert_othername *>(b->value)->asn1);
    case 1:
        return same_mail(static_cast<kesta_ustring *>(a->value), static_cast<kesta_ustring *>(b->value));
    case 2:
        return same_domain(utf8_text(static_cast<kesta_ustring *>(a->value)),
                           utf8_text(static_cast<kesta_ustring *>(b->value)));
    case 3: return same_der(KESTA_ASN1_TYPE_X509GENERALNAME, a->asn1, b->asn1);
    case 4: return kesta_cert_dn_equals(static_cast<kesta_cert_dn *>(a->value), static_cast<kesta_cert_dn *>(b->value));
    case 5: {
        auto *x = static_cast<kesta_cert_edipartyname *>(a->value);
        auto *y = static_cast<kesta_cert_edipartyname *>(b->value);
        return x == y || (same_text(x->name_assigner, y->name_assigner) && same_text(x->party_name, y->party_name));
    }
    case 6: return same_text(static_cast<kesta_ustring *>(a->value), static_cast<kesta_ustring *>(b->value));
    default: return same_octets(static_cast<const char *>(a->value), static_cast<const char *>(b->value));
    }
} catch (const std::bad_alloc &) {
    return 0; // the text copies of mail and DNS names could not be made
}

KESTA_EXPORT void kesta_cert_generalnames_free(kesta_cert_generalnames *names)
{
    if (unref(names)) delete names;
}

KESTA_EXPORT kesta_cert_generalnames *kesta_cert_generalnames_dup(kesta_cert_generalnames *names) { return ref(names); }

KESTA_EXPORT int32_t kesta_cert_generalnames_getitemcount(const kesta_cert_generalnames *names)
{
    return list_count(names);
}

KESTA_EXPORT kesta_cert_generalname *kesta_cert_generalnames_getitem(const kesta_cert_generalnames *names,
                                                                     int32_t index)
{
    return list_item(names, index);
}

KESTA_EXPORT int kesta_cert_generalnames_equals(const kesta_cert_generalnames *a, const kesta_cert_generalnames *b)
{
    if (a == b) return 1;
    if (!a || !b || a->count != b->count) return 0;
    for (int32_t i = 0; i < a->count; ++i)
        if (!kesta_cert_generalname_equals(a->items[i], b->items[i])) return 0;
    return 1;
}

KESTA_EXPORT kesta_ustring *kesta_cert_generalnames_getdisplaytext(const kesta_cert_generalnames *names)
{
    for (int32_t i = 0; names && i < names->count; ++i)
        if (kesta_ustring *text = display_text(names->items[i])) return text;
    return nullptr;
}

KESTA_EXPORT void kesta_cert_othername_free(kesta_cert_othername *name)
{
    if (unref(name)) delete name;
}

KESTA_EXPORT kesta_cert_othername *kesta_cert_othername_dup(kesta_cert_othername *name) { return ref(name); }

KESTA_EXPORT char *kesta_cert_othername_gettype(const kesta_cert_othername *name)
{
    return name ? oid_text(kesta_instanceoftypeid_getid(name->asn1)) : nullptr;
}

KESTA_EXPORT kesta_data_blob *kesta_cert_othername_getvalue(const kesta_cert_othername *name)
{
    return name ? der_of(KESTA_ASN1_TYPE_ANY, kesta_instanceoftypeid_gettype(name->asn1)) : nullptr;
}

KESTA_EXPORT void kesta_cert_ediparyname_free(kesta_cert_edipartyname *name)
{
    if (unref(name)) delete name;
}

KESTA_EXPORT kesta_cert_edipartyname *kesta_cert_ediparyname_dup(kesta_cert_edipartyname *name) { return ref(name); }

KESTA_EXPORT kesta_ustring *kesta_cert_ediparyname_getnameassigner(const kesta_cert_edipartyname *name)
{
    return name && name->name_assigner ? kesta_ustring_dup(name->name_assigner) : nullptr;
}

KESTA_EXPORT kesta_ustring *kesta_cert_ediparyname_getpartyname(const kesta_cert_edipartyname *name)
{
    return name ? kesta_ustring_dup(name->party_name) : nullptr;
}

KESTA_EXPORT kesta_ustring *kesta_cert_dirstring_totext(const kesta_x500dirstring *value)
{
    uint32_t tag = 0;
    if (!value || kesta_x500dirstring_gettype(value, &tag) != 1) return nullptr;
    return string_text(tag, kesta_x500dirstring_getstring(value), false);
}

KESTA_EXPORT int32_t kesta_cert_string_getbytes(kesta_asn1_string *value, char **out)
{
    if (!out) return -1;
    *out = nullptr;
    kesta_data_blob *b = string_octets(value, nullptr);
    if (!b) return -1;
    auto *copy = static_cast<char *>(KESTA_MALLOC(size_t(b->length) + 1));
    int32_t n = b->length;
    if (copy) {
        std::memcpy(copy, b->data, size_t(n));
        copy[n] = 0;
    }
    kesta_data_blob_free(b);
    *out = copy;
    return copy ? n : -1;
}

KESTA_EXPORT kesta_ustring *kesta_cert_getsubjectdisplayname(const KESTA_PKI_CERT *cert)
{
    return cert ? cert_display_name(cert, cert->subject, "2.5.29.17") : nullptr;
}

KESTA_EXPORT kesta_ustring *kesta_cert_getissuerdisplayname(const KESTA_PKI_CERT *cert)
{
    return cert ? cert_display_name(cert, cert->issuer, "2.5.29.18") : nullptr;
}

} // extern "C"
