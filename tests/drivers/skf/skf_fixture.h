// Helpers of the SKF driver's tests: a private copy of SkfTokenDev with a
// token library beside it, registered as the entry "TokSM2" with its
// settings, and reached through the device API only.
#pragma once

#include "crypto/devices/driver_fixture.h"

#include <kesta/crypto.h>
#include <kesta/device.h>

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

// One device of the enumeration by its name (the driver's own search finds
// only "serial::application" names); NULL when it is not there.
inline KESTA_PKI_DEVICE find(const std::string &name)
{
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetAllDevices(kType, 0);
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
