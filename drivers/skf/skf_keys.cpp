// SkfTokenDev: key-pair generation on the token and import of encryption
// key pairs, plain ("_KEYPAIR", wrapped here first) or as "SCAENCKP"
// envelopes.
#include "skf_driver.h"

using namespace skfdrv;

namespace {

// Reads four bytes as a big-endian number, as every field of a "SCAENCKP" envelope is stored; for
// example, bytes 00 00 01 00 give 256.
uint32_t get_be32(const unsigned char *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Writes v as four big-endian bytes, the inverse of get_be32; the wrap functions build envelopes
// with it that the import path reads back.
void put_be32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// ---------------------------------------------------------------------------
// Key generation and import

// The signature key pair of a container (caller holds the token lock).
kesta_drv_keypair *find_signature_keypair(kesta_drv_device *d, const char *label)
{
    // The guard is taken because other threads may grow the key-pair array. It is taken after the
    // token lock the caller holds, the order the device record requires. The result is the first
    // signature key pair whose label matches exactly, or nullptr.
    Guard g(d);
    for (int32_t i = 0; i < d->keypair_count; ++i) {
        kesta_drv_keypair *k = d->keypairs[i];
        if (k->usage == KESTA_PKI_USAGE_SIGNATURE && !std::strcmp(k->label, label)) return k;
    }
    return nullptr;
}

// Adds a new key pair of a container to the record: two references (its
// own share and the handle returned). The caller holds the token lock.
bool add_keypair(kesta_drv_device *d, kesta_drv_keypair *k, bool new_container, HCONTAINER c)
{
    // Both arrays change under one guard. add_reference runs only after both appends succeed, so a
    // failure leaves the reference count as it was.
    Guard g(d);
    // Encryption key pairs pass new_container false because they share the signature key pair's
    // container handle, which is already in the array.
    if (new_container && !append(d->containers, d->container_count, d->container_capacity, 32, c)) return false;
    if (!append(d->keypairs, d->keypair_count, d->keypair_capacity, 32, k)) {
        // Undoes the container append so the container array keeps no handle whose key pair was
        // never recorded.
        if (new_container) remove_item(d->containers, d->container_count, c);
        return false;
    }
    add_reference(d);
    return true;
}

// Opens the empty container of this name or creates it: SAR-mapped result.
int32_t open_or_create_container(kesta_drv_device *d, const char *label, HCONTAINER *out)
{
    *out = nullptr;
    // Set when the label is among the application's container names. If listing fails, the code
    // goes on as though the name were absent and tries to create the container.
    bool listed = false;
    NameList names;
    // The listing starts at 4096 bytes; NameList asks again with the size the library reports.
    if (names.fill(4096, "container list",
                   [&](LPSTR text, ULONG *size) { return skf.SKF_EnumContainer(d->app, text, size); }))
        for (const char *n = names.first(); *n && !listed; n = next_name(n)) listed = !std::strcmp(n, label);
    // An existing container is reused only when it holds no keys. Otherwise it is closed again and
    // the caller gets KESTA_PKI_E_EXISTS with *out cleared.
    if (listed) {
        if (skf.SKF_OpenContainer(d->app, const_cast<char *>(label), out) != SAR_OK) return KESTA_PKI_FAIL;
        ULONG type = 0;
        if (skf.SKF_GetContainerType(*out, &type) != SAR_OK || type != CONTAINER_TYPE_EMPTY) {
            skf.SKF_CloseContainer(*out);
            *out = nullptr;
            return KESTA_PKI_E_EXISTS;
        }
        return KESTA_PKI_OK;
    }
    // Only SAR_USER_NOT_LOGGED_IN becomes the not-logged-in result; every other failure code of
    // creation becomes KESTA_PKI_FAIL.
    ULONG rc = skf.SKF_CreateContainer(d->app, const_cast<char *>(label), out);
    if (rc == SAR_OK) return KESTA_PKI_OK;
    *out = nullptr;
    return rc == SAR_USER_NOT_LOGGED_IN ? KESTA_PKI_E_NOT_LOGGED_IN : KESTA_PKI_FAIL;
}

// The ECB cipher the token wraps delivered keys with, by its capabilities.
ULONG choose_wrap_cipher(const kesta_drv_device *d)
{
    // Without the lowest capability bit no cipher is chosen. Otherwise the first of the three
    // tested bits that is set picks SM1, then SSF33, then SM4, all ECB. A result of 0 makes both
    // wrap functions give up.
    ULONG sym = d->info.AlgSymCap;
    if (!(sym & 0x1)) return 0;
    if (sym & 0x100) return SGD_SM1_ECB;
    if (sym & 0x200) return SGD_SSF33_ECB;
    if (sym & 0x400) return SGD_SM4_ECB;
    return 0;
}

// Encrypts in one call what fits one transfer; longer input (the DER of a
// 2,048-bit RSA key exceeds the 1,024 bytes many tokens take) goes in
// pieces of MaxOperationLen and a final call that adds the padding.
bool sym_encrypt_on_token(kesta_drv_device *d, const unsigned char *key, ULONG skf_id, ULONG padding,
                          const unsigned char *in, ULONG in_length, unsigned char *out, ULONG *out_length)
{
    // The key is set on the device handle. Every later path closes h before returning.
    HANDLE h = nullptr;
    if (skf.SKF_SetSymmKey(d->dev, const_cast<unsigned char *>(key), skf_id, &h) != SAR_OK) return false;
    BLOCKCIPHERPARAM p;
    std::memset(&p, 0, sizeof p);
    p.PaddingType = padding;
    bool ok = skf.SKF_EncryptInit(h, p) == SAR_OK;
    auto *data = const_cast<unsigned char *>(in);
    // The caller's output capacity on entry. It bounds every length the library answers.
    const ULONG given = *out_length;
    // Input up to g_max_operation bytes takes one call. For example, with a limit of 1024, a
    // 1,200-byte DER takes the loop instead: a 1024-byte piece, a 176-byte piece, then the final
    // call.
    if (ok && in_length <= ULONG(g_max_operation)) {
        ok = skf.SKF_Encrypt(h, data, in_length, out, out_length) == SAR_OK && answer_fits(*out_length, given);
    } else if (ok) {
        // Every piece's answer must stay inside the room left for it.
        ULONG done = 0, written = 0;
        while (ok && done < in_length) {
            // Each piece is the smaller of what remains and g_max_operation.
            ULONG piece = in_length - done < ULONG(g_max_operation) ? in_length - done : ULONG(g_max_operation);
            // The library is given the room left and writes back what it produced. An answer above
            // that room ends the loop as a failure.
            ULONG room = given - written;
            ok = skf.SKF_EncryptUpdate(h, data + done, piece, out + written, &room) == SAR_OK &&
                 room <= given - written;
            done += piece;
            // done advances even when a piece fails, but ok then ends the loop; only successful
            // output moves written.
            if (ok) written += room;
        }
        ULONG room = given - written;
        // The final call writes the padding block into the room that remains after the pieces.
        ok = ok && skf.SKF_EncryptFinal(h, out + written, &room) == SAR_OK && room <= given - written;
        *out_length = ok ? written + room : 0;
        // An empty total output counts as failure, as answer_fits treats it in the single-call
        // path.
        ok = ok && *out_length > 0;
    }
    skf.SKF_CloseHandle(h);
    return ok;
}

// The session key encrypted to a public key blob on the software device.
bool encrypt_session_key(const unsigned char *blob, int32_t blob_length, int32_t algorithm, const void *param,
                         const unsigned char *key, unsigned char **out, int32_t *out_length)
{
    // The public key is imported into the software device and freed after the attempt. The result
    // is true only if both the import and the encryption return 1. The session key is always 16
    // bytes.
    KESTA_PKI_PUBLICKEY pk = nullptr;
    bool ok = KestaPKICryptoImportPublicKey(g_software, blob, blob_length, &pk) == 1 &&
              KestaPKICryptoPublicKeyEncrypt(pk, algorithm, param, key, 16, out, out_length) == 1;
    KestaPKICryptoFreePublicKey(pk);
    return ok;
}

// "SCAENCKP" header around a body already written at offset 20.
void finish_envelope(unsigned char *env, uint32_t key_type, uint32_t total)
{
    // The header is the 8-byte magic, then version 1, the key type and the body length, each
    // big-endian. For example, total 300 stores a body length of 280. DeviceImportKeypair checks
    // these same four fields.
    std::memcpy(env, "SCAENCKP", 8);
    put_be32(env + 8, 1);
    put_be32(env + 12, key_type);
    put_be32(env + 16, total - 20);
}

// Wraps an RSA "_KEYPAIR" blob for the signature key pair s.
unsigned char *wrap_rsa(kesta_drv_keypair *s, const unsigned char *blob, int32_t length, int32_t *env_length)
{
    // The blob must reach the modulus-length field at offset 16. Only 128- or 256-byte moduli are
    // accepted, matching the 1024- and 2048-bit keys generation allows.
    if (length < 20) return nullptr;
    uint32_t modulus_length = get_be32(blob + 16);
    if (modulus_length != 128 && modulus_length != 256) return nullptr;
    kesta_drv_device *d = s->device;
    ULONG cipher = choose_wrap_cipher(d);
    if (!cipher) return nullptr;
    unsigned char *der = nullptr;
    int32_t der_length = 0;
    // The RSA private key from the "_KEYPAIR" blob in DER form. It is encrypted on the token under
    // a fresh session key.
    if (KestaPKICryptoRSAPrivKeyToDER(blob, length, &der, &der_length) != 1 || !der) return nullptr;
    unsigned char *env = nullptr, *encrypted = nullptr, *wrapped = nullptr;
    int32_t wrapped_length = 0;
    // Sixteen random bytes from the software device. They act as the symmetric key on the token
    // and are then encrypted to the signature public key, so only that container can unwrap them.
    unsigned char session[16];
    bool ok = KestaPKICryptoGenerateRandom(g_software, 16, session) == 1;
    // The room is the DER length plus 16 because padding type 1 can add up to one block.
    ULONG encrypted_length = ULONG(der_length) + 16;
    if (ok) {
        encrypted = static_cast<unsigned char *>(KESTA_MALLOC(encrypted_length));
        ok = encrypted && sym_encrypt_on_token(d, session, cipher, 1, der, ULONG(der_length), encrypted,
                                               &encrypted_length);
    }
    // The plaintext key leaves memory as soon as the token has encrypted it.
    kesta_cleanse(der, size_t(der_length));
    KestaPKICryptoFreeMemory(der);
    RSAPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    // The envelope is bound to the container's signature public key; import_rsa_envelope later
    // compares its modulus and exponent with the token's.
    ok = ok && export_public_key(s->container, true, KESTA_PKI_KEY_RSA, reinterpret_cast<unsigned char *>(&pub));
    // Bytes of modulus, for example BitLen 2048 gives 256. The modulus is right-aligned in its
    // MAX_RSA_MODULUS_LEN field, so it starts at offset MAX_RSA_MODULUS_LEN - n.
    int32_t n = int32_t((pub.BitLen + 7) / 8);
    ok = ok && pub.BitLen > 0 && n <= MAX_RSA_MODULUS_LEN;
    // Counts the leading zero bytes of the 4-byte exponent. For example, 65537 stored as 00 01 00
    // 01 gives e_skip 1, so three exponent bytes are written. An all-zero exponent fails.
    int32_t e_skip = 0;
    while (ok && e_skip < 4 && pub.PublicExponent[e_skip] == 0) ++e_skip;
    ok = ok && e_skip < 4;
    if (ok) {
        const unsigned char *modulus = pub.Modulus + MAX_RSA_MODULUS_LEN - n;
        unsigned char *key_blob = nullptr;
        int32_t key_blob_length = 0;
        ok = KestaPKICryptoEncodeRSAPubKey(modulus, n, pub.PublicExponent, 4, &key_blob, &key_blob_length) == 1 &&
             encrypt_session_key(key_blob, key_blob_length, KESTA_PKI_ENC_RSA_PKCS1, nullptr, session, &wrapped,
                                 &wrapped_length);
        KestaPKICryptoFreeMemory(key_blob);
    }
    kesta_cleanse(session, sizeof session);
    // Header plus length-prefixed modulus and exponent, cipher id, length-prefixed wrapped key and
    // encrypted key. For example, n 256, 3 exponent bytes, wrapped 256 and encrypted 1232 give
    // 20+4+256+4+3+4+4+256+4+1232 = 1787.
    size_t total = 20 + 4 + size_t(n) + 4 + size_t(4 - e_skip) + 4 + 4 + size_t(wrapped_length) + 4 + encrypted_length;
    if (ok) {
        // Allocates the larger of total and der_length + 900 bytes.
        env = static_cast<unsigned char *>(KESTA_MALLOC(size_t(der_length) + 900 > total ? size_t(der_length) + 900 : total));
        ok = env != nullptr;
    }
    if (ok) {
        unsigned char *p = env + 20;
        put_be32(p, uint32_t(n));
        std::memcpy(p + 4, pub.Modulus + MAX_RSA_MODULUS_LEN - n, size_t(n));
        p += 4 + n;
        put_be32(p, uint32_t(4 - e_skip));
        std::memcpy(p + 4, pub.PublicExponent + e_skip, size_t(4 - e_skip));
        p += 4 + 4 - e_skip;
        // The device-layer id of the wrap cipher is stored; the import maps it back with
        // envelope_cipher.
        put_be32(p, map_skf_cipher(cipher)->id);
        put_be32(p + 4, uint32_t(wrapped_length));
        std::memcpy(p + 8, wrapped, size_t(wrapped_length));
        p += 8 + wrapped_length;
        put_be32(p, encrypted_length);
        std::memcpy(p + 4, encrypted, encrypted_length);
        p += 4 + encrypted_length;
        // The header is written last, with the number of bytes actually laid out, so the body
        // length matches exactly what the import checks.
        finish_envelope(env, KESTA_PKI_KEY_RSA, uint32_t(p - env));
        *env_length = int32_t(p - env);
    }
    // The wrapped and encrypted buffers are freed on every path; the envelope is returned only on
    // success.
    KestaPKICryptoFreeMemory(wrapped);
    kesta_free(encrypted);
    return ok ? env : nullptr;
}

// Wraps an SM2 "_KEYPAIR" blob for the signature key pair s.
unsigned char *wrap_sm2(kesta_drv_keypair *s, const unsigned char *blob, int32_t length, int32_t *env_length)
{
    int32_t curve = 0, xl = 0, yl = 0, dl = 0;
    unsigned char *x = nullptr, *y = nullptr, *dk = nullptr;
    // Only an SM2 key pair with 32-byte x, y and private scalar is accepted; x and y become the
    // encryption public point in the envelope.
    bool ok = KestaPKICryptoDecodeECCKeyPair(blob, length, &curve, &x, &xl, &y, &yl, &dk, &dl) == 1 &&
              curve == KESTA_PKI_CURVE_SM2 && xl == 32 && yl == 32 && dl == 32;
    kesta_drv_device *d = s->device;
    ULONG cipher = ok ? choose_wrap_cipher(d) : 0;
    ok = ok && cipher != 0;
    unsigned char session[16];
    ok = ok && KestaPKICryptoGenerateRandom(g_software, 16, session) == 1;
    // The private key as the token takes it: the scalar, or the 48-byte
    // form (bit length 256 least-significant byte first, the scalar, twelve
    // bytes 0x0C).
    unsigned char plain[48];
    // Defaults to the 32-byte scalar; g_lumo_sm2_import selects the 48-byte form described above.
    ULONG plain_length = 32;
    if (ok && g_lumo_sm2_import) {
        const unsigned char head[4] = {0x00, 0x01, 0x00, 0x00};
        std::memcpy(plain, head, 4);
        std::memcpy(plain + 4, dk, 32);
        std::memset(plain + 36, 0x0C, 12);
        plain_length = 48;
    } else if (ok) {
        std::memcpy(plain, dk, 32);
    }
    // A fixed 64-byte room; with padding type 0 the answer must fit it, as answer_fits checks.
    unsigned char encrypted[64];
    ULONG encrypted_length = sizeof encrypted;
    ok = ok && sym_encrypt_on_token(d, session, cipher, 0, plain, plain_length, encrypted, &encrypted_length);
    // The plaintext forms of the private key are cleansed right after the token call, whether or
    // not it succeeded.
    kesta_cleanse(plain, sizeof plain);
    if (dk) kesta_cleanse(dk, size_t(dl));
    KestaPKICryptoFreeMemory(dk);
    ECCPUBLICKEYBLOB pub;
    std::memset(&pub, 0, sizeof pub);
    // The coordinates of an ECCPUBLICKEYBLOB sit in the last 32 bytes of 64-byte fields, hence the
    // +32 offsets here and below.
    ok = ok && export_public_key(s->container, true, KESTA_PKI_KEY_EC, reinterpret_cast<unsigned char *>(&pub)) &&
         pub.BitLen == 256;
    unsigned char *wrapped = nullptr;
    int32_t wrapped_length = 0;
    if (ok) {
        unsigned char *key_blob = nullptr;
        int32_t key_blob_length = 0;
        // SM3 is passed as the parameter of the SM2 encryption of the session key.
        const int32_t sm3 = KESTA_PKI_HASH_SM3;
        ok = KestaPKICryptoEncodeECCPubKey(KESTA_PKI_CURVE_SM2, pub.XCoordinate + 32, 32, pub.YCoordinate + 32, 32,
                                           &key_blob, &key_blob_length) == 1 &&
             encrypt_session_key(key_blob, key_blob_length, KESTA_PKI_ENC_SM2, &sm3, session, &wrapped,
                                 &wrapped_length);
        KestaPKICryptoFreeMemory(key_blob);
    }
    kesta_cleanse(session, sizeof session);
    unsigned char *env = nullptr;
    // Bounding the wrapped key to 512 bytes keeps the fixed 900-byte buffer large enough: 20 + 69
    // + 8 + 512 + 65 + 4 + 48 = 726 at most.
    if (ok && wrapped_length > 0 && wrapped_length <= 512) {
        env = static_cast<unsigned char *>(KESTA_MALLOC(900));
        ok = env != nullptr;
    } else {
        ok = false;
    }
    if (ok) {
        // The body holds the curve id and uncompressed signature point (69 bytes), the cipher id,
        // the length-prefixed wrapped key, the uncompressed encryption point and the
        // length-prefixed encrypted private key. import_sm2_envelope reads the fields in this
        // order.
        unsigned char *p = env + 20;
        put_be32(p, KESTA_PKI_CURVE_SM2);
        p[4] = 0x04;
        std::memcpy(p + 5, pub.XCoordinate + 32, 32);
        std::memcpy(p + 37, pub.YCoordinate + 32, 32);
        p += 69;
        put_be32(p, map_skf_cipher(cipher)->id);
        put_be32(p + 4, uint32_t(wrapped_length));
        std::memcpy(p + 8, wrapped, size_t(wrapped_length));
        p += 8 + wrapped_length;
        p[0] = 0x04;
        std::memcpy(p + 1, x, 32);
        std::memcpy(p + 33, y, 32);
        p += 65;
        put_be32(p, encrypted_length);
        std::memcpy(p + 4, encrypted, encrypted_length);
        p += 4 + encrypted_length;
        finish_envelope(env, KESTA_PKI_KEY_EC, uint32_t(p - env));
        *env_length = int32_t(p - env);
    }
    kesta_cleanse(encrypted, sizeof encrypted);
    KestaPKICryptoFreeMemory(wrapped);
    KestaPKICryptoFreeMemory(x);
    KestaPKICryptoFreeMemory(y);
    return ok ? env : nullptr;
}

unsigned char *wrap_keypair_blob(kesta_drv_keypair *s, const unsigned char *blob, int32_t length, int32_t *env_length)
{
    // Requiring more than 16 bytes makes the key-type field at offset 8 readable. It must match
    // the signature key pair's type before either wrap function runs.
    if (length <= 16 || int32_t(get_be32(blob + 8)) != s->key_type) return nullptr;
    if (s->key_type == KESTA_PKI_KEY_RSA) return wrap_rsa(s, blob, length, env_length);
    if (s->key_type == KESTA_PKI_KEY_EC) return wrap_sm2(s, blob, length, env_length);
    return nullptr;
}

// A new encryption key pair of s's container from a public-key blob, added
// to the record; the caller holds the token lock.
int32_t add_encryption_keypair(kesta_drv_keypair *s, const unsigned char *raw, kesta_drv_keypair **out)
{
    kesta_drv_device *d = s->device;
    // The encryption key pair takes the signature key pair's label and container handle, so no
    // container is added.
    kesta_drv_keypair *k = new_keypair(d, s->label, KESTA_PKI_USAGE_ENCRYPTION, s->container, s->key_type, raw);
    if (!k) return KESTA_PKI_FAIL;
    if (!add_keypair(d, k, false, nullptr)) {
        free_keypair(k);
        return KESTA_PKI_FAIL;
    }
    *out = k;
    return KESTA_PKI_OK;
}

// Parses the body that wrap_rsa lays out, checking each field against the container's signature
// key before anything reaches the token.
int32_t import_rsa_envelope(kesta_drv_keypair *s, const unsigned char *body, int32_t a, kesta_drv_keypair **out)
{
    if (a < 20) return KESTA_PKI_FAIL;
    RSAPUBLICKEYBLOB pub;
    if (!export_public_key(s->container, true, KESTA_PKI_KEY_RSA, reinterpret_cast<unsigned char *>(&pub)))
        return KESTA_PKI_FAIL;
    const uint32_t n = (pub.BitLen + 7) / 8;
    if (n == 0 || n > MAX_RSA_MODULUS_LEN) return KESTA_PKI_FAIL;
    const unsigned char *p = body, *end = body + a;
    // The first field must equal n. At least n + 16 bytes must follow it, for the modulus and four
    // length or id fields.
    if (get_be32(p) != n || uint32_t(a - 4) < n + 16) return KESTA_PKI_FAIL;
    // The modulus must be the signature key's own, so an envelope imports only into the container
    // it was made for.
    if (std::memcmp(p + 4, pub.Modulus + MAX_RSA_MODULUS_LEN - n, n)) return KESTA_PKI_FAIL;
    p += 4 + n;
    uint32_t e = get_be32(p);
    // The exponent takes 1 to 4 bytes, and the token's exponent bytes before them must be zero;
    // for example, e 3 needs PublicExponent[0] to be 0.
    if (e < 1 || e > 4) return KESTA_PKI_FAIL;
    for (uint32_t i = 0; i < 4 - e; ++i)
        if (pub.PublicExponent[i]) return KESTA_PKI_FAIL;
    p += 4;
    // e + 12 bytes must remain, for the exponent and three 4-byte fields.
    if (end - p < ptrdiff_t(e + 12) || std::memcmp(p, pub.PublicExponent + 4 - e, e)) return KESTA_PKI_FAIL;
    p += e;
    uint32_t cipher_id = get_be32(p);
    p += 4;
    if (end - p < 8) return KESTA_PKI_FAIL;
    // Only the ids that envelope_cipher maps, the ECB ciphers, are accepted.
    ULONG skf_id = envelope_cipher(cipher_id);
    if (!skf_id) return KESTA_PKI_FAIL;
    uint32_t wrapped_length = get_be32(p);
    p += 4;
    // The wrapped session key is one RSA block of exactly n bytes, followed by room for the
    // encrypted-length field.
    if (wrapped_length == 0 || wrapped_length != n || uint32_t(end - p) < wrapped_length + 4) return KESTA_PKI_FAIL;
    const unsigned char *wrapped = p;
    p += wrapped_length;
    uint32_t encrypted_length = get_be32(p);
    p += 4;
    // The encrypted key must fill the rest exactly; trailing bytes fail.
    if (encrypted_length == 0 || encrypted_length != uint32_t(end - p)) return KESTA_PKI_FAIL;
    ULONG rc = skf.SKF_ImportRSAKeyPair(s->container, skf_id, const_cast<unsigned char *>(wrapped), wrapped_length,
                                        const_cast<unsigned char *>(p), encrypted_length);
    // The vendor code is also treated as not logged in on this RSA path.
    if (not_logged_in(rc, true)) return KESTA_PKI_E_NOT_LOGGED_IN;
    if (rc != SAR_OK) return KESTA_PKI_FAIL;
    unsigned char raw[sizeof(RSAPUBLICKEYBLOB)];
    // The new encryption public key is read back from the token (sign false) to build the record.
    if (!export_public_key(s->container, false, KESTA_PKI_KEY_RSA, raw)) return KESTA_PKI_FAIL;
    return add_encryption_keypair(s, raw, out);
}

int32_t import_sm2_envelope(kesta_drv_keypair *s, const unsigned char *body, int32_t a, kesta_drv_keypair **out)
{
    if (a < 76) return KESTA_PKI_FAIL;
    ECCPUBLICKEYBLOB pub;
    if (!export_public_key(s->container, true, KESTA_PKI_KEY_EC, reinterpret_cast<unsigned char *>(&pub)))
        return KESTA_PKI_FAIL;
    const unsigned char *p = body, *end = body + a;
    // The curve id and uncompressed point must match the container's signature key.
    if (get_be32(p) != KESTA_PKI_CURVE_SM2 || p[4] != 0x04 || std::memcmp(p + 5, pub.XCoordinate + 32, 32) ||
        std::memcmp(p + 37, pub.YCoordinate + 32, 32))
        return KESTA_PKI_FAIL;
    p += 69;
    uint32_t cipher_id = get_be32(p);
    p += 4;
    if (end - p < 8) return KESTA_PKI_FAIL;
    ULONG skf_id = envelope_cipher(cipher_id);
    if (!skf_id) return KESTA_PKI_FAIL;
    uint32_t w = get_be32(p);
    p += 4;
    // More than 96 bytes and a leading 0x04 mean the C1 point (65 bytes) and the C3 hash (32
    // bytes) fit.
    if (w <= 96 || uint32_t(end - p) < w || p[0] != 0x04) return KESTA_PKI_FAIL;
    const unsigned char *wrapped = p;
    p += w;
    size_t blob_size = size_t(w) + 373;
    auto *blob = static_cast<unsigned char *>(KESTA_MALLOC(blob_size));
    if (!blob) return KESTA_PKI_FAIL;
    // Zeroing leaves every field that is not set below as zero in the envelope passed to the
    // token.
    std::memset(blob, 0, blob_size);
    auto *env = reinterpret_cast<ENVELOPEDKEYBLOB *>(blob);
    const ULONG version = 1, bits = 256;
    // Each field is copied as a 4-byte ULONG.
    std::memcpy(&env->Version, &version, 4);
    std::memcpy(&env->ulSymmAlgID, &skf_id, 4);
    std::memcpy(&env->ulBits, &bits, 4);
    // The wrapped session key, C1 || C2 || C3, becomes the envelope's ECCCIPHERBLOB.
    sm2_layout(wrapped, int32_t(w), blob + offsetof(ENVELOPEDKEYBLOB, ECCCipherBlob));
    int32_t result = KESTA_PKI_FAIL;
    unsigned char raw[sizeof(ECCPUBLICKEYBLOB)] = {};
    // The encryption point must follow as 0x04 and 64 bytes. Its coordinates go right-aligned into
    // the envelope and into raw for the record.
    if (end - p > 64 && p[0] == 0x04) {
        std::memcpy(&env->PubKey.BitLen, &bits, 4);
        std::memcpy(env->PubKey.XCoordinate + 32, p + 1, 32);
        std::memcpy(env->PubKey.YCoordinate + 32, p + 33, 32);
        std::memcpy(raw, &env->PubKey, sizeof raw);
        p += 65;
        if (end - p > 3) {
            uint32_t l = get_be32(p);
            p += 4;
            // The private key must be 32 to 64 bytes and exactly the rest of the body. It is
            // right-aligned in the 64-byte field; for example, l 48 starts at offset 16.
            if (l >= 32 && l <= 64 && l == uint32_t(end - p)) {
                std::memcpy(env->cbEncryptedPriKey + 64 - l, p, l);
                ULONG rc = skf.SKF_ImportECCKeyPair(s->container, env);
                // Only SAR_USER_NOT_LOGGED_IN is mapped here; other failure codes keep
                // KESTA_PKI_FAIL.
                if (rc == SAR_USER_NOT_LOGGED_IN) {
                    result = KESTA_PKI_E_NOT_LOGGED_IN;
                } else if (rc == SAR_OK) {
                    result = add_encryption_keypair(s, raw, out);
                }
            }
        }
    }
    // The envelope buffer is freed on every path after allocation.
    kesta_free(blob);
    return result;
}
}  // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Key generation and import

int32_t DeviceGenerateKeypair(kesta_drv_device *device, int32_t keyType, int32_t bits, const void *param,
                              int32_t usage, const char *label, kesta_drv_keypair **out)
{
    // The checks run in order: a null device, then missing arguments, then unsupported usage or
    // size. Only signature key pairs are generated.
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    if (!out || !label || !*label) return KESTA_PKI_E_ARGUMENT;
    if (usage != KESTA_PKI_USAGE_SIGNATURE || bits <= 0) return KESTA_PKI_FAIL;
    // For EC, param is two int32 words, the SM2 curve and 0. RSA takes no param and 1024 or 2048
    // bits.
    const auto *words = static_cast<const int32_t *>(param);
    if (keyType == KESTA_PKI_KEY_RSA) {
        if (param || (bits != 1024 && bits != 2048)) return KESTA_PKI_FAIL;
    } else if (keyType == KESTA_PKI_KEY_EC) {
        if (!words || words[0] != KESTA_PKI_CURVE_SM2 || words[1] != 0 || bits != 256) return KESTA_PKI_FAIL;
    } else {
        return KESTA_PKI_FAIL;
    }
    // DeviceLockDevice takes the token lock, and every path after it releases the lock through
    // unlock_token.
    if (device->no_application || DeviceLockDevice(device) != KESTA_PKI_OK) return KESTA_PKI_FAIL;
    HCONTAINER c = nullptr;
    int32_t rc = open_or_create_container(device, label, &c);
    if (rc != KESTA_PKI_OK) {
        unlock_token(device);
        return rc;
    }
    // raw receives either blob type from the generation call.
    unsigned char raw[sizeof(RSAPUBLICKEYBLOB)] = {};
    ULONG sar = keyType == KESTA_PKI_KEY_RSA
                    ? skf.SKF_GenRSAKeyPair(c, ULONG(bits), reinterpret_cast<RSAPUBLICKEYBLOB *>(raw))
                    : skf.SKF_GenECCKeyPair(c, SGD_SM2_1, reinterpret_cast<ECCPUBLICKEYBLOB *>(raw));
    kesta_drv_keypair *k = nullptr;
    if (sar != SAR_OK) {
        // The vendor code counts as not logged in only for RSA generation.
        rc = not_logged_in(sar, keyType == KESTA_PKI_KEY_RSA) ? KESTA_PKI_E_NOT_LOGGED_IN : KESTA_PKI_FAIL;
    } else {
        k = new_keypair(device, label, KESTA_PKI_USAGE_SIGNATURE, c, keyType, raw);
        // A new container goes into the container array together with its key pair.
        if (k && add_keypair(device, k, true, c)) {
            rc = KESTA_PKI_OK;
        } else {
            free_keypair(k);
            k = nullptr;
            rc = KESTA_PKI_FAIL;
        }
    }
    // On failure the container is closed and deleted by name, including an empty one that
    // open_or_create_container reopened.
    if (rc != KESTA_PKI_OK) {
        skf.SKF_CloseContainer(c);
        skf.SKF_DeleteContainer(device->app, const_cast<char *>(label));
    }
    unlock_token(device);
    // *out is written only when a key pair was recorded.
    if (k) *out = k;
    return rc;
}

int32_t DeviceImportKeypair(kesta_drv_device *device, const unsigned char *blob, int32_t blobLength, int32_t usage,
                            const char *label, kesta_drv_keypair **out)
{
    if (!device) return KESTA_PKI_E_NULL_HANDLE;
    // More than 8 bytes makes the magic comparison readable.
    if (!blob || blobLength <= 8) return KESTA_PKI_E_ARGUMENT;
    if (usage != KESTA_PKI_USAGE_ENCRYPTION) return KESTA_PKI_FAIL;
    if (!label || !*label || !out) return KESTA_PKI_E_ARGUMENT;
    // A plain "_KEYPAIR" blob is wrapped into an envelope under the token lock. The lock is
    // released before the recursive call, which takes it again. The recursion ends because the
    // envelope starts with "SCAENCKP".
    if (!std::memcmp(blob, "_KEYPAIR", 8)) {
        if (DeviceLockDevice(device) != KESTA_PKI_OK) return KESTA_PKI_FAIL;
        kesta_drv_keypair *s = find_signature_keypair(device, label);
        int32_t env_length = 0;
        unsigned char *env = s ? wrap_keypair_blob(s, blob, blobLength, &env_length) : nullptr;
        unlock_token(device);
        if (!env) return KESTA_PKI_FAIL;
        int32_t rc = DeviceImportKeypair(device, env, env_length, usage, label, out);
        kesta_free(env);
        return rc;
    }
    if (std::memcmp(blob, "SCAENCKP", 8)) return KESTA_PKI_FAIL;
    // The envelope must be version 1 with a full 20-byte header.
    if (blobLength < 20 || get_be32(blob + 8) != 1) return KESTA_PKI_FAIL;
    uint32_t key_type = get_be32(blob + 12), body = get_be32(blob + 16);
    // The body length must equal the bytes after the header exactly.
    if ((key_type != KESTA_PKI_KEY_RSA && key_type != KESTA_PKI_KEY_EC) || body == 0 ||
        body != uint32_t(blobLength - 20))
        return KESTA_PKI_FAIL;
    if (DeviceLockDevice(device) != KESTA_PKI_OK) return KESTA_PKI_FAIL;
    kesta_drv_keypair *s = find_signature_keypair(device, label);
    int32_t rc = KESTA_PKI_FAIL;
    // Without a signature key pair of this label and key type the result stays KESTA_PKI_FAIL.
    if (s && int32_t(key_type) == s->key_type) {
        rc = key_type == KESTA_PKI_KEY_RSA ? import_rsa_envelope(s, blob + 20, int32_t(body), out)
                                           : import_sm2_envelope(s, blob + 20, int32_t(body), out);
    }
    unlock_token(device);
    return rc;
}

}  // extern "C"
