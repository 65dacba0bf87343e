// Certificates made by the openssl tool for the viewer and chooser tests,
// and what the tool says about them.
#pragma once

#include "support/peer.h"

#include <kesta/cert.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace uitest {

// openssl x509 on the PEM certificate of the fixture, with the options.
inline std::string x509(const std::string &pem, std::vector<std::string> options)
{
    std::vector<std::string> argv = {"openssl", "x509", "-in", pem, "-noout"};
    argv.insert(argv.end(), options.begin(), options.end());
    return kesta_test::run_ok(argv);
}

// The text after "key=" on the first line of out that starts with key.
inline std::string after(const std::string &out, const std::string &key)
{
    size_t at = out.find(key + "=");
    if (at == std::string::npos) return "<no " + key + ">";
    size_t end = out.find('\n', at);
    return out.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// Upper-case hex without the colons of openssl's fingerprints.
inline std::string strip_colons(std::string text)
{
    std::string out;
    for (char c : text) {
        if (c != ':') out.push_back(char(std::toupper(static_cast<unsigned char>(c))));
    }
    return out;
}

// A new certificate handle of the PEM file.
inline KESTA_PKI_CERT *load_cert(const std::string &pem)
{
    std::string der = kesta_test::run_ok({"openssl", "x509", "-in", pem, "-outform", "DER"});
    return KestaPKICertNewCert(reinterpret_cast<const unsigned char *>(der.data()), int32_t(der.size()));
}

// A new self-signed P-256 certificate made by openssl with the common name.
inline KESTA_PKI_CERT *made_cert(const std::string &name)
{
    std::string der = kesta_test::temp_dir() + "/" + name + ".der";
    kesta_test::run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", der + ".key", "-subj", "/CN=" + name, "-days", "30", "-outform", "DER", "-out", der});
    kesta_test::Bytes bytes = kesta_test::read_file(der);
    return KestaPKICertNewCert(bytes.data(), int32_t(bytes.size()));
}

// What genconf_cert writes: config text for openssl's ASN.1 generator.
struct GenCert {
    std::string version = "2";
    // The [subject] section (RDN entries) and the sections it names.
    std::string subject = "rdn = SET:subject_rdn\n[subject_rdn]\ncn = SEQUENCE:subject_cn\n[subject_cn]\n"
                          "type = OID:commonName\nvalue = UTF8:Generated\n";
    // More lines of the TBSCertificate after the key (unique identifiers,
    // "extensions = EXPLICIT:3,SEQUENCE:extensions") and their sections.
    std::string tbs_more;
    std::string signature_hex = "00";
};

// A certificate written field by field with openssl's ASN.1 generator,
// signed ecdsa-with-SHA256 by a placeholder signature (the viewer does not
// verify), issued by "CN=Unique ids", valid until 2030-06-30 23:59:59 UTC,
// a P-256 key. The DER file's path.
inline std::string genconf_cert(const std::string &dir, const std::string &file, const GenCert &spec)
{
    std::string key = kesta_test::run_ok({"openssl", "pkey", "-in", dir + "/p256.key", "-pubout", "-outform", "DER"});
    std::string point = kesta_test::to_hex(kesta_test::Bytes(key.end() - 65, key.end()));
    std::string conf = dir + "/" + file + ".cnf";
    kesta_test::write_file(conf, "asn1 = SEQUENCE:cert\n[cert]\ntbs = SEQUENCE:tbs\nalg = SEQUENCE:sigalg\n"
                                 "sig = FORMAT:HEX,BITSTRING:" + spec.signature_hex +
                                     "\n[tbs]\nversion = EXPLICIT:0,INTEGER:" + spec.version +
                                     "\nserial = INTEGER:9\nsigalg = SEQUENCE:sigalg\nissuer = SEQUENCE:name\n"
                                     "validity = SEQUENCE:validity\nsubject = SEQUENCE:subject\nspki = SEQUENCE:spki\n" +
                                     spec.tbs_more +
                                     "\n[sigalg]\noid = OID:ecdsa-with-SHA256\n[name]\nrdn = SET:rdn\n[rdn]\n"
                                     "cn = SEQUENCE:cn\n[cn]\ntype = OID:commonName\nvalue = UTF8:Unique ids\n"
                                     "[validity]\nfrom = UTCTIME:260101000000Z\nto = UTCTIME:300630235959Z\n"
                                     "[spki]\nalg = SEQUENCE:ecalg\nkey = FORMAT:HEX,BITSTRING:" +
                                     point + "\n[ecalg]\noid = OID:id-ecPublicKey\ncurve = OID:prime256v1\n[subject]\n" +
                                     spec.subject);
    std::string der = dir + "/" + file + ".der";
    kesta_test::run_ok({"openssl", "asn1parse", "-genconf", conf, "-out", der});
    return der;
}

// A generated certificate with the encoded version number given, issuer
// unique identifier A1 B2 (no unused bits), subject unique identifier 0F F0
// with 4 unused bits (bits 4 to 11 set) and the subject "CN=Unique ids".
inline std::string generated_cert(const std::string &dir, int version)
{
    GenCert spec;
    spec.version = std::to_string(version);
    spec.subject = "rdn = SET:rdn\n";  // the issuer's own name
    spec.tbs_more = "issuerUID = IMPLICIT:1,FORMAT:HEX,BITSTRING:A1B2\n"
                    "subjectUID = IMPLICIT:2,FORMAT:BITLIST,BITSTRING:4,5,6,7,8,9,10,11\n";
    return genconf_cert(dir, "uid" + std::to_string(version), spec);
}

// The fixture's folder; every certificate is <dir>/<name>.pem.
class CertFixtures {
public:
    static const std::string &dir()
    {
        static std::string d = make();
        return d;
    }
    static std::string pem(const std::string &name) { return dir() + "/" + name + ".pem"; }

private:
    static std::string make()
    {
        using kesta_test::run_ok;
        std::string d = kesta_test::temp_dir() + "/certs";
        run_ok({"mkdir", "-p", d});
        run_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", d + "/rsa.key"});
        run_ok({"openssl", "genpkey", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:2048", "-out",
                d + "/dsa.param"});
        run_ok({"openssl", "genpkey", "-paramfile", d + "/dsa.param", "-out", d + "/dsa.key"});
        run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", d + "/p256.key"});
        run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", d + "/p384.key"});
        run_ok({"openssl", "genpkey", "-algorithm", "SM2", "-out", d + "/sm2.key"});
        // Names in BMPString: the string mask allows nothing else.
        kesta_test::write_file(d + "/bmp.cnf", std::string("[req]\ndistinguished_name = dn\nstring_mask = MASK:0x800\n"
                                                           "prompt = no\n[dn]\nCN = x\n"));
        auto req = [&](const std::string &name, const std::string &key, std::vector<std::string> more) {
            std::vector<std::string> argv = {"openssl", "req", "-x509", "-key", d + "/" + key, "-days", "30",
                                             "-utf8", "-out", d + "/" + name + ".pem"};
            argv.insert(argv.end(), more.begin(), more.end());
            run_ok(argv);
        };
        // RSA, a negative serial, a multi-valued RDN and an attribute outside the label table.
        req("rsa", "rsa.key",
            {"-subj", "/C=CN/O=Test Org/CN=Alice+UID=alice/pseudonym=Al", "-multivalue-rdn", "-set_serial", "-5"});
        // A serial whose encoding needs a leading zero octet; BMPString names.
        req("bmp", "rsa.key",
            {"-config", d + "/bmp.cnf", "-subj", "/CN=Bmp Zh\xC5\x8Dng/O=\xE4\xB8\xAD\xE6\x96\x87\xE7\xBB\x84\xE7\xBB\x87",
             "-set_serial", "0xA1B2"});
        // Twenty serial octets; UTF8String names.
        req("long", "rsa.key",
            {"-subj", "/O=\xE4\xB8\xAD\xE6\x96\x87\xE7\xBB\x84\xE7\xBB\x87/CN=Long", "-set_serial",
             "0x7F0102030405060708090A0B0C0D0E0F10111213"});
        req("dsa", "dsa.key", {"-subj", "/CN=DSA key", "-set_serial", "1"});
        req("p256", "p256.key", {"-subj", "/CN=P-256 key", "-set_serial", "2"});
        req("p384", "p384.key", {"-subj", "/CN=P-384 key", "-sha384", "-set_serial", "3"});
        req("sm2", "sm2.key",
            {"-subj", "/CN=SM2 key", "-sm3", "-sigopt", "distid:1234567812345678", "-set_serial", "4"});
        // Version 1: signed from a request, without extensions.
        run_ok({"openssl", "req", "-new", "-key", d + "/rsa.key", "-subj", "/CN=Version one", "-out", d + "/v1.csr"});
        run_ok({"openssl", "x509", "-req", "-in", d + "/v1.csr", "-signkey", d + "/rsa.key", "-days", "30",
                "-set_serial", "7", "-out", d + "/v1.pem"});
        return d;
    }
};

}  // namespace uitest
