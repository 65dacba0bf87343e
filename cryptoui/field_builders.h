// The one place where the viewer's field builders plug in. Free of Qt.
//
// - A certificate step (base fields, properties) gets the row list and the
//   certificate; an extension formatter gets the row list and one extension.
//   Each appends zero or more rows with AppendFieldRow and never fails the
//   viewer: a field it cannot show becomes an error row or no row.
// - To add a base field or a property, fill its entry in kBaseFieldSteps or
//   kPropertySteps (field_builders.cpp), which hold the viewer's order.
// - To add an extension, add {dotted OID, formatter, name id, extra} to
//   kExtensionFormatters; extensions without an entry go to the fallback
//   formatter (a row of the identifier and the hex of the value).
#pragma once

#include "ext_common.h"
#include "field_rows.h"

#include <kesta/cert.h>

namespace kesta::ui {

using CertFieldBuilder = void (*)(CertFieldRows &rows, KESTA_PKI_CERT *cert);

struct CertFieldStep {
    const char *field;       // what the step shows, for readers of the table
    CertFieldBuilder build;  // nullptr: not shown yet
};

// The rows of every field of the certificate in the viewer's order: base
// fields, extensions in the certificate's order, properties.
CertFieldRows BuildCertFieldRows(KESTA_PKI_CERT *cert);

// The rows of one extension: its formatter's, else the fallback's; none for
// an extension without an identifier.
void BuildExtensionRows(CertFieldRows &rows, kesta_cert_ext *ext);

}  // namespace kesta::ui
