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
 * /etc/kesta/HKLM.reg and $XDG_RUNTIME_DIR/kesta (else /tmp/kesta-<uid>). */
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
/* Named shared memory                                                   */
/* ------------------------------------------------------------------ */

/* A file "<name>.shm" of a fixed size in the runtime folder, mode 0600,
 * mapped shared. A new one is all zeros. A file of another size, not a
 * regular file or not the user's own, is refused. */
typedef struct kesta_shm kesta_shm;

#define KESTA_SHM_READ   0 /* open an existing one for reading */
#define KESTA_SHM_WRITE  1 /* open an existing one for reading and writing */
#define KESTA_SHM_CREATE 2 /* open or create it for reading and writing */

/* created (may be NULL) is set to 1 when this call made the object. */
KESTA_EXPORT kesta_shm *kesta_shm_open(const char *name, int32_t size, int mode, int *created);
KESTA_EXPORT void kesta_shm_close(kesta_shm *shm);
KESTA_EXPORT unsigned char *kesta_shm_data(const kesta_shm *shm);
KESTA_EXPORT int32_t kesta_shm_size(const kesta_shm *shm);
/* 1 while the object is still the one its name gives and has its size; 0
 * when its file was removed, replaced or cut (touching a cut mapping would
 * crash the process: reopen instead). */
KESTA_EXPORT int kesta_shm_check(const kesta_shm *shm);
/* Writes the mapping through to its file; 1 or 0. */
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

/* The PC/SC readers known to the smart-card service: 1 with a new array,
 * empty when the service is not running; 0 on another failure. */
KESTA_EXPORT int kesta_pcsc_list_readers(char ***readers, int32_t *count);
/* 1 when at least one of the named readers reports a card present, else 0
 * (also when the service is not running). */
KESTA_EXPORT int kesta_pcsc_card_present(const char *const *readers, int32_t count);

#ifdef __cplusplus
}
#endif

#endif /* KESTA_PLATFORM_H */
