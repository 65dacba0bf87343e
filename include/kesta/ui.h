/*
 * kesta_crypto_ui: the PIN dialogs, the certificate chooser and the
 * certificate viewer (Qt 6 Widgets).
 *
 * - Texts and pictures come from the resource module chosen when the
 *   library is loaded (see ARCHITECTURE.md): without one, every export refuses.
 * - Results: 1 success, -1 a required out-pointer is missing, -2 the device
 *   or certificate handle is missing, -3 no memory for the result, -7 no
 *   resource module, -18 the dialog was closed other than by a successful OK.
 * - Texts and PINs handed out are KestaPKICryptoAllocMemory memory, released
 *   with KestaPKICryptoFreeMemory.
 * - Widgets live on the GUI thread only: called from another thread, an
 *   export runs its dialog on the QApplication's thread and waits. In a
 *   process without a QApplication, the main thread gets one when a display
 *   is there; without a display (or from another thread) the dialog exports
 *   answer at once with their cancel result.
 * - parent is a window handle of the message layer, or NULL for the active
 *   window.
 */
#ifndef KESTA_UI_H
#define KESTA_UI_H

#include <kesta/cert.h>
#include <kesta/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The prompt text 1-10 (log-in, key-pair generation, key-pair import,
 * key-pair deletion, certificate write, certificate deletion, signature,
 * private-key decryption, enveloped-data decryption with the recipient's
 * name, signed-data signing with the signer's name) as UTF-8, or NULL. */
KESTA_EXPORT char *KestaPKIUIGetString(int32_t id);

/* Asks for an ASCII password: 1 with *password set; -7, -1, -18, -3. */
KESTA_EXPORT int32_t KestaPKIUIGetPassword(void *parent, const char *promptUtf8, char **password);

/* Asks for the PIN of pinType and verifies it on the device before the
 * dialog closes: 1 with the verified PIN in *pin; -7, -1, -2, -18, -3. */
KESTA_EXPORT int32_t KestaPKIUIVerifyPassword(void *parent, KESTA_PKI_DEVICE device, int32_t pinType,
                                              const char *promptUtf8, char **pin);

/* Lets the user choose one of count certificates: a new handle
 * (KestaPKICertFreeCert) of the chosen one, or NULL. */
KESTA_EXPORT KESTA_PKI_CERT *KestaPKIUISelectCert(void *parent, const char16_t *title, const char16_t *prompt,
                                                  KESTA_PKI_CERT **certs, int32_t count);

/* Shows every field of the certificate: 1 however the dialog was closed, 0
 * without a resource module, -2 for a NULL certificate. */
KESTA_EXPORT int32_t KestaPKIUIDisplayCert(void *parent, KESTA_PKI_CERT *cert);

#ifdef __cplusplus
}
#endif

#endif
