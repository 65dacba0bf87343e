// The software test CSP of sim/ behind the CryptoAPI stand-in: registered in
// the machine hive under the CSP names a test uses, with keys made by the
// openssl tool put into its containers.
#pragma once

#include <kesta/platform.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "sim/test_csp/test_csp.h"
#include "support/peer.h"

namespace capitest {

// Registers the test CSP's module under a CSP name with a provider type.
inline void register_csp(const char *name, uint32_t type)
{
    std::string path = std::string(KESTA_CAPI_PROVIDERS_KEY) + "\\" + name;
    kesta_regkey *key = nullptr;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, path.c_str(), 1, &key), KESTA_REG_OK);
    unsigned char dword[4] = {static_cast<unsigned char>(type), 0, 0, 0};
    std::string image = KESTA_TEST_CSP;
    ASSERT_EQ(kesta_reg_setvalue(key, "Type", KESTA_REG_DWORD, dword, 4), KESTA_REG_OK);
    ASSERT_EQ(kesta_reg_setvalue(key, "Image Path", KESTA_REG_SZ, reinterpret_cast<const unsigned char *>(image.c_str()),
                                 int32_t(image.size() + 1)),
              KESTA_REG_OK);
    kesta_reg_closekey(key);
}

// The folder of a container of the test CSP (machine: the machine's key sets).
inline std::string container_folder(const char *csp, const std::string &container, bool machine = false)
{
    return test_csp_folder(std::getenv("KESTA_ROOT"), machine, csp, container);
}

// Puts a PEM private key into a container under a key spec, with the PIN
// the container asks for when one is given.
inline void store_key(const std::string &pem, const char *csp, const std::string &container, int spec,
                      bool machine = false, const char *pin = nullptr)
{
    std::string folder = container_folder(csp, container, machine);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(pem, folder + "/" + std::to_string(spec) + ".pem",
                               std::filesystem::copy_options::overwrite_existing);
    if (pin) kesta_test::write_file(folder + "/pin", std::string(pin));
}

}  // namespace capitest
