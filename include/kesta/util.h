/*
 * kesta_util: the utility library every library of the suite calls.
 *
 * Conventions
 * - Functions return 1 for success and 0 for failure unless said otherwise.
 * - Every pointer handed out by these functions (texts, buffers, objects) is
 *   released with kesta_free or with the object's own _free; freeing NULL
 *   does nothing.
 * - Lengths are int32_t. Where a length may be -1 it means "NUL-terminated".
 * - Memory from kesta_malloc is overwritten with zeros when freed, so a
 *   secret in a heap block does not survive kesta_free.
 */
#ifndef KESTA_UTIL_H
#define KESTA_UTIL_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h> /* char16_t */
#endif

#if defined(KESTA_BUILDING_LIBRARY) || defined(__GNUC__)
#define KESTA_EXPORT __attribute__((visibility("default")))
#else
#define KESTA_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Memory                                                               */
/* ------------------------------------------------------------------ */

/* A block of size bytes (size 0 gives a valid one-byte block), or NULL.
 * The allocator records the size, the source file and the line. */
KESTA_EXPORT void *kesta_malloc(size_t size, const char *file, int line);
/* Like realloc; the old block is wiped before it is released. */
KESTA_EXPORT void *kesta_realloc(void *block, size_t size, const char *file, int line);
/* Wipes the whole block and releases it. NULL does nothing. */
KESTA_EXPORT void kesta_free(void *block);
/* A copy of a NUL-terminated text in kesta_malloc memory, or NULL. */
KESTA_EXPORT char *kesta_strdup(const char *text, const char *file, int line);
/* Overwrites n bytes with zeros in a way the compiler does not remove. */
KESTA_EXPORT void kesta_cleanse(void *p, size_t n);

#define KESTA_MALLOC(n) kesta_malloc((n), __FILE__, __LINE__)
#define KESTA_STRDUP(s) kesta_strdup((s), __FILE__, __LINE__)

/* ------------------------------------------------------------------ */
/* Error context                                                         */
/* ------------------------------------------------------------------ */

/* General codes, shared by every library. */
#define KESTA_ERR_MALLOC           0x10000 /* allocation failed */
#define KESTA_ERR_ARG_RANGE        0x10001 /* argument value out of range */
#define KESTA_ERR_ARG_MISSING      0x10002 /* argument missing */
#define KESTA_ERR_LENGTH_MISMATCH  0x10004 /* written length differs from the declared one */

/* Stream codes. */
#define KESTA_ERR_STREAM_OPEN      0x10101 /* file open failed */
#define KESTA_ERR_STREAM_NO_STATE  0x10102 /* stream has no state */
#define KESTA_ERR_STREAM_NO_NEXT   0x1010D /* stream has no next stream */
#define KESTA_ERR_STREAM_READ_MODE 0x10105 /* bad read mode */
#define KESTA_ERR_STREAM_REWIND    0x10109 /* rewind failed */
#define KESTA_ERR_BASE64_DECODE    0x10111 /* Base64 decoding failed */
#define KESTA_ERR_PEM_DECODE       0x10116 /* PEM decoding failed */

typedef struct kesta_err_ctx kesta_err_ctx;

KESTA_EXPORT kesta_err_ctx *kesta_err_ctx_new(void);
KESTA_EXPORT void kesta_err_ctx_free(kesta_err_ctx *ctx);
/* Appends one entry (the texts are copied). A NULL context records nothing. */
KESTA_EXPORT void kesta_err_ctx_put(kesta_err_ctx *ctx, const char *module, int line,
                                    int32_t code, const char *message);
KESTA_EXPORT int32_t kesta_err_ctx_count(const kesta_err_ctx *ctx);
/* Entry index (0 is the first one put); pointers stay valid until the
 * context is cleared or freed. Any out pointer may be NULL. */
KESTA_EXPORT int kesta_err_ctx_get(const kesta_err_ctx *ctx, int32_t index, const char **module,
                                   int *line, int32_t *code, const char **message);
KESTA_EXPORT void kesta_err_ctx_clear(kesta_err_ctx *ctx);

/* The wording of a general or stream code, or NULL for other codes. */
KESTA_EXPORT const char *kesta_igetGeneralError(int32_t code);
KESTA_EXPORT const char *kesta_igetStreamError(int32_t code);

/* ------------------------------------------------------------------ */
/* Data blobs                                                             */
/* ------------------------------------------------------------------ */

typedef struct kesta_data_blob {
    unsigned char *data; /* kesta_malloc memory; never NULL in a blob we made */
    int32_t length;
} kesta_data_blob;

/* A blob holding a copy of length bytes (NULL bytes allowed when length is 0). */
KESTA_EXPORT kesta_data_blob *kesta_data_blob_new(const unsigned char *bytes, int32_t length);
KESTA_EXPORT void kesta_data_blob_free(kesta_data_blob *blob);

/* ------------------------------------------------------------------ */
/* Streams                                                                */
/* ------------------------------------------------------------------ */

/* Stream kinds (kesta_stream_gettype). Filters are 0x1xxxx, sources and sinks 0x2xxxx. */
#define KESTA_STREAM_TYPE_BASE64   0x10001
#define KESTA_STREAM_TYPE_HMAC     0x10002
#define KESTA_STREAM_TYPE_MD       0x10003 /* digest filter */
#define KESTA_STREAM_TYPE_CIPHER   0x10008 /* cipher filter of the crypto library */
#define KESTA_STREAM_TYPE_MEM      0x20001 /* every memory stream: growable, read-only, rwspec */
#define KESTA_STREAM_TYPE_FILE     0x20002
#define KESTA_STREAM_TYPE_NULL     0x20003

/* Control codes (kesta_stream_ctrl). One table for the whole system; each
 * code says what its one argument is (unused: pass NULL).
 * A filter passes a control it does not know to the stream below it. */
#define KESTA_CTRL_RESET        1  /* rewind a memory or file stream to its start */
#define KESTA_CTRL_GET_SIZE     2  /* arg: int32_t*, bytes a memory/file stream holds */
#define KESTA_CTRL_MD_LENGTH    3  /* arg: int32_t*, digest length of a digest filter */
#define KESTA_CTRL_MD_FINAL     4  /* arg: out buffer, finish the digest of a digest filter */
#define KESTA_CTRL_GET_POS      5  /* arg: int32_t*, read position of a memory/file stream */
#define KESTA_CTRL_FLUSH        6  /* end an encoder (Base64): write out what it holds */
#define KESTA_CTRL_PENDING      7  /* arg: int32_t*, bytes left to read */
#define KESTA_CTRL_SEEK         8  /* arg: const int32_t*, move the read position to this offset */
#define KESTA_CTRL_MD_METHOD    9  /* arg: const kesta_hash_method**, table of a digest/HMAC filter */
#define KESTA_CTRL_MD_RESET     10 /* restart the digest or MAC of a digest/HMAC filter */
#define KESTA_CTRL_EOF          11 /* 1 when nothing is left to read; ends a decoder (Base64):
                                      1 only when its input was complete and valid */
#define KESTA_CTRL_HMAC_FINAL   12 /* arg: out buffer, finish the MAC of an HMAC filter */
#define KESTA_CTRL_CIPHER_END_ENCRYPT 13 /* cipher filter: write the last (padded) block below */
#define KESTA_CTRL_CIPHER_END_DECRYPT 14 /* cipher filter, arg: kesta_data_blob**, the rest of
                                            the plaintext as a new blob */

typedef struct kesta_stream kesta_stream;

/* Growable read-write memory stream; initial_size is a capacity hint. */
KESTA_EXPORT kesta_stream *kesta_stream_new_mem(int32_t initial_size);
/* Read-write memory stream with a buffer of buffer_size to start; flags must be 0. */
KESTA_EXPORT kesta_stream *kesta_stream_new_rwspecmem(int32_t buffer_size, int32_t flags);
/* Read-only memory stream over length bytes: a private copy (copy 1) or the
 * caller's bytes in place (copy 0, which must outlive the stream). */
KESTA_EXPORT kesta_stream *kesta_stream_new_romem(const unsigned char *bytes, int32_t length,
                                                  int copy);
/* File stream: mode 1 reads an existing file, mode 2 creates or truncates one
 * for writing, mode 3 appends. */
KESTA_EXPORT kesta_stream *kesta_stream_new_file(const char *path, int mode, kesta_err_ctx *ctx);
/* Sink that swallows every byte written; reads give nothing. */
KESTA_EXPORT kesta_stream *kesta_stream_new_null(kesta_err_ctx *ctx);

/* Filters. Bytes written to a filter are transformed and passed to the stream below. */
typedef struct kesta_hash_method kesta_hash_method;
/* Digest filter: bytes written pass through unchanged and feed the digest. */
KESTA_EXPORT kesta_stream *kesta_stream_new_md(const kesta_hash_method *method, kesta_err_ctx *ctx);
/* HMAC filter (RFC 2104 over method's hash); the key is copied. */
KESTA_EXPORT kesta_stream *kesta_stream_new_hmac(const kesta_hash_method *method,
                                                 const unsigned char *key, int32_t key_length,
                                                 kesta_err_ctx *ctx);
/* A copy of a digest or HMAC filter with its running state, not attached to any stream. */
KESTA_EXPORT kesta_stream *kesta_stream_md_dup(const kesta_stream *filter);

/* Base64 forms. */
#define KESTA_BASE64_STRICT     1 /* decoding: no white space or line breaks allowed */
#define KESTA_BASE64_LINES      2 /* encoding: lines of line_length characters ended by "\n";
                                     decoding: white space and line breaks are skipped */
#define KESTA_BASE64_ONE_LINE   4 /* encoding: no line breaks at all */
/* Base64 filter: writes are encoded with encode_form and line_length and the
 * text goes to the stream below (KESTA_CTRL_FLUSH writes the tail and "="
 * padding); reads take Base64 text from the stream below and return it decoded
 * with decode_form (KESTA_CTRL_EOF says whether the text ended validly). */
KESTA_EXPORT kesta_stream *kesta_stream_new_base64(int encode_form, int32_t line_length,
                                                   int decode_form, kesta_err_ctx *ctx);

/* Filters of other libraries (the crypto library's cipher filter) plug in here.
 * Each operation gets the error context of the call that reached it
 * (NULL from kesta_stream_writen, kesta_stream_readn and the copy, which take none). */
typedef struct kesta_stream_method {
    int32_t type;
    /* Writes n bytes; stores how many were taken. 1 or 0. */
    int (*write)(kesta_stream *s, const unsigned char *data, int32_t n, int32_t *written,
                 kesta_err_ctx *ctx);
    /* Reads up to n bytes; stores the count (0 at the end). 1 or 0. */
    int (*read)(kesta_stream *s, unsigned char *buffer, int32_t n, int32_t *count, kesta_err_ctx *ctx);
    /* A control; return what kesta_stream_ctrl returns. May be NULL (pass down). */
    long (*ctrl)(kesta_stream *s, int op, void *arg, kesta_err_ctx *ctx);
    /* Releases the state; may be NULL. */
    void (*destroy)(void *state);
} kesta_stream_method;

KESTA_EXPORT kesta_stream *kesta_stream_new_custom(const kesta_stream_method *method, void *state);
KESTA_EXPORT void *kesta_stream_get_state(const kesta_stream *s);

/* Puts filter on top of sink; the chain is then used through filter. 1 or 0. */
KESTA_EXPORT int kesta_stream_push(kesta_stream *filter, kesta_stream *sink);
/* The stream directly below s, or NULL. */
KESTA_EXPORT kesta_stream *kesta_stream_next(const kesta_stream *s);
/* The first stream of the given type: s itself or, when search_down is 1, any
 * stream below it. NULL when there is none. */
KESTA_EXPORT kesta_stream *kesta_stream_find_type(kesta_stream *s, int search_down, int32_t type);
KESTA_EXPORT int32_t kesta_stream_gettype(const kesta_stream *s);

/* Frees one stream (a filter is unhooked from the stream below, which survives). */
KESTA_EXPORT void kesta_stream_free(kesta_stream *s);
/* Frees s and every stream below it. */
KESTA_EXPORT void kesta_stream_freeall(kesta_stream *s);

/* Writes all n bytes or fails. */
KESTA_EXPORT int kesta_stream_writen(kesta_stream *s, const void *bytes, int32_t n);
/* Writes n bytes; stores the count written (may be NULL). */
KESTA_EXPORT int kesta_stream_write(kesta_stream *s, const void *data, int32_t n,
                                    int32_t *written, kesta_err_ctx *ctx);
/* Reads exactly n bytes or fails (the position after a failure is unspecified). */
KESTA_EXPORT int kesta_stream_readn(kesta_stream *s, void *buffer, int32_t n);
/* Reads up to n bytes; stores the count, 0 at the end of the data. A stream
 * that fails reports on ctx (may be NULL). */
KESTA_EXPORT int kesta_stream_read(kesta_stream *s, void *buffer, int32_t n, int32_t *count,
                                   kesta_err_ctx *ctx);
/* Copies everything that can still be read from source to target; stores the
 * byte count (may be NULL). A memory source is copied whole, from its start. */
KESTA_EXPORT int kesta_stream_writefromstream(kesta_stream *target, kesta_stream *source,
                                              int32_t *count);
/* The bytes a memory stream holds, in place and from its start, without
 * moving its position (several threads may ask at once): 1, or 0 for a
 * stream that holds none in memory. Valid until the stream changes. */
KESTA_EXPORT int kesta_stream_heldbytes(const kesta_stream *s, const unsigned char **bytes, int32_t *length);
/* A control (KESTA_CTRL_*) with its one argument, whose meaning the control
 * defines. Returns 1 for success, 0 for failure, or the answer the control
 * defines; -2 for a control no stream of the chain knows. A stream that
 * fails reports on ctx (may be NULL). */
KESTA_EXPORT long kesta_stream_ctrl(kesta_stream *s, int op, void *arg, kesta_err_ctx *ctx);
/* Hands over a memory stream's unread bytes: *bytes (kesta_malloc memory; a
 * one-byte block when empty) and *length; the stream is left empty. */
KESTA_EXPORT int kesta_memstreamdeatch(kesta_stream *s, unsigned char **bytes, int32_t *length);

/* ------------------------------------------------------------------ */
/* Hash method table                                                      */
/* ------------------------------------------------------------------ */

/* The crypto library publishes one constant table per hash; the digest and
 * HMAC filters drive it. The order of the entries is fixed. */
struct kesta_hash_method {
    void *(*new_ctx)(void);                       /* allocated and initialised */
    void (*free_ctx)(void *ctx);
    int32_t digest_length;
    int32_t hash_number;
    void (*init)(void *ctx);
    int (*update)(void *ctx, const unsigned char *data, int32_t count);
    int (*final)(void *ctx, unsigned char *out);
    int32_t block_length;
    void *(*dup)(const void *ctx);
};

/* ------------------------------------------------------------------ */
/* Bit sets (bit 0 is the most significant bit of the first byte)        */
/* ------------------------------------------------------------------ */

typedef struct kesta_bitset kesta_bitset;

/* From byte_count bytes whose last byte has `unused` (0-7) trailing bits that
 * are not part of the set. */
KESTA_EXPORT kesta_bitset *kesta_bitset_new(int32_t unused, const unsigned char *bytes,
                                            int32_t byte_count);
KESTA_EXPORT kesta_bitset *kesta_bitset_empty(void);
KESTA_EXPORT kesta_bitset *kesta_bitset_dup(const kesta_bitset *set);
KESTA_EXPORT void kesta_bitset_free(kesta_bitset *set);
/* Sets bit n, growing the set as needed. */
KESTA_EXPORT int kesta_bitset_set(kesta_bitset *set, int32_t n);
KESTA_EXPORT int kesta_bitset_clear(kesta_bitset *set, int32_t n);
/* 1 when bit n is set, 0 when not or outside the set. */
KESTA_EXPORT int kesta_bitset_isset(const kesta_bitset *set, int32_t n);
/* Number of bits the set holds (its length, not the number of ones). */
KESTA_EXPORT int32_t kesta_bitset_getbitcount(const kesta_bitset *set);
/* The set's bytes as a new blob, and the unused bits of the last byte. */
KESTA_EXPORT kesta_data_blob *kesta_bitset_getdata(const kesta_bitset *set, int32_t *unused);

/* ------------------------------------------------------------------ */
/* Hex, Base64 and PEM text                                              */
/* ------------------------------------------------------------------ */

/* Outputs are kesta_malloc memory, NUL-terminated (the NUL is not counted in
 * the out length), released with kesta_free. On failure *out is NULL. */

#define KESTA_HEX_LOWER 2 /* mode bit: lower-case digits (upper case otherwise) */
/* Two hex digits per byte, no separators. mode: 0 or 1 upper case, KESTA_HEX_LOWER. */
KESTA_EXPORT int kesta_hexencode(int mode, const unsigned char *bytes, int32_t length,
                                 char **out, int32_t *out_length);
/* Hex text (either case, even count, no separators; length -1: NUL-terminated). */
KESTA_EXPORT int kesta_hexdecode(int mode, const char *text, int32_t length,
                                 unsigned char **out, int32_t *out_length);
/* flags: KESTA_BASE64_LINES (64-character lines ended by "\n") or
 * KESTA_BASE64_ONE_LINE. */
KESTA_EXPORT int kesta_base64encode(int flags, const unsigned char *bytes, int32_t length,
                                    char **out, int32_t *out_length);
/* mode: KESTA_BASE64_LINES (white space skipped) or KESTA_BASE64_STRICT. */
KESTA_EXPORT int kesta_base64decode(int mode, const char *text, int32_t length,
                                    unsigned char **out, int32_t *out_length);
/* "-----BEGIN label-----\n", 64-character lines, "-----END label-----\n". */
KESTA_EXPORT int kesta_pemencode(const char *label, const unsigned char *bytes, int32_t length,
                                 char **out, int32_t *out_length);
/* The first PEM block with this label (any label when label is NULL). */
KESTA_EXPORT int kesta_pemdecode(const char *label, const char *text, int32_t length,
                                 unsigned char **out, int32_t *out_length);

/* ------------------------------------------------------------------ */
/* Big integers (GMP)                                                     */
/* ------------------------------------------------------------------ */

typedef struct kesta_biginteger kesta_biginteger;

KESTA_EXPORT kesta_biginteger *kesta_biginteger_new(int64_t value);
/* From big-endian two's-complement bytes (empty gives 0). */
KESTA_EXPORT kesta_biginteger *kesta_biginteger_newdata(const unsigned char *bytes, int32_t length);
/* From big-endian unsigned bytes. */
KESTA_EXPORT kesta_biginteger *kesta_biginteger_newunsigneddata(const unsigned char *bytes,
                                                                int32_t length);
/* From decimal text with an optional leading '-'. */
KESTA_EXPORT kesta_biginteger *kesta_biginteger_newdec(const char *text);
KESTA_EXPORT kesta_biginteger *kesta_biginteger_dup(const kesta_biginteger *a);
/* Wipes the limbs (a key may live there) and releases. */
KESTA_EXPORT void kesta_biginteger_free(kesta_biginteger *a);

/* Minimal big-endian two's complement (a leading zero byte when the top bit of
 * a positive number is set; zero is one byte 00). */
KESTA_EXPORT int kesta_biginteger_getdata(const kesta_biginteger *a, unsigned char **bytes,
                                          int32_t *length);
/* |a| as exactly n big-endian bytes, zero-padded on the left; 0 when it does not fit. */
KESTA_EXPORT int kesta_biginteger_unsigned_tonbuf(const kesta_biginteger *a, unsigned char *buffer,
                                                  int32_t n);
/* |a| as big-endian bytes, minimal (zero gives one byte 00). */
KESTA_EXPORT int kesta_biginteger_unsigned_getdata(const kesta_biginteger *a, unsigned char **bytes,
                                                   int32_t *length);
/* |a| as decimal digits (NUL-terminated) and their count. */
KESTA_EXPORT int kesta_biginteger_unsigned_todec(const kesta_biginteger *a, char **text,
                                                 int32_t *count);
/* The value when it fits in 64 bits. */
KESTA_EXPORT int kesta_biginteger_getvalue(const kesta_biginteger *a, int64_t *value);
/* -1, 0 or 1. */
KESTA_EXPORT int kesta_biginteger_getsign(const kesta_biginteger *a);
/* Significant bits of |a|; 0 for zero. */
KESTA_EXPORT int32_t kesta_biginteger_getbitcount(const kesta_biginteger *a);
KESTA_EXPORT int kesta_biginteger_isodd(const kesta_biginteger *a);
/* Bit n of |a|. */
KESTA_EXPORT int kesta_biginteger_testbit(const kesta_biginteger *a, int32_t n);
/* Negative, zero or positive as a <, =, > b. */
KESTA_EXPORT int kesta_biginteger_cmp(const kesta_biginteger *a, const kesta_biginteger *b);

/* Arithmetic: each returns a new big integer or NULL. Modular results lie in [0, m). */
KESTA_EXPORT kesta_biginteger *kesta_biginteger_neg(const kesta_biginteger *a);
KESTA_EXPORT kesta_biginteger *kesta_biginteger_add(const kesta_biginteger *a, const kesta_biginteger *b);
KESTA_EXPORT kesta_biginteger *kesta_biginteger_sub(const kesta_biginteger *a, const kesta_biginteger *b);
KESTA_EXPORT kesta_biginteger *kesta_biginteger_mul(const kesta_biginteger *a, const kesta_biginteger *b);
/* Quotient truncated toward zero; the remainder (sign of a) through rem when not NULL. */
KESTA_EXPORT kesta_biginteger *kesta_biginteger_div(const kesta_biginteger *a, const kesta_biginteger *b,
                                                    kesta_biginteger **rem);
/* a / 2, rounded toward minus infinity (arithmetic shift). */
KESTA_EXPORT kesta_biginteger *kesta_biginteger_div_2(const kesta_biginteger *a);
KESTA_EXPORT kesta_biginteger *kesta_biginteger_mod(const kesta_biginteger *a, const kesta_biginteger *m);
/* a mod m for a >= 0, in time that depends only on the sizes of a and m
 * (for secret moduli such as RSA primes). */
KESTA_EXPORT kesta_biginteger *kesta_biginteger_mod_sec(const kesta_biginteger *a, const kesta_biginteger *m);
KESTA_EXPORT kesta_biginteger *kesta_biginteger_addmod(const kesta_biginteger *a, const kesta_biginteger *b,
                                                       const kesta_biginteger *m);
KESTA_EXPORT kesta_biginteger *kesta_biginteger_submod(const kesta_biginteger *a, const kesta_biginteger *b,
                                                       const kesta_biginteger *m);
KESTA_EXPORT kesta_biginteger *kesta_biginteger_mulmod(const kesta_biginteger *a, const kesta_biginteger *b,
                                                       const kesta_biginteger *m);
KESTA_EXPORT kesta_biginteger *kesta_biginteger_sqrmod(const kesta_biginteger *a, const kesta_biginteger *m);
/* NULL when no inverse exists. */
KESTA_EXPORT kesta_biginteger *kesta_biginteger_invmod(const kesta_biginteger *a, const kesta_biginteger *m);
/* base^exponent mod m for a public exponent (exponent >= 0, m > 0). */
KESTA_EXPORT kesta_biginteger *kesta_biginteger_expmod(const kesta_biginteger *base,
                                                       const kesta_biginteger *exponent,
                                                       const kesta_biginteger *m);
/* The same in time independent of the exponent's bits (m odd): for secret exponents. */
KESTA_EXPORT kesta_biginteger *kesta_biginteger_expmod_sec(const kesta_biginteger *base,
                                                           const kesta_biginteger *exponent,
                                                           const kesta_biginteger *m);
/* 1 when a passes a probabilistic primality test, 0 otherwise. */
KESTA_EXPORT int kesta_biginteger_isprime_fasttest(const kesta_biginteger *a);
/* Random bytes for prime generation: fill buffer with n bytes, return 1. */
typedef int (*kesta_random_cb)(void *arg, unsigned char *buffer, int32_t n);
/* A random prime of exactly bits bits from the callback's bytes. options bit 1
 * (value 2): the two top bits are set, so a product of two such primes has
 * exactly 2*bits bits. */
KESTA_EXPORT kesta_biginteger *kesta_biginteger_newprime(int32_t bits, int options,
                                                         kesta_random_cb random, void *arg);

/* ------------------------------------------------------------------ */
/* Unicode strings                                                        */
/* ------------------------------------------------------------------ */

typedef struct kesta_ustring kesta_ustring;

/* Constructors return NULL for input that is not valid in its encoding.
 * length -1: NUL-terminated input (for the 8-bit and 16-bit forms). */
KESTA_EXPORT kesta_ustring *kesta_ustring_newutf8(const char *bytes, int32_t length);
KESTA_EXPORT kesta_ustring *kesta_ustring_newascii(const char *bytes, int32_t length);
/* UTF-16BE restricted to the BMP (no surrogates): ASN.1 BMPString. */
KESTA_EXPORT kesta_ustring *kesta_ustring_newbmp(const unsigned char *bytes, int32_t length);
KESTA_EXPORT kesta_ustring *kesta_ustring_newutf32be(const unsigned char *bytes, int32_t length);
/* Native UTF-16 ("wide" text). */
KESTA_EXPORT kesta_ustring *kesta_ustring_newwcs(const char16_t *text, int32_t length);
/* Bytes in a named charset (NULL: the default charset, UTF-8 here). */
KESTA_EXPORT kesta_ustring *kesta_ustring_newmbs(const char *charset, const char *bytes,
                                                 int32_t length);
KESTA_EXPORT kesta_ustring *kesta_ustring_dup(const kesta_ustring *s);
KESTA_EXPORT void kesta_ustring_free(kesta_ustring *s);

/* Conversions: new NUL-terminated buffers (kesta_free) and their length in
 * bytes without the terminator. 0 when a character cannot be represented. */
KESTA_EXPORT int kesta_ustring_toutf8(const kesta_ustring *s, char **out, int32_t *out_length);
KESTA_EXPORT int kesta_ustring_tobmp(const kesta_ustring *s, unsigned char **out, int32_t *out_length);
KESTA_EXPORT int kesta_ustring_toutf32be(const kesta_ustring *s, unsigned char **out,
                                         int32_t *out_length);
/* Native UTF-16; out_length counts char16_t units. */
KESTA_EXPORT int kesta_ustring_toutf16(const kesta_ustring *s, char16_t **out, int32_t *out_length);
KESTA_EXPORT int kesta_ustring_tombs(const kesta_ustring *s, const char *charset, char **out,
                                     int32_t *out_length);
/* A new NUL-terminated native UTF-16 text, or NULL. */
KESTA_EXPORT char16_t *kesta_ustring_towcs(const kesta_ustring *s);
/* Number of characters (code points). */
KESTA_EXPORT int32_t kesta_ustring_getcharcount(const kesta_ustring *s);
/* Code point order; 0 when equal. */
KESTA_EXPORT int kesta_ustring_cmp(const kesta_ustring *a, const kesta_ustring *b);
/* The name of the default multibyte charset ("UTF-8"), kesta_malloc memory. */
KESTA_EXPORT char *kesta_ustring_getdefaultcharset(void);
/* IDNA (IDNA2008 through libidn2, with UTS #46 mapping when use_std3/transitional
 * flags ask for it): flags (allow_unassigned, use_std3_ascii_rules, ...) are
 * passed as the callers give them. New string or NULL. */
KESTA_EXPORT kesta_ustring *kesta_ustring_idn_toascii(const kesta_ustring *s, int flag1, int flag2,
                                                      int flag3);
KESTA_EXPORT kesta_ustring *kesta_ustring_idn_tounicode(const kesta_ustring *s, int flag1, int flag2,
                                                        int flag3);
/* RFC 4518 LDAP string preparation (mode 1: case-ignoring match). New string or NULL. */
KESTA_EXPORT kesta_ustring *kesta_ustring_ldapi18nstringprep(const kesta_ustring *s, int mode);

/* ------------------------------------------------------------------ */
/* Time values                                                            */
/* ------------------------------------------------------------------ */

typedef struct kesta_time kesta_time;

/* A UTC time from calendar fields (month 1-12, second 0-60 where 60 is only
 * accepted on a real leap second, nanoseconds 0-999999999). */
KESTA_EXPORT kesta_time *kesta_time_newutctime(int32_t year, int32_t month, int32_t day, int32_t hour,
                                               int32_t minute, int32_t second, int32_t nanoseconds);
/* A local (zone-less) time; isdst -1 unknown, 0 standard time, 1 daylight time. */
KESTA_EXPORT kesta_time *kesta_time_newlocaltime(int32_t year, int32_t month, int32_t day,
                                                 int32_t hour, int32_t minute, int32_t second,
                                                 int32_t nanoseconds, int32_t isdst);
KESTA_EXPORT kesta_time *kesta_time_nowutctime(void);
KESTA_EXPORT kesta_time *kesta_time_dup(const kesta_time *t);
KESTA_EXPORT void kesta_time_free(kesta_time *t);

KESTA_EXPORT int32_t kesta_time_getyear(const kesta_time *t);
KESTA_EXPORT int32_t kesta_time_getmonth(const kesta_time *t);
KESTA_EXPORT int32_t kesta_time_getday(const kesta_time *t);
KESTA_EXPORT int32_t kesta_time_gethour(const kesta_time *t);
KESTA_EXPORT int32_t kesta_time_getminute(const kesta_time *t);
KESTA_EXPORT int32_t kesta_time_getsecond(const kesta_time *t);
KESTA_EXPORT int32_t kesta_time_getns(const kesta_time *t);
/* Seconds since 1970-01-01T00:00:00Z (a local time is converted first). */
KESTA_EXPORT int64_t kesta_time_getepoch(const kesta_time *t);

/* 1 when the time is a UTC time, 0 when local. */
KESTA_EXPORT int kesta_time_isutctime(const kesta_time *t);
/* 1 when the time is the 60th second of a minute that the tz data lists as a leap second. */
KESTA_EXPORT int kesta_time_isleapsecond(const kesta_time *t);
/* In place; 0 when the result is outside years 1-9999. */
KESTA_EXPORT int kesta_time_addday(kesta_time *t, int32_t days);
KESTA_EXPORT int kesta_time_addminute(kesta_time *t, int32_t minutes);
KESTA_EXPORT int kesta_time_addsecond(kesta_time *t, int32_t seconds);
/* Negative, zero or positive as a is before, equal to, after b (local times
 * are compared as the instants they stand for). */
KESTA_EXPORT int kesta_time_cmp(const kesta_time *a, const kesta_time *b);
/* New converted values, or NULL. */
KESTA_EXPORT kesta_time *kesta_time_local2utc(const kesta_time *t);
KESTA_EXPORT kesta_time *kesta_time_utc2local(const kesta_time *t);

/* ------------------------------------------------------------------ */
/* JSON values (nlohmann-json, member order kept)                         */
/* ------------------------------------------------------------------ */

#define KESTA_JSON_STRING  1
#define KESTA_JSON_NUMBER  2
#define KESTA_JSON_BOOLEAN 3
#define KESTA_JSON_NULL    4
#define KESTA_JSON_OBJECT  5
#define KESTA_JSON_ARRAY   6

/* Options of kesta_json_encode. */
#define KESTA_JSON_ENCODE_PRETTY 0x1 /* indent by two spaces */

typedef struct kesta_json kesta_json;

KESTA_EXPORT kesta_json *kesta_json_newobject(void);
KESTA_EXPORT kesta_json *kesta_json_newarray(void);
/* Text of length bytes of UTF-8 (-1: NUL-terminated). */
KESTA_EXPORT kesta_json *kesta_json_newstring(const char *text, int32_t length);
KESTA_EXPORT kesta_json *kesta_json_newnumber(double value);
KESTA_EXPORT kesta_json *kesta_json_newboolean(int value);
KESTA_EXPORT kesta_json *kesta_json_newnull(void);
KESTA_EXPORT kesta_json *kesta_json_dup(const kesta_json *v);
KESTA_EXPORT void kesta_json_free(kesta_json *v);

/* Store a copy of value; the caller keeps value and frees it. A name already
 * present in the object is replaced. */
KESTA_EXPORT int kesta_json_addobjectitem(kesta_json *object, const char *name, int32_t name_length,
                                          const kesta_json *value);
KESTA_EXPORT int kesta_json_addarrayitem(kesta_json *array, const kesta_json *value);

KESTA_EXPORT int kesta_json_gettype(const kesta_json *v);
/* Borrowed member, or NULL. */
KESTA_EXPORT const kesta_json *kesta_json_getobjectvalue(const kesta_json *object, const char *name,
                                                         int32_t name_length);
KESTA_EXPORT int32_t kesta_json_getobjectsize(const kesta_json *object);
/* Borrowed name and value of member index (insertion order). */
KESTA_EXPORT int kesta_json_getobjectitem(const kesta_json *object, int32_t index, const char **name,
                                          const kesta_json **value);
KESTA_EXPORT int32_t kesta_json_getarraysize(const kesta_json *array);
KESTA_EXPORT const kesta_json *kesta_json_getarrayitem(const kesta_json *array, int32_t index);
/* Borrowed NUL-terminated UTF-8 text of a string value, or NULL. */
KESTA_EXPORT const char *kesta_json_getstring(const kesta_json *v);
KESTA_EXPORT int32_t kesta_json_getstringlength(const kesta_json *v);
KESTA_EXPORT double kesta_json_getnumber(const kesta_json *v);
KESTA_EXPORT int kesta_json_istrue(const kesta_json *v);

/* Parses length bytes of JSON text (-1: NUL-terminated); NULL on bad text or
 * nesting deeper than 64. */
KESTA_EXPORT kesta_json *kesta_json_decode(const char *text, int32_t length);
/* New NUL-terminated text (kesta_free), compact unless KESTA_JSON_ENCODE_PRETTY. */
KESTA_EXPORT char *kesta_json_encode(const kesta_json *v, uint32_t options);

/* ------------------------------------------------------------------ */
/* Array lists, search                                                   */
/* ------------------------------------------------------------------ */

typedef void (*kesta_free_fn)(void *item);
typedef struct kesta_arraylist kesta_arraylist;

/* A list of item pointers; free_item (may be NULL) releases the items the list owns. */
KESTA_EXPORT kesta_arraylist *kesta_arraylist_new(int32_t initial_capacity, kesta_free_fn free_item);
/* Frees every item with the list's free function, then the list. */
KESTA_EXPORT void kesta_arraylist_free(kesta_arraylist *list);
KESTA_EXPORT int32_t kesta_arraylist_count(const kesta_arraylist *list);
/* The item at index, borrowed; NULL outside the list. */
KESTA_EXPORT void *kesta_arraylist_getitemref(const kesta_arraylist *list, int32_t index);
/* Appends; the list owns the item. */
KESTA_EXPORT int kesta_arraylist_add(kesta_arraylist *list, void *item);
KESTA_EXPORT int kesta_arraylist_insert(kesta_arraylist *list, int32_t index, void *item);
/* Replaces the item at index; the old one is freed. */
KESTA_EXPORT int kesta_arraylist_set(kesta_arraylist *list, int32_t index, void *item);
/* Removes and frees the item at index. */
KESTA_EXPORT int kesta_arraylist_remove(kesta_arraylist *list, int32_t index);
/* Removes the item at index and hands it to the caller (NULL outside). */
KESTA_EXPORT void *kesta_arraylist_take(kesta_arraylist *list, int32_t index);

/* Binary search of count sorted elements of size bytes; the matching element or NULL. */
KESTA_EXPORT void *kesta_bsearch(const void *key, const void *base, size_t count, size_t size,
                                 int (*compare)(const void *key, const void *element));

/* ------------------------------------------------------------------ */
/* Libraries, atomics, locks                                             */
/* ------------------------------------------------------------------ */

typedef struct kesta_dso kesta_dso;

/* Loads a library from an absolute path; NULL for a relative path or a failure. */
KESTA_EXPORT kesta_dso *kesta_dso_load(const char *path);
KESTA_EXPORT void *kesta_dso_getfunction(kesta_dso *dso, const char *name);
KESTA_EXPORT void kesta_dso_free(kesta_dso *dso);

/* Counters: each returns the new value, except dec_and_test which is nonzero
 * when the count reached zero. */
KESTA_EXPORT int32_t kesta_atomic_inc(volatile int32_t *counter);
KESTA_EXPORT int32_t kesta_atomic_dec(volatile int32_t *counter);
KESTA_EXPORT int kesta_atomic_dec_and_test(volatile int32_t *counter);
KESTA_EXPORT void kesta_atomic_set(volatile int32_t *counter, int32_t value);
KESTA_EXPORT int32_t kesta_atomic_get(const volatile int32_t *counter);

typedef struct kesta_lock kesta_lock;

/* A recursive lock. */
KESTA_EXPORT kesta_lock *kesta_lock_new(void);
KESTA_EXPORT void kesta_lock_free(kesta_lock *lock);
/* 1 when taken. */
KESTA_EXPORT int kesta_lock_lock(kesta_lock *lock);
KESTA_EXPORT int kesta_lock_unlock(kesta_lock *lock);

#ifdef __cplusplus
}
#endif

#endif /* KESTA_UTIL_H */
