// Text functions of the base fields that the extension rows use as well:
// hex text of bytes and integers, the local time of a time value, algorithm
// parameters and the label/value pairs of a distinguished name. Free of Qt.
// The base-field builders own these; this file goes when they land.
#pragma once

#include "field_rows.h"

#include <kesta/cert.h>

#include <string>
#include <utility>
#include <vector>

namespace kesta::ui {

// Two hex digits a byte, no separators: 1, or 0 with out unchanged.
int BytesToHexText(int32_t length, const unsigned char *bytes, std::u16string &out);
// The integer's bytes as kesta_biginteger_getdata gives them, as hex text.
int BigIntegerToHexText(const kesta_biginteger *value, std::u16string &out);
// The time in the local zone (" UTC" after it when it cannot be converted). Always 1.
int FormatCertTime(const kesta_time *time, std::u16string &out);
// Empty without parameters; "<168>:<169>" for NULL; else "<168>:" and the hex of their DER.
int FormatAlgorithmParameters(const kesta_cert_algorithmid *alg, std::u16string &out);

// (attribute label, attribute value) in the order the attributes are met.
using TextPair = std::pair<std::u16string, std::u16string>;
using TextPairs = std::vector<TextPair>;

void AppendTextPair(TextPairs &pairs, std::u16string label, std::u16string value);
// The pair of one attribute: 1, or 0 when it cannot be read.
int FormatNameAttribute(TextPairs &pairs, const kesta_cert_attrtypeandvalue *attribute);
// The pairs of every attribute in stored order: 1, or 0 at the first failure.
int FormatNamePairs(TextPairs &pairs, const kesta_cert_dn *name);

// ASCII text (dotted identifiers, addresses, digits) as a wide text.
std::u16string WidenAscii(const char *text);

}  // namespace kesta::ui
