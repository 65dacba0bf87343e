// The CHOICE coder (choice.h): every CHOICE type of the library is a table of
// alternatives run by these functions.
#include "choice.h"

namespace kesta::asn1 {

namespace {

#define CHOICE_ERR(code) put_error(ctx, c.module, __LINE__, (code))

const Alternative *by_number(const Choice &c, int32_t number)
{
    for (size_t i = 0; i < c.count; ++i)
        if (c.alternatives[i].number == number) return &c.alternatives[i];
    return nullptr;
}

const Alternative *alternative_of(const Choice &c, const void *value)
{
    auto *v = static_cast<const ChoiceValue *>(value);
    return v ? by_number(c, v->alternative) : nullptr;
}

bool matches(const Alternative &a, const Identifier &id)
{
    if (a.form != KESTA_ASN1_FORM_EITHER && (a.form != 0) != (id.primitive != 0)) return false;
    if (a.tagging == TAG_NONE) return type_accepts(a.type, id);
    return id.tag_class == a.tag_class && id.tag == a.tag;
}

const Alternative *by_identifier(const Choice &c, const Identifier &id)
{
    for (size_t i = 0; i < c.count; ++i)
        if (matches(c.alternatives[i], id)) return &c.alternatives[i];
    return nullptr;
}

int32_t code_of(const Alternative &a, bool decode)
{
    return failure_code(a.type, decode ? a.decode_code : a.encode_code, decode);
}

// Whether a value of type a IMPLICIT is written primitive.
int primitive_form(const Alternative &a, int32_t content_length)
{
    if (a.tagging == TAG_EXPLICIT) return 0;
    int form = a.form;
    if (form == KESTA_ASN1_FORM_EITHER) {
        const kesta_asn1_type_descriptor *d = descriptor(a.type);
        form = d ? d->form : KESTA_ASN1_FORM_CONSTRUCTED;
    }
    return form == KESTA_ASN1_FORM_EITHER ? content_length != -1 : form != 0;
}

// The alternative's value after its identifier: *read counts the octets
// after the identifier. On failure *value holds what must be freed (or NULL).
int decode_value(const Choice &c, const Alternative &a, kesta_stream *stream, const Identifier &id, void **value,
                 int32_t *read, kesta_err_ctx *ctx)
{
    *read = 0;
    if (a.tagging == TAG_NONE) {
        int32_t n = 0;
        int rc = decode_after_identifier(stream, a.type, id, value, &n, ctx);
        if (rc != 1) {
            *value = nullptr;
            return rc;
        }
        *read = n - id.size;
        return 1;
    }
    int32_t total = 0, length = 0;
    int rc = read_length(stream, &length, &total, c.module, ctx);
    if (rc != 1) return rc;
    if (a.tagging == TAG_IMPLICIT) {
        rc = tally(&total, 0, c.module, __LINE__, ctx, [&](int32_t *n) {
            int r = kesta_asn1_decode_content(stream, a.type, value, id.primitive, length, n, ctx);
            if (r != 1) *value = nullptr;
            return r;
        });
    } else if (id.primitive) {
        CHOICE_ERR(KESTA_ASN1_ERR_PC_BIT);
        return 0;
    } else if (length == -1 && (c.rules & RULE_EXPLICIT_DEFINITE)) {
        CHOICE_ERR(KESTA_ASN1_ERR_INCORRECT_LENGTH);
        return 0;
    } else {
        int32_t inner = 0;
        rc = kesta_asn1_decode(stream, a.type, value, &inner, ctx);
        if (rc != 1) {
            *value = nullptr;
            return rc;
        }
        if (length == -1) {
            rc = read_eoc(stream, &inner, c.module, ctx);
        } else if (inner != length) {
            CHOICE_ERR(KESTA_ASN1_ERR_INCORRECT_LENGTH);
            rc = 0;
        }
        if (rc == 1 && !add_count(&total, inner)) {
            CHOICE_ERR(KESTA_ASN1_ERR_INCORRECT_LENGTH);
            rc = 0;
        }
    }
    if (rc == 1) *read = total;
    return rc;
}

// The alternative of a value about to be written, or NULL with the entry pushed.
const Alternative *to_write(const Choice &c, kesta_stream *stream, const ChoiceValue *v, kesta_err_ctx *ctx)
{
    if (!stream || !v) {
        CHOICE_ERR(KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    const Alternative *a = by_number(c, v->alternative);
    if (!a) CHOICE_ERR(KESTA_ASN1_ERR_INCORRECT_ITEM);
    return a;
}

ChoiceValue *new_value(int32_t number)
{
    auto *v = static_cast<ChoiceValue *>(kesta_malloc(sizeof(ChoiceValue), __FILE__, __LINE__));
    if (v) *v = ChoiceValue{number, nullptr};
    return v;
}

}  // namespace

void choice_free(const Choice &c, void *value)
{
    auto *v = static_cast<ChoiceValue *>(value);
    if (!v) return;
    if (const Alternative *a = by_number(c, v->alternative)) kesta_asn1_value_free(a->type, v->value);
    kesta_free(v);
}

int32_t choice_content_length(const Choice &c, void *value)
{
    const Alternative *a = alternative_of(c, value);
    if (!a || (a->tagging == TAG_NONE && !(c.rules & RULE_UNTAGGED_CONTENT))) return KESTA_ASN1_LENGTH_ERROR;
    void *inner = static_cast<ChoiceValue *>(value)->value;
    if (!inner && a->type != KESTA_ASN1_TYPE_NULL) return KESTA_ASN1_LENGTH_ERROR;
    return a->tagging == TAG_EXPLICIT ? kesta_asn1_length(a->type, inner) : kesta_asn1_content_length(a->type, inner);
}

int32_t choice_length(const Choice &c, void *value)
{
    const Alternative *a = alternative_of(c, value);
    if (!a) return KESTA_ASN1_LENGTH_ERROR;
    if (a->tagging == TAG_NONE) return kesta_asn1_length(a->type, static_cast<ChoiceValue *>(value)->value);
    return tlv_size(a->tag, choice_content_length(c, value));
}

int choice_encode_content(const Choice &c, kesta_stream *stream, void *value, int32_t content_length,
                          int32_t *written, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    auto *v = static_cast<ChoiceValue *>(value);
    const Alternative *a = to_write(c, stream, v, ctx);
    if (!a) return 0;
    if (content_length < -1) {
        CHOICE_ERR(KESTA_ERR_ARG_RANGE);
        return 0;
    }
    if (a->tagging == TAG_NONE && !(c.rules & RULE_UNTAGGED_CONTENT)) {
        // The untagged alternative's identifier is its own: the CHOICE has no content.
        CHOICE_ERR(KESTA_ASN1_ERR_UNSUPPORTED_ENCODE);
        return 0;
    }
    int32_t total = 0;
    int rc = tally(&total, 0, c.module, __LINE__, ctx, [&](int32_t *n) {
        if (a->tagging == TAG_EXPLICIT) return kesta_asn1_encode(stream, a->type, v->value, n, ctx);
        return kesta_asn1_encode_content(stream, a->type, v->value, content_length, n, ctx);
    });
    if (rc == 1 && a->tagging == TAG_EXPLICIT && content_length == -1) rc = write_eoc(stream, &total, c.module, ctx);
    if (rc != 1) {
        CHOICE_ERR(code_of(*a, false));
        return rc;
    }
    set_count(written, total);
    return 1;
}

int choice_encode(const Choice &c, kesta_stream *stream, void *value, int32_t *written, kesta_err_ctx *ctx)
{
    set_count(written, 0);
    auto *v = static_cast<ChoiceValue *>(value);
    const Alternative *a = to_write(c, stream, v, ctx);
    if (!a) return 0;
    int32_t total = 0;
    int rc;
    if (a->tagging == TAG_NONE) {
        rc = tally(&total, 0, c.module, __LINE__, ctx,
                   [&](int32_t *n) { return kesta_asn1_encode(stream, a->type, v->value, n, ctx); });
        if (rc != 1) CHOICE_ERR(code_of(*a, false));
    } else {
        int32_t content = choice_content_length(c, value);
        if (content < -1 || (content == -1 && a->tagging == TAG_EXPLICIT && (c.rules & RULE_EXPLICIT_DEFINITE))) {
            CHOICE_ERR(KESTA_ASN1_ERR_CALC_LENGTH);
            return 0;
        }
        rc = write_header(stream, a->tag_class, primitive_form(*a, content), a->tag, content, &total, c.module, ctx);
        if (rc != 1) return rc;
        rc = tally(&total, 0, c.module, __LINE__, ctx,
                   [&](int32_t *n) { return choice_encode_content(c, stream, value, content, n, ctx); });
    }
    if (rc != 1) {
        if (c.encode_code) CHOICE_ERR(c.encode_code);
        return rc;
    }
    set_count(written, total);
    return 1;
}

int choice_decode_after(const Choice &c, kesta_stream *stream, const Identifier &id, void **value, int32_t *read,
                        kesta_err_ctx *ctx)
{
    if (!begin_decode(stream, value, read, c.module, ctx)) return 0;
    const Alternative *a = by_identifier(c, id);
    if (!a) {
        CHOICE_ERR(KESTA_ASN1_ERR_INCORRECT_ITEM);
        return 0;
    }
    ChoiceValue *v = new_value(a->number);
    if (!v) {
        CHOICE_ERR(KESTA_ERR_MALLOC);
        return 0;
    }
    int32_t n = 0;
    int rc = decode_value(c, *a, stream, id, &v->value, &n, ctx);
    if (rc != 1) {
        CHOICE_ERR(code_of(*a, true));
        choice_free(c, v);
        return rc;
    }
    *value = v;
    set_count(read, n);
    return 1;
}

int choice_decode(const Choice &c, kesta_stream *stream, void **value, int32_t *read, kesta_err_ctx *ctx)
{
    if (!begin_decode(stream, value, read, c.module, ctx)) return 0;
    Identifier id;
    int rc = read_identifier(stream, &id, ctx);
    if (rc != 1) {
        CHOICE_ERR(KESTA_ASN1_ERR_DECODE_IDENTIFIER);
        return rc;
    }
    int32_t n = 0;
    rc = choice_decode_after(c, stream, id, value, &n, ctx);
    if (rc != 1) return rc;
    int32_t total = id.size;
    if (!add_count(&total, n)) {
        choice_free(c, *value);
        *value = nullptr;
        CHOICE_ERR(KESTA_ASN1_ERR_INCORRECT_LENGTH);
        return 0;
    }
    set_count(read, total);
    return 1;
}

bool choice_accepts(const Choice &c, int tag_class, int primitive, int32_t tag)
{
    Identifier id;
    id.tag_class = tag_class;
    id.primitive = primitive;
    id.tag = tag;
    return by_identifier(c, id) != nullptr;
}

void *choice_new(const Choice &c, int32_t number, void *value)
{
    const Alternative *a = by_number(c, number);
    if (!a || (!value && a->type != KESTA_ASN1_TYPE_NULL)) return nullptr;
    ChoiceValue *v = new_value(number);
    if (!v || a->type == KESTA_ASN1_TYPE_NULL) return v;  // a NULL holds nothing
    v->value = kesta_asn1_dupobject(a->type, value, nullptr);
    if (!v->value) {
        kesta_free(v);
        return nullptr;
    }
    return v;
}

#undef CHOICE_ERR

}  // namespace kesta::asn1
