// Every row of the type table has its operations: no type refuses encoding
// or decoding any longer. Generic rows need the content functions, rows of
// their own coding the whole-value writer and reader (their content decoder
// may stay a refusal, as a CHOICE has no content of its own). The one
// exception is the character-string container (type 8), whose tag the
// enclosing structure decides: it is written and read through its content
// operations only, and refuses whole-value coding.
#include "asn1_test.h"
#include "codec.h"

TEST(TypeRows, EveryRowHasTheOperationsOfItsKind)
{
    std::vector<int32_t> missing;
    for (int32_t t = 0; t < KESTA_ASN1_TYPE_COUNT; ++t) {
        const kesta_asn1_type_descriptor *d = kesta::asn1::descriptor(t);
        ASSERT_TRUE(d);
        const kesta_asn1_type_ops *o = d->ops;
        bool complete = o && o->free &&
                        (d->own_coding ? o->encode && o->decode && (o->length || o->content_length)
                                       : o->content_length && o->encode_content && o->decode_content);
        if (!complete) missing.push_back(t);
    }
    EXPECT_EQ(missing, std::vector<int32_t>{KESTA_ASN1_TYPE_STRING});
}
