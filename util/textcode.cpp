// Hex, Base64 and PEM text. Every output is a NUL-terminated kesta_malloc
// block; on failure the out pointer is left NULL.
#include "internal.h"

#include <cstring>
#include <string_view>

namespace {

constexpr int kPemWidth = 64;

// Clears the outputs first, so that every failure leaves them empty.
template <class T>
bool start(T **out, int32_t *out_length)
{
    if (out) *out = nullptr;
    if (out_length) *out_length = 0;
    return out != nullptr;
}

// Resolves a text length of -1 (NUL-terminated); false for bad arguments.
bool text_length(const char *text, int32_t *length)
{
    if (*length == -1) {
        if (!text) return false;
        size_t n = std::strlen(text);
        if (n > INT32_MAX) return false;
        *length = int32_t(n);
    }
    return *length >= 0 && (text || *length == 0);
}

// A block of n + 1 bytes whose last byte is the terminating NUL, or NULL.
template <class T>
T *alloc_text(int64_t n)
{
    if (n < 0 || n > INT32_MAX - 1) return nullptr;
    auto *p = static_cast<T *>(KESTA_MALLOC(size_t(n) + 1));
    if (p) reinterpret_cast<char *>(p)[n] = '\0';
    return p;
}

template <class T>
int finish(T *result, int64_t n, T **out, int32_t *out_length)
{
    reinterpret_cast<char *>(result)[n] = '\0';
    *out = result;
    if (out_length) *out_length = int32_t(n);
    return 1;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Base64 of length bytes as a new text, with the encoder's form.
char *base64_text(int form, const unsigned char *bytes, int32_t length, int64_t *text_length)
{
    kesta::Base64Encoder enc(form, kPemWidth);
    char *text = alloc_text<char>(enc.max_text(length));
    if (!text) return nullptr;
    int64_t n = enc.update(bytes, length, text);
    n += enc.finish(text + n);
    text[n] = '\0';
    *text_length = n;
    return text;
}

// Decodes Base64 text into a new block; false when the text is not complete, valid Base64.
bool base64_bytes(int form, const char *text, int64_t length, unsigned char **out, int32_t *out_length)
{
    unsigned char *bytes = alloc_text<unsigned char>(length / 4 * 3 + 3);
    if (!bytes) return false;
    kesta::Base64Decoder dec(form);
    int64_t n = dec.update(text, length, bytes);
    if (n < 0 || !dec.complete()) {
        kesta_free(bytes);
        return false;
    }
    return finish(bytes, n, out, out_length);
}

// RFC 7468 label: printable characters other than "-", with single "-" or
// spaces allowed between them.
bool valid_label(std::string_view label)
{
    for (size_t i = 0; i < label.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(label[i]);
        if (c < 0x20 || c > 0x7e) return false;
        if (c == '-' || c == ' ') {
            if (i == 0 || i + 1 == label.size() || label[i - 1] == '-' || label[i - 1] == ' ') return false;
        }
    }
    return true;
}

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Skips blanks (and a carriage return) to the end of a line; npos when
// something else stands there.
size_t line_end(std::string_view t, size_t at)
{
    while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\r')) ++at;
    if (at == t.size()) return at;
    return t[at] == '\n' ? at + 1 : std::string_view::npos;
}

// The next "-----BEGIN label-----" line from `from`: its label and where its body starts.
bool next_begin(std::string_view t, size_t from, std::string_view *label, size_t *body)
{
    for (size_t at = from; (at = t.find(kBegin, at)) != std::string_view::npos; at += kBegin.size()) {
        if (at > 0 && t[at - 1] != '\n') continue;
        size_t name = at + kBegin.size();
        size_t stop = t.find(kDashes, name);
        size_t eol = t.find('\n', name);
        if (stop == std::string_view::npos || stop > eol) continue;
        size_t after = line_end(t, stop + kDashes.size());
        if (after == std::string_view::npos || !valid_label(t.substr(name, stop - name))) continue;
        *label = t.substr(name, stop - name);
        *body = after;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

KESTA_EXPORT int kesta_hexencode(int mode, const unsigned char *bytes, int32_t length, char **out,
                                 int32_t *out_length)
{
    if (!start(out, out_length) || mode < 0 || mode > 3 || length < 0 || (!bytes && length > 0)) return 0;
    const char *digits = (mode & KESTA_HEX_LOWER) ? "0123456789abcdef" : "0123456789ABCDEF";
    char *text = alloc_text<char>(int64_t(length) * 2);
    if (!text) return 0;
    for (int32_t i = 0; i < length; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 15];
    }
    return finish(text, int64_t(length) * 2, out, out_length);
}

KESTA_EXPORT int kesta_hexdecode(int mode, const char *text, int32_t length, unsigned char **out,
                                 int32_t *out_length)
{
    (void)mode;  // either case is accepted whatever the mode
    if (!start(out, out_length) || !out_length || !text_length(text, &length) || length % 2) return 0;
    unsigned char *bytes = alloc_text<unsigned char>(length / 2);
    if (!bytes) return 0;
    for (int32_t i = 0; i < length / 2; ++i) {
        int hi = hex_value(text[2 * i]), lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            kesta_free(bytes);
            return 0;
        }
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return finish(bytes, length / 2, out, out_length);
}

KESTA_EXPORT int kesta_base64encode(int flags, const unsigned char *bytes, int32_t length, char **out,
                                    int32_t *out_length)
{
    if (!start(out, out_length) || (flags != KESTA_BASE64_LINES && flags != KESTA_BASE64_ONE_LINE) ||
        length < 0 || (!bytes && length > 0))
        return 0;
    int64_t n = 0;
    char *text = base64_text(flags, bytes, length, &n);
    return text ? finish(text, n, out, out_length) : 0;
}

KESTA_EXPORT int kesta_base64decode(int mode, const char *text, int32_t length, unsigned char **out,
                                    int32_t *out_length)
{
    if (!start(out, out_length) || !out_length || (mode != KESTA_BASE64_STRICT && mode != KESTA_BASE64_LINES) ||
        !text_length(text, &length))
        return 0;
    return base64_bytes(mode, text, length, out, out_length) ? 1 : 0;
}

KESTA_EXPORT int kesta_pemencode(const char *label, const unsigned char *bytes, int32_t length, char **out,
                                 int32_t *out_length)
{
    if (!start(out, out_length) || !label || !valid_label(label) || length < 0 || (!bytes && length > 0))
        return 0;
    int64_t body_length = 0;
    char *body = base64_text(KESTA_BASE64_LINES, bytes, length, &body_length);
    if (!body) return 0;
    std::string_view name(label), b(body, size_t(body_length));
    const std::string_view parts[] = {kBegin, name, kDashes, "\n", b, kEnd, name, kDashes, "\n"};
    int64_t total = 0;
    for (auto p : parts) total += int64_t(p.size());
    char *text = alloc_text<char>(total);
    if (text) {
        size_t at = 0;
        for (auto p : parts) {
            std::memcpy(text + at, p.data(), p.size());
            at += p.size();
        }
    }
    kesta_free(body);
    return text ? finish(text, total, out, out_length) : 0;
}

KESTA_EXPORT int kesta_pemdecode(const char *label, const char *text, int32_t length, unsigned char **out,
                                 int32_t *out_length)
{
    if (!start(out, out_length) || !out_length || !text_length(text, &length)) return 0;
    std::string_view t(text ? text : "", size_t(length));
    std::string_view found;
    size_t body = 0;
    for (size_t from = 0; next_begin(t, from, &found, &body); from = body) {
        if (label && found != label) continue;
        // The body runs to the first "-----END " at the start of a line,
        // which must close the same label.
        size_t end = body;
        while ((end = t.find(kEnd, end)) != std::string_view::npos && end > body && t[end - 1] != '\n') ++end;
        if (end == std::string_view::npos) return 0;
        size_t name = end + kEnd.size();
        if (t.substr(name, found.size()) != found || t.substr(name + found.size(), kDashes.size()) != kDashes ||
            line_end(t, name + found.size() + kDashes.size()) == std::string_view::npos)
            return 0;
        return base64_bytes(KESTA_BASE64_LINES, t.data() + body, int64_t(end - body), out, out_length) ? 1 : 0;
    }
    return 0;
}

}  // extern "C"
