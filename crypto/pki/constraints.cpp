// Name constraints and their subtrees, CRL distribution points and their
// names (with the equality CRL matching uses), issuing distribution points,
// and the access descriptions of AIA and SIA.
#include "cert_internal.h"

using namespace kesta::cert;

// One subtree of a name constraint: a required base name plus optional minimum and maximum bounds.
// An absent bound stays null, which is distinct from a bound of zero.
struct kesta_cert_generalsubtree {
    kesta_cert_generalname *base = nullptr;
    kesta_biginteger *minimum = nullptr;
    kesta_biginteger *maximum = nullptr;
    volatile int32_t refs = 1;
    ~kesta_cert_generalsubtree()
    {
        kesta_cert_generalname_free(base);
        kesta_biginteger_free(minimum);
        kesta_biginteger_free(maximum);
    }
};

// Distribution point name. kind is -1 until a form is built, 0 when full_name is set, and 1 when
// relative_name is set. At most one of the two pointers is filled, and it is the one that kind
// names.
struct kesta_cert_dpname {
    int32_t kind = -1;
    kesta_cert_generalnames *full_name = nullptr; // kind 0
    kesta_cert_rdn *relative_name = nullptr;      // kind 1
    volatile int32_t refs = 1;
    ~kesta_cert_dpname()
    {
        kesta_cert_generalnames_free(full_name);
        kesta_cert_rdn_free(relative_name);
    }
};

// Distribution point with three optional parts. Each part stays null when the ASN.1 value omits
// it.
struct kesta_cert_distpoint {
    kesta_cert_dpname *name = nullptr;
    kesta_bitset *reasons = nullptr;
    kesta_cert_generalnames *crl_issuer = nullptr;
    volatile int32_t refs = 1;
    ~kesta_cert_distpoint()
    {
        kesta_cert_dpname_free(name);
        kesta_bitset_free(reasons);
        kesta_cert_generalnames_free(crl_issuer);
    }
};

// Issuing distribution point. It has no refs field, so kesta_cert_idp_free deletes it directly and
// there is no dup for it. The four flags hold what kesta_asn1_boolean_istrue returned.
struct kesta_cert_idp {
    kesta_cert_dpname *name = nullptr;
    int32_t only_user_certs = 0;
    int32_t only_ca_certs = 0;
    kesta_bitset *only_some_reasons = nullptr;
    int32_t indirect_crl = 0;
    int32_t only_attribute_certs = 0;
    ~kesta_cert_idp()
    {
        kesta_cert_dpname_free(name);
        kesta_bitset_free(only_some_reasons);
    }
};

// Access description from AIA or SIA. method holds the access method's OID as text from oid_text,
// and location holds the general name; both are required when building.
struct kesta_cert_accessdesc {
    char *method = nullptr;
    kesta_cert_generalname *location = nullptr;
    volatile int32_t refs = 1;
    ~kesta_cert_accessdesc()
    {
        kesta_free(method);
        kesta_cert_generalname_free(location);
    }
};

struct kesta_cert_generalsubtrees : ItemList<kesta_cert_generalsubtree, kesta_cert_generalsubtree_free> {};

// permitted and excluded are each null when the extension leaves that list out. The destructor
// passes both to kesta_cert_generalsubtrees_free.
struct kesta_cert_nameconstraints {
    kesta_cert_generalsubtrees *permitted = nullptr;
    kesta_cert_generalsubtrees *excluded = nullptr;
    volatile int32_t refs = 1;
    ~kesta_cert_nameconstraints()
    {
        kesta_cert_generalsubtrees_free(permitted);
        kesta_cert_generalsubtrees_free(excluded);
    }
};

struct kesta_cert_crldps : ItemList<kesta_cert_distpoint, kesta_cert_distpoint_free> {};
struct kesta_cert_accessdescs : ItemList<kesta_cert_accessdesc, kesta_cert_accessdesc_free> {};

extern "C" {

/* ---------------------------------------------------------------------- */
/* Name constraints                                                         */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_cert_generalsubtree *kesta_cert_generalsubtree_newfromasn1(kesta_x509gensubtree *v)
{
    if (!v) return nullptr;
    auto *tree = make<kesta_cert_generalsubtree>();
    if (!tree) return nullptr;
    // The base name is mandatory. min and max are converted only if present, so a present bound
    // that integer_value cannot convert makes the whole subtree fail. For example, a valid base
    // with an unreadable minimum returns null.
    tree->base = kesta_cert_generalname_newfromasn1(kesta_x509gensubtree_getbase(v));
    kesta_asn1_integer *min = kesta_x509gensubtree_getmin(v);
    kesta_asn1_integer *max = kesta_x509gensubtree_getmax(v);
    if (!tree->base || (min && !(tree->minimum = integer_value(min))) ||
        (max && !(tree->maximum = integer_value(max)))) {
        delete tree;
        return nullptr;
    }
    return tree;
}

KESTA_EXPORT kesta_cert_generalsubtrees *kesta_cert_generalsubtrees_newfromasn1(kesta_asn1_list *v)
{
    return build_list<kesta_cert_generalsubtrees>(v, kesta_cert_generalsubtree_newfromasn1);
}

KESTA_EXPORT kesta_cert_nameconstraints *kesta_cert_nameconstraints_newfromasn1(kesta_x509namecons *v)
{
    if (!v) return nullptr;
    // A value for which kesta_x509namecons_getreqforms returns non-null is refused with
    // KESTA_CERT_ERR_NAMEFORMS before any allocation.
    if (kesta_x509namecons_getreqforms(v)) {
        KESTA_CERT_ERR(nullptr, KESTA_CERT_ERR_NAMEFORMS);
        return nullptr;
    }
    auto *nc = make<kesta_cert_nameconstraints>();
    if (!nc) return nullptr;
    kesta_asn1_list *permitted = kesta_x509namecons_getpermit(v);
    kesta_asn1_list *excluded = kesta_x509namecons_getexclude(v);
    // Each list is built only if present. A present list that fails to build deletes nc, and the
    // destructor releases the list that did succeed.
    if ((permitted && !(nc->permitted = kesta_cert_generalsubtrees_newfromasn1(permitted))) ||
        (excluded && !(nc->excluded = kesta_cert_generalsubtrees_newfromasn1(excluded)))) {
        delete nc;
        return nullptr;
    }
    return nc;
}

KESTA_EXPORT kesta_cert_nameconstraints *kesta_cert_ext_tonameconstraints(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_PKIXNAMECONS, kesta_cert_nameconstraints_newfromasn1);
}

KESTA_EXPORT void kesta_cert_nameconstraints_free(kesta_cert_nameconstraints *nc)
{
    if (unref(nc)) delete nc;
}

KESTA_EXPORT kesta_cert_nameconstraints *kesta_cert_nameconstraints_dup(kesta_cert_nameconstraints *nc)
{
    return ref(nc);
}

// The getter returns a counted reference to the stored list. The caller releases it with
// kesta_cert_generalsubtrees_free, and the list itself stays owned by nc.
KESTA_EXPORT kesta_cert_generalsubtrees *kesta_cert_nameconstraints_getpremit(const kesta_cert_nameconstraints *nc)
{
    return nc ? ref(nc->permitted) : nullptr;
}

KESTA_EXPORT kesta_cert_generalsubtrees *kesta_cert_nameconstraints_getexclude(const kesta_cert_nameconstraints *nc)
{
    return nc ? ref(nc->excluded) : nullptr;
}

KESTA_EXPORT void kesta_cert_generalsubtrees_free(kesta_cert_generalsubtrees *list)
{
    if (unref(list)) delete list;
}

KESTA_EXPORT kesta_cert_generalsubtrees *kesta_cert_generalsubtrees_dup(kesta_cert_generalsubtrees *list)
{
    return ref(list);
}

KESTA_EXPORT int32_t kesta_cert_generalsubtrees_getitemcount(const kesta_cert_generalsubtrees *list)
{
    return list_count(list);
}

KESTA_EXPORT kesta_cert_generalsubtree *kesta_cert_generalsubtrees_getitem(const kesta_cert_generalsubtrees *list,
                                                                           int32_t index)
{
    return list_item(list, index);
}

KESTA_EXPORT void kesta_cert_generalsubtree_free(kesta_cert_generalsubtree *tree)
{
    if (unref(tree)) delete tree;
}

KESTA_EXPORT kesta_cert_generalsubtree *kesta_cert_generalsubtree_dup(kesta_cert_generalsubtree *tree)
{
    return ref(tree);
}

KESTA_EXPORT kesta_cert_generalname *kesta_cert_generalsubtree_getbase(const kesta_cert_generalsubtree *tree)
{
    return tree ? kesta_cert_generalname_dup(tree->base) : nullptr;
}

KESTA_EXPORT kesta_biginteger *kesta_cert_generalsubtree_getmin(const kesta_cert_generalsubtree *tree)
{
    // Null when the subtree had no minimum. Otherwise the caller gets the result of
    // kesta_biginteger_dup and must free it.
    return tree && tree->minimum ? kesta_biginteger_dup(tree->minimum) : nullptr;
}

KESTA_EXPORT kesta_biginteger *kesta_cert_generalsubtree_getmax(const kesta_cert_generalsubtree *tree)
{
    return tree && tree->maximum ? kesta_biginteger_dup(tree->maximum) : nullptr;
}

/* ---------------------------------------------------------------------- */
/* Distribution points                                                      */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_cert_dpname *kesta_cert_dpname_newfromasn1(kesta_x509distpointname *v)
{
    if (!v) return nullptr;
    auto *name = make<kesta_cert_dpname>();
    if (!name) return nullptr;
    uint32_t kind = 0;
    bool ok = true;
    // If the type cannot be read (result other than 1), ok stays true and the name is returned
    // with kind -1. The same happens for a kind above 1, such as 2, which builds no field and
    // leaves kind at -1.
    if (kesta_x509distpointname_gettype(v, &kind) == 1) {
        if (kind == 0) {
            name->full_name = kesta_cert_generalnames_newfromasn1(kesta_x509distpointname_getfullname(v));
            ok = name->full_name != nullptr;
        } else if (kind == 1) {
            name->relative_name = rdn_build(kesta_x509distpointname_getrelname(v), nullptr);
            ok = name->relative_name != nullptr;
        }
        // kind is set only after the matching field has been built, so kind never names an empty
        // field.
        if (ok && kind <= 1) name->kind = int32_t(kind);
    }
    if (!ok) {
        delete name;
        return nullptr;
    }
    return name;
}

KESTA_EXPORT void kesta_cert_dpname_free(kesta_cert_dpname *name)
{
    if (unref(name)) delete name;
}

KESTA_EXPORT kesta_cert_dpname *kesta_cert_dpname_dup(kesta_cert_dpname *name) { return ref(name); }

KESTA_EXPORT int32_t kesta_cert_dpname_gettype(const kesta_cert_dpname *name) { return name ? name->kind : -1; }

KESTA_EXPORT kesta_cert_generalnames *kesta_cert_dpname_getfullname(const kesta_cert_dpname *name)
{
    // Checking kind means asking for the full name of a relative-name point gives null instead of
    // a null field.
    return name && name->kind == 0 ? kesta_cert_generalnames_dup(name->full_name) : nullptr;
}

KESTA_EXPORT kesta_cert_rdn *kesta_cert_dpname_getrelname(const kesta_cert_dpname *name)
{
    return name && name->kind == 1 ? kesta_cert_rdn_dup(name->relative_name) : nullptr;
}

KESTA_EXPORT int kesta_cert_dpname_equals(const kesta_cert_dpname *a, const kesta_cert_dpname *b)
{
    // The same pointer, including two nulls, counts as equal. Two distinct names that both have
    // kind -1 compare unequal, because neither the kind 0 nor the kind 1 branch applies.
    if (a == b) return 1;
    if (!a || !b || a->kind != b->kind) return 0;
    if (a->kind == 0) return kesta_cert_generalnames_equals(a->full_name, b->full_name);
    if (a->kind == 1) return kesta_cert_rdn_equals(a->relative_name, b->relative_name);
    return 0;
}

KESTA_EXPORT kesta_cert_distpoint *kesta_cert_distpoint_newfromasn1(kesta_x509distpoint *v)
{
    if (!v) return nullptr;
    auto *dp = make<kesta_cert_distpoint>();
    if (!dp) return nullptr;
    kesta_x509distpointname *name = kesta_x509distpoint_getname(v);
    kesta_asn1_bitstring *reasons = kesta_x509distpoint_getreason(v);
    kesta_asn1_list *issuer = kesta_x509distpoint_getcrlissuer(v);
    // Each of the three parts is converted only if present. The first present part that fails
    // stops the chain and deletes dp.
    if ((name && !(dp->name = kesta_cert_dpname_newfromasn1(name))) ||
        (reasons && !(dp->reasons = bits_value(reasons))) ||
        (issuer && !(dp->crl_issuer = kesta_cert_generalnames_newfromasn1(issuer)))) {
        delete dp;
        return nullptr;
    }
    return dp;
}

KESTA_EXPORT kesta_cert_crldps *kesta_cert_crldps_newfromasn1(kesta_asn1_list *v)
{
    return build_list<kesta_cert_crldps>(v, kesta_cert_distpoint_newfromasn1);
}

KESTA_EXPORT kesta_cert_crldps *kesta_cert_ext_tocrldp(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_X509CRLDISTPOINTS, kesta_cert_crldps_newfromasn1);
}

KESTA_EXPORT void kesta_cert_crldps_free(kesta_cert_crldps *list) { delete list; }

KESTA_EXPORT int32_t kesta_cert_crldps_getitemcount(const kesta_cert_crldps *list) { return list_count(list); }

KESTA_EXPORT kesta_cert_distpoint *kesta_cert_crldps_getitem(const kesta_cert_crldps *list, int32_t index)
{
    return list_item(list, index);
}

KESTA_EXPORT void kesta_cert_distpoint_free(kesta_cert_distpoint *dp)
{
    if (unref(dp)) delete dp;
}

KESTA_EXPORT kesta_cert_distpoint *kesta_cert_distpoint_dup(kesta_cert_distpoint *dp) { return ref(dp); }

KESTA_EXPORT kesta_cert_dpname *kesta_cert_distpoint_getdpname(const kesta_cert_distpoint *dp)
{
    return dp ? ref(dp->name) : nullptr;
}

KESTA_EXPORT kesta_bitset *kesta_cert_distpoint_getreasons(const kesta_cert_distpoint *dp)
{
    // Null when the distribution point carries no reasons. Otherwise the caller gets a bitset from
    // kesta_bitset_dup to free.
    return dp && dp->reasons ? kesta_bitset_dup(dp->reasons) : nullptr;
}

KESTA_EXPORT kesta_cert_generalnames *kesta_cert_distpoint_getcrlissuer(const kesta_cert_distpoint *dp)
{
    return dp ? kesta_cert_generalnames_dup(dp->crl_issuer) : nullptr;
}

/* ---------------------------------------------------------------------- */
/* Issuing distribution point                                               */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_cert_idp *kesta_cert_idp_newfromasn1(kesta_pkixidp *v)
{
    if (!v) return nullptr;
    auto *idp = make<kesta_cert_idp>();
    if (!idp) return nullptr;
    kesta_x509distpointname *name = kesta_pkixidp_getdpname(v);
    kesta_asn1_bitstring *reasons = kesta_pkixidp_getonlysomereason(v);
    // The owned parts are built first, so a failure there returns before the flags are read.
    if ((name && !(idp->name = kesta_cert_dpname_newfromasn1(name))) ||
        (reasons && !(idp->only_some_reasons = bits_value(reasons)))) {
        delete idp;
        return nullptr;
    }
    // The flags are stored exactly as kesta_asn1_boolean_istrue returns them, and the getters
    // below pass them through unchanged.
    idp->only_user_certs = kesta_asn1_boolean_istrue(kesta_pkixidp_getonlyusercert(v));
    idp->only_ca_certs = kesta_asn1_boolean_istrue(kesta_pkixidp_getonlycacert(v));
    idp->indirect_crl = kesta_asn1_boolean_istrue(kesta_pkixidp_getindirectCRL(v));
    idp->only_attribute_certs = kesta_asn1_boolean_istrue(kesta_pkixidp_getonlyattrcert(v));
    return idp;
}

KESTA_EXPORT kesta_cert_idp *kesta_cert_ext_toidp(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_PKIXIDP, kesta_cert_idp_newfromasn1);
}

KESTA_EXPORT void kesta_cert_idp_free(kesta_cert_idp *idp) { delete idp; }

KESTA_EXPORT kesta_cert_dpname *kesta_cert_idp_getdpname(const kesta_cert_idp *idp)
{
    return idp ? ref(idp->name) : nullptr;
}

KESTA_EXPORT int kesta_cert_idp_isonlycontainsusercerts(const kesta_cert_idp *idp) { return idp ? idp->only_user_certs : 0; }

KESTA_EXPORT int kesta_cert_idp_isonlycontainscacerts(const kesta_cert_idp *idp) { return idp ? idp->only_ca_certs : 0; }

KESTA_EXPORT int kesta_cert_idp_isindirectcrl(const kesta_cert_idp *idp) { return idp ? idp->indirect_crl : 0; }

KESTA_EXPORT int kesta_cert_idp_isonlycontainsattrcerts(const kesta_cert_idp *idp)
{
    return idp ? idp->only_attribute_certs : 0;
}

// Returns the onlySomeReasons bitset through kesta_bitset_dup, or null when the field was absent.
KESTA_EXPORT kesta_bitset *kesta_cert_idp_getconverreasons(const kesta_cert_idp *idp)
{
    return idp && idp->only_some_reasons ? kesta_bitset_dup(idp->only_some_reasons) : nullptr;
}

/* ---------------------------------------------------------------------- */
/* Access descriptions                                                      */
/* ---------------------------------------------------------------------- */

KESTA_EXPORT kesta_cert_accessdesc *kesta_cert_accessdesc_newfromasn1(kesta_pkixaccessdesp *v)
{
    if (!v) return nullptr;
    auto *ad = make<kesta_cert_accessdesc>();
    if (!ad) return nullptr;
    // Both the method text and the location must build. If either is null, the description is
    // deleted and null is returned.
    ad->method = oid_text(kesta_pkixaccessdesp_getmethod(v));
    ad->location = kesta_cert_generalname_newfromasn1(kesta_pkixaccessdesp_getlocate(v));
    if (!ad->method || !ad->location) {
        delete ad;
        return nullptr;
    }
    return ad;
}

KESTA_EXPORT kesta_cert_accessdescs *kesta_cert_accessdescs_newfromasn1(kesta_asn1_list *v)
{
    return build_list<kesta_cert_accessdescs>(v, kesta_cert_accessdesc_newfromasn1);
}

KESTA_EXPORT kesta_cert_accessdescs *kesta_cert_ext_toaccessdescs(const kesta_cert_ext *ext)
{
    return decode_with(ext, KESTA_ASN1_TYPE_PKIXINFOACCESS, kesta_cert_accessdescs_newfromasn1);
}

KESTA_EXPORT void kesta_cert_accessdescs_free(kesta_cert_accessdescs *list) { delete list; }

KESTA_EXPORT int32_t kesta_cert_accessdescs_getitemcount(const kesta_cert_accessdescs *list) { return list_count(list); }

KESTA_EXPORT kesta_cert_accessdesc *kesta_cert_accessdescs_getitem(const kesta_cert_accessdescs *list,
                                                                   int32_t index)
{
    return list_item(list, index);
}

KESTA_EXPORT void kesta_cert_accessdesc_free(kesta_cert_accessdesc *ad)
{
    if (unref(ad)) delete ad;
}

KESTA_EXPORT kesta_cert_accessdesc *kesta_cert_accessdesc_dup(kesta_cert_accessdesc *ad) { return ref(ad); }

KESTA_EXPORT char *kesta_cert_accessdesc_getmethod(const kesta_cert_accessdesc *ad)
{
    // Returns dup_text of the stored method. The stored string stays with the description and is
    // freed in its destructor.
    return ad ? dup_text(ad->method) : nullptr;
}

KESTA_EXPORT kesta_cert_generalname *kesta_cert_accessdesc_getlocation(const kesta_cert_accessdesc *ad)
{
    return ad ? kesta_cert_generalname_dup(ad->location) : nullptr;
}

} // extern "C"
