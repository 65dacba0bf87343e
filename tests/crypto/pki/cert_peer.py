# Prints, for each certificate file named on stdin, one JSON line with what
# python-cryptography reads from it: the extension values in the neutral
# shapes the certificate-layer tests compare against.
import json
import sys
import warnings

from cryptography import x509
from cryptography.x509.oid import ExtensionOID

warnings.simplefilter("ignore")


def ip_text(packed):
    if len(packed) in (4, 8):
        text = ".".join(str(b) for b in packed[:4])
    else:
        text = ":".join("%02X%02X" % (packed[i], packed[i + 1]) for i in range(0, 16, 2))
    if len(packed) in (8, 32):
        mask = int.from_bytes(packed[len(packed) // 2:], "big")
        width = len(packed) * 4
        ones = bin(mask).count("1")
        if mask != ((1 << width) - 1) ^ ((1 << (width - ones)) - 1):
            return None
        text += "/%d" % ones
    return text


def unicode_host(host):
    """A-labels shown in Unicode (their Punycode decoded); a host
    with octets outside ASCII is no valid dNSName and is marked."""
    if not host.isascii():
        return {"not_ascii": host}
    labels = []
    for label in host.split("."):
        if label.lower().startswith("xn--"):
            label = label[4:].encode().decode("punycode")
        labels.append(label)
    return ".".join(labels)


def general_name(n):
    if isinstance(n, x509.OtherName):
        return [0, n.type_id.dotted_string, n.value.hex()]
    if isinstance(n, x509.RFC822Name):
        return [1, n.value]
    if isinstance(n, x509.DNSName):
        return [2, unicode_host(n.value)]
    if isinstance(n, x509.DirectoryName):
        return [4, len(n.value.rdns)]
    if isinstance(n, x509.UniformResourceIdentifier):
        return [6, n.value]
    if isinstance(n, x509.IPAddress):
        import ipaddress
        v = n.value
        if isinstance(v, (ipaddress.IPv4Network, ipaddress.IPv6Network)):
            packed = v.network_address.packed + v.netmask.packed
        else:
            packed = v.packed
        return [7, ip_text(packed)]
    if isinstance(n, x509.RegisteredID):
        return [8, n.value.dotted_string]
    raise ValueError("unknown general name")


def names(ns):
    return None if ns is None else [general_name(n) for n in ns]


REASON_BITS = {
    x509.ReasonFlags.key_compromise: 1, x509.ReasonFlags.ca_compromise: 2,
    x509.ReasonFlags.affiliation_changed: 3, x509.ReasonFlags.superseded: 4,
    x509.ReasonFlags.cessation_of_operation: 5, x509.ReasonFlags.certificate_hold: 6,
    x509.ReasonFlags.privilege_withdrawn: 7, x509.ReasonFlags.aa_compromise: 8,
}


def reasons(rs):
    return None if rs is None else sorted(REASON_BITS[r] for r in rs)


def dist_points(v):
    out = []
    for dp in v:
        out.append({"full_name": names(dp.full_name),
                    "relative_name": None if dp.relative_name is None else len(dp.relative_name),
                    "reasons": reasons(dp.reasons), "crl_issuer": names(dp.crl_issuer)})
    return out


def qualifier(q):
    if isinstance(q, str):
        return {"cps": q}
    ref = q.notice_reference
    return {"organization": None if ref is None else ref.organization,
            "numbers": None if ref is None else list(ref.notice_numbers),
            "explicit_text": q.explicit_text}


def key_usage(v):
    bits = [v.digital_signature, v.content_commitment, v.key_encipherment, v.data_encipherment,
            v.key_agreement, v.key_cert_sign, v.crl_sign]
    if v.key_agreement:
        bits += [v.encipher_only, v.decipher_only]
    return [i for i, b in enumerate(bits) if b]


def value_of(ext):
    v = ext.value
    oid = ext.oid
    if oid == ExtensionOID.BASIC_CONSTRAINTS:
        return {"ca": v.ca, "path_length": v.path_length}
    if oid == ExtensionOID.KEY_USAGE:
        return key_usage(v)
    if oid == ExtensionOID.EXTENDED_KEY_USAGE:
        return [u.dotted_string for u in v]
    if oid == ExtensionOID.SUBJECT_KEY_IDENTIFIER:
        return v.digest.hex()
    if oid == ExtensionOID.AUTHORITY_KEY_IDENTIFIER:
        return {"key_id": None if v.key_identifier is None else v.key_identifier.hex(),
                "issuer": names(v.authority_cert_issuer), "serial": None if v.authority_cert_serial_number is None
                else str(v.authority_cert_serial_number)}
    if oid in (ExtensionOID.SUBJECT_ALTERNATIVE_NAME, ExtensionOID.ISSUER_ALTERNATIVE_NAME):
        return names(v)
    if oid in (ExtensionOID.AUTHORITY_INFORMATION_ACCESS, ExtensionOID.SUBJECT_INFORMATION_ACCESS):
        return [[d.access_method.dotted_string, general_name(d.access_location)] for d in v]
    if oid in (ExtensionOID.CRL_DISTRIBUTION_POINTS, ExtensionOID.FRESHEST_CRL):
        return dist_points(v)
    if oid == ExtensionOID.CERTIFICATE_POLICIES:
        return [[p.policy_identifier.dotted_string,
                 None if p.policy_qualifiers is None else [qualifier(q) for q in p.policy_qualifiers]]
                for p in v]
    if oid == ExtensionOID.NAME_CONSTRAINTS:
        return {"permitted": names(v.permitted_subtrees), "excluded": names(v.excluded_subtrees)}
    if oid == ExtensionOID.POLICY_CONSTRAINTS:
        return {"require": v.require_explicit_policy, "inhibit": v.inhibit_policy_mapping}
    if oid == ExtensionOID.INHIBIT_ANY_POLICY:
        return v.skip_certs
    return None


for path in sys.stdin.read().split("\n"):
    if not path:
        continue
    data = open(path, "rb").read()
    try:
        cert = x509.load_der_x509_certificate(data)
    except Exception:
        continue
    out = {"path": path, "extensions": []}
    try:
        exts = list(cert.extensions)
    except Exception:
        exts = None
    if exts is not None:
        for ext in exts:
            try:
                value = value_of(ext)
            except Exception:
                value = None
            if value is not None:
                out["extensions"].append({"oid": ext.oid.dotted_string, "critical": ext.critical, "value": value})
    print(json.dumps(out))
