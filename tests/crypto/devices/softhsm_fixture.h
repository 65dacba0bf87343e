// A private SoftHSM2 token for the PKCS #11 key provider's tests: its own
// configuration and token folder below the test's KESTA_ROOT, keys made by
// openssl and imported with pkcs11-tool (or, for DSA, which pkcs11-tool
// cannot import, with C_CreateObject), and the module listed in the
// machine hive. Signatures are checked with `openssl pkeyutl`.
#pragma once

#include <gtest/gtest.h>

#include <kesta/device.h>
#include <kesta/platform.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/peer.h"

namespace softhsm {

using kesta_test::Bytes;

inline constexpr const char *kModule = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr const char *kPin = "1234";
inline constexpr const char *kLabel = "test-token";

// The module as the test itself reaches it, beside the provider.
struct Direct {
    void *library = nullptr;
    CK_FUNCTION_LIST *f = nullptr;

    Direct()
    {
        library = dlopen(kModule, RTLD_NOW);
        auto get = library ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList")) : nullptr;
        if (get) get(&f);
    }
    ~Direct()
    {
        if (library) dlclose(library);
    }
    // Whether the module answers as initialised (by anyone in the process).
    bool initialised() const
    {
        CK_INFO info;
        return f->C_GetInfo(&info) == CKR_OK;
    }
};

// The first slot with a token, after C_Initialize by the caller.
inline CK_SLOT_ID first_slot(CK_FUNCTION_LIST *f)
{
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    EXPECT_GE(n, 1u);
    return slots[0];
}

inline std::string dir() { return kesta_test::temp_dir() + "/softhsm"; }
inline std::string file(const std::string &name) { return dir() + "/" + name; }

inline std::vector<std::string> tool(std::vector<std::string> args, const char *label = kLabel)
{
    std::vector<std::string> argv{"pkcs11-tool", "--module", kModule, "--token-label", label, "--login", "--pin", kPin};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// BIGNUM parameter of a key as big-endian bytes.
inline Bytes bn_param(EVP_PKEY *key, const char *name)
{
    BIGNUM *bn = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &bn), 1) << name;
    Bytes out(size_t(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

// Imports an openssl DSA key as a private-key object with the CKA_ID.
inline void import_dsa(const std::string &pem, const Bytes &id)
{
    FILE *fp = fopen(pem.c_str(), "r");
    ASSERT_NE(fp, nullptr);
    EVP_PKEY *key = PEM_read_PrivateKey(fp, nullptr, nullptr, nullptr);
    fclose(fp);
    ASSERT_NE(key, nullptr);
    Bytes p = bn_param(key, OSSL_PKEY_PARAM_FFC_P), q = bn_param(key, OSSL_PKEY_PARAM_FFC_Q),
          g = bn_param(key, OSSL_PKEY_PARAM_FFC_G), x = bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY);
    EVP_PKEY_free(key);
    Direct m;
    ASSERT_NE(m.f, nullptr);
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE s;
    ASSERT_EQ(m.f->C_OpenSession(first_slot(m.f), CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(m.f->C_Login(s, CKU_USER, (CK_UTF8CHAR_PTR)kPin, 4), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_KEY_TYPE type = CKK_DSA;
    CK_BBOOL yes = CK_TRUE;
    Bytes id_copy = id;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_TOKEN, &yes, sizeof yes},        {CKA_PRIVATE, &yes, sizeof yes},
                        {CKA_SIGN, &yes, sizeof yes},         {CKA_ID, id_copy.data(), id_copy.size()},
                        {CKA_PRIME, p.data(), p.size()},      {CKA_SUBPRIME, q.data(), q.size()},
                        {CKA_BASE, g.data(), g.size()},       {CKA_VALUE, x.data(), x.size()}};
    CK_OBJECT_HANDLE obj;
    EXPECT_EQ(m.f->C_CreateObject(s, t, sizeof t / sizeof t[0], &obj), CKR_OK);
    m.f->C_Logout(s);
    m.f->C_CloseSession(s);
    m.f->C_Finalize(nullptr);
}

// Lists a module in the machine hive under the name.
inline void list_module(const char *name, const std::string &path)
{
    kesta_regkey *key = nullptr;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, KESTA_PKCS11_MODULES_KEY, 1, &key), KESTA_REG_OK);
    ASSERT_EQ(kesta_reg_setvalue(key, name, KESTA_REG_SZ, reinterpret_cast<const unsigned char *>(path.c_str()),
                                 int32_t(path.size() + 1)),
              KESTA_REG_OK);
    kesta_reg_closekey(key);
}

// A private SoftHSM2 configuration (SOFTHSM2_CONF) with its own token
// folder, and the module listed in the machine hive: nothing else may load.
inline void configure()
{
    ASSERT_EQ(mkdir(dir().c_str(), 0700), 0);
    ASSERT_EQ(mkdir(file("tokens").c_str(), 0700), 0);
    kesta_test::write_file(file("softhsm2.conf"), "directories.tokendir = " + file("tokens") +
                                                      "\nobjectstore.backend = file\nlog.level = ERROR\n"
                                                      "slots.removable = false\n");
    setenv("SOFTHSM2_CONF", file("softhsm2.conf").c_str(), 1);
    list_module("softhsm2", kModule);
}

inline void init_token(const char *label)
{
    kesta_test::run_ok(
        {"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", "12345678", "--pin", kPin});
}

// An openssl RSA key (name.pem, name.pub.pem) imported with the CKA_ID.
inline void import_rsa(const std::string &name, int bits, const std::string &id, const char *label = kLabel)
{
    using kesta_test::run_ok;
    run_ok({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits),
            "-out", file(name + ".pem")});
    run_ok({"openssl", "pkey", "-in", file(name + ".pem"), "-pubout", "-out", file(name + ".pub.pem")});
    run_ok({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", file(name + ".pem"), "-outform", "DER", "-out",
            file(name + ".der")});
    run_ok(tool({"--write-object", file(name + ".der"), "--type", "privkey", "--id", id, "--label", name}, label));
}

// Makes the token and its keys once per test program:
//   01 RSA-2048 (rsa.pem, certificate rsa.crt with keyUsage digitalSignature)
//   02 EC P-256 made on the token (public key ec.pub.der)
//   03 DSA-1024 (dsa.pem)
//   05 another RSA key twice (a slot that names no single key)
//   06 RSA-1026 (odd.pem)
inline void make_token()
{
    using kesta_test::run_ok;
    configure();
    init_token(kLabel);
    import_rsa("rsa", 2048, "01");
    run_ok({"openssl", "req", "-x509", "-key", file("rsa.pem"), "-subj", "/CN=alice", "-days", "30", "-addext",
            "keyUsage=critical,digitalSignature", "-outform", "DER", "-out", file("rsa.crt")});
    import_rsa("twin", 1024, "05");
    run_ok(tool({"--write-object", file("twin.der"), "--type", "privkey", "--id", "05", "--label", "twin-b"}));
    import_rsa("odd", 1026, "06");

    run_ok(tool({"--keypairgen", "--key-type", "EC:prime256v1", "--id", "02", "--label", "ec1"}));
    run_ok(tool({"--read-object", "--type", "pubkey", "--id", "02", "-o", file("ec.pub.der")}));

    std::string params = file("dsa.params.pem");
    run_ok({"openssl", "genpkey", "-quiet", "-genparam", "-algorithm", "DSA", "-pkeyopt", "dsa_paramgen_bits:1024", "-pkeyopt",
            "dsa_paramgen_q_bits:160", "-out", params});
    run_ok({"openssl", "genpkey", "-quiet", "-paramfile", params, "-out", file("dsa.pem")});
    run_ok({"openssl", "pkey", "-in", file("dsa.pem"), "-pubout", "-out", file("dsa.pub.pem")});
    import_dsa(file("dsa.pem"), {0x03});
}

// 0 when `openssl pkeyutl -verify` accepts the signature of the digest
// (digest_name: the DigestInfo openssl builds around it for RSA; empty
// for DSA and ECDSA, which sign the digest itself).
inline int openssl_verify(const std::string &pubkey, const std::string &form, const Bytes &digest,
                          const std::string &digest_name, const Bytes &signature)
{
    static int counter = 0;
    std::string base = file("v" + std::to_string(++counter));
    kesta_test::write_file(base + ".in", digest);
    kesta_test::write_file(base + ".sig", signature);
    std::vector<std::string> argv{"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", pubkey, "-keyform", form,
                                  "-in", base + ".in", "-sigfile", base + ".sig"};
    if (!digest_name.empty()) {
        argv.push_back("-pkeyopt");
        argv.push_back("digest:" + digest_name);
    }
    std::string out;
    return kesta_test::run(argv, &out);
}

// The data a raw RSA signature opens to (`openssl pkeyutl -verifyrecover`
// without padding checks beyond PKCS #1 type 1).
inline Bytes openssl_recover(const std::string &pubkey, const Bytes &signature)
{
    static int counter = 0;
    std::string base = file("r" + std::to_string(++counter));
    kesta_test::write_file(base + ".sig", signature);
    kesta_test::run_ok({"openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", pubkey, "-in", base + ".sig",
                        "-out", base + ".out"});
    return kesta_test::read_file(base + ".out");
}

// `openssl pkeyutl -encrypt` (PKCS #1 v1.5) of the message to the public key.
inline Bytes openssl_encrypt(const std::string &pubkey, const Bytes &message)
{
    static int counter = 0;
    std::string base = file("e" + std::to_string(++counter));
    kesta_test::write_file(base + ".in", message);
    kesta_test::run_ok({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pubkey, "-pkeyopt",
                        "rsa_padding_mode:pkcs1", "-in", base + ".in", "-out", base + ".out"});
    return kesta_test::read_file(base + ".out");
}

// `openssl dgst -<name> -binary` of data.
inline Bytes openssl_digest(const std::string &name, const Bytes &data)
{
    static int counter = 0;
    std::string in = file("d" + std::to_string(++counter));
    kesta_test::write_file(in, data);
    std::string out = kesta_test::run_ok({"openssl", "dgst", "-" + name, "-binary", in});
    return Bytes(out.begin(), out.end());
}

}  // namespace softhsm
