// Decode -> encode -> decode of every type number. The first input octet
// chooses the type (modulo the number of types), the rest is the encoding.
// A value the library read must write an encoding whose length the length
// functions foretold, that it reads back, and that writes the same octets
// again; its copy writes them too. A failed decode leaves no value.
#include <kesta/asn1.h>

#include "fuzz.h"

namespace {

struct Value {
    int32_t type;
    void *v = nullptr;
    ~Value() { kesta_asn1_value_free(type, v); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    fuzz::Input in(data, size);
    const int32_t type = in.byte() % KESTA_ASN1_TYPE_COUNT;

    kesta_err_ctx *ctx = kesta_err_ctx_new();
    kesta_stream *s = kesta_stream_new_romem(in.data(), in.size(), 0);
    FUZZ_CHECK(ctx && s);
    // The out value starts as something other than NULL, so that a decoder
    // which fails without clearing it is caught; NULL itself has no storage
    // and leaves its out value as it was.
    static char unset;
    Value value{type, type == KESTA_ASN1_TYPE_NULL ? nullptr : &unset};
    int32_t read = 0;
    int rc = kesta_asn1_decode(s, type, &value.v, &read, ctx);
    kesta_stream_free(s);
    kesta_err_ctx_free(ctx);
    if (rc != 1) {
        FUZZ_CHECK(value.v == nullptr);
        return 0;
    }
    FUZZ_CHECK(read > 0 && read <= in.size());

    fuzz::Blob first(kesta_asn1_mem_encode(type, value.v));
    if (!first) return 0;  // some values are readable but not writable (an otherName without value)
    const int32_t length = kesta_asn1_length(type, value.v);
    FUZZ_CHECK(length == -1 || length == first->length);

    Value again{type};
    FUZZ_CHECK(kesta_asn1_mem_decode(first->data, first->length, type, &again.v) == first->length);
    fuzz::Blob second(kesta_asn1_mem_encode(type, again.v));
    FUZZ_CHECK(fuzz::same(first.get(), second.get()));

    if (!value.v) return 0;  // end-of-contents and NULL have no storage, so no copy
    Value copy{type, kesta_asn1_dupobject(type, value.v, nullptr)};
    FUZZ_CHECK(copy.v);
    fuzz::Blob third(kesta_asn1_mem_encode(type, copy.v));
    FUZZ_CHECK(fuzz::same(first.get(), third.get()));
    return 0;
}
