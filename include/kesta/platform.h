/*
 * kesta_platform: the small layer that stands in for the operating-system
 * facilities the suite was designed around: the registry (two hive files),
 * the folders the system keeps its files in, named mutexes and named shared
 * memory between processes, and the presence of USB devices and smart-card
 * readers.
 *
 * Texts are UTF-8. Texts and arrays handed out are kesta_malloc memory,
 * released with kesta_free (arrays of texts with kesta_platform_strings_free).
 */
#ifndef KESTA_PLATFORM_H
#define KESTA_PLATFORM_H

#include <kesta/util.h>

#include <spawn.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------ */
/* Folders                                                              */
/* ------------------------------------------------------------------ */

/* When the environment variable KESTA_ROOT is set, every file of the system
 * lives below it:
 *   $KESTA_ROOT/HKLM.reg, $KESTA_ROOT/HKCU.reg   the two registry hives
 *   $KESTA_ROOT/user                             the user's data
 *   $KESTA_ROOT/common                           the common data
 *   $KESTA_ROOT/run                              runtime objects (0700)
 * Without it: $XDG_DATA_HOME/KESTA (default ~/.local/share/KESTA),
 * /var/lib/kesta, $XDG_CONFIG_HOME/KESTA/HKCU.reg (default ~/.config/...),
 * /etc/kesta/HKLM.reg and $XDG_RUNTIME_DIR/kesta (else /tmp/kesta-<uid>,
 * or, when that name is not a private folder of the user, a folder made by
 * mkdtemp as /tmp/kesta-<uid>-XXXXXX whose path is kept in the file
 * "runtime-folder" of the user's data folder and checked at every use). */
#define KESTA_FOLDER_USER_DATA   1
#define KESTA_FOLDER_COMMON_DATA 2
#define KESTA_FOLDER_RUNTIME     3 /* made on demand, mode 0700, must be ours */
#define KESTA_FOLDER_PROGRAM     4 /* the folder of the running executable */

/* A new text with the folder's absolute path (no trailing '/'), or NULL.
 * The runtime folder is created when missing and refused when it is not a
 * directory of the effective user that others may enter. */
KESTA_EXPORT char *kesta_folder_get(int folder);

/* 1 when text may be used as one file name: [A-Za-z0-9._-]+, not "." or "..". */
KESTA_EXPORT int kesta_platform_is_safe_name(const char *text);

/* Frees count texts and the array. */
KESTA_EXPORT void kesta_platform_strings_free(char **texts, int32_t count);

/* 1 when the process runs with effective user id 0. */
KESTA_EXPORT int kesta_platform_is_admin(void);

/* The user-interface language id that names the programs' language files,
 * from the locale (LC_ALL, else LC_MESSAGES, else LANG): zh_CN 2052,
 * zh_TW 1028, anything else (en_*, C, unset) 1033. */
#define KESTA_LANGID_ZH_CN 2052
#define KESTA_LANGID_ZH_TW 1028
#define KESTA_LANGID_EN_US 1033
KESTA_EXPORT int32_t kesta_ui_language_id(void);

/* ------------------------------------------------------------------ */
/* Files the system rewrites                                             */
/* ------------------------------------------------------------------ */

/* The whole regular file in kesta_malloc memory (a 1-byte buffer for an
 * empty file): 1, or 0 when it is missing or unreadable. */
KESTA_EXPORT int kesta_file_read(const char *path, unsigned char **bytes, int32_t *length);

/* Opens the log file at path for appending (made 0600 whatever the umask):
 * a descriptor, or -1 when it cannot be opened or is not a regular file (a
 * link is not followed, a FIFO not waited on, a file with another hard link
 * neither changed nor used). */
KESTA_EXPORT int kesta_file_open_log(const char *path);

/* Opens the lock file at path for reading and writing (made 0600 whatever
 * the umask; one of the user found with another mode gets 0600 again),
 * without following a link: a descriptor, or -1 (also for a file with
 * another hard link, which is left as it is). */
KESTA_EXPORT int kesta_file_open_lock(const char *path);

/* Replaces the file at the absolute path with these bytes and mode: under an
 * exclusive lock of "<path>~lock" (waited for at most KESTA_FILE_LOCK_TIMEOUT_MS)
 * the bytes go to a temporary file "<path>~tmp.XXXXXX" in the same folder,
 * which is flushed and renamed over the old file; temporary files left by
 * killed saves are removed first. 1, or 0 with the old file left as it was.
 * Names of stored files never hold '~', so these cannot collide with them. */
#define KESTA_FILE_LOCK_TIMEOUT_MS 5000
/* Added to the mode of kesta_file_replace for a file that no other part of
 * the system rewrites (one the user chose, such as an export): it is
 * replaced through its temporary file all the same, but takes no lock, so
 * nothing but the file itself is left in the user's folder. */
#define KESTA_FILE_UNSHARED 0x10000u
KESTA_EXPORT int kesta_file_replace(const char *path, const unsigned char *bytes, int32_t length,
                                    unsigned mode);

/* Read-modify-write of a file under its lock (as kesta_file_replace). The
 * edit gets the current content (old NULL and old_length -1 when the file is
 * missing) and answers KESTA_FILE_EDIT_WRITE with the new content in *out
 * (kesta_malloc memory, taken over), KESTA_FILE_EDIT_DAMAGED when the
 * current file cannot be decoded (it is then kept as
 * "<path>.damaged-<YYYYMMDDThhmmssZ>" in the same folder before *out replaces
 * it) or KESTA_FILE_EDIT_STOP to leave the file as it is.
 * Results: 1 written, KESTA_FILE_E_LOCK, KESTA_FILE_E_STOPPED, 0 failure. */
#define KESTA_FILE_EDIT_STOP    0
#define KESTA_FILE_EDIT_WRITE   1
#define KESTA_FILE_EDIT_DAMAGED 2
#define KESTA_FILE_E_LOCK    (-8)
#define KESTA_FILE_E_STOPPED (-1)
typedef int (*kesta_file_edit)(void *context, const unsigned char *old, int32_t old_length, unsigned char **out,
                               int32_t *out_length);
/* A file larger than limit bytes is damaged without being read: the edit
 * sees no file (old NULL, old_length -1) and the file is kept aside as above
 * before *out replaces it. */
#ifdef __cplusplus
KESTA_EXPORT int kesta_file_update(const char *path, unsigned mode, kesta_file_edit edit, void *context,
                                   size_t limit = SIZE_MAX);
#else
KESTA_EXPORT int kesta_file_update(const char *path, unsigned mode, kesta_file_edit edit, void *context,
                                   size_t limit);
#endif

/* Makes the folder at the absolute path and its missing parents (mode 0755
 * inside the common data folder, whose files every user reads, else 0700):
 * 1 when it exists afterwards, else 0. */
KESTA_EXPORT int kesta_folder_make(const char *path);

/* ------------------------------------------------------------------ */
/* The system certificate store "MY"                                     */
/* ------------------------------------------------------------------ */

/* The certificates of the user (KESTA_SYSSTORE_USER) or of the machine
 * (KESTA_SYSSTORE_MACHINE) that applications and the token watcher register
 * with the location of their private keys: one SQLite database per kind,
 * "system-my.db" in the user's or the common data folder. Each certificate
 * (by its DER encoding) is listed once, in the order it was first added. */
#define KESTA_SYSSTORE_USER    0
#define KESTA_SYSSTORE_MACHINE 1
#define KESTA_SYSSTORE_FILE    "system-my.db"

typedef struct kesta_sysstore_cert {
    unsigned char *der;     /* the certificate */
    int32_t der_length;
    char *friendly_name;    /* may be NULL */
    /* Key-provider information; container_name NULL: the certificate has none. */
    char *container_name;
    char *provider_name;
    uint32_t provider_type;
    uint32_t flags;
    uint32_t key_spec;
} kesta_sysstore_cert;

/* Every certificate of the store, in order, as one kesta_malloc array
 * (*certs NULL and *count 0 for an empty or missing store): 1, or 0 when
 * the store exists and cannot be read. */
KESTA_EXPORT int kesta_sysstore_read(int kind, kesta_sysstore_cert **certs, int32_t *count);
KESTA_EXPORT void kesta_sysstore_certs_free(kesta_sysstore_cert *certs, int32_t count);
/* Adds the certificate, or replaces the entry of the same DER encoding
 * (keeping its place): 1 or 0. */
KESTA_EXPORT int kesta_sysstore_put(int kind, const kesta_sysstore_cert *cert);
/* 1 when the certificate was listed and is removed, 0 otherwise. */
KESTA_EXPORT int kesta_sysstore_delete(int kind, const unsigned char *der, int32_t length);

/* ------------------------------------------------------------------ */
/* Registry                                                              */
/* ------------------------------------------------------------------ */

/* A hive is a text file in the .reg format ("Windows Registry Editor
 * Version 5.00"). Opening a key reads its hive afresh; a handle answers
 * from what was read at its opening (and from its own writes). Every write
 * re-reads the hive under an advisory lock, applies the change and replaces
 * the file atomically. A hive that is missing or cannot be parsed reads as
 * empty; an unparsable hive is never rewritten (writes fail with
 * KESTA_REG_E_CORRUPT). Lines that cannot be understood inside a parsable
 * hive are skipped on reading and kept unchanged by writers.
 *
 * Key paths use '\' between names, compare without case and must not begin
 * or end with '\'. Subkeys enumerate in the order of their upper-case names,
 * values in the order they were first written. */

/* The largest hive file that is read (64 MiB); writes that would make it
 * larger fail with KESTA_REG_E_QUOTA. */
#define KESTA_REG_MAX_HIVE (64u << 20)

#define KESTA_HKEY_LOCAL_MACHINE 1
#define KESTA_HKEY_CURRENT_USER  2

/* Value types (the registry's own numbers). */
#define KESTA_REG_NONE      0
#define KESTA_REG_SZ        1
#define KESTA_REG_EXPAND_SZ 2
#define KESTA_REG_BINARY    3
#define KESTA_REG_DWORD     4 /* 4 bytes, little-endian */
#define KESTA_REG_MULTI_SZ  7 /* texts each ended by NUL, then one more NUL */

/* Results (the registry's own error numbers). */
#define KESTA_REG_OK            0
#define KESTA_REG_E_NOT_FOUND   2
#define KESTA_REG_E_ACCESS      5   /* the hive file cannot be read or written */
#define KESTA_REG_E_NO_MEMORY   8
#define KESTA_REG_E_CORRUPT     1015 /* the hive cannot be parsed; it is left as it is */
#define KESTA_REG_E_LOCK        33  /* the hive's lock could not be had in time */
#define KESTA_REG_E_QUOTA       613 /* the hive would outgrow KESTA_REG_MAX_HIVE; it is left as it is */
#define KESTA_REG_E_PARAMETER   87
#define KESTA_REG_E_MORE_DATA   234 /* the needed length has been stored */
#define KESTA_REG_E_NO_MORE     259 /* the index is past the last item */

typedef struct kesta_regkey kesta_regkey;

/* Opens (create 0) or opens and creates with its parents (create 1) a key. */
KESTA_EXPORT int kesta_reg_openkey(int hive, const char *path, int create, kesta_regkey **out);
KESTA_EXPORT void kesta_reg_closekey(kesta_regkey *key);
/* The name of the index-th direct subkey (a new text). */
KESTA_EXPORT int kesta_reg_enumkey(const kesta_regkey *key, int32_t index, char **name);
/* The name (a new text; "" for the default value) and type of the index-th value. */
KESTA_EXPORT int kesta_reg_enumvalue(const kesta_regkey *key, int32_t index, char **name,
                                     int *type);
/* Reads a value (name NULL or "": the default value). The type (when asked)
 * and the data length are always stored; data NULL asks for the length;
 * a capacity below it gives KESTA_REG_E_MORE_DATA. Texts come with their
 * terminating NUL as it was written. */
KESTA_EXPORT int kesta_reg_queryvalue(const kesta_regkey *key, const char *name, int *type,
                                      unsigned char *data, int32_t capacity, int32_t *length);
/* Writes a value of any type with the given bytes (stored exactly). */
KESTA_EXPORT int kesta_reg_setvalue(kesta_regkey *key, const char *name, int type,
                                    const unsigned char *data, int32_t length);
KESTA_EXPORT int kesta_reg_deletevalue(kesta_regkey *key, const char *name);
/* Deletes a key with all its subkeys and values. */
KESTA_EXPORT int kesta_reg_deletekey(int hive, const char *path);
/* The REG_DWORD value name of the key at path, or fallback when the key or
 * the value is missing or of another type. */
KESTA_EXPORT uint32_t kesta_reg_readdword(int hive, const char *path, const char *name, uint32_t fallback);

/* ------------------------------------------------------------------ */
/* Named mutexes                                                         */
/* ------------------------------------------------------------------ */

/* A lock shared by every process of the user: flock on the file "<name>.lock"
 * in the runtime folder. A holder that dies releases it. Not recursive: a
 * handle is held by one thread at a time; two handles of one name exclude
 * each other also within one process. */
typedef struct kesta_named_mutex kesta_named_mutex;

/* name: a safe file name (kesta_platform_is_safe_name). NULL on failure. */
KESTA_EXPORT kesta_named_mutex *kesta_named_mutex_open(const char *name);
KESTA_EXPORT void kesta_named_mutex_close(kesta_named_mutex *mutex);
/* 1 when taken within timeout_ms milliseconds (0: one try), 0 on time-out,
 * -1 on failure. */
KESTA_EXPORT int kesta_named_mutex_lock(kesta_named_mutex *mutex, int32_t timeout_ms);
KESTA_EXPORT int kesta_named_mutex_unlock(kesta_named_mutex *mutex);

/* ------------------------------------------------------------------ */
/* Crash reports                                                         */
/* ------------------------------------------------------------------ */

/* Installs the process's crash handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL
 * and SIGABRT, run on a stack of its own so that a stack overflow is caught
 * too. On such a signal it writes a report (program, version, the signal,
 * the path of the day's log file, a backtrace) to standard error and, when
 * folder is not NULL, to the new file "<folder>/crash-<epoch seconds>-<pid>.txt"
 * (mode 0600); then the signal ends the process as it would have without
 * the handler. Nothing leaves the machine. The texts are copied (each cut at
 * 1,024 bytes); a second call replaces them. 1, or 0 on failure. */
KESTA_EXPORT int kesta_crash_install(const char *folder, const char *program, const char *version,
                                     const char *log_path);
/* Restores the signal actions that were in force before the install. */
KESTA_EXPORT void kesta_crash_uninstall(void);
/* What the process is doing, for the reports written from now on as a line
 * "while: <text>" (cut at 1,024 bytes); NULL or "" removes the line. */
KESTA_EXPORT void kesta_crash_set_context(const char *text);
/* A stack overflow reaches the handler only on a thread that has an
 * alternate signal stack: the thread that installed the handler has one, and
 * every thread the suite's libraries start calls this first to get its own
 * (freed when the thread ends; a stack the thread already has is kept).
 * Threads started elsewhere (Qt's pools, other libraries) report every
 * fatal signal but a stack overflow. 1, or 0 when no stack could be made. */
KESTA_EXPORT int kesta_crash_thread_stack(void);

/* ------------------------------------------------------------------ */
/* Named shared memory                                                   */
/* ------------------------------------------------------------------ */

/* A file "<name>.shm" of a fixed size in the runtime folder, mode 0600,
 * read and written with pread/pwrite (no mapping: another process that
 * cuts the file cannot crash this one). A new one is all zeros. Files are
 * opened without following links and without blocking; one that is not a
 * regular file of the user readable by nobody else, or has another size, is
 * refused by READ and WRITE, and KESTA_SHM_CREATE keeps it aside as
 * "<name>.shm.damaged-<time>" (renamed, never cut) and starts a new one.
 * The named mutex's "<name>.lock" file is renewed the same way. Callers
 * that share an object take a named mutex around every access. */
typedef struct kesta_shm kesta_shm;

#define KESTA_SHM_READ   0 /* open an existing one for reading */
#define KESTA_SHM_WRITE  1 /* open an existing one for reading and writing */
#define KESTA_SHM_CREATE 2 /* open or create it for reading and writing */

/* created (may be NULL) is set to 1 when this call made the object. */
KESTA_EXPORT kesta_shm *kesta_shm_open(const char *name, int32_t size, int mode, int *created);
KESTA_EXPORT void kesta_shm_close(kesta_shm *shm);
KESTA_EXPORT int32_t kesta_shm_size(const kesta_shm *shm);
/* 1 while the object is still the one its name gives and has its size; 0
 * when its file was removed, replaced or cut (reopen it then). */
KESTA_EXPORT int kesta_shm_check(const kesta_shm *shm);
/* Reads or writes length bytes at offset: 1, or 0 when the range is outside
 * the object, the handle is read-only (write) or the file no longer has
 * its size. */
KESTA_EXPORT int kesta_shm_read(const kesta_shm *shm, int32_t offset, unsigned char *data, int32_t length);
KESTA_EXPORT int kesta_shm_write(kesta_shm *shm, int32_t offset, const unsigned char *data, int32_t length);
/* Replaces the whole object at once: a new file holding the length bytes of
 * data, then zeros up to the size, takes the name's place, so a process
 * killed meanwhile leaves the old content whole (kesta_shm_write, cut by a
 * kill, can leave half of each). The handle then refers to the new object;
 * other handles see the old one replaced (kesta_shm_check). Temporary files
 * of killed replacements are removed first, so every replacement of a name
 * must be made under one named mutex. 1, or 0 for a read-only handle, a
 * length beyond the size, a handle whose object was replaced or cut, or a
 * failure (the object is then left as it was). */
KESTA_EXPORT int kesta_shm_replace(kesta_shm *shm, const unsigned char *data, int32_t length);
/* 1 for a writable handle: what was written is already seen by every
 * process (the object is not kept on disk for its own sake), else 0. */
KESTA_EXPORT int kesta_shm_flush(kesta_shm *shm);

/* ------------------------------------------------------------------ */
/* Device presence                                                       */
/* ------------------------------------------------------------------ */

/* The present USB devices, one interface path each in the form
 * "\\?\usb#vid_vvvv&pid_pppp#<port>#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"
 * (lower-case hexadecimal), read from <root>/bus/usb/devices/ * /idVendor and
 * idProduct. 1 with a new array (possibly empty), 0 on failure. */
KESTA_EXPORT int kesta_usb_present_interfaces(char ***paths, int32_t *count);
/* The sysfs root for the USB listing ("/sys" by default; NULL restores it).
 * Meant for tests. */
KESTA_EXPORT void kesta_usb_set_sysfs_root(const char *root);

/* USB arrival and removal notifications of "usb_device" devices (a libudev
 * monitor). The callback runs on the monitor's own thread with arrival 1 or
 * 0 and the device's interface path in the form above (the port is the
 * kernel's device name). NULL when the monitor cannot start. */
typedef void (*kesta_usb_event_fn)(void *context, int arrival, const char *path);
typedef struct kesta_usb_monitor kesta_usb_monitor;
KESTA_EXPORT kesta_usb_monitor *kesta_usb_monitor_start(kesta_usb_event_fn fn, void *context);
/* Stops the monitor: no callback runs after it returns. Never call it from
 * the monitor's own callback. */
KESTA_EXPORT void kesta_usb_monitor_stop(kesta_usb_monitor *monitor);
/* The event source of monitors started afterwards: 0 libudev (default), 1
 * only the events kesta_usb_inject_event gives. Meant for tests. */
KESTA_EXPORT void kesta_usb_set_event_source(int injected);
/* Hands an event to every running monitor of the injected source, each on
 * its own thread in the order injected; the number of monitors reached. */
KESTA_EXPORT int kesta_usb_inject_event(int arrival, const char *path);

/* The PC/SC readers known to the smart-card service: 1 with a new array,
 * empty when the service is not running; 0 on another failure. */
KESTA_EXPORT int kesta_pcsc_list_readers(char ***readers, int32_t *count);
/* 1 when at least one of the named readers reports a card present, else 0
 * (also when the service is not running). */
KESTA_EXPORT int kesta_pcsc_card_present(const char *const *readers, int32_t count);


/* ------------------------------------------------------------------ */
/* Starting other programs                                               */
/* ------------------------------------------------------------------ */

/* Initialises attr for posix_spawn so that the child begins with every
 * signal at its default disposition and none blocked, whatever this process
 * ignores or blocks (a program that inherited an ignored SIGCHLD loses the
 * exit statuses of its own children). Further flags are added with
 * posix_spawnattr_getflags/setflags; the caller destroys attr. 1, or 0 when
 * it cannot be set up (attr is then not initialised). */
KESTA_EXPORT int kesta_spawnattr_init(posix_spawnattr_t *attr);

/* ------------------------------------------------------------------ */
/* CryptoAPI stand-in                                                    */
/* ------------------------------------------------------------------ */

/* Key containers of cryptographic service providers (CSPs). A CSP is
 * registered in the machine hive under KESTA_CAPI_PROVIDERS_KEY "\<name>"
 * with "Type" (REG_DWORD, its provider type) and "Image Path" (REG_SZ, the
 * absolute path of its module). A module exports the KESTA_CSP_ENTRY_POINTS
 * below; it is loaded on first use (kesta_dso_load: only files nobody but
 * root or the user can change) and stays loaded. Results are 1 (TRUE) or
 * 0; a buffer too small or missing stores the needed length (and a too
 * small one gives 0). Byte orders are CryptoAPI's: signatures, ciphertexts
 * and blob integers are little-endian. */
#define KESTA_CAPI_PROVIDERS_KEY "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider"

/* Provider types. */
#define KESTA_PROV_RSA_FULL     1
#define KESTA_PROV_RSA_SIG      2
#define KESTA_PROV_DSS          3
#define KESTA_PROV_FORTEZZA     4
#define KESTA_PROV_MS_EXCHANGE  5
#define KESTA_PROV_SSL          6
#define KESTA_PROV_RSA_SCHANNEL 12
#define KESTA_PROV_DSS_DH       13
#define KESTA_PROV_EC_ECDSA_SIG 14
#define KESTA_PROV_EC_ECNRA_SIG 16
#define KESTA_PROV_DH_SCHANNEL  18
#define KESTA_PROV_RSA_AES      24

/* Flags, key specs, parameters, blob types. */
#define KESTA_CRYPT_NEWKEYSET       0x8
#define KESTA_CRYPT_MACHINE_KEYSET  0x20
#define KESTA_CRYPT_VERIFYCONTEXT   0xF0000000u
#define KESTA_CRYPT_NOHASHOID       0x1
#define KESTA_AT_KEYEXCHANGE        1
#define KESTA_AT_SIGNATURE          2
#define KESTA_PP_NAME               4
#define KESTA_PP_KEYEXCHANGE_PIN    32
#define KESTA_HP_HASHVAL            2
#define KESTA_PUBLICKEYBLOB         6

/* Algorithm ids. */
#define KESTA_CALG_MD5          0x8003
#define KESTA_CALG_SHA1         0x8004
#define KESTA_CALG_SSL3_SHAMD5  0x8008
#define KESTA_CALG_SHA_256      0x800C
#define KESTA_CALG_SHA_384      0x800D
#define KESTA_CALG_SHA_512      0x800E
#define KESTA_CALG_RSA_SIGN     0x2400
#define KESTA_CALG_RSA_KEYX     0xA400
#define KESTA_CALG_DSS_SIGN     0x2200

typedef struct kesta_capi_prov *KESTA_HCRYPTPROV;
typedef struct kesta_capi_key *KESTA_HCRYPTKEY;
typedef struct kesta_capi_hash *KESTA_HCRYPTHASH;

/* The registered type of a CSP name (matched without case): 1, or 0 when it
 * has no subkey or no REG_DWORD "Type". */
KESTA_EXPORT int kesta_capi_provider_type(const char *csp_name, uint32_t *type);
/* The calls, after CryptAcquireContextA, CryptReleaseContext, CryptGetUserKey,
 * CryptGenKey (flags: key bits << 16), CryptDestroyKey, CryptSetProvParam,
 * CryptExportKey, CryptCreateHash, CryptSetHashParam, CryptSignHashA,
 * CryptDestroyHash and CryptDecrypt. The CSP name is matched without case. */
KESTA_EXPORT int kesta_capi_acquire_context(KESTA_HCRYPTPROV *prov, const char *container, const char *csp_name,
                                            uint32_t prov_type, uint32_t flags);
KESTA_EXPORT int kesta_capi_release_context(KESTA_HCRYPTPROV prov, uint32_t flags);
KESTA_EXPORT int kesta_capi_get_user_key(KESTA_HCRYPTPROV prov, uint32_t key_spec, KESTA_HCRYPTKEY *key);
KESTA_EXPORT int kesta_capi_gen_key(KESTA_HCRYPTPROV prov, uint32_t algorithm, uint32_t flags, KESTA_HCRYPTKEY *key);
KESTA_EXPORT int kesta_capi_destroy_key(KESTA_HCRYPTKEY key);
/* PP_KEYEXCHANGE_PIN only: data is the NUL-terminated PIN, handed to the CSP,
 * which answers whether the container takes it; any other parameter or NULL
 * data gives 0. */
KESTA_EXPORT int kesta_capi_set_prov_param(KESTA_HCRYPTPROV prov, uint32_t param, const unsigned char *data,
                                           uint32_t flags);
/* After CryptGetProvParam, PP_NAME only: the CSP's name as registered,
 * NUL-terminated; length in and out counts bytes with the terminator. */
KESTA_EXPORT int kesta_capi_get_prov_param(KESTA_HCRYPTPROV prov, uint32_t param, unsigned char *data,
                                           uint32_t *length, uint32_t flags);
KESTA_EXPORT int kesta_capi_export_key(KESTA_HCRYPTKEY key, KESTA_HCRYPTKEY exchange_key, uint32_t blob_type,
                                       uint32_t flags, unsigned char *data, uint32_t *length);
KESTA_EXPORT int kesta_capi_create_hash(KESTA_HCRYPTPROV prov, uint32_t algorithm, KESTA_HCRYPTKEY key,
                                        uint32_t flags, KESTA_HCRYPTHASH *hash);
KESTA_EXPORT int kesta_capi_set_hash_param(KESTA_HCRYPTHASH hash, uint32_t param, const unsigned char *data,
                                           uint32_t flags);
KESTA_EXPORT int kesta_capi_sign_hash(KESTA_HCRYPTHASH hash, uint32_t key_spec, const char *description,
                                      uint32_t flags, unsigned char *signature, uint32_t *length);
KESTA_EXPORT int kesta_capi_destroy_hash(KESTA_HCRYPTHASH hash);
KESTA_EXPORT int kesta_capi_decrypt(KESTA_HCRYPTKEY key, KESTA_HCRYPTHASH hash, int final, uint32_t flags,
                                    unsigned char *data, uint32_t *length);

/* The CryptoAPI record CRYPT_KEY_PROV_INFO: where the private key of a
 * certificate lives (texts are wide). */
typedef struct kesta_crypt_key_prov_param {
    uint32_t param;
    unsigned char *data;
    uint32_t length;
    uint32_t flags;
} kesta_crypt_key_prov_param;

typedef struct kesta_crypt_key_prov_info {
    char16_t *container_name;
    char16_t *provider_name;
    uint32_t provider_type;
    uint32_t flags;
    uint32_t param_count;
    kesta_crypt_key_prov_param *params;
    uint32_t key_spec;
} kesta_crypt_key_prov_info;

/* Certificate contexts, after CertCreateCertificateContext,
 * CertSetCertificateContextProperty, CertGetCertificateContextProperty and
 * CertFreeCertificateContext. A context holds a copy of the certificate's
 * DER (encoded, encoded_length) and its properties; it belongs to no store.
 * Creation checks the DER's outer form (a SEQUENCE of a SEQUENCE, a
 * SEQUENCE and a BIT STRING, nothing after it) for the encoding type
 * X509_ASN_ENCODING (with or without PKCS_7_ASN_ENCODING).
 * Properties:
 *   CERT_KEY_PROV_INFO_PROP_ID  set from a kesta_crypt_key_prov_info; read
 *       back as one block: the record first, its texts and parameters after
 *       it in the same buffer (its pointers point into the block; the
 *       buffer must be aligned as malloc's are)
 *   CERT_FRIENDLY_NAME_PROP_ID  set from a kesta_data_blob (the wide name
 *       with its terminator); read back as its bytes
 * Setting NULL data removes a property. Reading a property that is not set
 * gives 0; data NULL asks for the length, a buffer too small stores the
 * length needed and gives 0. */
#define KESTA_X509_ASN_ENCODING          0x1
#define KESTA_PKCS_7_ASN_ENCODING        0x10000
#define KESTA_CERT_KEY_PROV_INFO_PROP_ID 2
#define KESTA_CERT_FRIENDLY_NAME_PROP_ID 11

typedef struct kesta_capi_cert_context {
    uint32_t encoding_type;
    unsigned char *encoded;
    uint32_t encoded_length;
} kesta_capi_cert_context;
typedef const kesta_capi_cert_context *KESTA_PCCERT_CONTEXT;

/* A new context or NULL (an encoding type or DER it cannot take). */
KESTA_EXPORT KESTA_PCCERT_CONTEXT kesta_capi_create_cert_context(uint32_t encoding_type, const unsigned char *der,
                                                                 uint32_t length);
KESTA_EXPORT int kesta_capi_set_cert_property(KESTA_PCCERT_CONTEXT context, uint32_t prop_id, uint32_t flags,
                                              const void *data);
KESTA_EXPORT int kesta_capi_get_cert_property(KESTA_PCCERT_CONTEXT context, uint32_t prop_id, void *data,
                                              uint32_t *length);
/* Frees the context with its properties; NULL is ignored (1). */
KESTA_EXPORT int kesta_capi_free_cert_context(KESTA_PCCERT_CONTEXT context);

/* What a CSP module exports, X(name, arguments); its handles are its own. */
#define KESTA_CSP_ENTRY_POINTS(X)                                                                           \
    X(CPAcquireContext, (void **prov, const char *container, uint32_t flags, const char *csp_name,          \
                         uint32_t prov_type))                                                               \
    X(CPReleaseContext, (void *prov))                                                                       \
    X(CPGetUserKey, (void *prov, uint32_t key_spec, void **key))                                            \
    X(CPGenKey, (void *prov, uint32_t algorithm, uint32_t flags, void **key))                               \
    X(CPDestroyKey, (void *prov, void *key))                                                                \
    X(CPSetProvParam, (void *prov, uint32_t param, const unsigned char *data, uint32_t flags))              \
    X(CPExportKey, (void *prov, void *key, void *exchange_key, uint32_t blob_type, uint32_t flags,          \
                    unsigned char *data, uint32_t *length))                                                 \
    X(CPCreateHash, (void *prov, uint32_t algorithm, void *key, uint32_t flags, void **hash))               \
    X(CPSetHashParam, (void *prov, void *hash, uint32_t param, const unsigned char *data, uint32_t flags))  \
    X(CPSignHash, (void *prov, void *hash, uint32_t key_spec, uint32_t flags, unsigned char *signature,     \
                   uint32_t *length))                                                                       \
    X(CPDestroyHash, (void *prov, void *hash))                                                              \
    X(CPDecrypt, (void *prov, void *key, void *hash, int final, uint32_t flags, unsigned char *data,        \
                  uint32_t *length))

/* ------------------------------------------------------------------ */
/* URL client                                                            */
/* ------------------------------------------------------------------ */
/* HTTP and HTTPS over libcurl, LDAP and LDAPS over libldap. URLs often come
 * from certificates nobody vouched for, so the client speaks only http,
 * https, ldap and ldaps, never follows a redirect to another scheme, holds
 * at most a set number of body bytes in memory (a declared Content-Length
 * above it is refused before the body is read, a body without one as soon
 * as it passes the limit) and gives up after set times. HTTPS and LDAPS
 * verify the peer's certificate and host name. Results are 1 for success
 * and 0 for failure unless stated; texts handed out are kesta_malloc memory.
 *
 * Settings, REG_DWORD values of HKLM KESTA_URL_SETTINGS_KEY (a missing or
 * zero value keeps the default):
 *   "MaxCRLSize"       bytes of a CRL                        (32 MiB)
 *   "MaxResponseSize"  bytes of any other answer: certificates,
 *                      certificate bundles, OCSP and time-stamp
 *                      answers                               (1 MiB)
 *   "ConnectTimeout"   milliseconds to open a connection     (10000)
 *   "Timeout"          milliseconds for a whole transfer     (60000)
 *   "LowSpeedLimit"    bytes per second below which a long
 *                      download counts as stalled            (1024)
 *   "LowSpeedTime"     milliseconds a long download may stay
 *                      below that speed before it is ended
 *                      (counted in whole seconds)            (60000)
 * and the REG_SZ "CAFile": a PEM file of certificates trusted for HTTPS
 * and LDAPS instead of the system's. */
#define KESTA_URL_SETTINGS_KEY "SOFTWARE\\KESTA\\URL"
#define KESTA_URL_LIMIT_RESPONSE 0
#define KESTA_URL_LIMIT_CRL      1
/* The byte limit of a kind of answer, from the settings. */
KESTA_EXPORT int64_t kesta_url_getlimit(int kind);
/* The client's network rules on a libcurl easy handle (a CURL *), for
 * callers that run their own libcurl transfers: only the protocols of the
 * comma list (libcurl's names, such as "http,https"), also after a
 * redirect; TLS verifies the peer's certificate ("CAFile", else the
 * system's) and its host name; "ConnectTimeout" bounds the connection and
 * "Timeout" the whole transfer (whole != 0); a long download (whole == 0)
 * may take any time but ends once it has moved fewer than "LowSpeedLimit"
 * bytes a second for "LowSpeedTime"; no signals. 1, or 0 when an option is
 * refused. */
KESTA_EXPORT int kesta_url_curl_setup(void *curl, const char *protocols, int whole);

typedef struct kesta_uri kesta_uri;
typedef struct kesta_http kesta_http;
typedef struct kesta_ldap kesta_ldap;
typedef struct kesta_ldap_result kesta_ldap_result;
typedef struct kesta_ldap_resultitem kesta_ldap_resultitem;
typedef struct kesta_ldap_attribute kesta_ldap_attribute;

/* A parsed absolute URL of scheme http, https, ldap or ldaps; NULL for
 * any other text. */
KESTA_EXPORT kesta_uri *kesta_uri_new(const char *text);
KESTA_EXPORT void kesta_uri_free(kesta_uri *uri);
/* The scheme in lower case ("http", ...), lent by the URI. */
KESTA_EXPORT const char *kesta_uri_getscheme(const kesta_uri *uri);

/* An HTTP client for an http or https URI (NULL for other schemes). The
 * body limit starts at the "MaxResponseSize" setting. */
KESTA_EXPORT kesta_http *kesta_http_newfromurl(const kesta_uri *uri);
KESTA_EXPORT void kesta_http_free(kesta_http *http);
#define KESTA_HTTP_GET  0
#define KESTA_HTTP_POST 1
KESTA_EXPORT int kesta_http_setmethod(kesta_http *http, int method);
/* Adds a request header; names and values with CR, LF or NUL are refused. */
KESTA_EXPORT int kesta_http_setrequestheader(kesta_http *http, const char *name, const char *value);
/* The length of the request body to come; the body sent must have it. */
KESTA_EXPORT int kesta_http_setrequestlength(kesta_http *http, int32_t length);
/* The most body bytes this client accepts (at least 1). */
KESTA_EXPORT int kesta_http_setmaxresponselength(kesta_http *http, int64_t length);
/* Readies the transfer (flags 0); the exchange itself happens in
 * kesta_http_requestdata_finish. */
KESTA_EXPORT int kesta_http_connect(kesta_http *http, int flags);
KESTA_EXPORT int kesta_http_disconnect(kesta_http *http);
/* The request body: init, any number of updates (POST only), finish, which
 * sends the request and receives the whole answer. */
KESTA_EXPORT int kesta_http_requestdata_init(kesta_http *http);
KESTA_EXPORT int kesta_http_requestdata_update(kesta_http *http, const unsigned char *bytes, int32_t length);
KESTA_EXPORT int kesta_http_requestdata_finish(kesta_http *http);
KESTA_EXPORT int kesta_http_getresponsestatus(kesta_http *http, int32_t *status);
/* A new text with the value of the answer's header (name without case), or NULL. */
KESTA_EXPORT char *kesta_http_findresponseheadervalue(kesta_http *http, const char *name);
/* 1 with the length the answer announced (Content-Length); 0 when it
 * announced none (a chunked answer, or one ended by closing). */
KESTA_EXPORT int kesta_http_getresponselength(kesta_http *http, int32_t *length);
/* Up to size bytes of the body not read yet; 1 with received 0 at its end. */
KESTA_EXPORT int kesta_http_getresponse(kesta_http *http, unsigned char *buffer, int32_t size,
                                        int32_t *received);

/* An LDAP client for an ldap or ldaps URI, whose base, attributes, scope
 * and filter describe the search. The limit on the bytes of the values of
 * a result starts at the "MaxResponseSize" setting. */
KESTA_EXPORT kesta_ldap *kesta_ldap_newfromurl(const kesta_uri *uri);
KESTA_EXPORT void kesta_ldap_free(kesta_ldap *ldap);
KESTA_EXPORT int kesta_ldap_setmaxresponselength(kesta_ldap *ldap, int64_t length);
/* Connects and binds: user NULL binds anonymously. */
KESTA_EXPORT int kesta_ldap_connect(kesta_ldap *ldap, const char *user, const char *password, int flags);
KESTA_EXPORT int kesta_ldap_disconnect(kesta_ldap *ldap);
/* Runs the URL's search; the result is released with kesta_ldap_result_free. */
KESTA_EXPORT int kesta_ldap_getresult(kesta_ldap *ldap, kesta_ldap_result **result);
KESTA_EXPORT void kesta_ldap_result_free(kesta_ldap_result *result);
/* The entries; -1 for NULL. Items and attributes handed out are new objects
 * released with their own free functions. */
KESTA_EXPORT int32_t kesta_ldap_result_count(const kesta_ldap_result *result);
KESTA_EXPORT kesta_ldap_resultitem *kesta_ldap_result_getitem(const kesta_ldap_result *result, int32_t index);
KESTA_EXPORT void kesta_ldap_resultitem_free(kesta_ldap_resultitem *item);
/* An entry's attributes, one per value: an attribute of three values counts
 * three times, each time with one of its values. */
KESTA_EXPORT int32_t kesta_ldap_resultitem_getattrcount(const kesta_ldap_resultitem *item);
KESTA_EXPORT kesta_ldap_attribute *kesta_ldap_resultitem_getattr(const kesta_ldap_resultitem *item,
                                                                 int32_t index);
KESTA_EXPORT void kesta_ldap_attribute_free(kesta_ldap_attribute *attribute);
/* The attribute's name as the server wrote it (with options like ";binary"). */
KESTA_EXPORT kesta_ustring *kesta_ldap_attribute_getname(const kesta_ldap_attribute *attribute);
/* buffer NULL: the value's length in *length; else *length must be at
 * least that length and receives it. */
KESTA_EXPORT int kesta_ldap_attribute_getvalue(const kesta_ldap_attribute *attribute, unsigned char *buffer,
                                               int32_t *length);

#ifdef __cplusplus
}
#endif

#endif /* KESTA_PLATFORM_H */
