"""Writes the revocation evidence of the verification-object tests into the
folder given as the only argument, made with python-cryptography: a root, an
issuing CA, an end entity, OCSP responders (delegated with and without
id-pkix-ocsp-nocheck, one without OCSPSigning, one the root issued), complete
and delta CRLs with chosen thisUpdate times, holds and other reasons, CRLs
partitioned by onlySomeReasons, a forged and an expired CRL, OCSP answers
with chosen times and statuses, and a revocation cycle.

Every time is relative to V, the verification time the tests use (two
minutes after the run, so that the answers' producedAt, which the builder
takes from the clock, lies before V). facts.txt holds V and the revocation
time of every listed entry as "name YYYYMMDDhhmmssZ" lines."""
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509 import ocsp
from cryptography.x509.oid import ExtendedKeyUsageOID, ExtensionOID, NameOID

OUT = sys.argv[1]
NOW = datetime.datetime.utcnow().replace(microsecond=0)
V = NOW + datetime.timedelta(minutes=2)
R = x509.ReasonFlags
facts = []


def minutes(n):
    return datetime.timedelta(minutes=n)


def stamp(t):
    return t.strftime("%Y%m%d%H%M%SZ")


def write(file, data):
    with open(os.path.join(OUT, file), "wb") as f:
        f.write(data)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Kesta Evidence"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


class Node:
    def __init__(self, subject, key):
        self.subject, self.key = subject, key


def issue(file, subject, issuer, serial, ca=False, usage=None, eku=None, nocheck=False, key=None):
    """A certificate of a fresh P-256 key (DER, and PEM for openssl);
    issuer None makes it self-signed."""
    key = key or ec.generate_private_key(ec.SECP256R1())
    node = Node(name(subject), key)
    signer = issuer or node
    b = (x509.CertificateBuilder().subject_name(node.subject).issuer_name(signer.subject)
         .public_key(key.public_key()).serial_number(serial)
         .not_valid_before(NOW - datetime.timedelta(days=30)).not_valid_after(NOW + datetime.timedelta(days=365))
         .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(signer.key.public_key()),
                        critical=False)
         .add_extension(x509.BasicConstraints(ca=ca, path_length=None), critical=True))
    flags = dict(digital_signature=False, content_commitment=False, key_encipherment=False,
                 data_encipherment=False, key_agreement=False, key_cert_sign=False, crl_sign=False,
                 encipher_only=False, decipher_only=False)
    for u in usage or (["key_cert_sign", "crl_sign"] if ca else ["digital_signature"]):
        flags[u] = True
    b = b.add_extension(x509.KeyUsage(**flags), critical=True)
    if eku:
        b = b.add_extension(x509.ExtendedKeyUsage(eku), critical=False)
    if nocheck:
        b = b.add_extension(x509.OCSPNoCheck(), critical=False)
    node.cert = b.sign(signer.key, hashes.SHA256())
    write(file, node.cert.public_bytes(serialization.Encoding.DER))
    write(file[:-4] + ".pem", node.cert.public_bytes(serialization.Encoding.PEM))
    return node


ROOT = issue("root.der", "Evidence Root", None, 1, ca=True)
CA = issue("ca.der", "Evidence CA", ROOT, 2, ca=True)
EE = issue("ee.der", "Evidence End Entity", CA, 0x100)
OCSP_SIGNING = [ExtendedKeyUsageOID.OCSP_SIGNING]
DELEGATE = issue("delegate.der", "Evidence Delegated Responder", CA, 0x200, eku=OCSP_SIGNING)
NOCHECK = issue("delegate-nocheck.der", "Evidence Responder nocheck", CA, 0x201, eku=OCSP_SIGNING, nocheck=True)
NOEKU = issue("noeku.der", "Evidence Signer without OCSPSigning", CA, 0x202)
LOCAL = issue("local.der", "Evidence Local Responder", ROOT, 0x203)
# The cycle: a certificate the CA issued under the root's name, with its own
# key, that signs the root's CRL; checking the CA then needs the CA itself.
TWIN = issue("ca-twin.der", "Evidence Root", CA, 0x204, usage=["crl_sign"])
# A second root that certified the CA's name and key as well: the end entity
# then has two paths.
ROOT2 = issue("root2.der", "Evidence Second Root", None, 3, ca=True)
CROSS = issue("ca-cross.der", "Evidence CA", ROOT2, 4, ca=True, key=CA.key)
# A certificate of the root's name that the root issued to sign its CRLs
# with another key: the CA's status then rests on the signer's own.
ROOT_SIGNER = issue("root-signer.der", "Evidence Root", ROOT, 5, usage=["crl_sign"])
FORGER_KEY = ec.generate_private_key(ec.SECP256R1())


def entry(fact, serial, reason, when):
    """A revoked entry (reason None: no reasonCode; "remove" removeFromCRL)."""
    b = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(when)
    if reason is not None:
        b = b.add_extension(x509.CRLReason(reason), critical=False)
    if fact:
        facts.append("%s %s" % (fact, stamp(when)))
    return b.build()


def crl(file, issuer, entries, this, number, nxt=None, delta_base=None, reasons_idp=None, key=None,
        freshest=False):
    nxt = nxt if nxt is not None else this + datetime.timedelta(days=7)
    b = (x509.CertificateRevocationListBuilder().issuer_name(issuer.subject).last_update(this).next_update(nxt)
         .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer.key.public_key()),
                        critical=False)
         .add_extension(x509.CRLNumber(number), critical=False))
    for e in entries:
        b = b.add_revoked_certificate(e)
    if delta_base is not None:
        b = b.add_extension(x509.DeltaCRLIndicator(delta_base), critical=True)
    if freshest:
        point = x509.DistributionPoint([x509.UniformResourceIdentifier("http://crl.example.test/delta.crl")],
                                       None, None, None)
        b = b.add_extension(x509.FreshestCRL([point]), critical=False)
    if reasons_idp is not None:
        b = b.add_extension(x509.UnrecognizedExtension(ExtensionOID.ISSUING_DISTRIBUTION_POINT,
                                                       only_some_reasons(reasons_idp)), critical=True)
    write(file, b.sign(key or issuer.key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def only_some_reasons(bits):
    """IssuingDistributionPoint DER holding only onlySomeReasons [3] with the
    ReasonFlags bits given (0 unused .. 8 aACompromise). Written by hand
    because the builder refuses bit 0, which a partition must cover for the
    CRLs together to cover every reason."""
    value = 0
    for bit in bits:
        value |= 0x80 >> bit if bit < 8 else 0
    last = max(bits)
    body = bytes([value]) if last < 8 else bytes([value, 0x80])
    unused = 7 - (last % 8)
    bit_string = bytes([unused]) + body
    field = bytes([0x83, len(bit_string)]) + bit_string
    return bytes([0x30, len(field)]) + field


HOUR = minutes(60)
# CRLs of the root about the CA.
crl("root-good.crl", ROOT, [], V - HOUR, 1)
crl("root-partial.crl", ROOT, [], V - HOUR, 4, reasons_idp=[1])
crl("root2-good.crl", ROOT2, [], V - HOUR, 1)
# CRLs of the CA about the end entity.
EEN = 0x100
crl("ca-good.crl", CA, [], V - HOUR, 1)
crl("good-old.crl", CA, [], V - 2 * HOUR, 2)
crl("good-new.crl", CA, [], V - minutes(30), 13)
crl("hold-old.crl", CA, [entry("hold_old", EEN, R.certificate_hold, V - datetime.timedelta(days=3))],
    V - 2 * HOUR, 4)
crl("hold-90m.crl", CA, [entry("hold_90m", EEN, R.certificate_hold, V - datetime.timedelta(hours=60))],
    V - minutes(90), 15)
crl("hold-new.crl", CA, [entry("hold_new", EEN, R.certificate_hold, V - datetime.timedelta(hours=50))],
    V - HOUR, 5)
crl("keycomp.crl", CA, [entry("crl_keycomp", EEN, R.key_compromise, V - datetime.timedelta(hours=40))],
    V - HOUR, 6)
crl("affiliation.crl", CA, [entry("crl_affiliation", EEN, R.affiliation_changed,
                                  V - datetime.timedelta(hours=30))], V - HOUR, 7)
crl("noreason.crl", CA, [entry("crl_noreason", EEN, None, V - datetime.timedelta(hours=35))], V - HOUR, 16)
# A partition by reasons: keyCompromise alone, and the rest with and
# without aACompromise (bit 8) or unspecified (bit 0).
crl("part-keycomp.crl", CA, [], V - HOUR, 8, reasons_idp=[1])
crl("part-rest.crl", CA, [], V - HOUR, 9, reasons_idp=[0, 2, 3, 4, 5, 6, 7, 8])
crl("part-rest-short.crl", CA, [], V - HOUR, 10, reasons_idp=[0, 2, 3, 4, 5, 6, 7])
crl("part-rest-nounused.crl", CA, [], V - HOUR, 14, reasons_idp=[2, 3, 4, 5, 6, 7, 8])
# Complete CRLs numbered 20 and deltas on them; the orphan delta is based on
# number 25 and belongs to neither. freshestCRL lets openssl pair them too.
crl("base-hold.crl", CA, [entry("base_hold", EEN, R.certificate_hold, V - datetime.timedelta(days=6))],
    V - 3 * HOUR, 20, freshest=True)
crl("base-empty.crl", CA, [], V - 3 * HOUR, 20, freshest=True)
crl("delta-remove.crl", CA, [entry(None, EEN, R.remove_from_crl, V - 2 * HOUR)], V - HOUR, 21, delta_base=20)
crl("delta-empty.crl", CA, [], V - HOUR, 21, delta_base=20)
crl("delta-keycomp.crl", CA, [entry("delta_keycomp", EEN, R.key_compromise, V - datetime.timedelta(hours=20))],
    V - HOUR, 21, delta_base=20)
crl("delta-orphan.crl", CA, [entry(None, EEN, R.key_compromise, V - datetime.timedelta(hours=20))],
    V - HOUR, 26, delta_base=25)
# Evidence that pruning removes: the CA's name and key identifier over
# another key, and a CRL whose nextUpdate lies before V.
crl("forged.crl", CA, [entry(None, EEN, R.key_compromise, V - datetime.timedelta(days=2))], V - HOUR, 11,
    key=FORGER_KEY)
crl("expired.crl", CA, [entry(None, EEN, R.key_compromise, V - datetime.timedelta(days=12))],
    V - datetime.timedelta(days=10), 12, nxt=V - datetime.timedelta(days=1))
crl("root-by-signer.crl", ROOT_SIGNER, [], V - HOUR, 6)
# The root's CRL as the CA-issued twin signs it.
crl("root-by-twin.crl", TWIN, [], V - HOUR, 3)


def answer(file, cert, issuer, signer, status, this, nxt=None, reason=None, revoked_at=None, fact=None,
           include=True, corrupt=False, by_key=False, cert_id_hash=hashes.SHA1):
    """A BasicOCSPResponse about cert signed by signer (byName, or byKey);
    status is good, revoked or unknown; nxt None: one day after thisUpdate;
    "none": no nextUpdate."""
    kind = {"good": ocsp.OCSPCertStatus.GOOD, "revoked": ocsp.OCSPCertStatus.REVOKED,
            "unknown": ocsp.OCSPCertStatus.UNKNOWN}[status]
    if fact:
        facts.append("%s %s" % (fact, stamp(revoked_at)))
    b = ocsp.OCSPResponseBuilder().add_response(
        cert=cert.cert, issuer=issuer.cert, algorithm=cert_id_hash(), cert_status=kind, this_update=this,
        next_update=None if nxt == "none" else (nxt or this + datetime.timedelta(days=1)),
        revocation_time=revoked_at, revocation_reason=reason)
    b = b.responder_id(ocsp.OCSPResponderEncoding.HASH if by_key else ocsp.OCSPResponderEncoding.NAME, signer.cert)
    if include:
        b = b.certificates([signer.cert])
    der = bytearray(b.sign(signer.key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
    if corrupt:
        der[-1] ^= 0x01  # without certificates, the last byte of the signature value
    write(file, bytes(der))


DAY = datetime.timedelta(days=1)
answer("ocsp-good.der", EE, CA, CA, "good", V - minutes(10))
answer("ocsp-good-2h.der", EE, CA, CA, "good", V - 2 * HOUR)
answer("ocsp-good-sha256.der", EE, CA, CA, "good", V - minutes(10), cert_id_hash=hashes.SHA256)
answer("ocsp-keycomp.der", EE, CA, CA, "revoked", V - minutes(10), reason=R.key_compromise,
       revoked_at=V - 9 * HOUR, fact="ocsp_keycomp")
answer("ocsp-noreason.der", EE, CA, CA, "revoked", V - minutes(10), revoked_at=V - 13 * HOUR,
       fact="ocsp_noreason")
answer("ocsp-hold-30m.der", EE, CA, CA, "revoked", V - minutes(30), reason=R.certificate_hold,
       revoked_at=V - 8 * HOUR, fact="ocsp_hold_30m")
answer("ocsp-hold-1h.der", EE, CA, CA, "revoked", V - HOUR, reason=R.certificate_hold,
       revoked_at=V - 7 * HOUR, fact="ocsp_hold_1h")
answer("ocsp-hold-2h.der", EE, CA, CA, "revoked", V - 2 * HOUR, reason=R.certificate_hold,
       revoked_at=V - 6 * HOUR, fact="ocsp_hold_2h")
answer("ocsp-unknown.der", EE, CA, CA, "unknown", V - minutes(10))
# Times at the edge of the tolerance: thisUpdate 200 s after V, nextUpdate
# 200 s before it.
answer("ocsp-future.der", EE, CA, CA, "good", V + datetime.timedelta(seconds=200))
answer("ocsp-expired.der", EE, CA, CA, "good", V - DAY, nxt=V - datetime.timedelta(seconds=200))
# Responders other than the issuer.
answer("ocsp-by-delegate.der", EE, CA, DELEGATE, "good", V - minutes(10))
answer("ocsp-by-nocheck.der", EE, CA, NOCHECK, "good", V - minutes(10))
answer("ocsp-by-delegate-key.der", EE, CA, DELEGATE, "revoked", V - minutes(10), reason=R.superseded,
       revoked_at=V - 11 * HOUR, fact="delegate_key_superseded", by_key=True)
answer("ocsp-delegate-good.der", DELEGATE, CA, CA, "good", V - minutes(10))
answer("ocsp-delegate-revoked.der", DELEGATE, CA, CA, "revoked", V - minutes(10), reason=R.key_compromise,
       revoked_at=V - 5 * HOUR, fact="delegate_revoked")
answer("ocsp-by-noeku.der", EE, CA, NOEKU, "revoked", V - minutes(10), reason=R.key_compromise,
       revoked_at=V - 4 * HOUR)
answer("ocsp-by-local.der", EE, CA, LOCAL, "revoked", V - minutes(10), reason=R.key_compromise,
       revoked_at=V - 3 * HOUR, fact="local_keycomp", include=False)
# Answers that pruning removes: a broken signature, and (for a verification
# an hour before V) a producedAt after the verification time.
answer("ocsp-badsig.der", EE, CA, CA, "revoked", V - minutes(10), reason=R.key_compromise,
       revoked_at=V - 2 * HOUR, include=False, corrupt=True)
answer("ocsp-old-revoked.der", EE, CA, CA, "revoked", V - 2 * HOUR, nxt="none", reason=R.key_compromise,
       revoked_at=V - 10 * HOUR, fact="old_keycomp")
# The root about its CRL signer, named by key: by name the signer would
# share the root's name and be taken for it.
answer("ocsp-signer-good.der", ROOT_SIGNER, ROOT, ROOT, "good", V - minutes(10), by_key=True)
answer("ocsp-signer-revoked.der", ROOT_SIGNER, ROOT, ROOT, "revoked", V - minutes(10), reason=R.key_compromise,
       revoked_at=V - 12 * HOUR, by_key=True)

facts.append("verify_time %s" % stamp(V))
facts.append("verify_time_early %s" % stamp(V - HOUR))
with open(os.path.join(OUT, "facts.txt"), "w") as f:
    f.write("\n".join(facts) + "\n")
