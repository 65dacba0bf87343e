#include "field_builders.h"

#include "base_fields.h"
#include "key_fields.h"
#include "name_fields.h"
#include "thumbprint.h"

#include <kesta/device.h>

#include <cstring>
#include <iterator>

namespace kesta::ui {

namespace {

// The base fields, in the viewer's order.
const CertFieldStep kBaseFieldSteps[] = {
    {"version", AddVersionRow},
    {"serial number", AddSerialNumberRow},
    {"signature algorithm", AddSignatureAlgorithmRow},
    {"issuer", AddIssuerRow},
    {"validity", AddValidityRows},
    {"subject", AddSubjectRow},
    {"public key", AddPublicKeyRow},
    {"signature value", AddSignatureValueRow},
    {"issuer unique identifier", AddIssuerUniqueIdRow},
    {"subject unique identifier", AddSubjectUniqueIdRow},
};

// The properties of the whole certificate, after the extensions.
const CertFieldStep kPropertySteps[] = {
    {"thumbprints", AppendThumbprintRow},
};

// Extension formatters by OID.
const ExtensionEntry kExtensionFormatters[] = {
    {"", nullptr},  // placeholder so the table is never empty; an empty OID matches nothing
};

// The formatter of extensions without an entry of their own (none yet).
const ExtensionFormatter kFallbackFormatter = nullptr;

void run(const CertFieldStep *begin, const CertFieldStep *end, CertFieldRows &rows, KESTA_PKI_CERT *cert)
{
    for (const CertFieldStep *step = begin; step != end; ++step) {
        if (step->build) step->build(rows, cert);
    }
}

}  // namespace

void BuildExtensionRows(CertFieldRows &rows, kesta_cert_ext *ext)
{
    char *oid = kesta_cert_ext_getextid(ext);
    ExtensionFormatter format = kFallbackFormatter;
    if (oid) {
        for (const ExtensionEntry &entry : kExtensionFormatters) {
            if (entry.format && std::strcmp(entry.oid, oid) == 0) {
                format = entry.format;
                break;
            }
        }
        KestaPKICryptoFreeMemory(oid);
    }
    if (format) format(rows, ext);
}

CertFieldRows BuildCertFieldRows(KESTA_PKI_CERT *cert)
{
    CertFieldRows rows;
    if (!cert) return rows;
    run(std::begin(kBaseFieldSteps), std::end(kBaseFieldSteps), rows, cert);
    if (kesta_cert_exts *exts = kesta_cert_getexts(cert)) {
        int32_t count = kesta_cert_exts_getitemcount(exts);
        for (int32_t i = 0; i < count; ++i) {
            kesta_cert_ext *ext = kesta_cert_exts_getitem(exts, i);
            if (!ext) continue;
            BuildExtensionRows(rows, ext);
            kesta_cert_ext_free(ext);
        }
        kesta_cert_exts_free(exts);
    }
    run(std::begin(kPropertySteps), std::end(kPropertySteps), rows, cert);
    return rows;
}

}  // namespace kesta::ui
