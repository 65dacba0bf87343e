// The driver entries of HKLM "Software\KESTA\PKI\Devices", their presence
// (USB interfaces, PC/SC readers) and the queries on device types. Nothing
// is cached: every call reads the registry afresh.
#include "devices.h"

#include <cstdlib>
#include <cstring>

namespace kesta::devices {

namespace {

constexpr int32_t kTextCapacity = 2048;

struct RegKey {
    kesta_regkey *key = nullptr;
    RegKey() = default;
    RegKey(const RegKey &) = delete;
    RegKey &operator=(const RegKey &) = delete;
    ~RegKey() { kesta_reg_closekey(key); }
};

bool ascii_iequal(const std::string &a, const std::string &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z') y = char(y - 'a' + 'A');
        if (x != y) return false;
    }
    return true;
}

bool valid_utf8(const std::string &text)
{
    if (text.empty()) return true;
    kesta_ustring *u = kesta_ustring_newutf8(text.data(), int32_t(text.size()));
    kesta_ustring_free(u);
    return u != nullptr;
}

// A value's bytes when it has this type and fits the text buffer.
std::optional<std::string> read_value(const kesta_regkey *key, const char *name, int wanted_type)
{
    unsigned char buf[kTextCapacity];
    int32_t length = 0;
    int type = -1;
    if (kesta_reg_queryvalue(key, name, &type, buf, sizeof buf, &length) != KESTA_REG_OK) return std::nullopt;
    if (type != wanted_type) return std::nullopt;
    return std::string(reinterpret_cast<const char *>(buf), size_t(length));
}

// A text value without its terminating NUL, in UTF-8 (the multibyte code page).
std::optional<std::string> read_text(const kesta_regkey *key, const char *name)
{
    auto text = read_value(key, name, KESTA_REG_SZ);
    if (!text) return std::nullopt;
    if (!text->empty() && text->back() == '\0') text->pop_back();
    if (!valid_utf8(*text)) return std::nullopt;
    return text;
}

// A DWORD option counts only as a REG_DWORD of 4 bytes.
std::optional<int32_t> read_dword(const kesta_regkey *key, const char *name)
{
    auto data = read_value(key, name, KESTA_REG_DWORD);
    if (!data || data->size() != 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t((*data)[size_t(i)]);
    return int32_t(v);
}

int32_t class_number(const std::string &text)
{
    // Compared as C texts: the value's bytes up to its first NUL.
    std::string word = text.substr(0, text.find('\0'));
    static const struct {
        const char *name;
        int32_t number;
    } classes[] = {{"USB", KESTA_PKI_CLASS_USB},         {"PCI", KESTA_PKI_CLASS_PCI},
                   {"NETWORK", KESTA_PKI_CLASS_NETWORK}, {"COM", KESTA_PKI_CLASS_COM},
                   {"PCSC", KESTA_PKI_CLASS_PCSC},       {"ICCARD", KESTA_PKI_CLASS_ICCARD}};
    for (const auto &c : classes)
        if (word == c.name) return c.number;
    return KESTA_PKI_CLASS_OTHER;
}

// The texts of a REG_MULTI_SZ value. A value whose final double NUL is
// missing still keeps its last text (the list is read as if it were there).
std::vector<std::string> multi_texts(std::string data)
{
    std::vector<std::string> texts;
    if (data.empty() || data == std::string(1, '\0')) return texts;
    if (data.size() < 2 || data.compare(data.size() - 2, 2, std::string(2, '\0')) != 0)
        data.append(data.back() == '\0' ? 1 : 2, '\0');
    // Every NUL before the last byte ends one text.
    size_t start = 0;
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] != '\0') continue;
        texts.push_back(data.substr(start, i - start));
        start = i + 1;
    }
    return texts;
}

bool all_ascii(const std::string &text)
{
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

std::optional<DeviceEntry> read_entry(const kesta_regkey *key)
{
    DeviceEntry e;
    auto path = read_text(key, "dllpath");
    if (!path) return std::nullopt;
    e.library_path = *path;

    auto signature = read_value(key, "signature", KESTA_REG_SZ);
    if (!signature) return std::nullopt;
    if (!signature->empty() && signature->back() == '\0') signature->pop_back();
    unsigned char *decoded = nullptr;
    int32_t decoded_length = 0;
    if (!kesta_base64decode(KESTA_BASE64_LINES, signature->data(), int32_t(signature->size()), &decoded,
                            &decoded_length))
        return std::nullopt;
    e.signature.assign(decoded, decoded + decoded_length);
    kesta_free(decoded);

    auto device_class = read_value(key, "class", KESTA_REG_SZ);
    if (!device_class) return std::nullopt;
    e.device_class = class_number(*device_class);

    auto type = read_dword(key, "type");
    if (!type) return std::nullopt;
    e.type = *type;

    e.must_login = read_dword(key, "mustLogin").value_or(0) != 0;
    e.may_unload = read_dword(key, "NoUnload").value_or(0) == 0;
    e.ecb2cbc = read_dword(key, "ECB2CBC").value_or(0) != 0;
    e.ecb2ctr = read_dword(key, "ECB2CTR").value_or(0) != 0;
    e.import_only_enc_keypair = read_dword(key, "ImportOnlyEncKeypair").value_or(0) != 0;
    e.support_lumo_sm2_import = read_dword(key, "SupportLumoSM2Import").value_or(0) != 0;
    e.no_cert = read_dword(key, "NoCert").value_or(0) != 0;
    e.multi_device = read_dword(key, "MultiDevice").value_or(0) != 0;
    e.server = read_dword(key, "Server").value_or(0);
    e.display_name = read_text(key, "DisplayName");

    if (e.device_class == KESTA_PKI_CLASS_USB || e.device_class == KESTA_PKI_CLASS_PCSC) {
        auto ids = read_value(key, "idstring", KESTA_REG_MULTI_SZ);
        if (ids) {
            for (auto &id : multi_texts(*ids)) {
                if (!all_ascii(id)) {
                    ids.reset();
                    break;
                }
                e.ids.push_back(std::move(id));
            }
            if (!ids) e.ids.clear();
        }
        if (!ids && e.device_class == KESTA_PKI_CLASS_USB) return std::nullopt;
    }
    return e;
}

// The instance ids ("VID_vvvv&PID_pppp") of the USB interfaces present now.
std::optional<std::vector<std::string>> present_usb_ids()
{
    char **paths = nullptr;
    int32_t count = 0;
    if (!kesta_usb_present_interfaces(&paths, &count)) return std::nullopt;
    std::vector<std::string> ids;
    for (int32_t i = 0; i < count; ++i) {
        std::string path = paths[i];
        if (path.size() < 8 || !ascii_iequal(path.substr(0, 8), "\\\\?\\USB#")) continue;
        std::string rest = path.substr(8);
        ids.push_back(rest.substr(0, rest.find('#')));
    }
    kesta_platform_strings_free(paths, count);
    return ids;
}

void usb_test(DeviceEntry &e, const std::optional<std::vector<std::string>> &present)
{
    if (e.device_class != KESTA_PKI_CLASS_USB) {
        e.present = 1;
        return;
    }
    e.present = 0;
    if (!present) return;
    for (const auto &id : e.ids) {
        for (const auto &p : *present) {
            if (!ascii_iequal(id, p)) continue;
            e.present = ParseUsbId(p.c_str(), int32_t(p.size()), &e.vendor_id, &e.product_id);
            return;
        }
    }
}

void pcsc_test(DeviceEntry &e)
{
    std::vector<const char *> names;
    for (const auto &id : e.ids) names.push_back(id.c_str());
    e.present = !names.empty() && kesta_pcsc_card_present(names.data(), int32_t(names.size())) ? 1 : 0;
}

// The first entry of a type in a freshly read registry, for the type queries.
template <class F>
auto with_first_entry(int32_t type, F answer, decltype(answer(std::declval<const DeviceEntry *>())) unread)
{
    auto list = ReadDeviceRegistry();
    if (!list) return unread;
    for (const auto &e : *list)
        if (e.type == type) return answer(&e);
    return answer(static_cast<const DeviceEntry *>(nullptr));
}

char *copy_text(const std::string &text) { return CopyText(text.data(), text.size()); }

int32_t *copy_ints(const std::vector<int32_t> &values)
{
    auto *out = static_cast<int32_t *>(KestaPKICryptoAllocMemory(int32_t(values.size() * sizeof(int32_t))));
    if (out && !values.empty()) std::memcpy(out, values.data(), values.size() * sizeof(int32_t));
    return out;
}

}  // namespace

std::optional<DeviceEntryList> ReadDeviceRegistry()
{
    RegKey devices;
    if (kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, kDevicesKey, 0, &devices.key) != KESTA_REG_OK)
        return std::nullopt;
    DeviceEntryList list;
    char *name = nullptr;
    for (int32_t i = 0; kesta_reg_enumkey(devices.key, i, &name) == KESTA_REG_OK; ++i) {
        std::string subkey = name;
        kesta_free(name);
        RegKey entry_key;
        std::string path = std::string(kDevicesKey) + "\\" + subkey;
        if (kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, path.c_str(), 0, &entry_key.key) != KESTA_REG_OK) continue;
        if (!valid_utf8(subkey)) return std::nullopt;
        auto entry = read_entry(entry_key.key);
        if (!entry) continue;  // a broken entry is skipped; the others are still read
        entry->name = subkey;
        list.push_back(std::move(*entry));
    }
    return list;
}

int MarkPresentDevices(DeviceEntryList *list, int32_t type)
{
    if (!list) return 0;
    auto present = present_usb_ids();  // listed once per pass
    for (auto &e : *list) {
        if (type != -1 && e.type != type) continue;  // outside the filter: left as it is
        if (e.device_class == KESTA_PKI_CLASS_PCSC)
            pcsc_test(e);
        else
            usb_test(e, present);
    }
    return 1;
}

int MarkUsbIdDevices(DeviceEntryList *list, const char *usb_id)
{
    if (!list || !usb_id) return 0;
    for (auto &e : *list) {
        if (e.device_class != KESTA_PKI_CLASS_USB) continue;
        for (const auto &id : e.ids) {
            if (!ascii_iequal(id, usb_id)) continue;
            e.present = 1;
            ParseUsbId(usb_id, int32_t(std::strlen(usb_id)), &e.vendor_id, &e.product_id);
            break;
        }
    }
    return 1;
}

int ParseUsbId(const char *text, int32_t length, int32_t *vendor_id, int32_t *product_id)
{
    if (!text || length <= 4 || !vendor_id || !product_id) return 0;
    auto iequal = [&](int32_t at, const char *word) {
        for (int32_t i = 0; word[i]; ++i) {
            char c = text[at + i];
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            if (c != word[i]) return false;
        }
        return true;
    };
    if (!iequal(0, "VID_")) return 0;
    int32_t amp = 4;
    while (amp < length && text[amp] != '&') ++amp;
    if (amp == length || amp == 4) return 0;
    if (amp + 1 >= length || length - (amp + 1) < 4 || !iequal(amp + 1, "PID_")) return 0;
    int32_t pid_at = amp + 5;
    if (pid_at >= length) return 0;
    std::string vendor(text + 4, size_t(amp - 4));
    *vendor_id = int32_t(std::strtol(vendor.c_str(), nullptr, 16));
    int32_t product = 0;
    for (int32_t i = pid_at; i < length; ++i) {
        char c = text[i];
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) break;
        product = int32_t(uint32_t(product) << 4 | uint32_t(d));
    }
    *product_id = product;
    return 1;
}

}  // namespace kesta::devices

using namespace kesta::devices;

extern "C" {

KESTA_EXPORT int32_t KestaPKICryptoGetTypeFromUsbInfo(int32_t vendorId, int32_t productId, int32_t **types,
                                                      int32_t *count)
{
    if (!types || !count) return KESTA_PKI_E_ARGUMENT;
    if (!library()) return KESTA_PKI_FAIL;
    auto list = ReadDeviceRegistry();
    if (!list) return KESTA_PKI_FAIL;
    std::vector<int32_t> found;
    for (const auto &e : *list) {
        if (e.device_class != KESTA_PKI_CLASS_USB) continue;
        for (const auto &id : e.ids) {
            int32_t v = 0, p = 0;
            if (ParseUsbId(id.c_str(), int32_t(id.size()), &v, &p) && v == vendorId && p == productId) {
                found.push_back(e.type);
                break;
            }
        }
    }
    *types = copy_ints(found);
    if (!*types) return KESTA_PKI_E_NO_MEMORY;
    *count = int32_t(found.size());
    return KESTA_PKI_OK;
}

KESTA_EXPORT int32_t KestaPKICryptoGetUsbInfoFromType(int32_t type, int32_t **vendorIds, int32_t **productIds,
                                                      int32_t *count)
{
    if (!vendorIds || !productIds || !count) return KESTA_PKI_E_ARGUMENT;
    *vendorIds = *productIds = nullptr;
    if (!library()) return KESTA_PKI_FAIL;
    return with_first_entry(
        type,
        [&](const DeviceEntry *e) -> int32_t {
            if (!e || e->device_class != KESTA_PKI_CLASS_USB || e->ids.empty()) return KESTA_PKI_FAIL;
            *count = int32_t(e->ids.size());
            std::vector<int32_t> vendors, products;
            for (const auto &id : e->ids) {
                int32_t v = 0, p = 0;
                if (!ParseUsbId(id.c_str(), int32_t(id.size()), &v, &p)) return KESTA_PKI_FAIL;
                vendors.push_back(v);
                products.push_back(p);
            }
            *vendorIds = copy_ints(vendors);
            *productIds = copy_ints(products);
            if (!*vendorIds || !*productIds) {
                KestaPKICryptoFreeMemory(*vendorIds);
                KestaPKICryptoFreeMemory(*productIds);
                *vendorIds = *productIds = nullptr;
                return KESTA_PKI_FAIL;
            }
            return KESTA_PKI_OK;
        },
        KESTA_PKI_FAIL);
}

KESTA_EXPORT int32_t KestaPKICryptoGetClassFromType(int32_t type)
{
    if (!library()) return -1;
    if (type == 0) return KESTA_PKI_CLASS_SOFTWARE;
    return with_first_entry(type, [](const DeviceEntry *e) { return e ? e->device_class : -1; }, -1);
}

KESTA_EXPORT char *KestaPKICryptoGetNameFromType(int32_t type)
{
    if (!library()) return nullptr;
    if (type == 0) return copy_text("Software");
    return with_first_entry(type, [](const DeviceEntry *e) { return e ? copy_text(e->name) : nullptr; },
                            static_cast<char *>(nullptr));
}

KESTA_EXPORT char *KestaPKICryptoGetDisplayNameFromType(int32_t type)
{
    if (!library()) return nullptr;
    if (type == 0) return copy_text("Software");
    return with_first_entry(
        type, [](const DeviceEntry *e) { return e ? copy_text(e->display_name.value_or(e->name)) : nullptr; },
        static_cast<char *>(nullptr));
}

KESTA_EXPORT int32_t KestaPKICryptoGetAllTypes(int32_t **types, int32_t *count)
{
    if (!types || !count) return KESTA_PKI_E_ARGUMENT;
    if (!library()) return KESTA_PKI_FAIL;
    auto list = ReadDeviceRegistry();
    if (!list) return KESTA_PKI_FAIL;
    std::vector<int32_t> all;
    for (const auto &e : *list) all.push_back(e.type);
    *types = copy_ints(all);
    if (!*types) return KESTA_PKI_FAIL;
    *count = int32_t(all.size());
    return KESTA_PKI_OK;
}

KESTA_EXPORT int32_t KestaPKICryptoIsMultiDeviceType(int32_t type)
{
    if (!library() || type == 0) return 0;
    return with_first_entry(type, [](const DeviceEntry *e) { return e ? e->multi_device : 0; }, 0);
}

KESTA_EXPORT int32_t KestaPKICryptoIsServerType(int32_t type)
{
    if (!library() || type == 0) return 0;
    return with_first_entry(type, [](const DeviceEntry *e) { return e ? e->server : 0; }, 0);
}

}  // extern "C"
