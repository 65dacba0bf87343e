// The test key provider. getHandle fails for the location "fail"; the
// signatures are short records of what was signed, so tests can tell which
// entry produced them.
#include "test_provider.h"

#include <kesta/util.h>

#include <cstring>

namespace {

test_provider_state g_state;

// What the library passes to getHandle and generateKeypair (the contract's
// parameter record, six words).
struct Param {
    const char *location;
    const char *key_name;
    const char *password;
    void *key_record;
    int32_t key_spec;
    uint32_t flags;
};

struct Handle {
    int32_t id;
};

void copy_text(char *to, size_t size, const char *from)
{
    to[0] = 0;
    if (from) std::strncpy(to, from, size - 1);
}

void *new_handle(const Param *p)
{
    g_state.password_given = p->password != nullptr;
    copy_text(g_state.password, sizeof g_state.password, p->password);
    copy_text(g_state.location, sizeof g_state.location, p->location);
    copy_text(g_state.key_name, sizeof g_state.key_name, p->key_name);
    g_state.key_record = p->key_record;
    g_state.key_spec = p->key_spec;
    g_state.flags = p->flags;
    if (p->location && std::strcmp(p->location, "fail") == 0) return nullptr;
    __atomic_add_fetch(&g_state.open_handles, 1, __ATOMIC_SEQ_CST);
    return new Handle{0};
}

int32_t put(const unsigned char *bytes, int32_t n, unsigned char *out, int32_t *length)
{
    if (!length) return 0;
    if (!out) {
        *length = n;
        return 1;
    }
    if (*length < n) return 0;
    std::memcpy(out, bytes, size_t(n));
    *length = n;
    return 1;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) test_provider_state *test_provider_state_get(void) { return &g_state; }

__attribute__((visibility("default"))) int32_t init(void)
{
    __atomic_add_fetch(&g_state.init_calls, 1, __ATOMIC_SEQ_CST);
    return 1;
}

__attribute__((visibility("default"))) int32_t end(void)
{
    __atomic_add_fetch(&g_state.end_calls, 1, __ATOMIC_SEQ_CST);
    return 1;
}

__attribute__((visibility("default"))) void *getHandle(const Param *p)
{
    __atomic_add_fetch(&g_state.gethandle_calls, 1, __ATOMIC_SEQ_CST);
    return new_handle(p);
}

__attribute__((visibility("default"))) void freeHandle(void *h)
{
    __atomic_add_fetch(&g_state.freehandle_calls, 1, __ATOMIC_SEQ_CST);
    if (h) __atomic_sub_fetch(&g_state.open_handles, 1, __ATOMIC_SEQ_CST);
    delete static_cast<Handle *>(h);
}

__attribute__((visibility("default"))) int32_t isSupport(void *, int32_t id)
{
    __atomic_add_fetch(&g_state.issupport_calls, 1, __ATOMIC_SEQ_CST);
    return id == g_state.unsupported_id ? 0 : 1;
}

__attribute__((visibility("default"))) int32_t signInit(void *h, int32_t id)
{
    __atomic_add_fetch(&g_state.signinit_calls, 1, __ATOMIC_SEQ_CST);
    static_cast<Handle *>(h)->id = id;
    __atomic_store_n(&g_state.bytes_signed, 0, __ATOMIC_SEQ_CST);
    return 1;
}

__attribute__((visibility("default"))) int32_t signUpdate(void *, const unsigned char *, int32_t length)
{
    __atomic_add_fetch(&g_state.signupdate_calls, 1, __ATOMIC_SEQ_CST);
    __atomic_add_fetch(&g_state.bytes_signed, length, __ATOMIC_SEQ_CST);
    return 1;
}

// "F", the id and the byte count.
__attribute__((visibility("default"))) int32_t signFinal(void *h, const void *, unsigned char *out, int32_t *length)
{
    __atomic_add_fetch(&g_state.signfinal_calls, 1, __ATOMIC_SEQ_CST);
    unsigned char sig[3] = {'F', static_cast<unsigned char>(static_cast<Handle *>(h)->id),
                            static_cast<unsigned char>(__atomic_load_n(&g_state.bytes_signed, __ATOMIC_SEQ_CST))};
    return put(sig, 3, out, length);
}

// "H", the id and the hash.
__attribute__((visibility("default"))) int32_t signHash(void *, int32_t id, const void *, const unsigned char *hash,
                                                        int32_t hash_length, unsigned char *out, int32_t *length)
{
    __atomic_add_fetch(&g_state.signhash_calls, 1, __ATOMIC_SEQ_CST);
    unsigned char sig[66] = {'H', static_cast<unsigned char>(id)};
    if (hash_length < 0 || hash_length > 64) return 0;
    std::memcpy(sig + 2, hash, size_t(hash_length));
    return put(sig, 2 + hash_length, out, length);
}

// "S", the id and the data length.
__attribute__((visibility("default"))) int32_t sign(void *, int32_t id, const void *, const unsigned char *,
                                                    int32_t data_length, unsigned char *out, int32_t *length)
{
    __atomic_add_fetch(&g_state.sign_calls, 1, __ATOMIC_SEQ_CST);
    unsigned char sig[3] = {'S', static_cast<unsigned char>(id), static_cast<unsigned char>(data_length)};
    return put(sig, 3, out, length);
}

// The data reversed.
__attribute__((visibility("default"))) int32_t decrypt(void *, int32_t, const void *, const unsigned char *data,
                                                       int32_t data_length, unsigned char *out, int32_t *length)
{
    __atomic_add_fetch(&g_state.decrypt_calls, 1, __ATOMIC_SEQ_CST);
    unsigned char plain[256];
    if (data_length < 0 || data_length > 256) return 0;
    for (int32_t i = 0; i < data_length; ++i) plain[i] = data[data_length - 1 - i];
    return put(plain, data_length, out, length);
}

__attribute__((visibility("default"))) void *generateKeypair(const Param *p, int32_t key_type, int32_t bits,
                                                             const void *)
{
    __atomic_add_fetch(&g_state.generate_calls, 1, __ATOMIC_SEQ_CST);
    g_state.key_type = key_type;
    g_state.bits = bits;
    return new_handle(p);
}

// Modulus 0x01 0x02 (9 bits), exponent 0x03.
__attribute__((visibility("default"))) int32_t exportPublickey(void *, void **record)
{
    __atomic_add_fetch(&g_state.export_calls, 1, __ATOMIC_SEQ_CST);
    auto *r = static_cast<int32_t *>(KESTA_MALLOC(2 * sizeof(int32_t) + 3));
    if (!r) return 0;
    r[0] = 9;
    r[1] = 1;
    unsigned char *bytes = reinterpret_cast<unsigned char *>(r + 2);
    bytes[0] = 1, bytes[1] = 2, bytes[2] = 3;
    *record = r;
    return 1;
}

}  // extern "C"
