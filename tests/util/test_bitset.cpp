// Bit sets against the BIT STRING encodings of KeyUsage that Python's
// cryptography package produces.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "kesta/util.h"
#include "support/peer.h"

namespace {

using kesta_test::Bytes;

// The KeyUsage bits of RFC 5280 in bit order.
const char *const kKeyUsage[] = {"digital_signature", "content_commitment", "key_encipherment",
                                 "data_encipherment", "key_agreement",      "key_cert_sign",
                                 "crl_sign",          "encipher_only",      "decipher_only"};

TEST(BitSet, MatchesBitStringNumberingOfKeyUsage)
{
    const std::vector<std::vector<int>> combos = {{0}, {5, 6}, {0, 2}, {4, 8}, {0, 4, 5, 6, 7}, {1, 3}, {4, 7, 8}};
    std::string script = "from cryptography import x509\nnames = " ;
    script += "['digital_signature','content_commitment','key_encipherment','data_encipherment','key_agreement',"
              "'key_cert_sign','crl_sign','encipher_only','decipher_only']\n";
    script += "for combo in [";
    for (const auto &c : combos) {
        script += "[";
        for (int b : c) script += std::to_string(b) + ",";
        script += "],";
    }
    script += "]:\n    print(x509.KeyUsage(**{n: i in combo for i, n in enumerate(names)}).public_bytes().hex())\n";
    std::istringstream lines(kesta_test::run_ok({kesta_test::python(), "-c", script}));

    for (const auto &combo : combos) {
        std::string hex;
        ASSERT_TRUE(std::getline(lines, hex));
        Bytes der = kesta_test::from_hex(hex);  // 03 len unused bytes...
        ASSERT_GE(der.size(), 3u);
        int32_t unused = der[2];
        Bytes content(der.begin() + 3, der.end());

        // Reading the encoding: exactly the listed bits are set.
        kesta_bitset *read = kesta_bitset_new(unused, content.data(), int32_t(content.size()));
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(kesta_bitset_getbitcount(read), int32_t(content.size() * 8) - unused);
        for (int bit = 0; bit < 9; ++bit) {
            bool listed = std::find(combo.begin(), combo.end(), bit) != combo.end();
            EXPECT_EQ(kesta_bitset_isset(read, bit), listed ? 1 : 0) << hex << " " << kKeyUsage[bit];
        }

        // Building the set bit by bit gives the same (minimal, DER) bytes.
        kesta_bitset *built = kesta_bitset_empty();
        for (int bit : combo) ASSERT_EQ(kesta_bitset_set(built, bit), 1);
        int32_t built_unused = -1;
        kesta_data_blob *blob = kesta_bitset_getdata(built, &built_unused);
        ASSERT_NE(blob, nullptr);
        EXPECT_EQ(Bytes(blob->data, blob->data + blob->length), content) << hex;
        EXPECT_EQ(built_unused, unused) << hex;
        kesta_data_blob_free(blob);
        kesta_bitset_free(built);
        kesta_bitset_free(read);
    }
}

TEST(BitSet, GrowClearDupAndUnusedBits)
{
    const unsigned char bytes[] = {0xFF, 0xFF};
    kesta_bitset *set = kesta_bitset_new(3, bytes, 2);  // 13 bits; the last 3 are not part of it
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(kesta_bitset_getbitcount(set), 13);
    EXPECT_EQ(kesta_bitset_isset(set, 12), 1);
    EXPECT_EQ(kesta_bitset_isset(set, 13), 0);
    int32_t unused = 0;
    kesta_data_blob *blob = kesta_bitset_getdata(set, &unused);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->data[1], 0xF8);  // unused bits come back as zero
    EXPECT_EQ(unused, 3);
    kesta_data_blob_free(blob);

    kesta_bitset *copy = kesta_bitset_dup(set);
    ASSERT_EQ(kesta_bitset_clear(set, 0), 1);
    ASSERT_EQ(kesta_bitset_clear(set, 500), 1);  // outside: clear already, nothing grows
    EXPECT_EQ(kesta_bitset_getbitcount(set), 13);
    EXPECT_EQ(kesta_bitset_isset(set, 0), 0);
    EXPECT_EQ(kesta_bitset_isset(copy, 0), 1);  // the copy is independent
    ASSERT_EQ(kesta_bitset_set(set, 1000), 1);
    EXPECT_EQ(kesta_bitset_getbitcount(set), 1001);
    for (int32_t n = 13; n < 1000; ++n) ASSERT_EQ(kesta_bitset_isset(set, n), 0) << n;
    EXPECT_EQ(kesta_bitset_isset(set, 1000), 1);
    blob = kesta_bitset_getdata(set, &unused);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->length, 126);
    EXPECT_EQ(unused, 7);
    EXPECT_EQ(blob->data[125], 0x80);
    kesta_data_blob_free(blob);

    kesta_bitset *empty = kesta_bitset_empty();
    blob = kesta_bitset_getdata(empty, &unused);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob->length, 0);
    EXPECT_EQ(unused, 0);
    kesta_data_blob_free(blob);

    // Refusals.
    EXPECT_EQ(kesta_bitset_new(8, bytes, 2), nullptr);
    EXPECT_EQ(kesta_bitset_new(-1, bytes, 2), nullptr);
    EXPECT_EQ(kesta_bitset_new(1, bytes, 0), nullptr);
    EXPECT_EQ(kesta_bitset_new(0, nullptr, 2), nullptr);
    EXPECT_EQ(kesta_bitset_new(0, bytes, -1), nullptr);
    EXPECT_EQ(kesta_bitset_set(set, -1), 0);
    EXPECT_EQ(kesta_bitset_set(set, INT32_MAX), 0);
    EXPECT_EQ(kesta_bitset_isset(set, -1), 0);
    EXPECT_EQ(kesta_bitset_set(nullptr, 1), 0);
    EXPECT_EQ(kesta_bitset_isset(nullptr, 1), 0);
    EXPECT_EQ(kesta_bitset_getdata(nullptr, &unused), nullptr);
    EXPECT_EQ(kesta_bitset_dup(nullptr), nullptr);
    kesta_bitset_free(nullptr);
    kesta_bitset_free(empty);
    kesta_bitset_free(copy);
    kesta_bitset_free(set);
}

}  // namespace
