/*
 * Builds a throwaway TLS chain with the openssl command. make_tls_ca writes a self-signed CA key
 * and certificate into a folder. issue_tls_cert signs a leaf certificate with that CA, so the CA
 * files must already be in the same folder. make_local_tls runs both for a server on 127.0.0.1.
 */
#include "support/tls_ca.h"

#include "support/peer.h"

namespace kesta_test {

void make_tls_ca(const std::string &dir, const std::string &cn)
{
    run_ok({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            dir + "/ca.key", "-out", dir + "/ca.pem", "-subj", "/CN=" + cn, "-days", "2", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"});
}

void issue_tls_cert(const std::string &dir, const std::string &name, const std::string &cn,
                    const std::string &subject_alt_name, int serial)
{
    const std::string base = dir + "/" + name;
    run_ok({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
            base + ".key", "-out", base + ".csr", "-subj", "/CN=" + cn});
    // The subjectAltName reaches the signed certificate through this file, which the x509 step
    // reads with -extfile.
    write_file(base + ".ext", "subjectAltName=" + subject_alt_name + "\n");
    run_ok({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
            "-set_serial", std::to_string(serial), "-days", "2", "-extfile", base + ".ext", "-out", base + ".pem"});
}

void make_local_tls(const std::string &dir)
{
    run_ok({"mkdir", "-p", dir});
    make_tls_ca(dir, "Local Test CA");
    issue_tls_cert(dir, "server", "127.0.0.1", "IP:127.0.0.1", 2);
}

}  // namespace kesta_test
