// Memory, file and null streams, chains and custom filters.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "kesta/util.h"
#include "support/peer.h"

namespace {

using kesta_test::Bytes;

Bytes iota_bytes(size_t n, unsigned char first = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(first + i);
    return b;
}

int32_t ctrl_int(kesta_stream *s, int op)
{
    int32_t v = -12345;
    EXPECT_EQ(kesta_stream_ctrl(s, op, &v, nullptr), 1) << "control " << op;
    return v;
}

// Control 8 with the offset in its argument.
long seek(kesta_stream *s, int32_t offset) { return kesta_stream_ctrl(s, KESTA_CTRL_SEEK, &offset, nullptr); }

Bytes read_all(kesta_stream *s)
{
    Bytes out;
    unsigned char buf[7];  // small pieces on purpose
    int32_t got = 0;
    while (kesta_stream_read(s, buf, sizeof buf, &got, nullptr) == 1 && got > 0) out.insert(out.end(), buf, buf + got);
    return out;
}

TEST(MemStream, PositionSizeSeekRewindAndShortReadn)
{
    kesta_stream *s = kesta_stream_new_mem(4);  // grows past its hint
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(kesta_stream_gettype(s), KESTA_STREAM_TYPE_MEM);
    Bytes data = iota_bytes(1000);
    ASSERT_EQ(kesta_stream_writen(s, data.data(), 1000), 1);
    EXPECT_EQ(ctrl_int(s, KESTA_CTRL_GET_SIZE), 1000);
    EXPECT_EQ(ctrl_int(s, KESTA_CTRL_GET_POS), 0);

    unsigned char buf[1001];
    ASSERT_EQ(kesta_stream_readn(s, buf, 600), 1);
    EXPECT_EQ(0, std::memcmp(buf, data.data(), 600));
    EXPECT_EQ(ctrl_int(s, KESTA_CTRL_GET_POS), 600);
    EXPECT_EQ(ctrl_int(s, KESTA_CTRL_PENDING), 400);
    EXPECT_EQ(ctrl_int(s, KESTA_CTRL_GET_SIZE), 1000);  // reading does not shrink it
    EXPECT_EQ(kesta_stream_ctrl(s, KESTA_CTRL_EOF, nullptr, nullptr), 0);

    // Seeking: to the end is allowed, beyond it or before the start is not and changes nothing.
    EXPECT_EQ(seek(s, 1001), 0);
    EXPECT_EQ(seek(s, -1), 0);
    EXPECT_EQ(seek(s, INT32_MAX), 0);
    EXPECT_EQ(ctrl_int(s, KESTA_CTRL_GET_POS), 600);
    ASSERT_EQ(seek(s, 998), 1);
    // readn asking for more than is left fails; read gives what is there, then 0.
    EXPECT_EQ(kesta_stream_readn(s, buf, 3), 0);
    ASSERT_EQ(seek(s, 998), 1);
    int32_t got = -1;
    ASSERT_EQ(kesta_stream_read(s, buf, 100, &got, nullptr), 1);
    EXPECT_EQ(got, 2);
    EXPECT_EQ(buf[1], data[999]);
    ASSERT_EQ(kesta_stream_read(s, buf, 100, &got, nullptr), 1);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(kesta_stream_ctrl(s, KESTA_CTRL_EOF, nullptr, nullptr), 1);
    ASSERT_EQ(seek(s, 1000), 1);

    ASSERT_EQ(kesta_stream_ctrl(s, KESTA_CTRL_RESET, nullptr, nullptr), 1);
    EXPECT_EQ(read_all(s), data);
    // Writes append after what is there, whatever was read.
    ASSERT_EQ(kesta_stream_writen(s, "xy", 2), 1);
    EXPECT_EQ(ctrl_int(s, KESTA_CTRL_PENDING), 2);
    EXPECT_EQ(kesta_stream_ctrl(s, 999, nullptr, nullptr), -2);
    kesta_stream_free(s);
}

// The control numbers other libraries and plug-ins are written against, with
// one argument each: 1 rewinds, 2 stores the data size in the argument, 8 moves
// to the offset in the argument, 11 gives 1 only when nothing is left to read.
TEST(MemStream, ControlCodesTakeOneArgument)
{
    kesta_stream *s = kesta_stream_new_romem(reinterpret_cast<const unsigned char *>("abcdef"), 6, 1);
    ASSERT_NE(s, nullptr);
    int32_t size = 0;
    ASSERT_EQ(kesta_stream_ctrl(s, 2, &size, nullptr), 1);
    EXPECT_EQ(size, 6);
    int32_t offset = 4;
    ASSERT_EQ(kesta_stream_ctrl(s, 8, &offset, nullptr), 1);
    EXPECT_EQ(kesta_stream_ctrl(s, 11, nullptr, nullptr), 0);
    char two[2];
    ASSERT_EQ(kesta_stream_readn(s, two, 2), 1);
    EXPECT_EQ(std::string(two, 2), "ef");
    EXPECT_EQ(kesta_stream_ctrl(s, 11, nullptr, nullptr), 1);
    EXPECT_EQ(kesta_stream_ctrl(s, 8, nullptr, nullptr), 0);  // no offset given
    ASSERT_EQ(kesta_stream_ctrl(s, 1, nullptr, nullptr), 1);
    ASSERT_EQ(kesta_stream_readn(s, two, 2), 1);
    EXPECT_EQ(std::string(two, 2), "ab");
    kesta_stream_free(s);
}

TEST(MemStream, ReadOnlyCopyOrInPlace)
{
    Bytes caller = iota_bytes(50, 1);
    kesta_stream *in_place = kesta_stream_new_romem(caller.data(), 50, 0);
    kesta_stream *copy = kesta_stream_new_romem(caller.data(), 50, 1);
    ASSERT_NE(in_place, nullptr);
    ASSERT_NE(copy, nullptr);
    caller[0] = 0xEE;  // seen through the in-place stream only
    unsigned char b = 0;
    ASSERT_EQ(kesta_stream_readn(in_place, &b, 1), 1);
    EXPECT_EQ(b, 0xEE);
    ASSERT_EQ(kesta_stream_readn(copy, &b, 1), 1);
    EXPECT_EQ(b, 1);
    for (kesta_stream *s : {in_place, copy}) {
        int32_t written = -1;
        EXPECT_EQ(kesta_stream_write(s, "z", 1, &written, nullptr), 0);
        EXPECT_EQ(written, 0);
        EXPECT_EQ(ctrl_int(s, KESTA_CTRL_GET_SIZE), 50);
        EXPECT_EQ(kesta_stream_gettype(s), KESTA_STREAM_TYPE_MEM);
        kesta_stream_free(s);
    }
    EXPECT_EQ(caller[0], 0xEE);  // the caller's bytes are left alone

    kesta_stream *empty = kesta_stream_new_romem(nullptr, 0, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(kesta_stream_ctrl(empty, KESTA_CTRL_EOF, nullptr, nullptr), 1);
    kesta_stream_free(empty);
}

TEST(MemStream, ReadWriteSpecStreamHandsOutEachByteOnce)
{
    kesta_stream *s = kesta_stream_new_rwspecmem(16, 0);
    ASSERT_NE(s, nullptr);
    Bytes all;
    for (int round = 0; round < 5; ++round) {
        Bytes piece = iota_bytes(size_t(37 * round + 3), static_cast<unsigned char>(round * 11));
        ASSERT_EQ(kesta_stream_writen(s, piece.data(), int32_t(piece.size())), 1);
        // What a streaming caller does: take the size, read exactly that much.
        int32_t size = ctrl_int(s, KESTA_CTRL_GET_SIZE);
        ASSERT_EQ(size, int32_t(piece.size()));
        Bytes out(size_t(size) + 1);
        ASSERT_EQ(kesta_stream_readn(s, out.data(), size), 1);
        out.resize(size_t(size));
        EXPECT_EQ(out, piece);
        EXPECT_EQ(ctrl_int(s, KESTA_CTRL_GET_SIZE), 0);
    }
    // Rewinding cannot bring removed bytes back.
    ASSERT_EQ(kesta_stream_ctrl(s, KESTA_CTRL_RESET, nullptr, nullptr), 1);
    EXPECT_EQ(kesta_stream_ctrl(s, KESTA_CTRL_EOF, nullptr, nullptr), 1);
    kesta_stream_free(s);
    EXPECT_EQ(kesta_stream_new_rwspecmem(16, 1), nullptr);
    EXPECT_EQ(kesta_stream_new_rwspecmem(-1, 0), nullptr);
}

TEST(MemStream, WriteFromStreamCopiesAMemorySourceWholeAndDetachEmpties)
{
    Bytes data = iota_bytes(20000);
    kesta_stream *src = kesta_stream_new_romem(data.data(), int32_t(data.size()), 0);
    kesta_stream *dst = kesta_stream_new_mem(0);
    ASSERT_TRUE(src && dst);
    unsigned char skip[100];
    ASSERT_EQ(kesta_stream_readn(src, skip, 100), 1);
    int32_t count = -1;
    ASSERT_EQ(kesta_stream_writefromstream(dst, src, &count), 1);
    EXPECT_EQ(count, 20000);
    EXPECT_EQ(ctrl_int(src, KESTA_CTRL_GET_POS), 100);  // source position untouched

    // Detach hands over the unread bytes and leaves the stream empty.
    ASSERT_EQ(kesta_stream_readn(dst, skip, 10), 1);
    unsigned char *bytes = nullptr;
    int32_t length = -1;
    ASSERT_EQ(kesta_memstreamdeatch(dst, &bytes, &length), 1);
    ASSERT_EQ(length, 19990);
    EXPECT_EQ(0, std::memcmp(bytes, data.data() + 10, 19990));
    kesta_free(bytes);
    EXPECT_EQ(ctrl_int(dst, KESTA_CTRL_GET_SIZE), 0);
    EXPECT_EQ(kesta_stream_ctrl(dst, KESTA_CTRL_EOF, nullptr, nullptr), 1);
    ASSERT_EQ(kesta_memstreamdeatch(dst, &bytes, &length), 1);  // empty: a one-byte block
    EXPECT_NE(bytes, nullptr);
    EXPECT_EQ(length, 0);
    kesta_free(bytes);
    // The stream still works after being emptied.
    ASSERT_EQ(kesta_stream_writen(dst, "abc", 3), 1);
    ASSERT_EQ(kesta_memstreamdeatch(dst, &bytes, &length), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(bytes), size_t(length)), "abc");
    kesta_free(bytes);

    // A read-only in-place stream is copied out and emptied too.
    ASSERT_EQ(kesta_memstreamdeatch(src, &bytes, &length), 1);
    EXPECT_EQ(length, 19900);
    kesta_free(bytes);
    EXPECT_EQ(ctrl_int(src, KESTA_CTRL_GET_SIZE), 0);

    // A stream that is not a memory stream has no buffer to hand over.
    kesta_stream *null = kesta_stream_new_null(nullptr);
    bytes = reinterpret_cast<unsigned char *>(1);
    EXPECT_EQ(kesta_memstreamdeatch(null, &bytes, &length), 0);
    EXPECT_EQ(bytes, nullptr);
    // Copying a stream into itself is refused.
    EXPECT_EQ(kesta_stream_writefromstream(dst, dst, &count), 0);
    kesta_stream_free(null);
    kesta_stream_free(src);
    kesta_stream_free(dst);
}

TEST(FileStream, WriteAppendReadSeekAndBadModes)
{
    std::string path = kesta_test::temp_dir() + "/stream.bin";
    Bytes first = iota_bytes(9000), second = iota_bytes(77, 5);
    kesta_stream *w = kesta_stream_new_file(path.c_str(), 2, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(kesta_stream_gettype(w), KESTA_STREAM_TYPE_FILE);
    ASSERT_EQ(kesta_stream_writen(w, first.data(), int32_t(first.size())), 1);
    EXPECT_EQ(ctrl_int(w, KESTA_CTRL_GET_SIZE), 9000);
    unsigned char b;
    EXPECT_EQ(kesta_stream_readn(w, &b, 1), 0);  // not opened for reading
    kesta_stream_free(w);
    kesta_stream *a = kesta_stream_new_file(path.c_str(), 3, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(kesta_stream_writen(a, second.data(), int32_t(second.size())), 1);
    kesta_stream_free(a);

    Bytes expected = first;
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(kesta_test::read_file(path), expected);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // private to its owner

    kesta_stream *r = kesta_stream_new_file(path.c_str(), 1, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ctrl_int(r, KESTA_CTRL_GET_SIZE), 9077);
    ASSERT_EQ(seek(r, 9000), 1);
    EXPECT_EQ(seek(r, 9078), 0);
    EXPECT_EQ(ctrl_int(r, KESTA_CTRL_GET_POS), 9000);
    EXPECT_EQ(ctrl_int(r, KESTA_CTRL_PENDING), 77);
    EXPECT_EQ(read_all(r), second);
    EXPECT_EQ(kesta_stream_ctrl(r, KESTA_CTRL_EOF, nullptr, nullptr), 1);
    EXPECT_EQ(kesta_stream_writen(r, "x", 1), 0);  // not opened for writing
    // A file source is copied from where it stands.
    ASSERT_EQ(seek(r, 8000), 1);
    kesta_stream *m = kesta_stream_new_mem(0);
    int32_t count = 0;
    ASSERT_EQ(kesta_stream_writefromstream(m, r, &count), 1);
    EXPECT_EQ(count, 1077);
    ASSERT_EQ(kesta_stream_ctrl(r, KESTA_CTRL_RESET, nullptr, nullptr), 1);
    EXPECT_EQ(read_all(r), expected);
    kesta_stream_free(r);
    kesta_stream_free(m);

    kesta_err_ctx *ctx = kesta_err_ctx_new();
    EXPECT_EQ(kesta_stream_new_file(path.c_str(), 4, ctx), nullptr);
    EXPECT_EQ(kesta_stream_new_file(path.c_str(), 0, ctx), nullptr);
    EXPECT_EQ(kesta_stream_new_file(nullptr, 1, ctx), nullptr);
    EXPECT_EQ(kesta_stream_new_file((path + ".missing").c_str(), 1, ctx), nullptr);
    EXPECT_EQ(kesta_stream_new_file(kesta_test::temp_dir().c_str(), 1, ctx), nullptr);  // a folder
    const int32_t codes[] = {KESTA_ERR_STREAM_READ_MODE, KESTA_ERR_STREAM_READ_MODE, KESTA_ERR_ARG_MISSING,
                             KESTA_ERR_STREAM_OPEN, KESTA_ERR_STREAM_OPEN};
    ASSERT_EQ(kesta_err_ctx_count(ctx), 5);
    for (int i = 0; i < 5; ++i) {
        int32_t code = 0;
        ASSERT_EQ(kesta_err_ctx_get(ctx, i, nullptr, nullptr, &code, nullptr), 1);
        EXPECT_EQ(code, codes[i]) << i;
    }
    kesta_err_ctx_free(ctx);
}

TEST(NullStream, SwallowsWritesAndReadsNothing)
{
    kesta_stream *s = kesta_stream_new_null(nullptr);
    ASSERT_NE(s, nullptr);
    int32_t written = 0;
    ASSERT_EQ(kesta_stream_write(s, "abc", 3, &written, nullptr), 1);
    EXPECT_EQ(written, 3);
    unsigned char b;
    int32_t got = -1;
    ASSERT_EQ(kesta_stream_read(s, &b, 1, &got, nullptr), 1);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(kesta_stream_readn(s, &b, 1), 0);
    EXPECT_EQ(kesta_stream_ctrl(s, KESTA_CTRL_EOF, nullptr, nullptr), 1);
    EXPECT_EQ(ctrl_int(s, KESTA_CTRL_GET_SIZE), 0);
    kesta_stream_free(s);
}

TEST(Streams, BadArgumentsFailAndLeaveOutputsEmpty)
{
    kesta_stream *s = kesta_stream_new_mem(0);
    unsigned char buf[4] = {};
    kesta_err_ctx *ctx = kesta_err_ctx_new();
    int32_t n = 99;
    EXPECT_EQ(kesta_stream_write(s, buf, -1, &n, ctx), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(kesta_stream_write(s, nullptr, 2, &n, ctx), 0);
    EXPECT_EQ(kesta_stream_write(nullptr, buf, 2, &n, ctx), 0);
    const int32_t codes[] = {KESTA_ERR_ARG_RANGE, KESTA_ERR_ARG_MISSING, KESTA_ERR_ARG_MISSING};
    ASSERT_EQ(kesta_err_ctx_count(ctx), 3);
    for (int i = 0; i < 3; ++i) {
        int32_t code = 0;
        const char *message = nullptr;
        ASSERT_EQ(kesta_err_ctx_get(ctx, i, nullptr, nullptr, &code, &message), 1);
        EXPECT_EQ(code, codes[i]);
        EXPECT_STREQ(message, kesta_igetGeneralError(codes[i]));
    }
    kesta_err_ctx_free(ctx);
    EXPECT_EQ(kesta_stream_write(s, nullptr, 0, &n, nullptr), 1);  // nothing to write
    EXPECT_EQ(kesta_stream_writen(s, buf, -1), 0);
    EXPECT_EQ(kesta_stream_writen(s, buf, INT32_MIN), 0);
    EXPECT_EQ(kesta_stream_writen(nullptr, buf, 1), 0);
    ASSERT_EQ(kesta_stream_writen(s, buf, 4), 1);
    // Lengths that would pass 2^31-1 bytes are refused before a byte is read
    // from the (much shorter) buffer.
    EXPECT_EQ(kesta_stream_writen(s, buf, INT32_MAX), 0);
    EXPECT_EQ(kesta_stream_writen(s, buf, INT32_MAX - 3), 0);
    n = 99;
    EXPECT_EQ(kesta_stream_read(s, buf, -1, &n, nullptr), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(kesta_stream_read(s, nullptr, 1, &n, nullptr), 0);
    EXPECT_EQ(kesta_stream_readn(s, buf, -5), 0);
    EXPECT_EQ(kesta_stream_readn(nullptr, buf, 1), 0);
    EXPECT_EQ(kesta_stream_ctrl(nullptr, KESTA_CTRL_RESET, nullptr, nullptr), 0);
    EXPECT_EQ(kesta_stream_ctrl(s, KESTA_CTRL_GET_SIZE, nullptr, nullptr), 0);  // no place for the answer
    EXPECT_EQ(ctrl_int(s, KESTA_CTRL_PENDING), 4);  // nothing was consumed by the failures
    unsigned char *bytes = buf;
    int32_t length = 5;
    EXPECT_EQ(kesta_memstreamdeatch(nullptr, &bytes, &length), 0);
    EXPECT_EQ(bytes, nullptr);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(kesta_memstreamdeatch(s, nullptr, &length), 0);
    EXPECT_EQ(kesta_stream_writefromstream(nullptr, s, &n), 0);
    EXPECT_EQ(kesta_stream_writefromstream(s, nullptr, &n), 0);

    EXPECT_EQ(kesta_stream_new_mem(-1), nullptr);
    EXPECT_EQ(kesta_stream_new_romem(nullptr, 1, 1), nullptr);
    EXPECT_EQ(kesta_stream_new_romem(buf, -1, 1), nullptr);
    EXPECT_EQ(kesta_stream_new_romem(buf, 1, 2), nullptr);
    kesta_stream_free(s);
    kesta_stream_free(nullptr);
    kesta_stream_freeall(nullptr);
}

// A filter of the kind another library plugs in: XOR with a key byte.
struct XorState {
    unsigned char key;
    int *destroyed;
};

int xor_write(kesta_stream *s, const unsigned char *data, int32_t n, int32_t *written, kesta_err_ctx *)
{
    auto *st = static_cast<XorState *>(kesta_stream_get_state(s));
    std::vector<unsigned char> out(data, data + n);
    for (auto &c : out) c ^= st->key;
    if (!kesta_stream_writen(kesta_stream_next(s), out.data(), n)) return 0;
    *written = n;
    return 1;
}

int xor_read(kesta_stream *s, unsigned char *buffer, int32_t n, int32_t *count, kesta_err_ctx *)
{
    auto *st = static_cast<XorState *>(kesta_stream_get_state(s));
    if (!kesta_stream_read(kesta_stream_next(s), buffer, n, count, nullptr)) return 0;
    for (int32_t i = 0; i < *count; ++i) buffer[i] ^= st->key;
    return 1;
}

void xor_destroy(void *state) { ++*static_cast<XorState *>(state)->destroyed; }

TEST(Chains, PushFindFreeAndCustomFilters)
{
    int destroyed = 0;
    XorState st1{0x0F, &destroyed}, st2{0xF0, &destroyed};
    const kesta_stream_method m = {0x10077, xor_write, xor_read, nullptr, xor_destroy};
    kesta_stream *x1 = kesta_stream_new_custom(&m, &st1);
    kesta_stream *x2 = kesta_stream_new_custom(&m, &st2);
    kesta_stream *mem = kesta_stream_new_mem(0);
    kesta_stream *other = kesta_stream_new_mem(0);
    ASSERT_TRUE(x1 && x2 && mem && other);
    EXPECT_EQ(kesta_stream_get_state(x1), &st1);
    EXPECT_EQ(kesta_stream_get_state(mem), nullptr);

    EXPECT_EQ(kesta_stream_push(mem, x1), 0);  // a source cannot sit on top
    ASSERT_EQ(kesta_stream_push(x2, mem), 1);
    ASSERT_EQ(kesta_stream_push(x1, x2), 1);
    EXPECT_EQ(kesta_stream_push(x1, other), 0);  // already has a stream below
    EXPECT_EQ(kesta_stream_push(x2, x1), 0);     // would make a loop
    kesta_stream *x3 = kesta_stream_new_custom(&m, &st1);
    EXPECT_EQ(kesta_stream_push(x3, x2), 0);     // x2 already belongs to x1
    EXPECT_EQ(kesta_stream_push(x3, x3), 0);
    kesta_stream_free(x3);
    EXPECT_EQ(destroyed, 1);

    EXPECT_EQ(kesta_stream_next(x1), x2);
    EXPECT_EQ(kesta_stream_next(mem), nullptr);
    EXPECT_EQ(kesta_stream_find_type(x1, 1, KESTA_STREAM_TYPE_MEM), mem);
    EXPECT_EQ(kesta_stream_find_type(x1, 0, KESTA_STREAM_TYPE_MEM), nullptr);
    EXPECT_EQ(kesta_stream_find_type(x1, 0, 0x10077), x1);
    EXPECT_EQ(kesta_stream_find_type(x1, 1, KESTA_STREAM_TYPE_FILE), nullptr);

    // Bytes go through both filters: XOR 0x0F then 0xF0 is XOR 0xFF.
    ASSERT_EQ(kesta_stream_writen(x1, "\x01\x02", 2), 1);
    unsigned char raw[2];
    ASSERT_EQ(kesta_stream_readn(mem, raw, 2), 1);
    EXPECT_EQ(raw[0], 0xFE);
    EXPECT_EQ(raw[1], 0xFD);
    // Controls the filters do not know reach the memory stream.
    ASSERT_EQ(kesta_stream_ctrl(x1, KESTA_CTRL_RESET, nullptr, nullptr), 1);
    EXPECT_EQ(ctrl_int(x1, KESTA_CTRL_GET_SIZE), 2);
    unsigned char back[2];
    ASSERT_EQ(kesta_stream_readn(x1, back, 2), 1);
    EXPECT_EQ(back[0], 1);
    EXPECT_EQ(kesta_stream_ctrl(x1, 4242, nullptr, nullptr), -2);

    // Freeing the middle filter keeps the chain whole.
    kesta_stream_free(x2);
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(kesta_stream_next(x1), mem);
    ASSERT_EQ(kesta_stream_writen(x1, "\x01", 1), 1);
    ASSERT_EQ(seek(mem, 2), 1);
    ASSERT_EQ(kesta_stream_readn(mem, raw, 1), 1);
    EXPECT_EQ(raw[0], 0x0E);
    // Freeing the top filter leaves the stream below usable.
    kesta_stream_free(x1);
    EXPECT_EQ(destroyed, 3);
    EXPECT_EQ(ctrl_int(mem, KESTA_CTRL_GET_SIZE), 3);
    // freeall from the top releases the whole chain (ASan checks each goes once).
    kesta_stream *f = kesta_stream_new_custom(&m, &st2);
    ASSERT_EQ(kesta_stream_push(f, mem), 1);  // mem has no filter above it any more
    kesta_stream_freeall(f);
    EXPECT_EQ(destroyed, 4);
    kesta_stream_free(other);
    EXPECT_EQ(kesta_stream_new_custom(nullptr, nullptr), nullptr);
}

// A filter that refuses everything, reporting on the context it is handed.
int refuse_write(kesta_stream *, const unsigned char *, int32_t, int32_t *, kesta_err_ctx *ctx)
{
    kesta_err_ctx_put(ctx, "test", 1, 0x7001, "write");
    return 0;
}
int refuse_read(kesta_stream *, unsigned char *, int32_t, int32_t *, kesta_err_ctx *ctx)
{
    kesta_err_ctx_put(ctx, "test", 2, 0x7002, "read");
    return 0;
}
long refuse_ctrl(kesta_stream *, int, void *, kesta_err_ctx *ctx)
{
    kesta_err_ctx_put(ctx, "test", 3, 0x7003, "ctrl");
    return 0;
}

// Each operation of a filter reports to the context of the call that reached
// it, also through a filter above that passes the control down.
TEST(Chains, CustomFilterGetsTheCallersContext)
{
    const kesta_stream_method m = {0x10078, refuse_write, refuse_read, refuse_ctrl, nullptr};
    kesta_stream *f = kesta_stream_new_custom(&m, nullptr);
    kesta_stream *b64 = kesta_stream_new_base64(KESTA_BASE64_LINES, 64, KESTA_BASE64_LINES, nullptr);
    ASSERT_TRUE(f && b64);
    ASSERT_EQ(kesta_stream_push(b64, f), 1);
    kesta_err_ctx *ctx[3] = {kesta_err_ctx_new(), kesta_err_ctx_new(), kesta_err_ctx_new()};
    char c;
    EXPECT_EQ(kesta_stream_write(f, "x", 1, nullptr, ctx[0]), 0);
    EXPECT_EQ(kesta_stream_read(b64, &c, 1, nullptr, ctx[1]), 0);
    EXPECT_EQ(kesta_stream_ctrl(b64, KESTA_CTRL_GET_SIZE, nullptr, ctx[2]), 0);
    const int32_t expected[3] = {0x7001, 0x7002, 0x7003};
    for (int i = 0; i < 3; ++i) {
        int32_t code = 0;
        ASSERT_EQ(kesta_err_ctx_count(ctx[i]), 1) << i;
        kesta_err_ctx_get(ctx[i], 0, nullptr, nullptr, &code, nullptr);
        EXPECT_EQ(code, expected[i]);
        kesta_err_ctx_free(ctx[i]);
    }
    // The calls without a context hand the filter none.
    EXPECT_EQ(kesta_stream_writen(f, "x", 1), 0);
    EXPECT_EQ(kesta_stream_readn(f, &c, 1), 0);
    kesta_stream_freeall(b64);
}

}  // namespace
