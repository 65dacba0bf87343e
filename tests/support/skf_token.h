// Simulated SKF tokens for tests: writes the folders the SKF simulator
// (sim/skf, see its README.md) reads, with keys and certificates made by the
// openssl tool. Names given here must be plain ([A-Za-z0-9_-], dots after the
// first character), which the simulator keeps as they are on disk; other
// names are made through the SKF functions themselves.
#pragma once

#include "support/peer.h"

#include <map>
#include <string>

namespace kesta_test {

class SkfToken {
public:
    // <KESTA_ROOT>/skf/<name>/device.conf with these settings (label,
    // serial, max_buffer, alg_sym_cap, ...); the token is present at once.
    explicit SkfToken(const std::string &name, const std::map<std::string, std::string> &settings = {});

    const std::string &name() const { return name_; }
    std::string dir() const;
    std::string pulled() const;  // the folder while pulled
    // Adds or changes device.conf settings.
    void set(const std::map<std::string, std::string> &settings);

    // An application with its PINs and retry counts (remaining = maximum).
    void add_app(const std::string &app, const std::string &admin_pin, const std::string &user_pin,
                 unsigned retries = 10, unsigned admin_retries = 10);
    void add_container(const std::string &app, const std::string &container);
    // A PEM private key (PKCS #8 or traditional, SM2 or RSA) as the
    // container's signature (sign) or encryption key pair.
    void put_key(const std::string &app, const std::string &container, bool sign, const std::string &pem);
    void put_cert(const std::string &app, const std::string &container, bool sign, const Bytes &der);

    // Pulling and plugging the token: its folder is renamed away and back.
    void pull();
    void plug();
    // Replaces the token by a new one of the same name (empty settings).
    void replace();

private:
    std::string name_;
    std::map<std::string, std::string> settings_;
};

// Keys and certificates from the openssl tool.
std::string openssl_sm2_key();                   // PEM, PKCS #8
std::string openssl_rsa_key(unsigned bits);      // PEM, PKCS #8
std::string openssl_public_pem(const std::string &private_pem);
Bytes openssl_self_signed(const std::string &private_pem, const std::string &cn);  // DER

}  // namespace kesta_test
