// Lists of value pointers behind every SEQUENCE OF and SET OF, their content
// helpers, the DER SET OF sort, and the types SEQUENCE OF ANY and SET OF ANY.
#include "codec.h"

#include <algorithm>
#include <vector>

namespace {

const char kModule[] = "KESTA_ASN1_List";

// A list keeps its first two elements in the record itself (most lists of
// certificates hold one or two); beyond that an array that doubles, so that
// appending n elements moves O(n) pointers in all (a CRL holds tens of
// thousands).
constexpr int32_t kFirstCapacity = 2;
static_assert(sizeof(kesta_asn1_list::first_items) / sizeof(void *) == kFirstCapacity);

// Frees the pointer array only when it was allocated on the heap; the inline first_items storage
// belongs to the record and is released with it.
void release_items(kesta_asn1_list *list)
{
    if (list->items != list->first_items) kesta_free(list->items);
}

}  // namespace

using namespace kesta::asn1;

extern "C" {

// A new list starts on its inline storage with room for kFirstCapacity pointers and no elements.
// Because items then points into the record itself, the record must stay where it was allocated.
// Returns NULL when the allocation fails.
KESTA_EXPORT kesta_asn1_list *kesta_asn1_list_new(void)
{
    auto *list = static_cast<kesta_asn1_list *>(kesta_malloc(sizeof(kesta_asn1_list), __FILE__, __LINE__));
    if (!list) return nullptr;
    list->items = list->first_items;
    list->capacity = kFirstCapacity;
    list->count = 0;
    return list;
}

// Appends one pointer and returns 1, or returns 0 for a NULL list or value, a full INT32_MAX
// capacity or a failed allocation; on any failure the list is left unchanged.
KESTA_EXPORT int kesta_asn1_list_put(kesta_asn1_list *list, void *value)
{
    if (!list || !value) return 0;
    if (list->count == list->capacity) {
        if (list->capacity == INT32_MAX) return 0;
        // Capacity doubles (2, 4, 8, ...) until doubling would pass INT32_MAX. For example,
        // 1073741824 is above INT32_MAX / 2, so it becomes INT32_MAX rather than overflowing.
        int32_t capacity = list->capacity > INT32_MAX / 2 ? INT32_MAX : list->capacity * 2;
        auto *items = static_cast<void **>(kesta_malloc(sizeof(void *) * size_t(capacity), __FILE__, __LINE__));
        if (!items) return 0;
        // Only the count live pointers are copied. The old array is released after the copy, so a
        // failed allocation above leaves the old array intact.
        std::memcpy(items, list->items, sizeof(void *) * size_t(list->count));
        release_items(list);
        list->items = items;
        list->capacity = capacity;
    }
    list->items[list->count++] = value;
    return 1;
}

// Bounds-checked read: it fails for a negative index or one at or past count, and then leaves
// *value untouched.
KESTA_EXPORT int kesta_asn1_list_get(const kesta_asn1_list *list, int32_t index, void **value)
{
    if (!list || !value || index < 0 || index >= list->count) return 0;
    *value = list->items[index];
    return 1;
}

// A NULL list reports 0, the same as an empty one.
KESTA_EXPORT int32_t kesta_asn1_list_getsize(const kesta_asn1_list *list) { return list ? list->count : 0; }

// With a NULL free_element only the list is released, and the elements stay owned by the caller.
KESTA_EXPORT void kesta_asn1_list_free_ex(kesta_asn1_list *list, kesta_free_fn free_element)
{
    if (!list) return;
    if (free_element)
        for (int32_t i = 0; i < list->count; ++i) free_element(list->items[i]);
    release_items(list);
    kesta_free(list);
}

KESTA_EXPORT void kesta_asn1_list_free(kesta_asn1_list *list, kesta_asn1_type element_type)
{
    if (!list) return;
    // NULL's free does nothing, so element type 5 releases the list alone.
    for (int32_t i = 0; i < list->count; ++i) kesta_asn1_value_free(element_type, list->items[i]);
    release_items(list);
    kesta_free(list);
}

// Sums the element lengths in 64 bits, so overflow past INT32_MAX is caught rather than wrapped.
// For example, two elements of 1500000000 octets sum to 3000000000 and yield an error. The first
// negative element length stops the scan: -1 makes the whole content indefinite, and anything
// lower is an error.
KESTA_EXPORT int32_t kesta_asn1_list_content_length_ex(kesta_asn1_list *list,
                                                       kesta_asn1_length_fn element_length)
{
    if (!list || !element_length) return KESTA_ASN1_LENGTH_ERROR;
    int64_t sum = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        int32_t l = element_length(list->items[i]);
        if (l < 0) return l < -1 ? KESTA_ASN1_LENGTH_ERROR : KESTA_ASN1_LENGTH_INDEFINITE;
        sum += l;
        if (sum > INT32_MAX) return KESTA_ASN1_LENGTH_ERROR;
    }
    return int32_t(sum);
}

// Same summation as the _ex form, but each element's length comes from kesta_asn1_length for the
// given element type.
KESTA_EXPORT int32_t kesta_asn1_list_content_length(kesta_asn1_list *list, kesta_asn1_type element_type)
{
    if (!list) return KESTA_ASN1_LENGTH_ERROR;
    int64_t sum = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        int32_t l = kesta_asn1_length(element_type, list->items[i]);
        if (l < 0) return l < -1 ? KESTA_ASN1_LENGTH_ERROR : KESTA_ASN1_LENGTH_INDEFINITE;
        sum += l;
        if (sum > INT32_MAX) return KESTA_ASN1_LENGTH_ERROR;
    }
    return int32_t(sum);
}

// Each element counts as a full TLV under the given tag, from tlv_size of its content length.
// Negative results map as in the other two sums.
KESTA_EXPORT int32_t kesta_asn1_list_content_length_tagged(kesta_asn1_list *list,
                                                           kesta_asn1_length_fn element_content_length,
                                                           int32_t tag)
{
    if (!list || !element_content_length) return KESTA_ASN1_LENGTH_ERROR;
    int64_t sum = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        int32_t l = tlv_size(tag, element_content_length(list->items[i]));
        if (l < 0) return l < -1 ? KESTA_ASN1_LENGTH_ERROR : KESTA_ASN1_LENGTH_INDEFINITE;
        sum += l;
        if (sum > INT32_MAX) return KESTA_ASN1_LENGTH_ERROR;
    }
    return int32_t(sum);
}

}  // extern "C"

namespace {

// Writes the elements in list order; `encode` writes one element whole and
// `code` is pushed when it fails.
template <typename Encode>
int encode_elements(kesta_stream *stream, kesta_asn1_list *list, int32_t content_length,
                    int32_t *written, int32_t code, kesta_err_ctx *ctx, Encode encode)
{
    // The count is zeroed first, so every failure reports 0 written. Elements already encoded
    // before a failure remain in the stream.
    set_count(written, 0);
    if (!stream || !list) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    // -1 asks for indefinite content; any other negative is out of range. A definite length is not
    // compared with the octets actually written.
    if (content_length < -1) {
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_RANGE);
        return 0;
    }
    int32_t total = 0;
    for (int32_t i = 0; i < list->count; ++i) {
        int32_t n = 0;
        int rc = encode(list->items[i], &n);
        // The encoder's own return code is passed back unchanged, after the caller's code is
        // pushed.
        if (rc != 1) {
            KESTA_ASN1_ERR(ctx, code);
            return rc;
        }
        if (!add_count(&total, n)) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_LENGTH);
            return 0;
        }
    }
    // Indefinite content is closed by an end-of-contents element, and its octets count toward the
    // total.
    if (content_length == -1) {
        int32_t n = 0;
        int rc = kesta_asn1_encode(stream, KESTA_ASN1_TYPE_EOC, nullptr, &n, ctx);
        if (rc != 1) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_ENCODE_EOC_OCTETS);
            return rc;
        }
        total += n;
    }
    set_count(written, total);
    return 1;
}

// The checks that open both list readers; a new empty list, or NULL.
kesta_asn1_list *begin_list(kesta_stream *stream, kesta_asn1_list **out, int primitive,
                            int32_t content_length, int32_t bad_length_code, int32_t *read,
                            kesta_err_ctx *ctx)
{
    if (!begin_decode(stream, reinterpret_cast<void **>(out), read, kModule, ctx)) return nullptr;
    int32_t code = 0;
    // List content is always constructed, so a primitive identifier is refused before any
    // allocation. A bad length pushes the caller's code instead of a fixed one.
    if (primitive == 1)
        code = KESTA_ASN1_ERR_PC_BIT;
    else if (content_length < -1)
        code = bad_length_code;
    kesta_asn1_list *list = code ? nullptr : kesta_asn1_list_new();
    if (!list) KESTA_ASN1_ERR(ctx, code ? code : KESTA_ERR_MALLOC);
    return list;
}

// Appends an element of n octets; a failure frees it. A definite content
// length may not be overrun (0x1020B).
int append(kesta_asn1_list *list, void *element, kesta_free_fn free_element, int32_t n,
           int32_t content_length, int32_t *total, kesta_err_ctx *ctx)
{
    // The element is freed here when it cannot be stored, because the caller's cleanup only frees
    // what is in the list. After a successful put, the list owns the element even if the length
    // check below then fails.
    if (!kesta_asn1_list_put(list, element)) {
        if (free_element) free_element(element);
        KESTA_ASN1_ERR(ctx, KESTA_ERR_MALLOC);
        return 0;
    }
    // Overrun check. For example, with content_length 10, total 6 and n 5, the total becomes 11
    // and the element is refused.
    if (!add_count(total, n) || (content_length >= 0 && *total > content_length)) {
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_LENGTH);
        return 0;
    }
    return 1;
}

// Reads list content whose elements are found by their identifier.
int decode_by_identifier(kesta_stream *stream, kesta_asn1_list **out,
                         kesta_asn1_decode_content_fn decode_element, kesta_free_fn free_element,
                         int primitive, int32_t content_length, int element_class,
                         int element_form, int32_t element_tag, int32_t *read, int32_t code,
                         kesta_err_ctx *ctx)
{
    // Checked before begin_list, so a missing decoder allocates nothing.
    if (!decode_element) {
        set_count(read, 0);
        if (out) *out = nullptr;
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    kesta_asn1_list *list = begin_list(stream, out, primitive, content_length, KESTA_ERR_ARG_RANGE, read, ctx);
    if (!list) return 0;
    int rc = 0;
    int32_t total = 0;
    // Definite content ends when the total equals content_length; a definite length of 0 reads
    // nothing. Indefinite content ends only at end-of-contents.
    while (content_length != 0) {
        int cls = 0, prim = 0;
        int32_t tag = 0, n = 0, length = 0;
        rc = kesta_asn1_decode_identifier(stream, &cls, &prim, &tag, &n, ctx);
        if (rc != 1) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_IDENTIFIER);
            goto fail;
        }
        total += n;
        if (cls != element_class || tag != element_tag) {
            // End-of-contents (universal class, primitive, tag 0) is honoured only in indefinite
            // content. In definite content it is just a mismatched identifier.
            if (cls == 0 && prim && tag == 0 && content_length == -1) {
                rc = kesta_asn1_decode_eoc_length(stream, &n, ctx);
                if (rc != 1) {
                    KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_EOC_OCTETS);
                    goto fail;
                }
                total += n;
                break;
            }
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_ITEM);
            rc = 0;
            goto fail;
        }
        // Unless either form is accepted, a zero element_form requires a constructed element and
        // any other form requires a primitive one.
        if (element_form != KESTA_ASN1_FORM_EITHER && (element_form != 0) != (prim != 0)) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_INCORRECT_ITEM);
            rc = 0;
            goto fail;
        }
        rc = kesta_asn1_decode_length(stream, &length, &n, ctx);
        if (rc != 1) {
            KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_LENGTH);
            goto fail;
        }
        total += n;
        void *element = nullptr;
        {
            // Nesting is bounded around each element decode, because elements may themselves
            // contain lists.
            DepthGuard depth;
            if (!depth.ok()) {
                KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_TOO_DEEP);
                rc = 0;
            } else {
                // The element decoder receives its own content length; n then holds the content
                // octets it consumed.
                rc = decode_element(stream, &element, prim, length, &n, ctx);
            }
        }
        if (rc != 1) {
            KESTA_ASN1_ERR(ctx, code);
            goto fail;
        }
        rc = append(list, element, free_element, n, content_length, &total, ctx);
        if (rc != 1) goto fail;
        // Leaving exactly at the declared length; any overrun has already been refused in append.
        if (total == content_length) break;
    }
    *out = list;
    set_count(read, total);
    return 1;
fail:
    // Frees the elements already appended along with the list. A failure never returns 1.
    kesta_asn1_list_free_ex(list, free_element);
    return rc == 1 ? 0 : rc;
}

// Reads list content whose elements are read whole (types of their own
// coding: ANY, CHOICE types); an end-of-contents element ends an indefinite
// content and is refused in a definite one.
int decode_whole_elements(kesta_stream *stream, kesta_asn1_list **out, int32_t element_type,
                          int primitive, int32_t content_length, int32_t *read,
                          int32_t bad_length_code, kesta_err_ctx *ctx)
{
    kesta_asn1_list *list = begin_list(stream, out, primitive, content_length, bad_length_code, read, ctx);
    if (!list) return 0;
    int rc = 0;
    int32_t total = 0;
    // For definite content the loop runs while octets remain, and append catches an element that
    // runs past the end.
    while (content_length == -1 || total < content_length) {
        void *element = nullptr;
        int32_t n = 0;
        bool eoc = false;
        if (element_type == KESTA_ASN1_TYPE_ANY) {
            rc = kesta_asn1_decode(stream, KESTA_ASN1_TYPE_ANY, &element, &n, ctx);
            if (rc != 1) {
                KESTA_ASN1_DECODE_ERR(ctx, element_type);
                goto fail;
            }
            // An ANY value is decoded whole before it can be recognised as end-of-contents; it is
            // then freed below.
            eoc = kesta_asn1_any_iseoc(static_cast<kesta_asn1_any *>(element)) == 1;
        } else {
            Identifier id;
            rc = read_identifier(stream, &id, ctx);
            if (rc != 1) {
                KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_IDENTIFIER);
                goto fail;
            }
            if (id.is_eoc()) {
                rc = kesta_asn1_decode_eoc_length(stream, &n, ctx);
                if (rc != 1) {
                    KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_DECODE_EOC_OCTETS);
                    goto fail;
                }
                // The end-of-contents size is its length octets plus the identifier octets already
                // read.
                n += id.size;
                eoc = true;
            } else {
                rc = decode_after_identifier(stream, element_type, id, &element, &n, ctx);
                if (rc != 1) {
                    KESTA_ASN1_DECODE_ERR(ctx, element_type);
                    goto fail;
                }
            }
        }
        if (eoc) {
            kesta_asn1_value_free(element_type, element);
            if (content_length != -1) {  // SEQUENCE/SET OF ANY name it; a CHOICE element is just missing
                KESTA_ASN1_ERR(ctx, element_type == KESTA_ASN1_TYPE_ANY ? KESTA_ASN1_ERR_EOC_IN_LIST
                                                                        : KESTA_ASN1_ERR_INCORRECT_ITEM);
                rc = 0;
                goto fail;
            }
            total += n;
            break;
        }
        // The element type's free function, if it has one, is used when append cannot store the
        // element.
        rc = append(list, element, ops_of(element_type) ? ops_of(element_type)->free : nullptr, n,
                    content_length, &total, ctx);
        if (rc != 1) goto fail;
    }
    *out = list;
    set_count(read, total);
    return 1;
fail:
    // Frees the list and, through element_type, each element it already holds.
    kesta_asn1_list_free(list, element_type);
    return rc == 1 ? 0 : rc;
}

// X.690 SET OF order: octet by octet, the shorter encoding padded with zeros.
int compare_encodings(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b)
{
    size_t common = std::min(a.size(), b.size());
    int c = common ? std::memcmp(a.data(), b.data(), common) : 0;
    if (c != 0) return c < 0 ? -1 : 1;
    const std::vector<unsigned char> &longer = a.size() > b.size() ? a : b;
    for (size_t i = common; i < longer.size(); ++i)
        if (longer[i] != 0) return &longer == &a ? 1 : -1;
    return 0;
}

// Orders the list by each element's complete encoding. The list is rewritten only after every
// encoding succeeded, so any failure, including a thrown allocation error, returns 0 with the
// order unchanged.
template <typename Encode>
int sort_list(kesta_asn1_list *list, Encode encode)
{
    if (!list) return 0;
    if (list->count < 2) return 1;
    struct Entry {
        std::vector<unsigned char> encoding;
        void *element;
    };
    std::vector<Entry> entries;
    try {
        entries.reserve(size_t(list->count));
        for (int32_t i = 0; i < list->count; ++i) {
            // Each element is encoded into its own memory stream, and the bytes are detached and
            // copied into the entry.
            kesta_stream *mem = kesta_stream_new_mem(1024);
            if (!mem) return 0;
            unsigned char *bytes = nullptr;
            int32_t length = 0;
            bool ok = encode(mem, list->items[i]) == 1 && kesta_memstreamdeatch(mem, &bytes, &length) == 1;
            kesta_stream_free(mem);
            if (!ok) {
                kesta_free(bytes);
                return 0;
            }
            entries.push_back(Entry{std::vector<unsigned char>(bytes, bytes + length), list->items[i]});
            kesta_free(bytes);
        }
    } catch (...) {
        return 0;
    }
    // std::sort is not stable, so elements whose encodings compare equal may change places.
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return compare_encodings(a.encoding, b.encoding) < 0;
    });
    for (int32_t i = 0; i < list->count; ++i) list->items[i] = entries[size_t(i)].element;
    return 1;
}

}  // namespace

extern "C" {

KESTA_EXPORT int kesta_asn1_list_encode_content(kesta_stream *stream, kesta_asn1_list *list,
                                                kesta_asn1_type element_type, int32_t content_length,
                                                int32_t *written, kesta_err_ctx *ctx)
{
    // An unknown element type still goes through kesta_asn1_encode; only its failure code becomes
    // KESTA_ASN1_ERR_UNSUPPORTED_TYPE.
    const kesta_asn1_type_descriptor *d = descriptor(element_type);
    int32_t code = d ? d->error_code : KESTA_ASN1_ERR_UNSUPPORTED_TYPE;
    return encode_elements(stream, list, content_length, written, code, ctx, [&](void *e, int32_t *n) {
        return kesta_asn1_encode(stream, element_type, e, n, ctx);
    });
}

// The caller supplies both the element encoder and the code pushed when an element fails.
KESTA_EXPORT int kesta_asn1_list_encode_content_ex(kesta_stream *stream, kesta_asn1_list *list,
                                                   kesta_asn1_encode_fn encode_element,
                                                   int32_t content_length, int32_t *written,
                                                   int32_t error_code, kesta_err_ctx *ctx)
{
    if (!encode_element) {
        set_count(written, 0);
        KESTA_ASN1_ERR(ctx, KESTA_ERR_ARG_MISSING);
        return 0;
    }
    return encode_elements(stream, list, content_length, written, error_code, ctx,
                           [&](void *e, int32_t *n) { return encode_element(stream, e, n, ctx); });
}

KESTA_EXPORT int kesta_asn1_list_decode_content_ex(kesta_stream *stream, kesta_asn1_list **list,
                                                   kesta_asn1_decode_content_fn decode_element,
                                                   kesta_free_fn free_element, int primitive,
                                                   int32_t content_length, int element_class,
                                                   int element_form, int32_t element_tag,
                                                   int32_t *read, int32_t error_code,
                                                   kesta_err_ctx *ctx)
{
    return decode_by_identifier(stream, list, decode_element, free_element, primitive, content_length,
                                element_class, element_form, element_tag, read, error_code, ctx);
}

// Element decode failures push the descriptor's error_code plus one. Elements are matched against
// the class, form and tag given by the caller.
KESTA_EXPORT int kesta_asn1_list_decode_content(kesta_stream *stream, kesta_asn1_list **list,
                                                kesta_asn1_type element_type, int primitive,
                                                int32_t content_length, int element_class,
                                                int element_form, int32_t element_tag,
                                                int32_t *read, kesta_err_ctx *ctx)
{
    set_count(read, 0);
    const kesta_asn1_type_descriptor *d = descriptor(element_type);
    if (!d) {
        if (list) *list = nullptr;
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_UNSUPPORTED_TYPE);
        return 0;
    }
    // A type without a content decoder cannot be read element by element.
    if (!d->ops || !d->ops->decode_content) {
        if (list) *list = nullptr;
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_UNSUPPORTED_DECODE);
        return 0;
    }
    return decode_by_identifier(stream, list, d->ops->decode_content, d->ops->free, primitive,
                                content_length, element_class, element_form, element_tag, read,
                                d->error_code + 1, ctx);
}

KESTA_EXPORT int kesta_asn1_list_sort(kesta_asn1_list *list, kesta_asn1_type element_type)
{
    // A negative type is refused before any encoding is attempted.
    if (element_type < 0) return 0;
    return sort_list(list, [&](kesta_stream *mem, void *e) {
        return kesta_asn1_encode(mem, element_type, e, nullptr, nullptr);
    });
}

KESTA_EXPORT int kesta_asn1_list_sort_ex(kesta_asn1_list *list, kesta_asn1_encode_fn encode_element)
{
    if (!encode_element) return 0;
    return sort_list(list, [&](kesta_stream *mem, void *e) { return encode_element(mem, e, nullptr, nullptr); });
}

}  // extern "C"

namespace kesta::asn1 {

// Types with their own coding are read whole; every other type is matched by its universal tag and
// form from the descriptor.
int list_decode_elements(kesta_stream *stream, kesta_asn1_list **list, int32_t element_type,
                         int primitive, int32_t content_length, int32_t *read,
                         int32_t bad_length_code, kesta_err_ctx *ctx)
{
    const kesta_asn1_type_descriptor *d = descriptor(element_type);
    if (!d) {
        set_count(read, 0);
        if (list) *list = nullptr;
        KESTA_ASN1_ERR(ctx, KESTA_ASN1_ERR_UNSUPPORTED_TYPE);
        return 0;
    }
    if (d->own_coding)
        return decode_whole_elements(stream, list, element_type, primitive, content_length, read,
                                     bad_length_code, ctx);
    // Checked here so the caller's bad_length_code is pushed; the by-identifier path would push
    // KESTA_ERR_ARG_RANGE instead.
    if (content_length < -1) {
        set_count(read, 0);
        if (list) *list = nullptr;
        KESTA_ASN1_ERR(ctx, bad_length_code);
        return 0;
    }
    return kesta_asn1_list_decode_content(stream, list, element_type, primitive, content_length,
                                          KESTA_ASN1_CLASS_UNIVERSAL, d->form, d->tag, read, ctx);
}

int list_type_decode_content(const ListType &l, kesta_stream *stream, void **value, int primitive,
                             int32_t content_length, int32_t *read, kesta_err_ctx *ctx)
{
    kesta_asn1_list *list = nullptr;
    if (value) *value = nullptr;
    // A NULL value passes a NULL out to the readers.
    int rc = list_decode_elements(stream, value ? &list : nullptr, l.element_type, primitive,
                                  content_length, read, l.bad_length_code, ctx);
    if (rc != 1) return rc;
    // A SIZE (1..MAX) list that decodes empty is freed and refused, and read is reset to 0 even
    // though its octets were consumed.
    if (l.nonempty && list->count == 0) {
        kesta_asn1_list_free(list, l.element_type);
        set_count(read, 0);
        put_error(ctx, l.module, __LINE__, KESTA_ASN1_ERR_INCORRECT_SIZE);
        return 0;
    }
    *value = list;
    return 1;
}

}  // namespace kesta::asn1

namespace {

// SEQUENCE OF ANY and SET OF ANY, with and without SIZE (1..MAX).
constexpr ListType kListOfAny{kModule, KESTA_ASN1_TYPE_ANY, false, KESTA_ASN1_ERR_BAD_LENGTH};
constexpr ListType kNonEmptyListOfAny{kModule, KESTA_ASN1_TYPE_ANY, true, KESTA_ASN1_ERR_BAD_LENGTH};

}  // namespace

// SEQUENCE OF and SET OF share each configuration, so both decode through the same ListType.
KESTA_ASN1_DEFINE_OPS(SEQUENCEOF_ANY) = list_type_ops<kListOfAny>();
KESTA_ASN1_DEFINE_OPS(SEQUENCEOF_ANY_NONEMPTY) = list_type_ops<kNonEmptyListOfAny>();
KESTA_ASN1_DEFINE_OPS(SETOF_ANY) = list_type_ops<kListOfAny>();
KESTA_ASN1_DEFINE_OPS(SETOF_ANY_NONEMPTY) = list_type_ops<kNonEmptyListOfAny>();
