// The PKCS #11 modules of the process: each module file is loaded and
// initialised once while keys use it, and shared by them.
#pragma once

// The system's PKCS #11 header with the platform's own structure layout;
// a module built for this platform expects exactly that layout.
#include <p11-kit/pkcs11.h>

#include <cstddef>
#include <cstdint>

namespace kesta::pkcs11 {

// The function list is the first thing every call goes through: a header
// that packed it as on 32-bit Windows would shift every entry.
static_assert(offsetof(CK_FUNCTION_LIST, C_Initialize) == alignof(void *),
              "PKCS #11 structures must use the native layout");

struct Module;

// The function list of a module the caller holds a reference on.
const CK_FUNCTION_LIST *Functions(const Module *module);

// Makes the module registry when it does not exist: true when it exists.
bool RegistryInit();
// Frees the registry when no module is in use: true, false while keys still
// use a module (nothing is then freed).
bool RegistryEnd();

// The module of this file (a UTF-8 path) with one more reference: the one
// in use when the path or the loaded library is the same, else the library
// loaded and initialised now. NULL when the path is refused or the module
// cannot be loaded or initialised.
Module *AcquireModule(const char *path);
// Drops one reference; the last one removes the module from the registry,
// finalises it when this registry's own C_Initialize made it ready, and
// unloads it.
void ReleaseModule(Module *module);

// The user log-in is the token's, shared by every session of the process on
// it: logging out one session logs out all. So the registry counts our
// logged-in sessions per token and logs the token out only with the last of
// them, and only when the log-in was ours. A PIN given while our own log-in
// holds must be the PIN of that log-in.

// Logs the session in as the user: true when it may use private keys.
bool Login(Module *module, CK_SLOT_ID slot, CK_SESSION_HANDLE session, const char *pin);
// Ends the session's share of the log-in (before the session is closed).
void Logout(Module *module, CK_SLOT_ID slot, CK_SESSION_HANDLE session);

}  // namespace kesta::pkcs11
