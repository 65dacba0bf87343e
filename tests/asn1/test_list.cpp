// Lists, SEQUENCE OF / SET OF content helpers, the DER SET OF sort (checked
// against the order openssl gives the SETs it generates) and the types
// SEQUENCE OF ANY and SET OF ANY.
#include <algorithm>
#include <random>

#include "asn1_test.h"
#include "codec.h"

using namespace asn1_test;

namespace {

// Decodes DER as a single ANY value and returns nullptr unless the decoder reports that it
// consumed exactly all of the input octets, so trailing bytes count as failure.
kesta_asn1_any *any_from(const Bytes &der)
{
    void *v = nullptr;
    if (kesta_asn1_mem_decode(der.data(), int32_t(der.size()), KESTA_ASN1_TYPE_ANY, &v) != int32_t(der.size()))
        return nullptr;
    return static_cast<kesta_asn1_any *>(v);
}

// Builds a list from hex-encoded ANY elements and wraps it in a Value tagged with type, SET OF ANY
// by default. Because kesta_asn1_list_put returns 0 for a null value, a hex string that fails to
// decode is dropped and not added.
Value list_of(const std::vector<std::string> &hex_elements, int32_t type = KESTA_ASN1_TYPE_SETOF_ANY)
{
    kesta_asn1_list *list = kesta_asn1_list_new();
    for (const auto &h : hex_elements) kesta_asn1_list_put(list, any_from(from_hex(h)));
    return Value(type, list);
}

// Re-encodes each element as ANY, in list order, so tests can compare the order as hex strings.
std::vector<std::string> elements(const Value &list)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < kesta_asn1_list_getsize(list.as<kesta_asn1_list>()); ++i) {
        void *e = nullptr;
        kesta_asn1_list_get(list.as<kesta_asn1_list>(), i, &e);
        out.push_back(to_hex(encode(KESTA_ASN1_TYPE_ANY, e)));
    }
    return out;
}

}  // namespace

// Two slots in the record itself, then an array doubling when full: a list
// of n elements costs O(n) pointer moves in all.
TEST(List, StartsInTheRecordAndGrowsGeometrically)
{
    kesta_asn1_list *list = kesta_asn1_list_new();
    ASSERT_TRUE(list);
    // A fresh list starts with capacity 2, before any put.
    EXPECT_EQ(list->capacity, 2);
    std::vector<kesta_asn1_integer *> values;
    for (int i = 0; i < 33; ++i) {
        values.push_back(kesta_asn1_integer_value(i));
        ASSERT_EQ(kesta_asn1_list_put(list, values.back()), 1);
        // After put number i the count is i+1, and capacity is the smallest power of two that
        // holds it, with a minimum of 2. For example, i=2 gives a count of 3 and capacity 4, and
        // i=32 gives a count of 33 and capacity 64.
        const int32_t expected = i < 2 ? 2 : i < 4 ? 4 : i < 8 ? 8 : i < 16 ? 16 : i < 32 ? 32 : 64;
        EXPECT_EQ(list->capacity, expected) << i;
        // Comparing pointers after each growth checks that moving to a bigger array keeps every
        // stored value and its index.
        for (int j = 0; j <= i; ++j) {  // every element stays in place across growth
            void *v = nullptr;
            ASSERT_EQ(kesta_asn1_list_get(list, j, &v), 1);
            ASSERT_EQ(v, values[size_t(j)]);
        }
    }
    EXPECT_EQ(kesta_asn1_list_getsize(list), 33);
    void *v = nullptr;
    // An index equal to the size, a negative index and a null out-pointer are all rejected with 0.
    EXPECT_EQ(kesta_asn1_list_get(list, 33, &v), 0);
    EXPECT_EQ(kesta_asn1_list_get(list, -1, &v), 0);
    EXPECT_EQ(kesta_asn1_list_get(list, 0, nullptr), 0);
    ASSERT_EQ(kesta_asn1_list_get(list, 32, &v), 1);
    EXPECT_EQ(v, values[32]);
    EXPECT_EQ(kesta_asn1_list_put(list, nullptr), 0);
    EXPECT_EQ(kesta_asn1_list_put(nullptr, values[0]), 0);
    EXPECT_EQ(kesta_asn1_list_getsize(nullptr), 0);

    // Element type NULL releases the list alone: the values stay with their owner.
    kesta_asn1_list_free(list, KESTA_ASN1_TYPE_NULL);
    // Each integer can still be read after the list is freed with element type NULL, and is freed
    // here one by one as an INTEGER.
    for (auto *i : values) {
        int32_t n = -1;
        EXPECT_EQ(kesta_asn1_integer_getlong(i, &n), 1);
        kesta_asn1_value_free(KESTA_ASN1_TYPE_INTEGER, i);
    }
    // Both free functions accept a null list.
    kesta_asn1_list_free(nullptr, KESTA_ASN1_TYPE_INTEGER);
    kesta_asn1_list_free_ex(nullptr, nullptr);
}

TEST(List, ContentHelpers)
{
    kesta_asn1_list *list = kesta_asn1_list_new();
    kesta_asn1_list_put(list, kesta_asn1_integer_value(1));
    kesta_asn1_list_put(list, kesta_asn1_integer_value(300));
    Value owner(KESTA_ASN1_TYPE_NULL, nullptr);
    // The result 7 is the sum of the two element encodings: 020101 is 3 octets and 0202012c is 4.
    // A null list gives -2, not 0.
    EXPECT_EQ(kesta_asn1_list_content_length(list, KESTA_ASN1_TYPE_INTEGER), 7);
    EXPECT_EQ(kesta_asn1_list_content_length(nullptr, KESTA_ASN1_TYPE_INTEGER), -2);
    const kesta_asn1_type_ops *ops = kesta::asn1::ops_of(KESTA_ASN1_TYPE_INTEGER);
    EXPECT_EQ(kesta_asn1_list_content_length_tagged(list, ops->content_length, 40), 9);
    // The _ex variant sums whatever the callback returns for each element.
    EXPECT_EQ(kesta_asn1_list_content_length_ex(list, [](void *v) {
                  return kesta_asn1_length(KESTA_ASN1_TYPE_INTEGER, v);
              }),
              7);

    // Indefinite content: elements then 00 00.
    Stream s(kesta_stream_new_mem(16));
    int32_t n = 0;
    // A length of -1 selects indefinite content, so n is 7 octets of elements plus 2 octets of
    // end-of-contents.
    ASSERT_EQ(kesta_asn1_list_encode_content(s.get(), list, KESTA_ASN1_TYPE_INTEGER, -1, &n, nullptr), 1);
    EXPECT_EQ(n, 9);
    Bytes content = rest(s.get());
    EXPECT_EQ(to_hex(content), "020101" "0202012c" "0000");

    kesta_asn1_list *back = nullptr;
    Stream in = reader(content);
    ASSERT_EQ(kesta_asn1_list_decode_content(in.get(), &back, KESTA_ASN1_TYPE_INTEGER, 0, -1, 0, 1, 2, &n,
                                             nullptr),
              1);
    // Decoding consumes the same 9 octets, end-of-contents included.
    EXPECT_EQ(n, 9);
    EXPECT_EQ(kesta_asn1_list_getsize(back), 2);
    kesta_asn1_list_free(back, KESTA_ASN1_TYPE_INTEGER);

    Errors e;
    Stream again = reader(content);
    EXPECT_EQ(kesta_asn1_list_decode_content(again.get(), &back, KESTA_ASN1_TYPE_INTEGER, 0, -1, 0, 0, 2,
                                             &n, e),
              0);  // elements must be constructed: they are not
    // A failed decode leaves the out-list null.
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(kesta_asn1_list_decode_content(again.get(), &back, KESTA_ASN1_TYPE_INTEGER, 1, -1, 0, 1, 2,
                                             &n, e),
              0);
    EXPECT_EQ(kesta_asn1_list_decode_content(again.get(), &back, KESTA_ASN1_TYPE_INTEGER, 0, -2, 0, 1, 2,
                                             &n, e),
              0);
    // The limit of 5 ends inside the second element, which spans octets 3 to 6.
    Stream over = reader(from_hex("0201010202012c"));
    EXPECT_EQ(kesta_asn1_list_decode_content(over.get(), &back, KESTA_ASN1_TYPE_INTEGER, 0, 5, 0, 1, 2, &n,
                                             e),
              0);
    // Together, the four failing calls above leave exactly these codes, in this order.
    EXPECT_EQ(e.codes(), (std::vector<int32_t>{KESTA_ASN1_ERR_INCORRECT_ITEM, KESTA_ASN1_ERR_PC_BIT,
                                               KESTA_ERR_ARG_RANGE, KESTA_ASN1_ERR_INCORRECT_LENGTH}));
    kesta_asn1_list_free(list, KESTA_ASN1_TYPE_INTEGER);
}

TEST(List, ElementFailuresCarryTheElementCode)
{
    Errors e;
    kesta_asn1_list *list = nullptr;
    // The second INTEGER has zero content octets. The element's own code comes first in the error
    // list, then a code from the list module.
    Stream in = reader(from_hex("020100" "0200"));
    int32_t n = 0;
    EXPECT_EQ(kesta_asn1_list_decode_content(in.get(), &list, KESTA_ASN1_TYPE_INTEGER, 0, 5, 0, 1, 2, &n, e), 0);
    EXPECT_EQ(e.codes(), (std::vector<int32_t>{KESTA_ASN1_ERR_BAD_LENGTH, 0x10210}));
    EXPECT_EQ(e.module(1), "KESTA_ASN1_List");
}

TEST(List, SortOrderOfX690)
{
    // DER orders SET OF elements by their encodings compared as octet strings. The first octets 04
    // < 30 < 31 give this order.
    Value list = list_of({"3103020105", "3000", "040100"});
    ASSERT_EQ(kesta_asn1_list_sort(list.as<kesta_asn1_list>(), KESTA_ASN1_TYPE_ANY), 1);
    EXPECT_EQ(elements(list), (std::vector<std::string>{"040100", "3000", "3103020105"}));

    // Trailing zero octets compare as padding.
    Value pad = list_of({"04020001", "040100"});
    // The two encodings first differ at the second octet, where 01 < 02, so the shorter one sorts
    // first.
    ASSERT_EQ(kesta_asn1_list_sort(pad.as<kesta_asn1_list>(), KESTA_ASN1_TYPE_ANY), 1);
    EXPECT_EQ(elements(pad), (std::vector<std::string>{"040100", "04020001"}));

    EXPECT_EQ(kesta_asn1_list_sort(nullptr, KESTA_ASN1_TYPE_ANY), 0);
    // A negative element type is rejected.
    EXPECT_EQ(kesta_asn1_list_sort(list.as<kesta_asn1_list>(), -1), 0);
    Value one = list_of({"0500"});
    // A single-element list succeeds without the element type being used.
    EXPECT_EQ(kesta_asn1_list_sort(one.as<kesta_asn1_list>(), 208), 1);  // nothing to compare

    // An element that cannot be encoded leaves the list as it was.
    Value broken = list_of({"3000", "0500"});
    // The added ANY cannot be encoded. A successful sort would have moved 0500 ahead of 3000, so
    // 3000 staying first shows the order was kept.
    kesta_asn1_list_put(broken.as<kesta_asn1_list>(), kesta_asn1_any_new(0, 1, 4, 9, nullptr, 0));
    EXPECT_EQ(kesta_asn1_list_sort(broken.as<kesta_asn1_list>(), KESTA_ASN1_TYPE_ANY), 0);
    EXPECT_EQ(elements(broken)[0], "3000");
}

TEST(List, SortMatchesTheSetsOpensslWrites)
{
    // openssl generates SETs in DER order; our sort must give the same octets
    // from any starting order.
    const char *conf =
        "asn1=SET:s\n[s]\n"
        "a=INTEGER:300\nb=OCTETSTRING:x\nc=BOOLEAN:TRUE\nd=SEQUENCE:e\nf=INTEGER:-1\n"
        "g=OCTETSTRING:xy\nh=IMPLICIT:2,INTEGER:1\ni=INTEGER:0\nj=FORMAT:HEX,OCTETSTRING:00\n"
        "k=FORMAT:HEX,OCTETSTRING:0000\nl=NULL\nm=UTF8String:zz\n[e]\n";
    // Generates DER for the SET described in conf using openssl.
    Bytes der = openssl_genconf(conf);
    Decoded set = decode(KESTA_ASN1_TYPE_SETOF_ANY, der);
    ASSERT_EQ(set.rc, 1);
    auto *list = set.value.as<kesta_asn1_list>();
    ASSERT_EQ(kesta_asn1_list_getsize(list), 12);
    // A fixed seed keeps the shuffles the same on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 5; ++round) {
        // The items array is shuffled directly. Sorting swaps only pointers, so the count stays
        // the same.
        std::shuffle(list->items, list->items + list->count, rng);
        ASSERT_EQ(kesta_asn1_list_sort(list, KESTA_ASN1_TYPE_ANY), 1);
        // Encoding keeps list order, as the last test shows, so matching openssl's octets proves
        // the sort produced DER order.
        EXPECT_EQ(encode(KESTA_ASN1_TYPE_SETOF_ANY, list), der);
    }
    // _ex with the ANY writer gives the same order.
    std::shuffle(list->items, list->items + list->count, rng);
    // sort_ex takes the encoder function directly in place of a type code.
    ASSERT_EQ(kesta_asn1_list_sort_ex(list, kesta::asn1::ops_of(KESTA_ASN1_TYPE_ANY)->encode), 1);
    EXPECT_EQ(encode(KESTA_ASN1_TYPE_SETOF_ANY, list), der);
}

TEST(ListOfAny, DecodingCases)
{
    // count and read are checked only on success; otherwise only the presence of code is checked.
    struct Case {
        int32_t type;
        const char *hex;
        int32_t code;  // 0: success
        int32_t count, read;
    } cases[] = {
        {KESTA_ASN1_TYPE_SEQUENCEOF_ANY, "3080040000 00", 0, 1, 6},
        {KESTA_ASN1_TYPE_SEQUENCEOF_ANY, "300404000000", KESTA_ASN1_ERR_EOC_IN_LIST, 0, 0},
        {KESTA_ASN1_TYPE_SEQUENCEOF_ANY_NONEMPTY, "3000", KESTA_ASN1_ERR_INCORRECT_SIZE, 0, 0},
        {KESTA_ASN1_TYPE_SETOF_ANY_NONEMPTY, "31800000", KESTA_ASN1_ERR_INCORRECT_SIZE, 0, 0},
        {KESTA_ASN1_TYPE_SEQUENCEOF_ANY, "3000", 0, 0, 2},
        {KESTA_ASN1_TYPE_SETOF_ANY, "3103020105", 0, 1, 5},
        {KESTA_ASN1_TYPE_SEQUENCEOF_ANY, "3002020105", KESTA_ASN1_ERR_INCORRECT_LENGTH, 0, 0},
        {KESTA_ASN1_TYPE_SEQUENCEOF_ANY, "30030201", 0x10236, 0, 0},
        {KESTA_ASN1_TYPE_SEQUENCEOF_ANY_NONEMPTY, "300305000500", KESTA_ASN1_ERR_INCORRECT_LENGTH, 0, 0},
    };
    for (const Case &c : cases) {
        Errors e;
        Decoded d = decode(c.type, from_hex(c.hex), e);
        if (c.code == 0) {
            ASSERT_EQ(d.rc, 1) << c.hex;
            EXPECT_EQ(kesta_asn1_list_getsize(d.value.as<kesta_asn1_list>()), c.count) << c.hex;
            EXPECT_EQ(d.read, c.read) << c.hex;
        } else {
            EXPECT_EQ(d.rc, 0) << c.hex;
            EXPECT_FALSE(d.value) << c.hex;
            // e.has looks for the code anywhere among the recorded errors. The first code is
            // printed in hex to help diagnose a mismatch.
            EXPECT_TRUE(e.has(c.code)) << c.hex << " first " << std::hex << e.first();
        }
    }
    // Content-level: a length below -1.
    Errors e;
    Stream in = reader(from_hex("00"));
    void *v = nullptr;
    // A content length below -1 yields a single BAD_LENGTH and nothing else.
    EXPECT_EQ(kesta_asn1_decode_content(in.get(), KESTA_ASN1_TYPE_SETOF_ANY, &v, 0, -5, nullptr, e), 0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_BAD_LENGTH});
}

TEST(ListOfAny, EncodingKeepsListOrderAndEmptyLists)
{
    Value empty = list_of({}, KESTA_ASN1_TYPE_SETOF_ANY_NONEMPTY);
    // The non-empty rule is enforced only when decoding, so empty lists still encode as 3100 and
    // 3000.
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_SETOF_ANY_NONEMPTY, empty.get())), "3100");
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_SEQUENCEOF_ANY_NONEMPTY, empty.get())), "3000");
    Value unsorted = list_of({"0500", "0101ff"});
    // Encoding does not sort: 0500 stays ahead of 0101ff even though 01 < 05.
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_SETOF_ANY, unsorted.get())), "31050500" "0101ff");
    // An element of indefinite length makes the whole list indefinite.
    Value open = list_of({"0500", "308005000000"}, KESTA_ASN1_TYPE_SEQUENCEOF_ANY);
    // A length of -1 reports that the encoding is indefinite.
    EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, open.get()), -1);
    // The outer 30 80 is followed by both elements unchanged and then a closing 00 00.
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, open.get())), "30800500308005000000" "0000");
}
