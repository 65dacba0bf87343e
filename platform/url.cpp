// URLs of the URL client and its settings: which schemes are spoken at all,
// and the size and time limits every transfer lives under.
#include "internal.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace kesta::platform {
// The schemes the client speaks.
constexpr const char *kSchemes[] = {"http", "https", "ldap", "ldaps"};

namespace {

// Returns an empty string on any failure. The first query, with no buffer, only learns the type
// and length. Anything but a string value of 1 to 4096 bytes is refused. The second query fills a
// buffer of that length.
std::string read_text(const kesta_regkey *key, const char *name)
{
    int type = 0;
    int32_t length = 0;
    if (kesta_reg_queryvalue(key, name, &type, nullptr, 0, &length) != KESTA_REG_OK || type != KESTA_REG_SZ ||
        length <= 0 || length > 4096)
        return {};
    std::string text(size_t(length), '\0');
    if (kesta_reg_queryvalue(key, name, &type, reinterpret_cast<unsigned char *>(text.data()), length, &length) !=
        KESTA_REG_OK)
        return {};
    // The text is cut at its first NUL, so a terminator counted in length does not stay in the
    // string.
    text.resize(strnlen(text.data(), text.size()));
    return text;
}

}  // namespace

// Starts from UrlSettings' defaults and returns them unchanged when the key cannot be opened. A
// value of zero leaves its default in place. Time and speed values above INT32_MAX are clamped, so
// 0xFFFFFFFF becomes 2147483647 rather than a negative int32_t.
UrlSettings url_settings()
{
    UrlSettings settings;
    kesta_regkey *key = nullptr;
    if (kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, KESTA_URL_SETTINGS_KEY, 0, &key) != KESTA_REG_OK) return settings;
    auto dword = [](const char *name) {
        return kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, KESTA_URL_SETTINGS_KEY, name, 0);
    };
    if (uint32_t v = dword("MaxResponseSize")) settings.max_response = v;
    if (uint32_t v = dword("MaxCRLSize")) settings.max_crl = v;
    if (uint32_t v = dword("ConnectTimeout")) settings.connect_timeout_ms = int32_t(std::min(v, 0x7fffffffu));
    if (uint32_t v = dword("Timeout")) settings.timeout_ms = int32_t(std::min(v, 0x7fffffffu));
    if (uint32_t v = dword("LowSpeedLimit")) settings.low_speed_limit = int32_t(std::min(v, 0x7fffffffu));
    if (uint32_t v = dword("LowSpeedTime")) settings.low_speed_time_ms = int32_t(std::min(v, 0x7fffffffu));
    settings.ca_file = read_text(key, "CAFile");
    kesta_reg_closekey(key);
    return settings;
}

}  // namespace kesta::platform

extern "C" {

// Settings are read again on each call. Every kind other than KESTA_URL_LIMIT_CRL gets the
// response limit.
KESTA_EXPORT int64_t kesta_url_getlimit(int kind)
try {
    kesta::platform::UrlSettings settings = kesta::platform::url_settings();
    return kind == KESTA_URL_LIMIT_CRL ? settings.max_crl : settings.max_response;
} KESTA_ON_NO_MEMORY(kind == KESTA_URL_LIMIT_CRL ? kesta::platform::UrlSettings{}.max_crl : kesta::platform::UrlSettings{}.max_response)

KESTA_EXPORT kesta_uri *kesta_uri_new(const char *text)
try {
    if (!text || !*text) return nullptr;
    for (const char *p = text; *p; ++p)
        if (static_cast<unsigned char>(*p) <= 0x20 || *p == 0x7f) return nullptr;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    // CURLU_NON_SUPPORT_SCHEME lets curl parse schemes its build may not speak. The scheme is
    // checked against kSchemes below instead.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    auto parts = std::make_unique<kesta_uri>();
    bool ok = curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(url.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    if (ok) {
        // The scheme is lowered so that "HTTPS" matches "https" in kSchemes.
        for (const char *c = scheme; *c; ++c) parts->scheme += char(std::tolower(static_cast<unsigned char>(*c)));
        parts->host = host;
        // Only a port written in the URL is taken. Otherwise parts->port keeps its default.
        if (curl_url_get(url.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port) parts->port = std::atoi(port);
    }
    // The three strings are freed on both the success and the failure paths.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    if (!ok) return nullptr;
    bool known = false;
    for (const char *s : kesta::platform::kSchemes) known = known || parts->scheme == s;
    if (!known) return nullptr;
    // The caller's text is kept as given, not curl's normalised form.
    parts->text = text;
    return parts.release();
} KESTA_ON_NO_MEMORY(nullptr)

KESTA_EXPORT void kesta_uri_free(kesta_uri *uri) { delete uri; }

// The pointer stays valid only while uri lives.
KESTA_EXPORT const char *kesta_uri_getscheme(const kesta_uri *uri) { return uri ? uri->scheme.c_str() : nullptr; }

}  // extern "C"
