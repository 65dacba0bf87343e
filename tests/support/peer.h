// Helpers for tests that check our code against independent peers
// (the openssl tool, Python, iconv) and against stored vectors.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kesta_test {

using Bytes = std::vector<unsigned char>;

// The folder of python3-cryptography-vectors (NIST CAVP, PKITS, real certificates).
std::string vectors_dir();
// A fresh folder for this test process, below KESTA_ROOT.
std::string temp_dir();

// Runs argv (no shell) with stdin fed from `input`; returns the exit status
// and stores stdout. Fails the calling test when the program cannot start.
int run(const std::vector<std::string> &argv, std::string *out = nullptr,
        const std::string &input = {});
// Like run, but asserts success and returns stdout.
std::string run_ok(const std::vector<std::string> &argv, const std::string &input = {});

// Text files of the tests are made by the system tools: printf(1) expands the
// format (octal escapes for raw bytes), iconv(1) re-encodes.
std::string printf_text(const std::string &format, const std::vector<std::string> &args = {});
std::string iconv_text(const std::string &text, const std::string &from, const std::string &to);

Bytes read_file(const std::string &path);
std::string read_text(const std::string &path);
void write_file(const std::string &path, const Bytes &data);
void write_file(const std::string &path, const std::string &data);

Bytes from_hex(const std::string &hex);
std::string to_hex(const Bytes &data);  // lower case

// A CA (ca.pem, ca.key) and a server certificate for 127.0.0.1 that it
// signed (server.pem, server.key), made by openssl in dir (made if missing),
// for TLS peers on the loopback address.
void make_local_tls(const std::string &dir);

// The Debian interpreter that sees python3-* packages (not a pyenv shim).
inline const char *python() { return "/usr/bin/python3"; }

}  // namespace kesta_test
