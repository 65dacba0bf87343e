// The dialog library (kesta_crypto_ui), loaded when a prompt first needs it,
// so that programs that never ask the user never load the user interface.
// It is taken only from this library's own folder, by absolute path; when it
// is not installed, prompts have no default text and the PIN dialog answers
// "cancelled".
#include "login.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>

namespace kesta::devices {

namespace {

constexpr const char *kDialogLibrary = "libkesta_crypto_ui.so";

using GetStringFn = char *(*)(int32_t id);
using VerifyPasswordFn = int32_t (*)(void *parent, KESTA_PKI_DEVICE device, int32_t pin_type, const char *prompt,
                                     char **pin_out);
using SelectCertFn = struct KESTA_PKI_CERT *(*)(void *parent, const char16_t *title, const char16_t *prompt,
                                                struct KESTA_PKI_CERT **certs, int32_t count);
using DisplayCertFn = int32_t (*)(void *parent, struct KESTA_PKI_CERT *cert);

struct Dialog {
    kesta_dso *library = nullptr;  // kept for the process
    GetStringFn get_string = nullptr;
    VerifyPasswordFn verify_password = nullptr;
    SelectCertFn select_cert = nullptr;
    DisplayCertFn display_cert = nullptr;
};

Dialog dialog;
std::once_flag dialog_once;

// The absolute path of the dialog library beside this one, or "".
std::string dialog_path()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&DialogString), &info) || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    if (!realpath(info.dli_fname, resolved)) return {};
    std::string path = resolved;
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1) + kDialogLibrary;
}

void load_dialog()
{
    std::string path = dialog_path();
    if (path.empty()) return;
    dialog.library = kesta_dso_load(path.c_str());
    if (!dialog.library) return;
    dialog.get_string = reinterpret_cast<GetStringFn>(kesta_dso_getfunction(dialog.library, "KestaPKIUIGetString"));
    dialog.verify_password =
        reinterpret_cast<VerifyPasswordFn>(kesta_dso_getfunction(dialog.library, "KestaPKIUIVerifyPassword"));
    dialog.select_cert =
        reinterpret_cast<SelectCertFn>(kesta_dso_getfunction(dialog.library, "KestaPKIUISelectCert"));
    dialog.display_cert =
        reinterpret_cast<DisplayCertFn>(kesta_dso_getfunction(dialog.library, "KestaPKIUIDisplayCert"));
}

const Dialog &loaded_dialog()
{
    std::call_once(dialog_once, load_dialog);
    return dialog;
}

}  // namespace

char *DialogString(int32_t id)
{
    const Dialog &d = loaded_dialog();
    return d.get_string ? d.get_string(id) : nullptr;
}

int32_t DialogVerifyPassword(void *parent, KESTA_PKI_DEVICE device, int32_t pin_type, const char *prompt,
                             char **pin_out)
{
    const Dialog &d = loaded_dialog();
    if (!d.verify_password) return KESTA_PKI_E_CANCELLED;
    return d.verify_password(parent, device, pin_type, prompt, pin_out);
}

struct KESTA_PKI_CERT *DialogSelectCert(void *parent, const char16_t *title, const char16_t *prompt,
                                        struct KESTA_PKI_CERT **certs, int32_t count)
{
    const Dialog &d = loaded_dialog();
    return d.select_cert ? d.select_cert(parent, title, prompt, certs, count) : nullptr;
}

}  // namespace kesta::devices

KESTA_EXPORT int32_t kesta_dialog_display_cert(void *parent, struct KESTA_PKI_CERT *cert)
{
    const kesta::devices::Dialog &d = kesta::devices::loaded_dialog();
    return d.display_cert ? d.display_cert(parent, cert) : 0;
}
