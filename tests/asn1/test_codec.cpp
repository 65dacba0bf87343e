// The type table, the error table and the generic codec: identifier and
// length octets, the generic TLV writer and reader, deep copies, memory coding.
#include <cstring>
#include <iterator>
#include <set>

#include "asn1_test.h"
#include "codec.h"
#include "error_messages.h"

using namespace asn1_test;

namespace {

// Types whose operations this part of the library provides.
const int32_t kCoreTypes[] = {
    KESTA_ASN1_TYPE_EOC,  KESTA_ASN1_TYPE_BOOLEAN,        KESTA_ASN1_TYPE_INTEGER,
    KESTA_ASN1_TYPE_NULL, KESTA_ASN1_TYPE_OID,            KESTA_ASN1_TYPE_ENUM,
    KESTA_ASN1_TYPE_ANY,  KESTA_ASN1_TYPE_SEQUENCEOF_ANY, KESTA_ASN1_TYPE_SEQUENCEOF_ANY_NONEMPTY,
    KESTA_ASN1_TYPE_SETOF_ANY, KESTA_ASN1_TYPE_SETOF_ANY_NONEMPTY, KESTA_ASN1_TYPE_RELATIVE_OID,
};

std::string code_text(int32_t code) { return kesta_igetAsn1Error(code); }

// The message a code must carry, from the written-out list; empty for none.
std::string listed_text(int32_t code)
{
    for (const CodeMessage &m : kCodeMessages)
        if (m.code == code) return m.message;
    for (const CodeMessage &m : kOwnCodeMessages)
        if (m.code == code) return m.message;
    return "";
}

}  // namespace

// --- Error table -----------------------------------------------------------

TEST(ErrorTable, EveryTypeHasAnEncodeAndTheNextDecodeMessage)
{
    // Each type number below the count must resolve to a descriptor; a null row fails here before
    // the message checks dereference it.
    for (int32_t t = 0; t < KESTA_ASN1_TYPE_COUNT; ++t) {
        const kesta_asn1_type_descriptor *d = kesta::asn1::descriptor(t);
        ASSERT_NE(d, nullptr) << t;
        // The decode message is looked up at the encode code plus one, so every type's two codes
        // must sit next to each other in the table.
        std::string enc = code_text(d->error_code), dec = code_text(d->error_code + 1);
        // rfind with position 0 is a starts-with test: the encode text must begin with "encode "
        // and the decode text with "decode ".
        EXPECT_EQ(enc.rfind("encode ", 0), 0u) << "type " << t << ": " << enc;
        EXPECT_EQ(dec.rfind("decode ", 0), 0u) << "type " << t << ": " << dec;
        // Both verbs have six letters, so substr(6) drops exactly the verb; for example "encode
        // SEQUENCE OF PolicyInformation fail" leaves " SEQUENCE OF PolicyInformation fail", which
        // the decode text must match.
        EXPECT_EQ(enc.substr(6), dec.substr(6)) << "type " << t;
    }
}

TEST(ErrorTable, PushedEntriesCarryTheirMessage)
{
    // Every code the library can push through a type comes with its text.
    Errors e;
    for (int32_t t = 0; t < KESTA_ASN1_TYPE_COUNT; ++t) {
        kesta_asn1_encode_puterr(e, t, "m", 1);
        kesta_asn1_decode_puterr(e, t, "m", 2);
    }
    auto codes = e.codes();
    // Exactly two entries per type means each puterr call adds one entry, with none merged or
    // dropped, so index i in the messages lines up with codes[i].
    ASSERT_EQ(codes.size(), size_t(2 * KESTA_ASN1_TYPE_COUNT));
    for (size_t i = 0; i < codes.size(); ++i) {
        EXPECT_FALSE(e.message(int32_t(i)).empty()) << std::hex << codes[i];
        // The pushed text must equal the written-out list, so any code a type can report has to
        // appear in kCodeMessages or kOwnCodeMessages.
        EXPECT_EQ(e.message(int32_t(i)), listed_text(codes[i])) << std::hex << codes[i];
    }
}

// The lookup gives each of the 452 listed codes its text letter for letter,
// the codes the list leaves open the library's own wording, and every other
// code the empty text.
TEST(ErrorTable, LookupGivesTheListedMessages)
{
    // Pinning the list size makes an added or lost row fail here, before the range scan can hide
    // it as a matching empty text.
    EXPECT_EQ(std::size(kCodeMessages), 452u);
    // The scan covers 0x10100 through 0x10500 inclusive, 1025 codes; for a code in neither list
    // listed_text gives "", so the library must give "" too.
    for (int32_t code = 0x10100; code <= 0x10500; ++code)
        EXPECT_EQ(code_text(code), listed_text(code)) << std::hex << code;
}

TEST(ErrorTable, LookupOutsideTheRangeIsEmpty)
{
    // 0x10200 and 0x103D4 carry text while their neighbours 0x101FF and 0x103D5 do not, which pins
    // both ends of the table; 0x10000 and -1 lie well outside.
    EXPECT_EQ(code_text(0x10200), "Invalid tagclass");
    EXPECT_EQ(code_text(0x103D4), "decode EnvelopedKeyPair fail");
    EXPECT_EQ(code_text(0x103D5), "");
    EXPECT_EQ(code_text(0x101FF), "");
    EXPECT_EQ(code_text(0x10000), "");
    EXPECT_EQ(code_text(-1), "");
}

TEST(ErrorTable, SharedTextsStayWithDistinctCodes)
{
    // CertificatePolicies and the ESS policies report different codes with one wording.
    int32_t a = kesta::asn1::descriptor(KESTA_ASN1_TYPE_X509CERTPOLICIES)->error_code;
    int32_t b = kesta::asn1::descriptor(KESTA_ASN1_TYPE_ESS_POLICIES)->error_code;
    // The two types share a wording but not a code, so the lookup is keyed by code; a table keyed
    // by message would fold them into one.
    EXPECT_NE(a, b);
    EXPECT_EQ(code_text(a), "encode SEQUENCE OF PolicyInformation fail");
    EXPECT_EQ(code_text(a), code_text(b));
}

TEST(ErrorTable, ConditionCodesHaveMessages)
{
    const int32_t codes[] = {KESTA_ASN1_ERR_INVALID_TAGCLASS, KESTA_ASN1_ERR_BAD_TAGNUMBER,
                             KESTA_ASN1_ERR_TAGNUMBER_TOO_LARGE, KESTA_ASN1_ERR_BAD_LENGTH,
                             KESTA_ASN1_ERR_LENGTH_TOO_LARGE, KESTA_ASN1_ERR_DECODE_EOC,
                             KESTA_ASN1_ERR_NEED_DEFINITE, KESTA_ASN1_ERR_EOC_IN_LIST,
                             KESTA_ASN1_ERR_INCORRECT_ITEM, KESTA_ASN1_ERR_INCORRECT_LENGTH,
                             KESTA_ASN1_ERR_INCORRECT_SIZE, KESTA_ASN1_ERR_PC_BIT,
                             KESTA_ASN1_ERR_UNSUPPORTED_TYPE, KESTA_ASN1_ERR_UNSUPPORTED_ENCODE,
                             KESTA_ASN1_ERR_UNSUPPORTED_DECODE, KESTA_ASN1_ERR_TOO_DEEP,
                             KESTA_ASN1_ERR_BYTES_LEFT, KESTA_ASN1_ERR_BAD_INTEGER,
                             KESTA_ASN1_ERR_ENCODE_IDENTIFIER, KESTA_ASN1_ERR_DECODE_IDENTIFIER,
                             KESTA_ASN1_ERR_ENCODE_LENGTH, KESTA_ASN1_ERR_DECODE_LENGTH,
                             KESTA_ASN1_ERR_ENCODE_EOC_OCTETS, KESTA_ASN1_ERR_DECODE_EOC_OCTETS,
                             KESTA_ASN1_ERR_CALC_LENGTH, KESTA_ASN1_ERR_OID_FORMAT,
                             KESTA_ASN1_ERR_EOC_NOT_VALUE};
    // Each condition code, unlike the per-type codes, is not derived from a descriptor, so each
    // one is checked on its own for a non-empty text.
    for (int32_t c : codes) EXPECT_FALSE(code_text(c).empty()) << std::hex << c;
}

// --- Type table ----------------------------------------------------------------

TEST(TypeTable, CoreTypesAreBuiltAndUniversalTagsMatchTheirForms)
{
    // A null ops table marks a type whose module is absent; each core type must have one.
    for (int32_t t : kCoreTypes) EXPECT_NE(kesta::asn1::ops_of(t), nullptr) << t;
    for (int32_t t = 0; t < KESTA_ASN1_TYPE_COUNT; ++t) {
        const kesta_asn1_type_descriptor *d = kesta::asn1::descriptor(t);
        // Generic coding needs an identifier of the type's own.
        if (!d->own_coding) {
            // Tag 0 and FORM_EITHER are refused for generically coded types because the shared
            // writer must produce one fixed identifier for them.
            EXPECT_GT(d->tag, 0) << t;
            EXPECT_NE(d->form, KESTA_ASN1_FORM_EITHER) << t;
        }
    }
    // The bounds are exclusive at the count and at -1: both give a null descriptor rather than
    // reading past the table.
    EXPECT_EQ(kesta::asn1::descriptor(KESTA_ASN1_TYPE_COUNT), nullptr);
    EXPECT_EQ(kesta::asn1::descriptor(-1), nullptr);
}

TEST(TypeTable, RowsWithoutOperationsRefuseEverything)
{
    // A type whose module is not built yet refuses every operation; the
    // property holds for whichever rows are still empty.
    static const unsigned char kSeq[] = {0x30, 0x00};
    for (int32_t t = 0; t < KESTA_ASN1_TYPE_COUNT; ++t) {
        // Only rows without an ops table are probed; for a fully built table the loop body never
        // runs.
        if (kesta::asn1::ops_of(t)) continue;
        Errors e;
        Stream out(kesta_stream_new_mem(16));
        int dummy = 0;
        EXPECT_EQ(kesta_asn1_encode(out.get(), t, &dummy, nullptr, e), 0);
        EXPECT_EQ(e.first(), KESTA_ASN1_ERR_UNSUPPORTED_ENCODE) << t;
        EXPECT_EQ(kesta_asn1_encode_content(out.get(), t, &dummy, 0, nullptr, e), 0);
        // -2 is the length functions' failure value, distinct from any real length, including the
        // -1 that stands for an indefinite length in the length writer.
        EXPECT_EQ(kesta_asn1_length(t, &dummy), -2);
        EXPECT_EQ(kesta_asn1_content_length(t, &dummy), -2);
        e.clear();
        void *v = nullptr;
        // The memory decoder reports failure as -1, not 0, because on success it returns a byte
        // count.
        EXPECT_EQ(kesta_asn1_mem_decode(kSeq, 2, t, &v), -1);
        Stream in(kesta_stream_new_romem(kSeq, 2, 0));
        EXPECT_EQ(kesta_asn1_decode(in.get(), t, &v, nullptr, e), 0);
        EXPECT_EQ(e.first(), KESTA_ASN1_ERR_UNSUPPORTED_DECODE) << t;
        // The refused decode must leave the out value null, not a half-built value.
        EXPECT_EQ(v, nullptr);
        kesta_asn1_value_free(t, &dummy);  // does nothing
        // None of the refused encodes may write anything to the output stream.
        EXPECT_EQ(rest(out.get()).size(), 0u);
    }
}

TEST(TypeTable, UnknownTypeNumbers)
{
    Errors e;
    Stream s(kesta_stream_new_mem(16));
    int dummy = 0;
    // Type 208 is unknown to the table here, which gives a different code from a known row without
    // operations.
    EXPECT_EQ(kesta_asn1_encode(s.get(), 208, &dummy, nullptr, e), 0);
    // A single UNSUPPORTED_TYPE entry, not UNSUPPORTED_ENCODE, tells the two refusals apart; the
    // entry is filed under the module name "KESTA_ASN1".
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_UNSUPPORTED_TYPE});
    EXPECT_EQ(e.module(0), "KESTA_ASN1");
    EXPECT_EQ(rest(s.get()).size(), 0u);
    EXPECT_EQ(kesta_asn1_length(208, &dummy), -2);
    // A negative type number is refused the same way as one past the table.
    EXPECT_EQ(kesta_asn1_content_length(-1, &dummy), -2);
    void *v = nullptr;
    EXPECT_EQ(kesta_asn1_decode(s.get(), 208, &v, nullptr, e), 0);
    EXPECT_EQ(kesta_asn1_encode_content(s.get(), 208, &dummy, 0, nullptr, e), 0);
    EXPECT_EQ(kesta_asn1_decode_content(s.get(), 208, &v, 1, 0, nullptr, e), 0);
    kesta_asn1_value_free(208, &dummy);
    // The earlier refusals left entries behind; clearing them lets the next check see only what
    // the puterr calls push.
    e.clear();
    kesta_asn1_encode_puterr(e, 208, "x", 1);
    kesta_asn1_decode_puterr(e, -5, "x", 1);
    // puterr with an unknown or negative type cannot reach a descriptor's code, so it records
    // UNSUPPORTED_TYPE in its place.
    EXPECT_EQ(e.codes(), (std::vector<int32_t>{KESTA_ASN1_ERR_UNSUPPORTED_TYPE, KESTA_ASN1_ERR_UNSUPPORTED_TYPE}));
}

TEST(TypeTable, RefusingContentOperations)
{
    Errors e;
    Stream s = reader(from_hex("020105"));
    void *v = nullptr;
    // ANY has an ops table, yet its content decoder refuses, reporting UNSUPPORTED_DECODE rather
    // than UNSUPPORTED_TYPE.
    EXPECT_EQ(kesta_asn1_decode_content(s.get(), KESTA_ASN1_TYPE_ANY, &v, 1, 3, nullptr, e), 0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_UNSUPPORTED_DECODE});
}

// --- Identifier and length octets ----------------------------------------------

TEST(Identifier, WrittenInLowAndHighTagForm)
{
    // cls holds the class in the top two bits of the identifier octet; any non-zero primitive
    // counts as primitive, as the case with 5 shows, and the reader returns it as 1.
    struct Case {
        int cls, primitive;
        int32_t tag;
        const char *hex;
    } cases[] = {
        {0x00, 1, 30, "1e"},       {0x00, 1, 31, "1f1f"},       {0x00, 1, 128, "1f8100"},
        {0x80, 0, 0, "a0"},        {0x40, 1, 1000, "5f8768"},   {0xC0, 0, 16383, "ffff7f"},
        {0x80, 1, 16384, "9f818000"}, {0x00, 5, 2, "02"},       {0x80, 1, INT32_MAX, "9f87ffffff7f"},
    };
    for (const Case &c : cases) {
        Stream s(kesta_stream_new_mem(8));
        int32_t n = 0;
        ASSERT_EQ(kesta_asn1_encode_identifier(s.get(), c.cls, c.primitive, c.tag, &n, nullptr), 1);
        Bytes out = rest(s.get());
        EXPECT_EQ(to_hex(out), c.hex) << c.tag;
        EXPECT_EQ(n, int32_t(out.size()));
        // identifier_length predicts the written byte count from the tag alone, so sizes can be
        // computed without writing.
        EXPECT_EQ(kesta_asn1_identifier_length(c.tag), n);
        // and read back
        Stream in = reader(out);
        int cls = -1, prim = -1;
        int32_t tag = -1, read = 0;
        ASSERT_EQ(kesta_asn1_decode_identifier(in.get(), &cls, &prim, &tag, &read, nullptr), 1);
        EXPECT_EQ(cls, c.cls);
        // The reader normalizes the primitive flag to 0 or 1, so the case with 5 compares against
        // 1.
        EXPECT_EQ(prim, c.primitive ? 1 : 0);
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(read, n);
    }
    EXPECT_EQ(kesta_asn1_identifier_length(-1), -2);
}

TEST(Identifier, WriterRefusals)
{
    Errors e;
    Stream s(kesta_stream_new_mem(8));
    // 0x20 is not one of the four class values 0x00, 0x40, 0x80 and 0xC0, so it is refused as a
    // class.
    EXPECT_EQ(kesta_asn1_encode_identifier(s.get(), 0x20, 1, 1, nullptr, e), 0);
    EXPECT_EQ(kesta_asn1_encode_identifier(s.get(), 0, 1, -1, nullptr, e), 0);
    EXPECT_EQ(kesta_asn1_encode_identifier(nullptr, 0, 1, 1, nullptr, e), 0);
    // The entries come in call order, and the null stream reports the generic ARG_MISSING rather
    // than an ASN.1 code.
    EXPECT_EQ(e.codes(), (std::vector<int32_t>{KESTA_ASN1_ERR_INVALID_TAGCLASS, KESTA_ASN1_ERR_BAD_TAGNUMBER,
                                               KESTA_ERR_ARG_MISSING}));
    // No refused call may leave partial octets in the stream.
    EXPECT_EQ(rest(s.get()).size(), 0u);
}

TEST(Identifier, ReaderCases)
{
    // A code of 0 marks success; -1 marks a failure that comes from the stream and pushes no
    // entry; a positive value is the single expected entry.
    struct Case {
        const char *hex;
        int32_t code;  // 0: success
        int32_t tag, read;
    } cases[] = {
        {"1f1e", KESTA_ASN1_ERR_BAD_TAGNUMBER, 0, 0},
        {"1f801f", 0, 31, 3},                     // a leading 0x80 digit is accepted
        {"1f8880808000", KESTA_ASN1_ERR_TAGNUMBER_TOO_LARGE, 0, 0},  // would reach 2^31
        {"1f87ffffff7f", 0, INT32_MAX, 6},
        {"1f", -1, 0, 0},                         // input ends: the stream's failure, no entry
    };
    for (const Case &c : cases) {
        Errors e;
        Stream in = reader(from_hex(c.hex));
        int cls = 0, prim = 0;
        int32_t tag = 0, read = 0;
        int rc = kesta_asn1_decode_identifier(in.get(), &cls, &prim, &tag, &read, e);
        if (c.code == 0) {
            EXPECT_EQ(rc, 1) << c.hex;
            EXPECT_EQ(tag, c.tag) << c.hex;
            EXPECT_EQ(read, c.read) << c.hex;
        } else {
            EXPECT_EQ(rc, 0) << c.hex;
            if (c.code > 0) EXPECT_EQ(e.codes(), std::vector<int32_t>{c.code}) << c.hex;
            else EXPECT_TRUE(e.codes().empty()) << c.hex;
        }
    }
    Errors e;
    Stream in = reader(from_hex("02"));
    int cls = 0;
    int32_t tag = 0;
    // A null out pointer is refused with ARG_MISSING before any reading takes place.
    EXPECT_EQ(kesta_asn1_decode_identifier(in.get(), &cls, nullptr, &tag, nullptr, e), 0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ERR_ARG_MISSING});
}

TEST(Length, WrittenShortest)
{
    struct Case {
        int32_t length;
        const char *hex;
    } cases[] = {{0, "00"},          {127, "7f"},        {128, "8180"},       {255, "81ff"},
                 {256, "820100"},    {65536, "83010000"}, {INT32_MAX, "847fffffff"}, {-1, "80"}};
    for (const Case &c : cases) {
        Stream s(kesta_stream_new_mem(8));
        int32_t n = 0;
        ASSERT_EQ(kesta_asn1_encode_length(s.get(), c.length, &n, nullptr), 1);
        EXPECT_EQ(to_hex(rest(s.get())), c.hex);
        // length_length must agree with what the writer produced, so callers can size the outer
        // lengths first.
        EXPECT_EQ(kesta_asn1_length_length(c.length), n);
    }
    EXPECT_EQ(kesta_asn1_length_length(-2), -2);
    Errors e;
    Stream s(kesta_stream_new_mem(8));
    // -2 is neither a length nor the indefinite marker, so the writer refuses it with BAD_LENGTH.
    EXPECT_EQ(kesta_asn1_encode_length(s.get(), -2, nullptr, e), 0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_BAD_LENGTH});
}

TEST(Length, ReaderAcceptsBer)
{
    struct Case {
        const char *hex;
        int32_t code, length, read;
    } cases[] = {
        {"8480000000", KESTA_ASN1_ERR_LENGTH_TOO_LARGE, 0, 0},
        {"85007fffffff", 0, INT32_MAX, 6},
        {"ff", KESTA_ASN1_ERR_BAD_LENGTH, 0, 0},
        {"8105", 0, 5, 2},
        {"80", 0, -1, 1},
        {"8200ff", 0, 255, 3},
        {"820001", 0, 1, 3},
    };
    for (const Case &c : cases) {
        Errors e;
        Stream in = reader(from_hex(c.hex));
        int32_t length = 0, read = 0;
        int rc = kesta_asn1_decode_length(in.get(), &length, &read, e);
        if (c.code == 0) {
            EXPECT_EQ(rc, 1) << c.hex;
            EXPECT_EQ(length, c.length) << c.hex;
            EXPECT_EQ(read, c.read) << c.hex;
        } else {
            EXPECT_EQ(rc, 0) << c.hex;
            EXPECT_EQ(e.codes(), std::vector<int32_t>{c.code}) << c.hex;
        }
    }
}

TEST(Length, CopyingReadersKeepTheOctets)
{
    // 3f is class 0, constructed, high form; the digits 81 00 give tag 128, and 82 00 ff gives
    // length 255 in a non-minimal form.
    Stream in = reader(from_hex("3f81008200ff"));
    Stream copy(kesta_stream_new_mem(8));
    int cls = 0, prim = 0;
    int32_t tag = 0, len = 0, n = 0;
    ASSERT_EQ(kesta_asn1_read_identifier(in.get(), &cls, &prim, &tag, &n, copy.get(), nullptr), 1);
    ASSERT_EQ(kesta_asn1_read_length(in.get(), &len, &n, copy.get(), nullptr), 1);
    // The copy stream receives every consumed octet as read, non-minimal length included, so a
    // caller can keep the original bytes.
    EXPECT_EQ(to_hex(rest(copy.get())), "3f81008200ff");
    EXPECT_EQ(tag, 128);
    EXPECT_EQ(len, 255);
}

// --- End-of-contents ---------------------------------------------------------

TEST(EndOfContents, Type0)
{
    // EOC needs no value, so a null value pointer encodes the two zero octets.
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_EOC, nullptr)), "0000");
    EXPECT_EQ(kesta_asn1_length(KESTA_ASN1_TYPE_EOC, nullptr), 2);
    EXPECT_EQ(kesta_asn1_content_length(KESTA_ASN1_TYPE_EOC, nullptr), 0);
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_EOC, from_hex("0000")).read, 2);
    Errors e;
    // 00 01 is an end-of-contents identifier with a non-zero length, which the EOC decoder
    // rejects.
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_EOC, from_hex("0001"), e).rc, 0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_DECODE_EOC});
    e.clear();
    Stream in = reader(from_hex("01"));
    // The EOC length reader accepts only a zero length octet; 01 fails.
    EXPECT_EQ(kesta_asn1_decode_eoc_length(in.get(), nullptr, e), 0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_DECODE_EOC});
    e.clear();
    Stream out(kesta_stream_new_mem(8));
    EXPECT_EQ(kesta_asn1_encode_content(out.get(), KESTA_ASN1_TYPE_EOC, nullptr, 1, nullptr, e), 0);
    void *v = nullptr;
    EXPECT_EQ(kesta_asn1_decode_content(out.get(), KESTA_ASN1_TYPE_EOC, &v, 0, 0, nullptr, e), 0);
    EXPECT_EQ(kesta_asn1_decode_content(out.get(), KESTA_ASN1_TYPE_EOC, &v, 1, 2, nullptr, e), 0);
    // The entries follow call order, as the EOC content operations shown reject a length of 1, a
    // non-primitive flag and a content length of 2.
    EXPECT_EQ(e.codes(), (std::vector<int32_t>{KESTA_ASN1_ERR_BAD_LENGTH, KESTA_ASN1_ERR_PC_BIT,
                                               KESTA_ASN1_ERR_BAD_LENGTH}));
}

// --- Generic TLV -------------------------------------------------------------

TEST(GenericCodec, SequenceTypeIdentifierChecks)
{
    Errors e;
    // 0x31 is the universal SET identifier, so a SEQUENCE OF decoder sees the wrong item.
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, from_hex("3100"), e).rc, 0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_INCORRECT_ITEM});
    e.clear();
    // 0x10 carries the SEQUENCE tag without the constructed bit, so the error is the PC bit, not
    // the tag.
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, from_hex("1000"), e).rc, 0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_PC_BIT});
    e.clear();
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, from_hex(""), e).rc, 0);
    // Empty input gives a DECODE_IDENTIFIER entry from the generic reader, whereas the bare
    // identifier reader pushes none when its input ends.
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_DECODE_IDENTIFIER});
    e.clear();
    EXPECT_EQ(decode(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, from_hex("30ff"), e).rc, 0);
    // The length reader's own entry comes first and the generic reader's wrapper follows it,
    // innermost first.
    EXPECT_EQ(e.codes(), (std::vector<int32_t>{KESTA_ASN1_ERR_BAD_LENGTH, KESTA_ASN1_ERR_DECODE_LENGTH}));
}

TEST(GenericCodec, IndefiniteLengthAndTrailingBytes)
{
    // 30 80 opens an indefinite-length SEQUENCE holding 02 01 05, closed by 00 00; the trailing ff
    // lies outside the value.
    Bytes in = from_hex("30800201050000" "ff");
    Stream s = reader(in);
    void *v = nullptr;
    int32_t read = 0;
    ASSERT_EQ(kesta_asn1_decode(s.get(), KESTA_ASN1_TYPE_SEQUENCEOF_ANY, &v, &read, nullptr), 1);
    Value list(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, v);
    // Seven octets are consumed, end-of-contents included, and the decoder stops there, leaving ff
    // on the stream.
    EXPECT_EQ(read, 7);
    EXPECT_EQ(to_hex(rest(s.get())), "ff");
    EXPECT_EQ(kesta_asn1_list_getsize(list.as<kesta_asn1_list>()), 1);
    // Re-encoding always writes a definite length, so the indefinite input comes back as DER 30 03
    // 02 01 05.
    EXPECT_EQ(to_hex(encode(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, list.get())), "3003020105");
}

TEST(GenericCodec, FailingContentsAndFailingLengths)
{
    // A list element that cannot give its length makes the content length -2.
    kesta_asn1_list *list = kesta_asn1_list_new();
    auto *broken = kesta_asn1_any_new(0, 1, 4, 5, from_hex("01").data(), 1);
    ASSERT_TRUE(broken);
    // content length 5 with one byte: encodable length, failing encoding
    ASSERT_EQ(kesta_asn1_list_put(list, broken), 1);
    Value v(KESTA_ASN1_TYPE_SEQUENCEOF_ANY, list);
    Errors e;
    Stream s(kesta_stream_new_mem(8));
    EXPECT_EQ(kesta_asn1_encode(s.get(), KESTA_ASN1_TYPE_SEQUENCEOF_ANY, list, nullptr, e), 0);
    // has() is used rather than an exact list, since the list layer may push its own entries
    // around the ANY failure.
    EXPECT_TRUE(e.has(0x10235));  // encode any fail
    e.clear();
    Stream t(kesta_stream_new_mem(8));
    // The content-length callback returns -2, so the TLV writer refuses before writing anything,
    // as the empty stream confirms.
    EXPECT_EQ(kesta_asn1_encode_tlv(t.get(), kesta::asn1::ops_of(KESTA_ASN1_TYPE_SEQUENCEOF_ANY)->encode_content,
                                    [](void *) { return int32_t(-2); }, list, 0, 0, 16, nullptr, e),
              0);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ASN1_ERR_INCORRECT_LENGTH});
    EXPECT_EQ(rest(t.get()).size(), 0u);
}

// A failed decode never leaves the caller's old pointer in the out value,
// whatever the type and wherever the decoder fails (NULL, which has no value,
// leaves it alone).
TEST(GenericCodec, FailedDecodeEmptiesTheOutValue)
{
    int sentinel = 0;
    // The inputs are a truncated TLV whose length 5 exceeds its one content byte, a high-form
    // identifier cut off after its first octet, and no bytes at all.
    const Bytes inputs[] = {from_hex("070500"), from_hex("ff"), {}};
    for (int32_t type = 0; type <= 208; ++type) {
        for (const Bytes &in : inputs) {
            SCOPED_TRACE(std::to_string(type) + " " + to_hex(in));
            Stream s = reader(in);
            // The sentinel address stands in for a stale caller pointer that a failed decode must
            // overwrite with null.
            void *v = &sentinel;
            EXPECT_EQ(kesta_asn1_decode(s.get(), type, &v, nullptr, nullptr), 0);
            EXPECT_EQ(v, type == KESTA_ASN1_TYPE_NULL ? &sentinel : nullptr);
            Stream c = reader(in);
            v = &sentinel;
            EXPECT_EQ(kesta_asn1_decode_content(c.get(), type, &v, 1, 5, nullptr, nullptr), 0);
            EXPECT_EQ(v, type == KESTA_ASN1_TYPE_NULL ? &sentinel : nullptr);
            // Empty input is skipped for the memory decoder; its refusal of a zero length is
            // checked in MemoryCoding.
            if (in.empty()) continue;
            v = &sentinel;
            EXPECT_EQ(kesta_asn1_mem_decode(in.data(), int32_t(in.size()), type, &v), -1);
            EXPECT_EQ(v, type == KESTA_ASN1_TYPE_NULL ? &sentinel : nullptr);
        }
    }
    // The generic TLV reader, with a content reader that is never reached.
    Stream s = reader(from_hex("0a0100"));
    void *v = &sentinel;
    // 0a is universal tag 10, but the call expects class 0, primitive, tag 1, so the identifier
    // check fails before the BOOLEAN content reader runs.
    EXPECT_EQ(kesta_asn1_decode_tlv(s.get(), kesta::asn1::ops_of(KESTA_ASN1_TYPE_BOOLEAN)->decode_content, &v, 0, 1,
                                    1, nullptr, nullptr),
              0);
    EXPECT_EQ(v, nullptr);
}

TEST(GenericCodec, TaggedHelpers)
{
    // [5] IMPLICIT INTEGER 5 through the shared helpers.
    Value five(KESTA_ASN1_TYPE_INTEGER, kesta_asn1_integer_value(5));
    const kesta_asn1_type_ops *ops = kesta::asn1::ops_of(KESTA_ASN1_TYPE_INTEGER);
    Stream s(kesta_stream_new_mem(8));
    int32_t n = 0;
    // Class 0x80 with tag 5, primitive, gives identifier 0x85, then length 01 and content 05:
    // three octets.
    ASSERT_EQ(kesta_asn1_encode_tlv(s.get(), ops->encode_content, ops->content_length, five.get(), 0x80,
                                    KESTA_ASN1_FORM_PRIMITIVE, 5, &n, nullptr),
              1);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(kesta_asn1_tlv_length(ops->content_length, 5, five.get()), 3);
    // Tag 31 no longer fits the low form, so the identifier takes two octets and the total becomes
    // 4.
    EXPECT_EQ(kesta_asn1_tlv_length(ops->content_length, 31, five.get()), 4);
    Bytes der = rest(s.get());
    EXPECT_EQ(to_hex(der), "850105");
    Stream in = reader(der);
    void *v = nullptr;
    int32_t read = 0;
    Errors e;
    ASSERT_EQ(kesta_asn1_decode_tlv(in.get(), ops->decode_content, &v, 0x80, 1, 5, &read, e), 1);
    Value back(KESTA_ASN1_TYPE_INTEGER, v);
    EXPECT_EQ(read, 3);
    Stream again = reader(der);
    // The expected tag 6 differs from the encoded 5, giving INCORRECT_ITEM.
    EXPECT_EQ(kesta_asn1_decode_tlv(again.get(), ops->decode_content, &v, 0x80, 1, 6, &read, e), 0);
    // A null content reader is refused with ARG_MISSING.
    EXPECT_EQ(kesta_asn1_decode_tlv(again.get(), nullptr, &v, 0x80, 1, 5, &read, e), 0);
    EXPECT_EQ(e.codes(), (std::vector<int32_t>{KESTA_ASN1_ERR_INCORRECT_ITEM, KESTA_ERR_ARG_MISSING}));
}

TEST(GenericCodec, DeepCopy)
{
    Value oid(KESTA_ASN1_TYPE_OID, kesta_asn1_oid_new("1.2.840.113549.1.1.11"));
    Value copy(KESTA_ASN1_TYPE_OID, kesta_asn1_dupobject(KESTA_ASN1_TYPE_OID, oid.get(), nullptr));
    ASSERT_TRUE(copy);
    // The copy must be a distinct object with an equal value, not the same pointer returned.
    EXPECT_NE(copy.get(), oid.get());
    EXPECT_STREQ(kesta_asn1_oid_getstring(copy.as<kesta_asn1_oid>()), "1.2.840.113549.1.1.11");
    Errors e;
    // A null source gives ARG_MISSING and a null result.
    EXPECT_EQ(kesta_asn1_dupobject(KESTA_ASN1_TYPE_OID, nullptr, e), nullptr);
    EXPECT_EQ(e.codes(), std::vector<int32_t>{KESTA_ERR_ARG_MISSING});
    e.clear();
    // An ANY whose declared content length disagrees with its bytes cannot be copied.
    Value bad(KESTA_ASN1_TYPE_ANY, kesta_asn1_any_new(0, 1, 4, 3, from_hex("0102").data(), 2));
    EXPECT_EQ(kesta_asn1_dupobject(KESTA_ASN1_TYPE_ANY, bad.get(), e), nullptr);
    // The copy fails with the same ANY encode code seen in FailingContentsAndFailingLengths, here
    // as the last entry.
    EXPECT_EQ(e.codes().back(), 0x10235);
}

TEST(MemoryCoding, EncodeAndDecode)
{
    kesta_data_blob *blob = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_NULL, nullptr);
    ASSERT_TRUE(blob);
    // NULL has no value, so a null pointer encodes 05 00.
    EXPECT_EQ(to_hex(Bytes(blob->data, blob->data + blob->length)), "0500");
    kesta_data_blob_free(blob);
    // An unknown type gives no blob at all.
    EXPECT_EQ(kesta_asn1_mem_encode(208, nullptr), nullptr);

    Bytes two = from_hex("05000500");
    void *v = nullptr;
    // The return value is the number of bytes consumed, 2, so the second NULL in the buffer is
    // ignored rather than refused as leftover input.
    EXPECT_EQ(kesta_asn1_mem_decode(two.data(), 4, KESTA_ASN1_TYPE_NULL, &v), 2);
    EXPECT_EQ(kesta_asn1_mem_decode(two.data(), 0, KESTA_ASN1_TYPE_NULL, &v), -1);
    EXPECT_EQ(kesta_asn1_mem_decode(nullptr, 4, KESTA_ASN1_TYPE_NULL, &v), -1);
    EXPECT_EQ(kesta_asn1_mem_decode(two.data(), 4, KESTA_ASN1_TYPE_NULL, nullptr), -1);
    // 05 00 is a NULL, not a BOOLEAN, so decoding it as a BOOLEAN fails.
    EXPECT_EQ(kesta_asn1_mem_decode(two.data(), 4, KESTA_ASN1_TYPE_BOOLEAN, &v), -1);
    Bytes b = from_hex("0101ff");
    v = nullptr;
    // 01 01 ff is a BOOLEAN of one content byte; all three octets are consumed, and 0xff reads as
    // true.
    ASSERT_EQ(kesta_asn1_mem_decode(b.data(), 3, KESTA_ASN1_TYPE_BOOLEAN, &v), 3);
    Value t(KESTA_ASN1_TYPE_BOOLEAN, v);
    EXPECT_EQ(kesta_asn1_boolean_istrue(t.as<kesta_asn1_boolean>()), 1);
}

// The version banner only has to be a non-empty string.
TEST(Version, Banner) { EXPECT_STRNE(kesta_asn1_version(), ""); }
