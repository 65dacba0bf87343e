// Tokens of the vendor CSP library's simulator, set up as a test needs them:
// fresh tokens, the reader file that plugs them in, RSA keys and files made
// by the openssl tool.
#pragma once

#include "HTCSPApi.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace csptest {

inline std::string htcsp_dir() { return std::string(std::getenv("KESTA_ROOT")) + "/htcsp"; }

// A fresh token with both PINs at maxTries.
inline void make_token(const std::string &token, const std::string &label, const std::vector<unsigned char> &serial,
                       const char *userPin = "1234", const char *soPin = "87654321", int maxTries = 3)
{
    ASSERT_EQ(serial.size(), 8u);
    ASSERT_EQ(hssim_create_token(token.c_str(), label.c_str(), serial.data(), userPin, soPin, maxTries), HS_OK);
}

// The reader file: (reader, token) pairs; an empty token is an empty reader.
inline void plug(const std::vector<std::pair<std::string, std::string>> &readers)
{
    std::filesystem::create_directories(htcsp_dir());
    std::string text;
    for (const auto &[reader, token] : readers) text += reader + "\t" + token + "\n";
    kesta_test::write_file(htcsp_dir() + "/readers", text);
}

// Makes the named HS function fail on this token as a broken transport would
// (an empty name heals it).
inline void break_function(const std::string &token, const std::string &function)
{
    std::string path = htcsp_dir() + "/tokens/" + token + "/fault";
    if (function.empty())
        std::filesystem::remove(path);
    else
        kesta_test::write_file(path, function);
}

// An RSA key of the openssl tool: the PEM file, its DER RSAPrivateKey and DER RSAPublicKey.
struct RsaKey {
    std::string pem;
    kesta_test::Bytes private_der;
    kesta_test::Bytes public_der;
    std::string public_pem;  // SubjectPublicKeyInfo, for pkeyutl -pubin
};

inline RsaKey openssl_rsa(const std::string &name, int bits = 1024)
{
    std::string dir = kesta_test::temp_dir();
    RsaKey k;
    k.pem = dir + "/" + name + ".pem";
    kesta_test::run_ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits),
                        "-out", k.pem});
    k.private_der = kesta_test::Bytes();
    std::string der = dir + "/" + name + ".der", pub = dir + "/" + name + ".pub.der";
    kesta_test::run_ok({"openssl", "rsa", "-in", k.pem, "-traditional", "-outform", "DER", "-out", der});
    kesta_test::run_ok({"openssl", "rsa", "-in", k.pem, "-RSAPublicKey_out", "-outform", "DER", "-out", pub});
    k.public_pem = dir + "/" + name + ".spki.pem";
    kesta_test::run_ok({"openssl", "rsa", "-in", k.pem, "-pubout", "-out", k.public_pem});
    k.private_der = kesta_test::read_file(der);
    k.public_der = kesta_test::read_file(pub);
    return k;
}

// A DER RSAPublicKey as a SubjectPublicKeyInfo PEM file, converted by openssl.
inline std::string spki_of(const kesta_test::Bytes &rsa_public_der, const std::string &name)
{
    std::string dir = kesta_test::temp_dir();
    kesta_test::write_file(dir + "/" + name + ".rsapub.der", rsa_public_der);
    kesta_test::run_ok({"openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", dir + "/" + name + ".rsapub.der",
                        "-pubout", "-out", dir + "/" + name + ".spki.pem"});
    return dir + "/" + name + ".spki.pem";
}

// openssl pkeyutl with the given arguments over input bytes; the output bytes.
inline kesta_test::Bytes pkeyutl(std::vector<std::string> args, const kesta_test::Bytes &input, int *status = nullptr)
{
    std::vector<std::string> argv{"openssl", "pkeyutl"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    int rc = kesta_test::run(argv, &out, std::string(input.begin(), input.end()));
    if (status)
        *status = rc;
    else
        EXPECT_EQ(rc, 0);
    return kesta_test::Bytes(out.begin(), out.end());
}

// The SHA-1 DigestInfo of data, as PKCS #1 v1.5 signs it (RFC 8017 9.2).
inline kesta_test::Bytes sha1_digest_info(const std::string &data)
{
    std::string out = kesta_test::run_ok({"openssl", "dgst", "-sha1", "-binary"}, data);
    kesta_test::Bytes info = kesta_test::from_hex("3021300906052b0e03021a05000414");
    info.insert(info.end(), out.begin(), out.end());
    return info;
}

}  // namespace csptest
