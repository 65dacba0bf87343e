// The conventions the CMS message modules share (see cms_common.h).
#include "cms_common.h"
#include <kesta/display_text.h>

#include <kesta/device.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace kesta::msg {

int32_t hand_out(const unsigned char *bytes, size_t length, unsigned char **out, int32_t *out_length)
{
    if (length > size_t(INT32_MAX)) return KESTA_PKI_E_NO_MEMORY;
    auto *buffer = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(length ? int32_t(length) : 1));
    if (!buffer) return KESTA_PKI_E_NO_MEMORY;
    if (length) std::memcpy(buffer, bytes, length);
    *out = buffer;
    *out_length = int32_t(length);
    return KESTA_PKI_OK;
}

char *result_strdup(const char *text)
{
    if (!text) return nullptr;
    size_t n = std::strlen(text) + 1;
    if (n > size_t(INT32_MAX)) throw std::bad_alloc();
    auto *copy = static_cast<char *>(KestaPKICryptoAllocMemory(int32_t(n)));
    if (!copy) fail("kesta_istringdup fail", kErrCopy);
    std::memcpy(copy, text, n);
    return copy;
}

char *time_text(const kesta_time *time)
{
    auto *text = static_cast<char *>(KestaPKICryptoAllocMemory(64));
    if (!text) throw std::bad_alloc();
    std::snprintf(text, 64, "%04d%02d%02d%02d%02d%02dZ", int(kesta_time_getyear(time)),
                  int(kesta_time_getmonth(time)), int(kesta_time_getday(time)), int(kesta_time_gethour(time)),
                  int(kesta_time_getminute(time)), int(kesta_time_getsecond(time)));
    return text;
}

bool is_oid_text(const char *text)
{
    if (!text) return false;
    kesta_asn1_oid *trial = kesta_asn1_oid_new(text);
    if (!trial) return false;
    kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, trial);
    return true;
}

OutputStream::OutputStream() { reset(); }

OutputStream::~OutputStream() { kesta_stream_free(stream_); }

void OutputStream::reset()
{
    int32_t held = 0;
    if (stream_ && kesta_stream_ctrl(stream_, KESTA_CTRL_GET_SIZE, &held, nullptr) == 1 && held == 0) return;
    kesta_stream *fresh = kesta_stream_new_rwspecmem(8192, 0);
    if (!fresh) fail("kesta_stream_new_rwspecmem fail", kErrCopy);
    kesta_stream_free(stream_);
    stream_ = fresh;
}

void OutputStream::write(const unsigned char *bytes, int32_t length)
{
    if (length > 0 && kesta_stream_writen(stream_, bytes, length) != 1) throw std::bad_alloc();
}

void OutputStream::encode(int32_t type, void *value)
{
    int32_t written = 0;
    if (kesta_asn1_encode(stream_, type, value, &written, nullptr) != 1) fail("encode fail", 0);
}

void OutputStream::header(int tag_class, int primitive, int32_t tag, int32_t length)
{
    int32_t written = 0;
    if (kesta_asn1_encode_identifier(stream_, tag_class, primitive, tag, &written, nullptr) != 1 ||
        kesta_asn1_encode_length(stream_, length, &written, nullptr) != 1)
        throw std::bad_alloc();
}

int32_t OutputStream::hand_out(unsigned char **out, int32_t *out_length)
{
    int32_t length = 0;
    if (kesta_stream_ctrl(stream_, KESTA_CTRL_GET_SIZE, &length, nullptr) != 1 || length < 0) return KESTA_PKI_FAIL;
    auto *buffer = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(length ? length : 1));
    if (!buffer) return KESTA_PKI_E_NO_MEMORY;
    if (length && kesta_stream_readn(stream_, buffer, length) != 1) {
        KestaPKICryptoFreeMemory(buffer);
        return KESTA_PKI_FAIL;
    }
    *out = buffer;
    *out_length = length;
    return KESTA_PKI_OK;
}

size_t der_header_size(size_t length)
{
    if (length < 0x80) return 2;
    size_t n = 2;
    for (size_t v = length; v; v >>= 8) ++n;
    return n;
}

void der_put_header(std::vector<unsigned char> &out, unsigned char identifier, size_t length)
{
    if (length > size_t(INT32_MAX)) fail("element too long", 0);
    out.push_back(identifier);
    if (length < 0x80) {
        out.push_back(static_cast<unsigned char>(length));
        return;
    }
    const size_t count = der_header_size(length) - 2;
    out.push_back(static_cast<unsigned char>(0x80 | count));
    for (size_t i = count; i-- > 0;) out.push_back(static_cast<unsigned char>(length >> (8 * i)));
}

void der_put(std::vector<unsigned char> &out, const unsigned char *bytes, size_t length)
{
    out.insert(out.end(), bytes, bytes + length);
}

void der_put(std::vector<unsigned char> &out, const std::vector<unsigned char> &bytes)
{
    out.insert(out.end(), bytes.begin(), bytes.end());
}

namespace {

// A stream that appends what the encoder writes to a byte vector, so that
// a value is encoded in place: no memory stream and no copy of its bytes.
int vector_write(kesta_stream *s, const unsigned char *data, int32_t n, int32_t *written, kesta_err_ctx *)
{
    if (written) *written = 0;
    try {
        der_put(*static_cast<std::vector<unsigned char> *>(kesta_stream_get_state(s)), data, size_t(n));
    } catch (...) {
        return 0;
    }
    if (written) *written = n;
    return 1;
}

constexpr kesta_stream_method kVectorSink = {KESTA_STREAM_TYPE_MEM, vector_write, sink_read, nullptr, nullptr};

}  // namespace

int sink_read(kesta_stream *, unsigned char *, int32_t, int32_t *count, kesta_err_ctx *)
{
    if (count) *count = 0;
    return 0;
}

void der_put_value(std::vector<unsigned char> &out, int32_t type, void *value)
{
    kesta_stream *sink = kesta_stream_new_custom(&kVectorSink, &out);
    if (!sink) throw std::bad_alloc();
    int32_t written = 0;
    const int rc = kesta_asn1_encode(sink, type, value, &written, nullptr);
    kesta_stream_free(sink);
    if (rc != 1) fail("encode fail", 0);
}

std::vector<unsigned char> der_of(int32_t type, void *value)
{
    std::vector<unsigned char> out;
    der_put_value(out, type, value);
    return out;
}

std::vector<unsigned char> oid_der(const char *text)
{
    Asn1Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new(text));
    if (!oid) fail("bad oid", kErrBadOid);
    return der_of(KESTA_ASN1_TYPE_OID, oid.as());
}

std::string replace_first_placeholder(const std::string &text, const std::string &value)
{
    size_t at = text.find("%s");
    if (at == std::string::npos) return text;
    std::string out = text;
    out.replace(at, 2, value);
    return out;
}

std::string prompt_display_name(const KESTA_PKI_CERT *cert)
{
    std::string name;
    kesta_ustring *display = kesta_cert_getsubjectdisplayname(cert);
    char16_t *wide = nullptr;
    int32_t length = 0;
    if (display && kesta_ustring_toutf16(display, &wide, &length) == 1) {
        const std::u16string shown = kesta::EscapeDisplayText(std::u16string_view(wide, size_t(length)));
        if (kesta_ustring *escaped = kesta_ustring_newwcs(shown.data(), int32_t(shown.size()))) {
            char *utf8 = nullptr;
            int32_t n = 0;
            if (kesta_ustring_toutf8(escaped, &utf8, &n) == 1) name.assign(utf8, size_t(n));
            kesta_free(utf8);
            kesta_ustring_free(escaped);
        }
    }
    kesta_free(wide);
    kesta_ustring_free(display);
    return name;
}

}  // namespace kesta::msg
