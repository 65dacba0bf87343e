// Helpers of the device-layer tests: driver entries written as a .reg hive,
// copies of the scripted test driver signed with the openssl tool, and the
// driver's state file that scripts its answers and counts its calls.
#pragma once

#include <kesta/cert.h>
#include <kesta/device.h>
#include <kesta/platform.h>

#include "sim/test_driver/test_driver.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace devtest {

inline std::string root() { return std::getenv("KESTA_ROOT"); }

// The Base64 signature of a file, made by the openssl tool with the build's key.
inline std::string sign(const std::string &file, const std::string &key = KESTA_DRIVER_SIGNING_KEY)
{
    std::string sig = file + ".test-sig";
    kesta_test::run_ok({"openssl", "dgst", "-sha256", "-sign", key, "-out", sig, file});
    std::string b64 = kesta_test::run_ok({"openssl", "base64", "-A", "-in", sig});
    unlink(sig.c_str());
    return b64;
}

// A driver opened on its own, past the device layer; NULL with dlerror()
// when it cannot be. A driver carries no run path: the device layer loads it
// into a process that holds the suite's libraries already, and the libraries
// it needs are found there by name, in an installation too. This helper
// names one of the device layer's exports, so every program that uses it
// holds that library (and the libraries below it) from its start, whatever
// its linker leaves out of what it does not call.
inline void *open_driver(const std::string &path)
{
    Dl_info device_layer{};
    if (!dladdr(reinterpret_cast<void *>(&KestaPKICryptoGetAllDevices), &device_layer)) return nullptr;
    return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// A private copy of a test driver variant (so a test may change its bytes).
inline std::string copy_driver(const std::string &variant, const std::string &as)
{
    std::string dir = kesta_test::temp_dir() + "/drivers";
    std::filesystem::create_directories(dir);
    std::string to = dir + "/" + as + ".so";
    // A new file renamed into place: an earlier test's copy may still be
    // mapped (a thread of it still ending), and rewriting that file in place
    // would pull the code from under it (SIGBUS).
    const std::string fresh = to + ".new";
    std::filesystem::copy_file(std::string(KESTA_TEST_DRIVER_DIR) + "/kesta_test_driver_" + variant + ".so", fresh,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(fresh.c_str(), 0755);
    std::filesystem::rename(fresh, to);
    return to;
}

// One registry value in .reg syntax.
struct Value {
    std::string line;
};
inline Value sz(const std::string &name, const std::string &text)
{
    std::string quoted;
    for (char c : text) {
        if (c == '\\' || c == '"') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return {"\"" + name + "\"=\"" + quoted + "\""};
}
inline Value dword(const std::string &name, uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", v);
    return {"\"" + name + "\"=dword:" + buf};
}
// REG_MULTI_SZ from its exact bytes (UTF-16LE of ASCII text, as regedit writes it).
inline Value multi(const std::string &name, const std::string &bytes)
{
    std::string line = "\"" + name + "\"=hex(7):";
    for (size_t i = 0; i < bytes.size(); ++i) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%s%02x,00", i ? "," : "", uint8_t(bytes[i]));
        line += buf;
    }
    return {line};
}
inline Value raw(const std::string &line) { return {line}; }

// A device entry: dllpath, signature, class and type, plus further values.
struct Entry {
    std::string name;
    std::vector<Value> values;
};

inline Entry entry(const std::string &name, const std::string &library, const std::string &cls, uint32_t type,
                   std::vector<Value> more = {})
{
    Entry e{name, {sz("dllpath", library), sz("signature", sign(library)), sz("class", cls), dword("type", type)}};
    for (auto &v : more) e.values.push_back(v);
    return e;
}

// Writes the machine hive with these entries under Software\KESTA\PKI\Devices.
inline void write_registry(const std::vector<Entry> &entries)
{
    std::string text = "Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_LOCAL_MACHINE\\Software\\KESTA\\PKI\\Devices]\n\n";
    for (const auto &e : entries) {
        text += "[HKEY_LOCAL_MACHINE\\Software\\KESTA\\PKI\\Devices\\" + e.name + "]\n";
        for (const auto &v : e.values) text += v.line + "\n";
        text += "\n";
    }
    kesta_test::write_file(root() + "/HKLM.reg", text);
}

inline void remove_registry() { unlink((root() + "/HKLM.reg").c_str()); }

// The state file of a driver variant, mapped for the test's whole run.
inline kesta_td_state *state(const std::string &variant)
{
    static std::map<std::string, kesta_td_state *> mapped;
    auto &s = mapped[variant];
    if (s) return s;
    std::string dir = root() + "/testdriver";
    std::filesystem::create_directories(dir);
    int fd = open((dir + "/" + variant + ".state").c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, sizeof(kesta_td_state)), 0);
    void *p = mmap(nullptr, sizeof(kesta_td_state), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    EXPECT_NE(p, MAP_FAILED);
    s = static_cast<kesta_td_state *>(p);
    return s;
}

// A fresh script: counters cleared, these serial numbers present.
inline kesta_td_state *script(const std::string &variant, std::vector<std::string> serials = {})
{
    kesta_td_state *s = state(variant);
    std::memset(s, 0, sizeof *s);
    for (const auto &serial : serials) {
        kesta_td_device &d = s->devices[s->device_count++];
        std::snprintf(d.serial, sizeof d.serial, "%s", serial.c_str());
        std::snprintf(d.label, sizeof d.label, "label of %s", serial.c_str());
        d.present = 1;
    }
    return s;
}

// The serial numbers of a device list, which is freed.
inline std::vector<std::string> serials(KESTA_PKI_DEVICE_LIST list)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < KestaPKICryptoGetDeviceCount(list); ++i) {
        KESTA_PKI_DEVICE d = KestaPKICryptoGetDevice(list, i);
        char *serial = nullptr;
        EXPECT_EQ(KestaPKICryptoGetSerialNumber(d, &serial), 1);
        out.push_back(serial ? serial : "");
        KestaPKICryptoFreeMemory(serial);
        KestaPKICryptoFreeDevice(d);
    }
    KestaPKICryptoFreeDevices(list);
    return out;
}

// The DER bytes of the key pair's first certificate as the device layer
// reads it from the token; empty when it cannot be read.
inline kesta_test::Bytes certificate_der(KESTA_PKI_KEYPAIR keypair)
{
    KESTA_PKI_CERT *cert = nullptr;
    unsigned char *der = nullptr;
    int32_t length = 0;
    kesta_test::Bytes out;
    if (KestaPKICryptoGetCertificate(keypair, 0, &cert) == 1 &&
        KestaPKICertGetCertEncode(cert, KESTA_PKI_CERT_ENCODE_DER, &der, &length) == 1)
        out.assign(der, der + length);
    KestaPKICryptoFreeMemory(der);
    KestaPKICertFreeCert(cert);
    return out;
}

// A USB device in the injected sysfs tree.
inline void plug_usb(const std::string &port, const char *vid, const char *pid)
{
    std::string dir = root() + "/sys/bus/usb/devices/" + port;
    std::filesystem::create_directories(dir);
    kesta_test::write_file(dir + "/idVendor", std::string(vid) + "\n");
    kesta_test::write_file(dir + "/idProduct", std::string(pid) + "\n");
    kesta_usb_set_sysfs_root((root() + "/sys").c_str());
}

inline void unplug_all_usb()
{
    std::filesystem::remove_all(root() + "/sys");
    kesta_usb_set_sysfs_root((root() + "/sys").c_str());
}

}  // namespace devtest
