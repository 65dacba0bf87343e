/*
 * Builds on disk the folder tree of a simulated SKF token: a device folder with device.conf,
 * applications with app.conf, and containers holding key and certificate files, all under
 * KESTA_ROOT/skf. SkfToken keeps the device settings in memory and rewrites device.conf whole on
 * each change. pull and plug rename the device folder to a hidden name and back, and replace
 * deletes it and makes it anew with a new token_id. Keys and certificates come from the openssl
 * tool through run_ok.
 */
#include "support/skf_token.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kesta_test {

namespace {

std::string root()
{
    const char *r = std::getenv("KESTA_ROOT");
    // Unlike temp_dir, this path is not unique per process: it is a fixed skf folder below
    // KESTA_ROOT, or below /tmp when that is unset.
    return std::string(r ? r : "/tmp") + "/skf";
}

void check_plain(const std::string &name)
{
    // Empty names and names starting with a dot fail, as do names with any character outside
    // letters, digits, '_', '-' and '.': "a.b" passes and ".a" fails. Only a test failure is
    // recorded, so the folders are still made.
    bool ok = !name.empty() && name[0] != '.';
    for (char c : name)
        ok = ok && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.');
    if (!ok) ADD_FAILURE() << "not a plain token object name: " << name;
}

void write_conf(const std::string &path, const std::map<std::string, std::string> &conf)
{
    std::string text;
    // std::map keeps keys sorted, so the file lists the settings by name, one "key = value" per
    // line.
    for (const auto &[k, v] : conf) text += k + " = " + v + "\n";
    write_file(path, text);
}

std::string temp_file(const std::string &tag)
{
    static int n = 0;
    return temp_dir() + "/skf-" + tag + "-" + std::to_string(++n);
}

// Tells a token from an earlier one in a folder of the same name.
std::string new_id()
{
    static unsigned n = 0;
    // The pid tells processes apart and the counter tells tokens of one process apart, e.g.
    // "4211-1" then "4211-2".
    return std::to_string(getpid()) + "-" + std::to_string(++n);
}

}  // namespace

SkfToken::SkfToken(const std::string &name, const std::map<std::string, std::string> &settings)
    : name_(name), settings_(settings)
{
    check_plain(name);
    // token_id is always set here, overriding any token_id passed in settings.
    settings_["token_id"] = new_id();
    // apps is made at once, so a token without any application still has the folder.
    fs::create_directories(dir() + "/apps");
    write_conf(dir() + "/device.conf", settings_);
}

std::string SkfToken::dir() const { return root() + "/" + name_; }

// A hidden name, which the simulator does not list.
std::string SkfToken::pulled() const { return root() + "/." + name_ + ".pulled"; }

void SkfToken::set(const std::map<std::string, std::string> &settings)
{
    // Keys not named keep their values, token_id among them.
    for (const auto &[k, v] : settings) settings_[k] = v;
    write_conf(dir() + "/device.conf", settings_);
}

void SkfToken::add_app(const std::string &app, const std::string &admin_pin, const std::string &user_pin,
                       unsigned retries, unsigned admin_retries)
{
    check_plain(app);
    std::string d = dir() + "/apps/" + app;
    fs::create_directories(d + "/containers");
    fs::create_directories(d + "/files");
    // Remaining tries start equal to the maximum: retries 3 gives user_max = 3 and user_remain =
    // 3.
    write_conf(d + "/app.conf", {{"admin_pin", admin_pin},
                                 {"admin_max", std::to_string(admin_retries)},
                                 {"admin_remain", std::to_string(admin_retries)},
                                 {"user_pin", user_pin},
                                 {"user_max", std::to_string(retries)},
                                 {"user_remain", std::to_string(retries)},
                                 {"user_default", "0"},
                                 {"create_file_rights", "255"}});
}

void SkfToken::add_container(const std::string &app, const std::string &container)
{
    check_plain(container);
    fs::create_directories(dir() + "/apps/" + app + "/containers/" + container);
}

void SkfToken::put_key(const std::string &app, const std::string &container, bool sign, const std::string &pem)
{
    // Making the container first means put_key and put_cert need no earlier add_container call.
    add_container(app, container);
    write_file(dir() + "/apps/" + app + "/containers/" + container + (sign ? "/sign.pem" : "/enc.pem"), pem);
}

void SkfToken::put_cert(const std::string &app, const std::string &container, bool sign, const Bytes &der)
{
    add_container(app, container);
    write_file(dir() + "/apps/" + app + "/containers/" + container + (sign ? "/sign.cer" : "/enc.cer"), der);
}

void SkfToken::pull()
{
    // ASSERT_EQ returns from this helper only; the calling test goes on unless it checks
    // HasFatalFailure.
    ASSERT_EQ(0, std::rename(dir().c_str(), pulled().c_str()));
}

void SkfToken::plug()
{
    ASSERT_EQ(0, std::rename(pulled().c_str(), dir().c_str()));
}

void SkfToken::replace()
{
    fs::remove_all(dir());
    // Only a fresh token_id is kept: settings from the constructor or set are dropped, and the
    // applications went with the old folder.
    settings_ = {{"token_id", new_id()}};
    fs::create_directories(dir() + "/apps");
    write_conf(dir() + "/device.conf", settings_);
}

std::string openssl_sm2_key()
{
    return run_ok({"openssl", "genpkey", "-quiet", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:SM2"});
}

std::string openssl_rsa_key(unsigned bits)
{
    return run_ok({"openssl", "genpkey", "-quiet", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits)});
}

std::string openssl_public_pem(const std::string &private_pem)
{
    return run_ok({"openssl", "pkey", "-pubout"}, private_pem);
}

Bytes openssl_self_signed(const std::string &private_pem, const std::string &cn)
{
    // openssl req reads the key from a file, so the PEM is written to a fresh temporary file
    // first; the PEM certificate is then converted to DER through stdin.
    std::string key = temp_file("key");
    write_file(key, private_pem);
    std::string pem = run_ok({"openssl", "req", "-new", "-x509", "-key", key, "-subj", "/CN=" + cn, "-days", "30"});
    std::string der = run_ok({"openssl", "x509", "-outform", "DER"}, pem);
    return Bytes(der.begin(), der.end());
}

}  // namespace kesta_test
