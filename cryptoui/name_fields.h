// Issuer and subject as viewer rows, and the attribute-by-attribute text of
// an X.500 name that the extension formatters use for directory names too.
// Free of Qt.
#pragma once

#include "field_rows.h"

#include <kesta/cert.h>

#include <string>
#include <utility>
#include <vector>

namespace kesta::ui {

// (attribute label, attribute value) in the order the attributes are met.
using TextPair = std::pair<std::u16string, std::u16string>;
using TextPairs = std::vector<TextPair>;

inline void AppendTextPair(TextPairs &pairs, std::u16string label, std::u16string value)
{
    pairs.emplace_back(std::move(label), std::move(value));
}

// One pair for the attribute: 1, or 0 when its type or value cannot be read.
int FormatNameAttribute(TextPairs &pairs, const kesta_cert_attrtypeandvalue *attribute);
// One pair per attribute, RDNs and their attributes in stored order: 1, or 0
// at the first that fails (the pairs before it stay).
int FormatNamePairs(TextPairs &pairs, const kesta_cert_dn *name);

void AddIssuerRow(CertFieldRows &rows, KESTA_PKI_CERT *cert);
void AddSubjectRow(CertFieldRows &rows, KESTA_PKI_CERT *cert);

}  // namespace kesta::ui
