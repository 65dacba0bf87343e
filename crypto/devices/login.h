// The log-in of the device layer: the PIN cache, the log-in a driver's -8
// starts, prompt texts, the dialog library that asks the user, and the key
// location of a device key pair.
#pragma once

#include "devices.h"

namespace kesta::devices {

// --- PIN cache --------------------------------------------------------------

// Stores a verified user PIN where the handle's flags say: 1, or 0 when memory
// or the lock fails (the PIN is then simply not kept).
int CachePin(KESTA_PKI_DEVICE device, const char *pin);
// A new copy of the cached PIN (kesta_malloc memory, wiped when freed) and of
// the time it was stored, or NULL. PINs older than the configured maximum
// age, in the process-wide cache or in any handle, are wiped instead.
char *LookUpCachedPin(KESTA_PKI_DEVICE device, kesta_time **stored_at);
// Forgets the PIN cached for this handle's token: 1, or 0 when the lock fails.
int ForgetCachedPin(KESTA_PKI_DEVICE device);
// Wipes the PIN a handle keeps itself, as the handle goes.
void ReleaseHandlePin(KESTA_PKI_DEVICE device);
// Forgets a PIN the token event log shows may be stale, from wherever the
// handle looks PINs up (the process-wide cache also for flags 0x6).
int ForgetStalePin(KESTA_PKI_DEVICE device);
// Forgets every process-wide PIN that the token event log shows may be
// stale (its token went away or came back since), whichever token it is of.
void ForgetPinsOfLeftTokens();

// --- Log-in -------------------------------------------------------------------

inline constexpr int kLoginOk = 1;
inline constexpr int kLoginFailed = 0;
inline constexpr int kLoginCancelled = -1;

// Verifies a cached PIN when the token event log shows the token stayed,
// else asks the handle's callback: kLoginOk, kLoginFailed or kLoginCancelled.
int LoginDevice(KESTA_PKI_DEVICE device, int32_t prompt_id);

// Calls operation; after its -8 logs in once with the prompt and calls it
// once more. A failed log-in gives -8, a cancelled one -18.
template <class F>
int32_t RetryAfterLogin(KESTA_PKI_DEVICE device, int32_t prompt_id, F operation)
{
    int32_t rc = operation();
    if (rc != KESTA_PKI_E_NOT_LOGGED_IN) return rc;
    int login = LoginDevice(device, prompt_id);
    if (login == kLoginCancelled) return KESTA_PKI_E_CANCELLED;
    if (login != kLoginOk) return KESTA_PKI_E_NOT_LOGGED_IN;
    return operation();
}

// Verifies a user PIN on the device (DeviceVerifyPwd, type 1): on success
// the handle is logged in and the PIN cached; otherwise it is logged out.
// The driver's result.
int32_t VerifyUserPin(KESTA_PKI_DEVICE device, const char *pin, int32_t *tries_left);

// A new UTF-8 text (KestaPKICryptoAllocMemory) for the prompt: the handle's
// own text, else the dialog library's; NULL when neither has one.
char *PromptText(KESTA_PKI_DEVICE device, int32_t prompt_id);

// The handle's own text for the prompt (borrowed), or NULL when it has none.
const char *HandlePromptText(KESTA_PKI_DEVICE device, int32_t prompt_id);

// --- The dialog library ---------------------------------------------------------

// The dialog library's default text for a prompt id, or NULL (also when the
// library is not installed).
char *DialogString(int32_t id);
// The default verify-password callback: the dialog library's PIN dialog, or
// -18 (cancelled) when that library is not installed.
int32_t DialogVerifyPassword(void *parent, KESTA_PKI_DEVICE device, int32_t pin_type, const char *prompt,
                             char **pin_out);
// The dialog library's modal certificate chooser: a new handle of the one
// the user picks, or NULL (cancelled, no candidates, library not installed).
struct KESTA_PKI_CERT *DialogSelectCert(void *parent, const char16_t *title, const char16_t *prompt,
                                        struct KESTA_PKI_CERT **certs, int32_t count);

// --- Key location -------------------------------------------------------------------

// The private-key attribute that names a key pair on this device, or NULL
// for a usage other than 1 and 2, a NULL device or no memory.
kesta_privkey_attr *NewDeviceKeyLocation(int32_t usage, KESTA_PKI_DEVICE device, const char *label);

}  // namespace kesta::devices
