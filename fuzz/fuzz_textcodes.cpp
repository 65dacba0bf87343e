// Hex, Base64 and PEM text. The input read as text by each decoder: what a
// decoder accepts, its encoder writes and the decoder reads back to the same
// octets. The input read as octets: every encoder writes text its decoder
// reads back to them.
#include "fuzz.h"

namespace {

using Decode = int (*)(const char *text, int32_t length, unsigned char **out, int32_t *out_length);
using Encode = int (*)(const unsigned char *bytes, int32_t length, char **out, int32_t *out_length);

int hex_decode(const char *t, int32_t n, unsigned char **o, int32_t *on) { return kesta_hexdecode(0, t, n, o, on); }
int hex_encode(const unsigned char *b, int32_t n, char **o, int32_t *on) { return kesta_hexencode(0, b, n, o, on); }
int hex_encode_lower(const unsigned char *b, int32_t n, char **o, int32_t *on)
{
    return kesta_hexencode(KESTA_HEX_LOWER, b, n, o, on);
}
int b64_decode_lines(const char *t, int32_t n, unsigned char **o, int32_t *on)
{
    return kesta_base64decode(KESTA_BASE64_LINES, t, n, o, on);
}
int b64_decode_strict(const char *t, int32_t n, unsigned char **o, int32_t *on)
{
    return kesta_base64decode(KESTA_BASE64_STRICT, t, n, o, on);
}
int b64_encode_lines(const unsigned char *b, int32_t n, char **o, int32_t *on)
{
    return kesta_base64encode(KESTA_BASE64_LINES, b, n, o, on);
}
int b64_encode_one_line(const unsigned char *b, int32_t n, char **o, int32_t *on)
{
    return kesta_base64encode(KESTA_BASE64_ONE_LINE, b, n, o, on);
}
int pem_decode(const char *t, int32_t n, unsigned char **o, int32_t *on)
{
    return kesta_pemdecode("CERTIFICATE", t, n, o, on);
}
int pem_decode_any(const char *t, int32_t n, unsigned char **o, int32_t *on)
{
    return kesta_pemdecode(nullptr, t, n, o, on);
}
int pem_encode(const unsigned char *b, int32_t n, char **o, int32_t *on)
{
    return kesta_pemencode("CERTIFICATE", b, n, o, on);
}

struct Codec {
    Decode decode;
    Encode encode;
};
const Codec kCodecs[] = {
    {hex_decode, hex_encode},         {hex_decode, hex_encode_lower},         {b64_decode_lines, b64_encode_lines},
    {b64_decode_lines, b64_encode_one_line}, {b64_decode_strict, b64_encode_one_line}, {pem_decode, pem_encode},
    {pem_decode_any, pem_encode},
};

// Octets -> text -> octets.
void encode_then_decode(const Codec &c, const unsigned char *b, int32_t n)
{
    char *text = nullptr;
    int32_t text_n = 0;
    FUZZ_CHECK(c.encode(b, n, &text, &text_n) == 1);
    fuzz::Owned<char> owned_text(text);
    unsigned char *back = nullptr;
    int32_t back_n = 0;
    const int rc = c.decode(text, text_n, &back, &back_n);
    fuzz::Owned<unsigned char> owned_back(back);
    // An empty PEM body or empty Base64 text may read as nothing at all.
    FUZZ_CHECK((rc == 1 && fuzz::same(back, back_n, b, n)) || (n == 0 && back_n == 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    fuzz::Input in(data, size);
    const Codec &c = kCodecs[in.byte() % (sizeof kCodecs / sizeof kCodecs[0])];
    const char *text = reinterpret_cast<const char *>(in.data());
    unsigned char *octets = nullptr;
    int32_t n = 0;
    const int rc = c.decode(text, in.size(), &octets, &n);
    fuzz::Owned<unsigned char> owned(octets);
    if (rc == 1) {
        FUZZ_CHECK(n >= 0);
        encode_then_decode(c, octets, n);
    } else {
        FUZZ_CHECK(octets == nullptr);
    }
    encode_then_decode(c, in.data(), in.size());
    return 0;
}
