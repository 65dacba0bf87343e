/*
 * Helpers for fetching what certificate URLs name. A URL is sorted by its scheme, an HTTP(S) URL
 * gets one GET whose status-200 body is read by read_http_body, and an LDAP URL gets an anonymous
 * search whose wanted attribute values go one by one to a callback. Two more helpers pull URIs out
 * of general names and authorityInfoAccess descriptions. Each helper releases the library objects
 * it obtains before returning, and no state is kept between calls.
 */
#include "url_fetch.h"

#include "cert_internal.h"
#include "http_body.h"

#include <strings.h>

#include <cstring>
#include <memory>

namespace kesta::cert {

namespace {

bool has_prefix(const char *url, const char *prefix) { return strncasecmp(url, prefix, std::strlen(prefix)) == 0; }

using Uri = Owned<kesta_uri, kesta_uri_free>;
void free_bytes(unsigned char *p) { kesta_free(p); }
using Bytes = Owned<unsigned char, free_bytes>;

// The text as UTF-8, or empty for NULL or when it cannot be converted.
std::string utf8_of(kesta_ustring *text)
{
    char *out = nullptr;
    int32_t n = 0;
    // A conversion that does not report 1 gives an empty string; success may still leave out NULL,
    // which also gives an empty string.
    if (!text || kesta_ustring_toutf8(text, &out, &n) != 1) return {};
    std::string copy = out ? std::string(out) : std::string();
    kesta_free(out);
    return copy;
}

}  // namespace

UrlKind url_kind(const char *url)
{
    if (!url) return UrlKind::Other;
    if (has_prefix(url, "http://") || has_prefix(url, "https://")) return UrlKind::Web;
    if (has_prefix(url, "ldap://") || has_prefix(url, "ldaps://")) return UrlKind::Directory;
    return UrlKind::Other;
}

bool http_get(const char *url, int32_t initial, int64_t limit, unsigned char **bytes, int32_t *length,
              char **content_type)
{
    *bytes = nullptr;
    *length = 0;
    if (content_type) *content_type = nullptr;
    kesta_http *http = nullptr;
    {
        // The URI object is only needed to create the connection and is freed at the end of this
        // block, before the connection is used.
        Uri uri(kesta_uri_new(url));
        if (uri) http = kesta_http_newfromurl(uri.get());
    }
    if (!http) return false;
    bool ok = false;
    int32_t status = 0;
    // The response limit is set before connecting, and any step that does not return 1 leaves ok
    // false.
    if (kesta_http_setmaxresponselength(http, limit) == 1 && kesta_http_setmethod(http, KESTA_HTTP_GET) == 1 &&
        kesta_http_connect(http, 0) == 1) {
        // Any status other than 200, redirects included, counts as a failure.
        if (kesta_http_requestdata_init(http) == 1 && kesta_http_requestdata_finish(http) == 1 &&
            kesta_http_getresponsestatus(http, &status) == 1 && status == 200 &&
            read_http_body(http, initial, limit, bytes, length)) {
            ok = true;
            // The Content-Type is read only on success, so a failed call always leaves
            // *content_type NULL.
            if (content_type) *content_type = kesta_http_findresponseheadervalue(http, "content-type");
        }
        // Disconnect runs only after a successful connect; the object is freed either way.
        kesta_http_disconnect(http);
    }
    kesta_http_free(http);
    return ok;
}

bool ldap_values(const char *url, int64_t limit, std::initializer_list<const char *> names,
                 const std::function<bool(size_t name, const unsigned char *value, int32_t length)> &visit)
{
    kesta_ldap *ldap = nullptr;
    {
        Uri uri(kesta_uri_new(url));
        if (uri) ldap = kesta_ldap_newfromurl(uri.get());
    }
    if (!ldap) return false;
    bool searched = false;
    if (kesta_ldap_setmaxresponselength(ldap, limit) == 1 && kesta_ldap_connect(ldap, nullptr, nullptr, 0) == 1) {
        kesta_ldap_result *result = nullptr;
        if (kesta_ldap_getresult(ldap, &result) == 1) {
            // True once a result exists, even if no value matched or visit stopped early.
            searched = true;
            bool going = true;
            // Once visit returns false, both loops end and the remaining items are not fetched.
            for (int32_t i = 0; going && i < kesta_ldap_result_count(result); ++i) {
                kesta_ldap_resultitem *item = kesta_ldap_result_getitem(result, i);
                for (int32_t j = 0; item && going && j < kesta_ldap_resultitem_getattrcount(item); ++j) {
                    kesta_ldap_attribute *attr = kesta_ldap_resultitem_getattr(item, j);
                    kesta_ustring *name = kesta_ldap_attribute_getname(attr);
                    const std::string utf8 = utf8_of(name);
                    kesta_ustring_free(name);
                    // wanted becomes the index of the first case-insensitive match, or
                    // names.size() when none matches. For example, with names {"a;binary", "a"}
                    // and attribute "A", wanted is 1.
                    size_t wanted = 0;
                    for (const char *n : names) {
                        if (strcasecmp(utf8.c_str(), n) == 0) break;
                        ++wanted;
                    }
                    int32_t n = 0;
                    // The first getvalue call, with no buffer, only asks for the length; empty
                    // values are skipped.
                    if (wanted < names.size() && kesta_ldap_attribute_getvalue(attr, nullptr, &n) == 1 && n > 0) {
                        // If the allocation fails, this value is silently skipped.
                        Bytes value(static_cast<unsigned char *>(KESTA_MALLOC(size_t(n))));
                        if (value && kesta_ldap_attribute_getvalue(attr, value.get(), &n) == 1)
                            going = visit(wanted, value.get(), n);
                    }
                    kesta_ldap_attribute_free(attr);
                }
                kesta_ldap_resultitem_free(item);
            }
            kesta_ldap_result_free(result);
        }
        kesta_ldap_disconnect(ldap);
    }
    kesta_ldap_free(ldap);
    return searched;
}

std::string uri_of(const kesta_cert_generalname *name)
{
    if (!name || kesta_cert_generalname_gettype(name) != 6) return {};  // uniformResourceIdentifier
    kesta_ustring *uri = kesta_cert_generalname_geturi(name);
    std::string out = utf8_of(uri);
    kesta_ustring_free(uri);
    return out;
}

std::vector<std::string> access_locations(const KESTA_PKI_CERT *cert, const char *method)
{
    std::vector<std::string> out;
    // The extension is freed as soon as it is converted. A missing extension or a failed
    // conversion gives an empty list.
    kesta_cert_ext *ext = cert ? kesta_cert_exts_find(cert->exts, "1.3.6.1.5.5.7.1.1") : nullptr;
    kesta_cert_accessdescs *descs = ext ? kesta_cert_ext_toaccessdescs(ext) : nullptr;
    kesta_cert_ext_free(ext);
    for (int32_t i = 0; descs && i < kesta_cert_accessdescs_getitemcount(descs); ++i) {
        kesta_cert_accessdesc *desc = kesta_cert_accessdescs_getitem(descs, i);
        char *oid = desc ? kesta_cert_accessdesc_getmethod(desc) : nullptr;
        // The access method is compared as exact dotted-OID text. Locations that are not URIs give
        // empty strings and are dropped.
        if (oid && std::strcmp(oid, method) == 0) {
            kesta_cert_generalname *location = kesta_cert_accessdesc_getlocation(desc);
            std::string uri = uri_of(location);
            kesta_cert_generalname_free(location);
            if (!uri.empty()) out.push_back(std::move(uri));
        }
        kesta_free(oid);
        kesta_cert_accessdesc_free(desc);
    }
    kesta_cert_accessdescs_free(descs);
    return out;
}

}  // namespace kesta::cert
