// Cipher objects of the KestaPKICrypto interface. The caller gives data in
// pieces of any length; the driver gets whole blocks only. PKCS #7 padding is
// added and removed here, never by a driver. A cipher runs on the caller's
// device when it supports the id, else on the software device, else (CBC and
// CTR whose device entry permits it) on the device's ECB cipher with the
// chaining or the counter done here.
#include "cipher_objects.h"
#include "objects.h"
#include "../primitives/pkcs7_padding.h"

#include <cstring>

namespace {

using namespace kesta::devices;

constexpr int32_t kArea = 256;   // the largest block any cipher id may have
constexpr int32_t kSlack = 256;  // room a driver may ask for beyond its input

// What changes as data goes through. An update or final works on a copy and
// keeps it only when it succeeds, so a failed call leaves the object as it was.
struct Stream {
    unsigned char chain[kArea];    // running IV (CBC) or the next counter block (CTR)
    unsigned char pending[kArea];  // input not yet handed on
    int32_t pending_count;
    unsigned char held[kArea];     // last decrypted block, kept for the padding check
    int32_t held_count;
};

}  // namespace

struct kesta_pki_cipher {
    KESTA_PKI_DEVICE device;  // one reference, also when the cipher runs on the software device
    kesta_drv_cipher *object;
    int32_t on_software;
    int32_t encrypt;
    int32_t algorithm;
    int32_t mode;          // kDriverMode, kEmulatedCbc, kEmulatedCtr
    int32_t block;
    int32_t padding;       // KESTA_PKI_PADDING_*
    int32_t counter_bits;  // emulated CTR: how many low-order bits count
    unsigned char initial[kArea];  // emulated CTR: the counter block at creation
    Stream stream;
    int32_t key_length;
};

namespace {

// --- Output of one call ---------------------------------------------------------

// One buffer of library memory per call, sized once; freed (and so wiped)
// unless handed to the caller.
class Output {
public:
    ~Output() { KestaPKICryptoFreeMemory(data_); }
    bool reserve(int64_t size)
    {
        if (size < 1 || size > INT32_MAX) return false;
        data_ = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(int32_t(size)));
        capacity_ = int32_t(size);
        return data_ != nullptr;
    }
    unsigned char *end() { return data_ + length_; }
    unsigned char *data() { return data_; }
    int32_t room() const { return capacity_ - length_; }
    int32_t length() const { return length_; }
    void grow(int32_t n) { length_ += n; }
    void shrink_to(int32_t n) { length_ = n; }
    // p may point into this output's own bytes.
    void append(const unsigned char *p, int32_t n)
    {
        std::memmove(end(), p, size_t(n));
        length_ += n;
    }
    void give(unsigned char **out, int32_t *length)
    {
        *out = data_;
        *length = length_;
        data_ = nullptr;
    }

private:
    unsigned char *data_ = nullptr;
    int32_t capacity_ = 0;
    int32_t length_ = 0;
};

// Appends a block whose PKCS #7 padding is removed: 1, or 0 when it is bad.
int32_t append_unpadded(Output &out, const unsigned char *block, int32_t size)
{
    int32_t n = kesta::cipher::Pkcs7PaddingLength(block, size);
    if (n == 0) return KESTA_PKI_FAIL;
    out.append(block, size - n);
    return KESTA_PKI_OK;
}

// Fills a partial block up to size bytes, each holding the count added.
void pad(unsigned char *block, int32_t filled, int32_t size)
{
    std::memset(block + filled, size - filled, size_t(size - filled));
}

// --- The driver cipher ---------------------------------------------------------------

// Runs length bytes through the driver cipher into out (capacity bytes): 1
// when the driver gave back exactly length bytes, 0 for another length, or
// the driver's own result.
int32_t run_driver(const kesta_pki_cipher *c, const unsigned char *in, int32_t length, unsigned char *out,
                   int32_t capacity)
{
    auto update = ObjectFunctions(c->device, c->on_software).DeviceCipherUpdate;
    if (!update) return KESTA_PKI_E_NO_ENTRY_POINT;
    int32_t n = -1;
    int32_t rc = update(c->object, in, length, out, capacity, &n);
    if (rc != KESTA_PKI_OK) return rc;
    return n == length ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

// One block through the driver into a block of out.
int32_t run_block(const kesta_pki_cipher *c, const unsigned char *in, unsigned char *out)
{
    unsigned char buffer[kArea + kSlack];
    int32_t rc = run_driver(c, in, c->block, buffer, sizeof buffer);
    if (rc == KESTA_PKI_OK) std::memcpy(out, buffer, size_t(c->block));
    kesta_cleanse(buffer, sizeof buffer);
    return rc;
}

void xor_into(unsigned char *to, const unsigned char *from, int32_t length)
{
    for (int32_t i = 0; i < length; ++i) to[i] ^= from[i];
}

// --- Counter mode ----------------------------------------------------------------------

// Steps the low-order width bits of a big-endian counter block by one,
// leaving the bits above them as they are.
void IncrementCounter(unsigned char *counter, int32_t block, int32_t width)
{
    const int32_t whole = width / 8, bits = width % 8;
    for (int32_t i = block - 1; i >= block - whole; --i)
        if (++counter[i] != 0) return;
    if (bits) {
        unsigned char &partial = counter[block - whole - 1];
        const unsigned mask = (1u << bits) - 1;
        partial = static_cast<unsigned char>((partial & ~mask) | ((partial + 1u) & mask));
    }
}

// Takes the next counter block and steps the counter: 0 once the counter is
// back at its start, since the keystream would then repeat.
int32_t next_counter(const kesta_pki_cipher *c, Stream &s, unsigned char *to)
{
    std::memcpy(to, s.chain, size_t(c->block));
    IncrementCounter(s.chain, c->block, c->counter_bits);
    return std::memcmp(s.chain, c->initial, size_t(c->block)) ? KESTA_PKI_OK : KESTA_PKI_FAIL;
}

// XORs length bytes (whole blocks) with the keystream of as many counter
// blocks, encrypted by one driver call.
int32_t ctr_run(const kesta_pki_cipher *c, Stream &s, const unsigned char *in, int32_t length, Output &out)
{
    auto *counters = static_cast<unsigned char *>(KESTA_MALLOC(size_t(length)));
    auto *keystream = static_cast<unsigned char *>(KESTA_MALLOC(size_t(length) + kSlack));
    int32_t rc = counters && keystream ? KESTA_PKI_OK : KESTA_PKI_E_NO_MEMORY;
    for (int32_t at = 0; rc == KESTA_PKI_OK && at < length; at += c->block) rc = next_counter(c, s, counters + at);
    if (rc == KESTA_PKI_OK) rc = run_driver(c, counters, length, keystream, length + kSlack);
    if (rc == KESTA_PKI_OK) {
        xor_into(keystream, in, length);
        out.append(keystream, length);
    }
    kesta_free(counters);
    kesta_free(keystream);
    return rc;
}

// --- Cutting pieces into blocks ----------------------------------------------------------

// Hands the whole blocks of pending input and data to process: the pending
// block once completed, then the run of whole blocks in one go; the rest
// stays pending. With keep_last the input's last whole block also stays
// pending, for the final step to unpad.
template <class Process>
int32_t feed(Stream &s, int32_t block, bool keep_last, const unsigned char *data, int32_t length, Process process)
{
    const int64_t total = int64_t(s.pending_count) + length;
    if (keep_last ? total <= block : total < block) {
        std::memcpy(s.pending + s.pending_count, data, size_t(length));
        s.pending_count += length;
        return KESTA_PKI_OK;
    }
    if (s.pending_count > 0) {
        const int32_t take = block - s.pending_count;
        std::memcpy(s.pending + s.pending_count, data, size_t(take));
        data += take;
        length -= take;
        s.pending_count = 0;
        int32_t rc = process(s.pending, block);
        if (rc != KESTA_PKI_OK) return rc;
    }
    int32_t rest = length % block;
    if (keep_last && rest == 0 && length > 0) rest = block;
    const int32_t whole = length - rest;
    if (whole > 0) {
        int32_t rc = process(data, whole);
        if (rc != KESTA_PKI_OK) return rc;
    }
    std::memcpy(s.pending, data + whole, size_t(rest));
    s.pending_count = rest;
    return KESTA_PKI_OK;
}

// --- Updates -------------------------------------------------------------------------------

int32_t update_driver(const kesta_pki_cipher *c, Stream &s, const unsigned char *data, int32_t length, Output &out)
{
    if (c->block == 1) {
        int32_t rc = run_driver(c, data, length, out.data(), length);
        if (rc == KESTA_PKI_OK) out.grow(length);
        return rc;
    }
    // Decrypted output goes after room for the block held back last time.
    const int32_t held = c->encrypt ? 0 : s.held_count;
    out.grow(held);
    int32_t rc = feed(s, c->block, false, data, length, [&](const unsigned char *in, int32_t n) {
        int32_t r = run_driver(c, in, n, out.end(), out.room());
        if (r == KESTA_PKI_OK) out.grow(n);
        return r;
    });
    if (rc != KESTA_PKI_OK || c->encrypt) return rc;
    if (out.length() == held) {
        out.shrink_to(0);
        return KESTA_PKI_OK;
    }
    std::memcpy(out.data(), s.held, size_t(held));
    s.held_count = 0;
    if (c->padding == KESTA_PKI_PADDING_PKCS7) {
        out.shrink_to(out.length() - c->block);
        std::memcpy(s.held, out.end(), size_t(c->block));
        s.held_count = c->block;
    }
    return KESTA_PKI_OK;
}

// One CBC block into to: encryption XORs it into the chain and encrypts the
// chain; decryption decrypts it and XORs the chain, which becomes the
// ciphertext block.
int32_t cbc_block(const kesta_pki_cipher *c, Stream &s, const unsigned char *in, unsigned char *to)
{
    const int32_t b = c->block;
    if (c->encrypt) {
        xor_into(s.chain, in, b);
        int32_t rc = run_block(c, s.chain, to);
        if (rc == KESTA_PKI_OK) std::memcpy(s.chain, to, size_t(b));
        return rc;
    }
    int32_t rc = run_block(c, in, to);
    if (rc == KESTA_PKI_OK) {
        xor_into(to, s.chain, b);
        std::memcpy(s.chain, in, size_t(b));
    }
    return rc;
}

int32_t update_cbc(const kesta_pki_cipher *c, Stream &s, const unsigned char *data, int32_t length, Output &out)
{
    // Each block depends on the one before, so the driver sees one block per call.
    return feed(s, c->block, !c->encrypt, data, length, [&](const unsigned char *in, int32_t n) {
        for (int32_t at = 0; at < n; at += c->block) {
            int32_t rc = cbc_block(c, s, in + at, out.end());
            if (rc != KESTA_PKI_OK) return rc;
            out.grow(c->block);
        }
        return KESTA_PKI_OK;
    });
}

int32_t update_ctr(const kesta_pki_cipher *c, Stream &s, const unsigned char *data, int32_t length, Output &out)
{
    return feed(s, c->block, !c->encrypt, data, length,
                [&](const unsigned char *in, int32_t n) { return ctr_run(c, s, in, n, out); });
}

// --- Finals ---------------------------------------------------------------------------------

bool is_ctr_id(int32_t id)
{
    int32_t mode = 0;
    return kesta_crypto_cipher_ecbbase(id, &mode) >= 0 && mode == KESTA_CIPHER_MODE_CTR;
}

// The last block of counter-mode output: the pending bytes, filled with the
// padding count, through the keystream; all of it with padding, else only
// the pending bytes.
template <class Through>
int32_t ctr_last_block(const kesta_pki_cipher *c, Stream &s, Output &out, Through through)
{
    const int32_t b = c->block, p = s.pending_count;
    unsigned char block[kArea];
    std::memcpy(block, s.pending, size_t(p));
    pad(block, p, b);
    int32_t rc = through(block);
    if (rc == KESTA_PKI_OK) {
        if (c->padding == KESTA_PKI_PADDING_NONE) out.append(block, p);
        else if (c->encrypt) out.append(block, b);
        else rc = append_unpadded(out, block, b);
    }
    kesta_cleanse(block, sizeof block);
    return rc;
}

int32_t final_driver(const kesta_pki_cipher *c, Stream &s, Output &out)
{
    const int32_t b = c->block, p = s.pending_count;
    const bool pkcs7 = c->padding == KESTA_PKI_PADDING_PKCS7;
    if (b == 1) return KESTA_PKI_OK;
    auto through_driver = [&](unsigned char *block) { return run_block(c, block, block); };
    if (is_ctr_id(c->algorithm)) {
        if (c->encrypt) return !pkcs7 && p == 0 ? KESTA_PKI_OK : ctr_last_block(c, s, out, through_driver);
        // The held-back block and the pending bytes form the end of the plaintext.
        out.append(s.held, s.held_count);
        if (p > 0) {
            if (pkcs7) return KESTA_PKI_FAIL;
            return ctr_last_block(c, s, out, through_driver);
        }
        if (!pkcs7) return KESTA_PKI_OK;
        if (out.length() < b || out.length() % b) return KESTA_PKI_FAIL;
        out.shrink_to(out.length() - b);
        return append_unpadded(out, out.end(), b);
    }
    if (c->encrypt) {
        if (!pkcs7) return p == 0 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
        unsigned char block[kArea];
        std::memcpy(block, s.pending, size_t(p));
        pad(block, p, b);
        int32_t rc = run_block(c, block, out.end());
        if (rc == KESTA_PKI_OK) out.grow(b);
        kesta_cleanse(block, sizeof block);
        return rc;
    }
    if (p > 0) return KESTA_PKI_FAIL;
    if (!pkcs7) {
        // A block held back before the padding was switched off is plaintext too.
        out.append(s.held, s.held_count);
        return KESTA_PKI_OK;
    }
    if (s.held_count != b) return KESTA_PKI_FAIL;
    return append_unpadded(out, s.held, b);
}

int32_t final_cbc(const kesta_pki_cipher *c, Stream &s, Output &out)
{
    const int32_t b = c->block, p = s.pending_count;
    const bool pkcs7 = c->padding == KESTA_PKI_PADDING_PKCS7;
    if (c->encrypt) {
        if (!pkcs7) return p == 0 ? KESTA_PKI_OK : KESTA_PKI_FAIL;
        pad(s.pending, p, b);
    } else {
        if (p == 0) return pkcs7 ? KESTA_PKI_FAIL : KESTA_PKI_OK;
        if (p != b) return KESTA_PKI_FAIL;
    }
    int32_t rc = cbc_block(c, s, s.pending, out.end());
    if (rc != KESTA_PKI_OK) return rc;
    if (c->encrypt || !pkcs7) {
        out.grow(b);
        return KESTA_PKI_OK;
    }
    return append_unpadded(out, out.end(), b);
}

int32_t final_ctr(const kesta_pki_cipher *c, Stream &s, Output &out)
{
    const bool pkcs7 = c->padding == KESTA_PKI_PADDING_PKCS7;
    if (!pkcs7 && s.pending_count == 0) return KESTA_PKI_OK;
    if (pkcs7 && !c->encrypt && s.pending_count != c->block) return KESTA_PKI_FAIL;
    // The counter steps past the block used here as well, as a driver's own
    // counter mode does: an object that goes on after its final must not
    // use that keystream block a second time.
    return ctr_last_block(c, s, out, [&](unsigned char *block) {
        unsigned char counter[kArea];
        int32_t rc = next_counter(c, s, counter);
        if (rc == KESTA_PKI_OK) rc = run_block(c, counter, counter);
        if (rc == KESTA_PKI_OK) xor_into(block, counter, c->block);
        kesta_cleanse(counter, sizeof counter);
        return rc;
    });
}

// --- Making objects ----------------------------------------------------------------------------

KESTA_PKI_CIPHER make_handle(int32_t mode, KESTA_PKI_DEVICE device, kesta_drv_cipher *object, int32_t on_software,
                             int32_t block, const void *parameter, int32_t cipher_id, int32_t key_length,
                             int32_t encrypt)
{
    if (!device || !object || block < 1 || block > kArea) return nullptr;
    if (mode != kDriverMode && !parameter) return nullptr;
    int32_t counter_bits = 0;
    if (mode == kEmulatedCtr) {
        counter_bits = static_cast<const kesta_pki_ctr_param *>(parameter)->counter_bits;
        if (counter_bits < 1 || counter_bits > 8 * block) return nullptr;
    }
    auto *c = static_cast<KESTA_PKI_CIPHER>(KESTA_MALLOC(sizeof(kesta_pki_cipher)));
    if (!c) return nullptr;
    std::memset(c, 0, sizeof *c);
    c->device = KestaPKICryptoDupDevice(device);
    c->object = object;
    c->on_software = on_software;
    c->encrypt = encrypt ? 1 : 0;
    c->algorithm = cipher_id;
    c->mode = mode;
    c->block = block;
    c->padding = KESTA_PKI_PADDING_NONE;
    c->counter_bits = counter_bits;
    c->key_length = key_length;
    if (mode == kEmulatedCbc) std::memcpy(c->stream.chain, parameter, size_t(block));
    if (mode == kEmulatedCtr) {
        std::memcpy(c->stream.chain, static_cast<const kesta_pki_ctr_param *>(parameter)->counter, size_t(block));
        std::memcpy(c->initial, c->stream.chain, size_t(block));
    }
    return c;
}

// The handle, or NULL with the driver cipher given back.
KESTA_PKI_CIPHER wrap(const kesta_device_functions &f, int32_t mode, KESTA_PKI_DEVICE device,
                      kesta_drv_cipher *object, int32_t on_software, int32_t block, const void *parameter,
                      int32_t cipher_id, int32_t key_length, int32_t encrypt)
{
    if (!object) return nullptr;
    KESTA_PKI_CIPHER c =
        make_handle(mode, device, object, on_software, block, parameter, cipher_id, key_length, encrypt);
    if (!c) ReleaseDriverCipher(f, object);
    return c;
}

// The device's own cipher, after one log-in when a token that must log in refuses.
kesta_drv_cipher *new_device_cipher(KESTA_PKI_DEVICE device, int32_t encrypt, int32_t cipher_id,
                                    const unsigned char *key, int32_t key_length, const void *parameter)
{
    auto make = device->driver->fn.DeviceNewCipher;
    if (!make) return nullptr;
    kesta_drv_cipher *object = make(device->device, encrypt, cipher_id, key, key_length, parameter);
    if (!object && LoggedInForRetry(device))
        object = make(device->device, encrypt, cipher_id, key, key_length, parameter);
    return object;
}

}  // namespace

namespace kesta::devices {

KESTA_PKI_CIPHER NewCipherHandle(int32_t mode, KESTA_PKI_DEVICE device, kesta_drv_cipher *cipher, int32_t block,
                                 const void *parameter, int32_t cipher_id, int32_t key_length, int32_t encrypt)
{
    return make_handle(mode, device, cipher, 0, block, parameter, cipher_id, key_length, encrypt);
}

void ReleaseDriverCipher(const kesta_device_functions &f, kesta_drv_cipher *cipher)
{
    if (cipher && f.DeviceFreeCipher) f.DeviceFreeCipher(cipher);
}

int32_t CipherKeyLength(KESTA_PKI_CIPHER cipher) { return cipher ? cipher->key_length : -1; }

}  // namespace kesta::devices

extern "C" {

KESTA_EXPORT KESTA_PKI_CIPHER KestaPKICryptoNewCipher(KESTA_PKI_DEVICE device, int32_t encrypt, int32_t cipherId,
                                                      const unsigned char *key, int32_t keyLength,
                                                      const void *parameter)
{
    if (!device || !KeyLengthFits(key, keyLength)) return nullptr;
    const int32_t block = kesta_crypto_cipher_blocksize(cipherId);
    if (block < 1) return nullptr;
    const int32_t bits = keyLength * 8;
    const int32_t operation = encrypt ? KESTA_PKI_OP_ENCRYPT : KESTA_PKI_OP_DECRYPT;
    if (IsAlgorithmSupported(device, cipherId, bits, operation, parameter)) {
        kesta_drv_cipher *object = new_device_cipher(device, encrypt, cipherId, key, keyLength, parameter);
        return wrap(device->driver->fn, kDriverMode, device, object, 0, block, parameter, cipherId, keyLength,
                    encrypt);
    }
    KESTA_PKI_DEVICE soft = KestaPKICryptoGetPseudoDevice();
    if (soft && IsAlgorithmSupported(soft, cipherId, bits, operation, parameter)) {
        const kesta_device_functions &f = software_driver.fn;
        kesta_drv_cipher *object =
            f.DeviceNewCipher ? f.DeviceNewCipher(soft->device, encrypt, cipherId, key, keyLength, parameter) : nullptr;
        return wrap(f, kDriverMode, device, object, 1, block, parameter, cipherId, keyLength, encrypt);
    }
    // Neither runs the mode: the library chains over the device's ECB cipher
    // when the device's entry allows it. Counter mode always encrypts the counter.
    int32_t mode = 0;
    const int32_t base = kesta_crypto_cipher_ecbbase(cipherId, &mode);
    if (base < 0) return nullptr;
    if (mode == kEmulatedCbc ? !device->ecb2cbc : !device->ecb2ctr) return nullptr;
    const int32_t ecb_encrypt = mode == kEmulatedCtr ? 1 : (encrypt ? 1 : 0);
    if (!IsAlgorithmSupported(device, base, bits, ecb_encrypt ? KESTA_PKI_OP_ENCRYPT : KESTA_PKI_OP_DECRYPT,
                              parameter))
        return nullptr;
    kesta_drv_cipher *object = new_device_cipher(device, ecb_encrypt, base, key, keyLength, nullptr);
    return wrap(device->driver->fn, mode, device, object, 0, block, parameter, cipherId, keyLength, encrypt);
}

KESTA_EXPORT int32_t KestaPKICryptoCipherUpdate(KESTA_PKI_CIPHER cipher, const unsigned char *data, int32_t length,
                                                unsigned char **out, int32_t *outLength)
{
    if (!cipher) return KESTA_PKI_E_NULL_HANDLE;
    if (length < 0 || !out || !outLength) return KESTA_PKI_E_ARGUMENT;
    *out = nullptr;
    Output result;
    if (length > 0 && !data) return KESTA_PKI_E_ARGUMENT;
    const Stream &now = cipher->stream;
    if (!result.reserve(int64_t(now.held_count) + now.pending_count + length + cipher->block + kSlack))
        return KESTA_PKI_E_NO_MEMORY;
    int32_t rc = KESTA_PKI_OK;
    Stream next = now;
    if (length > 0) {
        switch (cipher->mode) {
        case kEmulatedCbc: rc = update_cbc(cipher, next, data, length, result); break;
        case kEmulatedCtr: rc = update_ctr(cipher, next, data, length, result); break;
        default: rc = update_driver(cipher, next, data, length, result); break;
        }
    }
    if (rc == KESTA_PKI_OK) {
        cipher->stream = next;
        result.give(out, outLength);
    }
    kesta_cleanse(&next, sizeof next);
    return rc;
}

KESTA_EXPORT int32_t KestaPKICryptoCipherFinal(KESTA_PKI_CIPHER cipher, unsigned char **out, int32_t *outLength)
{
    if (!cipher) return KESTA_PKI_E_NULL_HANDLE;
    if (!out || !outLength) return KESTA_PKI_E_ARGUMENT;
    *out = nullptr;
    Output result;
    if (!result.reserve(3 * int64_t(cipher->block))) return KESTA_PKI_E_NO_MEMORY;
    Stream next = cipher->stream;
    int32_t rc;
    switch (cipher->mode) {
    case kEmulatedCbc: rc = final_cbc(cipher, next, result); break;
    case kEmulatedCtr: rc = final_ctr(cipher, next, result); break;
    default: rc = final_driver(cipher, next, result); break;
    }
    if (rc == KESTA_PKI_OK) {
        next.pending_count = 0;
        next.held_count = 0;
        cipher->stream = next;
        result.give(out, outLength);
    }
    kesta_cleanse(&next, sizeof next);
    return rc;
}

KESTA_EXPORT int32_t KestaPKICryptoFreeCipher(KESTA_PKI_CIPHER cipher)
{
    if (!cipher) return KESTA_PKI_OK;
    ReleaseDriverCipher(ObjectFunctions(cipher->device, cipher->on_software), cipher->object);
    KestaPKICryptoFreeDevice(cipher->device);
    kesta_free(cipher);
    return KESTA_PKI_OK;
}

KESTA_EXPORT int32_t KestaPKICryptoCipherSetPadding(KESTA_PKI_CIPHER cipher, int32_t padding)
{
    if (!cipher) return KESTA_PKI_E_NULL_HANDLE;
    if (padding != KESTA_PKI_PADDING_NONE && padding != KESTA_PKI_PADDING_PKCS7) return KESTA_PKI_E_ARGUMENT;
    cipher->padding = padding;
    return KESTA_PKI_OK;
}

KESTA_EXPORT int32_t KestaPKICryptoGetCipherAlgorithm(KESTA_PKI_CIPHER cipher)
{
    return cipher ? cipher->algorithm : -1;
}

KESTA_EXPORT KESTA_PKI_DEVICE KestaPKICryptoGetDeviceHandleFromCipher(KESTA_PKI_CIPHER cipher)
{
    return cipher ? KestaPKICryptoDupDevice(cipher->device) : nullptr;
}

KESTA_EXPORT KESTA_PKI_CIPHER KestaPKICryptoGetCipherHandle(int32_t encrypt, int32_t cipherId,
                                                            const unsigned char *key, int32_t keyLength,
                                                            const void *parameter)
{
    if (keyLength < 0 || keyLength > INT32_MAX / 8) return nullptr;
    const int32_t operation = encrypt ? KESTA_PKI_OP_ENCRYPT : KESTA_PKI_OP_DECRYPT;
    return FirstSupporting(cipherId, keyLength * 8, operation, parameter, [=](KESTA_PKI_DEVICE device) {
        return KestaPKICryptoNewCipher(device, encrypt, cipherId, key, keyLength, parameter);
    });
}

}  // extern "C"
