// The certification path validator: RFC 5280 section 6.1 over one path
// (signatures, validity, name chaining, policies, name constraints, basic
// constraints and path length, key usage, critical extensions), the check
// of a CRL against its signer's path, the parameter string and the
// extension handlers.
#include <cstdint>
#include <cstring>
#include <new>

#include "devices/software/softdevice.h"
#include "path_validator.h"

using namespace kesta::cert;

// Releases the check time, the working issuer name and each handler's copied OID string; a handler
// whose OID is null frees a null pointer here.
kesta_certpathvalidator::~kesta_certpathvalidator()
{
    kesta_time_free(check_time);
    kesta_cert_dn_free(working_issuer);
    for (ExtensionHandler &h : handlers) kesta_free(h.oid);
}

namespace {

using Blob = Own<kesta_data_blob, kesta_data_blob_free>;
using Ext = Own<kesta_cert_ext, kesta_cert_ext_free>;
using Text = OwnText;

// The extensions that may be critical without a registered handler: key usage, certificate
// policies, policy mappings, subject alternative name, basic constraints, name constraints, policy
// constraints and inhibit any-policy. extensions() refuses any other critical extension that no
// handler claimed.
const char *const kKnownCritical[] = {"2.5.29.15", "2.5.29.32", "2.5.29.33", "2.5.29.17",
                                      "2.5.29.19", "2.5.29.30", "2.5.29.36", "2.5.29.54"};

// Gives null for a certificate with no extension list, so callers treat that the same as the
// extension being absent.
kesta_cert_ext *find_ext(const KESTA_PKI_CERT *cert, const char *oid)
{
    return cert->exts ? kesta_cert_exts_find(cert->exts, oid) : nullptr;
}

// The ignore handler of the parameter string: its user data is the
// position it accepts, -1 for all.
int ignore_handler(kesta_certpath *, int32_t position, kesta_cert_ext *, void *user)
{
    // The position travels inside the pointer value itself, so no memory is allocated for it. A
    // handler added for "all" returns 1 at every position, and one added for "3" returns 1 only at
    // position 3 and 0 (refusal) elsewhere.
    intptr_t accepted = reinterpret_cast<intptr_t>(user);
    return accepted == -1 || accepted == position;
}

// A null OID is stored as null, which extensions() treats as a handler for every extension. The
// copy is freed if the vector cannot grow, so ownership passes to the validator only on success.
int add_handler(kesta_certpathvalidator *v, const char *oid, void *user, kesta_certpath_ext_cb callback)
{
    char *copy = nullptr;
    if (oid && !(copy = KESTA_STRDUP(oid))) return 0;
    try {
        v->handlers.push_back(ExtensionHandler{copy, user, callback});
    } catch (const std::bad_alloc &) {
        kesta_free(copy);
        return 0;
    }
    return 1;
}

// Empty fields are kept: "a;;b" yields "a", "" and "b", and a string with no separator yields
// itself as the only part. Callers reject leading and trailing separators themselves.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// An empty string passes, so callers that need at least one digit must test emptiness separately.
bool all_digits(const std::string &text)
{
    return text.find_first_not_of("0123456789") == std::string::npos;
}

// Only the exact words "true" and "false" are accepted. With invert set, "true" stores false,
// which maps an "allow" option onto an "inhibit" field.
int set_flag(const std::string &value, bool *inverse_target, bool invert)
{
    if (value != "true" && value != "false") return 0;
    bool on = value == "true";
    *inverse_target = invert ? !on : on;
    return 1;
}

int apply_item(kesta_certpathvalidator *v, const std::string &item)
{
    // Anything shorter than "x:y" cannot hold a name, a colon and a value. This also rejects the
    // empty items that split() yields for "a;;b".
    if (item.size() < 3) return 0;
    size_t colon = item.find(':');
    if (colon == std::string::npos) return 0;
    std::string name = item.substr(0, colon), value = item.substr(colon + 1);
    // The first two names set the inhibit fields with inversion, so "allowpolicymapping:false"
    // turns inhibition on. "requestpolicy" is stored as given.
    if (name == "allowpolicymapping") return set_flag(value, &v->inhibit_mapping, true);
    if (name == "allowanypolicy") return set_flag(value, &v->inhibit_any, true);
    if (name == "requestpolicy") return set_flag(value, &v->require_explicit, false);
    if (name == "checktime") {
        // The value must be exactly fifteen characters: a four-digit year, then month, day, hour,
        // minute and second of two digits each, then 'Z'. Range checking of the fields is left to
        // kesta_time_newutctime.
        if (value.size() != 15 || value[14] != 'Z' || !all_digits(value.substr(0, 14))) return 0;
        // The offsets 0, 4, 6, 8, 10 and 12 with their lengths cut the value into the six fields.
        // The digits were checked already, so stoi only sees decimal text.
        auto field = [&](size_t at, size_t len) { return int32_t(std::stoi(value.substr(at, len))); };
        kesta_time *t = kesta_time_newutctime(field(0, 4), field(4, 2), field(6, 2), field(8, 2), field(10, 2),
                                              field(12, 2), 0);
        if (!t) return 0;
        // The old time is released only after the new one exists, so a failed parse leaves the
        // previous check time in place.
        kesta_time_free(v->check_time);
        v->check_time = t;
        return 1;
    }
    if (name == "acceptablepolicy") {
        // A leading or trailing comma would otherwise produce an empty OID through split().
        if (value.empty() || value.front() == ',' || value.back() == ',') return 0;
        std::vector<std::string> oids = split(value, ',');
        std::vector<const char *> texts;
        // The pointers refer into oids, which stays alive until the setter below has copied every
        // string.
        for (auto &oid : oids) texts.push_back(oid.c_str());
        return kesta_certpathvalidator_setacceptablepolicy(v, texts.data(), int32_t(texts.size()));
    }
    // Any other name must be an OID, written as "<oid>:<where>,ignore", where "where" is "all" or
    // a certificate position.
    if (!valid_oid(name.c_str())) return 0;
    size_t comma = value.find(',');
    if (comma == std::string::npos || value.substr(comma + 1) != "ignore") return 0;
    std::string where = value.substr(0, comma);
    intptr_t position = 0;
    if (where == "all") {
        position = -1;
    } else {
        if (!all_digits(where) || where.size() > 9) return 0;
        position = where.empty() ? 0 : std::stol(where);
    }
    return add_handler(v, name.c_str(), reinterpret_cast<void *>(position), ignore_handler);
}

int load_anchor(kesta_certpathvalidator *v, const KESTA_PKI_CERT *anchor)
{
    // The flag is set before loading, so it stays true even when loading the key fails.
    v->key_loaded = true;
    return load_anchor_key(v->key, anchor);
}

int load_next(kesta_certpathvalidator *v, const KESTA_PKI_CERT *cert)
{
    v->key_loaded = true;
    return load_cert_key(v->key, cert);
}

// A signed object's signature under the working key the signer gave,
// checked by check() unless the object's memory (may be NULL) holds that
// key; a good check is remembered. A DSA working key may carry parameters
// inherited along the path, so only other keys are known by their
// certificate alone.
template <class Check>
int remembered_check(VerifiedSigners *verified, const WorkingKey &working, const KESTA_PKI_CERT *signer,
                     Check check)
{
    // The memory is turned off for DSA keys and for signers whose key digest cannot be computed. A
    // digest already remembered skips the cryptographic check and counts as success. Only a result
    // of 0 is recorded, so a failed check is retried the next time.
    KeyDigest key{};
    if (working.kind == kKeyDsa || !signer_key_digest(signer, &key)) verified = nullptr;
    if (verified && verified->has(key)) return 0;
    int rc = check();
    if (rc == 0 && verified) verified->add(key);
    return rc;
}

// The steps of one verification; each returns 0 or an error code.
struct Run {
    // The path being verified and its certificate count, which is at least 1 whenever verify()
    // runs.
    kesta_certpathvalidator *v;
    kesta_certpath *path;
    int32_t n;

    // The certificate's signature under the working key, which the signer
    // (the anchor or the certificate above) gave.
    int signature(const KESTA_PKI_CERT *cert, const KESTA_PKI_CERT *signer)
    {
        // These flags are rejected before any cryptography. A signature bit string with unused
        // bits cannot be a valid signature value.
        if (cert->alg_mismatch) return kPathAlgMismatch;
        if (cert->sign_unused_bits != 0) return kPathBadSignature;
        return remembered_check(cert_verified_signers(cert), v->key, signer, [&]() -> int {
            int32_t tbs_length = 0;
            const unsigned char *tbs = kesta_x509pubkeycert_tbsref(cert->asn1, &tbs_length);
            Blob sig(kesta_cert_getsignvalue(cert));
            // A missing algorithm, TBS encoding or signature value is reported as missing data
            // rather than as a bad signature.
            if (!cert->sign_algorithm || !tbs || !sig) return kPathMissing;
            return verify_signature(v->key, cert->sign_algorithm, tbs, tbs_length, sig.get()->data, sig.get()->length);
        });
    }

    // These are the basic per-certificate checks, in this order: signature under the signer's
    // working key, validity at check_time, issuer matching the working issuer name, unique
    // extensions, then policy processing. The explicit-policy test comes after the policy update
    // because that update may empty the tree. Name constraints are skipped only for self-issued
    // intermediates; the target is always passed false here.
    int process(const KESTA_PKI_CERT *cert, const KESTA_PKI_CERT *signer, int32_t depth, bool self_issued_intermediate)
    {
        int rc = signature(cert, signer);
        if (rc) return rc;
        if (kesta_cert_isinvalidity(cert, v->check_time) != 1) return kPathValidity;
        if (!cert->issuer) return kPathMissing;
        if (!kesta_cert_dn_equals(cert->issuer, v->working_issuer)) return kPathIssuerName;
        if (duplicate_extension(cert)) return kPathDuplicateExtension;
        if ((rc = v->policy.certificate_policies(cert, depth, self_issued_intermediate))) return rc;
        if (v->policy.explicit_policy <= 0 && !v->policy.tree) return kPathExplicitPolicy;
        if (!self_issued_intermediate && (rc = v->names.check(cert))) return rc;
        return 0;
    }

    static bool duplicate_extension(const KESTA_PKI_CERT *cert)
    {
        // This is a quadratic scan over the extension list. An extension whose OID cannot be read
        // counts as "", so two such extensions are reported as duplicates.
        int32_t count = kesta_cert_exts_getitemcount(cert->exts);
        std::vector<std::string> seen;
        for (int32_t k = 0; k < count; ++k) {
            Ext ext(kesta_cert_exts_getitem(cert->exts, k));
            Text oid(kesta_cert_ext_getextid(ext.get()));
            std::string id = oid ? oid.get() : "";
            for (const std::string &s : seen)
                if (s == id) return true;
            seen.push_back(id);
        }
        return false;
    }

    // Prepares the state for the next certificate. It applies policy mappings, then makes this
    // certificate's subject the working issuer and its key the working key. It decrements the
    // three policy counters only for certificates that are not self-issued, then applies policy
    // constraints, basic constraints, key usage, name-constraint gathering and the extension
    // handlers. The mappings run before the counters drop, so they are judged against the counter
    // value this certificate received.
    int prepare(const KESTA_PKI_CERT *cert, int32_t depth, int32_t position, bool self_issued)
    {
        PolicyState &policy = v->policy;
        int rc = policy.policy_mappings(cert, depth);
        if (rc) return rc;
        if (!cert->subject) return kPathMissing;
        kesta_cert_dn_free(v->working_issuer);
        // The previous name is freed first. A failed duplication leaves null, and process() then
        // rejects the next certificate's issuer comparison.
        v->working_issuer = kesta_cert_dn_dup(cert->subject);
        if ((rc = load_next(v, cert))) return rc;
        if (!self_issued) {
            for (int64_t *counter : {&policy.explicit_policy, &policy.policy_mapping, &policy.inhibit_any})
                if (*counter > 0) --*counter;
        }
        if ((rc = policy.policy_constraints(cert))) return rc;
        if ((rc = basic_constraints(cert, self_issued))) return rc;
        if ((rc = key_usage(cert))) return rc;
        if ((rc = v->names.gather(cert))) return rc;
        return extensions(cert, position);
    }

    int basic_constraints(const KESTA_PKI_CERT *cert, bool self_issued)
    {
        Ext ext(find_ext(cert, "2.5.29.19"));
        // Every intermediate must carry basic constraints and assert that it is a CA.
        if (!ext) return kPathNoBasicConstraints;
        kesta_cert_basicconstraints *bc = kesta_cert_ext_tobasicconstraints(ext.get());
        if (!bc) return kPathUndecodable;
        int ca = kesta_cert_basicconstraints_isca(bc);
        kesta_biginteger *path_length = kesta_cert_basicconstraints_getpathlen(bc);
        kesta_cert_basicconstraints_free(bc);
        Own<kesta_biginteger, kesta_biginteger_free> owner(path_length);
        if (!ca) return kPathNotCa;
        if (!self_issued) {
            // max_path_length starts at n in verify(). Each intermediate that is not self-issued
            // uses one unit of it, and a pathLenConstraint can only lower it. With n = 3 and a
            // first intermediate carrying pathLen 0, max becomes 2 and then 0, so a second
            // intermediate that is not self-issued fails with kPathLength.
            if (v->max_path_length <= 0) return kPathLength;
            --v->max_path_length;
        }
        if (path_length) {
            int64_t value = 0;
            if (count_value(path_length, &value)) return kPathUndecodable;
            if (value < v->max_path_length) v->max_path_length = value;
        }
        return 0;
    }

    static int key_usage(const KESTA_PKI_CERT *cert)
    {
        Ext ext(find_ext(cert, "2.5.29.15"));
        if (!ext) return 0;
        Own<kesta_bitset, kesta_bitset_free> bits(kesta_cert_ext_tobitstring(ext.get()));
        if (!bits) return kPathUndecodable;
        // Bit 5 is keyCertSign in the key usage bit string. An absent extension leaves the
        // certificate unrestricted.
        return kesta_bitset_isset(bits.get(), 5) == 1 ? 0 : kPathNoKeyCertSign;
    }

    int extensions(const KESTA_PKI_CERT *cert, int32_t position)
    {
        // Each handler whose OID matches, or whose OID is null, is called in turn, and any return
        // other than 1 stops the path. A critical extension that at least one handler saw is
        // accepted as handled. Without a handler, it must appear in kKnownCritical.
        int32_t count = kesta_cert_exts_getitemcount(cert->exts);
        for (int32_t k = 0; k < count; ++k) {
            Ext ext(kesta_cert_exts_getitem(cert->exts, k));
            Text oid(kesta_cert_ext_getextid(ext.get()));
            bool called = false;
            for (const ExtensionHandler &h : v->handlers) {
                if (h.oid && (!oid || std::strcmp(h.oid, oid.get()) != 0)) continue;
                called = true;
                if (h.callback(path, position, ext.get(), h.user) != 1) return kPathHandlerRefused;
            }
            if (called || !kesta_cert_ext_iscrical(ext.get())) continue;
            bool known = false;
            for (const char *id : kKnownCritical) known = known || (oid && std::strcmp(id, oid.get()) == 0);
            if (!known) return kPathUnknownCritical;
        }
        return 0;
    }

    int wrap_up(const KESTA_PKI_CERT *target)
    {
        PolicyState &policy = v->policy;
        // This is the wrap-up step for the target. It decrements explicit_policy once more, and a
        // requireExplicitPolicy of 0 in the target forces it to 0.
        if (policy.explicit_policy > 0) --policy.explicit_policy;
        Ext pc_ext(find_ext(target, "2.5.29.36"));
        if (pc_ext) {
            kesta_cert_policyconstraints *pc = kesta_cert_ext_topolicyconstraints(pc_ext.get());
            if (!pc) return kPathUndecodable;
            Own<kesta_biginteger, kesta_biginteger_free> require(kesta_cert_policyconstraints_getreqexppolicy(pc));
            kesta_cert_policyconstraints_free(pc);
            if (require) {
                int64_t value = 0;
                if (count_value(require.get(), &value)) return kPathUndecodable;
                if (value == 0) policy.explicit_policy = 0;
            }
        }
        // The target's own key becomes the working key, which the key getters return after a
        // successful verification.
        int rc = load_next(v, target);
        if (rc) return rc;
        // The target's extensions are offered to the handlers at position 0, the same index it has
        // in path->certs.
        if ((rc = extensions(target, 0))) return rc;
        if ((rc = policy.wrap_up(v->user_policies))) return rc;
        // The path passes when explicit policy is still not required or when a valid policy tree
        // remains.
        return policy.explicit_policy > 0 || policy.tree ? 0 : kPathExplicitPolicy;
    }

    int verify()
    {
        const KESTA_PKI_CERT *anchor = path->anchor;
        if (!anchor) return kPathMissing;
        v->policy.start(n, v->require_explicit, v->inhibit_mapping, v->inhibit_any);
        // The limit starts at the number of certificates, so a path with no pathLen constraints
        // never hits it.
        v->max_path_length = n;
        // A check time set earlier through the setter or the parameter string is kept. Otherwise
        // the current UTC time is stored, and it stays set for later calls.
        if (!v->check_time && !(v->check_time = kesta_time_nowutctime())) return kPathNoTime;
        if (!anchor->subject) return kPathMissing;
        kesta_cert_dn_free(v->working_issuer);
        v->working_issuer = kesta_cert_dn_dup(anchor->subject);
        int rc = load_anchor(v, anchor);
        if (rc) return rc;
        const KESTA_PKI_CERT *signer = anchor;
        // certs[n-1] is the certificate signed by the anchor and certs[0] is the target. depth
        // counts down from the anchor: with n = 3, certs[2] has depth 1, certs[1] has depth 2, and
        // the target is processed with depth 3.
        for (int32_t position = n - 1; position >= 1; --position) {
            const KESTA_PKI_CERT *cert = path->certs[size_t(position)];
            int32_t depth = n - position;
            // A certificate is self-issued when its issuer and subject names are equal. Without
            // both names it counts as not self-issued.
            bool self_issued = cert->issuer && cert->subject && kesta_cert_dn_equals(cert->issuer, cert->subject);
            if ((rc = process(cert, signer, depth, self_issued))) return rc;
            if ((rc = prepare(cert, depth, position, self_issued))) return rc;
            signer = cert;
        }
        const KESTA_PKI_CERT *target = path->certs[0];
        // The target is never treated as a self-issued intermediate, so it always uses name
        // constraints.
        if ((rc = process(target, signer, n, false))) return rc;
        return wrap_up(target);
    }
};

int finish(kesta_certpathvalidator *v, int rc)
{
    // The code is kept for kesta_certpathvalidator_geterrorcode, and success stores 0.
    v->error = rc;
    return rc == 0 ? 1 : 0;
}

int verify_path(kesta_certpathvalidator *v, kesta_certpath *path)
{
    // An empty path, holding only an anchor, sets the working issuer and working key from the
    // anchor and checks nothing else. verify_crl relies on this to check a CRL signed by the
    // anchor itself.
    if (!path) return kPathNone;
    int32_t n = int32_t(path->certs.size());
    if (n == 0) {
        const KESTA_PKI_CERT *anchor = path->anchor;
        if (!anchor || !anchor->subject) return kPathMissing;
        kesta_cert_dn_free(v->working_issuer);
        v->working_issuer = kesta_cert_dn_dup(anchor->subject);
        return load_anchor(v, anchor);
    }
    try {
        return Run{v, path, n}.verify();
    } catch (const std::bad_alloc &) {
        // An allocation failure anywhere in the run is reported as kPathMissing.
        return kPathMissing;
    }
}

int verify_crl(kesta_certpathvalidator *v, kesta_certpath *path, KESTA_PKI_CRL *crl)
{
    if (!crl) return kPathNone;
    int rc = verify_path(v, path);
    if (rc) return rc;
    // A path without certificates checks no time; the CRL's window needs one.
    if (!v->check_time && !(v->check_time = kesta_time_nowutctime())) return kPathNoTime;
    // The CRL signer is the path's target, or the anchor when the path has no certificates. Only a
    // target's key usage is inspected. When key usage is present it must include bit 6 (cRLSign),
    // and when it is absent the certificate is accepted.
    const KESTA_PKI_CERT *signer = path->certs.empty() ? path->anchor : path->certs[0];
    if (!path->certs.empty()) {
        Ext ext(find_ext(signer, "2.5.29.15"));
        if (ext) {
            Own<kesta_bitset, kesta_bitset_free> bits(kesta_cert_ext_tobitstring(ext.get()));
            if (!bits || kesta_bitset_isset(bits.get(), 6) != 1) return kPathNoCrlSign;
        }
    }
    Own<kesta_cert_dn, kesta_cert_dn_free> issuer(kesta_crl_getissuer(crl));
    // The CRL issuer name must equal the signer's subject exactly.
    if (!issuer || !signer->subject || !kesta_cert_dn_equals(issuer.get(), signer->subject))
        return kPathIssuerName;
    Own<kesta_cert_algorithmid, kesta_cert_algorithmid_free> alg(kesta_crl_getsignalgorithm(crl));
    if (!alg) return kPathAlgMismatch;
    if (kesta_crl_getsignvalueunusedbits(crl) != 0) return kPathBadSignature;
    // The working key left by verify_path belongs to the signer chosen above, so the CRL's
    // signature is checked under that key. A good check is remembered on the CRL.
    rc = remembered_check(&crl_verified_signers(crl), v->key, signer, [&]() -> int {
        int32_t tbs_length = 0;
        const unsigned char *tbs = crl_tbs(crl, &tbs_length);
        Blob sig(kesta_crl_getsignvalue(crl));
        if (!tbs || !sig) return kPathMissing;
        return verify_signature(v->key, alg.get(), tbs, tbs_length, sig.get()->data, sig.get()->length);
    });
    if (rc) return rc;
    // The CRL's own time window is checked last, at the same check time the path used.
    return kesta_crl_isinvalidity(crl, v->check_time) == 1 ? 0 : kPathCrlTime;
}

} // namespace

namespace kesta::cert {

// Builds a public-key handle from the working key. It first exports a public blob of the matching
// key type, then imports that blob through the pseudo device. It returns null for an unknown kind,
// a curve with no number, a failed export or import, or a lack of memory.
struct kesta_pki_publickey *working_key_handle(const WorkingKey &key)
{
    // Key type of the "_PUBKEY_" blob by working-key kind.
    kesta::softdevice::PublicKey blob_key;
    switch (key.kind) {
    case kKeyRsa: blob_key.key_type = KESTA_PKI_KEY_RSA; break;
    case kKeyRsaOaep: blob_key.key_type = KESTA_PKI_KEY_RSA_OAEP; break;
    case kKeyRsaPss: blob_key.key_type = KESTA_PKI_KEY_RSA_PSS; break;
    case kKeyDsa: blob_key.key_type = KESTA_PKI_KEY_DSA; break;
    case kKeyEc: blob_key.key_type = KESTA_PKI_KEY_EC; break;
    case kKeyEcdh: blob_key.key_type = KESTA_PKI_KEY_EC_DH; break;
    case kKeyEcmqv: blob_key.key_type = KESTA_PKI_KEY_EC_MQV; break;
    default: return nullptr;
    }
    // All three key pointers are copied as they are, whatever the kind. The exporter chooses the
    // key by key_type.
    blob_key.rsa = key.rsa;
    blob_key.dsa = key.dsa;
    blob_key.ec = key.ec;
    if (key.ec && kesta::softdevice::IdOfCurve(key.ec->domain) == 0) return nullptr; // a curve without a number
    try {
        std::vector<unsigned char> blob;
        if (kesta::softdevice::ExportPublicBlob(blob_key, &blob) != KESTA_PKI_OK) return nullptr;
        struct kesta_pki_publickey *handle = nullptr;
        if (KestaPKICryptoImportPublicKey(KestaPKICryptoGetPseudoDevice(), blob.data(), int32_t(blob.size()),
                                          &handle) != KESTA_PKI_OK)
            return nullptr;
        return handle;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

} // namespace kesta::cert

extern "C" {

KESTA_EXPORT kesta_certpathvalidator *kesta_certpathvalidator_new(void)
{
    // Allocation failure returns null instead of throwing across the C interface.
    return new (std::nothrow) kesta_certpathvalidator();
}

KESTA_EXPORT void kesta_certpathvalidator_free(kesta_certpathvalidator *validator) { delete validator; }

KESTA_EXPORT int kesta_certpathvalidator_setchecktime(kesta_certpathvalidator *validator, const kesta_time *time)
{
    if (!validator || !time) return 0;
    // The stored time is always UTC. A UTC time is duplicated, and any other time is converted
    // from local time. The old time is replaced only when that succeeds.
    kesta_time *copy = kesta_time_isutctime(time) ? kesta_time_dup(time) : kesta_time_local2utc(time);
    if (!copy) return 0;
    kesta_time_free(validator->check_time);
    validator->check_time = copy;
    return 1;
}

KESTA_EXPORT int kesta_certpathvalidator_setacceptablepolicy(kesta_certpathvalidator *validator,
                                                             const char *const *oids, int32_t count)
{
    // The whole list is replaced only when every OID is present and valid. A bad entry leaves the
    // earlier list unchanged.
    if (!validator || !oids || count <= 0) return 0;
    try {
        std::vector<std::string> policies;
        for (int32_t k = 0; k < count; ++k) {
            if (!oids[k] || !valid_oid(oids[k])) return 0;
            policies.push_back(oids[k]);
        }
        validator->user_policies = std::move(policies);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return 1;
}

KESTA_EXPORT int kesta_certpathvalidator_setallowpolicymapping(kesta_certpathvalidator *validator, int flag)
{
    if (!validator) return 0;
    // A flag of 0 inhibits policy mapping, and any other value allows it.
    validator->inhibit_mapping = flag == 0;
    return 1;
}

KESTA_EXPORT int kesta_certpathvalidator_setallowanypolicy(kesta_certpathvalidator *validator, int flag)
{
    if (!validator) return 0;
    // A flag of 0 inhibits anyPolicy, and any other value allows it.
    validator->inhibit_any = flag == 0;
    return 1;
}

KESTA_EXPORT int kesta_certpathvalidator_setrequestpolicy(kesta_certpathvalidator *validator, int flag)
{
    if (!validator) return 0;
    // Any nonzero flag requires an explicit policy.
    validator->require_explicit = flag != 0;
    return 1;
}

KESTA_EXPORT int kesta_certpathvalidator_setparam(kesta_certpathvalidator *validator, const char *param)
{
    if (!validator || !param) return 0;
    try {
        std::string text = param;
        // Items are separated by ';' and applied in order. A leading or trailing ';' is refused.
        // Processing stops at the first bad item, but the items before it stay applied.
        if (text.empty() || text.front() == ';' || text.back() == ';') return 0;
        for (const std::string &item : split(text, ';'))
            if (!apply_item(validator, item)) return 0;
    } catch (const std::exception &) {
        return 0;
    }
    return 1;
}

KESTA_EXPORT int kesta_certpathvalidator_addexthandler(kesta_certpathvalidator *validator, const char *oid,
                                                       void *user, kesta_certpath_ext_cb callback)
{
    // A null OID is accepted and makes the handler apply to every extension. A callback, however,
    // is required.
    if (!validator || !callback) return 0;
    return add_handler(validator, oid, user, callback);
}

KESTA_EXPORT int kesta_certpathvalidator_verify(kesta_certpathvalidator *validator, kesta_certpath *path)
{
    if (!validator) return 0;
    // Returns 1 on success and 0 otherwise. The detailed code is kept for
    // kesta_certpathvalidator_geterrorcode.
    return finish(validator, verify_path(validator, path));
}

KESTA_EXPORT int kesta_certpathvalidator_verifycrl(kesta_certpathvalidator *validator, kesta_certpath *path,
                                                   KESTA_PKI_CRL *crl)
{
    if (!validator) return 0;
    // Verifies the signer's path first and then the CRL, and stores the code exactly as verify
    // does.
    return finish(validator, verify_crl(validator, path, crl));
}

KESTA_EXPORT int32_t kesta_certpathvalidator_geterrorcode(const kesta_certpathvalidator *validator)
{
    // Reports 0 for a null validator, the same value as success.
    return validator ? validator->error : 0;
}

} // extern "C"

extern "C" {

KESTA_EXPORT int32_t kesta_certpathvalidator_getpubkeyalgo(const kesta_certpathvalidator *validator)
{
    if (!validator) return -1;
    // Returns -1 for a null validator and 0 before any key is loaded. Otherwise it returns the
    // working key's kind.
    return validator->key_loaded ? validator->key.kind : 0;
}

KESTA_EXPORT kesta_crypto_rsakey *kesta_certpathvalidator_getrsa(const kesta_certpathvalidator *validator)
{
    if (!validator) return nullptr;
    int32_t kind = validator->key.kind;
    bool rsa = kind == kKeyRsa || kind == kKeyRsaOaep || kind == kKeyRsaPss;
    // The RSA key is returned for all three RSA kinds, as a duplicate of the working key.
    return rsa && validator->key.rsa ? kesta_crypto_rsakey_dup(validator->key.rsa) : nullptr;
}

KESTA_EXPORT kesta_crypto_dsakey *kesta_certpathvalidator_getdsa(const kesta_certpathvalidator *validator)
{
    if (!validator || validator->key.kind != kKeyDsa || !validator->key.dsa) return nullptr;
    return kesta_crypto_dsakey_dup(validator->key.dsa);
}

KESTA_EXPORT kesta_ecc_pubkey *kesta_certpathvalidator_getecc(const kesta_certpathvalidator *validator)
{
    if (!validator || !validator->key.ec) return nullptr;
    int32_t kind = validator->key.kind;
    if (kind != kKeyEc && kind != kKeyEcdh && kind != kKeyEcmqv) return nullptr;
    // A new public key object is built from the working key's domain and point for any of the
    // three EC kinds.
    return kesta_ecc_newpubkey(validator->key.ec->domain, validator->key.ec->point);
}

KESTA_EXPORT void *kesta_certpathvalidator_getpubkeyprarm(const kesta_certpathvalidator *validator)
{
    if (!validator) return nullptr;
    const WorkingKey &key = validator->key;
    if (key.kind == kKeyRsaPss && key.pss) {
        // The PSS parameters are copied by plain structure assignment.
        auto *copy = static_cast<kesta_pki_pss_param *>(KESTA_MALLOC(sizeof(kesta_pki_pss_param)));
        if (copy) *copy = *key.pss;
        return copy;
    }
    if (key.kind == kKeyRsaOaep && key.oaep) {
        auto *copy = static_cast<kesta_pki_oaep_param *>(KESTA_MALLOC(sizeof(kesta_pki_oaep_param)));
        if (!copy) return nullptr;
        *copy = *key.oaep;
        // The label pointer is cleared before the deep copy, so the copy never shares the working
        // key's label, even on the failure path.
        copy->label = nullptr;
        if (key.oaep->label && key.oaep->label_length > 0) {
            auto *label = static_cast<unsigned char *>(KESTA_MALLOC(size_t(key.oaep->label_length)));
            if (!label) {
                kesta_free(copy);
                return nullptr;
            }
            std::memcpy(label, key.oaep->label, size_t(key.oaep->label_length));
            copy->label = label;
        }
        return copy;
    }
    return nullptr;
}

KESTA_EXPORT struct kesta_pki_publickey *kesta_certpathvalidator_getpubkey(const kesta_certpathvalidator *validator)
{
    if (!validator) return nullptr;
    // Returns the handle for whichever working key the last verification left loaded.
    return working_key_handle(validator->key);
}

} // extern "C"
