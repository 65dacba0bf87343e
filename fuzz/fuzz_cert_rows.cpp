// The certificate viewer's rows over hostile certificates (the row building
// is free of Qt's widgets). The input is a certificate (DER, Base64 or PEM).
// Every row has a name, an error flag of 0 or 1 and a category whose image
// index is in range; the rows come out the same when built again; each
// extension alone gives named rows through its formatter or the fallback.
#include "field_builders.h"
#include "field_rows.h"
#include "resources.h"

#include <kesta/cert.h>

#include "fuzz.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::private_root();
    if (!kesta::ui::LoadResourceModule(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc")) std::abort();
    return 0;
}

namespace {

bool same(const kesta::ui::CertFieldRows &a, const kesta::ui::CertFieldRows &b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].category != b[i].category || a[i].error != b[i].error || a[i].name != b[i].name ||
            a[i].value != b[i].value || a[i].detail != b[i].detail)
            return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > (1u << 18)) return 0;
    KESTA_PKI_CERT *cert = kesta_cert_new(data, int32_t(size), nullptr);
    if (!cert) return 0;
    const kesta::ui::CertFieldRows rows = kesta::ui::BuildCertFieldRows(cert);
    for (const kesta::ui::CertFieldRow &row : rows) {
        FUZZ_CHECK(!row.name.empty());
        FUZZ_CHECK(row.error == 0 || row.error == 1);
        const int image = kesta::ui::RowImageIndex(row.category);
        FUZZ_CHECK(image >= 0 && image < 32);
    }
    FUZZ_CHECK(same(rows, kesta::ui::BuildCertFieldRows(cert)));

    kesta_cert_exts *exts = kesta_cert_getexts(cert);
    const int32_t n = kesta_cert_exts_getitemcount(exts);
    for (int32_t i = 0; i < n && i < 64; ++i) {
        kesta_cert_ext *ext = kesta_cert_exts_getitem(exts, i);
        if (!ext) continue;
        kesta::ui::CertFieldRows alone;
        kesta::ui::BuildExtensionRows(alone, ext);
        for (const kesta::ui::CertFieldRow &row : alone) FUZZ_CHECK(!row.name.empty());
        kesta_cert_ext_free(ext);
    }
    kesta_cert_exts_free(exts);
    kesta_cert_free(cert);
    return 0;
}
