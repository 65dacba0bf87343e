// Certificate policy processing of RFC 5280 section 6.1: the valid policy
// tree, the three policy counters, the policy sets that come out of a
// verification, and the policy-set objects handed to callers.
#include <algorithm>
#include <cstring>
#include <new>

#include "path_validator.h"

namespace kesta::cert {

namespace {

bool contains(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

void add_unique(std::vector<std::string> &list, const std::string &item)
{
    if (!contains(list, item)) list.push_back(item);
}

std::string take_text(char *text)
{
    std::string out = text ? text : "";
    kesta_free(text);
    return out;
}

// The extension of a certificate, or none.
kesta_cert_ext *find_ext(const KESTA_PKI_CERT *cert, const char *oid)
{
    return cert && cert->exts ? kesta_cert_exts_find(cert->exts, oid) : nullptr;
}

struct ExtRef {
    kesta_cert_ext *ext;
    ~ExtRef() { kesta_cert_ext_free(ext); }
};

// A lowered counter: a value below the counter replaces it.
int lower(const kesta_biginteger *value, int64_t *counter)
{
    if (!value) return 0;
    int64_t v = 0;
    int rc = count_value(value, &v);
    if (rc != 0) return rc;
    if (v < *counter) *counter = v;
    return 0;
}

kesta_policyset *policy_set_of(const PolicyTree &tree)
{
    auto *set = new kesta_policyset();
    int32_t n = int32_t(tree.levels.size()) - 1;
    for (auto &node : tree.levels[size_t(n)])
        if (node->policy == kAnyPolicy) {
            set->policies.push_back(kAnyPolicy);
            return set;
        }
    for (int32_t depth = 1; depth <= n; ++depth)
        for (auto &node : tree.levels[size_t(depth)])
            if (node->policy != kAnyPolicy && node->parent->policy == kAnyPolicy)
                add_unique(set->policies, node->policy);
    return set;
}

} // namespace

int count_value(const kesta_biginteger *value, int64_t *out)
{
    if (kesta_biginteger_getsign(value) < 0) return kPathUndecodable;
    if (kesta_biginteger_getvalue(value, out) != 1) *out = INT64_MAX;
    return 0;
}

PolicyTree::PolicyTree(int32_t n) : levels(size_t(n) + 1)
{
    auto root = std::make_unique<PolicyNode>();
    root->policy = kAnyPolicy;
    root->expected.push_back(kAnyPolicy);
    levels[0].push_back(std::move(root));
}

PolicyNode *PolicyTree::add_child(int32_t depth, PolicyNode *parent, const std::string &policy,
                                  kesta_cert_policyinfo *info, std::vector<std::string> expected)
{
    auto &level = levels[size_t(depth)];
    auto node = std::make_unique<PolicyNode>();
    node->policy = policy;
    node->expected = std::move(expected);
    node->parent = parent;
    // After the parent's last child, else at the end of the level.
    auto at = level.end();
    if (parent->children > 0) {
        auto last = std::find_if(level.rbegin(), level.rend(), [&](auto &n) { return n->parent == parent; });
        at = last.base();
    }
    PolicyNode *raw = level.insert(at, std::move(node))->get();
    raw->info = kesta_cert_policyinfo_dup(info);
    ++parent->children;
    return raw;
}

void PolicyTree::remove(int32_t depth, PolicyNode *node)
{
    if (size_t(depth) + 1 < levels.size()) {
        std::vector<PolicyNode *> kids;
        for (auto &child : levels[size_t(depth) + 1])
            if (child->parent == node) kids.push_back(child.get());
        for (PolicyNode *child : kids) remove(depth + 1, child);
    }
    if (node->parent) --node->parent->children;
    auto &level = levels[size_t(depth)];
    level.erase(std::find_if(level.begin(), level.end(), [&](auto &n) { return n.get() == node; }));
}

bool PolicyTree::prune(int32_t from_depth)
{
    for (int32_t depth = from_depth; depth >= 0; --depth) {
        auto &level = levels[size_t(depth)];
        for (size_t k = level.size(); k-- > 0;)
            if (level[k]->children == 0) remove(depth, level[k].get());
    }
    return !levels[0].empty();
}

PolicyState::~PolicyState()
{
    kesta_policyset_free(authority_set);
    kesta_policyset_free(user_set);
}

void PolicyState::start(int32_t count, bool require_explicit, bool inhibit_mapping, bool inhibit_anypolicy)
{
    n = count;
    tree = std::make_unique<PolicyTree>(count);
    explicit_policy = require_explicit ? 0 : int64_t(count) + 1;
    inhibit_any = inhibit_anypolicy ? 0 : int64_t(count) + 1;
    policy_mapping = inhibit_mapping ? 0 : int64_t(count) + 1;
    kesta_policyset_free(authority_set);
    kesta_policyset_free(user_set);
    authority_set = user_set = nullptr;
}

int PolicyState::certificate_policies(const KESTA_PKI_CERT *cert, int32_t depth, bool self_issued_intermediate)
{
    if (!tree) return 0;
    ExtRef ext{find_ext(cert, "2.5.29.32")};
    if (!ext.ext) {
        tree.reset(); // step e
        return 0;
    }
    kesta_cert_certpolicies *policies = kesta_cert_ext_tocertpolicies(ext.ext);
    if (!policies) return kPathUndecodable;
    std::unique_ptr<kesta_cert_certpolicies, void (*)(kesta_cert_certpolicies *)> owner(
        policies, kesta_cert_certpolicies_free);

    auto &parents = tree->levels[size_t(depth) - 1];
    kesta_cert_policyinfo *any_info = nullptr;
    int32_t count = kesta_cert_certpolicies_getitemcount(policies);
    // Step d1 for every policy but anyPolicy, then d2, so that anyPolicy
    // never adds a child that an explicit policy of the same extension adds.
    for (int32_t k = 0; k < count; ++k) {
        kesta_cert_policyinfo *info = kesta_cert_certpolicies_getitem(policies, k);
        std::string id = take_text(kesta_cert_policyinfo_getid(info));
        if (id == kAnyPolicy) {
            if (!any_info) any_info = kesta_cert_policyinfo_dup(info);
        } else {
            std::vector<PolicyNode *> matched;
            for (auto &node : parents)
                if (contains(node->expected, id)) matched.push_back(node.get());
            if (matched.empty())
                for (auto &node : parents)
                    if (node->policy == kAnyPolicy) matched.push_back(node.get());
            for (PolicyNode *parent : matched) tree->add_child(depth, parent, id, info, {id});
        }
        kesta_cert_policyinfo_free(info);
    }
    if (any_info && (inhibit_any > 0 || self_issued_intermediate)) {
        auto &level = tree->levels[size_t(depth)];
        std::vector<PolicyNode *> snapshot;
        for (auto &node : parents) snapshot.push_back(node.get());
        for (PolicyNode *parent : snapshot)
            for (const std::string &id : parent->expected) {
                bool present = std::any_of(level.begin(), level.end(),
                                           [&](auto &c) { return c->parent == parent && c->policy == id; });
                if (!present) tree->add_child(depth, parent, id, any_info, {id});
            }
    }
    kesta_cert_policyinfo_free(any_info);
    if (!tree->prune(depth - 1)) tree.reset(); // step d3
    return 0;
}

int PolicyState::policy_mappings(const KESTA_PKI_CERT *cert, int32_t depth)
{
    ExtRef ext{find_ext(cert, "2.5.29.33")};
    if (!ext.ext) return 0;
    kesta_cert_policymaps *maps = kesta_cert_ext_topolicymappings(ext.ext);
    if (!maps) return kPathUndecodable;
    std::unique_ptr<kesta_cert_policymaps, void (*)(kesta_cert_policymaps *)> owner(maps,
                                                                                   kesta_cert_policymaps_free);
    // issuerDomainPolicy -> its subject policies, in extension order.
    std::vector<std::pair<std::string, std::vector<std::string>>> table;
    for (int32_t k = 0; k < kesta_cert_policymaps_getitemcount(maps); ++k) {
        kesta_cert_policymap *map = kesta_cert_policymaps_getitem(maps, k);
        std::string issuer = take_text(kesta_cert_policymap_getissuerpolicy(map));
        std::string subject = take_text(kesta_cert_policymap_getsubjectpolicy(map));
        kesta_cert_policymap_free(map);
        if (issuer == kAnyPolicy || subject == kAnyPolicy) return kPathMappingAnyPolicy; // step a
        auto entry = std::find_if(table.begin(), table.end(), [&](auto &e) { return e.first == issuer; });
        if (entry == table.end()) table.push_back({issuer, {subject}});
        else add_unique(entry->second, subject);
    }
    if (!tree) return 0;
    auto &level = tree->levels[size_t(depth)];
    if (policy_mapping > 0) { // step b1
        for (auto &[issuer, subjects] : table) {
            bool found = false;
            for (auto &node : level)
                if (node->policy == issuer) {
                    node->expected = subjects;
                    found = true;
                }
            if (found) continue;
            std::vector<PolicyNode *> any_nodes;
            for (auto &node : level)
                if (node->policy == kAnyPolicy) any_nodes.push_back(node.get());
            for (PolicyNode *any : any_nodes) tree->add_child(depth, any->parent, issuer, any->info, subjects);
        }
    } else { // step b2
        for (auto &[issuer, subjects] : table)
            for (size_t k = level.size(); k-- > 0;)
                if (level[k]->policy == issuer) tree->remove(depth, level[k].get());
        if (!tree->prune(depth - 1)) tree.reset();
    }
    return 0;
}

int PolicyState::policy_constraints(const KESTA_PKI_CERT *cert)
{
    ExtRef constraints{find_ext(cert, "2.5.29.36")};
    if (constraints.ext) {
        kesta_cert_policyconstraints *pc = kesta_cert_ext_topolicyconstraints(constraints.ext);
        if (!pc) return kPathUndecodable;
        kesta_biginteger *require = kesta_cert_policyconstraints_getreqexppolicy(pc);
        kesta_biginteger *inhibit = kesta_cert_policyconstraints_getinhibtpolicymapping(pc);
        kesta_cert_policyconstraints_free(pc);
        int rc = lower(require, &explicit_policy);
        if (rc == 0) rc = lower(inhibit, &policy_mapping);
        kesta_biginteger_free(require);
        kesta_biginteger_free(inhibit);
        if (rc != 0) return rc;
    }
    ExtRef inhibit_ext{find_ext(cert, "2.5.29.54")};
    if (inhibit_ext.ext) {
        kesta_biginteger *value = kesta_cert_ext_tointeger(inhibit_ext.ext);
        if (!value) return kPathUndecodable;
        int rc = lower(value, &inhibit_any);
        kesta_biginteger_free(value);
        if (rc != 0) return rc;
    }
    return 0;
}

int PolicyState::wrap_up(const std::vector<std::string> &user_policies)
{
    if (!tree) return 0;
    authority_set = policy_set_of(*tree);
    bool user_any = user_policies.empty() || contains(user_policies, kAnyPolicy);
    if (!user_any) { // step g iii
        std::vector<std::pair<int32_t, PolicyNode *>> valid;
        for (int32_t depth = 1; depth <= n; ++depth)
            for (auto &node : tree->levels[size_t(depth)])
                if (node->parent->policy == kAnyPolicy && (node->policy != kAnyPolicy || depth == n))
                    valid.push_back({depth, node.get()});
        std::vector<std::string> missing;
        for (const std::string &p : user_policies)
            if (std::none_of(valid.begin(), valid.end(), [&](auto &v) { return v.second->policy == p; }))
                add_unique(missing, p);
        for (auto &[depth, node] : valid) {
            if (node->policy == kAnyPolicy) {
                for (const std::string &p : missing) tree->add_child(depth, node->parent, p, node->info, {p});
                tree->remove(depth, node);
            } else if (!contains(user_policies, node->policy)) {
                tree->remove(depth, node);
            }
        }
        if (!tree->prune(n - 1)) {
            tree.reset();
            return 0;
        }
    }
    user_set = policy_set_of(*tree);
    return 0;
}

} // namespace kesta::cert

using namespace kesta::cert;

extern "C" {

KESTA_EXPORT int32_t kesta_policyset_count(const kesta_policyset *set)
{
    return set ? int32_t(set->policies.size()) : -1;
}

KESTA_EXPORT char *kesta_policyset_getpolicy(const kesta_policyset *set, int32_t index)
{
    if (!set || index < 0 || size_t(index) >= set->policies.size()) return nullptr;
    return KESTA_STRDUP(set->policies[size_t(index)].c_str());
}

KESTA_EXPORT void kesta_policyset_free(kesta_policyset *set)
{
    if (unref(set)) delete set;
}

KESTA_EXPORT kesta_policyset *kesta_certpathvalidator_getauthpolicyset(kesta_certpathvalidator *validator)
{
    return validator ? ref(validator->policy.authority_set) : nullptr;
}

KESTA_EXPORT kesta_policyset *kesta_certpathvalidator_getuserpolicyset(kesta_certpathvalidator *validator)
{
    return validator ? ref(validator->policy.user_set) : nullptr;
}

KESTA_EXPORT int32_t kesta_certpathvalidator_getpolicynodecount(kesta_certpathvalidator *validator, int32_t k)
{
    if (!validator || !validator->policy.tree) return 0;
    const PolicyState &state = validator->policy;
    if (k < 0 || k >= state.n) return 0;
    return int32_t(state.tree->levels[size_t(state.n - k)].size());
}

KESTA_EXPORT kesta_cert_policyinfo *kesta_certpathvalidator_getpolicynodeinfo(kesta_certpathvalidator *validator,
                                                                              int32_t k, int32_t j)
{
    if (j < 0 || j >= kesta_certpathvalidator_getpolicynodecount(validator, k)) return nullptr;
    const PolicyState &state = validator->policy;
    return kesta_cert_policyinfo_dup(state.tree->levels[size_t(state.n - k)][size_t(j)]->info);
}

} // extern "C"
