// Certificate policies with their qualifiers (CPS URI, user notice),
// policy mappings and policy constraints.
#include <cstring>

#include "cert_internal.h"

using namespace kesta::cert;

struct kesta_cert_polqualifierinfo {
    char *qualifier_id = nullptr;
    kesta_x509algoid *asn1 = nullptr; // PolicyQualifierInfo shares AlgorithmIdentifier's record
    volatile int32_t refs = 1;
    ~kesta_cert_polqualifierinfo()
    {
        kesta_free(qualifier_id);
        kesta_asn1_value_free(KESTA_ASN1_TYPE_X509POLQUALIFIERINFO, asn1);
    }
};

namespace {

void qualifier_release(kesta_cert_polqualifierinfo *q)
{
    if (unref(q)) delete q;
}

using QualifierList = ItemList<kesta_cert_polqualifierinfo, qualifier_release>;

} // namespace

struct kesta_cert_policyinfo {
    char *policy_id = nullptr;
    QualifierList *qualifiers = nullptr; // NULL when policyQualifiers is absent
    volatile int32_t refs = 1;
    ~kesta_cert_policyinfo()
    {
        kesta_free(policy_id);
        delete qualifiers;
    }
};

struct kesta_cert_usernotice {
    kesta_ustring *organization = nullptr;
    kesta_biginteger **notice_numbers = nullptr;
    int32_t notice_count = 0;
    kesta_ustring *explicit_text = nullptr;
    ~kesta_cert_usernotice()
    {
        kesta_ustring_free(organization);
        for (int32_t i = 0; i < notice_count; ++i) kesta_biginteger_free(notice_numbers[i]);
        delete[] notice_numbers;
        kesta_ustring_free(explicit_text);
    }
};

struct kesta_cert_policymap {
    char *issuer_policy = nullptr;
    char *subject_policy = nullptr;
    volatile int32_t refs = 1;
    ~kesta_cert_policymap()
    {
        kesta_free(issuer_policy);
        kesta_free(subject_policy);
    }
};

struct kesta_cert_policyconstraints {
    kesta_biginteger *require_explicit = nullptr;
    kesta_biginteger *inhibit_mapping = nullptr;
    ~kesta_cert_policyconstraints()
    {
        kesta_biginteger_free(require_explicit);
        kesta_biginteger_free(inhibit_mapping);
    }
};

namespace {

void info_release(kesta_cert_policyinfo *info)
{
    if (unref(info)) delete info;
}

void map_release(kesta_cert_policymap *map)
{
    if (unref(map)) delete map;
}

// The qualifier decoded whole as type when its id is exactly `id`.
void *qualifier_as(const kesta_cert_polqualifierinfo *q, const char *id, kesta_asn1_type type)
{
    if (!q || std::strcmp(q->qualifier_id, id) != 0) return nullptr;
    kesta_asn1_any *qualifier = kesta_x509polqualifierinfo_getqualifier(q->asn1);
    void *value = nullptr;
    if (!qualifier || kesta_asn1_any_toobject(qualifier, type, &value, nullptr) != 1) return nullptr;
    return value;
}

kesta_cert_policymap *map_build(kesta_x509policymapping *v)
{
    auto *map = make<kesta_cert_policymap>();
    if (!map) return nullptr;
    map->issuer_policy = oid_text(kesta_x509policymapping_getissuerpolicy(v));
    map->subject_policy = oid_text(kesta_x509policymapping_getsubjectpolicy(v));
    if (!map->issuer_policy || !map->subject_policy) {
        delete map;
        return nullptr;
    }
    return map;
}

} // namespace

struct kesta_cert_certpolicies : ItemList<kesta_cert_policyinfo, info_release> {};
struct kesta_cert_policymaps : ItemList<kesta_cert_policymap, map_release> {};

extern "C" {

KESTA_EXPORT kesta_cert_polqualifierinfo *kesta_cert_polqualifierinfo_newfromasn1(kesta_x509algoid *v)
{
    if (!v) return nullptr;
    auto *q = make<kesta_cert_polqualifierinfo>();
    if (!q) return nullptr;
    q->qualifier_id = oid_text(kesta_x509polqualifierinfo_getid(v));
    q->asn1 = static_cast<kesta_x509algoid *>(kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509POLQUALIFIERINFO, v, nullptr));
    if (!q->qualifier_id || !q->asn1) {
        delete q;
        return nullptr;
    }
    return q;
}

KESTA_EXPORT kesta_cert_policyinfo *kesta_cert_policyinfo_newfromasn1(kesta_x509policyinfo *v)
{
    if (!v) return nullptr;
    auto *info = make<kesta_cert_policyinfo>();
    if (!info) return nullptr;
    info->policy_id = oid_text(kesta_x509policyinfo_getid(v));
    kesta_asn1_list *qualifiers = kesta_x509policyinfo_getqualifiers(v);
    bool ok = info->policy_id != nullptr;
    if (ok && qualifiers) {
        info->qualifiers = build_list<QualifierList>(qualifiers, kesta_cert_polqualifierinfo_newfromasn1);
        ok = info->qualifiers != nullptr;
    }
    if (!ok) {
        delete info;
        return nullptr;
    }
    return info;
}

KESTA_EXPORT kesta_cert_certpolicies *kesta_cert_certpolicies_newfromasn1(kesta_asn1_list *v)
{
    return build_list<kesta_cert_certpolicies>(v, kesta_cert_policyinfo_newfromasn1);
}

KESTA_EXPORT kesta_cert_certpolicies *kesta_cert_ext_tocertpolicies(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_X509CERTPOLICIES, kesta_cert_certpolicies_newfromasn1);
}

KESTA_EXPORT void kesta_cert_certpolicies_free(kesta_cert_certpolicies *list)
{
    if (unref(list)) delete list;
}

KESTA_EXPORT kesta_cert_certpolicies *kesta_cert_certpolicies_dup(kesta_cert_certpolicies *list) { return ref(list); }

KESTA_EXPORT int32_t kesta_cert_certpolicies_getitemcount(const kesta_cert_certpolicies *list)
{
    return list_count(list);
}

KESTA_EXPORT kesta_cert_policyinfo *kesta_cert_certpolicies_getitem(const kesta_cert_certpolicies *list,
                                                                    int32_t index)
{
    return list_item(list, index);
}

KESTA_EXPORT void kesta_cert_policyinfo_free(kesta_cert_policyinfo *info) { info_release(info); }

KESTA_EXPORT kesta_cert_policyinfo *kesta_cert_policyinfo_dup(kesta_cert_policyinfo *info) { return ref(info); }

KESTA_EXPORT char *kesta_cert_policyinfo_getid(const kesta_cert_policyinfo *info)
{
    return info ? dup_text(info->policy_id) : nullptr;
}

KESTA_EXPORT int kesta_cert_policyinfo_hasqualifier(const kesta_cert_policyinfo *info)
{
    return info && info->qualifiers ? 1 : 0;
}

KESTA_EXPORT int32_t kesta_cert_policyinfo_getqualifiercount(const kesta_cert_policyinfo *info)
{
    return info ? list_count(info->qualifiers) : 0;
}

KESTA_EXPORT kesta_cert_polqualifierinfo *kesta_cert_policyinfo_getqualifier(const kesta_cert_policyinfo *info,
                                                                             int32_t index)
{
    return info ? list_item(info->qualifiers, index) : nullptr;
}

KESTA_EXPORT void kesta_cert_polqualifierinfo_free(kesta_cert_polqualifierinfo *q) { qualifier_release(q); }

KESTA_EXPORT kesta_cert_polqualifierinfo *kesta_cert_polqualifierinfo_dup(kesta_cert_polqualifierinfo *q)
{
    return ref(q);
}

KESTA_EXPORT char *kesta_cert_polqualifierinfo_getid(const kesta_cert_polqualifierinfo *q)
{
    return q ? dup_text(q->qualifier_id) : nullptr;
}

KESTA_EXPORT kesta_data_blob *kesta_cert_polqualifierinfo_getqualifierencode(const kesta_cert_polqualifierinfo *q)
{
    return q ? der_of(KESTA_ASN1_TYPE_ANY, kesta_x509polqualifierinfo_getqualifier(q->asn1)) : nullptr;
}

KESTA_EXPORT kesta_ustring *kesta_cert_polqualifierinfo_getcpsuri(const kesta_cert_polqualifierinfo *q)
{
    void *value = qualifier_as(q, "1.3.6.1.5.5.7.2.1", KESTA_ASN1_TYPE_IA5STRING);
    if (!value) return nullptr;
    Asn1Value owner(KESTA_ASN1_TYPE_IA5STRING, value);
    kesta_data_blob *b = string_octets(static_cast<kesta_asn1_string *>(value), nullptr);
    kesta_ustring *out = b && all_ascii(b->data, b->length)
                             ? kesta_ustring_newascii(reinterpret_cast<const char *>(b->data), b->length)
                             : nullptr;
    kesta_data_blob_free(b);
    return out;
}

KESTA_EXPORT kesta_cert_usernotice *kesta_cert_polqualifierinfo_getusernotice(const kesta_cert_polqualifierinfo *q)
{
    void *value = qualifier_as(q, "1.3.6.1.5.5.7.2.2", KESTA_ASN1_TYPE_PKIXUSERNOTICE);
    if (!value) return nullptr;
    Asn1Value owner(KESTA_ASN1_TYPE_PKIXUSERNOTICE, value);
    auto *v = static_cast<kesta_pkixusernotice *>(value);
    auto *notice = make<kesta_cert_usernotice>();
    if (!notice) return nullptr;
    bool ok = true;
    if (kesta_pkixnoticeref *ref = kesta_pkixusernotice_getref(v)) {
        notice->organization = kesta_cert_displaytext_totext(kesta_pkixnoticeref_getorg(ref));
        kesta_asn1_list *numbers = kesta_pkixnoticeref_getnums(ref);
        int32_t n = kesta_asn1_list_getsize(numbers);
        notice->notice_numbers = new (std::nothrow) kesta_biginteger *[size_t(n > 0 ? n : 0) + 1]();
        ok = notice->organization && notice->notice_numbers;
        for (int32_t i = 0; ok && i < n; ++i) {
            void *number = nullptr;
            kesta_asn1_list_get(numbers, i, &number);
            kesta_biginteger *big = integer_value(static_cast<kesta_asn1_integer *>(number));
            if (!big) ok = false;
            else notice->notice_numbers[notice->notice_count++] = big;
        }
    }
    if (ok) {
        if (kesta_x500dirstring *text = kesta_pkixusernotice_gettext(v)) {
            notice->explicit_text = kesta_cert_displaytext_totext(text);
            ok = notice->explicit_text != nullptr;
        }
    }
    if (!ok) {
        delete notice;
        return nullptr;
    }
    return notice;
}

KESTA_EXPORT void kesta_cert_usernotice_free(kesta_cert_usernotice *notice) { delete notice; }

KESTA_EXPORT kesta_ustring *kesta_cert_usernotice_getreforg(const kesta_cert_usernotice *notice)
{
    return notice && notice->organization ? kesta_ustring_dup(notice->organization) : nullptr;
}

KESTA_EXPORT int32_t kesta_cert_usernotice_getrefnumberscount(const kesta_cert_usernotice *notice)
{
    return notice ? notice->notice_count : 0;
}

KESTA_EXPORT kesta_biginteger *kesta_cert_usernotice_getrefnumber(const kesta_cert_usernotice *notice,
                                                                  int32_t index)
{
    if (!notice || index < 0 || index >= notice->notice_count) return nullptr;
    return kesta_biginteger_dup(notice->notice_numbers[index]);
}

KESTA_EXPORT kesta_ustring *kesta_cert_usernotice_getexplicittext(const kesta_cert_usernotice *notice)
{
    return notice && notice->explicit_text ? kesta_ustring_dup(notice->explicit_text) : nullptr;
}

KESTA_EXPORT kesta_ustring *kesta_cert_displaytext_totext(const kesta_x500dirstring *value)
{
    uint32_t tag = 0;
    if (!value || kesta_pkixdisplaytext_gettype(value, &tag) != 1) return nullptr;
    return string_text(tag, kesta_pkixdisplaytext_getstring(value), true);
}

KESTA_EXPORT kesta_cert_policymaps *kesta_cert_policymaps_newfromasn1(kesta_asn1_list *v)
{
    return build_list<kesta_cert_policymaps>(v, map_build);
}

KESTA_EXPORT kesta_cert_policymaps *kesta_cert_ext_topolicymappings(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_X509POLICYMAPPINGS, kesta_cert_policymaps_newfromasn1);
}

KESTA_EXPORT void kesta_cert_policymaps_free(kesta_cert_policymaps *list) { delete list; }

KESTA_EXPORT int32_t kesta_cert_policymaps_getitemcount(const kesta_cert_policymaps *list) { return list_count(list); }

KESTA_EXPORT kesta_cert_policymap *kesta_cert_policymaps_getitem(const kesta_cert_policymaps *list, int32_t index)
{
    return list_item(list, index);
}

KESTA_EXPORT void kesta_cert_policymap_free(kesta_cert_policymap *map) { map_release(map); }

KESTA_EXPORT kesta_cert_policymap *kesta_cert_policymap_dup(kesta_cert_policymap *map) { return ref(map); }

KESTA_EXPORT char *kesta_cert_policymap_getissuerpolicy(const kesta_cert_policymap *map)
{
    return map ? dup_text(map->issuer_policy) : nullptr;
}

KESTA_EXPORT char *kesta_cert_policymap_getsubjectpolicy(const kesta_cert_policymap *map)
{
    return map ? dup_text(map->subject_policy) : nullptr;
}

KESTA_EXPORT kesta_cert_policyconstraints *kesta_cert_policyconstraints_newfromasn1(kesta_x509polcons *v)
{
    if (!v) return nullptr;
    auto *pc = make<kesta_cert_policyconstraints>();
    if (!pc) return nullptr;
    kesta_asn1_integer *req = kesta_x509polcons_getreqexppol(v);
    kesta_asn1_integer *inhibit = kesta_x509polcons_getinhibitpolmap(v);
    if ((req && !(pc->require_explicit = integer_value(req))) ||
        (inhibit && !(pc->inhibit_mapping = integer_value(inhibit)))) {
        delete pc;
        return nullptr;
    }
    return pc;
}

KESTA_EXPORT kesta_cert_policyconstraints *kesta_cert_ext_topolicyconstraints(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_X509POLCONS, kesta_cert_policyconstraints_newfromasn1);
}

KESTA_EXPORT void kesta_cert_policyconstraints_free(kesta_cert_policyconstraints *pc) { delete pc; }

KESTA_EXPORT kesta_biginteger *kesta_cert_policyconstraints_getreqexppolicy(const kesta_cert_policyconstraints *pc)
{
    return pc && pc->require_explicit ? kesta_biginteger_dup(pc->require_explicit) : nullptr;
}

KESTA_EXPORT kesta_biginteger *kesta_cert_policyconstraints_getinhibtpolicymapping(
    const kesta_cert_policyconstraints *pc)
{
    return pc && pc->inhibit_mapping ? kesta_biginteger_dup(pc->inhibit_mapping) : nullptr;
}

} // extern "C"
