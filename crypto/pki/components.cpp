// Small families beside the certificate: digest-info lists (old-certificate
// thumbprints) and attribute lists (subject directory attributes, request
// attributes).
#include "cert_internal.h"

using namespace kesta::cert;

// Digest-info item for one old-certificate thumbprint. It owns the ASN.1 value stored in asn1,
// which the destructor releases. refs starts at 1 for the creator, and kesta_cert_digestinfo_free
// deletes the item only when unref reports that the last reference is gone.
struct kesta_cert_digestinfo {
    kesta_pkcsdigistinfo *asn1 = nullptr;
    volatile int32_t refs = 1;
    ~kesta_cert_digestinfo() { kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCSDIGISTINFO, asn1); }
};

// Attribute item. type holds the text that oid_text makes of the attribute's type, and asn1 holds
// the result of kesta_asn1_dupobject on the whole attribute. The destructor releases both,
// whichever of them were set.
struct kesta_cert_attribute {
    char *type = nullptr;
    kesta_x500attribute *asn1 = nullptr;
    volatile int32_t refs = 1;
    ~kesta_cert_attribute()
    {
        kesta_free(type);
        kesta_asn1_value_free(KESTA_ASN1_TYPE_X500ATTRIBUTE, asn1);
    }
};

// Each list type is an ItemList whose second template argument is the free function matching its
// item type.
struct kesta_cert_digestinfolist : ItemList<kesta_cert_digestinfo, kesta_cert_digestinfo_free> {};
struct kesta_cert_attributes : ItemList<kesta_cert_attribute, kesta_cert_attribute_free> {};

namespace {

// Builds one list entry from an ASN.1 element. It returns null if allocation or
// kesta_asn1_dupobject fails, and deletes the half-built item first so nothing leaks.
kesta_cert_digestinfo *digestinfo_build(kesta_pkcsdigistinfo *v)
{
    auto *info = make<kesta_cert_digestinfo>();
    if (!info) return nullptr;
    info->asn1 = static_cast<kesta_pkcsdigistinfo *>(kesta_asn1_dupobject(KESTA_ASN1_TYPE_PKCSDIGISTINFO, v, nullptr));
    if (!info->asn1) {
        delete info;
        return nullptr;
    }
    return info;
}

kesta_cert_attribute *attribute_build(kesta_x500attribute *v)
{
    // An attribute for which kesta_x500attribute_hascontext reports a context is refused with
    // KESTA_CERT_ERR_ATTRIBUTE_CONTEXT before anything is allocated.
    if (kesta_x500attribute_hascontext(v)) {
        KESTA_CERT_ERR(nullptr, KESTA_CERT_ERR_ATTRIBUTE_CONTEXT);
        return nullptr;
    }
    auto *attr = make<kesta_cert_attribute>();
    if (!attr) return nullptr;
    attr->type = oid_text(kesta_x500attribute_gettype(v));
    attr->asn1 = static_cast<kesta_x500attribute *>(kesta_asn1_dupobject(KESTA_ASN1_TYPE_X500ATTRIBUTE, v, nullptr));
    // Either failed step deletes the attribute, and the destructor frees whichever of type and
    // asn1 did succeed.
    if (!attr->type || !attr->asn1) {
        delete attr;
        return nullptr;
    }
    return attr;
}

kesta_cert_digestinfolist *digestinfolist_build(kesta_asn1_list *v)
{
    return build_list<kesta_cert_digestinfolist>(v, digestinfo_build);
}

} // namespace

extern "C" {

// Decodes the extension as KESTA_ASN1_TYPE_OLDCERTTHUMBPRINTS and hands the decoded list to
// digestinfolist_build.
KESTA_EXPORT kesta_cert_digestinfolist *kesta_cert_ext_todigestinfolist(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_OLDCERTTHUMBPRINTS, digestinfolist_build);
}

KESTA_EXPORT void kesta_cert_digestinfolist_free(kesta_cert_digestinfolist *list) { delete list; }

KESTA_EXPORT int32_t kesta_cert_digestinfolist_getitemcount(const kesta_cert_digestinfolist *list)
{
    return list_count(list);
}

KESTA_EXPORT kesta_cert_digestinfo *kesta_cert_digestinfolist_getitem(const kesta_cert_digestinfolist *list,
                                                                      int32_t index)
{
    return list_item(list, index);
}

KESTA_EXPORT void kesta_cert_digestinfo_free(kesta_cert_digestinfo *info)
{
    if (unref(info)) delete info;
}

KESTA_EXPORT kesta_cert_digestinfo *kesta_cert_digestinfo_dup(kesta_cert_digestinfo *info) { return ref(info); }

// Each call builds a new algorithm identifier from the stored value; a null info gives null.
KESTA_EXPORT kesta_cert_algorithmid *kesta_cert_digestinfo_getalgorithm(const kesta_cert_digestinfo *info)
{
    return info ? kesta_cert_algorithmid_new(kesta_pkcsdigistinfo_getalgo(info->asn1)) : nullptr;
}

// Returns the blob that kesta_asn1_octetstring_getblob makes of the digest octet string, or null
// for a null info.
KESTA_EXPORT kesta_data_blob *kesta_cert_digestinfo_gethashvalue(const kesta_cert_digestinfo *info)
{
    return info ? kesta_asn1_octetstring_getblob(kesta_pkcsdigistinfo_getdigest(info->asn1)) : nullptr;
}

KESTA_EXPORT kesta_cert_attributes *kesta_cert_attributes_new(kesta_asn1_list *v)
{
    return build_list<kesta_cert_attributes>(v, attribute_build);
}

// Decodes the extension as PKCS#10 attributes and builds the list with kesta_cert_attributes_new,
// the same path used for request attributes.
KESTA_EXPORT kesta_cert_attributes *kesta_cert_ext_toattrs(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_PKCS10ATTRIBUTES, kesta_cert_attributes_new);
}

KESTA_EXPORT void kesta_cert_attributes_free(kesta_cert_attributes *list)
{
    if (unref(list)) delete list;
}

KESTA_EXPORT kesta_cert_attributes *kesta_cert_attributes_dup(kesta_cert_attributes *list) { return ref(list); }

KESTA_EXPORT int32_t kesta_cert_attributes_getitemcount(const kesta_cert_attributes *list) { return list_count(list); }

KESTA_EXPORT kesta_cert_attribute *kesta_cert_attributes_getitem(const kesta_cert_attributes *list, int32_t index)
{
    return list_item(list, index);
}

KESTA_EXPORT void kesta_cert_attribute_free(kesta_cert_attribute *attr)
{
    if (unref(attr)) delete attr;
}

KESTA_EXPORT kesta_cert_attribute *kesta_cert_attribute_dup(kesta_cert_attribute *attr) { return ref(attr); }

KESTA_EXPORT char *kesta_cert_attribute_gettype(const kesta_cert_attribute *attr)
{
    return attr ? dup_text(attr->type) : nullptr;
}

// A negative size from kesta_asn1_list_getsize is reported as 0, so the count a caller sees is
// never below zero.
KESTA_EXPORT int32_t kesta_cert_attribute_getvaluescount(const kesta_cert_attribute *attr)
{
    if (!attr) return 0;
    int32_t n = kesta_asn1_list_getsize(kesta_x500attribute_getvalue(attr->asn1));
    return n > 0 ? n : 0;
}

KESTA_EXPORT kesta_data_blob *kesta_cert_attribute_getvalue(const kesta_cert_attribute *attr, int32_t index)
{
    // Bounds come from the clamped count. For an attribute with two values, indexes 0 and 1 pass
    // and index 2 or -1 returns null.
    if (!attr || index < 0 || index >= kesta_cert_attribute_getvaluescount(attr)) return nullptr;
    void *value = nullptr;
    // kesta_asn1_list_get counts as success only when it returns exactly 1. The value is then
    // returned as DER encoded under KESTA_ASN1_TYPE_ANY.
    if (kesta_asn1_list_get(kesta_x500attribute_getvalue(attr->asn1), index, &value) != 1) return nullptr;
    return der_of(KESTA_ASN1_TYPE_ANY, value);
}

} // extern "C"
