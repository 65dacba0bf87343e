# Writes the CRLs and certificates of the CRL-object tests into the folder
# given as the only argument, encoded by python-cryptography: a CA, leaves
# and CA certificates it issued (with and without distribution points),
# complete, delta, indirect and scoped CRLs, and CRLs with entries that a
# careful reader must refuse (reason 7, removeFromCRL in a complete CRL, an
# unknown critical entry extension). Every CRL carries the CA's key
# identifier and is signed by the CA's key.
import datetime
import os
import sys

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import CRLEntryExtensionOID, ExtensionOID, NameOID, ObjectIdentifier

OUT = sys.argv[1]
NOW = datetime.datetime(2026, 1, 1, 12, 0, 0)
KEY = ec.generate_private_key(ec.SECP256R1())
OTHER_KEY = ec.generate_private_key(ec.SECP256R1())


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Kesta Test"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


CA = name("CRL Test CA")
OTHER = name("Other CA")
PARTITION = name("CRL Partition 1")
AKI = x509.AuthorityKeyIdentifier.from_issuer_public_key(KEY.public_key())


def write(file, data):
    with open(os.path.join(OUT, file), "wb") as f:
        f.write(data)


def cert(file, serial, issuer=CA, ca=False, points=None, raw=None):
    b = (x509.CertificateBuilder().subject_name(name("leaf %x" % serial)).issuer_name(issuer)
         .public_key(OTHER_KEY.public_key()).serial_number(serial)
         .not_valid_before(NOW - datetime.timedelta(days=30)).not_valid_after(NOW + datetime.timedelta(days=365)))
    if ca:
        b = b.add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
    if points is not None:
        b = b.add_extension(x509.CRLDistributionPoints(points), critical=False)
    for oid, value in raw or []:
        b = b.add_extension(x509.UnrecognizedExtension(oid, value), critical=False)
    write(file, b.sign(KEY, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def entry(serial, reason=None, issuer=None, raw_reason=None, unknown_critical=False, days=1):
    b = x509.RevokedCertificateBuilder().serial_number(serial).revocation_date(NOW - datetime.timedelta(days=days))
    if reason is not None:
        b = b.add_extension(x509.CRLReason(reason), critical=False)
    if raw_reason is not None:
        b = b.add_extension(x509.UnrecognizedExtension(CRLEntryExtensionOID.CRL_REASON, raw_reason), critical=False)
    if issuer is not None:
        b = b.add_extension(x509.CertificateIssuer([x509.DirectoryName(issuer)]), critical=True)
    if unknown_critical:
        b = b.add_extension(x509.UnrecognizedExtension(ObjectIdentifier("1.3.6.1.4.1.55555.9.1"), b"\x05\x00"),
                            critical=True)
    return b.build()


def crl(file, entries, number=None, delta_base=None, idp=None, extra=None, issuer=CA, aki=True):
    b = (x509.CertificateRevocationListBuilder().issuer_name(issuer).last_update(NOW - datetime.timedelta(days=1))
         .next_update(NOW + datetime.timedelta(days=7)))
    for e in entries:
        b = b.add_revoked_certificate(e)
    if aki:
        b = b.add_extension(AKI, critical=False)
    if number is not None:
        b = b.add_extension(x509.CRLNumber(number), critical=False)
    if delta_base is not None:
        b = b.add_extension(x509.DeltaCRLIndicator(delta_base), critical=True)
    if idp is not None:
        b = b.add_extension(idp, critical=True)
    for ext, critical in extra or []:
        b = b.add_extension(ext, critical=critical)
    write(file, b.sign(KEY, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def idp(full_name=None, user=False, ca=False, reasons=None, indirect=False, attr=False):
    return x509.IssuingDistributionPoint(full_name=full_name, relative_name=None, only_contains_user_certs=user,
                                         only_contains_ca_certs=ca, only_some_reasons=reasons,
                                         indirect_crl=indirect, only_contains_attribute_certs=attr)


R = x509.ReasonFlags
DIR_PARTITION = [x509.DirectoryName(PARTITION)]

# Certificates: serial numbers name the CRL entries they meet.
for serial in (0x1001, 0x1002, 0x1003, 0x1004, 0x1005, 0x1006, 0x1007, 0x1008, 0x1009,
               0x2001, 0x2002, 0x2003, 0x2004,
               0x3001, 0x3002, 0x3003, 0x3004, 0x3005, 0x3006):
    cert("leaf-%x.der" % serial, serial)
# Certificates of "Other CA" find their CRL through a cRLIssuer naming the CA.
for serial in (0x2001, 0x2002, 0x2003, 0x2004):
    cert("other-%x.der" % serial, serial, issuer=OTHER,
         points=[x509.DistributionPoint(None, None, None, [x509.DirectoryName(CA)])])
cert("ca-1007.der", 0x1007, ca=True)
cert("cdp-reasons.der", 0x1007, points=[x509.DistributionPoint([x509.UniformResourceIdentifier("http://crl.example.test/ca.crl")], None,
                                                        frozenset([R.key_compromise, R.ca_compromise]), None)])
cert("cdp-crlissuer.der", 0x1007, points=[x509.DistributionPoint(None, None, None, [x509.DirectoryName(CA)])])
cert("cdp-partition.der", 0x1007, points=[x509.DistributionPoint(DIR_PARTITION, None, None, None)])
cert("cdp-elsewhere.der", 0x1007, points=[x509.DistributionPoint([x509.DirectoryName(name("Elsewhere"))], None, None, None)])
URI_POINT = [x509.UniformResourceIdentifier("http://crl.example.test/part-1.crl")]
cert("cdp-uri.der", 0x1007, points=[x509.DistributionPoint(URI_POINT, None, None, None)])
cert("cdp-uri-other.der", 0x1007,
     points=[x509.DistributionPoint([x509.UniformResourceIdentifier("http://crl.example.test/part-2.crl")], None, None, None)])
cert("cdp-relative.der", 0x1007,
     points=[x509.DistributionPoint(None, x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.COMMON_NAME, "Part 2")]), None, None)])
# Malformed extensions: a CDP that is no SEQUENCE, an empty CDP list, and
# basicConstraints that is no SEQUENCE.
cert("cdp-garbage.der", 0x1007, raw=[(ExtensionOID.CRL_DISTRIBUTION_POINTS, b"\x04\x00")])
cert("cdp-empty.der", 0x1007, raw=[(ExtensionOID.CRL_DISTRIBUTION_POINTS, b"\x30\x00")])
cert("bc-garbage.der", 0x1007, raw=[(ExtensionOID.BASIC_CONSTRAINTS, b"\x04\x00")])

# A complete CRL with one entry of each kind.
crl("complete.crl", [
    entry(0x1001, R.key_compromise),
    entry(0x1002, R.certificate_hold),
    entry(0x1003),
    entry(0x1004, raw_reason=b"\x0a\x01\x07"),
    entry(0x1005, R.remove_from_crl),
    entry(0x1006, unknown_critical=True),
], number=10)
crl("empty.crl", [], number=11)
# reasonCode -1 (out of range) and a reasonCode that is no ENUMERATED.
crl("bad-reasons.crl", [entry(0x1008, raw_reason=b"\x0a\x01\xff"), entry(0x1009, raw_reason=b"\x04\x00")],
    number=15)
crl("unknown-critical.crl", [], number=12,
    extra=[(x509.UnrecognizedExtension(ObjectIdentifier("1.3.6.1.4.1.55555.9.2"), b"\x05\x00"), True)])

# certificateIssuer first on the third entry: entries one and two belong to
# the CRL issuer, three and later to "Other CA"; serial 0x2001 is listed for
# both issuers.
indirect_entries = [entry(0x2001, R.superseded), entry(0x2002, R.affiliation_changed),
                    entry(0x2003, R.key_compromise, issuer=OTHER), entry(0x2004, R.cessation_of_operation),
                    entry(0x2001, R.privilege_withdrawn)]
crl("indirect.crl", indirect_entries, number=13, idp=idp(indirect=True))
crl("not-indirect.crl", indirect_entries, number=14)

# A complete CRL and deltas.
crl("base.crl", [entry(0x3001, R.certificate_hold, days=5), entry(0x3002, R.key_compromise, days=5),
                 entry(0x3003, R.certificate_hold, days=5)], number=20)
delta_entries = [entry(0x3003, R.remove_from_crl), entry(0x3004, R.key_compromise),
                 entry(0x3005, R.remove_from_crl), entry(0x3002, R.superseded)]
crl("delta.crl", delta_entries, number=21, delta_base=20)
crl("delta-later-base.crl", delta_entries, number=26, delta_base=25)
crl("delta-other-idp.crl", delta_entries, number=21, delta_base=20, idp=idp(user=True))
crl("delta-no-aki.crl", delta_entries, number=21, delta_base=20, aki=False)
crl("delta-bad-entry.crl", [entry(0x3001, raw_reason=b"\x0a\x01\x07")], number=21, delta_base=20)

# Scoped CRLs.
crl("idp-reasons.crl", [entry(0x1001, R.key_compromise)], number=30,
    idp=idp(reasons=frozenset([R.key_compromise, R.ca_compromise])))
crl("idp-user.crl", [], number=31, idp=idp(user=True))
crl("idp-ca.crl", [], number=32, idp=idp(ca=True))
crl("idp-attr.crl", [], number=33, idp=idp(attr=True))
crl("idp-partition.crl", [entry(0x1007, R.key_compromise)], number=34, idp=idp(full_name=DIR_PARTITION))
crl("idp-ca-name.crl", [], number=35, idp=idp(full_name=[x509.DirectoryName(CA)]))
crl("idp-uri.crl", [entry(0x1007, R.key_compromise)], number=39, idp=idp(full_name=URI_POINT))
crl("idp-part2.crl", [], number=36,
    idp=idp(full_name=[x509.DirectoryName(x509.Name(list(CA.rdns) + [x509.RelativeDistinguishedName([x509.NameAttribute(NameOID.COMMON_NAME, "Part 2")])]))]))
crl("idp-garbage.crl", [], number=38,
    extra=[(x509.UnrecognizedExtension(ExtensionOID.ISSUING_DISTRIBUTION_POINT, b"\x04\x00"), True)])
crl("other-issuer.crl", [entry(0x1001, R.key_compromise)], number=37, issuer=OTHER)
