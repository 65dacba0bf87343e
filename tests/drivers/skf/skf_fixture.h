// Helpers of the SKF driver's tests: a private copy of SkfTokenDev with a
// token library beside it, registered as the entry "TokSM2" with its
// settings, and reached through the device API only.
#pragma once

#include "crypto/devices/driver_fixture.h"

#include <kesta/crypto.h>
#include <kesta/device.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace skftest {

constexpr int32_t kType = 0x46;

// Copies the driver and the token library into a fresh folder (the driver
// loads libSKFAPI20524.so from its own folder) and registers the copy with
// these settings. Each call gets its own folder, so the loader loads it anew.
inline std::string install(const std::string &token_library, std::vector<devtest::Value> settings = {})
{
    static int round = 0;
    std::string dir = kesta_test::temp_dir() + "/skf-driver-" + std::to_string(++round);
    std::filesystem::create_directories(dir);
    std::string driver = dir + "/SkfTokenDev.so";
    std::filesystem::copy_file(KESTA_SKF_DRIVER, driver);
    std::filesystem::copy_file(token_library, dir + "/libSKFAPI20524.so");
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec);
    devtest::write_registry({devtest::entry("TokSM2", driver, "PCI", kType, settings)});
    return driver;
}

// The present devices of the driver by serial number ("serial::application").
inline std::vector<std::string> device_names() { return devtest::serials(KestaPKICryptoGetAllDevices(kType, 0)); }

// The simulator's tokens: <KESTA_ROOT>/skf/<token>/device.conf and
// apps/<application>/app.conf, names written as the simulator encodes them.
inline std::string sim_name(const std::string &name)
{
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (std::isalnum(c) || c == '_' || c == '-' || (c == '.' && i > 0)) {
            out += char(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}
inline std::string token_dir(const std::string &token) { return devtest::root() + "/skf/" + sim_name(token); }

// A token with these applications, each with the user PIN "12345678" (3
// tries) and the SO PIN "ADMIN-PIN"; conf lines are added to device.conf.
inline void make_token(const std::string &token, const std::string &serial, const std::vector<std::string> &apps,
                       const std::string &conf = {})
{
    std::string dir = token_dir(token);
    std::filesystem::create_directories(dir);
    kesta_test::write_file(dir + "/device.conf", "serial = " + serial + "\nlabel = label of " + serial + "\n" + conf);
    for (const auto &app : apps) {
        std::string a = dir + "/apps/" + sim_name(app);
        std::filesystem::create_directories(a + "/containers");
        std::filesystem::create_directories(a + "/files");
        kesta_test::write_file(a + "/app.conf", "user_pin = 12345678\nuser_max = 3\nadmin_pin = ADMIN-PIN\n"
                                                "admin_max = 5\ncreate_file_rights = 255\n");
    }
}

// One device of the enumeration by its name (the driver's own search finds
// only "serial::application" names); NULL when it is not there.
inline KESTA_PKI_DEVICE find(const std::string &name)
{
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetAllDevices(kType, KESTA_PKI_DEVFLAG_NO_UI);
    KESTA_PKI_DEVICE found = nullptr;
    for (int32_t i = 0; !found && i < KestaPKICryptoGetDeviceCount(list); ++i) {
        KESTA_PKI_DEVICE d = KestaPKICryptoGetDevice(list, i);
        char *serial = nullptr;
        if (KestaPKICryptoGetSerialNumber(d, &serial) == 1 && name == serial) {
            found = d;
        } else {
            KestaPKICryptoFreeDevice(d);
        }
        KestaPKICryptoFreeMemory(serial);
    }
    KestaPKICryptoFreeDevices(list);
    return found;
}

}  // namespace skftest
