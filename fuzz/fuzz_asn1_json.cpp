// DER <-> JSON. First input octet even: the rest is DER; its rendering must
// be written back, the written DER rendered again, and that rendering write
// the same DER (the JSON text of a rendering reads back to the same DER
// too). Odd: the rest is JSON text; what it describes, when written, is one
// TLV, and its rendering writes the same DER again.
#include <kesta/asn1.h>

#include "fuzz.h"

namespace {

struct JsonFree {
    void operator()(kesta_json *j) const { kesta_json_free(j); }
};
using Json = std::unique_ptr<kesta_json, JsonFree>;

void der_in(const unsigned char *der, int32_t length)
{
    Json rendered(kesta_asn1_tojson(der, length));
    if (!rendered) return;
    fuzz::Blob written(kesta_asn1_encodejson(rendered.get()));
    FUZZ_CHECK(written);
    void *any = nullptr;
    FUZZ_CHECK(kesta_asn1_mem_decode(written->data, written->length, KESTA_ASN1_TYPE_ANY, &any) == written->length);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_ANY, any);

    Json again(kesta_asn1_tojson(written->data, written->length));
    FUZZ_CHECK(again);
    fuzz::Blob rewritten(kesta_asn1_encodejson(again.get()));
    FUZZ_CHECK(fuzz::same(written.get(), rewritten.get()));

    fuzz::Owned<char> text(kesta_json_encode(rendered.get(), 0));
    FUZZ_CHECK(text);
    Json parsed(kesta_json_decode(text.get(), -1));
    FUZZ_CHECK(parsed);
    fuzz::Blob from_text(kesta_asn1_encodejson(parsed.get()));
    FUZZ_CHECK(fuzz::same(written.get(), from_text.get()));
}

void json_in(const unsigned char *text, int32_t length)
{
    Json node(kesta_json_decode(reinterpret_cast<const char *>(text), length));
    if (!node) return;
    fuzz::Blob written(kesta_asn1_encodejson(node.get()));
    if (!written) return;
    void *any = nullptr;
    FUZZ_CHECK(kesta_asn1_mem_decode(written->data, written->length, KESTA_ASN1_TYPE_ANY, &any) == written->length);
    kesta_asn1_value_free(KESTA_ASN1_TYPE_ANY, any);
    // A node may hold a TLV too deep to render; what renders, writes the same.
    Json rendered(kesta_asn1_tojson(written->data, written->length));
    if (!rendered) return;
    fuzz::Blob rewritten(kesta_asn1_encodejson(rendered.get()));
    FUZZ_CHECK(fuzz::same(written.get(), rewritten.get()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 20)) return 0;
    fuzz::Input in(data, size);
    if (in.byte() & 1)
        json_in(in.data(), in.size());
    else
        der_in(in.data(), in.size());
    return 0;
}
