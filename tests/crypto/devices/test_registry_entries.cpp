// The driver registry: entries and their values, presence by USB id and
// class, USB id parsing and the queries on device types.
#include "driver_fixture.h"

using namespace devtest;

namespace {

std::vector<int32_t> take(int32_t *array, int32_t count)
{
    std::vector<int32_t> out(array, array + count);
    KestaPKICryptoFreeMemory(array);
    return out;
}

std::string text(char *t)
{
    std::string out = t ? t : "<null>";
    KestaPKICryptoFreeMemory(t);
    return out;
}

class RegistryEntries : public ::testing::Test {
protected:
    void SetUp() override
    {
        unplug_all_usb();
        library = copy_driver("full", "reg_full");
    }
    void TearDown() override { remove_registry(); }
    std::string library;
};

TEST_F(RegistryEntries, QueriesOnTypes)
{
    write_registry({
        entry("B-Token", library, "USB", 16,
              {multi("idstring", std::string("VID_096E&PID_0702\0vid_1a2b&pid_3C4D\0\0", 36)),
               raw("\"DisplayName\"=\"Token \\\"B\\\"\""), dword("MultiDevice", 1), dword("Server", 7)}),
        entry("a-card", library, "PCSC", 32, {multi("idstring", std::string("Reader 0\0\0", 10))}),
        entry("C-net", library, "NETWORK", 16, {dword("MultiDevice", 0)}),
        entry("d-odd", library, "usb", 48),  // not a class word: class 0, no idstring needed
    });
    int32_t *types = nullptr, count = 0;
    ASSERT_EQ(KestaPKICryptoGetAllTypes(&types, &count), 1);
    EXPECT_EQ(take(types, count), (std::vector<int32_t>{32, 16, 16, 48}));  // subkey order, duplicates kept

    EXPECT_EQ(KestaPKICryptoGetClassFromType(16), 1);  // the first entry of the type
    EXPECT_EQ(KestaPKICryptoGetClassFromType(32), 6);
    EXPECT_EQ(KestaPKICryptoGetClassFromType(48), 0);
    EXPECT_EQ(KestaPKICryptoGetClassFromType(99), -1);
    EXPECT_EQ(KestaPKICryptoGetClassFromType(0), 5);
    EXPECT_EQ(text(KestaPKICryptoGetNameFromType(0)), "Software");
    EXPECT_EQ(text(KestaPKICryptoGetDisplayNameFromType(0)), "Software");
    EXPECT_EQ(text(KestaPKICryptoGetNameFromType(16)), "B-Token");
    EXPECT_EQ(text(KestaPKICryptoGetDisplayNameFromType(16)), "Token \"B\"");
    EXPECT_EQ(text(KestaPKICryptoGetDisplayNameFromType(32)), "a-card");
    EXPECT_EQ(text(KestaPKICryptoGetNameFromType(99)), "<null>");
    EXPECT_EQ(KestaPKICryptoIsMultiDeviceType(16), 1);
    EXPECT_EQ(KestaPKICryptoIsServerType(16), 7);
    EXPECT_EQ(KestaPKICryptoIsMultiDeviceType(0), 0);
    EXPECT_EQ(KestaPKICryptoIsServerType(99), 0);

    int32_t *vids = nullptr, *pids = nullptr;
    ASSERT_EQ(KestaPKICryptoGetUsbInfoFromType(16, &vids, &pids, &count), 1);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(take(vids, 2), (std::vector<int32_t>{0x096E, 0x1A2B}));
    EXPECT_EQ(take(pids, 2), (std::vector<int32_t>{0x0702, 0x3C4D}));
    EXPECT_EQ(KestaPKICryptoGetUsbInfoFromType(32, &vids, &pids, &count), 0);  // not USB
    EXPECT_EQ(KestaPKICryptoGetUsbInfoFromType(99, &vids, &pids, &count), 0);
    EXPECT_EQ(KestaPKICryptoGetUsbInfoFromType(16, nullptr, &pids, &count), -1);
    EXPECT_EQ(KestaPKICryptoGetAllTypes(nullptr, &count), -1);
}

// The USB id parser, through the type lookup that compares parsed numbers:
// case and leading zeros of the registry texts do not matter there.
TEST_F(RegistryEntries, TypeFromUsbInfoParsesEveryId)
{
    struct Case {
        const char *id;
        int32_t vendor, product;  // what the id stands for; -1: it does not parse
    } cases[] = {
        {"VID_096E&PID_0702", 0x96E, 0x702},
        {"vid_096e&pid_0702", 0x96E, 0x702},
        {"VID_96E&PID_702", 0x96E, 0x702},
        {"VID_96E&PID_702&MI_00", 0x96E, 0x702},  // the product id ends at the first non-digit
        {"VID_&PID_0702", -1, -1},                // nothing before '&'
        {"VID_096E", -1, -1},                     // no '&'
        {"VID_096E&PID_", -1, -1},                // nothing after PID_
        {"VID_096E&PIX_0702", -1, -1},
        {"USB_096E&PID_0702", -1, -1},
    };
    std::vector<Entry> entries;
    int32_t type = 100;
    for (const auto &c : cases) {
        entries.push_back(entry("T" + std::to_string(type), library, "USB", uint32_t(type),
                                {multi("idstring", std::string(c.id) + std::string(2, '\0'))}));
        ++type;
    }
    write_registry(entries);
    int32_t *types = nullptr, count = 0;
    ASSERT_EQ(KestaPKICryptoGetTypeFromUsbInfo(0x96E, 0x702, &types, &count), 1);
    EXPECT_EQ(take(types, count), (std::vector<int32_t>{100, 101, 102, 103}));
    for (int32_t t = 104; t < type; ++t) {
        int32_t *v = nullptr, *p = nullptr;
        EXPECT_EQ(KestaPKICryptoGetUsbInfoFromType(t, &v, &p, &count), 0) << cases[t - 100].id;
        EXPECT_EQ(count, 1);  // the count is set even when an id does not parse
        EXPECT_EQ(v, nullptr);
    }
    ASSERT_EQ(KestaPKICryptoGetTypeFromUsbInfo(1, 2, &types, &count), 1);
    EXPECT_EQ(count, 0);
    KestaPKICryptoFreeMemory(types);
    EXPECT_EQ(KestaPKICryptoGetTypeFromUsbInfo(1, 2, nullptr, &count), -1);
}

// Broken entries are skipped one by one; the others are still read.
TEST_F(RegistryEntries, BrokenEntriesAreSkipped)
{
    std::string sig = sign(library);
    auto base = [&](const std::string &name) {
        return Entry{name, {sz("dllpath", library), sz("class", "NETWORK")}};
    };
    Entry no_signature = base("a1");
    no_signature.values.push_back(dword("type", 1));
    Entry bad_base64 = base("a2");
    bad_base64.values.push_back(sz("signature", "not*base64!"));
    bad_base64.values.push_back(dword("type", 2));
    Entry type_as_text = base("a3");
    type_as_text.values.push_back(sz("signature", sig));
    type_as_text.values.push_back(sz("type", "3"));
    Entry no_class{"a4", {sz("dllpath", library), sz("signature", sig), dword("type", 4)}};
    Entry usb_without_ids{"a5", {sz("dllpath", library), sz("signature", sig), sz("class", "USB"), dword("type", 5)}};
    Entry usb_non_ascii_id = entry("a6", library, "USB", 6, {raw("\"idstring\"=hex(7):e9,00,00,00,00,00")});
    Entry dll_as_binary{"a7", {raw("\"dllpath\"=hex:2f,61"), sz("signature", sig), sz("class", "COM"), dword("type", 7)}};
    Entry long_path = entry("a8", library, "COM", 8);
    long_path.values[0] = sz("dllpath", "/" + std::string(2100, 'p'));  // longer than the text buffer
    Entry good = entry("z-good", library, "COM", 9);
    write_registry({no_signature, bad_base64, type_as_text, no_class, usb_without_ids, usb_non_ascii_id,
                    dll_as_binary, long_path, good});
    // Garbage lines in the hive are skipped too.
    std::string hive = kesta_test::read_text(root() + "/HKLM.reg");
    const std::string header = "[HKEY_LOCAL_MACHINE\\Software\\KESTA\\PKI\\Devices\\z-good]";
    hive.insert(hive.find(header) + header.size(), "\nthis is not a value\n\"half\"=dword:12");
    kesta_test::write_file(root() + "/HKLM.reg", hive);

    int32_t *types = nullptr, count = 0;
    ASSERT_EQ(KestaPKICryptoGetAllTypes(&types, &count), 1);
    EXPECT_EQ(take(types, count), std::vector<int32_t>{9});
    EXPECT_EQ(kesta_test::read_text(root() + "/HKLM.reg"), hive);  // readers never rewrite
}

TEST_F(RegistryEntries, NoRegistryKey)
{
    remove_registry();
    int32_t *types = nullptr, count = 0;
    EXPECT_EQ(KestaPKICryptoGetAllTypes(&types, &count), 0);
    EXPECT_EQ(KestaPKICryptoGetTypeFromUsbInfo(1, 2, &types, &count), 0);
    EXPECT_EQ(KestaPKICryptoGetClassFromType(1), -1);
    EXPECT_EQ(text(KestaPKICryptoGetNameFromType(1)), "<null>");
    EXPECT_EQ(KestaPKICryptoGetAllDevices(-1, 0), nullptr);  // null, not an empty list
    kesta_test::write_file(root() + "/HKLM.reg", "not a hive at all\n");
    EXPECT_EQ(KestaPKICryptoGetAllDevices(-1, 0), nullptr);
}

// A USB entry is present when an interface with one of its ids exists
// (compared without case), and takes that interface's ids.
TEST_F(RegistryEntries, UsbPresenceFollowsTheInterfaces)
{
    script("full", {"SN-USB"});
    write_registry({entry("usbtok", library, "USB", 16,
                          {multi("idstring", std::string("VID_1111&PID_2222\0VID_096E&PID_0702\0\0", 38))})});
    EXPECT_TRUE(serials(KestaPKICryptoGetAllDevices(16, 0)).empty());
    plug_usb("1-4", "096e", "0702");
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetAllDevices(16, 0);
    ASSERT_EQ(KestaPKICryptoGetDeviceCount(list), 1);
    KESTA_PKI_DEVICE d = KestaPKICryptoGetDevice(list, 0);
    int32_t vid = 0, pid = 0;
    EXPECT_EQ(KestaPKICryptoGetUsbInfo(d, &vid, &pid), 1);
    EXPECT_EQ(vid, 0x096E);
    EXPECT_EQ(pid, 0x0702);
    KestaPKICryptoFreeDevice(d);
    KestaPKICryptoFreeDevices(list);
    unplug_all_usb();
    EXPECT_TRUE(serials(KestaPKICryptoGetAllDevices(16, 0)).empty());  // nothing is cached
}

// An "idstring" whose final double NUL is missing keeps its last text.
TEST_F(RegistryEntries, IdListWithoutFinalDoubleNulKeepsItsLastText)
{
    script("full", {"SN-1"});
    plug_usb("2-1", "abcd", "0001");
    for (const std::string &ids : {std::string("VID_1111&PID_2222\0VID_ABCD&PID_0001", 35),
                                  std::string("VID_1111&PID_2222\0VID_ABCD&PID_0001\0", 36)}) {
        write_registry({entry("usbtok", library, "USB", 16, {multi("idstring", ids)})});
        EXPECT_EQ(serials(KestaPKICryptoGetAllDevices(16, 0)), std::vector<std::string>{"SN-1"});
        int32_t *vids = nullptr, *pids = nullptr, count = 0;
        ASSERT_EQ(KestaPKICryptoGetUsbInfoFromType(16, &vids, &pids, &count), 1);
        EXPECT_EQ(count, 2);
        KestaPKICryptoFreeMemory(vids);
        KestaPKICryptoFreeMemory(pids);
    }
}

// With a filter type, entries of other types are never present, so their
// drivers are never loaded.
TEST_F(RegistryEntries, FilterTypeLoadsOnlyThatTypesDriver)
{
    std::string other = copy_driver("nohash", "reg_other");
    kesta_td_state *a = script("full", {"A1"});
    kesta_td_state *b = script("nohash", {"B1"});
    write_registry({entry("one", library, "COM", 1), entry("two", other, "PCI", 2), entry("three", library, "usb", 3)});
    EXPECT_EQ(serials(KestaPKICryptoGetAllDevices(2, 0)), std::vector<std::string>{"B1"});
    EXPECT_EQ(a->init_calls, 0);
    EXPECT_EQ(b->init_calls, 1);
    // Registry order is the order of the upper-case subkey names: one, three, two.
    EXPECT_EQ(serials(KestaPKICryptoGetAllDevices(-1, 0)), (std::vector<std::string>{"A1", "A1", "B1"}));
    int32_t types[] = {3, 2};
    EXPECT_EQ(serials(KestaPKICryptoGetAllDevicesEx(types, 2, 0)), (std::vector<std::string>{"A1", "B1"}));
}

// A PC/SC entry needs a card in one of its readers; with no smart-card
// service there is none, and nothing fails.
TEST_F(RegistryEntries, PcscEntryWithoutServiceIsNotPresent)
{
    kesta_td_state *s = script("full", {"P1"});
    write_registry({entry("card", library, "PCSC", 6, {multi("idstring", std::string("Reader 0\0\0", 10))}),
                    entry("card2", library, "PCSC", 6)});
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetAllDevices(6, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KestaPKICryptoGetDeviceCount(list), 0);
    KestaPKICryptoFreeDevices(list);
    EXPECT_EQ(s->init_calls, 0);
}

}  // namespace
