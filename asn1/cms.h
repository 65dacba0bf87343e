// Shared by the CMS sources (cms.cpp, cms_recipient.cpp): the module name.
// The CHOICE types are tables of the library's CHOICE coder (choice.h).
#pragma once

#include "choice.h"
#include "pkcs.h"

namespace kesta::asn1::cms {

inline constexpr char kModule[] = "KESTA_ASN1_CMS";

}  // namespace kesta::asn1::cms
