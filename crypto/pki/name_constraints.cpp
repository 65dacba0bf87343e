// Name constraints of RFC 5280 section 6.1: the permitted and excluded
// subtrees gathered along a path, the check of a certificate's names
// against them, and the host-name comparison (IDNA ASCII forms) that the
// general-name equality uses as well.
#include <algorithm>
#include <cstring>
#include <new>

#include "path_validator.h"

namespace kesta::cert {

namespace {


using Text = OwnText;

std::string othername_oid(const kesta_cert_generalname *name)
{
    Own<kesta_cert_othername, kesta_cert_othername_free> other(kesta_cert_generalname_getothername(name));
    if (!other) return {};
    Text oid(kesta_cert_othername_gettype(other.get()));
    return oid ? oid.get() : "";
}

// The subtree in the form the matching reads.
Subtree subtree_of(kesta_cert_generalsubtree *tree, int32_t form)
{
    Subtree out;
    Own<kesta_cert_generalname, kesta_cert_generalname_free> base(kesta_cert_generalsubtree_getbase(tree));
    switch (form) {
    case 1:
    case 2:
    case 6: {
        Own<kesta_ustring, kesta_ustring_free> text(form == 1   ? kesta_cert_generalname_getrfc822name(base.get())
                                                    : form == 2 ? kesta_cert_generalname_getdnsname(base.get())
                                                                : kesta_cert_generalname_geturi(base.get()));
        out.has_text = bool(text);
        if (text) out.text = utf8_text(text.get());
        break;
    }
    case 7: {
        Text ip(kesta_cert_generalname_getip(base.get()));
        out.has_text = bool(ip);
        if (ip) out.text = ip.get();
        break;
    }
    default: out.tree = kesta_cert_generalsubtree_dup(tree); break;
    }
    return out;
}

std::vector<ConstraintEntry>::iterator find_entry(std::vector<ConstraintEntry> &state, int32_t form,
                                                  const std::string &oid)
{
    for (auto it = state.begin(); it != state.end(); ++it)
        if (it->form == form && (form != 0 || it->oid == oid)) return it;
    return state.end();
}

// Adds one certificate's list of subtrees: one set per form (and otherName
// type) in the order met.
int gather_list(std::vector<ConstraintEntry> &state, kesta_cert_generalsubtrees *list)
{
    std::vector<ConstraintEntry> groups;
    for (int32_t k = 0; k < kesta_cert_generalsubtrees_getitemcount(list); ++k) {
        Own<kesta_cert_generalsubtree, kesta_cert_generalsubtree_free> tree(kesta_cert_generalsubtrees_getitem(list, k));
        Own<kesta_cert_generalname, kesta_cert_generalname_free> base(kesta_cert_generalsubtree_getbase(tree.get()));
        if (!base) return kPathMissing;
        int32_t form = kesta_cert_generalname_gettype(base.get());
        if (form < 0 || form > 8) return kPathMissing;
        std::string oid = form == 0 ? othername_oid(base.get()) : std::string();
        auto group = find_entry(groups, form, oid);
        if (group == groups.end()) {
            groups.push_back(ConstraintEntry{form, oid, {{}}});
            group = groups.end() - 1;
        }
        group->sets[0].push_back(subtree_of(tree.get(), form));
    }
    for (auto &group : groups) {
        auto entry = find_entry(state, group.form, group.oid);
        if (entry == state.end()) state.push_back(std::move(group));
        else entry->sets.push_back(std::move(group.sets[0]));
    }
    return 0;
}

std::string ascii_host(const std::string &host, bool *ok)
{
    Own<kesta_ustring, kesta_ustring_free> text(kesta_ustring_newutf8(host.data(), int32_t(host.size())));
    Own<kesta_ustring, kesta_ustring_free> ascii(text ? kesta_ustring_idn_toascii(text.get(), 0, 1, 1) : nullptr);
    *ok = bool(ascii);
    return ascii ? utf8_text(ascii.get()) : std::string();
}

int uri_match(const std::string &constraint, const std::string &uri)
{
    size_t colon = uri.find(':');
    if (colon == std::string::npos || uri.compare(colon + 1, 2, "//") != 0) return 0;
    size_t start = colon + 3;
    size_t end = uri.find('/', start);
    std::string authority = uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    std::string host = authority.substr(0, authority.find(':'));
    if (host.size() < 2) return 0;
    if (!constraint.empty() && constraint[0] == '.') return host_compare(constraint.substr(1), host, HostMode::Subdomain);
    return host_compare(constraint, host, HostMode::Exact);
}

int mail_match(const std::string &constraint, const std::string &name)
{
    size_t name_at = name.rfind('@');
    size_t at = constraint.find('@');
    if (at != std::string::npos && (at == 0 || at + 1 == constraint.size())) return kPathUndecodable;
    if (constraint == ".") return kPathUndecodable;
    if (name_at == std::string::npos || name_at + 1 == name.size()) return kPathUndecodable;
    std::string domain = name.substr(name_at + 1);
    if (at != std::string::npos) {
        if (name_at != at || name.compare(0, at, constraint, 0, at) != 0) return 0;
        return host_compare(constraint.substr(at + 1), domain, HostMode::Exact);
    }
    if (!constraint.empty() && constraint[0] == '.') return host_compare(constraint.substr(1), domain, HostMode::Subdomain);
    return host_compare(constraint, domain, HostMode::Exact);
}

// The octets of an IP text of the general-name getter; false for another text.
bool ip_octets(const std::string &text, std::vector<unsigned char> *out)
{
    out->clear();
    if (text.size() == 39) {
        for (size_t k = 0; k < 39; ++k) {
            char c = text[k];
            if (k % 5 == 4) {
                if (c != ':') return false;
            } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
                return false;
            }
        }
        for (size_t k = 0; k < 39; k += 5)
            for (size_t b = 0; b < 4; b += 2) out->push_back((unsigned char)std::stoul(text.substr(k + b, 2), nullptr, 16));
        return true;
    }
    int dots = 0;
    for (char c : text) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    if (dots != 3 || text.empty() || text.back() == '.') return false;
    size_t start = 0;
    for (int k = 0; k < 4; ++k) {
        size_t end = text.find('.', start);
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part.size() > 3 || std::stoul(part) > 255) return false;
        out->push_back((unsigned char)std::stoul(part));
        start = end + 1;
    }
    return true;
}

int ip_match(const std::string &constraint, const std::string &name)
{
    std::vector<unsigned char> address, base;
    size_t slash = constraint.find('/');
    if (slash == std::string::npos || !ip_octets(name, &address) || !ip_octets(constraint.substr(0, slash), &base) ||
        address.size() != base.size())
        return 0;
    std::string digits = constraint.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    size_t prefix = std::stoul(digits);
    if (prefix > address.size() * 8) return 0;
    for (size_t k = 0; k < address.size(); ++k) {
        size_t bits = prefix > k * 8 ? std::min<size_t>(8, prefix - k * 8) : 0;
        unsigned char mask = (unsigned char)(0xFF00 >> bits);
        if ((address[k] & mask) != (base[k] & mask)) return 0;
    }
    return 1;
}

// A count of the subtree (minimum or maximum) that fits; false otherwise.
bool small_count(kesta_biginteger *value, int64_t *out)
{
    bool ok = kesta_biginteger_getsign(value) >= 0 && kesta_biginteger_getvalue(value, out) == 1 && *out <= 0x7FFFFFFF;
    kesta_biginteger_free(value);
    return ok;
}

int dn_match(const kesta_cert_generalsubtree *tree, const kesta_cert_dn *dn)
{
    Own<kesta_cert_generalname, kesta_cert_generalname_free> base_name(kesta_cert_generalsubtree_getbase(tree));
    Own<kesta_cert_dn, kesta_cert_dn_free> base(kesta_cert_generalname_getdirname(base_name.get()));
    if (!base) return 0;
    int64_t minimum = 0, maximum = 0;
    kesta_biginteger *min_value = kesta_cert_generalsubtree_getmin(tree);
    if (min_value && !small_count(min_value, &minimum)) return 0;
    kesta_biginteger *max_value = kesta_cert_generalsubtree_getmax(tree);
    if (max_value && !small_count(max_value, &maximum)) return 0;
    int64_t count = kesta_cert_dn_getitemcount(base.get());
    int64_t have = kesta_cert_dn_getitemcount(dn);
    if (have < count + minimum || (max_value && have > count + maximum)) return 0;
    for (int32_t k = 0; k < count; ++k) {
        Own<kesta_cert_rdn, kesta_cert_rdn_free> a(kesta_cert_dn_getitem(base.get(), k));
        Own<kesta_cert_rdn, kesta_cert_rdn_free> b(kesta_cert_dn_getitem(dn, k));
        if (!kesta_cert_rdn_equals(a.get(), b.get())) return 0;
    }
    return 1;
}

// One name as the built-in matching reads it.
struct NameValue {
    int32_t form;
    std::string text;                                // forms 1, 2, 6, 7
    const kesta_cert_dn *dn = nullptr;               // form 4
    const kesta_cert_generalname *general = nullptr; // handler forms
    std::string oid;                                 // form 0
    explicit NameValue(int32_t f, std::string t = {}, const kesta_cert_dn *d = nullptr)
        : form(f), text(std::move(t)), dn(d) {}
};

int builtin_match(const Subtree &subtree, const NameValue &name)
{
    if (name.form == 4) return subtree.tree ? dn_match(subtree.tree, name.dn) : 0;
    if (!subtree.has_text) return 0;
    switch (name.form) {
    case 1: return mail_match(subtree.text, name.text);
    case 2: return host_compare(subtree.text, name.text, HostMode::DomainOrHost);
    case 6: return uri_match(subtree.text, name.text);
    default: return ip_match(subtree.text, name.text);
    }
}

// Checks one name against one state: 0, kPathNameViolation, or another code.
int check_name(const NameConstraints &nc, const std::vector<ConstraintEntry> &state, bool permitted,
               const NameValue &name)
{
    bool builtin = name.form == 1 || name.form == 2 || name.form == 4 || name.form == 6 || name.form == 7;
    for (const ConstraintEntry &entry : state) {
        if (entry.form != name.form || (name.form == 0 && entry.oid != name.oid)) continue;
        for (const auto &set : entry.sets) {
            bool any = false;
            for (const Subtree &subtree : set) {
                int hit = 0;
                if (builtin) {
                    hit = builtin_match(subtree, name);
                    if (hit < 0) return hit;
                } else {
                    bool called = false;
                    hit = 1;
                    for (const NameFormHandler &h : nc.handlers) {
                        if (h.form != name.form || (name.form == 0 && h.oid != name.oid)) continue;
                        called = true;
                        if (subtree.tree == nullptr ||
                            h.callback(subtree.tree, const_cast<kesta_cert_generalname *>(name.general), h.user) == 0)
                            hit = 0;
                    }
                    if (!called) return kPathNoNameHandler;
                }
                if (hit) {
                    any = true;
                    break;
                }
            }
            // Excluded subtrees are a union: one that holds the name is a
            // violation. Permitted subtrees of one source are a union too,
            // and every source must permit the name.
            if (!permitted && any) return kPathNameViolation;
            if (permitted && !any) return kPathNameViolation;
        }
    }
    return 0;
}

int check_state(const NameConstraints &nc, const std::vector<ConstraintEntry> &state, bool permitted,
                const KESTA_PKI_CERT *cert)
{
    if (state.empty()) return 0;
    if (cert->subject && kesta_cert_dn_getitemcount(cert->subject) > 0) {
        int rc = check_name(nc, state, permitted, NameValue(4, {}, cert->subject));
        if (rc) return rc;
    }
    bool had_mail = false;
    kesta_cert_ext *san = cert->exts ? kesta_cert_exts_find(cert->exts, "2.5.29.17") : nullptr;
    if (san) {
        Own<kesta_cert_generalnames, kesta_cert_generalnames_free> names(kesta_cert_ext_togeneralnames(san));
        kesta_cert_ext_free(san);
        if (!names) return kPathUndecodable;
        for (int32_t k = 0; k < kesta_cert_generalnames_getitemcount(names.get()); ++k) {
            Own<kesta_cert_generalname, kesta_cert_generalname_free> general(
                kesta_cert_generalnames_getitem(names.get(), k));
            NameValue name(kesta_cert_generalname_gettype(general.get()));
            name.general = general.get();
            Own<kesta_cert_dn, kesta_cert_dn_free> dn(nullptr);
            switch (name.form) {
            case 1:
            case 2:
            case 6: {
                Own<kesta_ustring, kesta_ustring_free> text(
                    name.form == 1   ? kesta_cert_generalname_getrfc822name(general.get())
                    : name.form == 2 ? kesta_cert_generalname_getdnsname(general.get())
                                     : kesta_cert_generalname_geturi(general.get()));
                if (!text) return kPathUndecodable;
                name.text = utf8_text(text.get());
                had_mail = had_mail || name.form == 1;
                break;
            }
            case 7: {
                Text ip(kesta_cert_generalname_getip(general.get()));
                if (!ip) return kPathUndecodable;
                name.text = ip.get();
                break;
            }
            case 4:
                dn.p = kesta_cert_generalname_getdirname(general.get());
                if (!dn) return kPathMissing;
                name.dn = dn.get();
                break;
            case 0:
                name.oid = othername_oid(general.get());
                if (name.oid.empty()) return kPathMissing;
                break;
            default: break;
            }
            int rc = check_name(nc, state, permitted, name);
            if (rc) return rc;
        }
    }
    if (!had_mail && cert->subject) {
        for (int32_t r = 0; r < kesta_cert_dn_getitemcount(cert->subject); ++r) {
            Own<kesta_cert_rdn, kesta_cert_rdn_free> rdn(kesta_cert_dn_getitem(cert->subject, r));
            for (int32_t a = 0; a < kesta_cert_rdn_getitemcount(rdn.get()); ++a) {
                Own<kesta_cert_attrtypeandvalue, kesta_cert_attrtypeandvalue_free> atv(
                    kesta_cert_rdn_getitem(rdn.get(), a));
                Text type(kesta_cert_attrtypeandvalue_gettype(atv.get()));
                if (!type || std::strcmp(type.get(), "1.2.840.113549.1.9.1") != 0) continue;
                Own<kesta_ustring, kesta_ustring_free> value(kesta_cert_attrtypeandvalue_getstring(atv.get()));
                if (!value) return kPathUndecodable;
                int rc = check_name(nc, state, permitted, NameValue(1, utf8_text(value.get())));
                if (rc) return rc;
            }
        }
    }
    return 0;
}

} // namespace

bool valid_oid(const char *oid)
{
    if (!oid) return false;
    kesta_asn1_oid *value = kesta_asn1_oid_new(oid);
    if (!value) return false;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, value);
    return true;
}

Subtree::Subtree(Subtree &&other) noexcept
    : has_text(other.has_text), text(std::move(other.text)), tree(other.tree)
{
    other.tree = nullptr;
}

Subtree::Subtree(const Subtree &other)
    : has_text(other.has_text), text(other.text), tree(kesta_cert_generalsubtree_dup(other.tree))
{
}

Subtree &Subtree::operator=(Subtree &&other) noexcept
{
    if (this != &other) {
        kesta_cert_generalsubtree_free(tree);
        has_text = other.has_text;
        text = std::move(other.text);
        tree = other.tree;
        other.tree = nullptr;
    }
    return *this;
}

std::string utf8_text(const kesta_ustring *s)
{
    char *text = nullptr;
    int32_t n = 0;
    std::string out;
    if (s && kesta_ustring_toutf8(s, &text, &n) == 1) out.assign(text, size_t(n));
    kesta_free(text);
    return out;
}

int host_compare(const std::string &constraint, const std::string &name, HostMode mode)
{
    bool ok_constraint = false, ok_name = false;
    std::string c = ascii_host(constraint, &ok_constraint);
    std::string n = ascii_host(name, &ok_name);
    if (!ok_constraint || !ok_name) return kPathUndecodable;
    bool exact = c == n;
    bool sub = n.size() >= c.size() + 2 && n.compare(n.size() - c.size(), c.size(), c) == 0 &&
               n[n.size() - c.size() - 1] == '.';
    switch (mode) {
    case HostMode::Exact: return exact;
    case HostMode::Subdomain: return sub;
    default: return exact || sub;
    }
}

int NameConstraints::gather(const KESTA_PKI_CERT *cert)
{
    kesta_cert_ext *ext = cert->exts ? kesta_cert_exts_find(cert->exts, "2.5.29.30") : nullptr;
    if (!ext) return 0;
    Own<kesta_cert_nameconstraints, kesta_cert_nameconstraints_free> nc(kesta_cert_ext_tonameconstraints(ext));
    kesta_cert_ext_free(ext);
    if (!nc) return kPathUndecodable;
    Own<kesta_cert_generalsubtrees, kesta_cert_generalsubtrees_free> allowed(kesta_cert_nameconstraints_getpremit(nc.get()));
    Own<kesta_cert_generalsubtrees, kesta_cert_generalsubtrees_free> denied(kesta_cert_nameconstraints_getexclude(nc.get()));
    int rc = allowed ? gather_list(permitted, allowed.get()) : 0;
    if (rc == 0 && denied) rc = gather_list(excluded, denied.get());
    return rc;
}

int NameConstraints::check(const KESTA_PKI_CERT *cert) const
{
    int rc = check_state(*this, excluded, false, cert);
    return rc ? rc : check_state(*this, permitted, true, cert);
}

int NameConstraints::add(bool to_permitted, int32_t form, const char *oid, const void *value)
{
    if (form < 0 || form > 8 || (form == 0 && !valid_oid(oid))) return 0;
    Subtree subtree;
    if (value) {
        switch (form) {
        case 1:
        case 2:
        case 6:
            subtree.has_text = true;
            subtree.text = utf8_text(static_cast<const kesta_ustring *>(value));
            break;
        case 7:
            subtree.has_text = true;
            subtree.text = static_cast<const char *>(value);
            break;
        default:
            subtree.tree = kesta_cert_generalsubtree_dup(
                static_cast<kesta_cert_generalsubtree *>(const_cast<void *>(value)));
            break;
        }
    }
    auto &state = to_permitted ? permitted : excluded;
    std::string type = form == 0 ? oid : "";
    auto entry = find_entry(state, form, type);
    if (entry == state.end()) state.push_back(ConstraintEntry{form, type, {{}}});
    entry = find_entry(state, form, type);
    entry->sets[0].push_back(std::move(subtree));
    return 1;
}

} // namespace kesta::cert

using namespace kesta::cert;

extern "C" {

KESTA_EXPORT int kesta_certpathvalidator_addnameconstrainthandler(kesta_certpathvalidator *validator, int32_t form,
                                                                  const char *oid, void *user,
                                                                  kesta_name_constraint_cb callback)
{
    if (!validator || !callback) return 0;
    if (form != 0 && form != 3 && form != 5 && form != 8) return 0;
    if (form == 0 && !valid_oid(oid)) return 0;
    try {
        validator->names.handlers.push_back(NameFormHandler{form, form == 0 ? oid : "", user, callback});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

KESTA_EXPORT int kesta_certpathvalidator_addnameconstraint(kesta_certpathvalidator *validator, int permitted,
                                                           int32_t form, const char *oid, const void *value)
{
    if (!validator) return 0;
    try {
        return validator->names.add(permitted != 0, form, oid, value);
    } catch (const std::bad_alloc &) {
        return 0;
    }
}

} // extern "C"
