// What the updater tests share: the registry entries of installed products,
// the updater's log, and XPath answers of xmllint about a saved file.
#pragma once

#include "updater/updater_log.h"

#include "kesta/platform.h"
#include "support/peer.h"
#include "support/tls_ca.h"

#include <gtest/gtest.h>

#include <string>

namespace updater_test {

inline void set_value(const std::string &key_path, const char *name, int type, const std::string &data)
{
    kesta_regkey *key = nullptr;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, key_path.c_str(), 1, &key), KESTA_REG_OK);
    EXPECT_EQ(kesta_reg_setvalue(key, name, type, reinterpret_cast<const unsigned char *>(data.data()),
                                 int32_t(data.size())),
              KESTA_REG_OK);
    kesta_reg_closekey(key);
}

// A REG_SZ value with its terminator, as installers write it.
inline void set_text(const std::string &key_path, const char *name, const std::string &text)
{
    set_value(key_path, name, KESTA_REG_SZ, text + std::string(1, '\0'));
}

inline void clear_products() { kesta_reg_deletekey(KESTA_HKEY_LOCAL_MACHINE, "Software\\KESTA"); }

// A product key "Software\KESTA\<key>" that takes part in updates.
inline void add_product(const std::string &key, const std::string &name, const std::string &uid,
                        const std::string &version, const std::string &support = "0")
{
    std::string path = "Software\\KESTA\\" + key;
    set_text(path, "supportupdate", support);
    set_text(path, "name", name);
    set_text(path, "uid", uid);
    if (!version.empty()) set_text(path, "version", version);
}

inline std::string log_text()
{
    kesta::updater::updater_log().initLogPath();
    return kesta_test::read_text(kesta::updater::updater_log().path());
}

// xmllint's answer to an XPath expression over the file (string(...) forms).
inline std::string xpath(const std::string &file, const std::string &expression)
{
    std::string out;
    kesta_test::run({"xmllint", "--xpath", expression, file}, &out);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace updater_test
