// Internal API of kesta_asn1, shared by every module of the library.
//
// How a type plugs into the codec
// -------------------------------
// The type table (asn1.cpp) holds, for each of the 208 type numbers, the
// form, universal tag, own-or-generic coding and encode error code, and a
// pointer to the type's operations. The operations of type FOO are the
// object kesta_asn1_ops_FOO (FOO as in KESTA_ASN1_TYPE_FOO). The table refers
// to it weakly: as long as no module defines it, the pointer is NULL and the
// generic codec refuses the type (encoding 0x1026C, decoding 0x1026D, lengths
// -2, free does nothing). A module makes its type work by defining the object
// in its own source file, and touches no other file:
//
//     KESTA_ASN1_DEFINE_OPS(X509VALIDITY) = kesta::asn1::sequence_ops<kValidity>();
//
// Inside a defined object a NULL operation is refused the same way: that is
// how a type refuses what it cannot do (ANY's decode_content, the content
// operations of CHOICE types). Generic-coding types give free,
// content_length, encode_content, decode_content (length, encode, decode stay
// NULL); types of their own coding give encode and decode too, length when
// their identifier size depends on the value (else the generic length with the
// row's tag is used), and, when the row has no tag, accepts (which identifiers
// may start a value; without it any identifier is taken, as ANY takes them).
//
// Describing a SEQUENCE by a member table
// ---------------------------------------
// A SEQUENCE type is a C record plus a table of its members; the engine
// (sequence_*) computes the content length, writes and reads the content,
// frees the record and reports failures with the module's name:
//
//     struct Validity { kesta_asn1_time *not_before, *not_after; };
//     constexpr kesta::asn1::Member kValidityMembers[] = {
//         kesta::asn1::member(KESTA_ASN1_TYPE_TIME, offsetof(Validity, not_before)),
//         kesta::asn1::member(KESTA_ASN1_TYPE_TIME, offsetof(Validity, not_after)),
//     };
//     constexpr kesta::asn1::Sequence kValidity =
//         kesta::asn1::sequence("KESTA_ASN1_X509", kValidityMembers, sizeof(Validity));
//     KESTA_ASN1_DEFINE_OPS(X509VALIDITY) = kesta::asn1::sequence_ops<kValidity>();
//
// Every slot named by a member is a pointer field of the record (the value,
// or the kesta_asn1_list of an inline SEQUENCE OF / SET OF); flags are
// int32_t fields. The record is allocated zero-filled with kesta_malloc and
// freed member by member (then SequenceHooks::release, then the record).
//
// Member modifiers (chained, all constexpr):
//     .implicit_tag(n [, class])   [n] IMPLICIT: the identifier replaces the type's
//     .explicit_tag(n [, class])   [n] EXPLICIT: [n] constructed around the whole value
//     .optional(offsetof(R, flag)) OPTIONAL, with an int32_t present flag (or none: -1,
//                                  then a non-NULL slot means present)
//     .default_value(n)            DEFAULT n for BOOLEAN (0/1), INTEGER, ENUMERATED;
//                                  other types give MemberHooks::make_default/is_default
//     .codes(enc, dec)             failure codes pushed for the member (default: its type's)
//     .form_checked()              IMPLICIT: the identifier's form must be the type's form
//                                  for the member to match (otherwise the content decoder
//                                  judges the form)
//     .takes_rest()                OPTIONAL last member that whatever is left of the content
//                                  must be: an identifier it does not take fails as this
//                                  member (0x1020A and the member's code), not as a stray item
//     .with_hooks(&hooks)          exceptions: own length/encode/decode/match/default/present
// sequence_of(type, offset) and set_of(type, offset) make a member whose slot is a
// kesta_asn1_list of values of the element type (an inline SEQUENCE OF / SET OF).
// sequence(module, members, sizeof(R), rules, &SequenceHooks) ties them together;
// SequenceHooks::after_decode computes derived fields or refuses a record,
// SequenceHooks::release frees what no member covers (kept octets).
//
// Rules the engine applies (those every structure module shares; a module that
// differs sets a rule flag, a member hook, or writes that one type by hand with
// the helpers below):
//  - content length: sum of the whole lengths of the members present ([n] EXPLICIT
//    adds its identifier and length octets); -2 if a member gives -2, else -1 if one
//    gives -1 (the structure is then written with the indefinite length);
//  - encoding: members in order; OPTIONAL only when present, DEFAULT only when not the
//    default; an IMPLICIT member of a type that may be either form is primitive with a
//    definite and constructed with an open length; an EXPLICIT member whose length is
//    open is written [n] 80 ... 00 00 (RULE_EXPLICIT_DEFINITE refuses it with 0x102EA);
//    with content length -1 the content ends with 00 00; the octets written must equal
//    a definite content length (0x10004);
//  - decoding: a primitive identifier fails with 0x1026A, a length below -1 with
//    0x10001; members are taken in order; a required untagged member is read whole
//    (kesta_asn1_decode); for the others the identifier is read first: an OPTIONAL or
//    DEFAULT member whose identifier does not match is absent (DEFAULT members get
//    their default) and the same identifier is tried on the next member; a required
//    member that does not match fails with 0x1020A; an EXPLICIT [n] must be constructed
//    and filled exactly (0x1020B) or closed by 00 00 (0x102E9); a definite length may
//    never be overrun (0x1020B); when it is reached the remaining members must be
//    OPTIONAL or DEFAULT (else 0x1020A for a tagged member, whose identifier is
//    missing, and 0x1020B for an untagged one); an identifier that no member takes fails with
//    0x1020A; 00 00 inside a definite length fails with 0x1020A; an indefinite length
//    ends at 00 00 (0x102E9 when its length octet is not 00); a failing member pushes
//    its code after the entries of the failure itself; on failure the partial record
//    is freed and the out value is NULL.
//
// Lists: list_type_ops<L>() gives the operations of a SEQUENCE OF / SET OF type
// described by a ListType (element type, SIZE (1..MAX)). Elements of generic types
// are found by their identifier; elements of types of their own coding (ANY, CHOICE
// types) are read whole.
//
// Nesting: every decoding entry (kesta_asn1_decode, kesta_asn1_decode_content,
// kesta_asn1_decode_tlv, list elements, nested ANY levels) takes a DepthGuard step;
// a hand-written decoder that recurses without going through them takes its own.
#pragma once

#include <kesta/asn1.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// Internal functions that the white-box tests call are visible from the shared
// library (as C++ names, outside the C interface).
#define KESTA_ASN1_INTERNAL __attribute__((visibility("default")))

// Defines the operations object of type KESTA_ASN1_TYPE_<NAME> (pasted
// directly, so that a name such as NULL is not expanded).
#define KESTA_ASN1_DEFINE_OPS(NAME) extern "C" const kesta_asn1_type_ops kesta_asn1_ops_##NAME

// ---------------------------------------------------------------------------
// Value records of the core types, for the modules that look inside them.
// ---------------------------------------------------------------------------

struct kesta_asn1_list {
    void **items;             // first_items until the list outgrows it
    int32_t capacity;
    int32_t count;
    void *first_items[2];     // most lists hold one or two elements
};

struct kesta_asn1_any {
    int tag_class;
    int primitive;
    int32_t tag;
    int32_t content_length;   // -1 for an indefinite-length encoding
    // The identifier and length octets as read, then, when the value owns
    // its content, the content octets as read (for -1: nested TLVs and the
    // closing 00 00), in one buffer of the exact size.
    unsigned char *octets;
    int32_t header_length;
    int32_t octets_length;
    // Owned content: a reading view over it, made on the first read (NULL
    // until then). Otherwise the caller's stream the content went to.
    kesta_stream *content;
    int owns_content;         // the content is in octets
    int eoc;                  // an end-of-contents marker (no header, no content)
};

struct kesta_asn1_boolean {
    int32_t word;             // 0xFF TRUE, 0 FALSE
};

// One block: the record, then its octets (octets points there). The big
// integer is made from the octets when asked for.
struct kesta_asn1_integer {
    unsigned char *octets;    // big-endian two's complement, as decoded or minimal
    int32_t length;           // at least 1
};

struct kesta_asn1_oid {
    unsigned char *content;   // subidentifiers in base 128
    int32_t length;           // at least 1
    char *text;               // dotted text
};

namespace kesta::asn1 {

// ---------------------------------------------------------------------------
// Error reporting
// ---------------------------------------------------------------------------

// Pushes code with its message (KESTA_ASN1 codes from the message table,
// general and stream codes worded by KESTA_UTIL).
KESTA_ASN1_INTERNAL void put_error(kesta_err_ctx *ctx, const char *module, int line, int32_t code);

// Each source file defines `static const char kModule[] = "KESTA_ASN1_...";`.
#define KESTA_ASN1_ERR(ctx, code) ::kesta::asn1::put_error((ctx), kModule, __LINE__, (code))
#define KESTA_ASN1_ENCODE_ERR(ctx, type) kesta_asn1_encode_puterr((ctx), (type), kModule, __LINE__)
#define KESTA_ASN1_DECODE_ERR(ctx, type) kesta_asn1_decode_puterr((ctx), (type), kModule, __LINE__)

// ---------------------------------------------------------------------------
// Type table
// ---------------------------------------------------------------------------

// The row of a type number, or NULL for a number outside 0..207.
KESTA_ASN1_INTERNAL const kesta_asn1_type_descriptor *descriptor(int32_t type);
// The operations of a type, or NULL (unknown type, or none built).
inline const kesta_asn1_type_ops *ops_of(int32_t type)
{
    const kesta_asn1_type_descriptor *d = descriptor(type);
    return d ? d->ops : nullptr;
}
// The code pushed when a value of type fails to be written (decode: read):
// own when the caller names one, else the type's encode code (decode code).
inline int32_t failure_code(int32_t type, int32_t own, bool decode)
{
    if (own) return own;
    const kesta_asn1_type_descriptor *d = descriptor(type);
    if (!d) return KESTA_ASN1_ERR_UNSUPPORTED_TYPE;
    return decode ? d->error_code + 1 : d->error_code;
}

// ---------------------------------------------------------------------------
// Nesting depth: one limit for every decoder of the library.
// ---------------------------------------------------------------------------

// Entered once per nested TLV being decoded; ok() is false beyond
// KESTA_ASN1_MAX_DEPTH levels (the caller then fails with
// KESTA_ASN1_ERR_TOO_DEEP). The count is per thread and always balanced.
class KESTA_ASN1_INTERNAL DepthGuard {
public:
    DepthGuard();
    ~DepthGuard();
    DepthGuard(const DepthGuard &) = delete;
    DepthGuard &operator=(const DepthGuard &) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// ---------------------------------------------------------------------------
// Octets and identifiers
// ---------------------------------------------------------------------------

inline bool add_count(int32_t *total, int32_t n)
{
    int64_t sum = int64_t(*total) + n;
    if (sum > INT32_MAX) return false;
    *total = int32_t(sum);
    return true;
}

inline void set_count(int32_t *out, int32_t n)
{
    if (out) *out = n;
}

// An identifier as read, with its octets (to hand them on).
struct Identifier {
    int tag_class = 0;
    int primitive = 1;
    int32_t tag = 0;
    int32_t size = 0;          // number of octets read
    unsigned char octets[16] = {};

    bool is_eoc() const { return tag_class == 0 && primitive && tag == 0; }
};

// Reads an identifier (entries as kesta_asn1_decode_identifier pushes them;
// more than 16 octets, possible only with leading 0x80 digits, fail with 0x10202).
KESTA_ASN1_INTERNAL int read_identifier(kesta_stream *stream, Identifier *id, kesta_err_ctx *ctx);

// One step of a writer or reader: step(&n) runs; on success n is added to
// *total (a sum beyond 2^31 - 1 fails with 0x1020B), on failure `code` is
// pushed under module (0: nothing) and the step's result passed on.
template <typename Step>
int tally(int32_t *total, int32_t code, const char *module, int line, kesta_err_ctx *ctx, Step step)
{
    int32_t n = 0;
    int rc = step(&n);
    if (rc != 1) {
        if (code) put_error(ctx, module, line, code);
        return rc;
    }
    if (!add_count(total, n)) {
        put_error(ctx, module, line, KESTA_ASN1_ERR_INCORRECT_LENGTH);
        return 0;
    }
    return 1;
}

// The steps every writer and reader takes, as tally steps with their codes
// (entries under module): identifier and length octets, the length alone,
// and the 00 00 that closes an indefinite length.
inline int write_header(kesta_stream *stream, int tag_class, int primitive, int32_t tag, int32_t length,
                        int32_t *total, const char *module, kesta_err_ctx *ctx)
{
    int rc = tally(total, KESTA_ASN1_ERR_ENCODE_IDENTIFIER, module, __LINE__, ctx, [&](int32_t *n) {
        return kesta_asn1_encode_identifier(stream, tag_class, primitive, tag, n, ctx);
    });
    if (rc != 1) return rc;
    return tally(total, KESTA_ASN1_ERR_ENCODE_LENGTH, module, __LINE__, ctx,
                 [&](int32_t *n) { return kesta_asn1_encode_length(stream, length, n, ctx); });
}
inline int write_eoc(kesta_stream *stream, int32_t *total, const char *module, kesta_err_ctx *ctx)
{
    return tally(total, KESTA_ASN1_ERR_ENCODE_EOC_OCTETS, module, __LINE__, ctx,
                 [&](int32_t *n) { return kesta_asn1_encode(stream, KESTA_ASN1_TYPE_EOC, nullptr, n, ctx); });
}
inline int read_length(kesta_stream *stream, int32_t *length, int32_t *total, const char *module,
                       kesta_err_ctx *ctx)
{
    return tally(total, KESTA_ASN1_ERR_DECODE_LENGTH, module, __LINE__, ctx,
                 [&](int32_t *n) { return kesta_asn1_decode_length(stream, length, n, ctx); });
}
inline int read_eoc(kesta_stream *stream, int32_t *total, const char *module, kesta_err_ctx *ctx)
{
    return tally(total, KESTA_ASN1_ERR_DECODE_EOC_OCTETS, module, __LINE__, ctx,
                 [&](int32_t *n) { return kesta_asn1_decode(stream, KESTA_ASN1_TYPE_EOC, nullptr, n, ctx); });
}

// The shared read-only BOOLEAN that an absent DEFAULT member holds; its free
// does nothing, so records release it like any other member.
KESTA_ASN1_INTERNAL kesta_asn1_boolean *shared_boolean(bool value);

// Initial size for a memory stream that receives decoded octets: none, so
// that the buffer is made at the size of the first write (a primitive value
// arrives in one write) and doubles from there.
constexpr int32_t kFittedStream = 0;

// A new growable memory stream, or NULL with 0x10000 pushed.
KESTA_ASN1_INTERNAL kesta_stream *new_mem(int32_t initial_size, const char *module, kesta_err_ctx *ctx);

// The checks that open a content decoder: the stream and the out value must
// be given (0x10002); *value becomes NULL and *read 0 first.
KESTA_ASN1_INTERNAL int begin_decode(kesta_stream *stream, void **value, int32_t *read,
                                     const char *module, kesta_err_ctx *ctx);
// The checks of a primitive-only type: the form must be primitive (0x1026A),
// the length definite (0x10206) and between min_length and max_length (0x10203).
KESTA_ASN1_INTERNAL int check_primitive(int primitive, int32_t length, int32_t min_length,
                                        int32_t max_length, const char *module, kesta_err_ctx *ctx);
// The content encoder of a primitive type whose content is n fixed octets:
// stream and value must be given (0x10002), the content length must be n
// (0x10203).
KESTA_ASN1_INTERNAL int write_primitive_content(kesta_stream *stream, const void *value,
                                                const unsigned char *octets, int32_t n,
                                                int32_t content_length, int32_t *written,
                                                const char *module, kesta_err_ctx *ctx);

// Declared lengths up to this many octets are allocated at once; larger ones
// only as the octets arrive (a hostile length costs no more than its input).
constexpr int32_t kDirectRead = 64 * 1024;

// Whether a definite length may be believed before its octets are read:
// up to kDirectRead, or no more than the input says it still holds.
KESTA_ASN1_INTERNAL bool length_vouched(kesta_stream *stream, int32_t length);

// Reads exactly n content octets into a new kesta_malloc buffer (a one-byte
// block for n = 0). Memory grows with the octets actually read, so a huge
// declared length costs nothing until the octets arrive. The stream's result
// on a short read; 0x10000 pushed when memory runs out.
KESTA_ASN1_INTERNAL int read_octets(kesta_stream *stream, int32_t n, unsigned char **out,
                                    kesta_err_ctx *ctx);

// 1 when the stream has nothing left to read.
KESTA_ASN1_INTERNAL bool stream_at_end(kesta_stream *stream);

// Decodes a whole value of type whose identifier octets (id) were already
// read from stream: generic types read length and content here, ANY keeps
// the identifier octets, other types of their own coding read the octets
// again from a stream that replays them before the rest. *read counts the
// identifier octets too. Entries as kesta_asn1_decode pushes them.
KESTA_ASN1_INTERNAL int decode_after_identifier(kesta_stream *stream, int32_t type,
                                                const Identifier &id, void **value,
                                                int32_t *read, kesta_err_ctx *ctx);

// 1 when an encoding of type may begin with id (see kesta_asn1_type_ops::accepts).
KESTA_ASN1_INTERNAL bool type_accepts(int32_t type, const Identifier &id);

// Size of an encoding with the given tag number and content length: -1 or
// -2 passed on, -1 when it would reach 2^31 - 1.
KESTA_ASN1_INTERNAL int32_t tlv_size(int32_t tag, int32_t content_length);

// Type 23's decode continued after an identifier that was already read.
KESTA_ASN1_INTERNAL int any_decode_after_identifier(kesta_stream *stream, const Identifier &id,
                                                    kesta_asn1_any **any, int32_t *read,
                                                    kesta_err_ctx *ctx);

// Type 4's decode continued after an identifier that was already read.
KESTA_ASN1_INTERNAL int octetstring_decode_after_identifier(kesta_stream *stream, const Identifier &id,
                                                            void **value, int32_t *read, kesta_err_ctx *ctx);

// One TLV read with the ANY reader's rules after its identifier (id), its
// octets exactly as read (identifier included) in a new kesta_malloc buffer;
// *read counts the identifier octets too.
KESTA_ASN1_INTERNAL int raw_tlv_after_identifier(kesta_stream *stream, const Identifier &id,
                                                 unsigned char **bytes, int32_t *length, int32_t *read,
                                                 kesta_err_ctx *ctx);

// ---------------------------------------------------------------------------
// Member tables: one engine for every SEQUENCE of the library.
// ---------------------------------------------------------------------------

enum Tagging : uint8_t { TAG_NONE, TAG_IMPLICIT, TAG_EXPLICIT };
enum Presence : uint8_t { REQUIRED, OPTIONAL, DEFAULT };
enum SlotKind : uint8_t { SLOT_VALUE, SLOT_SEQUENCE_OF, SLOT_SET_OF };

struct Member;

// Exceptions to the engine for one member. Every hook may be NULL.
struct MemberHooks {
    // Whole length of the member as it is written; replaces the engine's.
    int32_t (*length)(void *record, const Member &m);
    // Writes the member (called only when it is present); replaces the engine's.
    int (*encode)(kesta_stream *stream, void *record, const Member &m, int32_t *written,
                  kesta_err_ctx *ctx);
    // Reads the member after its identifier (id, already read and matched)
    // into the record; *read counts the octets after the identifier.
    int (*decode)(kesta_stream *stream, void *record, const Member &m, const Identifier &id,
                  int32_t *read, kesta_err_ctx *ctx);
    // Whether id starts this member; replaces the engine's test.
    bool (*matches)(const Member &m, const Identifier &id);
    // DEFAULT members of types other than BOOLEAN, INTEGER, ENUMERATED.
    void *(*make_default)(void);
    bool (*is_default)(void *value);
    // Presence of an OPTIONAL member that has neither flag nor slot rule.
    bool (*present)(void *record, const Member &m);
};

struct Member {
    int32_t type = -1;           // member type; element type of a SEQUENCE OF / SET OF slot
    size_t offset = 0;           // slot: pointer to the value (or to its kesta_asn1_list)
    SlotKind slot = SLOT_VALUE;
    Tagging tagging = TAG_NONE;
    Presence presence = REQUIRED;
    int tag_class = KESTA_ASN1_CLASS_CONTEXT;
    int32_t tag = 0;
    ptrdiff_t flag = -1;         // offset of an int32_t present flag, -1 for none
    int32_t default_number = 0;
    int32_t encode_code = 0;     // 0: the member type's encode code
    int32_t decode_code = 0;     // 0: the member type's decode code
    bool match_form = false;
    bool rest = false;
    const MemberHooks *hooks = nullptr;

    constexpr Member implicit_tag(int32_t n, int cls = KESTA_ASN1_CLASS_CONTEXT) const
    {
        Member m = *this;
        m.tagging = TAG_IMPLICIT;
        m.tag = n;
        m.tag_class = cls;
        return m;
    }
    constexpr Member explicit_tag(int32_t n, int cls = KESTA_ASN1_CLASS_CONTEXT) const
    {
        Member m = *this;
        m.tagging = TAG_EXPLICIT;
        m.tag = n;
        m.tag_class = cls;
        return m;
    }
    constexpr Member optional(ptrdiff_t flag_offset = -1) const
    {
        Member m = *this;
        m.presence = OPTIONAL;
        m.flag = flag_offset;
        return m;
    }
    constexpr Member default_value(int32_t n) const
    {
        Member m = *this;
        m.presence = DEFAULT;
        m.default_number = n;
        return m;
    }
    constexpr Member codes(int32_t encode, int32_t decode) const
    {
        Member m = *this;
        m.encode_code = encode;
        m.decode_code = decode;
        return m;
    }
    constexpr Member form_checked() const
    {
        Member m = *this;
        m.match_form = true;
        return m;
    }
    constexpr Member takes_rest() const
    {
        Member m = *this;
        m.rest = true;
        return m;
    }
    constexpr Member with_hooks(const MemberHooks *h) const
    {
        Member m = *this;
        m.hooks = h;
        return m;
    }
};

constexpr Member member(int32_t type, size_t offset)
{
    Member m;
    m.type = type;
    m.offset = offset;
    return m;
}
constexpr Member sequence_of(int32_t element_type, size_t offset)
{
    Member m = member(element_type, offset);
    m.slot = SLOT_SEQUENCE_OF;
    return m;
}
constexpr Member set_of(int32_t element_type, size_t offset)
{
    Member m = member(element_type, offset);
    m.slot = SLOT_SET_OF;
    return m;
}

// Exceptions for a whole structure. Every hook may be NULL.
struct SequenceHooks {
    // After all members were read: derived fields, checks. 0 fails the decode
    // (the hook pushes its own entries); the record is then freed.
    int (*after_decode)(void *record, kesta_err_ctx *ctx);
    // Releases what the members do not cover (kept octets), before the record.
    void (*release)(void *record);
};

// An after_decode hook for a record with an ANY member (R::*Field): an
// end-of-contents marker stands for no value, so such a member fails the
// record with Code (default: the ANY decode code) under Module. An absent
// member passes.
template <const char *Module, typename R, kesta_asn1_any *R::*Field, int32_t Code = 0x10236>
int refuse_eoc_member(void *record, kesta_err_ctx *ctx)
{
    const kesta_asn1_any *any = static_cast<R *>(record)->*Field;
    if (!any || !any->eoc) return 1;
    put_error(ctx, Module, __LINE__, Code);
    return 0;
}

// Rule flags of a structure module.
enum : uint32_t {
    // An EXPLICIT member whose whole length is open (-1) or fails is refused
    // with 0x102EA instead of being written with an indefinite [n].
    RULE_EXPLICIT_DEFINITE = 1u << 0,
    // Octets left in a definite length after the last member are a stray item
    // (0x1020A: a member out of order), not a length mismatch (0x1020B).
    RULE_STRAY_AFTER_LAST = 1u << 1,
};

struct Sequence {
    const char *module;          // name in the error entries
    const Member *members;
    size_t count;
    size_t record_size;          // the record is allocated zero-filled
    uint32_t rules = 0;
    const SequenceHooks *hooks = nullptr;
};

template <size_t N>
constexpr Sequence sequence(const char *module, const Member (&members)[N], size_t record_size,
                            uint32_t rules = 0, const SequenceHooks *hooks = nullptr)
{
    return Sequence{module, members, N, record_size, rules, hooks};
}

// The engine. Records are zero-filled kesta_malloc blocks of record_size.
KESTA_ASN1_INTERNAL void *sequence_new(const Sequence &s);
KESTA_ASN1_INTERNAL void sequence_free(const Sequence &s, void *record);
KESTA_ASN1_INTERNAL int32_t sequence_content_length(const Sequence &s, void *record);
KESTA_ASN1_INTERNAL int sequence_encode_content(const Sequence &s, kesta_stream *stream,
                                                void *record, int32_t content_length,
                                                int32_t *written, kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL int sequence_decode_content(const Sequence &s, kesta_stream *stream,
                                                void **record, int primitive,
                                                int32_t content_length, int32_t *read,
                                                kesta_err_ctx *ctx);

// Helpers for single members (hooks use them for the normal part of their work).
KESTA_ASN1_INTERNAL int32_t member_length(const Sequence &s, const Member &m, void *record);
KESTA_ASN1_INTERNAL bool member_present(const Member &m, void *record);
KESTA_ASN1_INTERNAL int member_encode(const Sequence &s, const Member &m, kesta_stream *stream,
                                      void *record, int32_t *written, kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL int member_decode(const Sequence &s, const Member &m, kesta_stream *stream,
                                      void *record, const Identifier &id, int32_t *read,
                                      kesta_err_ctx *ctx);

// Slot access (the slot is a pointer field of the record).
inline void *slot_get(const void *record, size_t offset)
{
    void *p;
    std::memcpy(&p, static_cast<const char *>(record) + offset, sizeof p);
    return p;
}
inline void slot_set(void *record, size_t offset, void *p)
{
    std::memcpy(static_cast<char *>(record) + offset, &p, sizeof p);
}
inline int32_t flag_get(const void *record, ptrdiff_t offset)
{
    int32_t f;
    std::memcpy(&f, static_cast<const char *>(record) + offset, sizeof f);
    return f;
}
inline void flag_set(void *record, ptrdiff_t offset, int32_t f)
{
    std::memcpy(static_cast<char *>(record) + offset, &f, sizeof f);
}

// ---------------------------------------------------------------------------
// SEQUENCE OF / SET OF types
// ---------------------------------------------------------------------------

struct ListType {
    const char *module;
    int32_t element_type;
    bool nonempty = false;                       // SIZE (1..MAX): an empty decoded list fails (0x1020C)
    int32_t bad_length_code = KESTA_ERR_ARG_RANGE; // a content length below -1
};

// The list engine. Elements of a generic-coded type are read by their
// identifier (universal, the type's form and tag); elements of a type of its
// own coding (ANY, CHOICE types) are read whole, an end-of-contents element
// ending an indefinite list and failing a definite one (0x10209).
KESTA_ASN1_INTERNAL int list_decode_elements(kesta_stream *stream, kesta_asn1_list **list,
                                             int32_t element_type, int primitive,
                                             int32_t content_length, int32_t *read,
                                             int32_t bad_length_code, kesta_err_ctx *ctx);
KESTA_ASN1_INTERNAL int list_type_decode_content(const ListType &l, kesta_stream *stream,
                                                 void **value, int primitive,
                                                 int32_t content_length, int32_t *read,
                                                 kesta_err_ctx *ctx);

// One set of operations for every type described by data (a Sequence or a
// ListType): the described_* overloads do the work.
inline void described_free(const Sequence &s, void *v) { sequence_free(s, v); }
inline int32_t described_content_length(const Sequence &s, void *v) { return sequence_content_length(s, v); }
inline int described_encode_content(const Sequence &s, kesta_stream *st, void *v, int32_t l, int32_t *w,
                                    kesta_err_ctx *c)
{
    return sequence_encode_content(s, st, v, l, w, c);
}
inline int described_decode_content(const Sequence &s, kesta_stream *st, void **v, int p, int32_t l,
                                    int32_t *r, kesta_err_ctx *c)
{
    return sequence_decode_content(s, st, v, p, l, r, c);
}
inline void described_free(const ListType &l, void *v)
{
    kesta_asn1_list_free(static_cast<kesta_asn1_list *>(v), l.element_type);
}
inline int32_t described_content_length(const ListType &l, void *v)
{
    return kesta_asn1_list_content_length(static_cast<kesta_asn1_list *>(v), l.element_type);
}
inline int described_encode_content(const ListType &l, kesta_stream *st, void *v, int32_t len, int32_t *w,
                                    kesta_err_ctx *c)
{
    return kesta_asn1_list_encode_content(st, static_cast<kesta_asn1_list *>(v), l.element_type, len, w, c);
}
inline int described_decode_content(const ListType &l, kesta_stream *st, void **v, int p, int32_t len,
                                    int32_t *r, kesta_err_ctx *c)
{
    return list_type_decode_content(l, st, v, p, len, r, c);
}

template <auto &D>
struct Described {
    static void free_value(void *v) { described_free(D, v); }
    static int32_t content_length(void *v) { return described_content_length(D, v); }
    static int encode_content(kesta_stream *st, void *v, int32_t l, int32_t *w, kesta_err_ctx *c)
    {
        return described_encode_content(D, st, v, l, w, c);
    }
    static int decode_content(kesta_stream *st, void **v, int p, int32_t l, int32_t *r, kesta_err_ctx *c)
    {
        return described_decode_content(D, st, v, p, l, r, c);
    }
    static constexpr kesta_asn1_type_ops ops{free_value, content_length, nullptr, encode_content,
                                             decode_content, nullptr, nullptr, nullptr};
};

// Operations of a SEQUENCE type described by S (generic identifier coding).
template <const Sequence &S>
constexpr kesta_asn1_type_ops sequence_ops()
{
    return Described<S>::ops;
}

// Operations of a SEQUENCE OF / SET OF type described by L.
template <const ListType &L>
constexpr kesta_asn1_type_ops list_type_ops()
{
    return Described<L>::ops;
}

// Operations of a type described by D (Sequence or ListType) that may not be
// empty: a content length of 0, or below -1, is refused with 0x10001 under
// D's module on encoding (where on_encode) and on decoding (where on_decode).
// On decoding, an indefinite length closed at once (80 00 00) is empty too:
// it would be written back as the refused length 0.
template <auto &D, bool on_encode, bool on_decode>
struct NonEmpty {
    static bool refused(int32_t length) { return length == 0 || length < -1; }
    static int refuse(void **v, int32_t *r, kesta_err_ctx *c)
    {
        set_count(r, 0);
        if (v) *v = nullptr;
        put_error(c, D.module, __LINE__, KESTA_ERR_ARG_RANGE);
        return 0;
    }

    static int encode_content(kesta_stream *st, void *v, int32_t l, int32_t *w, kesta_err_ctx *c)
    {
        if (on_encode && refused(l)) {
            set_count(w, 0);
            put_error(c, D.module, __LINE__, KESTA_ERR_ARG_RANGE);
            return 0;
        }
        return described_encode_content(D, st, v, l, w, c);
    }
    static int decode_content(kesta_stream *st, void **v, int p, int32_t l, int32_t *r, kesta_err_ctx *c)
    {
        if (!on_decode) return described_decode_content(D, st, v, p, l, r, c);
        if (refused(l)) return refuse(v, r, c);
        int32_t n = 0;
        int rc = described_decode_content(D, st, v, p, l, &n, c);
        set_count(r, n);
        if (rc != 1 || l != -1 || n > 2) return rc;
        described_free(D, *v);
        return refuse(v, r, c);
    }
    static constexpr kesta_asn1_type_ops ops{Described<D>::free_value,
                                             Described<D>::content_length,
                                             nullptr,
                                             encode_content,
                                             decode_content,
                                             nullptr,
                                             nullptr,
                                             nullptr};
};

}  // namespace kesta::asn1
