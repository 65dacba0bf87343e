// JSON rendering of DER and DER from JSON: the vocabulary on small values,
// refusals, BER and other non-DER forms shown by value, the nesting
// limit in both directions, and round trips over every certificate, CRL
// and CMS message of the vector corpus and of files made by openssl, with
// the tree's shape checked against `openssl asn1parse` and its values
// against Python's cryptography.
#include "asn1_test.h"

#include <algorithm>
#include <cctype>
#include <dirent.h>
#include <functional>
#include <map>
#include <sstream>

using namespace asn1_test;

namespace {

// Deleter that lets std::unique_ptr release library trees through kesta_json_free, so every
// rendering and decoded node in these tests is freed when it leaves scope, also when an ASSERT
// returns early from a test.
struct JsonFree {
    void operator()(kesta_json *j) const { kesta_json_free(j); }
};
using Json = std::unique_ptr<kesta_json, JsonFree>;

// Renders a DER or BER buffer into a JSON tree; a null Json means the library refused the input,
// which the refusal tests check through its boolean conversion.
Json render(const Bytes &der) { return Json(kesta_asn1_tojson(der.data(), int32_t(der.size()))); }

// Serializes a tree to JSON text with flags 0 and copies it into an owned string; a null result
// becomes the empty string, so a failed serialization shows up as a text mismatch with a readable
// message.
std::string text_of(const kesta_json *j)
{
    char *t = kesta_json_encode(j, 0);
    std::string s = t ? t : "";
    // Released only after its characters were copied into s above.
    kesta_free(t);
    return s;
}

// The encoding a node describes, and whether there was one.
struct Encoded {
    // ok separates a refusal from a successful encoding; der stays empty when ok is false, so a
    // refusal can never compare equal to a real encoding.
    bool ok = false;
    Bytes der;
};

// Asks the library for the DER a node describes and copies the blob's length octets into an owned
// vector, so the blob can be freed at once; a null blob is a refusal and leaves ok false.
Encoded encode_json(const kesta_json *node)
{
    Encoded e;
    kesta_data_blob *blob = kesta_asn1_encodejson(node);
    if (!blob) return e;
    e.ok = true;
    e.der.assign(blob->data, blob->data + blob->length);
    kesta_data_blob_free(blob);
    return e;
}

// Declared ahead because text_round_trip below calls it before its definition.
Encoded encode_text(const std::string &json);

// The same through JSON text, as an application would store the tree.
::testing::AssertionResult text_round_trip(const kesta_json *tree, const Bytes &der)
{
    // Serializes the tree, parses the text back and encodes that, so anything lost between the
    // tree and its stored text shows up as a mismatch against the original octets.
    std::string text = text_of(tree);
    Encoded back = encode_text(text);
    // Only the first 300 characters go into the message, which keeps failures on large
    // certificates readable.
    if (!back.ok || back.der != der) return ::testing::AssertionFailure() << "text " << text.substr(0, 300);
    return ::testing::AssertionSuccess();
}

Encoded encode_text(const std::string &json)
{
    Json node(kesta_json_decode(json.c_str(), -1));
    // EXPECT rather than ASSERT, since a gtest ASSERT cannot return from a function with a value;
    // a failed parse leaves node null, and encode_json then reports ok false because the encoder
    // refuses a null node (checked in JsonEncode.Nodes).
    EXPECT_TRUE(node) << json;
    return encode_json(node.get());
}

// encodejson(tojson(der)) == der; the message tells where it broke. The
// rendering is handed out through *rendered when asked for.
::testing::AssertionResult round_trip(const Bytes &der, Json *rendered = nullptr)
{
    // The tree stays local so it is freed on every failure path; it is moved out through rendered
    // only after all three checks passed, so a caller's Json stays empty on failure.
    Json tree = render(der);
    if (!tree) return ::testing::AssertionFailure() << "no rendering";
    Encoded back = encode_json(tree.get());
    if (!back.ok) return ::testing::AssertionFailure() << "no encoding of " << text_of(tree.get()).substr(0, 300);
    // Byte equality, not mere success: a BER input that renders fine still fails here, which is
    // why the non-DER tests compare against a separately given DER form instead.
    if (back.der != der) return ::testing::AssertionFailure() << "different octets";
    if (rendered) *rendered = std::move(tree);
    return ::testing::AssertionSuccess();
}

const kesta_json *get(const kesta_json *j, const char *name) { return kesta_json_getobjectvalue(j, name, -1); }
// Turns a null node or a null string pointer into the empty string, so a field missing from a
// rendering fails an equality check rather than building a std::string from null.
std::string str(const kesta_json *j) { return j && kesta_json_getstring(j) ? kesta_json_getstring(j) : ""; }
std::string type_of(const kesta_json *j) { return str(get(j, "type")); }
// Indexes the "value" array of a constructed node; the certificate test walks fields by position
// with it, e.g. item(tree, 0) for the TBSCertificate.
const kesta_json *item(const kesta_json *node, int32_t i) { return kesta_json_getarrayitem(get(node, "value"), i); }

}  // namespace

// ---------------------------------------------------------------------------
// The vocabulary on small values
// ---------------------------------------------------------------------------

TEST(JsonRender, SmallValues)
{
    // Each case pairs DER hex with its exact text rendering; comparing whole texts pins the key
    // order and spelling as well as the values.
    struct Case {
        const char *der;
        const char *json;
    } cases[] = {
        {"3006020105" "0101ff",
         R"({"type":"SEQUENCE","value":[{"type":"INTEGER","value":"05"},{"type":"BOOLEAN","value":true}]})"},
        {"0500", R"({"type":"NULL"})"},
        {"0603550403", R"({"type":"OID","value":"2.5.4.3"})"},
        {"03020780", R"({"type":"BITSTRING","value":{"unusedbits":7,"value":"80"}})"},
        {"030100", R"({"type":"BITSTRING","value":{"unusedbits":0,"value":""}})"},
        {"0400", R"({"type":"OCTETSTRING","value":""})"},
        {"0403deadbe", R"({"type":"OCTETSTRING","value":"DEADBE"})"},
        {"020180", R"({"type":"INTEGER","value":"80"})"},
        {"0a0102", R"({"type":"ENUM","value":"02"})"},
        {"13024142", R"({"type":"PRINTABLESTRING","value":"AB"})"},
        {"130140", R"({"type":"PRINTABLESTRING","hexencode":"130140"})"},
        {"160180", R"({"type":"IA5STRING","hexencode":"160180"})"},
        {"1603612e62", R"({"type":"IA5STRING","value":"a.b"})"},
        {"12033120 32", R"({"type":"NUMERICSTRING","value":"1 2"})"},
        {"1a027e7f", R"({"type":"VISIBLESTRING","hexencode":"1A027E7F"})"},
        {"1403414243", R"({"type":"TELETEXSTRING","hexencode":"1403414243"})"},
        // UTF-8, BMP and UniversalString text (U+00E9, U+20AC)
        {"0c05c3a9e282ac", R"({"type":"UTF8STRING","value":"é€"})"},
        {"0c01ff", R"({"type":"UTF8STRING","hexencode":"0C01FF"})"},
        {"0c00", R"({"type":"UTF8STRING","value":""})"},
        {"1e00", R"({"type":"BMPSTRING","value":""})"},
        {"1c00", R"({"type":"UNIVERSALSTRING","value":""})"},
        {"1300", R"({"type":"PRINTABLESTRING","value":""})"},
        {"1e0400e920ac", R"({"type":"BMPSTRING","value":"é€"})"},
        {"1e03004100", R"({"type":"BMPSTRING","hexencode":"1E03004100"})"},
        {"1c08000000e9000020ac", R"({"type":"UNIVERSALSTRING","value":"é€"})"},
        {"170d3234303130323033303430355a",
         R"({"type":"UTCTIME","value":{"year":2024,"month":1,"day":2,"hour":3,"minute":4,"second":5,"utc":true}})"},
        {"18113230323430313032303330343035 2e355a",
         R"({"type":"GENTIME","value":{"year":2024,"month":1,"day":2,"hour":3,"minute":4,"second":5,"ms":500,"utc":true}})"},
        {"181732303234303130323033303430352e303030303030355a",
         R"({"type":"GENTIME","value":{"year":2024,"month":1,"day":2,"hour":3,"minute":4,"second":5,"ns":500,"utc":true}})"},
        {"a003020101",
         R"({"type":"TAGGEDTYPE","class":"CONTEXT","explicit":true,"number":0,"value":{"type":"INTEGER","value":"01"}})"},
        {"7f2100", R"({"type":"ANY","hexencode":"7F2100"})"},  // constructed, empty: not one TLV inside
        {"6103 0500 00", R"({"type":"ANY","hexencode":"6103050000"})"},  // two TLVs... one and a byte
        {"e1020500", R"({"type":"TAGGEDTYPE","class":"PRIVATE","explicit":true,"number":1,"value":{"type":"NULL"}})"},
        {"800105", R"({"type":"ANY","hexencode":"800105"})"},
        {"80020500", R"({"type":"ANY","hexencode":"80020500"})"},
        {"0903800101", R"({"type":"ANY","hexencode":"0903800101"})"},
        {"3100", R"({"type":"SETOF","value":[]})"},
    };
    // Each case is checked three ways: it renders, its text matches exactly, and it encodes back
    // to the same octets. For example 03020780 is a BIT STRING with one content octet 80 and 7
    // unused bits, so only its top bit is present; 130140 holds '@', which PrintableString does
    // not allow, so the node keeps the whole TLV as hexencode instead of a value.
    for (const Case &c : cases) {
        Bytes der = from_hex(c.der);
        Json tree = render(der);
        // ASSERT stops this test at the first refusal, since the text comparison below needs a
        // tree.
        ASSERT_TRUE(tree) << c.der;
        // GeneralizedTime fractions show up as ms or ns: in these cases .5 gives ms 500 and
        // .0000005 gives ns 500, with no ms key.
        EXPECT_EQ(text_of(tree.get()), c.json) << c.der;
        // round_trip renders the input again on its own; this is the byte-for-byte check, separate
        // from the text check above.
        EXPECT_TRUE(round_trip(der)) << c.der;
    }
}

// Each input breaks one rule of the reader: octets left over after a complete element (02010500,
// 3003020105ff, a0800201050000ff), an end-of-contents pair standing alone (0000), a BOOLEAN whose
// length is not 1 (01020000), and a length that runs past the buffer (0201).
TEST(JsonRender, Refused)
{
    for (const char *hex : {"02010500", "0000", "01020000", "0201", "3003020105ff", "a0800201050000ff"}) {
        Bytes der = from_hex(hex);
        EXPECT_FALSE(render(der)) << hex;
    }
    // Null data, a zero length and a negative length are refused; one supplies a valid pointer so
    // that only the length decides in the last two calls.
    unsigned char one = 5;
    EXPECT_EQ(kesta_asn1_tojson(nullptr, 3), nullptr);
    EXPECT_EQ(kesta_asn1_tojson(&one, 0), nullptr);
    EXPECT_EQ(kesta_asn1_tojson(&one, -1), nullptr);
    // A nested failure fails the whole tree.
    EXPECT_FALSE(render(from_hex("300702010501020000")));
    // The explicit [0] holds a SEQUENCE whose only element is a BOOLEAN of length zero, so the
    // refusal comes from two levels down.
    EXPECT_FALSE(render(from_hex("a0043002 0100")));
}

// Forms that DER does not allow show their values like the DER form does,
// so the round trip gives the DER encoding (X.690 clauses 10 and 11: minimal
// integers, FF for TRUE, zero padding bits, primitive definite strings,
// definite lengths in the fewest octets, times with seconds in UTC, "." and
// no trailing zeros in fractions). A "hexencode" fallback holds the value
// encoded again.
TEST(JsonRender, NonDerFormsShowTheirValues)
{
    // ber is the input, json the expected rendering and der what encoding that rendering must
    // give; unlike SmallValues the input and the encoded octets differ, so round_trip cannot be
    // used here.
    struct Case {
        const char *ber;
        const char *json;
        const char *der;
    } cases[] = {
        {"02020005", R"({"type":"INTEGER","value":"0005"})", "020105"},  // redundant leading octet
        {"0a02ff80", R"({"type":"ENUM","value":"FF80"})", "0a0180"},
        {"010101", R"({"type":"BOOLEAN","value":true})", "0101ff"},  // TRUE other than FF
        {"03020701", R"({"type":"BITSTRING","value":{"unusedbits":7,"value":"01"}})", "03020700"},  // padding bit set
        {"2480040141040142 0000", R"({"type":"OCTETSTRING","value":"4142"})", "04024142"},  // segmented, indefinite
        {"240604014104014 2", R"({"type":"OCTETSTRING","value":"4142"})", "04024142"},      // segmented, definite
        {"0481020102", R"({"type":"OCTETSTRING","value":"0102"})", "04020102"},              // long-form length
        {"3080020105 0000", R"({"type":"SEQUENCE","value":[{"type":"INTEGER","value":"05"}]})", "3003020105"},
        {"30810302 0105", R"({"type":"SEQUENCE","value":[{"type":"INTEGER","value":"05"}]})", "3003020105"},
        // Tagged, indefinite: the closing 00 00 ends the contents, nested too.
        {"a08002010500 00",
         R"({"type":"TAGGEDTYPE","class":"CONTEXT","explicit":true,"number":0,"value":{"type":"INTEGER","value":"05"}})",
         "a003020105"},
        {"a0810302 0101",
         R"({"type":"TAGGEDTYPE","class":"CONTEXT","explicit":true,"number":0,"value":{"type":"INTEGER","value":"01"}})",
         "a003020101"},
        {"3080a080a0800500000000000000",
         R"({"type":"SEQUENCE","value":[{"type":"TAGGEDTYPE","class":"CONTEXT","explicit":true,"number":0,"value":)"
         R"({"type":"TAGGEDTYPE","class":"CONTEXT","explicit":true,"number":0,"value":{"type":"NULL"}}}]})",
         "3006a004a0020500"},
        // UTCTime 4912312359Z (no seconds), 1201011200Z, 120101120000+0800 (an offset).
        {"170b343931323331323335395a",
         R"({"type":"UTCTIME","value":{"year":2049,"month":12,"day":31,"hour":23,"minute":59,"second":0,"utc":true}})",
         "170d3439313233313233353930305a"},
        {"170b313230313031313230305a",
         R"({"type":"UTCTIME","value":{"year":2012,"month":1,"day":1,"hour":12,"minute":0,"second":0,"utc":true}})",
         "170d3132303130313132303030305a"},
        {"1711313230313031313230303030 2b30383030",
         R"({"type":"UTCTIME","value":{"year":2012,"month":1,"day":1,"hour":4,"minute":0,"second":0,"utc":true}})",
         "170d3132303130313034303030305a"},
        // GeneralizedTime: local time (fields as they stand), a comma, trailing zeros.
        {"180e3230313230313031313233303435",
         R"({"type":"GENTIME","value":{"year":2012,"month":1,"day":1,"hour":12,"minute":30,"second":45,"utc":true}})",
         "180f32303132303130313132333034355a"},
        {"181232303132303130313132333034352c32355a",
         R"({"type":"GENTIME","value":{"year":2012,"month":1,"day":1,"hour":12,"minute":30,"second":45,"ms":250,"utc":true}})",
         "181232303132303130313132333034352e32355a"},
        {"181332303132303130313132333034352e3530305a",
         R"({"type":"GENTIME","value":{"year":2012,"month":1,"day":1,"hour":12,"minute":30,"second":45,"ms":500,"utc":true}})",
         "181132303132303130313132333034352e355a"},
        // Not shown as text: the value encoded again, not the octets read.
        {"3680040180 0000", R"({"type":"IA5STRING","hexencode":"160180"})", "160180"},
        {"3606040141040180", R"({"type":"IA5STRING","hexencode":"16024180"})", "16024180"},
        // Only ANY keeps the octets as read (here: contents that are two TLVs).
        {"a0800201050201060000", R"({"type":"ANY","hexencode":"A0800201050201060000"})", "a0800201050201060000"},
    };
    for (const Case &c : cases) {
        Bytes ber = from_hex(c.ber);
        Json tree = render(ber);
        ASSERT_TRUE(tree) << c.ber;
        // The rendering shows values, not octets, so offsets and padding are already resolved in
        // the text: 120101120000+0800 is 12:00 at +08:00, which is 04:00 UTC, hence hour 4 and utc
        // true.
        EXPECT_EQ(text_of(tree.get()), c.json) << c.ber;
        // The encoder applies DER's rules to the value shown: INTEGER 0005 loses its leading 00
        // (020105), BOOLEAN true is written as FF, and the BIT STRING 01 with 7 unused bits has
        // its set padding bit cleared to 00.
        Encoded back = encode_json(tree.get());
        ASSERT_TRUE(back.ok) << c.ber;
        // Both sides as hex, so a mismatch prints readably in the failure output.
        EXPECT_EQ(to_hex(back.der), to_hex(from_hex(c.der))) << c.ber;
    }
    // Inside a DER SEQUENCE the BER elements are shown the same way.
    Json tree = render(from_hex("30080202000502020006"));
    ASSERT_TRUE(tree);
    // Each INTEGER keeps the octets read, 0005 and 0006, in the text, while the encoding drops
    // their leading zeros; each element shrinks by one octet and the SEQUENCE length goes from 08
    // to 06.
    EXPECT_EQ(text_of(tree.get()),
              R"({"type":"SEQUENCE","value":[{"type":"INTEGER","value":"0005"},{"type":"INTEGER","value":"0006"}]})");
    EXPECT_EQ(to_hex(encode_json(tree.get()).der), "3006020105020106");
}

// ---------------------------------------------------------------------------
// DER from JSON
// ---------------------------------------------------------------------------

TEST(JsonEncode, Nodes)
{
    struct Case {
        const char *json;
        const char *der;
    } cases[] = {
        {R"({"type":"NULL"})", "0500"},
        {R"({"type":"NULL","value":17})", "0500"},
        {R"({"type":"INTEGER","value":"0005"})", "020105"},
        {R"({"type":"INTEGER","value":"FF80"})", "020180"},
        {R"({"type":"INTEGER","value":"00ff"})", "020200ff"},
        {R"({"type":"ENUM","value":"03"})", "0a0103"},
        {R"({"type":"BOOLEAN","value":false})", "010100"},
        {R"({"type":"BITSTRING","value":{"unusedbits":0,"value":""}})", "030100"},
        {R"({"type":"BITSTRING","value":{"unusedbits":3,"value":"FF"}})", "030203f8"},
        {R"({"type":"BITSTRING","value":[true,false,true]})", "030205a0"},
        {R"({"type":"BITSTRING","value":[]})", "030100"},
        {R"({"type":"OCTETSTRING","value":""})", "0400"},
        {R"({"type":"OID","value":"1.2.840.113549"})", "06062a864886f70d"},
        {R"({"type":"SEQUENCE","value":[]})", "3000"},
        {R"({"type":"SEQUENCEOF","value":[{"type":"NULL"}]})", "30020500"},
        {R"({"type":"SET","value":[{"type":"INTEGER","value":"02"},{"type":"INTEGER","value":"01"}]})",
         "3106020102020101"},
        {R"({"type":"SETOF","value":[]})", "3100"},
        {R"({"type":"TAGGEDTYPE","number":0,"value":{"type":"INTEGER","value":"01"}})", "a003020101"},
        {R"({"type":"TAGGEDTYPE","number":0,"explicit":false,"value":{"type":"INTEGER","value":"01"}})", "800101"},
        {R"({"type":"TAGGEDTYPE","class":"APPLICATION","explicit":false,"number":0,"value":{"type":"SEQUENCE","value":[]}})",
         "6000"},
        {R"({"type":"TAGGEDTYPE","class":"UNIVERSAL","number":16,"value":{"type":"NULL"}})", "30020500"},
        {R"({"type":"TAGGEDTYPE","class":"PRIVATE","number":31,"value":{"type":"NULL"}})", "ff1f020500"},
        {R"({"type":"TAGGEDTYPE","number":200,"explicit":false,"value":{"type":"NULL"}})", "9f814800"},
        {R"({"hexencode":"0500"})", "0500"},
        {R"({"type":"TELETEXSTRING","hexencode":"1403414243"})", "1403414243"},
        {R"({"type":"nonsense","hexencode":"a08005000000"})", "a08005000000"},
        {R"({"base64encode":"BQA="})", "0500"},
        {R"({"type":"UTF8STRING","value":"é€"})", "0c05c3a9e282ac"},
        {R"({"type":"BMPSTRING","value":"é€"})", "1e0400e920ac"},
        {R"({"type":"UNIVERSALSTRING","value":"é€"})", "1c08000000e9000020ac"},
        {R"({"type":"T61STRING","hexencode":"1400"})", "1400"},
        {R"({"type":"ISO636STRING","value":"a b"})", "1a03612062"},
        {R"({"type":"NUMERICSTRING","value":"0 9"})", "1203302039"},
        {R"({"type":"IA5STRING","value":"\u007f"})", "16017f"},
        {R"({"type":"UTCTIME","value":{"year":2024,"month":1,"day":2,"hour":3,"minute":4,"second":5,"utc":true}})",
         "170d3234303130323033303430355a"},
        {R"({"type":"UTCTIME","value":{"year":1999,"month":12,"day":31,"utc":true,"isdst":false}})",
         "170d3939313233313030303030305a"},
        {R"({"type":"GENTIME","value":{"year":2024,"month":1,"day":2,"hour":3,"minute":4,"second":5,"ms":500,"utc":true}})",
         "181132303234303130323033303430352e355a"},
        {R"({"type":"GENTIME","value":{"year":2024,"month":1,"day":2,"second":5,"ms":1.5,"ns":7,"utc":true}})",
         "181932303234303130323030303030352e3030303030303030375a"},
        {R"({"type":"GENTIME","value":{"year":2050,"month":1,"day":1,"ms":0.001,"utc":true}})",
         "181632303530303130313030303030302e3030303030315a"},
    };
    // Worked cases: BITSTRING [true,false,true] is bits 101 padded to 10100000, octet A0 with 5
    // unused bits (030205a0); unusedbits 3 over FF clears the three low bits to F8; OID
    // 1.2.840.113549 starts with 1*40+2 = 2a and writes 840 as 86 48 (6*128+72); tag 200 takes the
    // long form 9f 81 48 (1*128+72); PRIVATE 31 also needs the long form, ff 1f.
    for (const Case &c : cases) {
        Encoded e = encode_text(c.json);
        // ASSERT, because comparing octets of a refused encoding would only add a second, less
        // useful failure.
        ASSERT_TRUE(e.ok) << c.json;
        EXPECT_EQ(to_hex(e.der), to_hex(from_hex(c.der))) << c.json;
    }
    // A null node is refused outright; encode_text relies on this when its parse fails.
    EXPECT_EQ(kesta_asn1_encodejson(nullptr), nullptr);
}

TEST(JsonEncode, Refused)
{
    // Each text parses as JSON but describes no encodable value: wrong JSON kinds, unknown or
    // lowercase names, odd or non-hex digit strings, unusedbits outside 0 to 7 or with no octet to
    // pad, strings outside their alphabet, values for types that take only hexencode, hexencode
    // with extra or missing octets, times without utc true, impossible dates, UTCTime past 2049,
    // and fractions finer than a nanosecond or a whole second of ns.
    const char *cases[] = {
        R"([])",
        R"("NULL")",
        R"({"type":"Integer","value":"01"})",
        R"({"value":"01"})",
        R"({"type":5})",
        R"({"type":"INTEGER"})",
        R"({"type":"INTEGER","value":""})",
        R"({"type":"INTEGER","value":"0G"})",
        R"({"type":"INTEGER","value":"123"})",
        R"({"type":"INTEGER","value":5})",
        R"({"type":"BOOLEAN","value":"true"})",
        R"({"type":"BITSTRING","value":{"unusedbits":1,"value":""}})",
        R"({"type":"BITSTRING","value":{"unusedbits":8,"value":"00"}})",
        R"({"type":"BITSTRING","value":{"unusedbits":2.5,"value":"00"}})",
        R"({"type":"BITSTRING","value":{"unusedbits":-1,"value":"00"}})",
        R"({"type":"BITSTRING","value":{"value":"00"}})",
        R"({"type":"BITSTRING","value":[true,1]})",
        R"({"type":"BITSTRING","value":"00"})",
        R"({"type":"OCTETSTRING","value":"0"})",
        R"({"type":"OID","value":"1.40"})",
        R"({"type":"OID","value":"1.2\u00003"})",
        R"({"type":"PRINTABLESTRING","value":"a*b"})",
        R"({"type":"NUMERICSTRING","value":"1a"})",
        R"({"type":"IA5STRING","value":"é"})",
        R"({"type":"VISIBLESTRING","value":"\t"})",
        R"({"type":"TELETEXSTRING","value":"abc"})",
        R"({"type":"T61STRING","value":"abc"})",
        R"({"type":"ANY","value":"0500"})",
        R"({"type":"SEQUENCE","value":{}})",
        R"({"type":"SEQUENCE","value":[{"type":"NULL"},7]})",
        R"({"type":"SET","value":[{"type":"BOGUS"}]})",
        R"({"type":"TAGGEDTYPE","number":-1,"value":{"type":"NULL"}})",
        R"({"type":"TAGGEDTYPE","number":1.5,"value":{"type":"NULL"}})",
        // [UNIVERSAL 0] is the end-of-contents identifier: 20 02 05 00 and 00 00 are no values.
        R"({"type":"TAGGEDTYPE","class":"UNIVERSAL","number":0,"value":{"type":"NULL"}})",
        R"({"type":"TAGGEDTYPE","class":"UNIVERSAL","explicit":false,"number":0,"value":{"type":"NULL"}})",
        R"({"type":"SEQUENCE","value":[{"type":"TAGGEDTYPE","class":"UNIVERSAL","explicit":false,"number":0,"value":{"type":"NULL"}}]})",
        R"({"type":"TAGGEDTYPE","value":{"type":"NULL"}})",
        R"({"type":"TAGGEDTYPE","number":1})",
        R"({"type":"TAGGEDTYPE","number":1,"class":"context","value":{"type":"NULL"}})",
        R"({"type":"TAGGEDTYPE","number":1,"explicit":"yes","value":{"type":"NULL"}})",
        R"({"hexencode":"050000"})",
        R"({"hexencode":"05"})",
        R"({"hexencode":""})",
        R"({"hexencode":5,"type":"NULL"})",
        R"({"base64encode":"BQAA"})",
        R"({"base64encode":"!!!!"})",
        R"({"type":"UTCTIME","value":{"year":2024,"month":1,"day":2,"hour":3,"minute":4,"second":5}})",
        R"({"type":"UTCTIME","value":{"year":2024,"month":1,"day":2,"utc":false}})",
        R"({"type":"UTCTIME","value":{"year":2024,"month":1,"utc":true}})",
        R"({"type":"UTCTIME","value":{"year":2050,"month":1,"day":1,"utc":true}})",
        R"({"type":"UTCTIME","value":{"year":2024,"month":2,"day":30,"utc":true}})",
        R"({"type":"UTCTIME","value":{"year":2024,"month":1,"day":1,"hour":1.5,"utc":true}})",
        R"({"type":"UTCTIME","value":{"year":2024,"month":1,"day":1,"utc":1}})",
        R"({"type":"UTCTIME","value":{"year":2024,"month":1,"day":1,"utc":true,"isdst":0}})",
        R"({"type":"GENTIME","value":{"year":2024,"month":1,"day":1,"ms":0.0000001,"utc":true}})",
        R"({"type":"GENTIME","value":{"year":2024,"month":1,"day":1,"ns":1e9,"utc":true}})",
        R"({"type":"GENTIME","value":"20240101000000Z"})",
    };
    for (const char *json : cases) {
        Json node(kesta_json_decode(json, -1));
        // ASSERT on the parse: a case that failed as JSON would test the decoder, not the encoder,
        // and would pass the refusal check for the wrong reason.
        ASSERT_TRUE(node) << json;
        EXPECT_FALSE(encode_json(node.get()).ok) << json;
    }
}

// ---------------------------------------------------------------------------
// Nesting limit
// ---------------------------------------------------------------------------

namespace {

// n SEQUENCEs, each holding the next; the innermost is empty.
Bytes nested_der(int n, bool indefinite = false) { return nested({}, n, 0x30, indefinite); }

// The same as a tree built through the JSON API (deeper than JSON text allows).
Json nested_json(int n, const char *type, bool tagged)
{
    // Adding stores a copy; each temporary is freed here.
    auto add = [](kesta_json *object, const char *name, Json value) {
        kesta_json_addobjectitem(object, name, -1, value.get());
    };
    // The innermost node: the given type with an empty array, so it encodes as 3000 for SEQUENCE
    // or 3100 for SET.
    Json node(kesta_json_newobject());
    add(node.get(), "type", Json(kesta_json_newstring(type, -1)));
    add(node.get(), "value", Json(kesta_json_newarray()));
    // Each pass wraps the current node once, so n levels take n-1 passes; in the tagged form i
    // also gives each level its own tag number.
    for (int i = 1; i < n; ++i) {
        Json outer(kesta_json_newobject());
        if (tagged) {
            add(outer.get(), "type", Json(kesta_json_newstring("TAGGEDTYPE", -1)));
            add(outer.get(), "number", Json(kesta_json_newnumber(i)));
            // In the tagged form the inner node is the tag's value directly, with no array
            // between.
            add(outer.get(), "value", std::move(node));
        } else {
            add(outer.get(), "type", Json(kesta_json_newstring(type, -1)));
            Json array(kesta_json_newarray());
            // node stays owned by its Json here and is released when it is reassigned below.
            kesta_json_addarrayitem(array.get(), node.get());
            add(outer.get(), "value", std::move(array));
        }
        // node now holds the new outermost level for the next pass.
        node = std::move(outer);
    }
    return node;
}

}  // namespace

TEST(JsonDepth, DeepDerFailsCleanly)
{
    // KESTA_ASN1_MAX_DEPTH nested SEQUENCEs are accepted and round trip; one more level is refused
    // in both definite and indefinite form rather than rendered in part.
    Bytes at_limit = nested_der(KESTA_ASN1_MAX_DEPTH);
    EXPECT_TRUE(round_trip(at_limit));
    EXPECT_FALSE(render(nested_der(KESTA_ASN1_MAX_DEPTH + 1)));
    EXPECT_FALSE(render(nested_der(KESTA_ASN1_MAX_DEPTH + 1, true)));
    // A far deeper indefinite input is refused as well.
    EXPECT_FALSE(render(nested_der(1000, true)));
    // Tagged nesting counts the same way.
    Bytes tagged = from_hex("0500");
    // Builds explicit [0] layers around a NULL, one per pass; after the loop there are MAX_DEPTH
    // tags plus the NULL, MAX_DEPTH+1 levels, which is refused below.
    for (int i = 0; i < KESTA_ASN1_MAX_DEPTH; ++i) {
        Bytes outer = {0xa0, static_cast<unsigned char>(tagged.size())};
        // Once the contents reach 128 octets the short length form no longer fits, so the length
        // is written as 81 nn.
        if (tagged.size() >= 128) outer = {0xa0, 0x81, static_cast<unsigned char>(tagged.size())};
        outer.insert(outer.end(), tagged.begin(), tagged.end());
        // At i = MAX_DEPTH-2 the value has MAX_DEPTH-1 tags plus the NULL, exactly MAX_DEPTH
        // levels, the deepest tagged value that must still round trip.
        if (i == KESTA_ASN1_MAX_DEPTH - 2) {
            EXPECT_TRUE(round_trip(outer));
        }
        tagged = outer;
    }
    EXPECT_FALSE(render(tagged));
}

TEST(JsonDepth, DeepJsonFailsCleanly)
{
    for (const char *type : {"SEQUENCE", "SET"}) {
        // A tree at the limit encodes; for SET the expected DER is the SEQUENCE nesting with every
        // tag octet changed from 30 to 31, which works because each level is then exactly two
        // octets of header.
        Encoded e = encode_json(nested_json(KESTA_ASN1_MAX_DEPTH, type, false).get());
        ASSERT_TRUE(e.ok) << type;
        Bytes want = nested_der(KESTA_ASN1_MAX_DEPTH);
        if (std::string(type) == "SET")
            for (size_t i = 0; i < want.size(); i += 2) want[i] = 0x31;  // below 128 octets: 31 nn per level
        EXPECT_EQ(to_hex(e.der), to_hex(want)) << type;
        // One level more is refused by the encoder as it is by the renderer.
        EXPECT_FALSE(encode_json(nested_json(KESTA_ASN1_MAX_DEPTH + 1, type, false).get()).ok) << type;
    }
    // A chain of TAGGEDTYPE nodes counts each tag as a level, like a constructed node.
    EXPECT_TRUE(encode_json(nested_json(KESTA_ASN1_MAX_DEPTH, "SEQUENCE", true).get()).ok);
    EXPECT_FALSE(encode_json(nested_json(KESTA_ASN1_MAX_DEPTH + 1, "SEQUENCE", true).get()).ok);
    // The deepest tree the JSON builder takes: 128 SEQUENCE nodes, 256 levels.
    EXPECT_FALSE(encode_json(nested_json(128, "SEQUENCE", false).get()).ok);
}

// ---------------------------------------------------------------------------
// The corpus: vectors and openssl-made files
// ---------------------------------------------------------------------------

namespace {

// name identifies the source in failure messages, with #n appended for the n-th kept PEM block of
// a file; der holds the octets, which for the streamed CMS files is BER.
struct Sample {
    std::string name;
    Bytes der;
};

// Entries starting with '.' are skipped, which drops . and .. as well as hidden files; a missing
// directory gives an empty list, and sorting fixes the corpus order, and with it the every-tenth
// sampling, whatever order readdir returns.
std::vector<std::string> list_dir(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') out.push_back(e->d_name);
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Every PEM block of the labels we render, each decoded by the utility library.
void add_pem_blocks(const std::string &name, const std::string &text, std::vector<Sample> *out)
{
    static const char *labels[] = {"CERTIFICATE", "X509 CRL", "PKCS7", "CMS", "CERTIFICATE REQUEST",
                                   "NEW CERTIFICATE REQUEST", "TRUSTED CERTIFICATE", "X509 CERTIFICATE"};
    size_t pos = 0;
    int n = 0;
    while ((pos = text.find("-----BEGIN ", pos)) != std::string::npos) {
        // 11 is the length of "-----BEGIN "; the label runs from there to the next five dashes.
        size_t label_end = text.find("-----", pos + 11);
        if (label_end == std::string::npos) break;
        std::string label = text.substr(pos + 11, label_end - pos - 11);
        // If a BEGIN has no matching END, or no closing dashes, the scan stops and the rest of the
        // file is ignored.
        size_t end = text.find("-----END " + label + "-----", label_end);
        if (end == std::string::npos) break;
        // 14 is the length of "-----END " plus the closing "-----", so end points just past the
        // footer.
        end += 14 + label.size();
        // Blocks with other labels, such as keys, are stepped over without being decoded.
        if (std::find(std::begin(labels), std::end(labels), label) != std::end(labels)) {
            std::string block = text.substr(pos, end - pos);
            unsigned char *bytes = nullptr;
            int32_t length = 0;
            // The decode result is checked, but a block is added only if bytes came back, so one
            // bad block does not stop the later ones.
            EXPECT_EQ(kesta_pemdecode(label.c_str(), block.data(), int32_t(block.size()), &bytes, &length), 1) << name;
            // n counts only kept blocks, so #0 names the first rendered block of a file, which
            // kRefusedVectors relies on.
            if (bytes) out->push_back({name + "#" + std::to_string(n++), Bytes(bytes, bytes + length)});
            kesta_free(bytes);
        }
        pos = end;
    }
}

// The base64 body of the application/pkcs7-signature part of an S/MIME mail.
void add_smime(const std::string &name, const std::string &mail, std::vector<Sample> *out)
{
    // Finds the signature part by its Content-Type and takes its body after the next blank line;
    // when the part is absent part is npos, body becomes npos too and the ASSERT names the file.
    size_t part = mail.find("application/pkcs7-signature; name=");
    size_t body = part == std::string::npos ? part : mail.find("\n\n", part);
    ASSERT_NE(body, std::string::npos) << name;
    // The body ends at the next blank line, or at the end of the mail when there is none.
    size_t end = mail.find("\n\n", body + 2);
    std::string b64 = mail.substr(body + 2, end == std::string::npos ? std::string::npos : end - body - 2);
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    // An ASSERT in a void function returns from it, so a failed decode adds no sample for this
    // file.
    ASSERT_EQ(kesta_base64decode(KESTA_BASE64_LINES, b64.data(), int32_t(b64.size()), &bytes, &length), 1) << name;
    out->push_back({name, Bytes(bytes, bytes + length)});
    kesta_free(bytes);
}

// The extension picks the reader: whole-file DER for .der, .crt and .crl, PEM blocks for .pem and
// .p7b, and the S/MIME signature for .eml; other files are ignored.
void add_dir(const std::string &dir, std::vector<Sample> *out)
{
    for (const std::string &f : list_dir(dir)) {
        std::string path = dir + "/" + f;
        if (ends_with(f, ".der") || ends_with(f, ".crt") || ends_with(f, ".crl")) {
            out->push_back({path, kesta_test::read_file(path)});
        } else if (ends_with(f, ".pem") || ends_with(f, ".p7b")) {
            add_pem_blocks(path, kesta_test::read_text(path), out);
        } else if (ends_with(f, ".eml")) {
            add_smime(path, kesta_test::read_text(path), out);
        }
    }
}

const std::vector<Sample> &vector_corpus()
{
    // Built once on first use and shared by the corpus tests, which all see it in the same order.
    static std::vector<Sample> corpus = [] {
        std::vector<Sample> out;
        std::string x509 = kesta_test::vectors_dir() + "/x509";
        // The empty suffix adds the x509 directory itself.
        for (const char *sub : {"", "/custom", "/custom/ca", "/ed25519", "/ed448", "/requests", "/ocsp",
                                "/PKITS_data/certs", "/PKITS_data/crls", "/PKITS_data/smime"})
            add_dir(x509 + sub, &out);
        add_dir(kesta_test::vectors_dir() + "/pkcs7", &out);
        return out;
    }();
    return corpus;
}

// Certificates, a CRL and CMS messages (DER, and BER from -stream) made by openssl.
const std::vector<Sample> &openssl_corpus()
{
    // Generated once per process under the temp dir; later calls return the cached list.
    static std::vector<Sample> corpus = [] {
        std::string d = kesta_test::temp_dir() + "/json-openssl";
        kesta_test::run_ok({"mkdir", "-p", d});
        auto ossl = [&](std::vector<std::string> args) {
            args.insert(args.begin(), "openssl");
            kesta_test::run_ok(args);
        };
        // One config serves both commands: [ca] and [d] give openssl ca its database and CRL
        // number files, [req] and [dn] let req run without prompts, [ext] puts the listed
        // extensions into the CA certificate and [crlext] an authority key identifier into the
        // CRL.
        kesta_test::write_file(d + "/ca.cnf",
                               "[ca]\ndefault_ca=d\n[d]\ndatabase=" + d + "/index.txt\ncrlnumber=" + d +
                                   "/crlnumber\ndefault_md=sha256\ndefault_crl_days=30\n"
                                   "[req]\ndistinguished_name=dn\n[dn]\n"
                                   "[ext]\nbasicConstraints=critical,CA:true\nkeyUsage=keyCertSign,cRLSign\n"
                                   "subjectAltName=email:a@b.example,DNS:b.example,IP:10.0.0.1\n"
                                   "certificatePolicies=1.2.3.4\n"
                                   "[crlext]\nauthorityKeyIdentifier=keyid\n");
        // openssl ca needs the index and the CRL number file to exist before it can revoke or
        // generate a CRL.
        kesta_test::write_file(d + "/index.txt", "");
        kesta_test::write_file(d + "/crlnumber", "01\n");
        kesta_test::write_file(d + "/content.txt", std::string(3000, 'x') + "\n");
        ossl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem",
              "-subj", "/C=DE/O=Kesta Test/CN=JSON CA/emailAddress=ca@b.example", "-days", "30", "-config",
              d + "/ca.cnf", "-extensions", "ext", "-utf8"});
        // The second certificate has an EC key, a UTF-8 subject with a serialNumber attribute and
        // a validity of 20000 days, different forms from the RSA CA certificate.
        ossl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
              d + "/ec.key", "-out", d + "/ec.pem", "-subj", "/CN=\xc3\xa9l\xc3\xa8ve/serialNumber=42", "-days",
              "20000", "-config", d + "/ca.cnf", "-utf8"});
        // Revoking the EC certificate records it in index.txt, so the CRL generated next lists one
        // entry with a reason code.
        ossl({"ca", "-config", d + "/ca.cnf", "-keyfile", d + "/ca.key", "-cert", d + "/ca.pem", "-revoke",
              d + "/ec.pem", "-crl_reason", "keyCompromise"});
        ossl({"ca", "-config", d + "/ca.cnf", "-keyfile", d + "/ca.key", "-cert", d + "/ca.pem", "-gencrl",
              "-crlexts", "crlext", "-out", d + "/crl.pem"});
        ossl({"cms", "-sign", "-in", d + "/content.txt", "-signer", d + "/ca.pem", "-inkey", d + "/ca.key",
              "-nodetach", "-binary", "-outform", "DER", "-out", d + "/signed.der"});
        // -stream makes openssl write indefinite-length BER, hence the .ber names; these two files
        // are the BER cases counted in OpensslFilesRoundTrip.
        ossl({"cms", "-sign", "-in", d + "/content.txt", "-signer", d + "/ec.pem", "-inkey", d + "/ec.key",
              "-nodetach", "-binary", "-stream", "-outform", "DER", "-out", d + "/signed-stream.ber"});
        ossl({"cms", "-encrypt", "-in", d + "/content.txt", "-aes256", "-binary", "-outform", "DER", "-out",
              d + "/enveloped.der", d + "/ca.pem"});
        ossl({"cms", "-encrypt", "-in", d + "/content.txt", "-aes128", "-binary", "-stream", "-outform", "DER",
              "-out", d + "/enveloped-stream.ber", d + "/ca.pem"});
        ossl({"cms", "-digest_create", "-in", d + "/content.txt", "-md", "sha256", "-binary", "-outform", "DER",
              "-out", d + "/digested.der"});
        ossl({"cms", "-EncryptedData_encrypt", "-in", d + "/content.txt", "-aes128", "-secretkey",
              "000102030405060708090A0B0C0D0E0F", "-binary", "-outform", "DER", "-out", d + "/encrypted.der"});
        // A certificate-only PKCS#7 holding both certificates and the CRL.
        ossl({"crl2pkcs7", "-in", d + "/crl.pem", "-certfile", d + "/ca.pem", "-certfile", d + "/ec.pem", "-outform",
              "DER", "-out", d + "/certs-and-crl.p7.der"});
        std::vector<Sample> out;
        // The PEM outputs are split into blocks like the vector files; the DER and BER outputs are
        // read whole.
        for (const char *f : {"ca.pem", "ec.pem", "crl.pem"})
            add_pem_blocks(d + "/" + f, kesta_test::read_text(d + "/" + f), &out);
        for (const char *f : {"signed.der", "signed-stream.ber", "enveloped.der", "enveloped-stream.ber",
                              "digested.der", "encrypted.der", "certs-and-crl.p7.der"})
            out.push_back({d + "/" + f, kesta_test::read_file(d + "/" + f)});
        return out;
    }();
    return corpus;
}

// The shape of a DER value as `openssl asn1parse` lists it: (depth, type),
// a tagged entry as "TAGGED".
std::vector<std::pair<int, std::string>> openssl_shape(const Bytes &der)
{
    // Maps asn1parse's type names to ours; SET maps to SETOF because the renderer shows SETs that
    // way (3100 renders as SETOF).
    static const std::map<std::string, std::string> names = {
        {"SEQUENCE", "SEQUENCE"}, {"SET", "SETOF"}, {"INTEGER", "INTEGER"}, {"BOOLEAN", "BOOLEAN"},
        {"BIT STRING", "BITSTRING"}, {"OCTET STRING", "OCTETSTRING"}, {"NULL", "NULL"}, {"OBJECT", "OID"},
        {"ENUMERATED", "ENUM"}, {"UTF8STRING", "UTF8STRING"}, {"NUMERICSTRING", "NUMERICSTRING"},
        {"PRINTABLESTRING", "PRINTABLESTRING"}, {"T61STRING", "TELETEXSTRING"}, {"IA5STRING", "IA5STRING"},
        {"UTCTIME", "UTCTIME"}, {"GENERALIZEDTIME", "GENTIME"}, {"VISIBLESTRING", "VISIBLESTRING"},
        {"UNIVERSALSTRING", "UNIVERSALSTRING"}, {"BMPSTRING", "BMPSTRING"}};
    std::string out;
    // The DER goes to openssl as the command's input and its listing comes back in out.
    kesta_test::run({"openssl", "asn1parse", "-inform", "DER"}, &out, std::string(der.begin(), der.end()));
    std::vector<std::pair<int, std::string>> shape;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t d = line.find("d=");
        // A listing line carries d=<depth> and, after cons or prim, ": " before the type; lines
        // lacking either are skipped.
        size_t colon = line.find(": ", line.find("cons") != std::string::npos ? line.find("cons") : line.find("prim"));
        if (d == std::string::npos || colon == std::string::npos) continue;
        int depth = std::atoi(line.c_str() + d + 2);
        // The type name ends at two blanks or a colon ("OCTET STRING      [HEX DUMP]:...").
        std::string type = line.substr(colon + 2);
        type = type.substr(0, std::min(type.find("  "), type.find(':')));
        type = type.substr(0, type.find_last_not_of(' ') + 1);
        // Context, application and private tags all become TAGGED; universal types missing from
        // the map become ANY.
        if (type.rfind("cont [", 0) == 0 || type.rfind("appl [", 0) == 0 || type.rfind("priv [", 0) == 0)
            type = "TAGGED";
        else if (names.count(type))
            type = names.at(type);
        else
            type = "ANY";
        shape.emplace_back(depth, type);
    }
    return shape;
}

// Our tree's shape; a node shown as "hexencode" (or ANY) hides what lies under it.
void json_shape(const kesta_json *node, int depth, std::vector<std::tuple<int, std::string, bool>> *out)
{
    // Records (depth, type, opaque) in pre-order, the order asn1parse lists its entries; depth
    // grows by one under a tag and for each element of a SEQUENCE or SETOF.
    std::string type = type_of(node);
    bool opaque = get(node, "hexencode") != nullptr || type == "ANY";
    out->emplace_back(depth, type, opaque);
    if (opaque) return;
    const kesta_json *value = get(node, "value");
    if (type == "TAGGEDTYPE") {
        json_shape(value, depth + 1, out);
    } else if (type == "SEQUENCE" || type == "SETOF") {
        for (int32_t i = 0; i < kesta_json_getarraysize(value); ++i)
            json_shape(kesta_json_getarrayitem(value, i), depth + 1, out);
    }
}

::testing::AssertionResult same_shape(const Bytes &der, const kesta_json *tree)
{
    auto theirs = openssl_shape(der);
    std::vector<std::tuple<int, std::string, bool>> ours;
    json_shape(tree, 0, &ours);
    // j walks openssl's list while the loop walks ours; an opaque node matches its own entry and
    // then skips every following openssl entry deeper than it, the parts hidden inside hexencode
    // or ANY.
    size_t j = 0;
    for (const auto &[depth, type, opaque] : ours) {
        if (j >= theirs.size()) return ::testing::AssertionFailure() << "openssl lists fewer entries";
        auto [d, t] = theirs[j];
        // An openssl TAGGED entry matches a TAGGEDTYPE or an ANY, since tagged values whose
        // contents are not one TLV render as ANY (7f2100, 800105 in SmallValues).
        bool match = d == depth && (t == type || (t == "TAGGED" && (type == "TAGGEDTYPE" || type == "ANY")) ||
                                    (t == "ANY" && type == "ANY"));
        if (!match)
            return ::testing::AssertionFailure() << "entry " << j << ": openssl d=" << d << " " << t << ", ours d="
                                                 << depth << " " << type;
        ++j;
        if (opaque)
            while (j < theirs.size() && theirs[j].first > depth) ++j;
    }
    // Entries left in openssl's list after ours is used up mean the renderer dropped structure.
    if (j != theirs.size()) return ::testing::AssertionFailure() << "openssl lists more entries";
    return ::testing::AssertionSuccess();
}

}  // namespace

// Values whose universal tag promises a type that their octets break are
// refused as a whole (no partial tree): these two files hold UTCTime texts
// of 15 and 12 characters.
const char *const kRefusedVectors[] = {"x509/badasn1time.pem#0", "x509/custom/crl_invalid_time.der"};

TEST(JsonCorpus, VectorsRoundTripByteForByte)
{
    const auto &corpus = vector_corpus();
    // A floor on the corpus size catches a missing or moved vectors directory, which list_dir
    // turns into an empty list rather than an error.
    ASSERT_GT(corpus.size(), 900u);
    int hex_roots = 0, refused = 0;
    for (size_t i = 0; i < corpus.size(); ++i) {
        const Sample &s = corpus[i];
        // Names are matched by suffix because they hold the full path under the vectors directory.
        bool expect_refusal = std::any_of(std::begin(kRefusedVectors), std::end(kRefusedVectors),
                                          [&](const char *tail) { return ends_with(s.name, tail); });
        if (expect_refusal) {
            // A listed file that starts rendering fails here, and a refusal of any other file
            // fails round_trip below, so the count of two stays exact.
            EXPECT_FALSE(render(s.der)) << s.name;
            ++refused;
            continue;
        }
        Json tree;
        // tree is filled only on success, so a failed round trip skips the checks that need it.
        EXPECT_TRUE(round_trip(s.der, &tree)) << s.name;
        if (!tree) continue;
        // Through JSON text for a sample (the tree round trip above covers all).
        if (i % 10 == 0) {
            // Every tenth sample, chosen by index; the sorted directory listings keep the choice
            // the same from run to run.
            EXPECT_TRUE(text_round_trip(tree.get(), s.der)) << s.name;
        }
        // Counts samples whose root fell back to hexencode instead of a readable value.
        if (get(tree.get(), "hexencode")) ++hex_roots;
    }
    EXPECT_EQ(refused, 2);
    // Nearly all of the corpus is DER and renders readably at the top.
    EXPECT_LT(hex_roots, 5);
}

// DER files come back byte for byte. The streamed (BER) CMS messages are
// shown readably, and what comes back is a DER encoding that renders the same;
// for the signed message (whose tags are all EXPLICIT, so that no schema is
// needed) it is the DER form that openssl writes. The enveloped message's
// [0] IMPLICIT OCTET STRING reads as an explicit tag without its schema.
TEST(JsonCorpus, OpensslFilesRoundTrip)
{
    const auto &corpus = openssl_corpus();
    // Three PEM blocks (the two certificates and the CRL) and seven whole files.
    ASSERT_EQ(corpus.size(), 10u);
    int ber_files = 0;
    for (const Sample &s : corpus) {
        Json tree = render(s.der);
        ASSERT_TRUE(tree) << s.name;
        // Every file, BER included, must render readably at its root, not as a hexencode fallback.
        EXPECT_EQ(get(tree.get(), "hexencode"), nullptr) << s.name;
        if (!ends_with(s.name, ".ber")) {
            EXPECT_TRUE(round_trip(s.der)) << s.name;
            EXPECT_TRUE(text_round_trip(tree.get(), s.der)) << s.name;
            continue;
        }
        ++ber_files;
        Encoded back = encode_json(tree.get());
        ASSERT_TRUE(back.ok) << s.name;
        // The streamed input is BER, so the encoding must differ from it, yet it must be DER that
        // round trips exactly and renders to the same text.
        EXPECT_NE(back.der, s.der) << s.name;
        EXPECT_TRUE(round_trip(back.der)) << s.name;
        EXPECT_EQ(text_of(render(back.der).get()), text_of(tree.get())) << s.name;
        if (ends_with(s.name, "signed-stream.ber")) {
            // openssl re-encodes its own BER as DER with -cmsout, and for the signed message both
            // DER forms must agree octet for octet.
            std::string out = kesta_test::run_ok({"openssl", "cms", "-cmsout", "-inform", "DER", "-in", s.name,
                                                  "-outform", "DER"});
            EXPECT_EQ(to_hex(back.der), to_hex(Bytes(out.begin(), out.end()))) << s.name;
        }
    }
    EXPECT_EQ(ber_files, 2);
}

TEST(JsonCorpus, ShapeMatchesOpensslAsn1parse)
{
    // A copy of the openssl samples, since vector samples are appended to it.
    std::vector<Sample> samples = openssl_corpus();
    const auto &vectors = vector_corpus();
    // Every tenth vector keeps the number of openssl runs modest.
    for (size_t i = 0; i < vectors.size(); i += 10) samples.push_back(vectors[i]);
    for (const Sample &s : samples) {
        // Only DER inputs are compared with asn1parse.
        if (ends_with(s.name, ".ber")) continue;
        Json tree = render(s.der);
        ASSERT_TRUE(tree) << s.name;
        EXPECT_TRUE(same_shape(s.der, tree.get())) << s.name;
    }
}

// Serial numbers, signature algorithms and validity dates of the
// certificates, as Python's cryptography reads them.
TEST(JsonCorpus, CertificateFieldsMatchPython)
{
    std::string dir = kesta_test::vectors_dir() + "/x509/custom";
    // The script prints one line per certificate: file name, serial as minimal signed big-endian
    // hex in upper case, signature OID and the six notBefore fields; files it cannot load are
    // skipped. (bit_length+8)//8 leaves room for a sign bit: serial 128 has 8 bits, giving 2
    // octets, 0080.
    std::string script =
        "import sys, glob, os\n"
        "from cryptography import x509\n"
        "for p in sorted(glob.glob(sys.argv[1] + '/*.pem')):\n"
        "    try:\n"
        "        c = x509.load_pem_x509_certificate(open(p, 'rb').read())\n"
        "        s = c.serial_number\n"
        "        n = (s.bit_length() + 8) // 8\n"
        "        t = c.not_valid_before\n"
        "        print(os.path.basename(p), s.to_bytes(n, 'big', signed=True).hex().upper(),\n"
        "              c.signature_algorithm_oid.dotted_string, t.year, t.month, t.day, t.hour, t.minute, t.second)\n"
        "    except Exception:\n"
        "        pass\n";
    std::string out = kesta_test::run_ok({kesta_test::python(), "-c", script, dir});
    std::istringstream lines(out);
    std::string name, serial, oid;
    int fields[6];
    int checked = 0;
    // Reading stops at the first line that does not yield all nine fields.
    while (lines >> name >> serial >> oid >> fields[0] >> fields[1] >> fields[2] >> fields[3] >> fields[4] >>
           fields[5]) {
        std::vector<Sample> blocks;
        add_pem_blocks(name, kesta_test::read_text(dir + "/" + name), &blocks);
        ASSERT_FALSE(blocks.empty()) << name;
        // Only the first PEM block is compared, the certificate Python loaded from the file.
        Json tree = render(blocks[0].der);
        ASSERT_TRUE(tree) << name;
        const kesta_json *tbs = item(tree.get(), 0);
        // Item 0 of the Certificate is the TBSCertificate; an explicit tag at its start is the
        // version, which shifts the serial to index 1.
        int32_t i = type_of(item(tbs, 0)) == "TAGGEDTYPE" ? 1 : 0;
        const kesta_json *serial_node = item(tbs, i);
        // Python prints the minimal two's complement; a padded serial stays hexadecimal.
        if (get(serial_node, "value")) {
            EXPECT_EQ(str(get(serial_node, "value")), serial) << name;
        }
        // Item 1 of the Certificate is the signatureAlgorithm SEQUENCE, and its first element is
        // the OID.
        EXPECT_EQ(str(get(item(item(tree.get(), 1), 0), "value")), oid) << name;
        // After the serial come the signature algorithm and the issuer, so i+3 is the validity
        // SEQUENCE, whose first item is notBefore.
        const kesta_json *not_before = item(item(tbs, i + 3), 0);
        // Time fields are compared only when notBefore rendered as a value object.
        if (const kesta_json *time = get(not_before, "value")) {
            const char *keys[] = {"year", "month", "day", "hour", "minute", "second"};
            for (int k = 0; k < 6; ++k)
                EXPECT_EQ(kesta_json_getnumber(get(time, keys[k])), fields[k]) << name << " " << keys[k];
        }
        ++checked;
    }
    // At least 60 certificates must have been compared, so a script run that prints little or
    // nothing cannot pass.
    EXPECT_GT(checked, 60);
}
