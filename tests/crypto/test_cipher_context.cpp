// The cipher context (modes, padding, hold-back, counters, output sizes) and
// the cipher filter stream, against libcrypto's EVP ciphers.
#include "crypto/cipher_test_util.h"

#include <optional>

using namespace kesta_test;

namespace {

// Each row pairs a libcrypto cipher name with our method table, the key length in bytes, and the
// mode and padding given to the context. The padding field also decides whether libcrypto pads the
// reference ciphertext.
struct ModeCase {
    const char *name;  // EVP name
    const kesta_cipher_method *(*table)();
    size_t key_length;
    int32_t mode, padding;
};

// The rows cover ECB and CBC with and without block padding, the feedback modes OFB and CTR, 8-
// and 16-byte block ciphers, and RC4. A later test shows that RC4 ignores its ECB mode entry.
const ModeCase kModes[] = {
    {"AES-128-ECB", kesta_crypto_aes_function, 16, KESTA_CIPHER_MODE_ECB, KESTA_CIPHER_PAD_NONE},
    {"AES-192-ECB", kesta_crypto_aes_function, 24, KESTA_CIPHER_MODE_ECB, KESTA_CIPHER_PAD_BLOCK},
    {"AES-256-CBC", kesta_crypto_aes_function, 32, KESTA_CIPHER_MODE_CBC, KESTA_CIPHER_PAD_NONE},
    {"AES-128-CBC", kesta_crypto_aes_function, 16, KESTA_CIPHER_MODE_CBC, KESTA_CIPHER_PAD_BLOCK},
    {"AES-128-OFB", kesta_crypto_aes_function, 16, KESTA_CIPHER_MODE_OFB, KESTA_CIPHER_PAD_NONE},
    {"AES-256-CTR", kesta_crypto_aes_function, 32, KESTA_CIPHER_MODE_CTR, KESTA_CIPHER_PAD_NONE},
    {"DES-EDE3-ECB", kesta_crypto_3des_function, 24, KESTA_CIPHER_MODE_ECB, KESTA_CIPHER_PAD_BLOCK},
    {"DES-EDE3-CBC", kesta_crypto_3des_function, 24, KESTA_CIPHER_MODE_CBC, KESTA_CIPHER_PAD_BLOCK},
    {"DES-EDE3-OFB", kesta_crypto_3des_function, 24, KESTA_CIPHER_MODE_OFB, KESTA_CIPHER_PAD_NONE},
    {"DES-CBC", kesta_crypto_des_function, 8, KESTA_CIPHER_MODE_CBC, KESTA_CIPHER_PAD_NONE},
    {"RC2-CBC", kesta_crypto_rc2_function, 16, KESTA_CIPHER_MODE_CBC, KESTA_CIPHER_PAD_BLOCK},
    {"SM4-CBC", kesta_crypto_sms4_function, 16, KESTA_CIPHER_MODE_CBC, KESTA_CIPHER_PAD_BLOCK},
    {"SM4-CTR", kesta_crypto_sms4_function, 16, KESTA_CIPHER_MODE_CTR, KESTA_CIPHER_PAD_NONE},
    {"RC4", kesta_crypto_arc4_function, 16, KESTA_CIPHER_MODE_ECB, KESTA_CIPHER_PAD_NONE},
};

// For every row libcrypto produces the reference ciphertext once, then our context runs at every
// piece size in both directions and must match it. Splitting the input across update calls must
// never change the result.
TEST(CipherContext, EveryModeMatchesLibcryptoWhateverThePieceSizes)
{
    for (const ModeCase &c : kModes) {
        const kesta_cipher_method *m = c.table();
        // The block length in bytes comes from the table's block_bits, and a table without that
        // entry counts as a one-byte block. For AES, 128 bits give 16; for triple DES, 64 bits
        // give 8.
        const size_t block = m->block_bits ? size_t(m->block_bits(nullptr) / 8) : 1;
        // Unpadded ECB and CBC fail in final on a partial block, so they get whole blocks only.
        // AES-128-ECB gets 64 bytes, while AES-256-CTR and padded SM4-CBC get 67 and end
        // mid-block.
        const bool whole_blocks = c.padding == KESTA_CIPHER_PAD_NONE &&
                                  (c.mode == KESTA_CIPHER_MODE_ECB || c.mode == KESTA_CIPHER_MODE_CBC);
        const size_t length = whole_blocks ? 4 * block : 4 * block + 3;
        Bytes key = random_bytes(c.key_length, 1), pt = random_bytes(length, 2);
        // Only tables with block_bits take an IV; the others get an empty one.
        Bytes iv = m->block_bits ? random_bytes(block, 3) : Bytes();
        const bool pad = c.padding == KESTA_CIPHER_PAD_BLOCK;
        Bytes ct = evp_crypt(c.name, key, iv, pt, true, pad);
        // Piece sizes run from 0 to one past the whole length. This includes feeding one byte at a
        // time, passing everything in a single call, and every split point across block
        // boundaries.
        for (size_t piece = 0; piece <= length + 1; ++piece) {
            SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
            Bytes out;
            // A new context for each piece size stops held-back bytes and chaining state from one
            // run leaking into the next.
            ContextPtr enc = make_context(m, key, c.mode, c.padding, true, iv);
            ASSERT_TRUE(enc);
            ASSERT_TRUE(run_pieces(enc.get(), pt, piece, &out));
            EXPECT_EQ(to_hex(out), to_hex(ct));
            // Decryption is fed libcrypto's ciphertext, not ours, so each direction is checked
            // against the reference on its own.
            ContextPtr dec = make_context(m, key, c.mode, c.padding, false, iv);
            ASSERT_TRUE(run_pieces(dec.get(), ct, piece, &out));
            EXPECT_EQ(to_hex(out), to_hex(pt));
        }
    }
}

TEST(CipherContext, TablesFromOutsideRunThroughTheGenericChaining)
{
    // A copy of a table is not one of ours: CBC runs block by block through
    // its entries rather than inside the cipher's own loop.
    for (const ModeCase &c : kModes) {
        // Only CBC rows apply here.
        if (c.mode != KESTA_CIPHER_MODE_CBC) continue;
        const kesta_cipher_method copy = *c.table();
        const size_t block = size_t(copy.block_bits(nullptr) / 8);
        Bytes key = random_bytes(c.key_length, 30), iv = random_bytes(block, 31);
        // Eight blocks make the generic path chain through several blocks, each one depending on
        // the ciphertext block before it.
        Bytes pt = random_bytes(8 * block, 32);
        EXPECT_EQ(to_hex(our_crypt(&copy, key, c.mode, c.padding, true, iv, pt)),
                  to_hex(evp_crypt(c.name, key, iv, pt, true, c.padding == KESTA_CIPHER_PAD_BLOCK)))
            << c.name;
    }
}

// A 16-byte plaintext with block padding needs a whole extra block of padding, so the ciphertext
// is 32 bytes. Update emits the data block and final emits the padding block.
TEST(CipherContext, CbcPaddingOfOneWholeBlockAndHoldBack)
{
    Bytes key = random_bytes(16, 4), iv = random_bytes(16, 5), pt = random_bytes(16, 6);
    Bytes expect = evp_crypt("AES-128-CBC", key, iv, pt, true, true);
    ASSERT_EQ(expect.size(), 32u);
    ContextPtr enc = make_context(kesta_crypto_aes_function(), key, KESTA_CIPHER_MODE_CBC,
                                  KESTA_CIPHER_PAD_BLOCK, true, iv);
    Bytes out(64);
    // n carries the output capacity in and the produced length out; f works the same way in the
    // final calls.
    int32_t n = 64;
    ASSERT_EQ(kesta_crypto_update(enc.get(), pt.data(), 16, out.data(), &n), 1);
    EXPECT_EQ(n, 16);
    int32_t f = 48;
    ASSERT_EQ(kesta_crypto_final(enc.get(), out.data() + 16, &f), 1);
    EXPECT_EQ(f, 16);
    out.resize(32);
    EXPECT_EQ(out, expect);

    ContextPtr dec = make_context(kesta_crypto_aes_function(), key, KESTA_CIPHER_MODE_CBC,
                                  KESTA_CIPHER_PAD_BLOCK, false, iv);
    Bytes back(64);
    n = 64;
    // Decryption holds back the last block even when the input ends on a block boundary, because
    // only final can tell whether that block is padding.
    ASSERT_EQ(kesta_crypto_update(dec.get(), expect.data(), 32, back.data(), &n), 1);
    EXPECT_EQ(n, 16);  // the padding block stays behind
    EXPECT_EQ(kesta_crypto_getremdatalength(dec.get()), 16);
    f = 64;
    ASSERT_EQ(kesta_crypto_final(dec.get(), back.data() + 16, &f), 1);
    // The held block was all padding, so final succeeds and adds nothing.
    EXPECT_EQ(f, 0);
    back.resize(16);
    EXPECT_EQ(back, pt);
}

namespace {

// libcrypto's CBC decryption with PKCS #7 padding of ct: the plaintext, or
// nothing when it refuses the padding.
std::optional<Bytes> evp_unpad(const char *name, const Bytes &key, const Bytes &iv, const Bytes &ct)
{
    // libcrypto decrypts with its default padding, and out has 32 bytes of slack beyond the input.
    // The && chain stops at the first failure and both objects are freed on every path, so a
    // failed fetch also yields nullopt.
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    Bytes out(ct.size() + 32);
    int n1 = 0, n2 = 0;
    const bool ok = cipher && ctx && EVP_DecryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data()) &&
                    EVP_DecryptUpdate(ctx, out.data(), &n1, ct.data(), int(ct.size())) &&
                    EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) return std::nullopt;
    // n1 + n2 is the length libcrypto kept after stripping the padding.
    out.resize(size_t(n1 + n2));
    return out;
}

}  // namespace

// Last plaintext blocks with good and bad padding, encrypted without padding
// after one block of data; our decryption must accept and strip exactly what
// libcrypto's does, and a refusal reports the block length from final.
TEST(CipherContext, PaddingCheckAgreesWithLibcrypto)
{
    struct Cipher {
        const char *name;
        const kesta_cipher_method *(*table)();
        size_t key_length, block;
    };
    // Two block lengths, 16 and 8, so the padding counts are checked up to each cipher's own block
    // size.
    const Cipher ciphers[] = {{"AES-128-CBC", kesta_crypto_aes_function, 16, 16},
                              {"DES-EDE3-CBC", kesta_crypto_3des_function, 24, 8}};
    // (block length, last block): good counts 1, 2, 3, a whole block of
    // padding, and bad ones: count 0, above the block, one wrong byte at
    // either end of the padding or in its middle, a count that reaches one
    // byte beyond equal bytes.
    const std::pair<size_t, const char *> last_blocks[] = {
        {16, "0102030405060708090a0b0c0d0e0f01"}, {16, "0102030405060708090a0b0c0d0e0202"},
        {16, "0102030405060708090a0b0c0d030303"}, {16, "10101010101010101010101010101010"},
        {16, "0102030405060708090a0b0c0d0e0f00"}, {16, "0102030405060708090a0b0c0d0e0f11"},
        {16, "0102030405060708090a0b0c0d030403"}, {16, "0102030405060708090a0b0c03040404"},
        {16, "0102030405060708090a0b0c04040403"}, {16, "0f101010101010101010101010101010"},
        {16, "10101010101010101010101010101011"}, {16, "0102030405060708090a0b05050505ff"},
        {16, "01020304050607080909090909090909"}, {16, "0102030405060708090a0a0a0a0a0a0a"},
        {8, "0102030405060701"},  {8, "0808080808080808"}, {8, "0102030405030303"},
        {8, "0102030405060700"},  {8, "0102030405060709"}, {8, "0708080808080808"},
        {8, "0102030404030404"},  {8, "0102030405060710"},
    };
    for (const Cipher &c : ciphers) {
        // The key and IV stay fixed per cipher; only the last block varies.
        const Bytes key = random_bytes(c.key_length, 7), iv = random_bytes(c.block, 8);
        for (const auto &[block, hex] : last_blocks) {
            // Each last block is used only with the cipher that has its block length.
            if (block != c.block) continue;
            // One random block comes before the chosen last block, so the padding check runs on
            // the held-back second block after real data has come out.
            Bytes pt = random_bytes(c.block, 9);
            const Bytes last = from_hex(hex);
            pt.insert(pt.end(), last.begin(), last.end());
            // Because it is encrypted without padding, the chosen last block is the final
            // plaintext block exactly as written, whether its padding is good or bad.
            const Bytes ct = evp_crypt(c.name, key, iv, pt, true, false);
            // want is libcrypto's verdict: the stripped plaintext, or nullopt when it refuses the
            // padding.
            const std::optional<Bytes> want = evp_unpad(c.name, key, iv, ct);
            ContextPtr dec = make_context(c.table(), key, KESTA_CIPHER_MODE_CBC, KESTA_CIPHER_PAD_BLOCK, false, iv);
            Bytes out(64);
            int32_t n = 64;
            ASSERT_EQ(kesta_crypto_update(dec.get(), ct.data(), int32_t(ct.size()), out.data(), &n), 1);
            // Final may use whatever capacity update left unused.
            int32_t f = 64 - n;
            EXPECT_EQ(n, int32_t(c.block));  // the last block is held back
            const int ok = kesta_crypto_final(dec.get(), out.data() + n, &f);
            EXPECT_EQ(ok, want ? 1 : 0) << c.name << " " << hex;
            if (want) {
                // n + f covers the first data block plus what final kept of the last block after
                // stripping.
                out.resize(size_t(n + f));
                EXPECT_EQ(to_hex(out), to_hex(*want)) << c.name << " " << hex;
            } else {
                EXPECT_EQ(f, int32_t(c.block)) << c.name << " " << hex;
            }
        }
    }
}

// Update holds 15 bytes of unpadded ECB as a partial block. Final cannot complete it in either
// direction, so it refuses and reports 16, the block length, in n.
TEST(CipherContext, PartialBlocksWithoutPaddingFailInFinal)
{
    Bytes key = random_bytes(16, 8), pt = random_bytes(15, 9), out(64);
    for (bool encrypt : {true, false}) {
        ContextPtr c = make_context(kesta_crypto_aes_function(), key, KESTA_CIPHER_MODE_ECB,
                                    KESTA_CIPHER_PAD_NONE, encrypt);
        int32_t n = 64;
        ASSERT_EQ(kesta_crypto_update(c.get(), pt.data(), 15, out.data(), &n), 1);
        EXPECT_EQ(n, 0);
        n = 64;
        EXPECT_EQ(kesta_crypto_final(c.get(), out.data(), &n), 0);
        EXPECT_EQ(n, 16);
    }
}

// With block padding, 40 bytes of input give 48 bytes of ciphertext: two blocks from update and
// the padded third from final.
TEST(CipherContext, ShortCapacityStoresTheNeedAndChangesNothing)
{
    Bytes key = random_bytes(16, 10), iv = random_bytes(16, 11), pt = random_bytes(40, 12);
    Bytes expect = evp_crypt("AES-128-CBC", key, iv, pt, true, true);
    ContextPtr c = make_context(kesta_crypto_aes_function(), key, KESTA_CIPHER_MODE_CBC,
                                KESTA_CIPHER_PAD_BLOCK, true, iv);
    Bytes out(64);
    // Capacity 5 is enough here because 5 bytes make no whole block; they stay pending and nothing
    // is written.
    int32_t n = 5;
    ASSERT_EQ(kesta_crypto_update(c.get(), pt.data(), 5, out.data(), &n), 1);
    EXPECT_EQ(n, 0);
    n = 31;  // 5 pending + 35 new = 40: two blocks need 32
    // The call fails and reports the 32 bytes it needs. The pending count stays at 5, which shows
    // the refused bytes were not taken in.
    EXPECT_EQ(kesta_crypto_update(c.get(), pt.data() + 5, 35, out.data(), &n), 0);
    EXPECT_EQ(n, 32);
    EXPECT_EQ(kesta_crypto_getremdatalength(c.get()), 5);
    n = 32;
    // Repeating the same 35 bytes with enough room succeeds and leaves 40 - 32 = 8 bytes pending
    // for final.
    ASSERT_EQ(kesta_crypto_update(c.get(), pt.data() + 5, 35, out.data(), &n), 1);
    EXPECT_EQ(n, 32);
    int32_t f = 15;
    // Final pads the 8 pending bytes into one 16-byte block. Capacity 15 is therefore refused with
    // a need of 16 stored, and the retry with 16 succeeds.
    EXPECT_EQ(kesta_crypto_final(c.get(), out.data() + 32, &f), 0);
    EXPECT_EQ(f, 16);
    f = 16;
    ASSERT_EQ(kesta_crypto_final(c.get(), out.data() + 32, &f), 1);
    out.resize(48);
    EXPECT_EQ(out, expect);

    // Size queries.
    n = 0;
    // With a null output the call only reports a size. Here update answers 72 for 40 bytes (the
    // input plus two blocks), and final's query answers 32 (two blocks).
    EXPECT_EQ(kesta_crypto_update(c.get(), pt.data(), 40, nullptr, &n), 1);
    EXPECT_EQ(n, 40 + 32);
    EXPECT_EQ(kesta_crypto_final(c.get(), nullptr, &n), 1);
    EXPECT_EQ(n, 32);
}

TEST(CipherContext, CounterWidthWrapsInsideItsBitsAndEndsTheStream)
{
    const kesta_cipher_method *m = kesta_crypto_aes_function();
    Bytes key = random_bytes(16, 13);
    // Width 8 from ...f0: the low byte runs f0..ff, 00..ef; the bytes to
    // its left never carry. Expected keystream: those blocks under AES-ECB.
    Bytes initial = from_hex("00112233445566778899aabbccddeef0");
    Bytes counters;
    // This builds 255 counter blocks whose last byte starts at f0 and wraps in the uint8_t cast: i
    // = 16 gives 0x100, stored as 00. Bytes 0 to 14 stay those of initial.
    for (int i = 0; i < 255; ++i) {
        Bytes b = initial;
        b[15] = uint8_t(0xf0 + i);
        counters.insert(counters.end(), b.begin(), b.end());
    }
    // Encrypting zeros in CTR yields the raw keystream, so AES-ECB over the counter blocks is the
    // expected output.
    Bytes keystream = evp_crypt("AES-128-ECB", key, {}, counters, true, false);
    ContextPtr c(kesta_crypto_newcontext(m, key.data(), 16, KESTA_CIPHER_MODE_CTR, 1, 1));
    // counter_param builds the parameter from a width in bits and the initial counter block. With
    // width 8, only the last byte ever changes.
    Bytes param = counter_param(8, initial);
    ASSERT_EQ(kesta_crypto_setparam(c.get(), KESTA_CIPHER_PARAM_COUNTER, param.data()), 1);
    Bytes zeros(255 * 16), out(zeros.size());
    int32_t n = int32_t(out.size());
    ASSERT_EQ(kesta_crypto_update(c.get(), zeros.data(), n, out.data(), &n), 1);
    EXPECT_EQ(out, keystream);
    // The 256th block brings the counter back to where it started.
    n = 16;
    // After 255 blocks the next counter would equal the starting one, so update refuses a 256th
    // block rather than repeat keystream.
    EXPECT_EQ(kesta_crypto_update(c.get(), zeros.data(), 16, out.data(), &n), 0);

    // The same in one call, and with a 128-bit width the stream goes on.
    ContextPtr once(kesta_crypto_newcontext(m, key.data(), 16, KESTA_CIPHER_MODE_CTR, 1, 1));
    ASSERT_EQ(kesta_crypto_setparam(once.get(), KESTA_CIPHER_PARAM_COUNTER, param.data()), 1);
    Bytes all(256 * 16), all_out(all.size());
    n = int32_t(all.size());
    // The refusal does not depend on how the data is split: 256 blocks in a single call are
    // refused too.
    EXPECT_EQ(kesta_crypto_update(once.get(), all.data(), n, all_out.data(), &n), 0);
    // With the full 128-bit width, the carry from the last byte passes into byte 14 after 16
    // blocks. This matches libcrypto's AES-128-CTR with initial as its IV, and all 256 blocks are
    // accepted.
    param = counter_param(128, initial);
    ContextPtr wide(kesta_crypto_newcontext(m, key.data(), 16, KESTA_CIPHER_MODE_CTR, 1, 1));
    ASSERT_EQ(kesta_crypto_setparam(wide.get(), KESTA_CIPHER_PARAM_COUNTER, param.data()), 1);
    n = int32_t(all.size());
    ASSERT_EQ(kesta_crypto_update(wide.get(), all.data(), n, all_out.data(), &n), 1);
    EXPECT_EQ(to_hex(all_out), to_hex(evp_crypt("AES-128-CTR", key, initial, all, true, false)));
}

TEST(CipherContext, LongRunsMatchLibcryptoAtEveryBlockCount)
{
    // Block counts on both sides of the eight-block groups that independent
    // blocks are processed in, in one update each; the counter's low eight
    // bytes carry into the high ones inside the run.
    struct Case {
        const char *name;
        const kesta_cipher_method *(*table)();
        size_t key_length;
        int32_t mode;
    };
    const Case cases[] = {
        {"AES-128-ECB", kesta_crypto_aes_function, 16, KESTA_CIPHER_MODE_ECB},
        {"AES-192-ECB", kesta_crypto_aes_function, 24, KESTA_CIPHER_MODE_ECB},
        {"AES-256-CBC", kesta_crypto_aes_function, 32, KESTA_CIPHER_MODE_CBC},
        {"AES-128-CBC", kesta_crypto_aes_function, 16, KESTA_CIPHER_MODE_CBC},
        {"AES-128-CTR", kesta_crypto_aes_function, 16, KESTA_CIPHER_MODE_CTR},
        {"AES-256-CTR", kesta_crypto_aes_function, 32, KESTA_CIPHER_MODE_CTR},
        {"SM4-ECB", kesta_crypto_sms4_function, 16, KESTA_CIPHER_MODE_ECB},
        {"SM4-CBC", kesta_crypto_sms4_function, 16, KESTA_CIPHER_MODE_CBC},
        {"SM4-CTR", kesta_crypto_sms4_function, 16, KESTA_CIPHER_MODE_CTR},
    };
    for (const Case &c : cases)
        for (size_t blocks : {1, 2, 7, 8, 9, 15, 16, 17, 23, 100, 1000}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(blocks) + " blocks");
            // The key seed changes with the block count, while the plaintext and IV seeds stay
            // fixed.
            Bytes key = random_bytes(c.key_length, uint32_t(blocks)), pt = random_bytes(16 * blocks, 2);
            Bytes iv = random_bytes(16, 3);
            // For CTR, bytes 8 to 14 are set to ff, so the low eight bytes overflow when the last
            // byte wraps, after at most 256 blocks. The 1000-block runs always cross that point
            // and must carry into byte 7 as libcrypto does.
            if (c.mode == KESTA_CIPHER_MODE_CTR) std::fill(iv.begin() + 8, iv.end() - 1, 0xff);
            const kesta_cipher_method *m = c.table();
            Bytes ct = evp_crypt(c.name, key, iv, pt, true, false);
            // No padding is used because every length is a whole number of blocks; both directions
            // are compared with libcrypto.
            EXPECT_EQ(to_hex(our_crypt(m, key, c.mode, KESTA_CIPHER_PAD_NONE, true, iv, pt)), to_hex(ct));
            EXPECT_EQ(to_hex(our_crypt(m, key, c.mode, KESTA_CIPHER_PAD_NONE, false, iv, ct)), to_hex(pt));
        }
}

TEST(CipherContext, CounterOfAnyWidthStepsOnlyItsOwnBits)
{
    // The expected keystream is libcrypto's AES-ECB over counter blocks
    // stepped one bit position at a time inside the width; each run starts
    // a few steps before the width's bits roll over to zero.
    const kesta_cipher_method *m = kesta_crypto_aes_function();
    Bytes key = random_bytes(16, 21);
    for (int32_t width : {8, 30, 63, 64, 65, 100, 127, 128}) {
        SCOPED_TRACE("width " + std::to_string(width));
        // Each width gets a random start, and the bits above the width must stay unchanged
        // throughout.
        Bytes initial = random_bytes(16, uint32_t(width));
        // Bits 2 and up inside the width are set while bits 0 and 1 stay random, so the counter
        // starts one to four steps below rollover. For width 8 the last byte becomes fc to ff and
        // reaches 00 after four to one steps.
        for (int bit = 0; bit < width; ++bit)
            if (bit >= 2) initial[15 - bit / 8] |= uint8_t(1 << (bit % 8));  // at most four steps below the top
        Bytes counters, block = initial;
        // Forty blocks pass the rollover early and run long enough to show the counter keeps
        // stepping afterwards.
        const int blocks = 40;
        for (int i = 0; i < blocks; ++i) {
            counters.insert(counters.end(), block.begin(), block.end());
            // This adds one within the width. A bit that turns to 1 ends the carry; a bit that
            // turns to 0 carries on. From all ones at width 8, ff becomes 00 and the loop ends
            // with byte 14 untouched, which is the wrap the context must reproduce.
            for (int bit = 0; bit < width; ++bit) {  // add one inside the width
                uint8_t &byte = block[15 - bit / 8];
                const uint8_t mask = uint8_t(1 << (bit % 8));
                byte ^= mask;
                if (byte & mask) break;
            }
        }
        Bytes keystream = evp_crypt("AES-128-ECB", key, {}, counters, true, false);
        Bytes pt = random_bytes(16 * blocks, 22), expect(pt.size());
        // The expected ciphertext is the plaintext XORed with the keystream.
        for (size_t i = 0; i < pt.size(); ++i) expect[i] = uint8_t(pt[i] ^ keystream[i]);
        ContextPtr c(kesta_crypto_newcontext(m, key.data(), 16, KESTA_CIPHER_MODE_CTR, 1, 1));
        Bytes param = counter_param(width, initial);
        ASSERT_EQ(kesta_crypto_setparam(c.get(), KESTA_CIPHER_PARAM_COUNTER, param.data()), 1);
        Bytes out;
        // The 640 bytes go in 48-byte pieces of three blocks each, so the last piece is partial.
        ASSERT_TRUE(run_pieces(c.get(), pt, 48, &out));
        EXPECT_EQ(to_hex(out), to_hex(expect));
    }
}

TEST(CipherContext, FeedbackModesEndWithAPartialBlockFromFinal)
{
    // For both OFB and CTR, update on 20 bytes gives 16 and keeps 4, which only final releases.
    for (int32_t mode : {KESTA_CIPHER_MODE_OFB, KESTA_CIPHER_MODE_CTR}) {
        Bytes key = random_bytes(16, 14), iv = random_bytes(16, 15), pt = random_bytes(20, 16);
        Bytes expect = evp_crypt(mode == KESTA_CIPHER_MODE_OFB ? "AES-128-OFB" : "AES-128-CTR", key,
                                 iv, pt, true, false);
        for (bool encrypt : {true, false}) {
            // In both modes decryption is the same operation as encryption, so the decrypting
            // context gets libcrypto's ciphertext and must return the plaintext.
            ContextPtr c = make_context(kesta_crypto_aes_function(), key, mode, 1, encrypt, iv);
            Bytes out(20);
            int32_t n = 20;
            ASSERT_EQ(kesta_crypto_update(c.get(), encrypt ? pt.data() : expect.data(), 20, out.data(), &n), 1);
            EXPECT_EQ(n, 16);
            int32_t f = 3;
            // Capacity 3 is refused with 4 stored in f, and the unchanged context then succeeds
            // with that capacity.
            EXPECT_EQ(kesta_crypto_final(c.get(), out.data() + 16, &f), 0);
            EXPECT_EQ(f, 4);
            ASSERT_EQ(kesta_crypto_final(c.get(), out.data() + 16, &f), 1);
            EXPECT_EQ(f, 4);
            EXPECT_EQ(out, encrypt ? expect : pt);
        }
    }
}

TEST(CipherContext, ParametersAreCheckedAndFrozenWhileAMessageRuns)
{
    const kesta_cipher_method *aes = kesta_crypto_aes_function();
    Bytes key = random_bytes(16, 17), iv(16, 1), data(32, 2), out(64);
    // This context is created without an IV.
    ContextPtr cbc = make_context(aes, key, KESTA_CIPHER_MODE_CBC, 2, true);
    int32_t n = 64;
    // Update is refused for the missing IV, yet the context already counts as running a message,
    // so setting the IV afterwards is refused too.
    EXPECT_EQ(kesta_crypto_update(cbc.get(), data.data(), 16, out.data(), &n), 0);  // no IV yet
    ASSERT_EQ(kesta_crypto_setparam(cbc.get(), KESTA_CIPHER_PARAM_IV, iv.data()), 0);  // started
    ContextPtr fresh = make_context(aes, key, KESTA_CIPHER_MODE_CBC, 2, true);
    ASSERT_EQ(kesta_crypto_setparam(fresh.get(), KESTA_CIPHER_PARAM_IV, iv.data()), 1);
    n = 64;
    ASSERT_EQ(kesta_crypto_update(fresh.get(), data.data(), 16, out.data(), &n), 1);
    // While a message runs the IV is frozen; after final it can be set again.
    EXPECT_EQ(kesta_crypto_setparam(fresh.get(), KESTA_CIPHER_PARAM_IV, iv.data()), 0);
    n = 64;
    ASSERT_EQ(kesta_crypto_final(fresh.get(), out.data(), &n), 1);
    EXPECT_EQ(kesta_crypto_setparam(fresh.get(), KESTA_CIPHER_PARAM_IV, iv.data()), 1);
    // Also refused: a null value, a null context, parameter id 2, and effective bits on AES.
    EXPECT_EQ(kesta_crypto_setparam(fresh.get(), KESTA_CIPHER_PARAM_IV, nullptr), 0);
    EXPECT_EQ(kesta_crypto_setparam(nullptr, KESTA_CIPHER_PARAM_IV, iv.data()), 0);
    EXPECT_EQ(kesta_crypto_setparam(fresh.get(), 2, iv.data()), 0);
    EXPECT_EQ(kesta_crypto_setparam(fresh.get(), KESTA_CIPHER_PARAM_EFFECTIVE_BITS, iv.data()), 0);

    ContextPtr ecb = make_context(aes, key, KESTA_CIPHER_MODE_ECB, 1, true);
    ContextPtr ctr = make_context(aes, key, KESTA_CIPHER_MODE_CTR, 1, true);
    // Neither ECB nor CTR takes an IV; CTR gets its start through the counter parameter instead.
    EXPECT_EQ(kesta_crypto_setparam(ecb.get(), KESTA_CIPHER_PARAM_IV, iv.data()), 0);
    EXPECT_EQ(kesta_crypto_setparam(ctr.get(), KESTA_CIPHER_PARAM_IV, iv.data()), 0);
    // Widths 0, 129 and -1 are refused, while width 1 here and width 128 in the tests above are
    // accepted.
    for (int32_t width : {0, 129, -1})
        EXPECT_EQ(kesta_crypto_setparam(ctr.get(), KESTA_CIPHER_PARAM_COUNTER, counter_param(width, iv).data()), 0);
    EXPECT_EQ(kesta_crypto_setparam(ctr.get(), KESTA_CIPHER_PARAM_COUNTER, counter_param(1, iv).data()), 1);
    // The counter parameter belongs to CTR alone; an ECB context refuses it.
    EXPECT_EQ(kesta_crypto_setparam(ecb.get(), KESTA_CIPHER_PARAM_COUNTER, counter_param(8, iv).data()), 0);

    // RC2's effective bits through the context give RFC 2268's 40-bit result... of 64 bits here.
    Bytes rc2_key = from_hex("88bca90e90875a7f0f79c384627bafb2");
    ContextPtr rc2 = make_context(kesta_crypto_rc2_function(), rc2_key, KESTA_CIPHER_MODE_ECB, 1, true);
    // 64 effective bits are accepted and 0 is refused. The ciphertext below shows that the refusal
    // left 64 in force.
    int32_t bits = 64;
    ASSERT_EQ(kesta_crypto_setparam(rc2.get(), KESTA_CIPHER_PARAM_EFFECTIVE_BITS, &bits), 1);
    bits = 0;
    EXPECT_EQ(kesta_crypto_setparam(rc2.get(), KESTA_CIPHER_PARAM_EFFECTIVE_BITS, &bits), 0);
    Bytes zero(8, 0);
    n = 64;
    ASSERT_EQ(kesta_crypto_update(rc2.get(), zero.data(), 8, out.data(), &n), 1);
    EXPECT_EQ(to_hex(Bytes(out.begin(), out.begin() + 8)), "1a807d272bbe5db1");
    bits = 5;
    // Parameter ids 5 and 6 are refused on an AES ECB context.
    EXPECT_EQ(kesta_crypto_setparam(ecb.get(), KESTA_CIPHER_PARAM_5, &bits), 0);
    EXPECT_EQ(kesta_crypto_setparam(ecb.get(), KESTA_CIPHER_PARAM_6, &bits), 0);
}

TEST(CipherContext, CreationChecksAndQueries)
{
    const kesta_cipher_method *aes = kesta_crypto_aes_function();
    Bytes key(16, 3);
    // Creation is refused for a null table, a null key, a key length of 0 or 15 for AES, mode 0 or
    // 6, and padding 3.
    EXPECT_EQ(kesta_crypto_newcontext(nullptr, key.data(), 16, 1, 1, 1), nullptr);
    EXPECT_EQ(kesta_crypto_newcontext(aes, nullptr, 16, 1, 1, 1), nullptr);
    EXPECT_EQ(kesta_crypto_newcontext(aes, key.data(), 0, 1, 1, 1), nullptr);
    EXPECT_EQ(kesta_crypto_newcontext(aes, key.data(), 15, 1, 1, 1), nullptr);
    EXPECT_EQ(kesta_crypto_newcontext(aes, key.data(), 16, 0, 1, 1), nullptr);
    EXPECT_EQ(kesta_crypto_newcontext(aes, key.data(), 16, 6, 1, 1), nullptr);
    EXPECT_EQ(kesta_crypto_newcontext(aes, key.data(), 16, 2, 3, 1), nullptr);
    // A copy of the AES table without block_bits is refused at creation.
    kesta_cipher_method incomplete = *aes;
    incomplete.block_bits = nullptr;
    EXPECT_EQ(kesta_crypto_newcontext(&incomplete, key.data(), 16, 1, 1, 1), nullptr);

    // Mode 3 exists but cannot run.
    ContextPtr three(kesta_crypto_newcontext(aes, key.data(), 16, 3, 0, 1));
    ASSERT_TRUE(three);
    Bytes out(64);
    int32_t n = 64;
    // Both update and final fail on the mode-3 context.
    EXPECT_EQ(kesta_crypto_update(three.get(), key.data(), 16, out.data(), &n), 0);
    EXPECT_EQ(kesta_crypto_final(three.get(), out.data(), &n), 0);

    // Creation succeeds for a key that isweakkey flags, so weakness is reported by the query, not
    // refused. Block lengths are given in bits: 64 for DES and 128 for AES.
    ContextPtr weak(kesta_crypto_newcontext(kesta_crypto_des_function(), Bytes(8, 0).data(), 8, 1, 1, 0));
    EXPECT_EQ(kesta_crypto_isweakkey(weak.get()), 1);
    EXPECT_EQ(kesta_crypto_getalgo(weak.get()), KESTA_CIPHER_NUMBER_DES);
    EXPECT_EQ(kesta_crypto_getblocklen(weak.get()), 64);
    EXPECT_EQ(kesta_crypto_isweakkey(three.get()), 0);  // AES has no weak keys
    EXPECT_EQ(kesta_crypto_getblocklen(three.get()), 128);
    // On a null context the queries answer -1, except isweakkey, which answers 0; freecontext
    // accepts null.
    EXPECT_EQ(kesta_crypto_getalgo(nullptr), -1);
    EXPECT_EQ(kesta_crypto_getblocklen(nullptr), -1);
    EXPECT_EQ(kesta_crypto_getremdatalength(nullptr), -1);
    EXPECT_EQ(kesta_crypto_isweakkey(nullptr), 0);
    kesta_crypto_freecontext(nullptr);
}

TEST(CipherContext, StreamCipherIgnoresModeAndPadding)
{
    Bytes key = random_bytes(16, 18), pt = random_bytes(100, 19);
    // RC4 accepts mode 5 and padding 7, and reports a block length of 1.
    ContextPtr c(kesta_crypto_newcontext(kesta_crypto_arc4_function(), key.data(), 16, 5, 7, 1));
    ASSERT_TRUE(c);
    EXPECT_EQ(kesta_crypto_getblocklen(c.get()), 1);
    Bytes out(100);
    int32_t n = 99;
    // Capacity 99 for 100 bytes is refused with a need of 100 stored. The retry must match RC4
    // from its first byte, which shows the refused call used no keystream.
    EXPECT_EQ(kesta_crypto_update(c.get(), pt.data(), 100, out.data(), &n), 0);
    EXPECT_EQ(n, 100);
    EXPECT_EQ(kesta_crypto_update(c.get(), pt.data(), 100, out.data(), &n), 1);
    EXPECT_EQ(out, evp_crypt("RC4", key, {}, pt, true, false));
    n = 50;
    // Empty input with a null pointer is accepted and yields nothing.
    EXPECT_EQ(kesta_crypto_update(c.get(), nullptr, 0, out.data(), &n), 1);
    EXPECT_EQ(n, 0);
    n = 0;
    // For a size query with null output, the stream cipher needs exactly the input length, without
    // the two-block margin the block ciphers ask for.
    EXPECT_EQ(kesta_crypto_update(c.get(), pt.data(), 100, nullptr, &n), 1);
    EXPECT_EQ(n, 100);
    n = 9;
    // Final has nothing held back for a stream cipher.
    EXPECT_EQ(kesta_crypto_final(c.get(), out.data(), &n), 1);
    EXPECT_EQ(n, 0);
    // A negative length is refused.
    EXPECT_EQ(kesta_crypto_update(c.get(), pt.data(), -1, out.data(), &n), 0);
}

// ---- cipher filter stream ----

struct StreamDeleter {
    // Lets StreamPtr release a stream chain through kesta_stream_freeall.
    void operator()(kesta_stream *s) const { kesta_stream_freeall(s); }
};
using StreamPtr = std::unique_ptr<kesta_stream, StreamDeleter>;

// Lets unique_ptr own an error context.
struct ErrDeleter {
    void operator()(kesta_err_ctx *e) const { kesta_err_ctx_free(e); }
};

// Returns the code of the newest entry (index count - 1), or 0 when the context holds none. The
// optional message receives that entry's text, or an empty string.
int32_t last_code(kesta_err_ctx *e, std::string *message = nullptr)
{
    int32_t n = kesta_err_ctx_count(e), code = 0;
    const char *text = nullptr;
    if (n > 0) kesta_err_ctx_get(e, n - 1, nullptr, nullptr, &code, &text);
    if (message) *message = text ? text : "";
    return code;
}

// A write-side stream encrypts into memory and a read-side stream decrypts from read-only memory,
// for several piece sizes. Both must match libcrypto's padded AES-128-CBC.
TEST(CipherStream, WritesEncryptAndReadsDecryptInAnyPieces)
{
    Bytes key = random_bytes(16, 20), iv = random_bytes(16, 21), pt = random_bytes(1000, 22);
    Bytes ct = evp_crypt("AES-128-CBC", key, iv, pt, true, true);
    const kesta_cipher_method *aes = kesta_crypto_aes_function();
    for (size_t piece : {1u, 7u, 16u, 333u, 1000u}) {
        SCOPED_TRACE(piece);
        std::unique_ptr<kesta_err_ctx, ErrDeleter> err(kesta_err_ctx_new());
        // release() hands the context to the stream, and a nullptr decrypt context makes this
        // stream write-only.
        StreamPtr chain(kesta_stream_new_cipher(
            make_context(aes, key, KESTA_CIPHER_MODE_CBC, 2, true, iv).release(), nullptr, err.get()));
        ASSERT_TRUE(chain);
        // The cipher stream reports type 0x10008, and find_type finds it at the top of the chain.
        EXPECT_EQ(kesta_stream_gettype(chain.get()), 0x10008);
        EXPECT_EQ(kesta_stream_find_type(chain.get(), 0, 0x10008), chain.get());
        ASSERT_EQ(kesta_stream_push(chain.get(), kesta_stream_new_mem(0)), 1);
        for (size_t pos = 0; pos < pt.size(); pos += piece)
            ASSERT_EQ(kesta_stream_writen(chain.get(), pt.data() + pos, int32_t(std::min(piece, pt.size() - pos))), 1);
        // The end-of-encryption control runs final, so the padding block reaches the memory stream
        // only here.
        ASSERT_EQ(kesta_stream_ctrl(chain.get(), KESTA_CTRL_CIPHER_END_ENCRYPT, nullptr, nullptr), 1);
        unsigned char *bytes = nullptr;
        int32_t length = 0;
        // The memory stream below gives up its bytes, and the buffer is then the test's to free
        // with kesta_free.
        ASSERT_EQ(kesta_memstreamdeatch(kesta_stream_next(chain.get()), &bytes, &length), 1);
        EXPECT_EQ(to_hex(Bytes(bytes, bytes + length)), to_hex(ct));
        kesta_free(bytes);

        StreamPtr reader(kesta_stream_new_cipher(
            nullptr, make_context(aes, key, KESTA_CIPHER_MODE_CBC, 2, false, iv).release(), err.get()));
        ASSERT_EQ(kesta_stream_push(reader.get(), kesta_stream_new_romem(ct.data(), int32_t(ct.size()), 1)), 1);
        Bytes back;
        // Reading stops when a read returns nothing while the source below has no pending bytes.
        // The 10000-round cap keeps a stuck stream from looping forever.
        for (int round = 0; round < 10000; ++round) {
            Bytes buf(piece);
            int32_t got = 0;
            ASSERT_EQ(kesta_stream_read(reader.get(), buf.data(), int32_t(piece), &got, nullptr), 1);
            back.insert(back.end(), buf.begin(), buf.begin() + got);
            int32_t left = 0;
            kesta_stream_ctrl(kesta_stream_next(reader.get()), KESTA_CTRL_PENDING, &left, nullptr);
            if (got == 0 && left == 0) break;
        }
        kesta_data_blob *rest = nullptr;
        // The end-of-decryption control runs final and returns what it releases as a blob. For
        // 1000 bytes the ciphertext is 1008, and its held-back last block carries the last 8
        // plaintext bytes.
        ASSERT_EQ(kesta_stream_ctrl(reader.get(), KESTA_CTRL_CIPHER_END_DECRYPT, &rest, nullptr), 1);
        ASSERT_TRUE(rest);
        back.insert(back.end(), rest->data, rest->data + rest->length);
        kesta_data_blob_free(rest);
        EXPECT_EQ(back, pt);
        // No step of the round trip recorded an error.
        EXPECT_EQ(kesta_err_ctx_count(err.get()), 0);
    }
}

// A decrypting stream reads two unpadded ECB blocks. A read smaller than the decrypted output
// keeps the rest for later reads.
TEST(CipherStream, DecryptedSurplusIsKeptForTheNextRead)
{
    Bytes key = random_bytes(16, 23), pt = random_bytes(32, 24);
    Bytes ct = evp_crypt("AES-128-ECB", key, {}, pt, true, false);
    StreamPtr reader(kesta_stream_new_cipher(
        nullptr, make_context(kesta_crypto_aes_function(), key, 1, 1, false).release(), nullptr));
    ASSERT_EQ(kesta_stream_push(reader.get(), kesta_stream_new_romem(ct.data(), 32, 1)), 1);
    Bytes buf(16);
    int32_t got = -1;
    ASSERT_EQ(kesta_stream_read(reader.get(), buf.data(), 15, &got, nullptr), 1);
    EXPECT_EQ(got, 0);  // 15 bytes wait for a whole block
    ASSERT_EQ(kesta_stream_read(reader.get(), buf.data(), 6, &got, nullptr), 1);
    ASSERT_EQ(got, 6);  // one block decrypted: 6 returned, 10 kept
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 6), Bytes(pt.begin(), pt.begin() + 6));
    // The kept 10 bytes serve the next reads in order: 4, then 6, finishing the first block.
    ASSERT_EQ(kesta_stream_read(reader.get(), buf.data(), 4, &got, nullptr), 1);
    ASSERT_EQ(got, 4);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 4), Bytes(pt.begin() + 6, pt.begin() + 10));
    ASSERT_EQ(kesta_stream_read(reader.get(), buf.data(), 6, &got, nullptr), 1);
    ASSERT_EQ(got, 6);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 6), Bytes(pt.begin() + 10, pt.begin() + 16));
}

// Each refusal goes to the error context of the failing call, with its code
// and message.
TEST(CipherStream, RefusalsAreRecordedWithTheirCodes)
{
    std::unique_ptr<kesta_err_ctx, ErrDeleter> err(kesta_err_ctx_new());
    std::string text;
    // With both contexts null, creation is refused with 0x10002.
    EXPECT_EQ(kesta_stream_new_cipher(nullptr, nullptr, err.get()), nullptr);
    EXPECT_EQ(last_code(err.get()), 0x10002);

    Bytes key(16, 9), data(16, 1), buf(16);
    const kesta_cipher_method *aes = kesta_crypto_aes_function();
    // This stream is given both contexts.
    StreamPtr both(kesta_stream_new_cipher(make_context(aes, key, 1, 2, true).release(),
                                           make_context(aes, key, 1, 2, false).release(), nullptr));
    int32_t got = 0;
    EXPECT_EQ(kesta_stream_write(both.get(), data.data(), 16, &got, err.get()), 0);  // nothing below
    EXPECT_EQ(last_code(err.get()), 0x1010D);
    ASSERT_EQ(kesta_stream_push(both.get(), kesta_stream_new_mem(0)), 1);
    ASSERT_EQ(kesta_stream_write(both.get(), data.data(), 16, &got, err.get()), 1);
    // After a write, a read on the same stream is refused as decryption in an encrypt context,
    // even though a decrypt context was given.
    EXPECT_EQ(kesta_stream_read(both.get(), buf.data(), 16, &got, err.get()), 0);
    EXPECT_EQ(last_code(err.get(), &text), 0x11002);
    EXPECT_EQ(text, "try decrypt in encrypt context");
    kesta_data_blob *blob = nullptr;
    // Control 14 with a blob pointer is refused the same way. With a null argument it fails
    // earlier, with 0x10002.
    EXPECT_EQ(kesta_stream_ctrl(both.get(), 14, &blob, err.get()), 0);
    EXPECT_EQ(last_code(err.get()), 0x11002);
    EXPECT_EQ(kesta_stream_ctrl(both.get(), 14, nullptr, err.get()), 0);
    EXPECT_EQ(last_code(err.get()), 0x10002);
    int32_t size = 0;  // other controls reach the memory stream below
    EXPECT_EQ(kesta_stream_ctrl(both.get(), KESTA_CTRL_GET_SIZE, &size, err.get()), 1);
    // The 16 written bytes have already passed to memory as one whole block.
    EXPECT_EQ(size, 16);

    StreamPtr dec_only(kesta_stream_new_cipher(nullptr, make_context(aes, key, 1, 2, false).release(), nullptr));
    ASSERT_EQ(kesta_stream_push(dec_only.get(), kesta_stream_new_romem(data.data(), 16, 1)), 1);
    // Writing to a stream with only a decrypt context is refused with 0x11001.
    EXPECT_EQ(kesta_stream_write(dec_only.get(), data.data(), 16, &got, err.get()), 0);
    EXPECT_EQ(last_code(err.get(), &text), 0x11001);
    EXPECT_EQ(text, "no encrypt context");
    ASSERT_EQ(kesta_stream_read(dec_only.get(), buf.data(), 16, &got, err.get()), 1);
    EXPECT_EQ(got, 0);  // held back for the padding check
    // Control 13 without an encrypt context fails with the same code.
    EXPECT_EQ(kesta_stream_ctrl(dec_only.get(), 13, nullptr, err.get()), 0);
    EXPECT_EQ(last_code(err.get()), 0x11001);
    // The 16 bytes of 0x01 decrypt to garbage whose padding fails.
    EXPECT_EQ(kesta_stream_ctrl(dec_only.get(), 14, &blob, err.get()), 0);
    EXPECT_EQ(last_code(err.get(), &text), 0x11004);
    EXPECT_EQ(text, "decrypt fail");
    // A refused end leaves the blob pointer null.
    EXPECT_EQ(blob, nullptr);

    StreamPtr enc_only(kesta_stream_new_cipher(make_context(aes, key, 1, 2, true).release(), nullptr, nullptr));
    ASSERT_EQ(kesta_stream_push(enc_only.get(), kesta_stream_new_mem(0)), 1);
    // Reading without a decrypt context is refused with 0x11000.
    EXPECT_EQ(kesta_stream_read(enc_only.get(), buf.data(), 16, &got, err.get()), 0);
    EXPECT_EQ(last_code(err.get(), &text), 0x11000);
    EXPECT_EQ(text, "no decrypt context");
    // The padded encrypt stream accepts five bytes, which wait as a partial block.
    ASSERT_EQ(kesta_stream_writen(enc_only.get(), data.data(), 5), 1);
    // Encryption without padding cannot end on a partial block.
    StreamPtr nopad(kesta_stream_new_cipher(make_context(aes, key, 1, 1, true).release(), nullptr, nullptr));
    ASSERT_EQ(kesta_stream_push(nopad.get(), kesta_stream_new_mem(0)), 1);
    ASSERT_EQ(kesta_stream_writen(nopad.get(), data.data(), 5), 1);
    // Ending the unpadded stream with 5 bytes pending fails in final and is recorded as 0x11005.
    EXPECT_EQ(kesta_stream_ctrl(nopad.get(), 13, nullptr, err.get()), 0);
    EXPECT_EQ(last_code(err.get(), &text), 0x11005);
    EXPECT_EQ(text, "encrypt fail");
}

// The stream keeps no error context: the one given at creation may be gone
// (the sanitizer would report a use after free), and each failure lands on
// the context of its own call only.
TEST(CipherStream, ReportsToTheContextOfEachCall)
{
    const kesta_cipher_method *aes = kesta_crypto_aes_function();
    Bytes key(16, 3), buf(16);
    // The creation-time error context is freed at once, and later failures must not touch it.
    kesta_err_ctx *at_creation = kesta_err_ctx_new();
    StreamPtr enc(kesta_stream_new_cipher(make_context(aes, key, 1, 2, true).release(), nullptr, at_creation));
    ASSERT_TRUE(enc);
    kesta_err_ctx_free(at_creation);
    ASSERT_EQ(kesta_stream_push(enc.get(), kesta_stream_new_mem(0)), 1);

    std::unique_ptr<kesta_err_ctx, ErrDeleter> a(kesta_err_ctx_new()), b(kesta_err_ctx_new());
    int32_t got = 0;
    EXPECT_EQ(kesta_stream_read(enc.get(), buf.data(), 16, &got, a.get()), 0);
    // With a null error context the refusal is recorded nowhere, so a still holds just one entry
    // afterwards.
    EXPECT_EQ(kesta_stream_read(enc.get(), buf.data(), 16, &got, nullptr), 0);  // reports nowhere
    kesta_data_blob *blob = nullptr;
    // Control 14 on this encrypt-only stream is refused for lack of a decrypt context and recorded
    // in b alone.
    EXPECT_EQ(kesta_stream_ctrl(enc.get(), 14, &blob, b.get()), 0);
    EXPECT_EQ(kesta_err_ctx_count(a.get()), 1);
    EXPECT_EQ(last_code(a.get()), 0x11000);
    EXPECT_EQ(kesta_err_ctx_count(b.get()), 1);
    EXPECT_EQ(last_code(b.get()), 0x11000);
}

}  // namespace
