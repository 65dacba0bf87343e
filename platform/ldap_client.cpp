// The LDAP client over libldap: the search an LDAP URL describes (base,
// attributes, scope, filter), run with a time limit, without following
// referrals, and with the values of its result held under a byte limit.
#include "internal.h"

#include <ldap.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Attribute {
    std::string name;
    std::string value;
};

struct Entry {
    std::string dn;
    std::vector<Attribute> attributes;  // one per value
};

using Entries = std::vector<Entry>;

}  // namespace

struct kesta_ldap {
    std::string server;  // "ldap://host:port"
    bool tls = false;
    std::string base;
    int scope = LDAP_SCOPE_BASE;
    std::string filter;
    std::vector<std::string> attributes;
    int64_t max_values = 0;
    kesta::platform::UrlSettings settings;
    LDAP *ld = nullptr;
};

struct kesta_ldap_result {
    std::shared_ptr<const Entries> entries;
};

struct kesta_ldap_resultitem {
    std::shared_ptr<const Entries> entries;
    size_t index;
};

struct kesta_ldap_attribute {
    std::shared_ptr<const Entries> entries;
    size_t entry;
    size_t index;
    const Attribute &get() const { return (*entries)[entry].attributes[index]; }
};

namespace {

// A URL's search that finds more entries than this is refused whole.
constexpr int kMaxEntries = 16;
// Search references and other answers besides the entries, the same way.
constexpr int kMaxMessages = 4 * kMaxEntries;
// Room for the DN, attribute names and BER framing of one message beyond
// the value bytes still allowed.
constexpr int64_t kMessageFraming = 65536;

timeval to_timeval(int32_t ms) { return timeval{ms / 1000, (ms % 1000) * 1000}; }

bool set_options(kesta_ldap *client)
{
    int version = LDAP_VERSION3;
    timeval network = to_timeval(client->settings.connect_timeout_ms);
    timeval whole = to_timeval(client->settings.timeout_ms);
    bool ok = ldap_set_option(client->ld, LDAP_OPT_PROTOCOL_VERSION, &version) == LDAP_OPT_SUCCESS &&
              ldap_set_option(client->ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) == LDAP_OPT_SUCCESS &&
              ldap_set_option(client->ld, LDAP_OPT_NETWORK_TIMEOUT, &network) == LDAP_OPT_SUCCESS &&
              ldap_set_option(client->ld, LDAP_OPT_TIMEOUT, &whole) == LDAP_OPT_SUCCESS;
    if (ok && client->tls) {
        int demand = LDAP_OPT_X_TLS_DEMAND, is_new = 0;
        ok = ldap_set_option(client->ld, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) == LDAP_OPT_SUCCESS &&
             (client->settings.ca_file.empty() ||
              ldap_set_option(client->ld, LDAP_OPT_X_TLS_CACERTFILE, client->settings.ca_file.c_str()) ==
                  LDAP_OPT_SUCCESS) &&
             ldap_set_option(client->ld, LDAP_OPT_X_TLS_NEWCTX, &is_new) == LDAP_OPT_SUCCESS;
    }
    return ok;
}

// Bytes an entry holds once copied: its name, and each attribute name with
// one value.
int64_t entry_size(const Entry &entry)
{
    int64_t size = int64_t(entry.dn.size());
    for (const Attribute &a : entry.attributes) size += int64_t(a.name.size() + a.value.size());
    return size;
}

// Copies one entry of a search answer; false when it would take the bytes
// already held past the limit.
bool copy_entry(LDAP *ld, LDAPMessage *e, int64_t held, int64_t limit, Entry &entry)
{
    if (char *dn = ldap_get_dn(ld, e)) {
        entry.dn = dn;
        ldap_memfree(dn);
    }
    held += int64_t(entry.dn.size());
    bool ok = held <= limit;
    BerElement *ber = nullptr;
    for (char *name = ok ? ldap_first_attribute(ld, e, &ber) : nullptr; name;
         name = ldap_next_attribute(ld, e, ber)) {
        berval **values = ldap_get_values_len(ld, e, name);
        const int64_t name_size = int64_t(strlen(name));
        for (int i = 0; values && values[i] && ok; ++i) {
            held += name_size + int64_t(values[i]->bv_len);
            if (held > limit) ok = false;
            else entry.attributes.push_back({name, std::string(values[i]->bv_val, values[i]->bv_len)});
        }
        ldap_value_free_len(values);
        ldap_memfree(name);
        if (!ok) break;
    }
    ber_free(ber, 0);
    return ok;
}

// Lets no single message of the server take more than the bytes still
// allowed plus room for framing, so a hostile answer cannot grow libldap's
// buffer beyond the limit either.
void limit_next_message(LDAP *ld, int64_t remaining)
{
    Sockbuf *sb = nullptr;
    ber_len_t most = ber_len_t(std::clamp<int64_t>(remaining + kMessageFraming, kMessageFraming, 0x7fffffff));
    if (ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS && sb)
        ber_sockbuf_ctrl(sb, LBER_SB_OPT_SET_MAX_INCOMING, &most);
}

// Reads the answer to search `id` one message at a time, so that what is
// held never passes the byte limit, and stops at the entry limit and at the
// deadline whatever the server keeps sending.
bool read_answer(LDAP *ld, int id, int64_t limit, std::chrono::steady_clock::time_point deadline, Entries &out)
{
    int64_t held = 0;
    int messages = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        timeval wait = to_timeval(int32_t(std::min<int64_t>(left.count(), 0x7fffffff)));
        limit_next_message(ld, limit - held);
        LDAPMessage *message = nullptr;
        const int type = ldap_result(ld, id, LDAP_MSG_ONE, &wait, &message);
        if (type <= 0) {  // time-out or a broken or over-long answer
            ldap_msgfree(message);
            return false;
        }
        std::unique_ptr<LDAPMessage, decltype(&ldap_msgfree)> owned(message, ldap_msgfree);
        if (type == LDAP_RES_SEARCH_RESULT) {
            int rc = LDAP_OTHER;
            return ldap_parse_result(ld, message, &rc, nullptr, nullptr, nullptr, nullptr, 0) == LDAP_SUCCESS &&
                   rc == LDAP_SUCCESS;
        }
        // Entries, references and intermediate answers all count, so endless
        // small messages end as surely as large ones.
        if (++messages > kMaxMessages) return false;
        if (type != LDAP_RES_SEARCH_ENTRY) continue;
        if (out.size() >= size_t(kMaxEntries)) return false;
        Entry entry;
        if (!copy_entry(ld, message, held, limit, entry)) return false;
        held += entry_size(entry);
        out.push_back(std::move(entry));
    }
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_ldap *kesta_ldap_newfromurl(const kesta_uri *uri)
try {
    if (!uri || (uri->scheme != "ldap" && uri->scheme != "ldaps")) return nullptr;
    LDAPURLDesc *desc = nullptr;
    if (ldap_url_parse(uri->text.c_str(), &desc) != LDAP_URL_SUCCESS) return nullptr;
    kesta_ldap *client = nullptr;
    try {
        client = new kesta_ldap;
        client->tls = uri->scheme == "ldaps";
        std::string host = desc->lud_host ? desc->lud_host : "";
        if (host.empty()) host = "127.0.0.1";
        if (host.find(':') != std::string::npos) host = "[" + host + "]";
        client->server = uri->scheme + "://" + host + ":" +
                         std::to_string(desc->lud_port ? desc->lud_port : (client->tls ? 636 : 389));
        client->base = desc->lud_dn ? desc->lud_dn : "";
        client->scope = desc->lud_scope == LDAP_SCOPE_DEFAULT ? LDAP_SCOPE_BASE : desc->lud_scope;
        client->filter = desc->lud_filter ? desc->lud_filter : "(objectClass=*)";
        for (char **a = desc->lud_attrs; a && *a; ++a) client->attributes.emplace_back(*a);
        client->settings = kesta::platform::url_settings();
        client->max_values = client->settings.max_response;
    } catch (const std::bad_alloc &) {
        delete client;
        client = nullptr;
    }
    ldap_free_urldesc(desc);
    return client;
} KESTA_ON_NO_MEMORY(nullptr)

KESTA_EXPORT void kesta_ldap_free(kesta_ldap *ldap)
try {
    if (!ldap) return;
    kesta_ldap_disconnect(ldap);
    delete ldap;
} KESTA_ON_NO_MEMORY()

KESTA_EXPORT int kesta_ldap_setmaxresponselength(kesta_ldap *ldap, int64_t length)
try {
    if (!ldap || length < 1) return 0;
    ldap->max_values = length;
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_ldap_connect(kesta_ldap *ldap, const char *user, const char *password, int flags)
try {
    if (!ldap || ldap->ld || flags != 0) return 0;
    if (ldap_initialize(&ldap->ld, ldap->server.c_str()) != LDAP_SUCCESS) {
        ldap->ld = nullptr;
        return 0;
    }
    berval credentials{0, const_cast<char *>("")};
    if (user && password) credentials = berval{ber_len_t(strlen(password)), const_cast<char *>(password)};
    if (!set_options(ldap) ||
        ldap_sasl_bind_s(ldap->ld, user ? user : "", LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr) !=
            LDAP_SUCCESS) {
        ldap_unbind_ext_s(ldap->ld, nullptr, nullptr);
        ldap->ld = nullptr;
        return 0;
    }
    limit_next_message(ldap->ld, ldap->max_values);
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_ldap_disconnect(kesta_ldap *ldap)
try {
    if (!ldap || !ldap->ld) return 0;
    ldap_unbind_ext_s(ldap->ld, nullptr, nullptr);
    ldap->ld = nullptr;
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_ldap_getresult(kesta_ldap *ldap, kesta_ldap_result **result)
try {
    if (!ldap || !ldap->ld || !result) return 0;
    *result = nullptr;
    std::vector<char *> attrs;
    for (std::string &a : ldap->attributes) attrs.push_back(a.data());
    attrs.push_back(nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ldap->settings.timeout_ms);
    timeval limit = to_timeval(ldap->settings.timeout_ms);
    int id = -1;
    if (ldap_search_ext(ldap->ld, ldap->base.c_str(), ldap->scope, ldap->filter.c_str(),
                        ldap->attributes.empty() ? nullptr : attrs.data(), 0, nullptr, nullptr, &limit, kMaxEntries,
                        &id) != LDAP_SUCCESS)
        return 0;
    int ok = 0;
    try {
        auto entries = std::make_shared<Entries>();
        if (read_answer(ldap->ld, id, ldap->max_values, deadline, *entries)) {
            *result = new kesta_ldap_result{std::move(entries)};
            ok = 1;
        }
    } catch (const std::bad_alloc &) {
    }
    // A search given up early ends with the connection, so nothing more of
    // the answer is read.
    if (!ok) kesta_ldap_disconnect(ldap);
    return ok;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT void kesta_ldap_result_free(kesta_ldap_result *result) { delete result; }

KESTA_EXPORT int32_t kesta_ldap_result_count(const kesta_ldap_result *result)
try {
    return result ? int32_t(result->entries->size()) : -1;
} KESTA_ON_NO_MEMORY(-1)

KESTA_EXPORT kesta_ldap_resultitem *kesta_ldap_result_getitem(const kesta_ldap_result *result, int32_t index)
try {
    if (!result || index < 0 || size_t(index) >= result->entries->size()) return nullptr;
    return new kesta_ldap_resultitem{result->entries, size_t(index)};
} KESTA_ON_NO_MEMORY(nullptr)

KESTA_EXPORT void kesta_ldap_resultitem_free(kesta_ldap_resultitem *item) { delete item; }

KESTA_EXPORT int32_t kesta_ldap_resultitem_getattrcount(const kesta_ldap_resultitem *item)
try {
    return item ? int32_t((*item->entries)[item->index].attributes.size()) : -1;
} KESTA_ON_NO_MEMORY(-1)

KESTA_EXPORT kesta_ldap_attribute *kesta_ldap_resultitem_getattr(const kesta_ldap_resultitem *item, int32_t index)
try {
    if (!item || index < 0 || size_t(index) >= (*item->entries)[item->index].attributes.size()) return nullptr;
    return new kesta_ldap_attribute{item->entries, item->index, size_t(index)};
} KESTA_ON_NO_MEMORY(nullptr)

KESTA_EXPORT void kesta_ldap_attribute_free(kesta_ldap_attribute *attribute) { delete attribute; }

KESTA_EXPORT kesta_ustring *kesta_ldap_attribute_getname(const kesta_ldap_attribute *attribute)
try {
    if (!attribute) return nullptr;
    const std::string &name = attribute->get().name;
    return kesta_ustring_newutf8(name.data(), int32_t(name.size()));
} KESTA_ON_NO_MEMORY(nullptr)

KESTA_EXPORT int kesta_ldap_attribute_getvalue(const kesta_ldap_attribute *attribute, unsigned char *buffer,
                                               int32_t *length)
try {
    if (!attribute || !length) return 0;
    const std::string &value = attribute->get().value;
    if (buffer) {
        if (*length < int32_t(value.size())) return 0;
        std::memcpy(buffer, value.data(), value.size());
    }
    *length = int32_t(value.size());
    return 1;
} KESTA_ON_NO_MEMORY(0)

}  // extern "C"
