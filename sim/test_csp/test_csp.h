// The software test CSP: where it keeps its key containers, so that tests
// can put keys made by openssl into them.
//
// <KESTA_ROOT>/capi/<user|machine>/<CSP name, each character outside
// [A-Za-z0-9._-] as '_'>/<container>/<key spec>.pem (1 exchange, 2
// signature; PEM private keys, RSA or DSA); an optional file "pin" in a
// container holds the PIN that PP_KEYEXCHANGE_PIN must give before its keys
// sign or decrypt (only CSPs whose name does not start with "Microsoft").
//
// It answers as CryptoAPI's software CSPs do: signatures and ciphertexts
// little-endian, DSA signatures as r and s of 20 bytes each, hashes of the
// SHA-2 family only in CSPs of type PROV_RSA_AES (24).
#pragma once

#include <string>

inline std::string test_csp_folder(const std::string &root, bool machine, const std::string &csp,
                                   const std::string &container)
{
    std::string name;
    for (char c : csp) {
        bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
        name += safe ? c : '_';
    }
    return root + "/capi/" + (machine ? "machine/" : "user/") + name + "/" + container;
}
