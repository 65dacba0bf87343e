// The system certificate store stand-in: entries by DER, replaced in place,
// deleted; read with the sqlite3 tool as the independent reader.
#include <gtest/gtest.h>
#include <kesta/platform.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/peer.h"

namespace {

using Bytes = std::vector<unsigned char>;

struct Entry {
    Bytes der;
    std::string container;  // "" for none
    std::string friendly;
};

std::vector<Entry> read_all(int kind)
{
    kesta_sysstore_cert *certs = nullptr;
    int32_t count = -1;
    EXPECT_EQ(kesta_sysstore_read(kind, &certs, &count), 1);
    std::vector<Entry> out;
    for (int32_t i = 0; i < count; ++i)
        out.push_back({Bytes(certs[i].der, certs[i].der + certs[i].der_length),
                       certs[i].container_name ? certs[i].container_name : "",
                       certs[i].friendly_name ? certs[i].friendly_name : ""});
    kesta_sysstore_certs_free(certs, count);
    return out;
}

int put(int kind, const Bytes &der, const char *container, const char *friendly)
{
    kesta_sysstore_cert c{};
    c.der = const_cast<unsigned char *>(der.data());
    c.der_length = int32_t(der.size());
    c.container_name = const_cast<char *>(container);
    c.provider_name = const_cast<char *>(container ? "CSP" : nullptr);
    c.friendly_name = const_cast<char *>(friendly);
    return kesta_sysstore_put(kind, &c);
}

}  // namespace

TEST(SystemStore, EntriesAreKeptByEncodingInOrder)
{
    EXPECT_TRUE(read_all(KESTA_SYSSTORE_USER).empty());  // no database yet
    const Bytes a{0x30, 0x01, 0x0A}, b{0x30, 0x01, 0x0B}, c{0x30, 0x01, 0x0C};
    ASSERT_EQ(put(KESTA_SYSSTORE_USER, a, "ca", "first"), 1);
    ASSERT_EQ(put(KESTA_SYSSTORE_USER, b, nullptr, nullptr), 1);
    ASSERT_EQ(put(KESTA_SYSSTORE_USER, c, "cc", "third"), 1);
    ASSERT_EQ(put(KESTA_SYSSTORE_USER, a, "ca2", "again"), 1);  // replaced where it was
    auto all = read_all(KESTA_SYSSTORE_USER);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].der, a);
    EXPECT_EQ(all[0].container, "ca2");
    EXPECT_EQ(all[0].friendly, "again");
    EXPECT_EQ(all[1].container, "");
    EXPECT_EQ(all[2].der, c);
    EXPECT_TRUE(read_all(KESTA_SYSSTORE_MACHINE).empty());  // the machine's is another database

    EXPECT_EQ(kesta_sysstore_delete(KESTA_SYSSTORE_USER, b.data(), int32_t(b.size())), 1);
    EXPECT_EQ(kesta_sysstore_delete(KESTA_SYSSTORE_USER, b.data(), int32_t(b.size())), 0);
    EXPECT_EQ(read_all(KESTA_SYSSTORE_USER).size(), 2u);

    // the sqlite3 tool reads the same rows; a friendly name with a quote is data, not SQL
    ASSERT_EQ(put(KESTA_SYSSTORE_USER, b, "x'); DROP TABLE certificates; --", "it's"), 1);
    const std::string db = std::string(std::getenv("KESTA_ROOT")) + "/user/" + KESTA_SYSSTORE_FILE;
    std::string out = kesta_test::run_ok({"sqlite3", db, "SELECT container_name, friendly_name FROM certificates ORDER BY id"});
    EXPECT_EQ(out, "ca2|again\ncc|third\nx'); DROP TABLE certificates; --|it's\n");

    EXPECT_EQ(put(7, a, nullptr, nullptr), 0);
    kesta_sysstore_cert empty{};
    EXPECT_EQ(kesta_sysstore_put(KESTA_SYSSTORE_USER, &empty), 0);
}

TEST(SystemStore, ADatabaseThatIsNotOneCannotBeRead)
{
    const std::string dir = std::string(std::getenv("KESTA_ROOT")) + "/common";
    ASSERT_EQ(kesta_folder_make(dir.c_str()), 1);
    kesta_test::write_file(dir + "/" + KESTA_SYSSTORE_FILE, std::string("not a database at all, but long enough"));
    kesta_sysstore_cert *certs = nullptr;
    int32_t count = 0;
    EXPECT_EQ(kesta_sysstore_read(KESTA_SYSSTORE_MACHINE, &certs, &count), 0);
    EXPECT_EQ(certs, nullptr);
}

// Replacing a file keeps the old one when the new one cannot be written.
TEST(Files, ReplaceIsAllOrNothing)
{
    const std::string dir = std::string(std::getenv("KESTA_ROOT")) + "/files";
    ASSERT_EQ(kesta_folder_make(dir.c_str()), 1);
    const std::string path = dir + "/data";
    const unsigned char first[] = {1, 2, 3}, second[] = {4, 5};
    ASSERT_EQ(kesta_file_replace(path.c_str(), first, 3, 0600), 1);
    ASSERT_EQ(kesta_file_replace(path.c_str(), second, 2, 0600), 1);
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    ASSERT_EQ(kesta_file_read(path.c_str(), &bytes, &length), 1);
    EXPECT_EQ(Bytes(bytes, bytes + length), Bytes({4, 5}));
    kesta_free(bytes);
    EXPECT_EQ(kesta_file_replace("relative/path", first, 3, 0600), 0);
    EXPECT_EQ(kesta_file_replace((dir + "/missing-folder/x").c_str(), first, 3, 0600), 0);
    EXPECT_EQ(kesta_file_read((dir + "/absent").c_str(), &bytes, &length), 0);
}
