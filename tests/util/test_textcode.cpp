// Hex, Base64 and PEM text and the Base64 filter, checked against the
// openssl tool and libcrypto's encoder.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "kesta/util.h"
#include "support/peer.h"

namespace {

using kesta_test::Bytes;

Bytes random_bytes(size_t n)
{
    Bytes b(n);
    if (n) RAND_bytes(b.data(), int(n));
    return b;
}

std::string as_text(const Bytes &b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// libcrypto's encoder: 64-character lines each ended by "\n", or one line.
std::string evp_base64(const Bytes &data, bool lines)
{
    if (!lines) {
        std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
        int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data.data(), int(data.size()));
        out.resize(size_t(n));
        return out;
    }
    EVP_ENCODE_CTX *ctx = EVP_ENCODE_CTX_new();
    std::string out(data.size() * 2 + 80, '\0');
    int n = 0, m = 0;
    EVP_EncodeInit(ctx);
    EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n, data.data(), int(data.size()));
    EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &m);
    EVP_ENCODE_CTX_free(ctx);
    out.resize(size_t(n + m));
    return out;
}

std::string encode(int flags, const Bytes &data)
{
    char *text = nullptr;
    int32_t length = -1;
    EXPECT_EQ(kesta_base64encode(flags, data.data(), int32_t(data.size()), &text, &length), 1);
    if (!text) return "<failed>";
    std::string s(text, size_t(length));
    EXPECT_EQ(text[length], '\0');
    kesta_free(text);
    return s;
}

// Decodes and returns 1 with the bytes, or 0 after checking that the out pointer stayed NULL.
int decode_with(int (*fn)(int, const char *, int32_t, unsigned char **, int32_t *), int mode,
                const std::string &text, Bytes *out)
{
    unsigned char *bytes = reinterpret_cast<unsigned char *>(1);
    int32_t length = -1;
    int rc = fn(mode, text.data(), int32_t(text.size()), &bytes, &length);
    if (rc != 1) {
        EXPECT_EQ(bytes, nullptr) << text;
        EXPECT_EQ(length, 0) << text;
        return rc;
    }
    EXPECT_NE(bytes, nullptr);
    out->assign(bytes, bytes + length);
    kesta_free(bytes);
    return rc;
}

int pem_decode(const char *label, const std::string &text, Bytes *out)
{
    unsigned char *bytes = reinterpret_cast<unsigned char *>(1);
    int32_t length = -1;
    int rc = kesta_pemdecode(label, text.data(), int32_t(text.size()), &bytes, &length);
    if (rc != 1) {
        EXPECT_EQ(bytes, nullptr);
        return rc;
    }
    out->assign(bytes, bytes + length);
    kesta_free(bytes);
    return rc;
}

TEST(Base64, EncodesLikeLibcryptoForEverySizeUpTo200)
{
    for (size_t n = 0; n <= 200; ++n) {
        Bytes data = random_bytes(n);
        EXPECT_EQ(encode(KESTA_BASE64_LINES, data), evp_base64(data, true)) << n;
        EXPECT_EQ(encode(KESTA_BASE64_ONE_LINE, data), evp_base64(data, false)) << n;
        for (int mode : {KESTA_BASE64_LINES, KESTA_BASE64_STRICT}) {
            Bytes back;
            ASSERT_EQ(decode_with(kesta_base64decode, mode, evp_base64(data, false), &back), 1) << n;
            EXPECT_EQ(back, data) << n;
        }
    }
}

TEST(Base64, AgreesWithTheOpensslToolBothWays)
{
    for (size_t n : {0, 1, 2, 3, 47, 48, 49, 95, 96, 97, 200}) {
        Bytes data = random_bytes(n);
        std::string lines = kesta_test::run_ok({"openssl", "base64"}, as_text(data));
        std::string one = kesta_test::run_ok({"openssl", "base64", "-A"}, as_text(data));
        EXPECT_EQ(encode(KESTA_BASE64_LINES, data), lines) << n;
        EXPECT_EQ(encode(KESTA_BASE64_ONE_LINE, data), one) << n;
        Bytes back;
        ASSERT_EQ(decode_with(kesta_base64decode, KESTA_BASE64_LINES, lines, &back), 1);
        EXPECT_EQ(back, data);
        // And openssl reads our text.
        EXPECT_EQ(kesta_test::run_ok({"openssl", "base64", "-d"}, encode(KESTA_BASE64_LINES, data)), as_text(data));
    }
}

TEST(Base64, DecodingAcceptsOnlyCompleteValidText)
{
    struct Case {
        const char *text;
        int mode;
        const char *expected;  // nullptr: refused
    };
    const int L = KESTA_BASE64_LINES, S = KESTA_BASE64_STRICT;
    const Case cases[] = {
        {"", S, ""},          {"QQ==", S, "A"},        {"QUI=", S, "AB"},      {"QUJD", S, "ABC"},
        {"QU\nJD\r\n", L, "ABC"}, {" Q U J D ", L, "ABC"}, {"QQ==\n", L, "A"},
        {"QU\nJD", S, nullptr},   {"QUJD\n", S, nullptr},
        {"Q", L, nullptr},     {"QQ", L, nullptr},      {"QQ=", L, nullptr},    {"QUJ", L, nullptr},
        {"Q===", L, nullptr},  {"====", L, nullptr},    {"=QQQ", L, nullptr},   {"QQ=A", L, nullptr},
        {"QQ==QUJD", L, nullptr}, {"QQ== QQ==", L, nullptr}, {"QU*D", L, nullptr}, {"QUJD=", L, nullptr},
        {"QUJD-_==", L, nullptr},
    };
    for (const Case &c : cases) {
        Bytes out;
        int rc = decode_with(kesta_base64decode, c.mode, c.text, &out);
        if (c.expected) {
            EXPECT_EQ(rc, 1) << c.text;
            EXPECT_EQ(as_text(out), c.expected) << c.text;
        } else {
            EXPECT_EQ(rc, 0) << c.text;
        }
    }
    // NUL-terminated input, bad modes and arguments.
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    ASSERT_EQ(kesta_base64decode(S, "QUJD", -1, &bytes, &length), 1);
    EXPECT_EQ(length, 3);
    kesta_free(bytes);
    EXPECT_EQ(kesta_base64decode(4, "QUJD", 4, &bytes, &length), 0);
    EXPECT_EQ(kesta_base64decode(S, "QUJD", -2, &bytes, &length), 0);
    EXPECT_EQ(kesta_base64decode(S, nullptr, 4, &bytes, &length), 0);
    EXPECT_EQ(kesta_base64decode(S, "QUJD", 4, nullptr, &length), 0);
    EXPECT_EQ(kesta_base64decode(S, "QUJD", 4, &bytes, nullptr), 0);
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(kesta_base64encode(0, bytes, 1, &text, &length), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(kesta_base64encode(KESTA_BASE64_LINES, nullptr, 1, &text, &length), 0);
    EXPECT_EQ(kesta_base64encode(KESTA_BASE64_LINES, nullptr, -1, &text, &length), 0);
    // Text longer than 2^31-1 characters is refused before the input is read.
    const unsigned char small[4] = {};
    EXPECT_EQ(kesta_base64encode(KESTA_BASE64_ONE_LINE, small, INT32_MAX, &text, &length), 0);
    EXPECT_EQ(kesta_hexencode(0, small, INT32_MAX / 2 + 1, &text, &length), 0);
    EXPECT_EQ(kesta_pemencode("X", small, INT32_MAX / 4 * 3, &text, &length), 0);
    EXPECT_EQ(text, nullptr);
}

TEST(Hex, EncodesBothCasesAndDecodesEither)
{
    Bytes data = random_bytes(100);
    std::string lower = kesta_test::to_hex(data), upper = lower;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return char(std::toupper(c)); });
    for (int mode : {0, 1, KESTA_HEX_LOWER}) {
        char *text = nullptr;
        int32_t length = 0;
        ASSERT_EQ(kesta_hexencode(mode, data.data(), 100, &text, &length), 1);
        EXPECT_EQ(std::string(text, size_t(length)), mode == KESTA_HEX_LOWER ? lower : upper);
        EXPECT_EQ(text[length], '\0');
        kesta_free(text);
    }
    std::string mixed = upper.substr(0, 100) + lower.substr(100);
    Bytes back;
    ASSERT_EQ(decode_with(kesta_hexdecode, 0, mixed, &back), 1);
    EXPECT_EQ(back, data);
    ASSERT_EQ(decode_with(kesta_hexdecode, 0, "", &back), 1);
    EXPECT_TRUE(back.empty());
    for (const char *bad : {"A", "ABC", "0G", "0x12", "12 34", "-1"})
        EXPECT_EQ(decode_with(kesta_hexdecode, 0, bad, &back), 0) << bad;
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    ASSERT_EQ(kesta_hexdecode(0, "0aFf", -1, &bytes, &length), 1);
    ASSERT_EQ(length, 2);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0xFF);
    kesta_free(bytes);
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(kesta_hexencode(0, nullptr, 2, &text, &length), 0);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(kesta_hexencode(0, data.data(), -1, &text, &length), 0);
    ASSERT_EQ(kesta_hexencode(0, nullptr, 0, &text, &length), 1);
    EXPECT_STREQ(text, "");
    kesta_free(text);
}

class Pem : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new std::string(kesta_test::temp_dir() + "/pem");
        kesta_test::run_ok({"mkdir", "-p", *dir_});
        const std::string &d = *dir_;
        kesta_test::run_ok({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-out", d + "/key.pem"});
        kesta_test::run_ok({"openssl", "pkcs8", "-topk8", "-nocrypt", "-in", d + "/key.pem", "-outform", "DER",
                            "-out", d + "/key.der"});
        kesta_test::run_ok({"openssl", "pkey", "-in", d + "/key.pem", "-pubout", "-out", d + "/pub.pem"});
        kesta_test::run_ok({"openssl", "pkey", "-in", d + "/key.pem", "-pubout", "-outform", "DER", "-out",
                            d + "/pub.der"});
        kesta_test::run_ok({"openssl", "req", "-x509", "-new", "-key", d + "/key.pem", "-subj", "/CN=pem test",
                            "-days", "2", "-out", d + "/cert.pem"});
        kesta_test::run_ok({"openssl", "x509", "-in", d + "/cert.pem", "-outform", "DER", "-out", d + "/cert.der"});
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string file(const char *name) { return kesta_test::read_text(*dir_ + "/" + name); }
    static std::string *dir_;
};
std::string *Pem::dir_ = nullptr;

TEST_F(Pem, MatchesOpensslOutputBothWays)
{
    struct Case {
        const char *label, *pem, *der;
    };
    for (const Case &c : {Case{"CERTIFICATE", "cert.pem", "cert.der"}, Case{"PRIVATE KEY", "key.pem", "key.der"},
                          Case{"PUBLIC KEY", "pub.pem", "pub.der"}}) {
        std::string pem = file(c.pem);
        Bytes der = as_bytes(file(c.der));
        Bytes got;
        ASSERT_EQ(pem_decode(c.label, pem, &got), 1) << c.pem;
        EXPECT_EQ(got, der);
        ASSERT_EQ(pem_decode(nullptr, pem, &got), 1);
        EXPECT_EQ(got, der);
        char *text = nullptr;
        int32_t length = 0;
        ASSERT_EQ(kesta_pemencode(c.label, der.data(), int32_t(der.size()), &text, &length), 1);
        EXPECT_EQ(std::string(text, size_t(length)), pem);
        kesta_free(text);
        // Line ends of another system are fine.
        std::string crlf;
        for (char ch : pem) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        ASSERT_EQ(pem_decode(c.label, crlf, &got), 1);
        EXPECT_EQ(got, der);
    }
    // openssl reads what we write.
    Bytes der = as_bytes(file("cert.der"));
    char *text = nullptr;
    int32_t length = 0;
    ASSERT_EQ(kesta_pemencode("CERTIFICATE", der.data(), int32_t(der.size()), &text, &length), 1);
    std::string ours(text, size_t(length));
    kesta_free(text);
    EXPECT_EQ(kesta_test::run_ok({"openssl", "x509", "-outform", "DER"}, ours), as_text(der));
}

TEST_F(Pem, PicksTheBlockByLabel)
{
    std::string bundle = "Some explanatory text\n-----BEGIN NOT A-----REAL LINE\n" + file("key.pem") +
                         "between\n" + file("cert.pem");
    Bytes got;
    ASSERT_EQ(pem_decode("CERTIFICATE", bundle, &got), 1);
    EXPECT_EQ(got, as_bytes(file("cert.der")));
    ASSERT_EQ(pem_decode(nullptr, bundle, &got), 1);
    EXPECT_EQ(got, as_bytes(file("key.der")));
    EXPECT_EQ(pem_decode("X509 CRL", bundle, &got), 0);
    EXPECT_EQ(pem_decode("CERTIFICATE", "no pem here", &got), 0);
}

TEST_F(Pem, TruncatedOrCorruptTextIsRefused)
{
    const std::string pem = file("cert.pem");
    const size_t body = pem.find('\n') + 1, end = pem.find("-----END");
    auto with = [&](size_t at, size_t erase, const std::string &insert) {
        std::string t = pem;
        t.replace(at, erase, insert);
        return t;
    };
    const std::string cases[] = {
        pem.substr(0, end),                             // no END line
        pem.substr(0, pem.size() / 2),                  // cut in the body
        with(end, 0, "QUJD\n").substr(0, end + 2),      // cut after a partial quantum
        with(body + 10, 1, ""),                         // one character missing
        with(body + 10, 1, "*"),                        // a character outside the alphabet
        with(body, 0, "Proc-Type: 4,ENCRYPTED\n\n"),    // encapsulated headers are not supported
        with(end + 9, 11, "CERTIFICATX"),               // END label differs
        with(end, 0, "QQ==\nQQ==\n"),                   // data after the padding
        with(end - 1, 1, " trailing-") ,                // END not at the start of a line
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        Bytes got;
        EXPECT_EQ(pem_decode("CERTIFICATE", cases[i], &got), 0) << "case " << i;
    }
    unsigned char *bytes = reinterpret_cast<unsigned char *>(1);
    int32_t length = 0;
    EXPECT_EQ(kesta_pemdecode("CERTIFICATE", nullptr, 5, &bytes, &length), 0);
    EXPECT_EQ(bytes, nullptr);
    char *text = nullptr;
    EXPECT_EQ(kesta_pemencode(nullptr, bytes, 0, &text, &length), 0);
    EXPECT_EQ(kesta_pemencode("-BAD", bytes, 0, &text, &length), 0);
    EXPECT_EQ(kesta_pemencode("A\nB", bytes, 0, &text, &length), 0);
    EXPECT_EQ(text, nullptr);
}

// Base64 filter as the crypto library's Base64 objects drive it.
std::string filter_encode(int form, int32_t width, const Bytes &data, size_t piece)
{
    kesta_stream *mem = kesta_stream_new_rwspecmem(1024, 0);
    kesta_stream *b64 = kesta_stream_new_base64(form, width, KESTA_BASE64_LINES, nullptr);
    EXPECT_EQ(kesta_stream_push(b64, mem), 1);
    std::string text;
    char buf[300];
    int32_t got = 0;
    for (size_t at = 0; at < data.size(); at += piece) {
        EXPECT_EQ(kesta_stream_writen(b64, data.data() + at, int32_t(std::min(piece, data.size() - at))), 1);
        while (kesta_stream_read(mem, buf, sizeof buf, &got, nullptr) == 1 && got > 0) text.append(buf, size_t(got));
    }
    EXPECT_EQ(kesta_stream_ctrl(b64, KESTA_CTRL_FLUSH, nullptr, 0), 1);
    while (kesta_stream_read(mem, buf, sizeof buf, &got, nullptr) == 1 && got > 0) text.append(buf, size_t(got));
    kesta_stream_freeall(b64);
    return text;
}

TEST(Base64Filter, EncodesInPiecesLikeLibcrypto)
{
    for (size_t n : {0, 1, 47, 48, 1000, 5000}) {
        Bytes data = random_bytes(n);
        for (size_t piece : {1, 2, 5, 64, 4000}) {
            EXPECT_EQ(filter_encode(KESTA_BASE64_LINES, 64, data, piece), evp_base64(data, true)) << n << "/" << piece;
            EXPECT_EQ(filter_encode(KESTA_BASE64_ONE_LINE, 0, data, piece), evp_base64(data, false));
        }
        // Other widths: the one-line text cut into lines, each ended by "\n".
        std::string one = evp_base64(data, false), expected;
        for (size_t at = 0; at < one.size(); at += 76) expected += one.substr(at, 76) + "\n";
        EXPECT_EQ(filter_encode(KESTA_BASE64_LINES, 76, data, 100), expected);
    }
}

TEST(Base64Filter, DecodesTextArrivingInPiecesAndReportsItsEnd)
{
    Bytes data = random_bytes(3000);
    const std::string text = evp_base64(data, true);
    for (size_t piece : {1, 3, 61, 1000, 8000}) {
        kesta_stream *mem = kesta_stream_new_rwspecmem(1024, 0);
        kesta_stream *b64 = kesta_stream_new_base64(KESTA_BASE64_LINES, 64, KESTA_BASE64_LINES, nullptr);
        ASSERT_EQ(kesta_stream_push(b64, mem), 1);
        Bytes out;
        unsigned char buf[100];
        int32_t got = 0;
        for (size_t at = 0; at < text.size(); at += piece) {
            size_t n = std::min(piece, text.size() - at);
            ASSERT_EQ(kesta_stream_writen(mem, text.data() + at, int32_t(n)), 1);
            while (kesta_stream_read(b64, buf, sizeof buf, &got, nullptr) == 1 && got > 0) out.insert(out.end(), buf, buf + got);
            // A valid end only where the text so far holds whole quanta.
            size_t chars = size_t(std::count_if(text.begin(), text.begin() + long(at + n), [](char c) { return c != '\n'; }));
            EXPECT_EQ(kesta_stream_ctrl(b64, KESTA_CTRL_EOF, nullptr, 0), chars % 4 == 0 ? 1 : 0) << piece;
        }
        EXPECT_EQ(out, data) << piece;
        EXPECT_EQ(kesta_stream_ctrl(b64, KESTA_CTRL_EOF, nullptr, 0), 1) << piece;
        kesta_stream_freeall(b64);
    }
}

TEST(Base64Filter, TruncatedOrCorruptTextIsNotAValidEnd)
{
    Bytes data = random_bytes(100);
    std::string text = evp_base64(data, true);
    struct Case {
        std::string text;
        int form;
        bool read_fails;
    };
    const Case cases[] = {
        {text.substr(0, text.size() - 3), KESTA_BASE64_LINES, false},  // cut inside a quantum
        {text + "QQ==", KESTA_BASE64_LINES, true},                       // more after the padding
        {"QU*D", KESTA_BASE64_LINES, true},
        {text, KESTA_BASE64_STRICT, true},  // line breaks are not allowed in the strict form
    };
    for (const Case &c : cases) {
        kesta_stream *b64 = kesta_stream_new_base64(KESTA_BASE64_LINES, 64, c.form, nullptr);
        ASSERT_EQ(kesta_stream_push(b64, kesta_stream_new_romem(
                                              reinterpret_cast<const unsigned char *>(c.text.data()),
                                              int32_t(c.text.size()), 1)),
                  1);
        unsigned char buf[200];
        int32_t got = 0;
        int rc = 1;
        while ((rc = kesta_stream_read(b64, buf, sizeof buf, &got, nullptr)) == 1 && got > 0) {
        }
        EXPECT_EQ(rc, c.read_fails ? 0 : 1) << c.text;
        EXPECT_EQ(kesta_stream_ctrl(b64, KESTA_CTRL_EOF, nullptr, 0), 0) << c.text;
        // Rewinding the chain starts the decoder afresh.
        if (!c.read_fails) {
            ASSERT_EQ(kesta_stream_ctrl(b64, KESTA_CTRL_RESET, nullptr, 0), 1);
            ASSERT_EQ(kesta_stream_readn(b64, buf, 3), 1);
            EXPECT_EQ(Bytes(buf, buf + 3), Bytes(data.begin(), data.begin() + 3));
        }
        kesta_stream_freeall(b64);
    }
    kesta_err_ctx *ctx = kesta_err_ctx_new();
    EXPECT_EQ(kesta_stream_new_base64(KESTA_BASE64_LINES, 0, KESTA_BASE64_LINES, ctx), nullptr);
    EXPECT_EQ(kesta_stream_new_base64(KESTA_BASE64_STRICT, 64, KESTA_BASE64_LINES, ctx), nullptr);
    EXPECT_EQ(kesta_stream_new_base64(KESTA_BASE64_LINES, 64, KESTA_BASE64_ONE_LINE, ctx), nullptr);
    EXPECT_EQ(kesta_err_ctx_count(ctx), 3);
    kesta_err_ctx_free(ctx);
    // A filter with nothing below cannot write or read.
    kesta_stream *alone = kesta_stream_new_base64(KESTA_BASE64_ONE_LINE, 0, KESTA_BASE64_STRICT, nullptr);
    unsigned char b;
    EXPECT_EQ(kesta_stream_writen(alone, "x", 1), 0);
    EXPECT_EQ(kesta_stream_readn(alone, &b, 1), 0);
    kesta_stream_free(alone);
}

}  // namespace
