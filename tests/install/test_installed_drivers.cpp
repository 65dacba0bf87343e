// The installed token drivers, registered in the machine hive as an
// administrator registers them (the entries' "dllpath" and "signature" are
// the installed driver and its installed .sig.b64), loaded by the installed
// suite's device layer, with the vendor libraries where an administrator
// puts them: the SKF library beside SkfTokenDev, the CSP library in the
// dynamic linker's search path. The build tree's simulators must not be the
// ones found.
#include <kesta/crypto.h>
#include <kesta/device.h>

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "crypto/devices/driver_fixture.h"
#include "sim/csp/HTCSPApi.h"
#include "support/peer.h"
#include "support/skf_token.h"

namespace {

const std::string kCheck = KESTA_INSTALL_CHECK;
const std::string kDrivers = kCheck + "/prefix/lib/kesta/drivers";
constexpr int32_t kSkfType = 0x46;
constexpr int32_t kCspType = 23;

devtest::Entry installed_entry(const std::string &name, const std::string &file, const std::string &cls, uint32_t type)
{
    const std::string library = kDrivers + "/" + file;
    return {name,
            {devtest::sz("dllpath", library), devtest::sz("signature", kesta_test::read_text(library + ".sig.b64")),
             devtest::sz("class", cls), devtest::dword("type", type)}};
}

// The file a loaded library (by its name) was mapped from, or "".
std::string loaded_from(const char *name)
{
    void *handle = dlopen(name, RTLD_NOLOAD | RTLD_LAZY);
    if (!handle) return "";
    struct link_map *map = nullptr;
    std::string path = dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map ? map->l_name : "";
    dlclose(handle);
    return std::filesystem::weakly_canonical(path).string();
}

int32_t device_count(int32_t type)
{
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetAllDevices(type, 0);
    int32_t n = list ? KestaPKICryptoGetDeviceCount(list) : -1;
    KestaPKICryptoFreeDevices(list);
    return n;
}

TEST(InstalledDrivers, LoadThroughTheDeviceLayerWithTheVendorLibrariesOfTheMachine)
{
    const std::string prefix = std::filesystem::weakly_canonical(kCheck + "/prefix").string();
    ASSERT_EQ(loaded_from("libkesta_crypto.so"), prefix + "/lib/kesta/libkesta_crypto.so");
    devtest::write_registry({installed_entry("TokSM2", "SkfTokenDev.so", "PCI", kSkfType),
                             installed_entry("CspToken", "CspTokenDev.so", "COM", kCspType)});

    kesta_test::SkfToken token("installed");
    token.add_app("app", "87654321", "1234");
    EXPECT_EQ(device_count(kSkfType), 1);

    // A token of the vendor library's simulator, made by another process so
    // that this one finds the library only through the driver.
    pid_t pid = fork();
    if (pid == 0) {
        void *library = dlopen((kCheck + "/vendor-lib/libHTCSPApi.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        auto create = library ? reinterpret_cast<decltype(&hssim_create_token)>(dlsym(library, "hssim_create_token"))
                              : nullptr;
        const unsigned char serial[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        _exit(create && create("tok", "Installed", serial, "1234", "87654321", 3) == HS_OK ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string readers = std::string(std::getenv("KESTA_ROOT")) + "/htcsp";
    std::filesystem::create_directories(readers);
    kesta_test::write_file(readers + "/readers", std::string("Reader 1\ttok\n"));
    EXPECT_EQ(loaded_from("libHTCSPApi.so"), "");
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetAllDevices(kCspType, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KestaPKICryptoGetDeviceCount(list), 1);
    EXPECT_EQ(loaded_from("libHTCSPApi.so"),
              std::filesystem::weakly_canonical(kCheck + "/vendor-lib/libHTCSPApi.so").string());
    KestaPKICryptoFreeDevices(list);
}

}  // namespace
