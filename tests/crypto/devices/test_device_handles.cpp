// Device handles and enumerations: lists, the software device, searching by
// serial number, USB ids, labels, locking and data files, with their codes.
#include "crypto/devices/devices.h"
#include "driver_fixture.h"

using namespace devtest;

namespace {

std::string take_text(char *t)
{
    std::string out = t ? t : "<null>";
    KestaPKICryptoFreeMemory(t);
    return out;
}

std::string serial_of(KESTA_PKI_DEVICE d)
{
    char *s = nullptr;
    if (KestaPKICryptoGetSerialNumber(d, &s) != 1) return "<error>";
    return take_text(s);
}

class DeviceHandles : public ::testing::Test {
protected:
    void SetUp() override
    {
        unplug_all_usb();
        full = copy_driver("full", "handles_full");
        nofind = copy_driver("nofind", "handles_nofind");
    }
    void TearDown() override { remove_registry(); }
    std::string full, nofind;
};

TEST_F(DeviceHandles, ListsAndReferences)
{
    kesta_td_state *s = script("full", {"L1", "L2"});
    write_registry({entry("tok", full, "COM", 5)});
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetAllDevices(5, 0);
    ASSERT_EQ(KestaPKICryptoGetDeviceCount(list), 2);
    EXPECT_EQ(KestaPKICryptoGetDevice(list, 2), nullptr);  // index equal to the count
    EXPECT_EQ(KestaPKICryptoGetDevice(list, -1), nullptr);
    EXPECT_EQ(KestaPKICryptoGetDevice(nullptr, 0), nullptr);
    EXPECT_EQ(KestaPKICryptoGetDeviceCount(nullptr), -1);

    KESTA_PKI_DEVICE second = KestaPKICryptoGetDevice(list, 1);
    EXPECT_EQ(serial_of(second), "L2");
    EXPECT_EQ(KestaPKICryptoDupDevice(second), second);
    EXPECT_EQ(KestaPKICryptoFreeDevices(list), 1);
    EXPECT_EQ(s->live_devices, 1);  // the handle outlives the list
    EXPECT_EQ(KestaPKICryptoFreeDevice(second), 1);
    EXPECT_EQ(serial_of(second), "L2");  // still one reference
    EXPECT_EQ(s->end_calls, 0);
    EXPECT_EQ(KestaPKICryptoFreeDevice(second), 1);
    EXPECT_EQ(s->live_devices, 0);
    EXPECT_EQ(s->end_calls, 1);
    EXPECT_EQ(KestaPKICryptoFreeDevices(nullptr), 1);
    EXPECT_EQ(KestaPKICryptoFreeDevice(nullptr), 1);
    EXPECT_EQ(KestaPKICryptoDupDevice(nullptr), nullptr);
}

TEST_F(DeviceHandles, RegistryKeyWithoutTokensGivesAnEmptyList)
{
    script("full");
    write_registry({});
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetAllDevices(-1, 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(KestaPKICryptoGetDeviceCount(list), 0);
    KestaPKICryptoFreeDevices(list);
}

TEST_F(DeviceHandles, TypeListsAreChecked)
{
    remove_registry();  // checked before the registry is read
    int32_t bad[] = {3, -1};
    EXPECT_EQ(KestaPKICryptoGetAllDevicesEx(bad, 2, 0), nullptr);
    int32_t with_software[] = {0};
    EXPECT_EQ(KestaPKICryptoGetAllDevicesEx(with_software, 1, 0), nullptr);
    int32_t good[] = {3};
    EXPECT_EQ(KestaPKICryptoGetAllDevicesEx(good, 0, 0), nullptr);
    EXPECT_EQ(KestaPKICryptoGetAllDevicesEx(nullptr, 1, 0), nullptr);
    EXPECT_EQ(KestaPKICryptoGetAllDevicesEx(good, 1, 0), nullptr);  // no registry
}

TEST_F(DeviceHandles, SoftwareDevice)
{
    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    ASSERT_NE(soft, nullptr);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(KestaPKICryptoFreeDevice(soft), 1);
    EXPECT_EQ(serial_of(soft), "NoSN");
    KESTA_PKI_DEVICE found = nullptr;
    EXPECT_EQ(KestaPKICryptoFindDevice(0, "anything", 0, &found), 1);
    EXPECT_EQ(found, soft);
    EXPECT_EQ(KestaPKICryptoFindDevice(0, nullptr, 0, nullptr), -1);
    int32_t vid = 0, pid = 0;
    EXPECT_EQ(KestaPKICryptoGetUsbInfo(soft, &vid, &pid), 0);  // not a USB device
    // The static handle: USB ids 0, and a reference count of 0 that nothing changes.
    EXPECT_EQ(KestaPKICryptoDupDevice(soft), soft);
    EXPECT_EQ(soft->usb_vendor_id, 0);
    EXPECT_EQ(soft->usb_product_id, 0);
    EXPECT_EQ(soft->references, 0);
}

// The library compares serial numbers byte for byte; a driver's own search
// may be more lenient.
TEST_F(DeviceHandles, FindDeviceBySerialNumber)
{
    kesta_td_state *f = script("full", {"abc", "XYZ"});
    kesta_td_state *n = script("nofind", {"abc", "XYZ"});
    write_registry({entry("nofind", nofind, "COM", 7), entry("withfind", full, "COM", 8)});
    KESTA_PKI_DEVICE d = nullptr;
    EXPECT_EQ(KestaPKICryptoFindDevice(7, "ABC", 0, &d), 0);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(KestaPKICryptoFindDevice(7, "XYZ", 0x4, &d), 1);
    EXPECT_EQ(serial_of(d), "XYZ");
    KestaPKICryptoFreeDevice(d);
    EXPECT_EQ(n->live_devices, 0);  // devices that did not match were given back

    EXPECT_EQ(KestaPKICryptoFindDevice(8, "ABC", 0, &d), 1);  // the driver's own search ignores case
    EXPECT_EQ(serial_of(d), "abc");
    KestaPKICryptoFreeDevice(d);
    EXPECT_EQ(f->find_calls, 1);

    f->find_result = -9;  // not supported: the library searches itself
    EXPECT_EQ(KestaPKICryptoFindDevice(8, "XYZ", 0, &d), 1);
    KestaPKICryptoFreeDevice(d);
    EXPECT_EQ(KestaPKICryptoFindDevice(8, "xyz", 0, &d), 0);
    f->find_result = -7;  // any other answer ends the search
    EXPECT_EQ(KestaPKICryptoFindDevice(8, "XYZ", 0, &d), 0);
    f->find_result = 0;

    EXPECT_EQ(KestaPKICryptoFindDevice(8, "", 0, &d), 1);  // no name: the first device
    EXPECT_EQ(serial_of(d), "abc");
    KestaPKICryptoFreeDevice(d);
    EXPECT_EQ(KestaPKICryptoFindDevice(-1, "abc", 0, &d), 0);
    EXPECT_EQ(KestaPKICryptoFindDevice(8, "abc", 0, nullptr), -1);
    EXPECT_EQ(KestaPKICryptoFindDevice(9, "abc", 0, &d), 0);
    EXPECT_EQ(f->live_devices, 0);
    EXPECT_EQ(n->live_devices, 0);
}

// A driver list that is missing or odd contributes nothing; the other
// entries still give their devices.
TEST_F(DeviceHandles, MisbehavingDriversContributeNothing)
{
    std::string other = copy_driver("nohash", "handles_other");
    kesta_td_state *good = script("nohash", {"G1"});
    kesta_td_state *s = script("full", {"B1", "B2", "B3"});
    write_registry({entry("a-bad", full, "COM", 5), entry("b-good", other, "COM", 5)});

    s->no_device_list = 1;
    EXPECT_EQ(serials(KestaPKICryptoGetAllDevices(5, 0)), std::vector<std::string>{"G1"});
    s->no_device_list = 0;
    s->count_override = -3;
    EXPECT_EQ(serials(KestaPKICryptoGetAllDevices(5, 0)), std::vector<std::string>{"G1"});
    s->count_override = 0;
    s->devices[0].null_device = 1;             // skipped
    s->devices[1].serial_result = -8;          // no serial number: no handle
    EXPECT_EQ(serials(KestaPKICryptoGetAllDevices(5, 0)), (std::vector<std::string>{"B3", "G1"}));
    EXPECT_EQ(s->live_devices, 0);
    EXPECT_EQ(s->live_lists, 0);
    EXPECT_EQ(good->live_devices, 0);
}

TEST_F(DeviceHandles, NoCertEntriesAreSkippedOnRequest)
{
    script("full", {"N1"});
    plug_usb("3-1", "1234", "abcd");
    write_registry({entry("tok", full, "USB", 5,
                          {multi("idstring", std::string("VID_1234&PID_ABCD\0\0", 19)), dword("NoCert", 1)})});
    EXPECT_TRUE(serials(KestaPKICryptoGetAllDevices(-1, 0x104)).empty());
    EXPECT_EQ(serials(KestaPKICryptoGetAllDevices(-1, 0x4)), std::vector<std::string>{"N1"});
    EXPECT_EQ(serials(KestaPKICryptoGetUSBDevices(0x1234, 0xABCD, 0x104)), std::vector<std::string>{"N1"});
}

// Devices by USB id: the registry's ids decide, not the present interfaces,
// and the handle reports the ids that were asked for.
TEST_F(DeviceHandles, UsbDevicesByVendorAndProduct)
{
    script("full", {"U1"});
    write_registry({entry("tok", full, "USB", 5, {multi("idstring", std::string("vid_096e&pid_0702\0\0", 19))}),
                    entry("net", full, "NETWORK", 6)});
    KESTA_PKI_DEVICE_LIST list = KestaPKICryptoGetUSBDevices(0x96E, 0x702, 0);
    ASSERT_EQ(KestaPKICryptoGetDeviceCount(list), 1);
    KESTA_PKI_DEVICE d = KestaPKICryptoGetDevice(list, 0);
    int32_t vid = 0, pid = 0;
    EXPECT_EQ(KestaPKICryptoGetUsbInfo(d, &vid, &pid), 1);
    EXPECT_EQ(vid, 0x96E);
    EXPECT_EQ(pid, 0x702);
    EXPECT_EQ(KestaPKICryptoGetUsbInfo(d, nullptr, &pid), -1);
    EXPECT_EQ(KestaPKICryptoGetUsbInfo(nullptr, &vid, &pid), -2);
    KestaPKICryptoFreeDevice(d);
    KestaPKICryptoFreeDevices(list);
    EXPECT_TRUE(serials(KestaPKICryptoGetUSBDevices(0x96E, 0x703, 0)).empty());
}

TEST_F(DeviceHandles, LabelSerialAndLocking)
{
    kesta_td_state *s = script("full", {"T1"});
    script("nofind", {"T2"});
    write_registry({entry("a", full, "COM", 5), entry("b", nofind, "COM", 6),
                    entry("c", full, "PCI", 7, {dword("mustLogin", 1)})});
    KESTA_PKI_DEVICE d = nullptr, bare = nullptr, login = nullptr;
    ASSERT_EQ(KestaPKICryptoFindDevice(5, "T1", 0, &d), 1);
    ASSERT_EQ(KestaPKICryptoFindDevice(6, "T2", 0, &bare), 1);
    ASSERT_EQ(KestaPKICryptoFindDevice(7, "T1", KESTA_PKI_DEVFLAG_NO_UI, &login), 1);
    char *label = nullptr;
    EXPECT_EQ(KestaPKICryptoGetLabel(d, &label), 1);
    EXPECT_EQ(take_text(label), "label of T1");
    EXPECT_EQ(KestaPKICryptoGetLabel(bare, &label), -10);
    EXPECT_EQ(KestaPKICryptoGetLabel(nullptr, &label), -2);
    EXPECT_EQ(KestaPKICryptoGetLabel(d, nullptr), -1);

    // -8 once, then the label: without "mustLogin" the -8 is the answer.
    s->devices[0].label_not_logged_in = 1;
    EXPECT_EQ(KestaPKICryptoGetLabel(d, &label), -8);
    EXPECT_EQ(label, nullptr);
    EXPECT_EQ(KestaPKICryptoGetLabel(d, &label), 1);
    EXPECT_EQ(take_text(label), "label of T1");
    // With "mustLogin" a log-in is tried; with no way to get a PIN (no cached
    // PIN, no prompts allowed) it fails with -8.
    s->devices[0].label_not_logged_in = 1;
    EXPECT_EQ(KestaPKICryptoGetLabel(login, &label), -8);
    // A label that is not UTF-8 cannot be converted.
    std::strcpy(s->devices[0].label, "\xff\xfe");
    EXPECT_EQ(KestaPKICryptoGetLabel(d, &label), 0);

    char *serial = nullptr;
    EXPECT_EQ(KestaPKICryptoGetSerialNumber(nullptr, &serial), -2);
    EXPECT_EQ(KestaPKICryptoGetSerialNumber(d, nullptr), -1);

    EXPECT_EQ(KestaPKICryptoLockDevice(d), 1);
    EXPECT_EQ(KestaPKICryptoUnlockDevice(d), 1);
    EXPECT_EQ(s->lock_calls, 1);
    EXPECT_EQ(s->unlock_calls, 1);
    EXPECT_EQ(KestaPKICryptoLockDevice(nullptr), -2);
    EXPECT_EQ(KestaPKICryptoUnlockDevice(nullptr), -2);
    EXPECT_EQ(KestaPKICryptoLockDevice(KestaPKICryptoGetPseudoDevice()), 1);
    EXPECT_EQ(KestaPKICryptoUnlockDevice(KestaPKICryptoGetPseudoDevice()), 1);
    for (KESTA_PKI_DEVICE h : {d, bare, login}) KestaPKICryptoFreeDevice(h);
}

// Data files: the driver's answers pass through unchanged.
TEST_F(DeviceHandles, DataFiles)
{
    script("full", {"F1"});
    script("nofind", {"F2"});
    write_registry({entry("a", full, "COM", 5), entry("b", nofind, "COM", 6)});
    KESTA_PKI_DEVICE d = nullptr, bare = nullptr;
    ASSERT_EQ(KestaPKICryptoFindDevice(5, "F1", 0, &d), 1);
    ASSERT_EQ(KestaPKICryptoFindDevice(6, "F2", 0, &bare), 1);
    const unsigned char access[] = {1, 2};
    const unsigned char data[] = "file contents";
    unsigned char buf[64];
    int32_t length = 0;
    EXPECT_EQ(KestaPKICryptoReadData(d, "f", buf, sizeof buf, &length), -7);
    EXPECT_EQ(KestaPKICryptoCreateData(d, "f", nullptr, 16), -1);
    EXPECT_EQ(KestaPKICryptoCreateData(d, "f", access, 16), 1);
    EXPECT_EQ(KestaPKICryptoCreateData(d, "f", access, 16), -6);
    EXPECT_EQ(KestaPKICryptoWriteData(d, "f", data, 13), 1);
    EXPECT_EQ(KestaPKICryptoReadData(d, "f", nullptr, 0, &length), 1);
    EXPECT_EQ(length, 13);
    EXPECT_EQ(KestaPKICryptoReadData(d, "f", buf, 12, &length), -4);
    EXPECT_EQ(length, 13);
    EXPECT_EQ(KestaPKICryptoReadData(d, "f", buf, sizeof buf, &length), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), size_t(length)), "file contents");
    EXPECT_EQ(KestaPKICryptoDeleteData(d, "f"), 1);
    EXPECT_EQ(KestaPKICryptoDeleteData(d, "f"), -7);

    EXPECT_EQ(KestaPKICryptoCreateData(bare, "f", nullptr, 16), -10);
    EXPECT_EQ(KestaPKICryptoReadData(bare, "f", buf, sizeof buf, &length), -10);
    EXPECT_EQ(KestaPKICryptoWriteData(bare, "f", data, 13), -10);
    EXPECT_EQ(KestaPKICryptoDeleteData(bare, "f"), -10);
    EXPECT_EQ(KestaPKICryptoCreateData(nullptr, "f", access, 16), -2);
    EXPECT_EQ(KestaPKICryptoReadData(nullptr, "f", buf, sizeof buf, &length), -2);
    EXPECT_EQ(KestaPKICryptoWriteData(nullptr, "f", data, 13), -2);
    EXPECT_EQ(KestaPKICryptoDeleteData(nullptr, "f"), -2);
    KestaPKICryptoFreeDevice(d);
    KestaPKICryptoFreeDevice(bare);
}

// Devices that come and go between enumerations.
TEST_F(DeviceHandles, DevicesAppearAndLeave)
{
    kesta_td_state *s = script("full", {"M1", "M2"});
    write_registry({entry("tok", full, "COM", 5)});
    EXPECT_EQ(serials(KestaPKICryptoGetAllDevices(5, 0)), (std::vector<std::string>{"M1", "M2"}));
    s->devices[0].present = 0;
    EXPECT_EQ(serials(KestaPKICryptoGetAllDevices(5, 0)), std::vector<std::string>{"M2"});
    s->devices[0].present = 1;
    std::snprintf(s->devices[2].serial, sizeof s->devices[2].serial, "M3");
    s->devices[2].present = 1;
    s->device_count = 3;
    EXPECT_EQ(serials(KestaPKICryptoGetAllDevices(5, 0)), (std::vector<std::string>{"M1", "M2", "M3"}));
}

}  // namespace
