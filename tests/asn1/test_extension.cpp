// Certificate and CRL extension structures: every extension of the
// certificates and CRLs of python3-cryptography-vectors and of certificates
// and a CRL made by the openssl tool decodes into the values Python's
// cryptography parses and re-encodes to the same octets; then the structural
// rules (defaults, optional members, CHOICE identifiers, size limits) on
// hand-made encodings.
#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "asn1_test.h"

using namespace asn1_test;

namespace {

// ---------------------------------------------------------------------------
// Reading our values into the text form the Python side prints
// ---------------------------------------------------------------------------

std::string hex_of_string(kesta_asn1_octetstring *s)
{
    int32_t n = kesta_asn1_octetstring_getlength(s);
    if (n < 0) return "<len?>";
    Bytes b(size_t(n) + 1);
    if (n > 0 && kesta_asn1_octetstring_getall(s, b.data()) != 1) return "<read?>";
    b.resize(size_t(n));
    return to_hex(b);
}

std::string hex_of_integer(kesta_asn1_integer *i)
{
    int32_t n = kesta_asn1_integer_getlength(i);
    if (n < 1) return "<int?>";
    Bytes b(static_cast<size_t>(n));
    kesta_asn1_integer_get(i, b.data());
    return to_hex(b);
}

std::string number(kesta_asn1_integer *i)
{
    int32_t n = 0;
    return kesta_asn1_integer_getlong(i, &n) == 1 ? std::to_string(n) : "<big>";
}

std::string oid(kesta_asn1_oid *o)
{
    const char *t = kesta_asn1_oid_getstring(o);
    return t ? t : "<oid?>";
}

std::string der_hex(int32_t type, void *v)
{
    Bytes b = encode(type, v);
    return b.empty() ? "<enc?>" : to_hex(b);
}

// Content octets of one DER TLV.
Bytes tlv_content(const Bytes &tlv)
{
    if (tlv.size() < 2) return {};
    size_t pos = 1, len = tlv[pos++];
    if (len & 0x80) {
        size_t k = len & 0x7f;
        len = 0;
        for (size_t i = 0; i < k; ++i) len = (len << 8) | tlv[pos++];
    }
    return Bytes(tlv.begin() + long(pos), tlv.begin() + long(pos + len));
}

// UTF-16BE (BMPString) to UTF-8, as Python hands the text out.
Bytes utf8_of_bmp(const Bytes &b)
{
    Bytes out;
    for (size_t i = 0; i + 1 < b.size(); i += 2) {
        unsigned c = unsigned(b[i]) << 8 | b[i + 1];
        if (c < 0x80) {
            out.push_back(static_cast<unsigned char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<unsigned char>(0xC0 | c >> 6));
            out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<unsigned char>(0xE0 | c >> 12));
            out.push_back(static_cast<unsigned char>(0x80 | (c >> 6 & 0x3F)));
            out.push_back(static_cast<unsigned char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// A DisplayText as the UTF-8 text of its string.
std::string display_text(void *v)
{
    Bytes whole = encode(KESTA_ASN1_TYPE_PKIXDISPLAYTEXT, v);
    if (whole.empty()) return "<text?>";
    Bytes content = tlv_content(whole);
    return to_hex(whole[0] == 0x1E ? utf8_of_bmp(content) : content);
}

std::string general_name(kesta_x509generalname *n)
{
    uint32_t alt = 99;
    kesta_x509generalname_gettype(n, &alt);
    switch (alt) {
        case 0: {
            kesta_instanceoftypeid *o = kesta_x509generalname_getothername(n);
            return "other:" + oid(kesta_instanceoftypeid_getid(o)) + ":" +
                   der_hex(KESTA_ASN1_TYPE_ANY, kesta_instanceoftypeid_gettype(o));
        }
        case 1:
            return "email:" + hex_of_string(kesta_x509generalname_getrfc822name(n));
        case 2:
            return "dns:" + hex_of_string(kesta_x509generalname_getdnsname(n));
        case 4:
            return "dir:" + der_hex(KESTA_ASN1_TYPE_X500NAME, kesta_x509generalname_getdirname(n));
        case 6:
            return "uri:" + hex_of_string(kesta_x509generalname_geturi(n));
        case 7:
            return "ip:" + hex_of_string(kesta_x509generalname_getip(n));
        case 8:
            return "rid:" + oid(kesta_x509generalname_getregid(n));
        default:
            return "alt" + std::to_string(alt);
    }
}

template <typename F>
std::string join(kesta_asn1_list *list, const char *sep, F each)
{
    if (!list) return "-";
    std::string out;
    for (int32_t i = 0; i < kesta_asn1_list_getsize(list); ++i) {
        void *e = nullptr;
        kesta_asn1_list_get(list, i, &e);
        if (i) out += sep;
        out += each(e);
    }
    return out;
}

std::string general_names(kesta_asn1_list *list)
{
    return join(list, ",", [](void *e) { return general_name(static_cast<kesta_x509generalname *>(e)); });
}

std::string reasons(kesta_asn1_bitstring *bits)
{
    if (!bits) return "-";
    static const char *const kNames[] = {"keyCompromise",      "cACompromise",         "affiliationChanged",
                                         "superseded",         "cessationOfOperation", "certificateHold",
                                         "privilegeWithdrawn", "aACompromise"};
    std::vector<std::string> names;
    for (int32_t bit = 1; bit <= 8; ++bit)
        if (kesta_asn1_bitstring_getbit(bits, bit) == 1) names.push_back(kNames[bit - 1]);
    std::sort(names.begin(), names.end());
    std::string out;
    for (auto &n : names) out += (out.empty() ? "" : "+") + n;
    return out;
}

std::string dp_name(kesta_x509distpointname *n)
{
    if (!n) return "-";
    if (kesta_asn1_list *full = kesta_x509distpointname_getfullname(n)) return "full:" + general_names(full);
    return "rel:" + der_hex(KESTA_ASN1_TYPE_X500RDN, kesta_x509distpointname_getrelname(n));
}

std::string flag(kesta_asn1_boolean *b)
{
    return kesta_asn1_boolean_istrue(b) ? "1" : "0";
}

std::string or_dash(kesta_asn1_integer *i, std::string (*f)(kesta_asn1_integer *))
{
    return i ? f(i) : "-";
}

std::string qualifier(kesta_x509algoid *q)
{
    std::string id = oid(kesta_x509polqualifierinfo_getid(q));
    kesta_asn1_any *any = kesta_x509polqualifierinfo_getqualifier(q);
    if (id == "1.3.6.1.5.5.7.2.1") {
        void *s = nullptr;
        if (kesta_asn1_any_toobject(any, KESTA_ASN1_TYPE_IA5STRING, &s, nullptr) != 1) return "cps:<?>";
        Value v(KESTA_ASN1_TYPE_IA5STRING, s);
        return "cps:" + hex_of_string(v.as<kesta_asn1_octetstring>());
    }
    void *un = nullptr;
    if (kesta_asn1_any_toobject(any, KESTA_ASN1_TYPE_PKIXUSERNOTICE, &un, nullptr) != 1) return "un:<?>";
    Value v(KESTA_ASN1_TYPE_PKIXUSERNOTICE, un);
    auto *notice = v.as<kesta_pkixusernotice>();
    std::string out = "un:";
    if (kesta_pkixnoticeref *ref = kesta_pkixusernotice_getref(notice)) {
        out += display_text(kesta_pkixnoticeref_getorg(ref)) + "/" +
               join(kesta_pkixnoticeref_getnums(ref), ".",
                    [](void *e) { return number(static_cast<kesta_asn1_integer *>(e)); });
    } else {
        out += "-";
    }
    kesta_x500dirstring *text = kesta_pkixusernotice_gettext(notice);
    return out + ":" + (text ? display_text(text) : "-");
}

// The decoded value of one extension in the form the Python script prints.
std::string summary(const std::string &id, void *v)
{
    if (id == "2.5.29.17" || id == "2.5.29.18" || id == "2.5.29.29")
        return general_names(static_cast<kesta_asn1_list *>(v));
    if (id == "2.5.29.35") {
        auto *a = static_cast<kesta_x509akid *>(v);
        kesta_asn1_octetstring *kid = kesta_x509akid_getkeyid(a);
        return "kid=" + (kid ? hex_of_string(kid) : "-") + ";iss=" + general_names(kesta_x509akid_getissuerissuer(a)) +
               ";sn=" + or_dash(kesta_x509akid_getissuercertsn(a), hex_of_integer);
    }
    if (id == "2.5.29.37")
        return join(static_cast<kesta_asn1_list *>(v), ",",
                    [](void *e) { return oid(static_cast<kesta_asn1_oid *>(e)); });
    if (id == "2.5.29.19") {
        auto *b = static_cast<kesta_x509basicconstraints *>(v);
        return "ca=" + flag(kesta_x509basicconstraints_getisca(b)) +
               ";len=" + or_dash(kesta_x509basicconstraints_getlen(b), number);
    }
    if (id == "2.5.29.32")
        return join(static_cast<kesta_asn1_list *>(v), "|", [](void *e) {
            auto *p = static_cast<kesta_x509policyinfo *>(e);
            std::string out = oid(kesta_x509policyinfo_getid(p));
            if (kesta_asn1_list *q = kesta_x509policyinfo_getqualifiers(p))
                out += ";" + join(q, ";", [](void *x) { return qualifier(static_cast<kesta_x509algoid *>(x)); });
            return out;
        });
    if (id == "2.5.29.33")
        return join(static_cast<kesta_asn1_list *>(v), ",", [](void *e) {
            auto *m = static_cast<kesta_x509policymapping *>(e);
            return oid(kesta_x509policymapping_getissuerpolicy(m)) + ">" +
                   oid(kesta_x509policymapping_getsubjectpolicy(m));
        });
    if (id == "2.5.29.36") {
        auto *p = static_cast<kesta_x509polcons *>(v);
        return "req=" + or_dash(kesta_x509polcons_getreqexppol(p), number) +
               ";inh=" + or_dash(kesta_x509polcons_getinhibitpolmap(p), number);
    }
    if (id == "2.5.29.30") {
        auto subtrees = [](kesta_asn1_list *l) {
            return join(l, ",", [](void *e) {
                auto *t = static_cast<kesta_x509gensubtree *>(e);
                int32_t min = -1;
                kesta_asn1_integer_getlong(kesta_x509gensubtree_getmin(t), &min);
                // Every subtree of the corpus has minimum 0 and no maximum.
                std::string extra = (min == 0 && !kesta_x509gensubtree_getmax(t)) ? "" : "<min/max>";
                return general_name(kesta_x509gensubtree_getbase(t)) + extra;
            });
        };
        auto *n = static_cast<kesta_x509namecons *>(v);
        return "p=" + subtrees(kesta_x509namecons_getpermit(n)) + ";e=" + subtrees(kesta_x509namecons_getexclude(n));
    }
    if (id == "2.5.29.31" || id == "2.5.29.46")
        return join(static_cast<kesta_asn1_list *>(v), "|", [](void *e) {
            auto *d = static_cast<kesta_x509distpoint *>(e);
            return "n=" + dp_name(kesta_x509distpoint_getname(d)) + ";r=" + reasons(kesta_x509distpoint_getreason(d)) +
                   ";i=" + general_names(kesta_x509distpoint_getcrlissuer(d));
        });
    if (id == "1.3.6.1.5.5.7.1.1" || id == "1.3.6.1.5.5.7.1.11")
        return join(static_cast<kesta_asn1_list *>(v), ",", [](void *e) {
            auto *a = static_cast<kesta_pkixaccessdesp *>(e);
            return oid(kesta_pkixaccessdesp_getmethod(a)) + "=" + general_name(kesta_pkixaccessdesp_getlocate(a));
        });
    if (id == "2.5.29.28") {
        auto *p = static_cast<kesta_pkixidp *>(v);
        return "n=" + dp_name(kesta_pkixidp_getdpname(p)) + ";u=" + flag(kesta_pkixidp_getonlyusercert(p)) +
               ";c=" + flag(kesta_pkixidp_getonlycacert(p)) + ";r=" + reasons(kesta_pkixidp_getonlysomereason(p)) +
               ";i=" + flag(kesta_pkixidp_getindirectCRL(p)) + ";a=" + flag(kesta_pkixidp_getonlyattrcert(p));
    }
    return "?";
}

const std::map<std::string, int32_t> kTypeOfExtension = {
    {"2.5.29.9", KESTA_ASN1_TYPE_X509SUBJDIRATTRS},
    {"2.5.29.16", KESTA_ASN1_TYPE_X509PRIVKEYPERIOD},
    {"2.5.29.17", KESTA_ASN1_TYPE_X509GENERALNAMES},
    {"2.5.29.18", KESTA_ASN1_TYPE_X509GENERALNAMES},
    {"2.5.29.19", KESTA_ASN1_TYPE_X509BASICCONSTRAINTS},
    {"2.5.29.28", KESTA_ASN1_TYPE_PKIXIDP},
    {"2.5.29.29", KESTA_ASN1_TYPE_X509GENERALNAMES},
    {"2.5.29.30", KESTA_ASN1_TYPE_PKIXNAMECONS},
    {"2.5.29.31", KESTA_ASN1_TYPE_X509CRLDISTPOINTS},
    {"2.5.29.32", KESTA_ASN1_TYPE_X509CERTPOLICIES},
    {"2.5.29.33", KESTA_ASN1_TYPE_X509POLICYMAPPINGS},
    {"2.5.29.35", KESTA_ASN1_TYPE_X509AKID},
    {"2.5.29.36", KESTA_ASN1_TYPE_X509POLCONS},
    {"2.5.29.37", KESTA_ASN1_TYPE_X509EXTKEYUSAGE},
    {"2.5.29.46", KESTA_ASN1_TYPE_X509CRLDISTPOINTS},
    {"1.3.6.1.5.5.7.1.1", KESTA_ASN1_TYPE_PKIXINFOACCESS},
    {"1.3.6.1.5.5.7.1.11", KESTA_ASN1_TYPE_PKIXINFOACCESS},
};

// ---------------------------------------------------------------------------
// The corpus: extensions cut out of certificates and CRLs by a small DER
// walker in Python, with cryptography's parsed value of each
// ---------------------------------------------------------------------------

const char kCorpusScript[] = R"PY(
import sys, os, glob, ipaddress
from cryptography import x509
from cryptography.x509.oid import ExtensionOID

WANTED = set(sys.argv[1].split(','))

def tlv(b, i):
    tag = b[i]; j = i + 1; n = b[j]; j += 1
    if n & 0x80:
        k = n & 0x7f; n = int.from_bytes(b[j:j+k], 'big'); j += k
    return tag, j, j + n

def children(b, start, end):
    out = []; i = start
    while i < end:
        t, s, e = tlv(b, i); out.append((t, i, s, e)); i = e
    return out

def extensions(b, s, e):
    out = []
    for t, _, cs, ce in children(b, s, e):
        parts = children(b, cs, ce)
        oid_t, _, os_, oe = parts[0]
        out.append((decode_oid(b[os_:oe]), b[parts[-1][2]:parts[-1][3]]))
    return out

def decode_oid(c):
    arcs = []; v = 0
    for x in c:
        v = v << 7 | (x & 0x7f)
        if not x & 0x80: arcs.append(v); v = 0
    first = min(arcs[0] // 40, 2)
    return '.'.join(str(a) for a in [first, arcs[0] - 40 * first] + arcs[1:])

def h(s): return s.encode('utf-8').hex()

def gn(n):
    if isinstance(n, x509.RFC822Name): return 'email:' + h(n.value)
    if isinstance(n, x509.DNSName): return 'dns:' + h(n.value)
    if isinstance(n, x509.UniformResourceIdentifier): return 'uri:' + h(n.value)
    if isinstance(n, x509.DirectoryName): return 'dir:' + n.value.public_bytes().hex()
    if isinstance(n, x509.RegisteredID): return 'rid:' + n.value.dotted_string
    if isinstance(n, x509.OtherName): return 'other:' + n.type_id.dotted_string + ':' + n.value.hex()
    if isinstance(n, x509.IPAddress):
        v = n.value
        if isinstance(v, (ipaddress.IPv4Network, ipaddress.IPv6Network)):
            return 'ip:' + (v.network_address.packed + v.netmask.packed).hex()
        return 'ip:' + v.packed.hex()
    raise ValueError('unknown name')

def gns(l): return '-' if l is None else ','.join(gn(n) for n in l)

def intbytes(n): return n.to_bytes((n.bit_length() + 8) // 8, 'big', signed=True).hex()

def rsn(r): return '-' if r is None else '+'.join(sorted(f.value for f in r))

def rdn_hex(rdn):
    der = x509.Name([rdn]).public_bytes()
    t, s, e = tlv(der, 0)
    return der[s:e].hex()

def dpn(full, rel):
    if full is not None: return 'full:' + gns(full)
    if rel is not None: return 'rel:' + rdn_hex(rel)
    return '-'

def qual(q):
    if isinstance(q, str): return 'cps:' + h(q)
    r = q.notice_reference
    ref = '-' if r is None else h(r.organization) + '/' + '.'.join(str(x) for x in r.notice_numbers)
    return 'un:' + ref + ':' + ('-' if q.explicit_text is None else h(q.explicit_text))

def summary(v):
    if isinstance(v, (x509.SubjectAlternativeName, x509.IssuerAlternativeName, x509.CertificateIssuer)):
        return gns(list(v))
    if isinstance(v, x509.AuthorityKeyIdentifier):
        return 'kid=%s;iss=%s;sn=%s' % ('-' if v.key_identifier is None else v.key_identifier.hex(),
            gns(v.authority_cert_issuer),
            '-' if v.authority_cert_serial_number is None else intbytes(v.authority_cert_serial_number))
    if isinstance(v, x509.ExtendedKeyUsage): return ','.join(o.dotted_string for o in v)
    if isinstance(v, x509.BasicConstraints):
        return 'ca=%d;len=%s' % (v.ca, '-' if v.path_length is None else v.path_length)
    if isinstance(v, x509.CertificatePolicies):
        return '|'.join(p.policy_identifier.dotted_string +
                        ''.join(';' + qual(q) for q in (p.policy_qualifiers or [])) for p in v)
    if isinstance(v, x509.PolicyConstraints):
        f = lambda n: '-' if n is None else str(n)
        return 'req=%s;inh=%s' % (f(v.require_explicit_policy), f(v.inhibit_policy_mapping))
    if isinstance(v, x509.NameConstraints):
        return 'p=%s;e=%s' % (gns(v.permitted_subtrees), gns(v.excluded_subtrees))
    if isinstance(v, (x509.CRLDistributionPoints, x509.FreshestCRL)):
        return '|'.join('n=%s;r=%s;i=%s' % (dpn(d.full_name, d.relative_name), rsn(d.reasons), gns(d.crl_issuer))
                        for d in v)
    if isinstance(v, (x509.AuthorityInformationAccess, x509.SubjectInformationAccess)):
        return ','.join(a.access_method.dotted_string + '=' + gn(a.access_location) for a in v)
    if isinstance(v, x509.IssuingDistributionPoint):
        return 'n=%s;u=%d;c=%d;r=%s;i=%d;a=%d' % (dpn(v.full_name, v.relative_name), v.only_contains_user_certs,
            v.only_contains_ca_certs, rsn(v.only_some_reasons), v.indirect_crl, v.only_contains_attribute_certs)
    return '?'

# cryptography keeps policy mappings unparsed: read them here.
def mappings(der):
    _, s, e = tlv(der, 0)
    out = []
    for _, _, ms, me in children(der, s, e):
        a, b = children(der, ms, me)
        out.append(decode_oid(der[a[2]:a[3]]) + '>' + decode_oid(der[b[2]:b[3]]))
    return ','.join(out)

def expected(exts, oid, value):
    if oid == '2.5.29.33':
        return mappings(value)
    try:
        return summary(exts.get_extension_for_oid(x509.ObjectIdentifier(oid)).value)
    except Exception:
        return '?'

def emit(name, exts, pyexts):
    for oid, value in exts:
        if oid not in WANTED: continue
        exp = '?'
        if pyexts is not None and sum(1 for o, _ in exts if o == oid) == 1:
            try: exp = expected(pyexts(), oid, value)
            except Exception: exp = '?'
        print('%s\t%s\t%s\t%s' % (name, oid, value.hex(), exp))

def cert_or_crl(name, der):
    _, s, e = tlv(der, 0)
    tbs_t, _, ts, te = children(der, s, e)[0]
    kids = children(der, ts, te)
    is_crl = any(k[0] in (0x17, 0x18) for k in kids)
    if not is_crl:
        try: c = x509.load_der_x509_certificate(der); py = lambda: c.extensions
        except Exception: py = None
        for t, _, cs, ce in kids:
            if t == 0xa3:
                _, s2, e2 = tlv(der, cs)
                emit(name, extensions(der, s2, e2), py)
        return
    try: crl = x509.load_der_x509_crl(der)
    except Exception: crl = None
    py = (lambda: crl.extensions) if crl is not None else None
    entries = None
    for idx, (t, _, cs, ce) in enumerate(kids):
        if t == 0xa0 and idx > 0:
            _, s2, e2 = tlv(der, cs)
            emit(name, extensions(der, s2, e2), py)
        elif t == 0x30 and idx > 2 and entries is None:
            entries = children(der, cs, ce)
    for n, (t, _, es, ee) in enumerate(entries or []):
        parts = children(der, es, ee)
        if len(parts) > 2:
            entry_py = (lambda n=n: list(crl)[n].extensions) if crl is not None else None
            emit('%s#%d' % (name, n), extensions(der, parts[2][2], parts[2][3]), entry_py)

def pem_blocks(text):
    import base64, re
    for m in re.finditer(r'-----BEGIN ([A-Z0-9 ]+)-----(.*?)-----END \1-----', text, re.S):
        if m.group(1) in ('CERTIFICATE', 'X509 CRL', 'TRUSTED CERTIFICATE'):
            yield base64.b64decode(''.join(m.group(2).split()))

for path in sys.argv[2:]:
    data = open(path, 'rb').read()
    blobs = list(pem_blocks(data.decode('latin-1'))) if b'-----BEGIN' in data else [data]
    for i, der in enumerate(blobs):
        try:
            cert_or_crl('%s[%d]' % (os.path.relpath(path, os.path.dirname(os.path.dirname(path))), i), der)
        except Exception:
            pass
)PY";

// Extensions openssl writes for a self-signed certificate and a CRL.
const char kOpensslConfig[] = R"(
[ req ]
distinguished_name = dn
prompt = no
[ dn ]
CN = Extension Test CA
O = Example
[ dir_sect ]
C = DE
O = Example Org
CN = Directory Name
[ crl_issuer_sect ]
CN = CRL Issuer
[ notice ]
explicitText = "Explicit text"
organization = "Example Org"
noticeNumbers = 1, 2, 300
[ pol1 ]
policyIdentifier = 1.3.6.1.4.1.55555.1.1
CPS.1 = "http://example.test/cps"
CPS.2 = "http://example.test/cps2"
userNotice.1 = @notice
[ dp_full ]
fullname = URI:http://crl.example.test/a.crl, URI:ldap://ldap.example.test/cn=crl
CRLissuer = dirName:crl_issuer_sect
reasons = keyCompromise, CACompromise, superseded, AACompromise
[ dp_rel ]
relativename = dp_rel_name
[ dp_rel_name ]
CN = Relative CRL
[ dp_plain ]
fullname = URI:http://crl.example.test/plain.crl
[ ext ]
basicConstraints = critical, CA:true, pathlen:3
keyUsage = keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always, issuer:always
extendedKeyUsage = serverAuth, clientAuth, 1.2.3.4.5
subjectAltName = email:alice@example.test, DNS:www.example.test, URI:http://example.test/path?q=1, IP:192.0.2.7, IP:2001:db8::17, dirName:dir_sect, otherName:1.3.6.1.4.1.311.20.2.3;UTF8:alice@example.test, RID:1.2.3.4.6
issuerAltName = URI:http://issuer.example.test/, email:ca@example.test
certificatePolicies = ia5org, @pol1, 2.5.29.32.0
policyMappings = 1.3.6.1.4.1.55555.1.1:1.3.6.1.4.1.55555.1.2, 1.3.6.1.4.1.55555.1.3:1.3.6.1.4.1.55555.1.4
policyConstraints = requireExplicitPolicy:2, inhibitPolicyMapping:0
nameConstraints = critical, permitted;IP:192.168.0.0/255.255.0.0, permitted;IP:2001:db8::/ffff:ffff::, permitted;DNS:.example.test, permitted;email:example.test, excluded;email:bad@example.test, excluded;dirName:dir_sect, excluded;URI:.bad.example.test
crlDistributionPoints = dp_full, dp_rel, dp_plain
freshestCRL = URI:http://crl.example.test/delta.crl
authorityInfoAccess = OCSP;URI:http://ocsp.example.test/, caIssuers;URI:http://ca.example.test/ca.der
subjectInfoAccess = caRepository;URI:http://repo.example.test/, 1.3.6.1.5.5.7.48.5;URI:rsync://repo.example.test/
[ ca ]
default_ca = ca_sect
[ ca_sect ]
dir = DIR
database = $dir/index.txt
new_certs_dir = $dir
serial = $dir/serial
crlnumber = $dir/crlnumber
certificate = $dir/ca.pem
private_key = $dir/ca.key
default_md = sha256
default_crl_days = 30
policy = pol_any
[ pol_any ]
commonName = supplied
[ idp_full ]
fullname = URI:http://crl.example.test/a.crl
onlyuser = TRUE
onlysomereasons = keyCompromise, superseded
[ crl_ext ]
authorityKeyIdentifier = keyid:always
issuingDistributionPoint = critical, @idp_full
[ idp_rel ]
relativename = idp_rel_name
onlyCA = TRUE
[ idp_rel_name ]
CN = Partition 1
[ crl_ext2 ]
issuingDistributionPoint = critical, @idp_rel
issuerAltName = DNS:crl.example.test
)";

struct Entry {
    std::string source, id, value_hex, expected;
};

std::vector<Entry> load_corpus()
{
    std::string dir = kesta_test::temp_dir() + "/ext";
    kesta_test::run_ok({"mkdir", "-p", dir});
    std::string conf = kOpensslConfig;
    conf.replace(conf.find("DIR"), 3, dir);
    kesta_test::write_file(dir + "/ca.cnf", conf);
    kesta_test::write_file(dir + "/index.txt", std::string());
    kesta_test::write_file(dir + "/serial", std::string("1000\n"));
    kesta_test::write_file(dir + "/crlnumber", std::string("01\n"));
    kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "30", "-config", dir + "/ca.cnf",
                        "-extensions", "ext"});
    for (const char *section : {"crl_ext", "crl_ext2"})
        kesta_test::run_ok({"openssl", "ca", "-gencrl", "-config", dir + "/ca.cnf", "-crlexts", section, "-out",
                            dir + "/" + section + ".pem"});
    kesta_test::write_file(dir + "/corpus.py", std::string(kCorpusScript));

    std::string wanted;
    for (auto &[id, type] : kTypeOfExtension) wanted += (wanted.empty() ? "" : ",") + id;
    std::vector<std::string> argv = {kesta_test::python(), dir + "/corpus.py", wanted};
    std::string vectors = kesta_test::vectors_dir() + "/x509";
    for (std::string folder : {vectors, vectors + "/custom", vectors + "/custom/ca", vectors + "/ed25519",
                               vectors + "/ed448", vectors + "/PKITS_data/certs", vectors + "/PKITS_data/crls", dir}) {
        std::string out =
            kesta_test::run_ok({"find", folder, "-maxdepth", "1", "-type", "f", "(", "-name", "*.pem", "-o", "-name",
                                "*.der", "-o", "-name", "*.crt", "-o", "-name", "*.crl", ")"});
        std::istringstream files(out);
        for (std::string f; std::getline(files, f);)
            if (!f.empty()) argv.push_back(f);
    }
    std::string out = kesta_test::run_ok(argv);
    std::vector<Entry> entries;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        Entry e;
        std::istringstream fields(line);
        std::getline(fields, e.source, '\t');
        std::getline(fields, e.id, '\t');
        std::getline(fields, e.value_hex, '\t');
        std::getline(fields, e.expected, '\t');
        entries.push_back(e);
    }
    return entries;
}

const std::vector<Entry> &corpus()
{
    static const std::vector<Entry> entries = load_corpus();
    return entries;
}

bool display_text_built()
{
    return decode(KESTA_ASN1_TYPE_PKIXDISPLAYTEXT, from_hex("0c0161")).rc == 1;
}

TEST(ExtensionCorpus, EveryExtensionDecodesToPythonsValuesAndReencodesUnchanged)
{
    const auto &entries = corpus();
    ASSERT_GT(entries.size(), 500u);
    std::map<std::string, int> checked, compared;
    for (const Entry &e : entries) {
        SCOPED_TRACE(e.source + " " + e.id);
        int32_t type = kTypeOfExtension.at(e.id);
        Bytes der = from_hex(e.value_hex);
        Errors errors;
        Decoded d = decode(type, der, errors);
        // The vectors hold a few deliberately broken values that Python refuses too.
        if (d.rc != 1 && e.expected == "?") continue;
        ASSERT_EQ(d.rc, 1) << e.value_hex << " first error " << std::hex << errors.first();
        EXPECT_EQ(d.read, int32_t(der.size()));
        // DER leaves a DEFAULT value out; an input that spells it out is written
        // back without it (RFC 8410's example certificate writes cA FALSE).
        bool explicit_default = e.id == "2.5.29.19" && e.value_hex == "3003010100";
        EXPECT_EQ(to_hex(encode(type, d.value.get())), explicit_default ? "3000" : e.value_hex);
        ++checked[e.id];
        if (e.expected == "?") continue;
        std::string ours = summary(e.id, d.value.get()), theirs = e.expected;
        if (!display_text_built()) {
            // Notices are read through DisplayText, which another module provides.
            static const std::regex notice("un:[^;|]*");
            ours = std::regex_replace(ours, notice, "un");
            theirs = std::regex_replace(theirs, notice, "un");
        }
        EXPECT_EQ(ours, theirs) << e.value_hex;
        ++compared[e.id];
    }
    // Every structure of the corpus was compared with Python's reading at least once.
    for (auto &[id, type] : kTypeOfExtension) {
        if (id == "2.5.29.9" || id == "2.5.29.16") continue;  // Python has no reading of these
        EXPECT_GT(compared[id], 0) << id;
    }
}

TEST(ExtensionCorpus, OpensslMadeValuesCoverEveryAlternative)
{
    // The openssl-made certificate carries each kind the corpus test must see.
    std::string san, nc, dp, idp;
    for (const Entry &e : corpus()) {
        if (e.source.find("ext/ca.pem") != std::string::npos && e.id == "2.5.29.17") san = e.expected;
        if (e.source.find("ext/ca.pem") != std::string::npos && e.id == "2.5.29.30") nc = e.expected;
        if (e.source.find("ext/ca.pem") != std::string::npos && e.id == "2.5.29.31") dp = e.expected;
        if (e.source.find("crl_ext2") != std::string::npos && e.id == "2.5.29.28") idp = e.expected;
    }
    for (const char *kind : {"email:", "dns:", "uri:", "ip:c0000207", "ip:20010db8", "dir:", "other:", "rid:"})
        EXPECT_NE(san.find(kind), std::string::npos) << kind << " in " << san;
    EXPECT_NE(nc.find("ip:c0a80000ffff0000"), std::string::npos) << nc;
    EXPECT_NE(dp.find("rel:"), std::string::npos) << dp;
    EXPECT_NE(dp.find(";i=dir:"), std::string::npos) << dp;
    EXPECT_EQ(idp.substr(0, 6), "n=rel:") << idp;
    EXPECT_NE(idp.find("c=1"), std::string::npos) << idp;
}

// ---------------------------------------------------------------------------
// Structural rules on hand-made encodings
// ---------------------------------------------------------------------------

struct Case {
    const char *name;
    int32_t type;
    const char *hex;
    int32_t error;         // 0: decodes
    const char *reencode;  // expected encoding after decoding ("" = the input)
};

constexpr int32_t kItem = KESTA_ASN1_ERR_INCORRECT_ITEM, kLength = KESTA_ASN1_ERR_INCORRECT_LENGTH,
                  kSize = KESTA_ASN1_ERR_INCORRECT_SIZE, kPc = KESTA_ASN1_ERR_PC_BIT;

const Case kCases[] = {
    // GeneralName
    {"universal tag is no GeneralName", KESTA_ASN1_TYPE_X509GENERALNAME, "1603616263", kItem, nullptr},
    {"tag [9] is no GeneralName", KESTA_ASN1_TYPE_X509GENERALNAME, "8903616263", kItem, nullptr},
    {"primitive directoryName", KESTA_ASN1_TYPE_X509GENERALNAME, "84023000", kPc, nullptr},
    {"directoryName shorter than [4]", KESTA_ASN1_TYPE_X509GENERALNAME, "a403300000", kLength, nullptr},
    {"segmented rfc822Name", KESTA_ASN1_TYPE_X509GENERALNAME, "a1800401610401620000", 0, "81026162"},
    {"iPAddress of 5 octets", KESTA_ASN1_TYPE_X509GENERALNAME, "87050102030405", 0, ""},
    {"registeredID", KESTA_ASN1_TYPE_X509GENERALNAME, "88032a0304", 0, ""},
    {"x400Address", KESTA_ASN1_TYPE_X509GENERALNAME, "a30430020500", 0, ""},
    {"otherName without value", KESTA_ASN1_TYPE_X509GENERALNAME, "a003060129", 0, nullptr},
    {"otherName holding end-of-contents", KESTA_ASN1_TYPE_X509GENERALNAME, "a007060129a0020000",
     KESTA_ASN1_ERR_EOC_NOT_VALUE, nullptr},
    {"GeneralNames of length 0", KESTA_ASN1_TYPE_X509GENERALNAMES, "3000", KESTA_ERR_ARG_RANGE, nullptr},
    {"GeneralNames of indefinite length without element", KESTA_ASN1_TYPE_X509GENERALNAMES, "30800000", kSize, nullptr},
    {"GeneralNames, indefinite", KESTA_ASN1_TYPE_X509GENERALNAMES, "3080820161860162 0000", 0, "3006820161860162"},
    // EDIPartyName inside a GeneralName
    {"ediPartyName", KESTA_ASN1_TYPE_X509GENERALNAME, "a50e a0050c03616263 a1050c03646566", 0, ""},
    {"ediPartyName, indefinite", KESTA_ASN1_TYPE_X509GENERALNAME, "a580 a0800c036162630000 a1800c036465660000 0000", 0,
     "a50e a0050c03616263 a1050c03646566"},
    {"ediPartyName without nameAssigner", KESTA_ASN1_TYPE_X509GENERALNAME, "a507 a1050c03646566", 0, ""},
    {"ediPartyName with nameAssigner alone", KESTA_ASN1_TYPE_X509GENERALNAME, "a507 a0050c03616263", 0x1020A, nullptr},
    // AuthorityKeyIdentifier
    {"AKID without member", KESTA_ASN1_TYPE_X509AKID, "3000", 0, ""},
    {"AKID issuer without serial", KESTA_ASN1_TYPE_X509AKID, "3005a103820161", 0, ""},
    {"AKID constructed [2]", KESTA_ASN1_TYPE_X509AKID, "3005a203020101", kItem, nullptr},
    // PrivateKeyUsagePeriod
    {"PKUP without member", KESTA_ASN1_TYPE_X509PRIVKEYPERIOD, "3000", 0, nullptr},
    {"PKUP notAfter only", KESTA_ASN1_TYPE_X509PRIVKEYPERIOD, "3011810f32303330303130313030303030305a", 0, ""},
    {"PKUP foreign member", KESTA_ASN1_TYPE_X509PRIVKEYPERIOD, "3003820100", kItem, nullptr},
    // BasicConstraints
    {"BC empty", KESTA_ASN1_TYPE_X509BASICCONSTRAINTS, "3000", 0, ""},
    {"BC explicit FALSE", KESTA_ASN1_TYPE_X509BASICCONSTRAINTS, "3003010100", 0, "3000"},
    {"BC path length alone", KESTA_ASN1_TYPE_X509BASICCONSTRAINTS, "3003020105", 0, ""},
    {"BC negative path length", KESTA_ASN1_TYPE_X509BASICCONSTRAINTS, "30060101ff0201ff", 0, ""},
    {"BC OCTET STRING where the path length stands", KESTA_ASN1_TYPE_X509BASICCONSTRAINTS, "3003040100", 0x10210,
     nullptr},
    {"BC OCTET STRING after cA", KESTA_ASN1_TYPE_X509BASICCONSTRAINTS, "30060101ff040100", 0x10210, nullptr},
    // Lists that must not be empty
    {"EKU empty", KESTA_ASN1_TYPE_X509EXTKEYUSAGE, "3000", kSize, nullptr},
    {"SubjectDirectoryAttributes empty", KESTA_ASN1_TYPE_X509SUBJDIRATTRS, "3000", kSize, nullptr},
    {"CertificatePolicies empty", KESTA_ASN1_TYPE_X509CERTPOLICIES, "3000", kSize, nullptr},
    {"ESS policies empty", KESTA_ASN1_TYPE_ESS_POLICIES, "3000", 0, ""},
    {"PolicyMappings empty", KESTA_ASN1_TYPE_X509POLICYMAPPINGS, "3000", kSize, nullptr},
    {"CRLDistributionPoints empty", KESTA_ASN1_TYPE_X509CRLDISTPOINTS, "3000", kSize, nullptr},
    {"AuthorityInfoAccess empty", KESTA_ASN1_TYPE_PKIXINFOACCESS, "3000", kSize, nullptr},
    {"GeneralSubtrees empty", KESTA_ASN1_TYPE_X509GENSUBTREES, "3000", kSize, nullptr},
    // Policies
    {"PolicyInformation with empty qualifiers", KESTA_ASN1_TYPE_X509POLICYINFO, "3007 0603551d20 3000", kSize, nullptr},
    {"PolicyInformation without qualifiers", KESTA_ASN1_TYPE_X509POLICYINFO, "3005 0603551d20", 0, ""},
    {"UserNotice empty", KESTA_ASN1_TYPE_PKIXUSERNOTICE, "3000", 0, ""},
    {"UserNotice PrintableString", KESTA_ASN1_TYPE_PKIXUSERNOTICE, "3003130161", kItem, nullptr},
    {"PolicyMapping", KESTA_ASN1_TYPE_X509POLICYMAPPING, "300806032a0304 06012a", 0, ""},
    {"PolicyMapping, indefinite", KESTA_ASN1_TYPE_X509POLICYMAPPING, "308006032a030406012a0000", 0,
     "300806032a030406012a"},
    // GeneralSubtree, NameForms, NameConstraints, PolicyConstraints
    {"GeneralSubtree minimum 2 maximum 5", KESTA_ASN1_TYPE_X509GENSUBTREE, "300982016180010281 0105", 0, ""},
    {"GeneralSubtree explicit minimum 0", KESTA_ASN1_TYPE_X509GENSUBTREE, "3006820161800100", 0, "3003820161"},
    {"GeneralSubtree indefinite without maximum", KESTA_ASN1_TYPE_X509GENSUBTREE, "30808201618001010000", 0,
     "3006820161800101"},
    {"GeneralSubtree constructed [0]", KESTA_ASN1_TYPE_X509GENSUBTREE, "3008820161a003020101", kItem, nullptr},
    {"NameForms of length 0", KESTA_ASN1_TYPE_X509NAMEFORMS, "3000", KESTA_ERR_ARG_RANGE, nullptr},
    {"NameForms basic only", KESTA_ASN1_TYPE_X509NAMEFORMS, "3004800207 80", 0, ""},
    {"NameForms, indefinite and empty", KESTA_ASN1_TYPE_X509NAMEFORMS, "30800000", kItem, nullptr},
    {"NameConstraintsSyntax with required forms", KESTA_ASN1_TYPE_X509NAMECONS, "3006a2048002 0780", 0, ""},
    {"NameConstraints with required forms", KESTA_ASN1_TYPE_PKIXNAMECONS, "3006a20480020780",
     KESTA_ASN1_ERR_NOT_PKIX_NAMECONS, nullptr},
    {"NameConstraints empty permitted", KESTA_ASN1_TYPE_PKIXNAMECONS, "3002a000", kSize, nullptr},
    {"PolicyConstraints empty", KESTA_ASN1_TYPE_X509POLCONS, "3000", 0, ""},
    {"PolicyConstraints constructed [0]", KESTA_ASN1_TYPE_X509POLCONS, "3005a003020101", kPc, nullptr},
    // Distribution points
    {"DistributionPoint empty", KESTA_ASN1_TYPE_X509DISTPOINT, "3000", 0, ""},
    {"DistributionPointName primitive", KESTA_ASN1_TYPE_X509DISTPOINT, "3006a004800286 00", kItem, nullptr},
    {"DistributionPointName tag [2]", KESTA_ASN1_TYPE_X509DISTPOINT, "3006a004a2028600", kItem, nullptr},
    {"DistributionPoint, indefinite with indefinite [0]", KESTA_ASN1_TYPE_X509DISTPOINT,
     "3080 a080 a080 860161 0000 0000 81020780 0000", 0, "300b a005a003860161 81020780"},
    {"AccessDescription list, indefinite element", KESTA_ASN1_TYPE_PKIXINFOACCESS, "300a 3080 06012a 860161 0000", 0,
     "3008 3006 06012a 860161"},
    {"AccessDescription, OID overruns", KESTA_ASN1_TYPE_PKIXACCESSDESP, "300206032a0304860161", kLength, nullptr},
    {"IssuingDistributionPoint onlyUser", KESTA_ASN1_TYPE_PKIXIDP, "30038101ff", 0, ""},
    {"IssuingDistributionPoint explicit FALSE", KESTA_ASN1_TYPE_PKIXIDP, "3003810100", 0, "3000"},
    {"IssuingDistributionPoint [2] before [1]", KESTA_ASN1_TYPE_PKIXIDP, "30068201ff8101ff", kItem, nullptr},
    {"IssuingDistributionPoint several flags", KESTA_ASN1_TYPE_PKIXIDP, "30098101ff8201ff8501ff", 0, ""},
    {"IssuingDistributionPoint constructed [1]", KESTA_ASN1_TYPE_PKIXIDP, "3005a103010100", kItem, nullptr},
    {"AA IDP empty", KESTA_ASN1_TYPE_X509AAIDP, "3000", 0, ""},
    {"AA IDP explicit defaults", KESTA_ASN1_TYPE_X509AAIDP, "300c820100 8301ff 8401ff 8501ff", 0, "3000"},
    {"AA IDP containsAACerts FALSE", KESTA_ASN1_TYPE_X509AAIDP, "3003840100", 0, ""},
};

std::string strip(const char *hex)
{
    std::string s;
    for (const char *p = hex; *p; ++p)
        if (*p != ' ') s += *p;
    return s;
}

TEST(ExtensionRules, HandMadeEncodings)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        Errors errors;
        Bytes der = from_hex(strip(c.hex));
        Decoded d = decode(c.type, der, errors);
        if (c.error) {
            EXPECT_EQ(d.rc, 0);
            EXPECT_FALSE(d.value);
            EXPECT_TRUE(errors.has(c.error)) << std::hex << errors.first();
            bool ours = false;
            for (size_t i = 0; i < errors.codes().size(); ++i)
                ours = ours || errors.module(int32_t(i)) == "KESTA_ASN1_Extension";
            EXPECT_TRUE(ours);
            continue;
        }
        ASSERT_EQ(d.rc, 1) << std::hex << errors.first();
        EXPECT_EQ(d.read, int32_t(der.size()));
        if (!c.reencode) continue;
        std::string want = *c.reencode ? strip(c.reencode) : strip(c.hex);
        EXPECT_EQ(to_hex(encode(c.type, d.value.get())), want);
    }
}

// Members that no certificate of the corpus carries, written by openssl's
// generator: a private-key usage period and subject directory attributes.
TEST(ExtensionRules, GeneratedUsagePeriodAndDirectoryAttributes)
{
    Bytes period = openssl_genconf(
        "asn1=SEQUENCE:p\n[p]\nnb=IMPLICIT:0,GENTIME:20200101000000Z\nna=IMPLICIT:1,GENTIME:20301231235959Z\n");
    Decoded d = decode(KESTA_ASN1_TYPE_X509PRIVKEYPERIOD, period);
    ASSERT_EQ(d.rc, 1);
    auto *p = d.value.as<kesta_x509privkeyperiod>();
    ASSERT_NE(kesta_x509privkeyperiod_getnotbefore(p), nullptr);
    ASSERT_NE(kesta_x509privkeyperiod_getnotafter(p), nullptr);
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_X509PRIVKEYPERIOD, d.value.get()), period);
    Value copy(KESTA_ASN1_TYPE_X509PRIVKEYPERIOD,
               kesta_x509privkeyperiod_new(nullptr, kesta_x509privkeyperiod_getnotafter(p)));
    Bytes only_after = encode(KESTA_ASN1_TYPE_X509PRIVKEYPERIOD, copy.get());
    ASSERT_FALSE(only_after.empty());
    EXPECT_EQ(only_after[2], 0x81);  // notAfter [1] alone

    Bytes attributes = openssl_genconf(
        "asn1=SEQUENCE:sda\n[sda]\na=SEQUENCE:birth\nb=SEQUENCE:place\n"
        "[birth]\nid=OID:1.3.6.1.5.5.7.9.1\nv=SET:birth_v\n[birth_v]\nt=GENTIME:19700101000000Z\n"
        "[place]\nid=OID:1.3.6.1.5.5.7.9.2\nv=SET:place_v\n[place_v]\ns=UTF8:Berlin\n");
    Decoded sda = decode(KESTA_ASN1_TYPE_X509SUBJDIRATTRS, attributes);
    ASSERT_EQ(sda.rc, 1);
    EXPECT_EQ(kesta_asn1_list_getsize(sda.value.as<kesta_asn1_list>()), 2);
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_X509SUBJDIRATTRS, sda.value.get()), attributes);
}

// Old-certificate thumbprints are DigestInfo values (SHA-1 of an old certificate).
TEST(ExtensionRules, ThumbprintsAreNonEmptyListsOfDigestInfo)
{
    const std::string sha1_info = "3021300906052b0e03021a05000414" + std::string(40, 'a');
    if (decode(KESTA_ASN1_TYPE_PKCSDIGISTINFO, from_hex(sha1_info)).rc != 1)
        GTEST_SKIP() << "DigestInfo comes from another module that is not built in";
    const std::string list = "3046" + sha1_info + sha1_info;
    Decoded d = decode(KESTA_ASN1_TYPE_OLDCERTTHUMBPRINTS, from_hex(list));
    ASSERT_EQ(d.rc, 1);
    EXPECT_EQ(kesta_asn1_list_getsize(d.value.as<kesta_asn1_list>()), 2);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_OLDCERTTHUMBPRINTS, d.value.get())), list);
    Errors errors;
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_OLDCERTTHUMBPRINTS, from_hex("3000"), errors).rc, 0);
    EXPECT_TRUE(errors.has(KESTA_ASN1_ERR_INCORRECT_SIZE));
}

// A NameConstraints value of length 0 is the empty record: nothing after it
// (here the next element of the enclosing stream) is read as its member.
TEST(ExtensionRules, EmptyNameConstraintsReadNothingBeyondTheirContent)
{
    for (int32_t type : {KESTA_ASN1_TYPE_X509NAMECONS, KESTA_ASN1_TYPE_PKIXNAMECONS}) {
        Bytes der = from_hex(
            "3000"
            "a0063004820161");  // NameConstraints 30 00, then an element that looks like [0]
        Stream s = reader(der);
        void *v = nullptr;
        int32_t read = -1;
        Errors errors;
        ASSERT_EQ(kesta_asn1_decode(s.get(), type, &v, &read, errors), 1) << std::hex << errors.first();
        Value value(type, v);
        EXPECT_EQ(read, 2);
        EXPECT_EQ(kesta_x509namecons_getpermit(value.as<kesta_x509namecons>()), nullptr);
        EXPECT_EQ(kesta_x509namecons_getexclude(value.as<kesta_x509namecons>()), nullptr);
        EXPECT_EQ(to_hex(rest(s.get())), "a0063004820161");
        EXPECT_EQ(to_hex(encode(type, v)), "3000");
    }
}

TEST(ExtensionRules, OtherNameWithoutValueCannotBeWritten)
{
    Decoded d = decode(KESTA_ASN1_TYPE_X509GENERALNAME, from_hex("a003060129"));
    ASSERT_EQ(d.rc, 1);
    auto *other = kesta_x509generalname_getothername(d.value.as<kesta_x509generalname>());
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(kesta_instanceoftypeid_gettype(other), nullptr);
    Errors errors;
    EXPECT_TRUE(encode(KESTA_ASN1_TYPE_X509GENERALNAME, d.value.get(), errors).empty());
    EXPECT_TRUE(errors.has(KESTA_ASN1_ERR_CALC_LENGTH));
}

TEST(ExtensionRules, RfcNameConstraintsRefuseRequiredNameForms)
{
    Decoded d = decode(KESTA_ASN1_TYPE_X509NAMECONS, from_hex("3006a20480020780"));
    ASSERT_EQ(d.rc, 1);
    ASSERT_NE(kesta_x509namecons_getreqforms(d.value.as<kesta_x509namecons>()), nullptr);
    EXPECT_EQ(kesta_asn1_content_length(KESTA_ASN1_TYPE_PKIXNAMECONS, d.value.get()), -2);
    Errors errors;
    Stream s(kesta_stream_new_mem(16));
    EXPECT_EQ(kesta_asn1_encode_content(s.get(), KESTA_ASN1_TYPE_PKIXNAMECONS, d.value.get(), 6, nullptr, errors), 0);
    EXPECT_TRUE(errors.has(KESTA_ASN1_ERR_NOT_PKIX_NAMECONS));
}

TEST(ExtensionRules, ChoiceTypesHaveNoContentDecoder)
{
    for (int32_t type : {KESTA_ASN1_TYPE_X509GENERALNAME, KESTA_ASN1_TYPE_X509DISTPOINTNAME}) {
        Stream s = reader(from_hex("0161"));
        void *v = nullptr;
        Errors errors;
        EXPECT_EQ(kesta_asn1_decode_content(s.get(), type, &v, 1, 2, nullptr, errors), 0);
        EXPECT_TRUE(errors.has(KESTA_ASN1_ERR_UNSUPPORTED_DECODE));
    }
}

TEST(ExtensionRules, EndOfContentsInsideDefiniteGeneralNamesIsAnIncorrectItem)
{
    Errors errors;
    Decoded d = decode(KESTA_ASN1_TYPE_X509GENERALNAMES, from_hex("30058201610000"), errors);
    EXPECT_EQ(d.rc, 0);
    EXPECT_FALSE(d.value);
    EXPECT_TRUE(errors.has(0x1020A));
    EXPECT_FALSE(errors.has(0x10209));  // that code names lists of ANY
}

// ---------------------------------------------------------------------------
// Constructors
// ---------------------------------------------------------------------------

template <typename T>
Value owned(int32_t type, T *v)
{
    return Value(type, v);
}

Value ia5(const char *text)
{
    return Value(KESTA_ASN1_TYPE_IA5STRING,
                 kesta_asn1_string_new(reinterpret_cast<const unsigned char *>(text), int32_t(strlen(text))));
}

TEST(ExtensionConstructors, BuildTheEncodingsOfTheRules)
{
    Value dns = ia5("a");
    Value name = owned(KESTA_ASN1_TYPE_X509GENERALNAME, kesta_x509generalname_new_dnsname(dns.as<kesta_asn1_string>()));
    ASSERT_TRUE(name);
    uint32_t alt = 0;
    EXPECT_EQ(kesta_x509generalname_gettype(name.as<kesta_x509generalname>(), &alt), 1);
    EXPECT_EQ(alt, 2u);
    EXPECT_EQ(kesta_x509generalname_gettype(name.as<kesta_x509generalname>(), nullptr), 0);
    EXPECT_EQ(kesta_x509generalname_geturi(name.as<kesta_x509generalname>()), nullptr);

    Value subtree = owned(KESTA_ASN1_TYPE_X509GENSUBTREE,
                          kesta_x509gensubtree_new(name.as<kesta_x509generalname>(), nullptr, nullptr));
    ASSERT_TRUE(subtree);
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509GENSUBTREE, subtree.get())), "3003820161");
    int32_t min = -1;
    EXPECT_EQ(kesta_asn1_integer_getlong(kesta_x509gensubtree_getmin(subtree.as<kesta_x509gensubtree>()), &min), 1);
    EXPECT_EQ(min, 0);

    Value zero(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(0));
    Value polcons = owned(KESTA_ASN1_TYPE_X509POLCONS,
                          kesta_x509polcons_new(zero.as<kesta_asn1_integer>(), zero.as<kesta_asn1_integer>()));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509POLCONS, polcons.get())), "3006800100810100");

    Value yes(KESTA_ASN1_TYPE_BOOLEAN, kesta_asn1_boolean_true());
    Value no(KESTA_ASN1_TYPE_BOOLEAN, kesta_asn1_boolean_false());
    auto *t = yes.as<kesta_asn1_boolean>();
    EXPECT_EQ(kesta_pkixidp_new(nullptr, t, t, nullptr, nullptr), nullptr);
    Value idp = owned(KESTA_ASN1_TYPE_PKIXIDP, kesta_pkixidp_new(nullptr, nullptr, t, nullptr, nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKIXIDP, idp.get())), "30038101ff");
    Value aaidp = owned(KESTA_ASN1_TYPE_X509AAIDP,
                        kesta_x509aaidp_new(nullptr, no.as<kesta_asn1_boolean>(), nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509AAIDP, aaidp.get())), "3003840100");

    Value uri = ia5("a");
    Value uri_name = owned(KESTA_ASN1_TYPE_X509GENERALNAME, kesta_x509generalname_new_uri(uri.as<kesta_asn1_string>()));
    Value names(KESTA_ASN1_TYPE_X509GENERALNAMES, kesta_asn1_list_new());
    ASSERT_EQ(kesta_asn1_list_put(names.as<kesta_asn1_list>(),
                                  kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509GENERALNAME, uri_name.get(), nullptr)),
              1);
    Value dpn =
        owned(KESTA_ASN1_TYPE_X509DISTPOINTNAME, kesta_x509distpointname_new_fullname(names.as<kesta_asn1_list>()));
    Value dp = owned(KESTA_ASN1_TYPE_X509DISTPOINT,
                     kesta_x509distpoint_new(dpn.as<kesta_x509distpointname>(), nullptr, nullptr));
    Bytes dp_der = encode(KESTA_ASN1_TYPE_X509DISTPOINT, dp.get());
    EXPECT_EQ(to_hex(dp_der), "3007a005a003860161");
    Decoded back = decode(KESTA_ASN1_TYPE_X509DISTPOINT, dp_der);
    ASSERT_EQ(back.rc, 1);
    EXPECT_EQ(kesta_x509distpoint_getcrlissuer(back.value.as<kesta_x509distpoint>()), nullptr);
    EXPECT_EQ(general_names(kesta_x509distpointname_getfullname(
                  kesta_x509distpoint_getname(back.value.as<kesta_x509distpoint>()))),
              "uri:61");

    Value serial(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(7));
    EXPECT_EQ(kesta_x509akid_new(nullptr, names.as<kesta_asn1_list>(), nullptr), nullptr);
    EXPECT_EQ(kesta_x509akid_new(nullptr, nullptr, nullptr), nullptr);
    Value akid = owned(KESTA_ASN1_TYPE_X509AKID,
                       kesta_x509akid_new(nullptr, names.as<kesta_asn1_list>(), serial.as<kesta_asn1_integer>()));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509AKID, akid.get())), "3008a103860161820107");

    Value empty(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, kesta_asn1_list_new());
    Value policy_id(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("2.5.29.32.0"));
    EXPECT_EQ(kesta_x509policyinfo_new(policy_id.as<kesta_asn1_oid>(), empty.as<kesta_asn1_list>()), nullptr);
    EXPECT_EQ(kesta_x509privkeyperiod_new(nullptr, nullptr), nullptr);
    Value notice = owned(KESTA_ASN1_TYPE_PKIXUSERNOTICE, kesta_pkixusernotice_new(nullptr, nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKIXUSERNOTICE, notice.get())), "3000");

    Value eoc(KESTA_ASN1_TYPE_ANY, nullptr);
    {
        Stream s = reader(from_hex("0000"));
        void *any = nullptr;
        ASSERT_EQ(kesta_asn1_decode(s.get(), KESTA_ASN1_TYPE_ANY, &any, nullptr, nullptr), 1);
        eoc = Value(KESTA_ASN1_TYPE_ANY, any);
    }
    EXPECT_EQ(kesta_instanceoftypeid_new(policy_id.as<kesta_asn1_oid>(), eoc.as<kesta_asn1_any>()), nullptr);
}

// A list that owns the given values (each freed with the list's type).
Value list_of(int32_t list_type, std::initializer_list<void *> elements)
{
    Value list(list_type, kesta_asn1_list_new());
    for (void *e : elements) EXPECT_EQ(kesta_asn1_list_put(list.as<kesta_asn1_list>(), e), 1);
    return list;
}

kesta_asn1_string *text(const char *t)
{
    return kesta_asn1_string_new(reinterpret_cast<const unsigned char *>(t), int32_t(strlen(t)));
}

// Values built with the constructors encode exactly as openssl's generator
// writes the same structures.
TEST(ExtensionConstructors, BuiltValuesMatchOpensslsGenerator)
{
    // CertificatePolicies with a CPS pointer and a user notice.
    Value cps_uri(KESTA_ASN1_TYPE_IA5STRING, text("http://cps.example.test/"));
    Value cps_any(KESTA_ASN1_TYPE_ANY, kesta_asn1_objecttoany(KESTA_ASN1_TYPE_IA5STRING, cps_uri.get()));
    Value org_string(KESTA_ASN1_TYPE_VISIBLESTRING, text("Org"));
    Value org(KESTA_ASN1_TYPE_PKIXDISPLAYTEXT, kesta_pkixdisplaytext_new(26, org_string.as<kesta_asn1_string>()));
    Value explicit_string(KESTA_ASN1_TYPE_UTF8STRING, text("Explicit"));
    Value explicit_text(KESTA_ASN1_TYPE_PKIXDISPLAYTEXT,
                        kesta_pkixdisplaytext_new(12, explicit_string.as<kesta_asn1_string>()));
    Value numbers =
        list_of(KESTA_ASN1_TYPE_PKIXNOTICENUMBERS, {kesta_asn1_integer_value(1), kesta_asn1_integer_value(2)});
    Value ref(KESTA_ASN1_TYPE_PKIXNOTICEREF,
              kesta_pkixnoticeref_new(org.as<kesta_x500dirstring>(), numbers.as<kesta_asn1_list>()));
    Value notice(KESTA_ASN1_TYPE_PKIXUSERNOTICE,
                 kesta_pkixusernotice_new(ref.as<kesta_pkixnoticeref>(), explicit_text.as<kesta_x500dirstring>()));
    ASSERT_TRUE(notice);
    Value notice_any(KESTA_ASN1_TYPE_ANY, kesta_asn1_objecttoany(KESTA_ASN1_TYPE_PKIXUSERNOTICE, notice.get()));
    Value cps_id(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("1.3.6.1.5.5.7.2.1"));
    Value unotice_id(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("1.3.6.1.5.5.7.2.2"));
    Value qualifiers =
        list_of(KESTA_ASN1_TYPE_X509POLQUALIFIERINFOS,
                {kesta_x509polqualifierinfo_new(cps_id.as<kesta_asn1_oid>(), cps_any.as<kesta_asn1_any>()),
                 kesta_x509polqualifierinfo_new(unotice_id.as<kesta_asn1_oid>(), notice_any.as<kesta_asn1_any>())});
    Value policy_id(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("1.2.3.4"));
    Value policies =
        list_of(KESTA_ASN1_TYPE_X509CERTPOLICIES,
                {kesta_x509policyinfo_new(policy_id.as<kesta_asn1_oid>(), qualifiers.as<kesta_asn1_list>())});
    EXPECT_EQ(
        to_hex(encode(KESTA_ASN1_TYPE_X509CERTPOLICIES, policies.get())),
        to_hex(openssl_genconf("asn1=SEQUENCE:cp\n[cp]\np=SEQUENCE:pi\n[pi]\nid=OID:1.2.3.4\nq=SEQUENCE:quals\n"
                               "[quals]\nq1=SEQUENCE:cps\nq2=SEQUENCE:un\n"
                               "[cps]\nid=OID:1.3.6.1.5.5.7.2.1\nv=IA5:http://cps.example.test/\n"
                               "[un]\nid=OID:1.3.6.1.5.5.7.2.2\nv=SEQUENCE:notice\n"
                               "[notice]\nref=SEQUENCE:ref\ntext=UTF8:Explicit\n"
                               "[ref]\norg=VISIBLESTRING:Org\nnums=SEQUENCE:nums\n[nums]\nn1=INT:1\nn2=INT:2\n")));

    // NameConstraints: an IPv4 subnet permitted, a DNS subtree with a maximum excluded.
    const unsigned char subnet[] = {192, 168, 0, 0, 255, 255, 0, 0};
    Value ip(KESTA_ASN1_TYPE_OCTETSTRING, kesta_asn1_octetstring_new(subnet, 8));
    Value dns(KESTA_ASN1_TYPE_IA5STRING, text(".bad.example"));
    Value ip_name(KESTA_ASN1_TYPE_X509GENERALNAME, kesta_x509generalname_new_ip(ip.as<kesta_asn1_octetstring>()));
    Value dns_name(KESTA_ASN1_TYPE_X509GENERALNAME, kesta_x509generalname_new_dnsname(dns.as<kesta_asn1_string>()));
    Value four(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(4));
    Value permitted = list_of(KESTA_ASN1_TYPE_X509GENSUBTREES,
                              {kesta_x509gensubtree_new(ip_name.as<kesta_x509generalname>(), nullptr, nullptr)});
    Value excluded = list_of(
        KESTA_ASN1_TYPE_X509GENSUBTREES,
        {kesta_x509gensubtree_new(dns_name.as<kesta_x509generalname>(), nullptr, four.as<kesta_asn1_integer>())});
    Value constraints(KESTA_ASN1_TYPE_PKIXNAMECONS,
                      kesta_x509namecons_new(permitted.as<kesta_asn1_list>(), excluded.as<kesta_asn1_list>(), nullptr));
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKIXNAMECONS, constraints.get())),
              to_hex(openssl_genconf(
                  "asn1=SEQUENCE:nc\n[nc]\np=IMPLICIT:0,SEQUENCE:perm\ne=IMPLICIT:1,SEQUENCE:excl\n"
                  "[perm]\ns=SEQUENCE:st1\n[st1]\nb=IMPLICIT:7,FORMAT:HEX,OCTETSTRING:c0a80000ffff0000\n"
                  "[excl]\ns=SEQUENCE:st2\n[st2]\nb=IMPLICIT:2,IA5:.bad.example\nmax=IMPLICIT:1,INT:4\n")));

    // A distribution point named relative to the CRL issuer, with reasons and a CRL issuer.
    Decoded rdn =
        decode(KESTA_ASN1_TYPE_X500RDN,
               openssl_genconf("asn1=SET:rdn\n[rdn]\na=SEQUENCE:atv\n[atv]\nt=OID:commonName\nv=UTF8:Partition\n"));
    ASSERT_EQ(rdn.rc, 1);
    Value dpn(KESTA_ASN1_TYPE_X509DISTPOINTNAME, kesta_x509distpointname_new_relname(rdn.value.as<kesta_asn1_list>()));
    const int32_t bits[] = {1, 3};
    Value reasons_bits(KESTA_ASN1_TYPE_BITSTRING, kesta_asn1_bitstring_newbits(bits, 2));
    Value issuer = list_of(KESTA_ASN1_TYPE_X509GENERALNAMES,
                           {kesta_asn1_dupobject(KESTA_ASN1_TYPE_X509GENERALNAME, dns_name.get(), nullptr)});
    Value points =
        list_of(KESTA_ASN1_TYPE_X509CRLDISTPOINTS,
                {kesta_x509distpoint_new(dpn.as<kesta_x509distpointname>(), reasons_bits.as<kesta_asn1_bitstring>(),
                                         issuer.as<kesta_asn1_list>())});
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_X509CRLDISTPOINTS, points.get())),
              to_hex(openssl_genconf("asn1=SEQUENCE:dps\n[dps]\nd=SEQUENCE:dp\n"
                                     "[dp]\nn=IMPLICIT:0,SEQUENCE:dpn\nr=IMPLICIT:1,FORMAT:BITLIST,BITSTRING:1,3\n"
                                     "i=IMPLICIT:2,SEQUENCE:iss\n[dpn]\nr=IMPLICIT:1,SET:rdn\n"
                                     "[rdn]\na=SEQUENCE:atv\n[atv]\nt=OID:commonName\nv=UTF8:Partition\n"
                                     "[iss]\nd=IMPLICIT:2,IA5:.bad.example\n")));

    // Information access: an OCSP responder.
    Value uri(KESTA_ASN1_TYPE_IA5STRING, text("http://ocsp.example.test/"));
    Value uri_name(KESTA_ASN1_TYPE_X509GENERALNAME, kesta_x509generalname_new_uri(uri.as<kesta_asn1_string>()));
    Value ocsp(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("1.3.6.1.5.5.7.48.1"));
    Value access = list_of(KESTA_ASN1_TYPE_PKIXINFOACCESS,
                           {kesta_pkixaccessdesp_new(ocsp.as<kesta_asn1_oid>(), uri_name.as<kesta_x509generalname>())});
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_PKIXINFOACCESS, access.get())),
              to_hex(openssl_genconf("asn1=SEQUENCE:aia\n[aia]\na=SEQUENCE:ad\n[ad]\nm=OID:1.3.6.1.5.5.7.48.1\n"
                                     "l=IMPLICIT:6,IA5:http://ocsp.example.test/\n")));
}

TEST(ExtensionConstructors, EmptyListsEncodeButDoNotDecode)
{
    Value empty(KESTA_ASN1_TYPE_X509EXTKEYUSAGE, kesta_asn1_list_new());
    for (int32_t type :
         {KESTA_ASN1_TYPE_X509EXTKEYUSAGE, KESTA_ASN1_TYPE_X509SUBJDIRATTRS, KESTA_ASN1_TYPE_OLDCERTTHUMBPRINTS})
        EXPECT_EQ(to_hex(encode(type, empty.get())), "3000") << type;
}

TEST(ExtensionConstructors, PrivateKeyUsagePeriodOfNoMemberIsNotWritten)
{
    Decoded d = decode(KESTA_ASN1_TYPE_X509PRIVKEYPERIOD, from_hex("3000"));
    ASSERT_EQ(d.rc, 1);
    Errors errors;
    EXPECT_TRUE(encode(KESTA_ASN1_TYPE_X509PRIVKEYPERIOD, d.value.get(), errors).empty());
    EXPECT_TRUE(errors.has(KESTA_ERR_ARG_RANGE));
}

}  // namespace
