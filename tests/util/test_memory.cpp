// Allocator, error context and data blobs.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "kesta/util.h"

namespace {

TEST(Memory, BlocksAreAlignedUsableAndSizeZeroIsValid)
{
    // The sizes cover zero, one, values on either side of 16 and one page, and a large block. Size
    // zero must still give a non-null pointer that can be freed.
    for (size_t size : {0, 1, 7, 16, 17, 4096, 100000}) {
        auto *p = static_cast<unsigned char *>(KESTA_MALLOC(size));
        ASSERT_NE(p, nullptr) << size;
        // Every block, whatever its size, must be aligned for any scalar type.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u) << size;
        std::memset(p, 0xA5, size ? size : 1);  // the whole block is ours (ASan checks)
        kesta_free(p);
    }
    // Freeing null must do nothing.
    kesta_free(nullptr);
    // Requests no heap can meet, including one just below SIZE_MAX, must give null rather than a
    // small block.
    EXPECT_EQ(kesta_malloc(SIZE_MAX, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(kesta_malloc(SIZE_MAX - 8, __FILE__, __LINE__), nullptr);
}

TEST(Memory, ReallocKeepsContentsAndStrdupCopies)
{
    // Reallocating null acts as a fresh allocation of 10 bytes.
    auto *p = static_cast<unsigned char *>(kesta_realloc(nullptr, 10, __FILE__, __LINE__));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; ++i) p[i] = static_cast<unsigned char>(i);
    // Growing from 10 to 5000 bytes must carry the first 10 bytes over. Writing byte 4999 then
    // checks that the whole new size can be used.
    p = static_cast<unsigned char *>(kesta_realloc(p, 5000, __FILE__, __LINE__));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], i);
    p[4999] = 1;
    // Shrinking to 3 bytes keeps bytes 0 to 2, so p[2] still holds 2.
    p = static_cast<unsigned char *>(kesta_realloc(p, 3, __FILE__, __LINE__));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[2], 2);
    kesta_free(p);

    char *s = KESTA_STRDUP("secret text");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "secret text");
    kesta_free(s);
    // A null source gives null instead of a copy.
    EXPECT_EQ(KESTA_STRDUP(nullptr), nullptr);
}

// A block freed twice stops the process; no content a live block holds, and
// no block that reuses a freed one's memory, is taken for a freed block.
TEST(Memory, ReleasingTwiceStopsAndNothingElseDoes)
{
    // All-zero and all-one contents are among the patterns, so no byte pattern a live block holds
    // may look like a freed block. Each block is freed exactly once here, so none of these loops
    // may abort.
    for (size_t size : {1, 24, 40, 200, 5000}) {
        for (int pattern : {0x00, 0xFF, 0x5A}) {
            auto *p = static_cast<unsigned char *>(KESTA_MALLOC(size));
            ASSERT_NE(p, nullptr);
            std::memset(p, pattern, size);
            kesta_free(p);
            // The heap hands the same memory back for the same size first.
            auto *again = static_cast<unsigned char *>(KESTA_MALLOC(size));
            ASSERT_NE(again, nullptr);
            kesta_free(again);
        }
    }
    // The empty pattern accepts a death with any output; only the second free of the same pointer
    // must end the child.
    EXPECT_DEATH(
        {
            void *p = KESTA_MALLOC(64);
            kesta_free(p);
            kesta_free(p);
        },
        "");
}

TEST(Memory, CleanseZeroes)
{
    // There are 33 bytes and the middle 31 are cleansed. The untouched bytes at 0 and 32 show that
    // kesta_cleanse stays inside its range.
    unsigned char buf[33];
    std::memset(buf, 0xFF, sizeof buf);
    kesta_cleanse(buf + 1, 31);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[32], 0xFF);
    for (int i = 1; i < 32; ++i) EXPECT_EQ(buf[i], 0) << i;
    // A null pointer with a non-zero length must be harmless.
    kesta_cleanse(nullptr, 5);
}

TEST(ErrorContext, EntriesAreCopiedKeptInOrderAndCleared)
{
    kesta_err_ctx *ctx = kesta_err_ctx_new();
    ASSERT_NE(ctx, nullptr);
    std::string module = "MOD_A", message = "first";
    kesta_err_ctx_put(ctx, module.c_str(), 10, 0x10001, message.c_str());
    // The source strings are changed after the put, so the entry must hold its own copies.
    module.assign("overwritten");
    message.assign("overwritten");
    const char *first_text = nullptr;
    // This text pointer is taken before 200 more puts and compared later. Growing the store must
    // therefore never move text that was already stored.
    ASSERT_EQ(kesta_err_ctx_get(ctx, 0, nullptr, nullptr, nullptr, &first_text), 1);
    for (int i = 1; i < 200; ++i) kesta_err_ctx_put(ctx, "MOD_B", i, i, "more");
    // Null module and message are kept as null, not as empty strings.
    kesta_err_ctx_put(ctx, nullptr, 5, 7, nullptr);
    // The count is 1 first entry, plus 199 from the loop, plus this null entry, which makes 201.
    EXPECT_EQ(kesta_err_ctx_count(ctx), 201);

    const char *m = nullptr, *t = nullptr;
    int line = 0;
    int32_t code = 0;
    ASSERT_EQ(kesta_err_ctx_get(ctx, 0, &m, &line, &code, &t), 1);
    EXPECT_STREQ(m, "MOD_A");
    EXPECT_EQ(line, 10);
    EXPECT_EQ(code, 0x10001);
    EXPECT_STREQ(t, "first");
    EXPECT_EQ(t, first_text);  // still valid after many more entries
    // Index 200 is the last entry, the one put with nulls.
    ASSERT_EQ(kesta_err_ctx_get(ctx, 200, &m, &line, &code, &t), 1);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(code, 7);

    // Valid indices run from 0 to count minus 1, so 201 and -1 both give 0.
    EXPECT_EQ(kesta_err_ctx_get(ctx, 201, &m, &line, &code, &t), 0);
    EXPECT_EQ(kesta_err_ctx_get(ctx, -1, &m, &line, &code, &t), 0);
    kesta_err_ctx_clear(ctx);
    EXPECT_EQ(kesta_err_ctx_count(ctx), 0);
    kesta_err_ctx_free(ctx);

    // A NULL context records nothing and answers nothing.
    kesta_err_ctx_put(nullptr, "X", 1, 1, "y");
    EXPECT_EQ(kesta_err_ctx_count(nullptr), 0);
    EXPECT_EQ(kesta_err_ctx_get(nullptr, 0, &m, &line, &code, &t), 0);
    kesta_err_ctx_clear(nullptr);
    kesta_err_ctx_free(nullptr);
}

TEST(ErrorContext, WordingsOfTheLibraryCodes)
{
    struct Case {
        int32_t code;
        const char *general;
        const char *stream;
    };
    // Each code appears in at most one of the two tables. Codes outside both, including 0 and -1,
    // must give null.
    const Case cases[] = {
        {0x10000, "allocation failed", nullptr},
        {0x10001, "argument value out of range", nullptr},
        {0x10002, "argument missing", nullptr},
        {0x10004, "written length differs from the declared one", nullptr},
        {0x10105, nullptr, "bad read mode"},
        {0x10109, nullptr, "rewind failed"},
        {0x10111, nullptr, "Base64 decoding failed"},
        {0x10116, nullptr, "PEM decoding failed"},
        {0x10003, nullptr, nullptr},
        {0x10200, nullptr, nullptr},
        {0, nullptr, nullptr},
        {-1, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        const char *g = kesta_igetGeneralError(c.code), *s = kesta_igetStreamError(c.code);
        if (c.general) EXPECT_STREQ(g, c.general) << std::hex << c.code;
        else EXPECT_EQ(g, nullptr) << std::hex << c.code;
        if (c.stream) EXPECT_STREQ(s, c.stream) << std::hex << c.code;
        else EXPECT_EQ(s, nullptr) << std::hex << c.code;
    }
}

TEST(DataBlob, CopiesAndRefusesBadArguments)
{
    unsigned char bytes[3] = {1, 2, 3};
    kesta_data_blob *b = kesta_data_blob_new(bytes, 3);
    ASSERT_NE(b, nullptr);
    // Changing the caller's array after creation must not reach the blob, because the blob holds a
    // copy.
    bytes[0] = 9;
    EXPECT_EQ(b->length, 3);
    EXPECT_EQ(b->data[0], 1);
    kesta_data_blob_free(b);

    // A null source with length 0 makes an empty blob whose data pointer is still non-null.
    b = kesta_data_blob_new(nullptr, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b->data, nullptr);
    EXPECT_EQ(b->length, 0);
    kesta_data_blob_free(b);

    // A null source with a non-zero length, or a negative length, is refused.
    EXPECT_EQ(kesta_data_blob_new(nullptr, 1), nullptr);
    EXPECT_EQ(kesta_data_blob_new(bytes, -1), nullptr);
    kesta_data_blob_free(nullptr);
}

}  // namespace
