// Fetching what a certificate's URLs name: one GET over HTTP(S), and the
// values of chosen attributes of an LDAP search. Shared by the CRL download
// of the certificate checks and the fetches of the verification object.
#pragma once

#include <kesta/cert.h>
#include <kesta/platform.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace kesta::cert {

enum class UrlKind { Other, Web, Directory };

// "http://" or "https://" is Web, "ldap://" or "ldaps://" Directory, both
// without regard to case; anything else (NULL too) is Other.
UrlKind url_kind(const char *url);

// GET of an http or https URL: the body of a status-200 answer in
// kesta_malloc memory, at most `limit` bytes, read into a buffer of the
// announced length or, without one, starting at `initial` bytes and
// doubling. content_type, when not NULL, receives the answer's
// Content-Type as the server wrote it (kesta_malloc text, or NULL).
bool http_get(const char *url, int32_t initial, int64_t limit, unsigned char **bytes, int32_t *length,
              char **content_type = nullptr);

// Runs the search of an ldap or ldaps URL anonymously and hands every
// non-empty value of an attribute named in `names` (without regard to
// case, options such as ";binary" included) to visit, in the order of the
// result, with the index of the name it matched. The values of one search
// may hold at most `limit` bytes. visit returns false to stop early. False
// when the search could not be run.
bool ldap_values(const char *url, int64_t limit, std::initializer_list<const char *> names,
                 const std::function<bool(size_t name, const unsigned char *value, int32_t length)> &visit);

// A general name's URI as UTF-8, or empty for other kinds of names.
std::string uri_of(const kesta_cert_generalname *name);

// The URIs of the certificate's authorityInfoAccess descriptions with this
// access method, in order.
std::vector<std::string> access_locations(const KESTA_PKI_CERT *cert, const char *method);

}  // namespace kesta::cert
