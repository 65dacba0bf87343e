// Streamed SignedData verification: a message fed in pieces of any size
// goes through a state machine that hands the content out as it passes.
// Content handed out before the final step is not yet authenticated.
#include <kesta/cert.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "signed_data.h"

namespace kesta::msg {

namespace {

// The value run, step and the exported calls treat as a dead stream; once it is set, every later
// piece is refused.
constexpr int32_t kFailed = -1;

// One run of the streamed verifier over a piece.
class Runner {
public:
    // A Runner keeps no progress of its own, because run_stream builds a new one for each piece;
    // everything that must last between pieces lives in the StreamDecoder and the SignedData.
    Runner(SignedData &sd, StreamDecoder &d) : sd_(sd), d_(d) {}

    // false on any failure (the state is then -1, or stays 18 for signers
    // that do not verify).
    bool run(const unsigned char *p, size_t n)
    {
        // Each pass runs one step on the front of the piece, then counts the octets it took and
        // opens or closes levels. State 18 runs even with no octets left, so the signer checks
        // happen in the same call that delivers the last signer octet. In any other state, an
        // empty remainder means waiting for the next piece.
        for (;;) {
            if (d_.state == kFailed) return false;
            // State 21 means the whole message has been read, so any octet after it fails the
            // stream.
            if (d_.state == 21) return n == 0 ? true : fail();
            if (n == 0 && d_.state != 18) return true;
            int32_t before = d_.state;
            size_t used = 0;
            if (!step(p, n, &used)) return false;
            if (!consume(p, used) || !settle()) return fail();
            p += used;
            n -= used;
            // A step that stays in its state without taking all its input could never make
            // progress on the rest.
            if (d_.state == before && n != 0) return fail();  // a waiting step takes everything
        }
    }

private:
    // Marks the stream dead; callers return this false directly.
    bool fail()
    {
        d_.state = kFailed;
        return false;
    }

    // Counts consumed octets in every open level and the capture.
    bool consume(const unsigned char *p, size_t used)
    {
        // Every octet a step takes belongs to each level still open, from the outer SEQUENCE down
        // to eContent. A definite level counting past its length means an inner encoding overran
        // it: a SignedData of length 300 that has counted 301 octets fails.
        for (StreamDecoder::Level *l : {&d_.outer, &d_.explicit0, &d_.signed_data, &d_.encap, &d_.econtent}) {
            if (!l->open) continue;
            l->consumed += int64_t(used);
            if (l->length >= 0 && l->consumed > l->length) return false;
        }
        // While the encapsulated ContentInfo is being captured, the same octets are also copied,
        // in order, for end_capture.
        if (d_.capture && used && kesta_stream_writen(d_.captured, p, int32_t(used)) != 1) return false;
        return true;
    }

    void open(StreamDecoder::Level &l, int32_t length)
    {
        // A negative length marks an indefinite level, which close accepts at any count.
        l.length = length;
        l.consumed = 0;
        l.open = true;
    }

    bool close(StreamDecoder::Level &l)
    {
        l.open = false;
        // A definite level must end exactly at its stated length, neither short nor long.
        return l.length < 0 || l.consumed == l.length;
    }

    kesta_asn1_decode_any_ctx *element_ctx()
    {
        // A decoder context is replaced only at an element boundary; while an element is split
        // across pieces, the same context keeps its partial state between calls.
        if (d_.new_element) {
            kesta_asn1_decode_any_ctx_free(d_.element);
            d_.element = kesta_asn1_decode_any_ctx_new();
            if (!d_.element) throw std::bad_alloc();
        }
        return d_.element;
    }

    // Identifier and length octets: 1 complete, 0 waiting, -1 error.
    int header(const unsigned char *p, size_t n, size_t *used, int *cls, int *primitive, int32_t *tag,
               int32_t *length)
    {
        bool first = d_.new_element;
        kesta_asn1_decode_any_ctx *ctx = element_ctx();
        int32_t left = 0;
        // first tells the library whether this is the start of an identifier or the rest of one
        // already in the kept context.
        int rc = kesta_asn1_decode_any_identifier_length(ctx, first ? 1 : 0, p, int32_t(n), cls, primitive, tag,
                                                         length, &left);
        // An incomplete header takes all n octets into the context, and new_element stays false so
        // the next piece resumes it.
        if (rc == KESTA_ASN1_INCOMPLETE) {
            d_.new_element = false;
            *used = n;
            return 0;
        }
        if (rc != 1) return -1;
        // Once the header is complete, the octets after it stay in the piece: n = 10 with left = 6
        // gives used = 4.
        d_.new_element = true;
        *used = n - size_t(left);
        return 1;
    }

    // One whole element as an ANY: 1 complete, 0 waiting, -1 error.
    int element(const unsigned char *p, size_t n, size_t *used, kesta_asn1_any **any)
    {
        kesta_asn1_decode_any_ctx *ctx = element_ctx();
        int32_t left = 0;
        int rc = kesta_asn1_decode_any_update(ctx, p, int32_t(n), &left);
        // The library can return 1 before the whole element has arrived, so isfinish also decides
        // completion; until then all input is kept in the context.
        if (rc == KESTA_ASN1_INCOMPLETE || (rc == 1 && !kesta_asn1_decode_any_isfinish(ctx))) {
            d_.new_element = false;
            *used = n;
            return 0;
        }
        if (rc != 1) return -1;
        d_.new_element = true;
        *used = n - size_t(left);
        void *value = nullptr;
        // The decoded ANY belongs to the caller, which wraps or frees it.
        if (kesta_asn1_decode_any_ctx_toobject(ctx, KESTA_ASN1_TYPE_ANY, &value) != 1) return -1;
        *any = static_cast<kesta_asn1_any *>(value);
        return 1;
    }

    // End-of-contents octets; true when all were read.
    bool zeros(const unsigned char *p, size_t n, size_t *used, bool *done)
    {
        // zero_left counts the end-of-contents octets still due, and they may arrive split. A 00
        // at the end of one piece and a 00 at the start of the next take it from 2 to 1, then to
        // 0. Any nonzero octet here fails.
        size_t take = std::min<size_t>(n, size_t(d_.zero_left));
        for (size_t i = 0; i < take; ++i)
            if (p[i] != 0) return false;
        d_.zero_left -= int32_t(take);
        *used = take;
        *done = d_.zero_left == 0;
        // Reset so that the next end-of-contents, read by a later state, again expects two octets.
        if (*done) d_.zero_left = 2;
        return true;
    }

    bool expect_header(const unsigned char *p, size_t n, size_t *used, int want_class, int want_tag,
                       int32_t *length, bool *done)
    {
        // Returns false on a decoder error, or on a complete header that is not a constructed
        // element of the wanted class and tag. Returns true with done false while the header is
        // still arriving.
        int cls = 0, primitive = 0;
        int32_t tag = 0;
        int rc = header(p, n, used, &cls, &primitive, &tag, length);
        *done = rc == 1;
        if (rc < 0) return false;
        if (rc == 0) return true;
        return cls == want_class && !primitive && tag == want_tag;
    }

    // A constructed header that opens a level, then the next state.
    bool opening_header(const unsigned char *p, size_t n, size_t *used, int tag_class, int tag,
                        StreamDecoder::Level &level, int32_t next)
    {
        int32_t length = 0;
        bool done = false;
        if (!expect_header(p, n, used, tag_class, tag, &length, &done)) return fail();
        if (done) {
            d_.state = next;
            // The level is opened only in settle, after consume has counted this step's octets. So
            // the header counts toward the enclosing levels but not toward the level it opens.
            pending_open_ = &level;
            pending_length_ = length;
        }
        return true;
    }

    void end_capture()
    {
        // Capture is started in state 6, and only when keep_content is set.
        if (!d_.capture) return;
        d_.capture = false;
        unsigned char *bytes = nullptr;
        int32_t length = 0;
        // The capture runs from the first identifier octet of the encapsulated ContentInfo through
        // its last octet, end-of-contents included. It must decode as one ContentInfo with no
        // octets left over.
        if (kesta_memstreamdeatch(d_.captured, &bytes, &length) != 1) throw std::bad_alloc();
        void *value = nullptr;
        int32_t used = kesta_asn1_mem_decode(bytes, length, KESTA_ASN1_TYPE_PKCS7CONTENTINFO, &value);
        kesta_free(bytes);
        if (used != length) {
            kesta_asn1_value_free(KESTA_ASN1_TYPE_PKCS7CONTENTINFO, value);
            kesta::msg::fail("bad content", 0);
        }
        keep_encap(sd_, static_cast<kesta_pkcs7contentinfo *>(value));
    }

    // After the eContent value: the levels it ends close once its octets
    // are counted.
    bool after_econtent()
    {
        // An indefinite eContent [0] still needs its end-of-contents, read in state 12. A definite
        // one is closed in settle once this step's octets are counted.
        if (d_.econtent.length < 0) {
            d_.state = 12;
            return true;
        }
        closing_econtent_ = true;
        // The encapsulated ContentInfo works the same way: an indefinite one goes through state 13
        // for its end-of-contents. A definite one closes now, so when both are definite the next
        // element is looked for in state 14 at once.
        if (d_.encap.length < 0) {
            d_.state = 13;
            return true;
        }
        closing_encap_ = true;
        d_.state = 14;
        return true;
    }

    bool certificates_or_signers(kesta_asn1_any *any, bool allow_certs, bool allow_crls)
    {
        Asn1Value owner(KESTA_ASN1_TYPE_ANY, any);
        int cls = 0, primitive = 0;
        int32_t tag = 0;
        kesta_asn1_any_gettypeclass(any, &cls);
        kesta_asn1_any_isprimitive(any, &primitive);
        kesta_asn1_any_gettagnumber(any, &tag);
        // Certificates [0], CRLs [1] and the signer infos SET come in that order. allow_certs and
        // allow_crls reject an element that comes back out of order, so state 15 accepts only CRLs
        // or signers, and state 16 only signers.
        if (cls == 128 && !primitive && tag == 0 && allow_certs) {
            void *set = nullptr;
            if (kesta_asn1_any_contenttoobject(any, KESTA_ASN1_TYPE_CMSCERTSET, &set, nullptr) != 1) return false;
            Asn1Value certs(KESTA_ASN1_TYPE_CMSCERTSET, set);
            add_message_certificates(sd_, static_cast<kesta_asn1_list *>(set));
            d_.state = 15;
            return true;
        }
        // CRLs are decoded as one whole element and then dropped; only the state moves on.
        if (cls == 128 && !primitive && tag == 1 && allow_crls) {
            d_.state = 16;
            return true;
        }
        if (cls != 0 || primitive || tag != 17) return false;
        void *infos = nullptr;
        if (kesta_asn1_any_toobject(any, KESTA_ASN1_TYPE_CMSSIGNERINFOS, &infos, nullptr) != 1) return false;
        Asn1Value infos_owner(KESTA_ASN1_TYPE_CMSSIGNERINFOS, infos);
        // The signer infos as received, wrapped so the walker finds them last.
        kesta_data_blob *der = kesta_asn1_mem_encode(KESTA_ASN1_TYPE_ANY, any);
        if (!der) throw std::bad_alloc();
        // The wrapper is an indefinite SEQUENCE, 30 80 … 00 00. raw_signed_attrs takes the last
        // child of a SignedData and requires it to be a SET, so it finds the signer infos there.
        std::vector<unsigned char> wrapped = {0x30, 0x80};
        wrapped.insert(wrapped.end(), der->data, der->data + der->length);
        wrapped.insert(wrapped.end(), {0, 0});
        kesta_data_blob_free(der);
        ber::Element holder;
        if (!ber::read(wrapped.data(), wrapped.size(), &holder)) return false;
        add_message_signers(sd_, static_cast<kesta_asn1_list *>(infos), raw_signed_attrs(holder));
        // An indefinite SignedData still has its end-of-contents to read (state 17); a definite
        // one goes straight to the checks in state 18.
        d_.state = d_.signed_data.length < 0 ? 17 : 18;
        return true;
    }

    bool finish()
    {
        // Runs once every signer info has been read. A failed check returns false without marking
        // the stream dead, so the state stays at 18 and Update refuses further pieces.
        finish_entries(sd_);
        // The same checks as a verification over the whole message.
        if (!match_entries(sd_, true) || !content_type_check(sd_) || !verify_all(sd_)) return false;
        // In a bare SignedData the outer SEQUENCE is the SignedData itself. A definite one must be
        // used up exactly, and nothing may follow it.
        if (sd_.bare) {
            if (d_.signed_data.length >= 0 && d_.signed_data.consumed != d_.signed_data.length) return fail();
            d_.signed_data.open = false;
            d_.state = 21;
            return true;
        }
        // An indefinite SignedData has already been read to its end-of-contents in state 17, and
        // close accepts it.
        if (d_.signed_data.open && !close(d_.signed_data)) return fail();
        if (d_.explicit0.length >= 0) {
            if (!close(d_.explicit0)) return fail();
            // With a definite [0], the outer ContentInfo has three cases. If it is definite and
            // fully counted, it ends here. If it is indefinite, its end-of-contents is still to
            // come (state 20). If it is definite with room left, that room would hold octets
            // outside the SignedData, so it fails.
            if (d_.outer.length >= 0 && d_.outer.consumed == d_.outer.length) {
                d_.outer.open = false;
                d_.state = 21;
            } else if (d_.outer.length < 0) {
                d_.state = 20;
            } else {
                return fail();
            }
            return true;
        }
        // An indefinite [0] has its own end-of-contents to read first (state 19).
        d_.state = 19;
        return true;
    }

    bool step(const unsigned char *p, size_t n, size_t *used)
    {
        bool done = false;
        int32_t length = 0;
        kesta_asn1_any *any = nullptr;
        switch (d_.state) {
        case 0:
            // The outer SEQUENCE is either a ContentInfo or a bare SignedData; its first element
            // tells which.
            return opening_header(p, n, used, 0, 16, d_.outer, 1);
        case 1: {
            int rc = element(p, n, used, &any);
            if (rc < 0) return fail();
            if (rc == 0) return true;
            Asn1Value owner(KESTA_ASN1_TYPE_ANY, any);
            int cls = 0;
            int32_t tag = 0;
            kesta_asn1_any_gettypeclass(any, &cls);
            kesta_asn1_any_gettagnumber(any, &tag);
            // An OBJECT IDENTIFIER first means a ContentInfo, whose type must be id-signedData.
            if (cls == 0 && tag == 6) {
                void *oid = nullptr;
                if (kesta_asn1_any_toobject(any, KESTA_ASN1_TYPE_OID, &oid, nullptr) != 1) return fail();
                const char *text = kesta_asn1_oid_getstring(static_cast<kesta_asn1_oid *>(oid));
                bool ok = text && std::strcmp(text, kIdSignedData) == 0;
                kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, oid);
                if (!ok) return fail();
                sd_.bare = false;
                d_.state = 2;
            } else if (cls == 0 && tag == 2) {
                sd_.bare = true;
                d_.signed_data = d_.outer;  // the outer SEQUENCE is the SignedData
                d_.outer.open = false;
                d_.state = 5;
            } else {
                return fail();
            }
            return true;
        }
        case 2:
            // The [0] EXPLICIT wrapper around the SignedData.
            return opening_header(p, n, used, 128, 0, d_.explicit0, 3);
        case 3:
            return opening_header(p, n, used, 0, 16, d_.signed_data, 4);
        case 4: {
            int rc = element(p, n, used, &any);
            if (rc < 0) return fail();
            if (rc == 1) {
                int32_t tag = -1;
                kesta_asn1_any_gettagnumber(any, &tag);
                kesta_asn1_value_free(KESTA_ASN1_TYPE_ANY, any);
                // Only the tag number of the version is checked.
                if (tag != 2) return fail();
                d_.state = 5;
            }
            return true;
        }
        case 5: {
            int rc = element(p, n, used, &any);
            if (rc < 0) return fail();
            if (rc == 0) return true;
            Asn1Value owner(KESTA_ASN1_TYPE_ANY, any);
            void *set = nullptr;
            if (kesta_asn1_any_toobject(any, KESTA_ASN1_TYPE_CMSDIGESTALGOS, &set, nullptr) != 1) return fail();
            Asn1Value algorithms(KESTA_ASN1_TYPE_CMSDIGESTALGOS, set);
            int32_t count = kesta_asn1_list_getsize(static_cast<kesta_asn1_list *>(set));
            for (int32_t i = 0; i < count; ++i) {
                void *a = nullptr;
                kesta_asn1_list_get(static_cast<kesta_asn1_list *>(set), i, &a);
                int32_t id = digest_id_of(static_cast<kesta_x509algoid *>(a));
                // Each digest id is kept once, and non-positive ids are skipped. A SET naming one
                // algorithm twice plus one unknown algorithm gives one entry; a SET with no known
                // algorithm fails.
                if (id > 0 && std::find(d_.digest_ids.begin(), d_.digest_ids.end(), id) == d_.digest_ids.end())
                    d_.digest_ids.push_back(id);
            }
            if (d_.digest_ids.empty()) return fail();
            for (int32_t id : d_.digest_ids) {
                DigestEntry e;
                e.digest_id = id;
                // One running hash per digest algorithm; a device handle, when set, supplies them.
                e.hash = sd_.device ? KestaPKICryptoNewHash(sd_.device, id) : KestaPKICryptoGetHashHandle(id);
                if (!e.hash) return fail();
                sd_.entries.push_back(std::move(e));
            }
            if (sd_.keep_content) {
                // Capture starts with the next element, the encapsulated ContentInfo, so
                // end_capture can keep it whole.
                d_.capture_next = true;
                if (!(d_.captured = kesta_stream_new_mem(8192))) throw std::bad_alloc();
            }
            d_.state = 6;
            return true;
        }
        case 6:
            // The flag turns on only at an element boundary, so the first captured octet is the
            // SEQUENCE identifier.
            if (d_.capture_next && d_.new_element) {
                d_.capture = true;
                d_.capture_next = false;
            }
            return opening_header(p, n, used, 0, 16, d_.encap, 7);
        case 7: {
            int rc = element(p, n, used, &any);
            if (rc < 0) return fail();
            if (rc == 0) return true;
            Asn1Value owner(KESTA_ASN1_TYPE_ANY, any);
            void *oid = nullptr;
            if (kesta_asn1_any_toobject(any, KESTA_ASN1_TYPE_OID, &oid, nullptr) != 1) return fail();
            const char *text = kesta_asn1_oid_getstring(static_cast<kesta_asn1_oid *>(oid));
            // The eContentType is kept for content_type_check in finish.
            if (text) sd_.content_type = text;
            kesta_asn1_value_free(KESTA_ASN1_TYPE_OID, oid);
            if (!text) return fail();
            d_.state = 8;
            return true;
        }
        case 8:
            // The [0] EXPLICIT wrapper around eContent.
            return opening_header(p, n, used, 128, 0, d_.econtent, 9);
        case 9: {
            int cls = 0, primitive = 0;
            int32_t tag = 0;
            int rc = header(p, n, used, &cls, &primitive, &tag, &length);
            if (rc < 0) return fail();
            if (rc == 0) return true;
            // A universal string type goes to the string decoder (state 11), which handles
            // primitive and constructed segments alike.
            if (cls == 0 && is_string_tag(tag)) {
                kesta_asn1_decode_octetstring_ctx_free(d_.string);
                d_.string = kesta_asn1_decode_octetstring_ctx_new();
                if (!d_.string || kesta_asn1_decode_octetstring_ctx_setstate(d_.string, primitive, length) != 1)
                    return fail();
                // An empty string has nothing to read, so the levels it ends are settled at once.
                if (length == 0) return after_econtent();
                d_.state = 11;
            } else {
                // Any other type is digested as its raw value octets (state 10), so a constructed
                // one needs a definite length to show where it ends.
                if (!primitive && length < 0) return fail();
                d_.econtent_left = length;
                if (length == 0) return after_econtent();
                d_.state = 10;
            }
            return true;
        }
        case 10: {
            // These octets are digested but, unlike in state 11, never written to sd_.out, so the
            // caller receives no content for a non-string eContent.
            size_t take = std::min<size_t>(n, size_t(d_.econtent_left));
            feed_entries(sd_, p, take);
            d_.econtent_left -= int32_t(take);
            *used = take;
            return d_.econtent_left == 0 ? after_econtent() : true;
        }
        case 11: {
            // sink_ lives only for this Runner. Its initial size follows the piece, capped at 1
            // MiB.
            if (!sink_) sink_ = kesta_stream_new_mem(int32_t(std::min<size_t>(n + 1, 1 << 20)));
            if (!sink_) throw std::bad_alloc();
            int32_t left = 0;
            // The decoder writes the joined segment contents into sink_ and reports, as left, the
            // octets it did not take.
            if (kesta_asn1_decode_octetstring_content_update(d_.string, sink_, p, int32_t(n), &left) != 1)
                return fail();
            *used = n - size_t(left);
            unsigned char *bytes = nullptr;
            int32_t length_out = 0;
            if (kesta_memstreamdeatch(sink_, &bytes, &length_out) != 1) throw std::bad_alloc();
            try {
                // The same octets are digested and queued for hand_out; none of them is
                // authenticated until Final. bytes is freed on both paths.
                feed_entries(sd_, bytes, size_t(length_out));
                sd_.out.write(bytes, length_out);
            } catch (...) {
                kesta_free(bytes);
                throw;
            }
            kesta_free(bytes);
            // isfinish marks the end of the whole string, including the end-of-contents of a
            // constructed one.
            return kesta_asn1_decode_octetstring_isfinish(d_.string) ? after_econtent() : true;
        }
        case 12:
            // End-of-contents of an indefinite eContent [0].
            if (!zeros(p, n, used, &done)) return fail();
            if (done) {
                closing_econtent_ = true;
                d_.state = d_.encap.length < 0 ? 13 : 14;
                if (d_.state == 14) closing_encap_ = true;
            }
            return true;
        case 13:
            // End-of-contents of an indefinite encapsulated ContentInfo.
            if (!zeros(p, n, used, &done)) return fail();
            if (done) {
                closing_encap_ = true;
                d_.state = 14;
            }
            return true;
        case 14:
        case 15:
        case 16: {
            int rc = element(p, n, used, &any);
            if (rc < 0) return fail();
            if (rc == 0) return true;
            bool ok = certificates_or_signers(any, d_.state == 14, d_.state != 16);
            return ok ? true : fail();
        }
        case 17:
            // End-of-contents of an indefinite SignedData.
            if (!zeros(p, n, used, &done)) return fail();
            if (done) d_.state = 18;
            return true;
        case 18:
            *used = 0;
            return finish();  // signers that do not verify leave the state at 18
        case 19:
            if (!zeros(p, n, used, &done)) return fail();
            if (done) {
                d_.explicit0.open = false;
                if (d_.outer.length < 0) {
                    d_.state = 20;
                } else if (d_.outer.consumed + int64_t(*used) == d_.outer.length) {
                    d_.state = 21;
                } else {
                    return fail();
                }
            }
            return true;
        case 20:
            // End-of-contents of an indefinite outer ContentInfo.
            if (!zeros(p, n, used, &done)) return fail();
            if (done) d_.state = 21;
            return true;
        default:
            return fail();
        }
    }

    // Opens and closes the levels whose headers or ends a step just read,
    // after its octets were counted.
    bool settle()
    {
        // Runs after consume, so a level opened here does not count the header that opened it, and
        // a level closed here has counted its last octets. encap closes after econtent, which it
        // encloses, and the capture ends only once encap's final octets were written.
        if (pending_open_) {
            open(*pending_open_, pending_length_);
            pending_open_ = nullptr;
        }
        if (closing_econtent_) {
            closing_econtent_ = false;
            if (!close(d_.econtent)) return false;
        }
        if (closing_encap_) {
            closing_encap_ = false;
            if (!close(d_.encap)) return false;
            end_capture();
        }
        return true;
    }

public:
    // sink_ exists only when a piece reached state 11.
    ~Runner() { kesta_stream_free(sink_); }

private:
    SignedData &sd_;
    StreamDecoder &d_;
    // Set by opening_header and applied, then cleared, by settle in the same pass of run.
    StreamDecoder::Level *pending_open_ = nullptr;
    int32_t pending_length_ = -1;
    // Set by the step that read a level's last octets; settle checks the level and clears the
    // flag.
    bool closing_econtent_ = false;
    bool closing_encap_ = false;
    kesta_stream *sink_ = nullptr;
};

}  // namespace

bool run_stream(SignedData &sd, const unsigned char *p, size_t n)
{
    // sd.decoder is made by KestaPKIMsgSignedDataVerifyInit.
    Runner runner(sd, *sd.decoder);
    return runner.run(p, n);
}

}  // namespace kesta::msg

using namespace kesta::msg;

extern "C" {

KESTA_EXPORT int32_t KestaPKIMsgSignedDataVerifyInit(KESTA_PKI_MSG_SIGNEDDATA sd)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    return guarded(0, [&]() -> int32_t {
        // A handle verifies at most once: fresh_verifier refuses a handle that has signed, holds
        // signers or has started any verification.
        if (!fresh_verifier(*sd)) return 0;
        sd->verify_started = true;
        sd->verify_streaming = true;
        sd->decoder = std::make_unique<StreamDecoder>();
        sd->out.reset();
        return 1;
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataVerifyUpdate(KESTA_PKI_MSG_SIGNEDDATA sd, const unsigned char *piece,
                                                       int32_t length, unsigned char **content,
                                                       int32_t *contentLength)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    // A null piece is allowed only with length 0.
    if (!content || !contentLength || length < 0 || (!piece && length > 0)) return KESTA_PKI_E_ARGUMENT;
    return guarded(0, [&]() -> int32_t {
        if (!sd->verify_streaming || !sd->decoder) return 0;
        // An empty piece hands out nothing and does not move the state machine.
        if (length == 0) return hand_out(nullptr, 0, content, contentLength);
        StreamDecoder &d = *sd->decoder;
        // These are a dead stream, a finished one, or one stuck at 18 after a failed check. A
        // successful run never leaves state 18 behind, because run goes on to finish as soon as 18
        // is reached.
        if (d.state == -1 || d.state == 21 || d.state == 18) return 0;
        bool ok = run_stream(*sd, piece, size_t(length));
        // Content queued by a failing piece is dropped, not handed out.
        if (!ok) {
            sd->out.reset();
            return 0;
        }
        return sd->out.hand_out(content, contentLength);
    });
}

KESTA_EXPORT int32_t KestaPKIMsgSignedDataVerifyFinal(KESTA_PKI_MSG_SIGNEDDATA sd)
{
    if (!sd) return KESTA_PKI_E_NULL_HANDLE;
    return guarded(0, [&]() -> int32_t {
        // Returns 1 only when the whole message was read (state 21) and verify_all set signing.
        // Content handed out earlier by Update is authenticated only by this result.
        return sd->verify_streaming && sd->decoder && sd->decoder->state == 21 && sd->signing ? 1 : 0;
    });
}

}  // extern "C"
