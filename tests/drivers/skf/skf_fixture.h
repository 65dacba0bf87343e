// Helpers of the SKF driver's tests: a private copy of SkfTokenDev with a
// token library beside it, registered as the entry "TokSM2" with its
// settings, and reached through the device API only.
#pragma once

#include "crypto/devices/driver_fixture.h"
#include "support/skf_token.h"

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

// An application name as the simulator writes it on disk (bytes outside
// [A-Za-z0-9_-], and a leading dot, as %XX), for names with blanks.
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
// An application whose name may hold blanks: made under a plain name by the
// token helper, then moved to the name the simulator stores.
inline void add_app(kesta_test::SkfToken &token, const std::string &app, const std::string &admin_pin,
                    const std::string &user_pin, unsigned retries)
{
    token.add_app("new-app", admin_pin, user_pin, retries, 5);
    std::filesystem::rename(token.dir() + "/apps/new-app", token.dir() + "/apps/" + sim_name(app));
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
