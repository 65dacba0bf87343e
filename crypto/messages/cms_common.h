// What every CMS message module shares: the exception the message classes
// throw, the catch-all wrapper of the exports, result memory, the output
// stream through which encoders hand out bytes, and small text helpers.
#pragma once

#include <kesta/asn1.h>
#include <kesta/msg.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "primitives/asn1_value.h"

namespace kesta::msg {

using kesta::crypto::Asn1Value;

// id-data, the content type of plain content in every message kind.
inline constexpr char kIdData[] = "1.2.840.113549.1.7.1";

// The failure of a message class: a static text and a number. The text is
// for debugging only; exports never report it further.
class CCMSException : public std::exception {
public:
    CCMSException(const char *message, int32_t code) noexcept : message_(message), code_(code) {}
    CCMSException(const CCMSException &other) noexcept = default;
    ~CCMSException() override = default;
    const char *what() const noexcept override { return message_; }
    int32_t code() const noexcept { return code_; }

private:
    const char *message_;
    int32_t code_;
};

// Codes of CCMSException.
enum : int32_t {
    kErrBadExtensions = 1,
    kErrBadSubjectKeyId = 2,
    kErrNoCurrentTime = 3,
    kErrBadKeyUsage = 4,
    kErrBadOid = 5,
    kErrBadOaepParam = 6,
    kErrCopy = 8,
    kErrBadHashAlgo = 9,
    kErrBadSignAlgo = 10,
    kErrBadHashValue = 11,
    kErrBadSigningCert = 12,
    kErrBadSigningCertV2 = 13,
    kErrBadTimeStamp = 14,
    kErrBadCountersignature = 15,
};

[[noreturn]] inline void fail(const char *message, int32_t code) { throw CCMSException(message, code); }

// Runs the work of an export: any exception becomes `failed` (0 or NULL).
template <class R, class F>
R guarded(R failed, F &&work) noexcept
{
    try {
        return work();
    } catch (...) {
        return failed;
    }
}

// Result memory: a KestaPKICryptoAllocMemory copy (one byte for an empty
// result). 1, or -3 when memory cannot be had.
int32_t hand_out(const unsigned char *bytes, size_t length, unsigned char **out, int32_t *out_length);
// A NUL-terminated copy in result memory; NULL for NULL (throws when memory
// cannot be had).
char *result_strdup(const char *text);
// "YYYYMMDDhhmmssZ" of a UTC time in a new 64-byte result buffer.
char *time_text(const kesta_time *time);
// Whether the dotted text is an object identifier.
bool is_oid_text(const char *text);

// The encoder output of a message object: a read-write memory stream of
// 8,192 bytes to start. Handing out reads (and so removes) what was written.
class OutputStream {
public:
    OutputStream();
    ~OutputStream();
    OutputStream(const OutputStream &) = delete;
    OutputStream &operator=(const OutputStream &) = delete;

    kesta_stream *get() const { return stream_; }
    // Replaces the stream by a fresh one (a whole new message follows);
    // one that holds nothing (all handed out, or nothing written) is kept.
    void reset();
    void write(const unsigned char *bytes, int32_t length);
    // DER of value as type, written whole.
    void encode(int32_t type, void *value);
    // Identifier and length octets (length -1: the indefinite form).
    void header(int tag_class, int primitive, int32_t tag, int32_t length);
    // 1 with everything written since the last hand-out, -3 without memory, 0.
    int32_t hand_out(unsigned char **out, int32_t *out_length);

private:
    kesta_stream *stream_ = nullptr;
};

// DER written into a byte vector: the size of an element's identifier and
// definite length octets, those octets, bytes, the DER of a value appended
// or on its own (throws when it cannot be encoded) and of a dotted OID
// (throws code 5).
size_t der_header_size(size_t length);
void der_put_header(std::vector<unsigned char> &out, unsigned char identifier, size_t length);
void der_put(std::vector<unsigned char> &out, const unsigned char *bytes, size_t length);
void der_put(std::vector<unsigned char> &out, const std::vector<unsigned char> &bytes);
void der_put_value(std::vector<unsigned char> &out, int32_t type, void *value);
// The read of a write-only custom stream (a sink): nothing, and 0.
int sink_read(kesta_stream *s, unsigned char *buffer, int32_t n, int32_t *count, kesta_err_ctx *ctx);
std::vector<unsigned char> der_of(int32_t type, void *value);
std::vector<unsigned char> oid_der(const char *text);

// A replacement of the first "%s" in text by value: plain substring work,
// the text is never used as a format.
std::string replace_first_placeholder(const std::string &text, const std::string &value);
// A certificate subject's display name as a PIN prompt carries it (UTF-8):
// the whole name, with characters that would hide or reorder text (a NUL, a
// line break, bidirectional controls) written as visible escapes, since the
// prompt travels as a NUL-terminated text and is shown to the user.
std::string prompt_display_name(const KESTA_PKI_CERT *cert);

}  // namespace kesta::msg
