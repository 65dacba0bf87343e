/* The path validator's record and the two engines it carries: the valid
 * policy tree with its counters (policy_tree.cpp) and the gathered name
 * constraints (name_constraints.cpp). path_validator.cpp runs RFC 5280
 * section 6.1 over them. */
#ifndef KESTA_PKI_PATH_VALIDATOR_H
#define KESTA_PKI_PATH_VALIDATOR_H

#include <kesta/cert.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cert_internal.h"
#include "certpath_internal.h"

namespace kesta::cert {

/* The validator's error codes (kesta_certpathvalidator_geterrorcode). */
enum PathError : int32_t {
    kPathNone = -1,
    kPathMissing = -2,
    kPathUndecodable = -3,
    kPathDsaParams = -4,
    kPathUnsupported = -5,
    kPathAlgMismatch = -6,
    kPathBadSignature = -7,
    kPathPssParams = -8,
    kPathValidity = -9,
    kPathIssuerName = -10,
    kPathExplicitPolicy = -11,
    kPathMappingAnyPolicy = -12,
    kPathNoBasicConstraints = -13,
    kPathNotCa = -14,
    kPathLength = -15,
    kPathNoKeyCertSign = -16,
    kPathHandlerRefused = -17,
    kPathUnknownCritical = -18,
    kPathNoTime = -19,
    kPathNameViolation = -20,
    kPathNoNameHandler = -21,
    kPathNoCrlSign = -22,
    kPathDuplicateExtension = -23,
    kPathCrlTime = -24,
};

inline constexpr const char *kAnyPolicy = "2.5.29.32.0";

/* Owns one object of the certificate layer for a scope. */
template <class T, void (*Free)(T *)>
struct Own {
    T *p;
    explicit Own(T *value) : p(value) {}
    Own(const Own &) = delete;
    ~Own() { Free(p); }
    T *get() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};
inline void free_text(char *text) { kesta_free(text); }
using OwnText = Own<char, free_text>;

/* True for a text that kesta_asn1_oid_new accepts. */
bool valid_oid(const char *oid);

/* A non-negative INTEGER extension value as a 64-bit count: 0 with the
 * value (INT64_MAX when it does not fit: such a count never lowers a
 * counter), kPathUndecodable for a negative value of any size. */
int count_value(const kesta_biginteger *value, int64_t *out);

/* ---- Valid policy tree ------------------------------------------------- */

struct PolicyNode {
    std::string policy;                    // valid_policy
    kesta_cert_policyinfo *info = nullptr; // counted reference, none at the root
    std::vector<std::string> expected;     // expected_policy_set
    PolicyNode *parent = nullptr;
    int32_t children = 0;
    ~PolicyNode() { kesta_cert_policyinfo_free(info); }
};

/* Levels 0..n; the children of one parent sit next to each other. */
struct PolicyTree {
    std::vector<std::vector<std::unique_ptr<PolicyNode>>> levels;
    explicit PolicyTree(int32_t n);
    /* Adds a child after its parent's last child at depth. */
    PolicyNode *add_child(int32_t depth, PolicyNode *parent, const std::string &policy,
                          kesta_cert_policyinfo *info, std::vector<std::string> expected);
    void remove(int32_t depth, PolicyNode *node);
    /* Removes childless nodes from depth down to 0; false when the root went. */
    bool prune(int32_t from_depth);
};

struct PolicyState {
    std::unique_ptr<PolicyTree> tree;
    int64_t explicit_policy = 0;
    int64_t inhibit_any = 0;
    int64_t policy_mapping = 0;
    int32_t n = 0;
    kesta_policyset *authority_set = nullptr;
    kesta_policyset *user_set = nullptr;

    PolicyState() = default;
    PolicyState(const PolicyState &) = delete;
    PolicyState &operator=(const PolicyState &) = delete;
    ~PolicyState();

    /* A fresh tree and counters for a path of n certificates. */
    void start(int32_t n, bool require_explicit, bool inhibit_mapping, bool inhibit_any);
    /* Steps d and e for the certificate at depth; 0 or an error code. */
    int certificate_policies(const KESTA_PKI_CERT *cert, int32_t depth, bool self_issued_intermediate);
    /* Steps a and b. */
    int policy_mappings(const KESTA_PKI_CERT *cert, int32_t depth);
    /* Steps i and j (after the counters were decreased). */
    int policy_constraints(const KESTA_PKI_CERT *cert);
    /* Step g: the policy sets and the intersection with the user set
     * (empty: {anyPolicy}). */
    int wrap_up(const std::vector<std::string> &user_policies);
};

/* ---- Name constraints -------------------------------------------------- */

/* One subtree: a text for the mail, DNS, URI and IP forms, else the
 * general subtree object. */
struct Subtree {
    bool has_text = false; // false for a caller's null value: matches no name
    std::string text;
    kesta_cert_generalsubtree *tree = nullptr; // counted reference
    Subtree() = default;
    Subtree(Subtree &&other) noexcept;
    Subtree &operator=(Subtree &&other) noexcept;
    Subtree(const Subtree &other);
    Subtree &operator=(const Subtree &) = delete;
    ~Subtree() { kesta_cert_generalsubtree_free(tree); }
};

struct ConstraintEntry {
    int32_t form = 0;
    std::string oid;                        // otherName type id (form 0)
    std::vector<std::vector<Subtree>> sets; // one set per source
};

struct NameFormHandler {
    int32_t form;
    std::string oid;
    void *user;
    kesta_name_constraint_cb callback;
};

struct NameConstraints {
    std::vector<ConstraintEntry> permitted;
    std::vector<ConstraintEntry> excluded;
    std::vector<NameFormHandler> handlers;

    /* Gathers the nameConstraints of an intermediate; 0 or an error code. */
    int gather(const KESTA_PKI_CERT *cert);
    /* Checks the certificate's subject and alternative names. */
    int check(const KESTA_PKI_CERT *cert) const;
    /* A caller's subtree: forms 1, 2, 6 take a kesta_ustring, 7 a text,
     * the others a kesta_cert_generalsubtree. */
    int add(bool permitted, int32_t form, const char *oid, const void *value);
};

} // namespace kesta::cert

/* ---- The validator record --------------------------------------------- */

struct ExtensionHandler {
    char *oid; // NULL: every extension
    void *user;
    kesta_certpath_ext_cb callback;
};

struct kesta_policyset {
    std::vector<std::string> policies;
    volatile int32_t refs = 1;
};

struct kesta_certpathvalidator {
    kesta_time *check_time = nullptr;
    kesta::cert::PolicyState policy;
    std::vector<std::string> user_policies; // empty: {anyPolicy}
    bool require_explicit = false;
    bool inhibit_mapping = false;
    bool inhibit_any = false;
    int64_t max_path_length = 0;
    kesta_cert_dn *working_issuer = nullptr;
    kesta::cert::WorkingKey key;
    bool key_loaded = false; // a loading was attempted
    int32_t error = 0;
    std::vector<ExtensionHandler> handlers;
    kesta::cert::NameConstraints names;
    ~kesta_certpathvalidator();
};

#endif
