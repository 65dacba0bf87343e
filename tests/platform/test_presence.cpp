// Device presence: USB ids from an injected sysfs tree, PC/SC without a service.
#include <kesta/platform.h>

#include "support/peer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

// Copies each of the count strings, then releases the whole list once through
// kesta_platform_strings_free, so the caller keeps only owned copies.
std::vector<std::string> take(char **texts, int32_t count)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < count; ++i) out.push_back(texts[i]);
    kesta_platform_strings_free(texts, count);
    return out;
}

// Builds one sysfs device directory; a null vid or pid writes no idVendor or idProduct file, as in
// interface entries, and each id ends in a newline.
void device(const std::string &root, const std::string &name, const char *vid, const char *pid)
{
    std::string dir = root + "/bus/usb/devices/" + name;
    ASSERT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
    if (vid) kesta_test::write_file(dir + "/idVendor", std::string(vid) + "\n");
    if (pid) kesta_test::write_file(dir + "/idProduct", std::string(pid) + "\n");
}

TEST(UsbPresence, ListsDevicesOfTheSysfsTreeInTheInterfacePathForm)
{
    std::string root = kesta_test::temp_dir() + "/sys";
    device(root, "1-1", "096e", "0702");
    device(root, "1-1:1.0", nullptr, nullptr);  // an interface, no ids
    device(root, "usb1", "1d6b", "0002");
    device(root, "2-3.1", "096E", "0A0B");      // upper case in the file
    device(root, "3-1", "96e", "0702");         // not four digits: ignored
    kesta_usb_set_sysfs_root(root.c_str());
    char **paths = nullptr;
    int32_t count = -1;
    // Only the three entries with two four-digit ids appear, in this order, with ids lowercased:
    // 096E and 0A0B read back as vid_096e&pid_0a0b.
    ASSERT_EQ(kesta_usb_present_interfaces(&paths, &count), 1);
    EXPECT_EQ(take(paths, count),
              (std::vector<std::string>{
                  "\\\\?\\usb#vid_096e&pid_0702#1-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
                  "\\\\?\\usb#vid_096e&pid_0a0b#2-3.1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}",
                  "\\\\?\\usb#vid_1d6b&pid_0002#usb1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"}));

    // A root that does not exist still succeeds and lists nothing, so count is 0 and the free gets
    // an empty list.
    kesta_usb_set_sysfs_root((root + "/missing").c_str());
    ASSERT_EQ(kesta_usb_present_interfaces(&paths, &count), 1);
    EXPECT_EQ(count, 0);
    kesta_platform_strings_free(paths, count);
    kesta_usb_set_sysfs_root(nullptr);
    // After the root is cleared, a null output pointer is refused with 0.
    EXPECT_EQ(kesta_usb_present_interfaces(nullptr, &count), 0);
}

// No smart-card service runs here: no readers, no card, and no error.
TEST(PcscPresence, NoServiceMeansNoReaders)
{
    char **readers = nullptr;
    int32_t count = -1;
    ASSERT_EQ(kesta_pcsc_list_readers(&readers, &count), 1);
    EXPECT_EQ(count, 0);
    kesta_platform_strings_free(readers, count);
    const char *names[] = {"Some Reader 00 00"};
    // With no service, a named reader has no card, and a null list gives the same 0.
    EXPECT_EQ(kesta_pcsc_card_present(names, 1), 0);
    EXPECT_EQ(kesta_pcsc_card_present(nullptr, 1), 0);
}

}  // namespace
