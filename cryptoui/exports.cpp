// The five exports and the library's start: the resource module is chosen
// when the library is loaded and kept for the life of the process (the
// crypto library never unloads this library; releasing it from a destructor
// at exit would race with the destruction of Qt's own resource tables).
#include <kesta/platform.h>
#include <kesta/ui.h>

#include "cert_chooser.h"
#include "gui_thread.h"
#include "pin_dialogs.h"
#include "resources.h"

#include <QString>

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

using namespace kesta::ui;

constexpr int kFirstPrompt = 1;
constexpr int kLastPrompt = 10;
constexpr int kPromptStrings = 110;  // prompt text 1 is string 110

// The folder of this library, ending in '/', or "".
std::string library_folder()
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&KestaPKIUIGetString), &info) || !info.dli_fname) return {};
    char resolved[PATH_MAX];
    if (!realpath(info.dli_fname, resolved)) return {};
    std::string path = resolved;
    return path.substr(0, path.rfind('/') + 1);
}

__attribute__((constructor)) void start_library()
{
    ChooseResourceModule(library_folder(), kesta_ui_language_id(), ResourceSearchFolders());
}

QString prompt_text(const char *utf8) { return utf8 ? QString::fromUtf8(utf8) : QString(); }

}  // namespace

extern "C" {

KESTA_EXPORT char *KestaPKIUIGetString(int32_t id)
{
    if (id < kFirstPrompt || id > kLastPrompt) return nullptr;
    QByteArray utf8 = QString::fromStdU16String(ResourceString(kPromptStrings + id - kFirstPrompt)).toUtf8();
    if (utf8.isEmpty()) return nullptr;
    auto *text = static_cast<char *>(KestaPKICryptoAllocMemory(int32_t(utf8.size() + 1)));
    if (!text) return nullptr;
    std::memcpy(text, utf8.constData(), size_t(utf8.size()) + 1);
    return text;
}

KESTA_EXPORT int32_t KestaPKIUIGetPassword(void *parent, const char *promptUtf8, char **password)
{
    if (!HaveResourceModule()) return KESTA_PKI_E_NOT_FOUND;
    if (!password) return KESTA_PKI_E_ARGUMENT;
    int32_t rc = KESTA_PKI_E_CANCELLED;
    RunOnGuiThread([&] {
        PinEntryDialog dialog(DialogOwner(parent), prompt_text(promptUtf8));
        if (dialog.exec() != QDialog::Accepted) return;
        *password = dialog.CopyPin();
        rc = *password ? KESTA_PKI_OK : KESTA_PKI_E_NO_MEMORY;
    });
    return rc;
}

KESTA_EXPORT int32_t KestaPKIUIVerifyPassword(void *parent, KESTA_PKI_DEVICE device, int32_t pinType,
                                              const char *promptUtf8, char **pin)
{
    if (!HaveResourceModule()) return KESTA_PKI_E_NOT_FOUND;
    if (!pin) return KESTA_PKI_E_ARGUMENT;
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    int32_t rc = KESTA_PKI_E_CANCELLED;
    RunOnGuiThread([&] {
        PinCheckDialog dialog(DialogOwner(parent), prompt_text(promptUtf8), device, pinType);
        if (dialog.exec() != QDialog::Accepted) return;
        *pin = dialog.CopyPin();
        rc = *pin ? KESTA_PKI_OK : KESTA_PKI_E_NO_MEMORY;
    });
    return rc;
}

KESTA_EXPORT KESTA_PKI_CERT *KestaPKIUISelectCert(void *parent, const char16_t *title, const char16_t *prompt,
                                                  KESTA_PKI_CERT **certs, int32_t count)
{
    if (!HaveResourceModule() || count < 0) return nullptr;
    KESTA_PKI_CERT *chosen = nullptr;
    RunOnGuiThread([&] {
        CertChooserDialog dialog(DialogOwner(parent), title, prompt, certs, count);
        if (dialog.exec() != QDialog::Accepted || count == 0) return;
        // OK before any row was chosen, or with no copies, chooses nothing.
        int32_t index = dialog.Chosen();
        if (index < 0 || index >= dialog.CopyCount() || index >= count) return;
        chosen = KestaPKICertDupCert(certs[index]);
    });
    return chosen;
}

KESTA_EXPORT int32_t KestaPKIUIDisplayCert(void *parent, KESTA_PKI_CERT *cert)
{
    if (!HaveResourceModule()) return 0;
    if (!cert) return KESTA_PKI_E_NULL_HANDLE;
    bool shown = RunOnGuiThread([&] { ShowCertViewer(DialogOwner(parent), cert); });
    return shown ? 1 : 0;
}

}  // extern "C"
