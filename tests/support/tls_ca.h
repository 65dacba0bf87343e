// A CA and server certificates made by the openssl tool for the TLS servers
// tests start on 127.0.0.1 (EC P-256 keys, valid two days).
#pragma once

#include <string>

namespace kesta_test {

// <dir>/ca.pem and <dir>/ca.key: a self-signed CA certificate with subject
// CN=cn, basicConstraints CA:TRUE and keyUsage keyCertSign (both critical).
void make_tls_ca(const std::string &dir, const std::string &cn);

// <dir>/<name>.pem and <dir>/<name>.key: a certificate that CA issues with
// subject CN=cn, the subjectAltName given (as "IP:127.0.0.1") and the serial
// number given.
void issue_tls_cert(const std::string &dir, const std::string &name, const std::string &cn,
                    const std::string &subject_alt_name, int serial);

// A CA (ca.pem, ca.key) and a server certificate for 127.0.0.1 that it
// signed (server.pem, server.key), made in dir (made if missing).
void make_local_tls(const std::string &dir);

}  // namespace kesta_test
