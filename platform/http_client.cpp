// The HTTP client over libcurl. The caller's steps (method, headers, body,
// then reading the answer piece by piece) are gathered; the exchange runs
// as one libcurl transfer when the request is finished, and the answer's
// body is kept in memory under the client's byte limit, so a hostile server
// can neither make memory grow past it nor hold the caller past the set
// times.
#include "internal.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// State shared by every call on one client. The setters fill the request while sending is false.
// The flags enforce this order: connect, requestdata_init, any number of requestdata_update calls,
// then requestdata_finish. Only after that do the response getters answer.
struct kesta_http {
    std::string url;
    std::string scheme;
    int method = KESTA_HTTP_GET;
    std::vector<std::string> headers;  // "Name: value"
    // -1 means no length was announced. Otherwise requestdata_update refuses to go past it, and
    // requestdata_finish demands exactly this many bytes.
    int64_t announced_request = -1;
    // Stays 0 only until kesta_http_newfromurl copies settings.max_response into it. It bounds the
    // body bytes on_body keeps and is also handed to libcurl as the largest file size.
    int64_t max_body = 0;
    kesta::platform::UrlSettings settings;
    bool connected = false;
    bool sending = false;
    bool done = false;
    // The request body gathered by requestdata_update. CURLOPT_POSTFIELDS points into it, so it
    // must not change while perform runs.
    std::string request;
    // The answer.
    long status = 0;
    // Trimmed name and value pairs from the last answer, at most 200 of them.
    std::vector<std::pair<std::string, std::string>> response_headers;
    // The Content-Length libcurl reported, or -1 when the answer gave none.
    int64_t announced_response = -1;
    std::vector<unsigned char> body;
    // How much of body kest_http_getresponse has already handed out; it never passes body.size().
    size_t read_offset = 0;
    bool too_large = false;
};

namespace {

// Used to refuse header names and values that would add header lines of their own.
bool has_line_break(const char *text)
{
    for (const char *p = text; *p; ++p)
        if (*p == '\r' || *p == '\n') return true;
    return false;
}

// libcurl's write callback. Returning anything other than n makes libcurl end the transfer with an
// error. For example, with max_body 1048576 and 1048000 bytes held, a 1000-byte piece gives
// 1049000, which is over the limit, so the transfer is aborted.
size_t on_body(char *data, size_t size, size_t count, void *context)
{
    auto *http = static_cast<kesta_http *>(context);
    size_t n = size * count;
    if (int64_t(http->body.size() + n) > http->max_body) {
        http->too_large = true;
        return 0;  // aborts the transfer
    }
    // The bad_alloc is caught here because no exception may cross libcurl.
    try {
        http->body.insert(http->body.end(), data, data + n);
    } catch (const std::bad_alloc &) {
        return 0;
    }
    return n;
}

// Strips spaces, tabs, CR and LF from both ends, so "  text/html\r\n" becomes "text/html". An
// all-blank line gives an empty string.
std::string trim(std::string text)
{
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

// Called by libcurl, through which no exception may pass: a refused
// allocation aborts the transfer.
size_t on_header(char *data, size_t size, size_t count, void *context)
try {
    auto *http = static_cast<kesta_http *>(context);
    size_t n = size * count;
    std::string line(data, n);
    // A new status line (after a redirect or a 100 Continue) starts the
    // headers of another answer: only the last answer's are kept.
    if (line.compare(0, 5, "HTTP/") == 0) {
        http->response_headers.clear();
        return n;
    }
    size_t colon = line.find(':');
    // Lines without a colon, such as the blank line that ends the headers, are skipped. Headers
    // past the first 200 are dropped, but n is still returned so the transfer goes on.
    if (colon == std::string::npos || http->response_headers.size() >= 200) return n;
    http->response_headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return n;
} KESTA_ON_NO_MEMORY(0)

}  // namespace

namespace kesta::platform {

// Sets the network rules on any libcurl handle. With whole, one total timeout covers the transfer;
// without it, a minimum-speed rule applies instead. The && chains stop at the first refused option
// and return false.
bool curl_setup(void *handle, const char *protocols, bool whole, const UrlSettings &settings)
{
    CURL *curl = static_cast<CURL *>(handle);
    bool ok = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(settings.connect_timeout_ms)) == CURLE_OK;
    if (ok && whole) {
        ok = curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(settings.timeout_ms)) == CURLE_OK;
    } else if (ok) {
        // A long download may take any time while bytes keep coming at a
        // useful speed; a trickle that would keep it alive for ever ends.
        long seconds = std::max(1L, (long(settings.low_speed_time_ms) + 999) / 1000);
        // The time is rounded up to whole seconds: 60000 ms gives 60 s, 1500 ms gives 2 s, and 0
        // is raised to 1 s.
        ok = curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, long(settings.low_speed_limit)) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, seconds) == CURLE_OK;
    }
    // An empty ca_file leaves libcurl's default certificate store in place.
    if (ok && !settings.ca_file.empty())
        ok = curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str()) == CURLE_OK;
    return ok;
}

}  // namespace kesta::platform

namespace {

// Runs the whole exchange on a fresh handle. It fills status, response_headers and body, and
// returns false on any refused option, transfer error, body over the limit or short body. The
// handle and header list are freed on every path past curl_easy_init.
bool perform(kesta_http *http)
{
    CURL *curl = curl_easy_init();
    if (!curl) return false;
    curl_slist *headers = nullptr;
    bool ok = true;
    for (const std::string &h : http->headers) {
        // On failure curl_slist_append returns NULL and leaves the old list alone, so the old
        // pointer is kept to be freed later.
        curl_slist *next = curl_slist_append(headers, h.c_str());
        if (!next) ok = false;
        else headers = next;
    }
    // Only the scheme the URL named, also after a redirect.
    const char *protocols = http->scheme == "https" ? "https" : "http";
    ok = ok && curl_easy_setopt(curl, CURLOPT_URL, http->url.c_str()) == CURLE_OK &&
         kesta::platform::curl_setup(curl, protocols, true, http->settings) &&
         curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(http->max_body)) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_WRITEDATA, http) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_HEADERDATA, http) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
    if (ok && http->method == KESTA_HTTP_POST) {
        // A POST is not repeated elsewhere: its answer must come from the URL asked.
        ok = curl_easy_setopt(curl, CURLOPT_POST, 1L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_POSTFIELDS, http->request.data()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(http->request.size())) == CURLE_OK;
    } else if (ok) {
        // A GET follows at most 5 redirects, and only to the scheme passed in protocols.
        ok = curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
    }
    // too_large is checked as well, so a body cut off at the limit counts as a failure.
    if (ok) ok = curl_easy_perform(curl) == CURLE_OK && !http->too_large;
    if (ok) {
        curl_off_t length = -1;
        ok = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http->status) == CURLE_OK &&
             curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK;
        // Kept even when it is -1, which the length getter then refuses.
        http->announced_response = length;
        // A body that ended short of what the answer announced is not the answer.
        if (ok && length >= 0 && int64_t(http->body.size()) != int64_t(length)) ok = false;
    }
    // The list is freed only now because libcurl reads it during curl_easy_perform.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return ok;
}

}  // namespace

extern "C" {

// Accepts only http and https URIs. The settings are read afresh for each client. The caller owns
// the result and releases it with kesta_http_free.
KESTA_EXPORT kesta_http *kesta_http_newfromurl(const kesta_uri *uri)
try {
    if (!uri || (uri->scheme != "http" && uri->scheme != "https")) return nullptr;
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto http = std::make_unique<kesta_http>();
    http->url = uri->text;
    http->scheme = uri->scheme;
    http->settings = kesta::platform::url_settings();
    http->max_body = http->settings.max_response;
    return http.release();
} KESTA_ON_NO_MEMORY(nullptr)

KESTA_EXPORT int kesta_url_curl_setup(void *curl, const char *protocols, int whole)
try {
    if (!curl || !protocols) return 0;
    // Any nonzero whole selects the total timeout.
    return kesta::platform::curl_setup(curl, protocols, whole != 0, kesta::platform::url_settings()) ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT void kesta_http_free(kesta_http *http) { delete http; }

KESTA_EXPORT int kesta_http_setmethod(kesta_http *http, int method)
try {
    // The method is fixed once sending has begun.
    if (!http || http->sending || (method != KESTA_HTTP_GET && method != KESTA_HTTP_POST)) return 0;
    http->method = method;
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_http_setrequestheader(kesta_http *http, const char *name, const char *value)
try {
    // The name must be non-empty with no colon, and neither part may hold CR or LF, so each entry
    // stays exactly one header line.
    if (!http || !name || !*name || !value || http->sending || has_line_break(name) || has_line_break(value) ||
        std::strchr(name, ':'))
        return 0;
    // Repeated names are kept as separate header lines.
    http->headers.push_back(std::string(name) + ": " + value);
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_http_setrequestlength(kesta_http *http, int32_t length)
try {
    if (!http || length < 0 || http->sending) return 0;
    http->announced_request = length;
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_http_setmaxresponselength(kesta_http *http, int64_t length)
try {
    // Any positive limit is accepted until sending starts.
    if (!http || length < 1 || http->sending) return 0;
    http->max_body = length;
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_http_connect(kesta_http *http, int flags)
try {
    // flags must be 0. This only records the state; nothing touches the network until
    // requestdata_finish.
    if (!http || flags != 0 || http->connected) return 0;
    http->connected = true;
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_http_disconnect(kesta_http *http)
try {
    // Only clears the flag; a received answer stays readable.
    if (!http || !http->connected) return 0;
    http->connected = false;
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_http_requestdata_init(kesta_http *http)
try {
    // Works once per client, because done is never reset. It starts an empty request body.
    if (!http || !http->connected || http->sending || http->done) return 0;
    http->sending = true;
    http->request.clear();
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_http_requestdata_update(kesta_http *http, const unsigned char *bytes, int32_t length)
try {
    // Only a POST takes body bytes; a GET goes through init and finish with none.
    if (!http || !http->sending || http->done || http->method != KESTA_HTTP_POST || length < 0 ||
        (length > 0 && !bytes))
        return 0;
    // For example, with 10 announced and 8 held, an update of 3 would reach 11 and is refused,
    // leaving the body unchanged.
    if (http->announced_request >= 0 && int64_t(http->request.size()) + length > http->announced_request) return 0;
    http->request.append(reinterpret_cast<const char *>(bytes), size_t(length));
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_http_requestdata_finish(kesta_http *http)
try {
    if (!http || !http->sending || http->done) return 0;
    if (http->announced_request >= 0 && int64_t(http->request.size()) != http->announced_request) return 0;
    // done is set before perform, so a failed exchange cannot be run again on the same client.
    http->done = true;
    return perform(http) ? 1 : 0;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_http_getresponsestatus(kesta_http *http, int32_t *status)
try {
    // status stays 0 when no answer code was read.
    if (!http || !status || !http->done || http->status == 0) return 0;
    *status = int32_t(http->status);
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT char *kesta_http_findresponseheadervalue(kesta_http *http, const char *name)
try {
    // Returns the first name that matches without regard to case, copied by copy_text, or NULL
    // when none matches.
    if (!http || !name || !http->done) return nullptr;
    for (const auto &[key, value] : http->response_headers)
        if (strcasecmp(key.c_str(), name) == 0) return kesta::platform::copy_text(value);
    return nullptr;
} KESTA_ON_NO_MEMORY(nullptr)

KESTA_EXPORT int kesta_http_getresponselength(kesta_http *http, int32_t *length)
try {
    // A length above 0x7fffffff cannot fit the int32_t output, so it is refused.
    if (!http || !length || !http->done || http->status == 0 || http->announced_response < 0 ||
        http->announced_response > 0x7fffffff)
        return 0;
    *length = int32_t(http->announced_response);
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_http_getresponse(kesta_http *http, unsigned char *buffer, int32_t size, int32_t *received)
try {
    // A size of 0 with a NULL buffer is allowed.
    if (!http || !received || size < 0 || (size > 0 && !buffer) || !http->done || http->status == 0) return 0;
    // For example, with a 1000-byte body, offset 900 and size 256, this hands out 100 bytes. At
    // the end it still returns 1, with received set to 0.
    size_t n = std::min(size_t(size), http->body.size() - http->read_offset);
    if (n) std::memcpy(buffer, http->body.data() + http->read_offset, n);
    http->read_offset += n;
    *received = int32_t(n);
    return 1;
} KESTA_ON_NO_MEMORY(0)

}  // extern "C"
