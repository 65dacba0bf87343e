// A GM/T 0016 token library whose tokens are folders (README.md beside this
// file). Every call runs under one process-wide mutex; handles are numbers
// looked up in a table, so a stale or foreign handle gives
// SAR_INVALIDHANDLEERR instead of a crash, and a token whose folder went away
// (or was replaced) since it was connected gives SAR_DEVICE_REMOVED.
#define DEVAPI __attribute__((visibility("default")))
#include <gmt0016/skfapi.h>

#include "skf_crypto.h"
#include "skf_store.h"
#include "file_lock.h"
#include "malformed.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <sys/stat.h>

using namespace skfsim;

namespace {

// Defaults of a token's device.conf.
constexpr ULONG kSymCap = SGD_SM1_ECB | SGD_SM1_CBC | SGD_SSF33_ECB | SGD_SSF33_CBC | SGD_SMS4_ECB | SGD_SMS4_CBC;
constexpr ULONG kAsymCap = SGD_RSA | SGD_SM2_1 | SGD_SM2_3;
constexpr ULONG kHashCap = SGD_SM3 | SGD_SHA1 | SGD_SHA256;
// Default maximum bytes per cipher update, hash update or random request, overridden by
// device.conf max_buffer.
constexpr ULONG kMaxBuffer = 1024;
// Default largest SM2 cipher length accepted for private-key decryption, overridden by
// max_ecc_buffer.
constexpr ULONG kMaxEccBuffer = 256;
// Default containers per application, overridden by max_containers.
constexpr ULONG kMaxContainers = 8;
// PINs are checked as 1 to 64 bytes before a NUL; a longer string is read only up to 65 bytes.
constexpr size_t kMaxPin = 64;

// A common base with a virtual destructor, so one table holds every handle kind and get<T> can
// tell them apart with dynamic_pointer_cast.
struct Obj {
    virtual ~Obj() = default;
};

// One connection to a token folder; every App, Key and Hash made through it shares it and checks
// it again on each call.
struct Device : Obj {
    std::string name, dir;
    std::string id;   // device.conf's token_id when connected
    std::string key;  // folder, inode and id: names one insertion of the token
    // Identity of the folder when connected; check() compares them to notice a folder that was
    // removed or replaced.
    dev_t devno = 0;
    ino_t ino = 0;
    // Cleared by SKF_DisConnectDev, so objects still holding the device report an invalid handle.
    bool connected = true;
    // Set by SKF_GenRandom and used up by the next SKF_DevAuth.
    Bytes last_random;
    // Set only by a successful SKF_DevAuth. It gates creating and deleting applications and
    // changing the authentication key, and lasts as long as this connection.
    bool authenticated = false;
};

// An opened application: its name and its folder under the device's apps directory.
struct App : Obj {
    std::shared_ptr<Device> dev;
    std::string name, dir;
};

// A container: its name and its folder, holding the key and certificate files.
struct Container : Obj {
    std::shared_ptr<App> app;
    std::string name, dir;
};

// A session key: 16 raw bytes with the SGD algorithm id they were made for. The bytes are wiped
// when the last reference goes.
struct Key : Obj {
    std::shared_ptr<Device> dev;
    ULONG alg = 0;
    unsigned char key[16] = {};
    CipherCtx ctx;  // set between Init and Final
    bool encrypt = false;
    // Whether PKCS padding was chosen at Init, so a failed final decryption can be told apart as a
    // padding error.
    bool padding = false;
    ~Key() override { OPENSSL_cleanse(key, sizeof key); }
};

// A digest in progress. size is the digest length, used to answer length queries before the digest
// is finished.
struct Hash : Obj {
    std::shared_ptr<Device> dev;
    MdCtx md;  // null once finished
    size_t size = 0;
};

// Held by every exported call for its whole length; SKF_LockDev is the only one that gives it up
// while waiting.
std::mutex g_mu;
// Woken when a device lock is released, so waiting SKF_LockDev calls try again at once.
std::condition_variable g_lock_cv;
// Maps handle numbers to objects. A handle stays valid until its close call erases it, even if its
// parent was closed, since children hold shared pointers.
std::map<uintptr_t, std::shared_ptr<Obj>> g_handles;
// Handles start at 0x5100 and step by 0x10 (0x5100, 0x5110, and so on), so numbers are not reused
// within a process.
uintptr_t g_next = 0x5100;
// Log-in state per application of a token insertion: bit 1 user, bit 2 admin.
std::map<std::string, unsigned> g_login;
// SKF_LockDev: the connection of this process that holds a token, how often
// it took it, and the flock on the token's ".devlock" file that keeps every
// other process out while it is held.
struct DevLock {
    uintptr_t owner = 0;
    unsigned depth = 0;
    std::unique_ptr<kesta_sim::FileLock> file;
};
// Keyed by Device::key, so separate connections to the same insertion of a token contend for one
// lock.
std::map<std::string, DevLock> g_locks;

// Issues the next handle number and stores the object under it.
HANDLE put(std::shared_ptr<Obj> o)
{
    uintptr_t h = g_next;
    g_next += 0x10;
    g_handles[h] = std::move(o);
    return reinterpret_cast<HANDLE>(h);
}

// Null for unknown numbers and for handles of another kind, so passing a hash handle where a key
// is expected fails cleanly.
template <class T> std::shared_ptr<T> get(HANDLE h)
{
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(h));
    return it == g_handles.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
}

std::string dev_dir(const std::string &name)
{
    return tokens_root() + "/" + encode_name(name);
}

std::string conf_path(const Device &d)
{
    return d.dir + "/device.conf";
}

// SAR_OK only while this connection is open, the folder has the same device and inode, and, when
// an id was read at connect time, device.conf still holds that id.
ULONG check(const Device &d)
{
    if (!d.connected) return SAR_INVALIDHANDLEERR;
    struct stat st;
    if (stat(d.dir.c_str(), &st) != 0 || st.st_ino != d.ino || st.st_dev != d.devno) return SAR_DEVICE_REMOVED;
    // A new folder may get the inode of a deleted one; the id tells them apart.
    if (!d.id.empty()) {
        auto conf = read_conf(d.dir + "/device.conf");
        if (!conf || conf_str(*conf, "token_id") != d.id) return SAR_DEVICE_REMOVED;
    }
    return SAR_OK;
}

// A file operation failed: the token was pulled meanwhile, or the folder is damaged.
ULONG io_error(const Device &d)
{
    // A failed file operation is reported as removal when the token is gone, and as SAR_FILEERR
    // only when it is still there.
    ULONG rc = check(d);
    return rc != SAR_OK ? rc : SAR_FILEERR;
}

Conf device_conf(const Device &d)
{
    // A missing or unreadable device.conf gives an empty map, so every setting falls back to its
    // default.
    return read_conf(conf_path(d)).value_or(Conf{});
}

// Checks the device first, then the application's app.conf, whose presence defines the
// application.
ULONG check(const App &a)
{
    ULONG rc = check(*a.dev);
    if (rc != SAR_OK) return rc;
    struct stat st;
    return stat((a.dir + "/app.conf").c_str(), &st) == 0 ? SAR_OK : SAR_APPLICATION_NOT_EXISTS;
}

// A container exists while its folder does; a deleted one gives an invalid handle.
ULONG check(const Container &c)
{
    ULONG rc = check(*c.app);
    if (rc != SAR_OK) return rc;
    struct stat st;
    return stat(c.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

// Session keys and hashes last while their token does.
ULONG check(const Key &k)
{
    return check(*k.dev);
}

ULONG check(const Hash &h)
{
    return check(*h.dev);
}

// Looks a handle up and checks that what it stands for is still there.
template <class T> ULONG open_handle(HANDLE h, std::shared_ptr<T> &out)
{
    out = get<T>(h);
    return out ? check(*out) : SAR_INVALIDHANDLEERR;
}

// Built from the insertion key, so logins survive reconnecting to the same insertion but not a
// replaced token folder.
std::string login_key(const App &a)
{
    return a.dev->key + "/" + a.name;
}

bool user_logged_in(const App &a)
{
    auto it = g_login.find(login_key(a));
    return it != g_login.end() && (it->second & 1);
}

bool admin_logged_in(const App &a)
{
    auto it = g_login.find(login_key(a));
    return it != g_login.end() && (it->second & 2);
}

// Anyone-rights pass without a login; otherwise the matching user or admin login bit must be set
// for this application.
bool has_rights(const App &a, ULONG rights)
{
    if ((rights & SECURE_ANYONE_ACCOUNT) == SECURE_ANYONE_ACCOUNT) return true;
    if ((rights & SECURE_USER_ACCOUNT) && user_logged_in(a)) return true;
    if ((rights & SECURE_ADM_ACCOUNT) && admin_logged_in(a)) return true;
    return false;
}

// Names must be 1 to max bytes. strnlen stops at max+1, so overlong input is never scanned to its
// end.
bool valid_name(const char *name, size_t max)
{
    if (!name) return false;
    size_t n = strnlen(name, max + 1);
    return n >= 1 && n <= max;
}

// Output convention of the standard: a null buffer asks for the length, a
// short one gives SAR_BUFFER_TOO_SMALL with the length.
// The answer goes through the test switch for malformed answers (function:
// the exported function answering).
ULONG put_out_of(const char *function, const unsigned char *data, size_t n, BYTE *out, ULONG *len)
{
    // Only the length pointer is required; a null buffer is a length query.
    if (!len) return SAR_INVALIDPARAMERR;
    // The caller's original capacity, which spoil_answer is given so it knows how much room the
    // caller had.
    ULONG capacity = *len;
    // A short buffer gets back the needed length and no data; for example 64 bytes wanted with
    // *len 32 leaves *len at 64.
    if (out && *len < n) {
        *len = static_cast<ULONG>(n);
        return SAR_BUFFER_TOO_SMALL;
    }
    if (out && n) std::memcpy(out, data, n);
    *len = static_cast<ULONG>(n);
    // spoil_answer is also reached for length queries, where out is null.
    kesta_sim::spoil_answer(function, out, capacity, len);
    return SAR_OK;
}

ULONG put_out_of(const char *function, const Bytes &b, BYTE *out, ULONG *len)
{
    return put_out_of(function, b.data(), b.size(), out, len);
}
#define put_out(...) put_out_of(__func__, __VA_ARGS__)

// A list of names, each ended by a zero byte, the list by another.
ULONG put_list_of(const char *function, const std::vector<std::string> &names, LPSTR out, ULONG *size)
{
    if (!size) return SAR_INVALIDPARAMERR;
    std::string s;
    // Names {"a","bc"} give "a\0bc\0" and then a final "\0", 6 bytes in all.
    for (const auto &n : names) s.append(n).push_back('\0');
    if (!s.empty()) s.push_back('\0');
    // An empty list is 0 bytes long, but up to two zero bytes are still written so a caller
    // scanning the buffer sees an empty list.
    if (out && s.empty() && *size > 0) std::memset(out, 0, *size < 2 ? *size : 2);
    return put_out_of(function, reinterpret_cast<const unsigned char *>(s.data()), s.size(),
                      reinterpret_cast<BYTE *>(out), size);
}
#define put_list(...) put_list_of(__func__, __VA_ARGS__)

ULONG max_buffer(const Device &d)
{
    // Reads device.conf on each call, so a test can change the limit while a token is connected.
    return conf_u32(device_conf(d), "max_buffer", kMaxBuffer);
}

// Keys and certificates of a container: sign.pem / enc.pem, sign.cer / enc.cer.
std::string key_path(const Container &c, bool sign)
{
    return c.dir + (sign ? "/sign.pem" : "/enc.pem");
}

std::string cert_path(const Container &c, bool sign)
{
    return c.dir + (sign ? "/sign.cer" : "/enc.cer");
}

Pkey load_key(const Container &c, bool sign)
{
    Bytes pem;
    if (!read_file(key_path(c, sign), pem)) return nullptr;
    Pkey k = load_private_pem(pem);
    OPENSSL_cleanse(pem.data(), pem.size());
    return k;
}

ULONG container_type(const Container &c)
{
    // The signature key is tried before the encryption key, so the first key found decides the
    // type; no key gives an empty container.
    for (bool sign : {true, false}) {
        Pkey k = load_key(c, sign);
        if (is_rsa(k.get())) return CONTAINER_TYPE_RSA;
        if (is_sm2(k.get())) return CONTAINER_TYPE_ECC;
    }
    return CONTAINER_TYPE_EMPTY;
}

ULONG store_key(const Container &c, bool sign, EVP_PKEY *k)
{
    Bytes pem = save_private_pem(k);
    // The PEM is wiped from memory whether or not it was written.
    bool ok = !pem.empty() && write_file(key_path(c, sign), pem);
    OPENSSL_cleanse(pem.data(), pem.size());
    if (!ok) return io_error(*c.app->dev);
    // A certificate belongs to the key it was made for.
    ::unlink(cert_path(c, sign).c_str());
    return SAR_OK;
}

// Resolves a container handle for an operation with its private key.
ULONG private_op(HCONTAINER h, std::shared_ptr<Container> &c)
{
    ULONG rc = open_handle(h, c);
    if (rc != SAR_OK) return rc;
    // Every private-key operation needs the user PIN of the container's application to have been
    // verified for this insertion.
    return user_logged_in(*c->app) ? SAR_OK : SAR_USER_NOT_LOGGED_IN;
}

// --- PINs --------------------------------------------------------------------

const char *pin_prefix(ULONG type)
{
    // Any type other than ADMIN_TYPE maps to "user"; callers check the type before this.
    return type == ADMIN_TYPE ? "admin" : "user";
}

// PINs are kept in app.conf as hexadecimal ("<who>_pin_hex"), so that every
// byte string the standard allows (any bytes but NUL, up to kMaxPin) reads
// back exactly: the file's lines are split and trimmed. A plain "<who>_pin"
// (as tests and people write it) is read as it stands.
std::string stored_pin(const Conf &conf, const std::string &who)
{
    std::string hex = conf_str(conf, who + "_pin_hex");
    // An empty or missing hex entry falls back to the plain key.
    if (hex.empty()) return conf_str(conf, who + "_pin");
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string pin;
    // Pairs of hex digits decode to bytes: "313233" gives the three bytes 0x31, 0x32, 0x33. Upper
    // and lower case digits are both accepted.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        // A 00 byte cannot appear in a NUL-ended PIN, so a 00 pair marks the entry as damaged,
        // like a non-hex digit.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
            pin.clear();  // a damaged entry matches no PIN
            break;
        }
        pin.push_back(static_cast<char>(hi << 4 | lo));
    }
    // An odd digit count also leaves the PIN empty, and an empty stored PIN never matches, because
    // check_pin refuses empty input.
    if (hex.size() % 2) pin.clear();
    OPENSSL_cleanse(hex.data(), hex.size());
    return pin;
}

void store_pin(Conf &conf, const std::string &who, const char *pin)
{
    // Writes lower-case hex, which stored_pin reads back byte for byte.
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const char *c = pin; *c; ++c) {
        hex += digits[static_cast<unsigned char>(*c) >> 4];
        hex += digits[static_cast<unsigned char>(*c) & 15];
    }
    // The plain entry is dropped so the new hex value is the only one read.
    conf.erase(who + "_pin");
    conf[who + "_pin_hex"] = hex;
}

// Checks a PIN against the application's file, counting tries down; a
// locking wrong try gives SAR_PIN_INCORRECT with 0 left, later tries
// SAR_PIN_LOCKED.
ULONG check_pin(const App &a, Conf &conf, ULONG type, const char *pin, ULONG *retry)
{
    std::string p = pin_prefix(type);
    ULONG max = conf_u32(conf, p + "_max", 10);
    // Tries default to 10, and the remaining count to the maximum, when app.conf lacks them.
    ULONG remain = conf_u32(conf, p + "_remain", max);
    if (remain == 0) {
        if (retry) *retry = 0;
        return SAR_PIN_LOCKED;
    }
    // A PIN of the wrong length is refused after the lock check and before comparison, so it costs
    // no try.
    size_t n = strnlen(pin, kMaxPin + 1);
    if (n == 0 || n > kMaxPin) return SAR_PIN_LEN_RANGE;
    std::string want = stored_pin(conf, p);
    // CRYPTO_memcmp compares without stopping early; the lengths must match first.
    bool ok = want.size() == n && CRYPTO_memcmp(want.data(), pin, n) == 0;
    OPENSSL_cleanse(want.data(), want.size());
    // A right PIN restores the full count and a wrong one takes one off. With one try left, a
    // wrong PIN writes 0 and returns SAR_PIN_INCORRECT, and the next call returns SAR_PIN_LOCKED.
    remain = ok ? max : remain - 1;
    conf[p + "_remain"] = std::to_string(remain);
    // The count is written back before answering, so a failed write reports an error and no login
    // is granted.
    if (!write_conf(a.dir + "/app.conf", conf)) return io_error(*a.dev);
    if (retry) *retry = remain;
    return ok ? SAR_OK : SAR_PIN_INCORRECT;
}

// --- symmetric ciphers -------------------------------------------------------

bool sym_allowed(const Device &d, ULONG alg)
{
    // The algorithm needs a libcrypto mapping, and every bit of its id must be in the token's
    // configured symmetric capability.
    return block_cipher(alg) && (conf_u32(device_conf(d), "alg_sym_cap", kSymCap) & alg) == alg;
}

// Copies exactly 16 key bytes and ties the key to the device, so the key stops working when the
// device is pulled.
ULONG new_key(const std::shared_ptr<Device> &dev, ULONG alg, const unsigned char *key, HANDLE *ph)
{
    auto k = std::make_shared<Key>();
    k->dev = dev;
    k->alg = alg;
    std::memcpy(k->key, key, 16);
    *ph = put(k);
    return SAR_OK;
}

ULONG cipher_init(HANDLE h, const BLOCKCIPHERPARAM &param, bool encrypt)
{
    std::shared_ptr<Key> k;
    ULONG rc = open_handle(h, k);
    if (rc != SAR_OK) return rc;
    // PaddingType 0 means none and 1 means PKCS; any other value, or an IV longer than the field,
    // is refused.
    if (param.PaddingType > 1 || param.IVLen > MAX_IV_LEN) return SAR_INVALIDPARAMERR;
    // CBC needs a full 16-byte IV; ECB ignores the IV.
    if (is_cbc(k->alg) && param.IVLen != 16) return SAR_INVALIDPARAMERR;
    unsigned char key[16];
    // The derived key is wiped as soon as the context holds it.
    if (!cipher_key(k->alg, k->key, key)) return SAR_FAIL;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    bool ok = ctx && EVP_CipherInit_ex(ctx.get(), block_cipher(k->alg), nullptr, key,
                                       is_cbc(k->alg) ? param.IV : nullptr, encrypt ? 1 : 0) &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), static_cast<int>(param.PaddingType));
    OPENSSL_cleanse(key, sizeof key);
    if (!ok) return SAR_FAIL;
    // A repeated Init replaces any operation in progress, so Init can restart a key.
    k->ctx = std::move(ctx);
    k->encrypt = encrypt;
    k->padding = param.PaddingType == 1;
    return SAR_OK;
}

// One step of a cipher: update (with input), final (without), or both. The
// work is done on a copy of the context that replaces it only when the
// caller's buffer took the output, so a length query or a short buffer
// leaves the operation where it was.
ULONG cipher_step(const char *function, HANDLE h, bool encrypt, const BYTE *in, ULONG inlen, bool update, bool final,
                  BYTE *out, ULONG *outlen)
{
    std::shared_ptr<Key> k;
    ULONG rc = open_handle(h, k);
    if (rc != SAR_OK) return rc;
    // A null input with a non-zero length is refused; a null input with zero length is allowed.
    if (!outlen || (update && inlen && !in)) return SAR_INVALIDPARAMERR;
    // Init in the other direction, or no Init, gives SAR_NOTINITIALIZEERR, since the context's
    // direction was fixed at Init.
    if (!k->ctx || k->encrypt != encrypt) return SAR_NOTINITIALIZEERR;
    // Only update steps are limited to max_buffer.
    if (update && inlen > max_buffer(*k->dev)) return SAR_INDATALENERR;
    CipherCtx work(EVP_CIPHER_CTX_new());
    if (!work || !EVP_CIPHER_CTX_copy(work.get(), k->ctx.get())) return SAR_FAIL;
    // Room for the input plus one block carried over from earlier updates and one final block; 32
    // bytes covers both for 16-byte blocks.
    Bytes buf(static_cast<size_t>(inlen) + 32);
    int n = 0, m = 0;
    if (update && inlen && !EVP_CipherUpdate(work.get(), buf.data(), &n, in, static_cast<int>(inlen)))
        return SAR_FAIL;
    // For example, ECB without padding holding 4 leftover bytes fails here with SAR_INDATALENERR;
    // decryption with padding fails with SAR_DECRYPTPADERR instead.
    if (final && !EVP_CipherFinal_ex(work.get(), buf.data() + n, &m)) {
        if (!encrypt && k->padding) return SAR_DECRYPTPADERR;
        return SAR_INDATALENERR;  // not whole blocks without padding
    }
    // The length reported is the exact output, not an upper bound: a 20-byte ECB update without
    // padding answers 16, and keeps 4 bytes in the copy.
    buf.resize(static_cast<size_t>(n + m));
    rc = put_out_of(function, buf, out, outlen);
    OPENSSL_cleanse(buf.data(), buf.size());
    // A length query or short buffer returns here, leaving the stored context untouched.
    if (rc != SAR_OK || !out) return rc;
    if (final)
        k->ctx.reset();
    else
        k->ctx = std::move(work);
    return SAR_OK;
}

// --- hashes ------------------------------------------------------------------

const EVP_MD *digest_of(ULONG alg)
{
    switch (alg) {
    case SGD_SM3: return EVP_sm3();
    case SGD_SHA1: return EVP_sha1();
    case SGD_SHA256: return EVP_sha256();
    default: return nullptr;
    }
}

// Finishes a hash into the caller's buffer; a length query or short buffer reports the digest size
// without finishing.
ULONG hash_final(const char *function, Hash &h, BYTE *out, ULONG *len)
{
    if (!len) return SAR_INVALIDPARAMERR;
    if (!h.md) return SAR_NOTINITIALIZEERR;
    // The null data pointer is never read: a null buffer or a short one copies nothing.
    if (!out || *len < h.size) return put_out_of(function, nullptr, h.size, out, len);
    ULONG capacity = *len;
    unsigned int n = 0;
    if (!EVP_DigestFinal_ex(h.md.get(), out, &n)) return SAR_HASHERR;
    // Once finished, the hash handle answers SAR_NOTINITIALIZEERR to further updates and finals.
    h.md.reset();
    *len = n;
    kesta_sim::spoil_answer(function, out, capacity, len);
    return SAR_OK;
}

}  // namespace

// --- devices -----------------------------------------------------------------

ULONG DEVAPI SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG *pulSize)
{
    (void)bPresent;  // a simulated token is known only while present
    std::lock_guard<std::mutex> lock(g_mu);
    std::vector<std::string> names;
    // A folder under the tokens root counts as a token only while it holds device.conf.
    for (const auto &n : list_names(tokens_root(), true)) {
        struct stat st;
        if (stat((dev_dir(n) + "/device.conf").c_str(), &st) == 0) names.push_back(n);
    }
    return put_list(names, szNameList, pulSize);
}

ULONG DEVAPI SKF_ConnectDev(LPSTR szName, DEVHANDLE *phDev)
{
    // Connecting checks only that the token folder and its device.conf exist; no PIN or
    // authentication is needed.
    if (!szName || !phDev) return SAR_INVALIDPARAMERR;
    std::lock_guard<std::mutex> lock(g_mu);
    auto d = std::make_shared<Device>();
    d->name = szName;
    d->dir = dev_dir(szName);
    struct stat st, cst;
    if (d->name.empty() || stat(d->dir.c_str(), &st) != 0 || stat(conf_path(*d).c_str(), &cst) != 0)
        return SAR_DEVICE_REMOVED;
    d->devno = st.st_dev;
    d->ino = st.st_ino;
    // An unreadable or id-less device.conf leaves id empty, and check() then relies only on device
    // and inode.
    d->id = conf_str(read_conf(conf_path(*d)).value_or(Conf{}), "token_id");
    // The insertion key joins folder, device number, inode and id, so a token folder recreated at
    // the same path gets a new key.
    d->key = d->dir + "#" + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "#" + d->id;
    *phDev = put(d);
    return SAR_OK;
}

ULONG DEVAPI SKF_DisConnectDev(DEVHANDLE hDev)
{
    std::lock_guard<std::mutex> lock(g_mu);
    auto d = get<Device>(hDev);
    if (!d) return SAR_INVALIDHANDLEERR;
    // A device lock held by this connection is dropped whatever its depth, which destroys its
    // FileLock and wakes waiters.
    auto it = g_locks.find(d->key);
    if (it != g_locks.end() && it->second.owner == reinterpret_cast<uintptr_t>(hDev)) {
        g_locks.erase(it);
        g_lock_cv.notify_all();
    }
    // Other objects may still hold this Device, so it is marked disconnected as well as removed
    // from the table.
    d->connected = false;
    g_handles.erase(reinterpret_cast<uintptr_t>(hDev));
    return SAR_OK;
}

ULONG DEVAPI SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO *pDevInfo)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Device> d;
    ULONG rc = open_handle(hDev, d);
    if (rc != SAR_OK) return rc;
    if (!pDevInfo) return SAR_INVALIDPARAMERR;
    auto conf = read_conf(conf_path(*d));
    if (!conf) return io_error(*d);
    DEVINFO info;
    std::memset(&info, 0, sizeof info);
    info.Version = {1, 0};
    // At most size-1 bytes are copied into the zeroed field, so each text field stays
    // NUL-terminated.
    auto text = [&](char *field, size_t size, const std::string &key, const std::string &dflt) {
        std::string v = conf_str(*conf, key, dflt);
        std::memcpy(field, v.data(), std::min(v.size(), size - 1));
    };
    text(info.Manufacturer, sizeof info.Manufacturer, "manufacturer", "KESTA simulated token");
    text(info.Issuer, sizeof info.Issuer, "issuer", "KESTA");
    text(info.Label, sizeof info.Label, "label", d->name);
    text(info.SerialNumber, sizeof info.SerialNumber, "serial", d->name);
    info.HWVersion = {1, 0};
    info.FirmwareVersion = {1, 0};
    info.AlgSymCap = conf_u32(*conf, "alg_sym_cap", kSymCap);
    info.AlgAsymCap = conf_u32(*conf, "alg_asym_cap", kAsymCap);
    info.AlgHashCap = conf_u32(*conf, "alg_hash_cap", kHashCap);
    info.DevAuthAlgId = conf_u32(*conf, "dev_auth_alg", SGD_SMS4_ECB);
    info.TotalSpace = conf_u32(*conf, "total_space", 65536);
    // Free space defaults to half the total: 65536 gives 32768.
    info.FreeSpace = conf_u32(*conf, "free_space", info.TotalSpace / 2);
    info.MaxECCBufferSize = conf_u32(*conf, "max_ecc_buffer", kMaxEccBuffer);
    info.MaxBufferSize = conf_u32(*conf, "max_buffer", kMaxBuffer);
    *pDevInfo = info;
    return SAR_OK;
}

ULONG DEVAPI SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut)
{
    std::unique_lock<std::mutex> lock(g_mu);
    auto d = get<Device>(hDev);
    if (!d) return SAR_INVALIDHANDLEERR;
    // The lock is owned by this connection handle, not by the thread.
    uintptr_t me = reinterpret_cast<uintptr_t>(hDev);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ulTimeOut);
    for (;;) {
        ULONG rc = check(*d);
        if (rc != SAR_OK) return rc;
        // Inserts an entry if none exists; an owner of 0 means the lock is free.
        DevLock &l = g_locks[d->key];
        // The owning connection may lock again; each lock adds to a depth that SKF_UnlockDev
        // counts down.
        if (l.owner == me) {
            ++l.depth;
            return SAR_OK;
        }
        if (l.owner == 0) {
            // Another process may hold the token: try its file lock once.
            auto file = std::make_unique<kesta_sim::FileLock>(d->dir + "/.devlock", 0);
            if (file->held()) {
                l.owner = me;
                l.depth = 1;
                l.file = std::move(file);
                return SAR_OK;
            }
        }
        // 0xFFFFFFFF waits forever; a timeout of 0 tries once and then times out.
        if (ulTimeOut != 0xFFFFFFFFu && std::chrono::steady_clock::now() >= deadline) return SAR_TIMEOUTERR;
        // Wakes now and then to notice a pulled token.
        g_lock_cv.wait_for(lock, std::chrono::milliseconds(50));
    }
}

// Only the owning connection can unlock; another handle gets SAR_FAIL.
ULONG DEVAPI SKF_UnlockDev(DEVHANDLE hDev)
{
    std::lock_guard<std::mutex> lock(g_mu);
    auto d = get<Device>(hDev);
    if (!d) return SAR_INVALIDHANDLEERR;
    auto it = g_locks.find(d->key);
    if (it == g_locks.end() || it->second.owner != reinterpret_cast<uintptr_t>(hDev)) return SAR_FAIL;
    // The last unlock erases the entry, destroying its FileLock, and wakes SKF_LockDev waiters.
    if (--it->second.depth == 0) {
        g_locks.erase(it);
        g_lock_cv.notify_all();
    }
    // The unlock itself is done even when the token has since been pulled, but that removal is
    // still reported.
    return check(*d);
}

// Checks the handle and then reports that raw APDUs are not supported.
ULONG DEVAPI SKF_Transmit(DEVHANDLE hDev, BYTE *, ULONG, BYTE *, ULONG *)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Device> d;
    ULONG rc = open_handle(hDev, d);
    return rc != SAR_OK ? rc : SAR_NOTSUPPORTYETERR;
}

ULONG DEVAPI SKF_GenRandom(DEVHANDLE hDev, BYTE *pbRandom, ULONG ulRandomLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Device> d;
    ULONG rc = open_handle(hDev, d);
    if (rc != SAR_OK) return rc;
    if (!pbRandom || ulRandomLen == 0) return SAR_INVALIDPARAMERR;
    if (ulRandomLen > max_buffer(*d)) return SAR_INDATALENERR;
    if (!random_bytes(pbRandom, ulRandomLen)) return SAR_GENRANDERR;
    // Kept as the challenge for the next SKF_DevAuth, which needs at least 8 bytes of it.
    d->last_random.assign(pbRandom, pbRandom + ulRandomLen);
    return SAR_OK;
}

// --- device authentication ---------------------------------------------------

// The answer is the first 8 bytes of the last random number, padded with
// zeros to a block, encrypted in ECB with the device authentication key.
ULONG DEVAPI SKF_DevAuth(DEVHANDLE hDev, BYTE *pbAuthData, ULONG ulLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Device> d;
    ULONG rc = open_handle(hDev, d);
    if (rc != SAR_OK) return rc;
    if (!pbAuthData || ulLen != 16) return SAR_INVALIDPARAMERR;
    // No random number of at least 8 bytes since the last authentication means failure.
    if (d->last_random.size() < 8) return SAR_FAIL;
    Conf conf = device_conf(*d);
    ULONG alg = conf_u32(conf, "dev_auth_alg", SGD_SMS4_ECB);
    std::string hex = conf_str(conf, "dev_auth_key", "31323334353637383132333435363738");
    unsigned char key[16], block[16] = {}, want[32];
    // The key must be exactly 32 hex digits, and the algorithm must map to a libcrypto cipher.
    if (hex.size() != 32 || !block_cipher(alg)) return SAR_FAIL;
    // Each pair of hex digits becomes one key byte; upper and lower case both parse, so keys
    // written by SKF_ChangeDevAuthKey read back.
    for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    // The block is the 8 challenge bytes followed by 8 zero bytes.
    std::memcpy(block, d->last_random.data(), 8);
    // The challenge is used up whatever the outcome, so each answer must follow a fresh
    // SKF_GenRandom.
    d->last_random.clear();
    unsigned char real[16];
    int n = 0;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    bool ok = cipher_key(alg, key, real) && ctx &&
              EVP_EncryptInit_ex(ctx.get(), block_cipher(alg), nullptr, real, nullptr) &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) && EVP_EncryptUpdate(ctx.get(), want, &n, block, 16) && n == 16;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(real, sizeof real);
    // A wrong answer also clears authentication from an earlier success.
    d->authenticated = ok && CRYPTO_memcmp(want, pbAuthData, 16) == 0;
    return d->authenticated ? SAR_OK : SAR_FAIL;
}

ULONG DEVAPI SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE *pbKeyValue, ULONG ulKeyLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Device> d;
    ULONG rc = open_handle(hDev, d);
    if (rc != SAR_OK) return rc;
    if (!pbKeyValue || ulKeyLen != 16) return SAR_INVALIDPARAMERR;
    // Only an authenticated connection may change the key.
    if (!d->authenticated) return SAR_FAIL;
    // The new key is stored as upper-case hex in device.conf.
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (ULONG i = 0; i < ulKeyLen; ++i) {
        text += hex[pbKeyValue[i] >> 4];
        text += hex[pbKeyValue[i] & 15];
    }
    // device.conf is read and written back under the token's file lock.
    kesta_sim::FileLock file_lock(d->dir + "/.conf.lock");
    // Not getting the lock is reported as an I/O error or a removal.
    if (!file_lock.held()) return io_error(*d);
    Conf conf = device_conf(*d);
    conf["dev_auth_key"] = text;
    return write_conf(conf_path(*d), conf) ? SAR_OK : io_error(*d);
}

// --- PINs --------------------------------------------------------------------

// The application and its app.conf. With `lock`, the file is read under the
// application's cross-process lock, which the caller keeps until it has
// written the file back (PIN tries are counted by several programs at once).
static ULONG app_and_conf(HAPPLICATION h, std::shared_ptr<App> &a, Conf &conf,
                          std::unique_ptr<kesta_sim::FileLock> *lock = nullptr)
{
    // Shared by the PIN calls: resolves the application and reads its app.conf, optionally under
    // the file lock first.
    ULONG rc = open_handle(h, a);
    if (rc != SAR_OK) return rc;
    if (lock) {
        *lock = std::make_unique<kesta_sim::FileLock>(a->dir + "/.app.lock");
        // The lock is taken before the read, so a PIN-try count read here cannot be overwritten by
        // another process before this call writes it back.
        if (!(*lock)->held()) return io_error(*a->dev);
    }
    auto c = read_conf(a->dir + "/app.conf");
    if (!c) return io_error(*a->dev);
    conf = std::move(*c);
    return SAR_OK;
}

ULONG DEVAPI SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG *pulRetryCount)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    Conf conf;
    std::unique_ptr<kesta_sim::FileLock> file_lock;
    ULONG rc = app_and_conf(hApplication, a, conf, &file_lock);
    if (rc != SAR_OK) return rc;
    // The type is checked after app.conf was read but before any try is counted.
    if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
    if (!szPIN) return SAR_INVALIDPARAMERR;
    rc = check_pin(*a, conf, ulPINType, szPIN, pulRetryCount);
    // User sets bit 1 and admin bit 2, for every handle to this application on this insertion.
    if (rc == SAR_OK) g_login[login_key(*a)] |= ulPINType == USER_TYPE ? 1u : 2u;
    return rc;
}

ULONG DEVAPI SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                           ULONG *pulRetryCount)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    Conf conf;
    std::unique_ptr<kesta_sim::FileLock> file_lock;
    ULONG rc = app_and_conf(hApplication, a, conf, &file_lock);
    if (rc != SAR_OK) return rc;
    if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
    if (!szOldPin || !szNewPin) return SAR_INVALIDPARAMERR;
    // The new PIN's length is checked before the old PIN, so a bad new PIN costs no try.
    size_t n = strnlen(szNewPin, kMaxPin + 1);
    if (n == 0 || n > kMaxPin) return SAR_PIN_LEN_RANGE;
    // check_pin has already written the reset count; the new PIN is then written in a second
    // write.
    rc = check_pin(*a, conf, ulPINType, szOldPin, pulRetryCount);
    if (rc != SAR_OK) return rc;
    std::string p = pin_prefix(ulPINType);
    store_pin(conf, p, szNewPin);
    // Changing the user PIN clears the default-PIN mark.
    if (ulPINType == USER_TYPE) conf["user_default"] = "0";
    return write_conf(a->dir + "/app.conf", conf) ? SAR_OK : io_error(*a->dev);
}

ULONG DEVAPI SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG *pulMaxRetryCount,
                            ULONG *pulRemainRetryCount, BOOL *pbDefaultPin)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    Conf conf;
    ULONG rc = app_and_conf(hApplication, a, conf);
    if (rc != SAR_OK) return rc;
    if (ulPINType != ADMIN_TYPE && ulPINType != USER_TYPE) return SAR_USER_TYPE_INVALID;
    if (!pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin) return SAR_INVALIDPARAMERR;
    std::string p = pin_prefix(ulPINType);
    *pulMaxRetryCount = conf_u32(conf, p + "_max", 10);
    *pulRemainRetryCount = conf_u32(conf, p + "_remain", *pulMaxRetryCount);
    *pbDefaultPin = conf_u32(conf, p + "_default", 0) ? TRUE : FALSE;
    return SAR_OK;
}

ULONG DEVAPI SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG *pulRetryCount)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    Conf conf;
    std::unique_ptr<kesta_sim::FileLock> file_lock;
    ULONG rc = app_and_conf(hApplication, a, conf, &file_lock);
    if (rc != SAR_OK) return rc;
    if (!szAdminPIN || !szNewUserPIN) return SAR_INVALIDPARAMERR;
    // The new user PIN's length is checked before the admin PIN, so it costs no admin try.
    size_t n = strnlen(szNewUserPIN, kMaxPin + 1);
    if (n == 0 || n > kMaxPin) return SAR_PIN_LEN_RANGE;
    rc = check_pin(*a, conf, ADMIN_TYPE, szAdminPIN, pulRetryCount);
    if (rc != SAR_OK) return rc;
    store_pin(conf, "user", szNewUserPIN);
    // The user's tries are restored to user_max, default 10, and the new PIN replaces the old.
    conf["user_remain"] = std::to_string(conf_u32(conf, "user_max", 10));
    conf["user_default"] = "0";
    return write_conf(a->dir + "/app.conf", conf) ? SAR_OK : io_error(*a->dev);
}

ULONG DEVAPI SKF_ClearSecureState(HAPPLICATION hApplication)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    ULONG rc = open_handle(hApplication, a);
    if (rc != SAR_OK) return rc;
    // Clears both login bits for this application on this insertion, which affects every handle to
    // it in this process.
    g_login.erase(login_key(*a));
    return SAR_OK;
}

// --- applications ------------------------------------------------------------

ULONG DEVAPI SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                                   LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                                   HAPPLICATION *phApplication)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Device> d;
    ULONG rc = open_handle(hDev, d);
    if (rc != SAR_OK) return rc;
    if (!szAdminPin || !szUserPin || !phApplication || dwAdminPinRetryCount == 0 || dwUserPinRetryCount == 0)
        return SAR_INVALIDPARAMERR;
    if (!valid_name(szAppName, 32)) return SAR_APPLICATION_NAME_INVALID;
    size_t an = strnlen(szAdminPin, kMaxPin + 1), un = strnlen(szUserPin, kMaxPin + 1);
    if (an == 0 || an > kMaxPin || un == 0 || un > kMaxPin) return SAR_PIN_LEN_RANGE;
    // Creating applications needs a successful SKF_DevAuth on this connection.
    if (!d->authenticated) return SAR_FAIL;
    auto a = std::make_shared<App>();
    a->dev = d;
    a->name = szAppName;
    a->dir = d->dir + "/apps/" + encode_name(a->name);
    struct stat st;
    // An existing folder means the application exists, even without app.conf.
    if (stat(a->dir.c_str(), &st) == 0) return SAR_APPLICATION_EXISTS;
    ::mkdir((d->dir + "/apps").c_str(), 0700);
    if (::mkdir(a->dir.c_str(), 0700) != 0) return io_error(*d);
    ::mkdir((a->dir + "/containers").c_str(), 0700);
    ::mkdir((a->dir + "/files").c_str(), 0700);
    // A new application starts with full try counts, the user PIN not marked as default, and the
    // given file-creation rights.
    Conf conf{{"admin_max", std::to_string(dwAdminPinRetryCount)},
              {"admin_remain", std::to_string(dwAdminPinRetryCount)},
              {"user_max", std::to_string(dwUserPinRetryCount)},
              {"user_remain", std::to_string(dwUserPinRetryCount)},
              {"user_default", "0"},
              {"create_file_rights", std::to_string(dwCreateFileRights)}};
    store_pin(conf, "admin", szAdminPin);
    store_pin(conf, "user", szUserPin);
    // If app.conf cannot be written, the folder is removed so no half-made application is left.
    if (!write_conf(a->dir + "/app.conf", conf)) {
        remove_tree(a->dir);
        return io_error(*d);
    }
    *phApplication = put(a);
    return SAR_OK;
}

ULONG DEVAPI SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG *pulSize)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Device> d;
    ULONG rc = open_handle(hDev, d);
    if (rc != SAR_OK) return rc;
    // Lists folder names under apps, whether or not each still holds app.conf.
    return put_list(list_names(d->dir + "/apps", true), szAppName, pulSize);
}

ULONG DEVAPI SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Device> d;
    ULONG rc = open_handle(hDev, d);
    if (rc != SAR_OK) return rc;
    if (!valid_name(szAppName, 32)) return SAR_APPLICATION_NAME_INVALID;
    // Deleting needs a successful SKF_DevAuth. Open handles to the application then get
    // SAR_APPLICATION_NOT_EXISTS, but its login bits are kept.
    if (!d->authenticated) return SAR_FAIL;
    std::string dir = d->dir + "/apps/" + encode_name(szAppName);
    struct stat st;
    if (stat(dir.c_str(), &st) != 0) return SAR_APPLICATION_NOT_EXISTS;
    return remove_tree(dir) ? SAR_OK : io_error(*d);
}

ULONG DEVAPI SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION *phApplication)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Device> d;
    ULONG rc = open_handle(hDev, d);
    if (rc != SAR_OK) return rc;
    if (!phApplication) return SAR_INVALIDPARAMERR;
    if (!valid_name(szAppName, 32)) return SAR_APPLICATION_NAME_INVALID;
    auto a = std::make_shared<App>();
    a->dev = d;
    a->name = szAppName;
    a->dir = d->dir + "/apps/" + encode_name(a->name);
    // Opening needs app.conf in the folder; no PIN is needed.
    rc = check(*a);
    if (rc != SAR_OK) return rc;
    *phApplication = put(a);
    return SAR_OK;
}

ULONG DEVAPI SKF_CloseApplication(HAPPLICATION hApplication)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // Containers opened through this application keep working after it is closed, because they
    // hold the App themselves.
    if (!get<App>(hApplication)) return SAR_INVALIDHANDLEERR;
    g_handles.erase(reinterpret_cast<uintptr_t>(hApplication));
    return SAR_OK;
}

// --- files -------------------------------------------------------------------

static std::string file_dir(const App &a, const char *name)
{
    return a.dir + "/files/" + encode_name(name);
}

// Resolves an application and an existing file with its attributes.
static ULONG file_op(HAPPLICATION h, LPSTR name, std::shared_ptr<App> &a, Conf &attr)
{
    // Resolves the application, then checks the file exists by reading its attr file, whose values
    // the caller uses to check rights.
    ULONG rc = open_handle(h, a);
    if (rc != SAR_OK) return rc;
    if (!valid_name(name, 32)) return SAR_INVALIDPARAMERR;
    auto c = read_conf(file_dir(*a, name) + "/attr");
    if (!c) return SAR_FILE_NOT_EXIST;
    attr = std::move(*c);
    return SAR_OK;
}

ULONG DEVAPI SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                            ULONG ulWriteRights)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    Conf conf;
    ULONG rc = app_and_conf(hApplication, a, conf);
    if (rc != SAR_OK) return rc;
    if (!valid_name(szFileName, 32)) return SAR_INVALIDPARAMERR;
    // Creation rights default to anyone when app.conf has none.
    if (!has_rights(*a, conf_u32(conf, "create_file_rights", SECURE_ANYONE_ACCOUNT))) return SAR_USER_NOT_LOGGED_IN;
    std::string dir = file_dir(*a, szFileName);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return SAR_FILE_ALREADY_EXIST;
    // The size is checked against total_space, default 65536, not free space.
    if (ulFileSize > conf_u32(device_conf(*a->dev), "total_space", 65536)) return SAR_NO_ROOM;
    ::mkdir((a->dir + "/files").c_str(), 0700);
    if (::mkdir(dir.c_str(), 0700) != 0) return io_error(*a->dev);
    Conf attr{{"size", std::to_string(ulFileSize)},
              {"read", std::to_string(ulReadRights)},
              {"write", std::to_string(ulWriteRights)}};
    // The data file is filled with zeros to its full size up front; on failure the half-made file
    // folder is removed.
    if (!write_conf(dir + "/attr", attr) || !write_file(dir + "/data", Bytes(ulFileSize, 0))) {
        remove_tree(dir);
        return io_error(*a->dev);
    }
    return SAR_OK;
}

ULONG DEVAPI SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    Conf attr;
    ULONG rc = file_op(hApplication, szFileName, a, attr);
    if (rc != SAR_OK) return rc;
    // Deleting needs the file's write rights.
    if (!has_rights(*a, conf_u32(attr, "write", 0))) return SAR_USER_NOT_LOGGED_IN;
    return remove_tree(file_dir(*a, szFileName)) ? SAR_OK : io_error(*a->dev);
}

ULONG DEVAPI SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG *pulSize)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    ULONG rc = open_handle(hApplication, a);
    if (rc != SAR_OK) return rc;
    // Lists folder names under files.
    return put_list(list_names(a->dir + "/files", true), szFileList, pulSize);
}

ULONG DEVAPI SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE *pFileInfo)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    Conf attr;
    ULONG rc = file_op(hApplication, szFileName, a, attr);
    if (rc != SAR_OK) return rc;
    if (!pFileInfo) return SAR_INVALIDPARAMERR;
    std::memset(pFileInfo, 0, sizeof *pFileInfo);
    // At most 31 bytes of the name are copied over the zeroed struct, so a 32-byte name is cut to
    // 31.
    std::memcpy(pFileInfo->FileName, szFileName, strnlen(szFileName, 31));
    pFileInfo->FileSize = conf_u32(attr, "size", 0);
    pFileInfo->ReadRights = conf_u32(attr, "read", 0);
    pFileInfo->WriteRights = conf_u32(attr, "write", 0);
    return SAR_OK;
}

ULONG DEVAPI SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE *pbOutData,
                          ULONG *pulOutLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    Conf attr;
    ULONG rc = file_op(hApplication, szFileName, a, attr);
    if (rc != SAR_OK) return rc;
    if (!pulOutLen) return SAR_INVALIDPARAMERR;
    if (!has_rights(*a, conf_u32(attr, "read", 0))) return SAR_USER_NOT_LOGGED_IN;
    Bytes data;
    if (!read_file(file_dir(*a, szFileName) + "/data", data)) return io_error(*a->dev);
    // An offset equal to the size is allowed and reads 0 bytes.
    if (ulOffset > data.size()) return SAR_INDATALENERR;
    // Reads stop at the end of the file: a 100-byte file read at offset 90 for 20 bytes gives 10
    // bytes.
    size_t n = std::min<size_t>(ulSize, data.size() - ulOffset);
    return put_out(data.data() + ulOffset, n, pbOutData, pulOutLen);
}

ULONG DEVAPI SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE *pbData, ULONG ulSize)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    Conf attr;
    ULONG rc = file_op(hApplication, szFileName, a, attr);
    if (rc != SAR_OK) return rc;
    // A null buffer is allowed only for a zero-length write.
    if (!pbData && ulSize) return SAR_INVALIDPARAMERR;
    if (!has_rights(*a, conf_u32(attr, "write", 0))) return SAR_USER_NOT_LOGGED_IN;
    std::string path = file_dir(*a, szFileName) + "/data";
    Bytes data;
    if (!read_file(path, data)) return io_error(*a->dev);
    // Files never grow. In a 100-byte file, writing 10 bytes at offset 95 gives SAR_INDATALENERR.
    if (static_cast<uint64_t>(ulOffset) + ulSize > data.size()) return SAR_INDATALENERR;
    if (ulSize) std::memcpy(data.data() + ulOffset, pbData, ulSize);
    // The whole file is read, patched in memory and written back.
    return write_file(path, data) ? SAR_OK : io_error(*a->dev);
}

// --- containers --------------------------------------------------------------

static std::string container_dir(const App &a, const char *name)
{
    return a.dir + "/containers/" + encode_name(name);
}

ULONG DEVAPI SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    ULONG rc = open_handle(hApplication, a);
    if (rc != SAR_OK) return rc;
    if (!phContainer) return SAR_INVALIDPARAMERR;
    if (!valid_name(szContainerName, 64)) return SAR_NAMELENERR;
    // Creating a container needs the user PIN; opening one does not.
    if (!user_logged_in(*a)) return SAR_USER_NOT_LOGGED_IN;
    std::string dir = container_dir(*a, szContainerName);
    struct stat st;
    // An existing container name gives SAR_FAIL.
    if (stat(dir.c_str(), &st) == 0) return SAR_FAIL;
    // The count is taken before the new folder is made; with the default of 8, the ninth container
    // is refused.
    if (list_names(a->dir + "/containers", true).size() >=
        conf_u32(device_conf(*a->dev), "max_containers", kMaxContainers))
        return SAR_REACH_MAX_CONTAINER_COUNT;
    ::mkdir((a->dir + "/containers").c_str(), 0700);
    if (::mkdir(dir.c_str(), 0700) != 0) return io_error(*a->dev);
    auto c = std::make_shared<Container>();
    c->app = a;
    c->name = szContainerName;
    c->dir = dir;
    *phContainer = put(c);
    return SAR_OK;
}

ULONG DEVAPI SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    ULONG rc = open_handle(hApplication, a);
    if (rc != SAR_OK) return rc;
    if (!valid_name(szContainerName, 64)) return SAR_NAMELENERR;
    if (!user_logged_in(*a)) return SAR_USER_NOT_LOGGED_IN;
    std::string dir = container_dir(*a, szContainerName);
    struct stat st;
    // A missing container gives SAR_FAIL; its key and certificate files go with the folder.
    if (stat(dir.c_str(), &st) != 0) return SAR_FAIL;
    return remove_tree(dir) ? SAR_OK : io_error(*a->dev);
}

ULONG DEVAPI SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER *phContainer)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    ULONG rc = open_handle(hApplication, a);
    if (rc != SAR_OK) return rc;
    if (!phContainer) return SAR_INVALIDPARAMERR;
    if (!valid_name(szContainerName, 64)) return SAR_NAMELENERR;
    auto c = std::make_shared<Container>();
    c->app = a;
    c->name = szContainerName;
    c->dir = container_dir(*a, szContainerName);
    struct stat st;
    // Opening needs only the folder; no login is checked.
    if (stat(c->dir.c_str(), &st) != 0) return SAR_FAIL;
    *phContainer = put(c);
    return SAR_OK;
}

ULONG DEVAPI SKF_CloseContainer(HCONTAINER hContainer)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // Only container handles are closed here.
    if (!get<Container>(hContainer)) return SAR_INVALIDHANDLEERR;
    g_handles.erase(reinterpret_cast<uintptr_t>(hContainer));
    return SAR_OK;
}

ULONG DEVAPI SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG *pulSize)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<App> a;
    ULONG rc = open_handle(hApplication, a);
    if (rc != SAR_OK) return rc;
    // Lists folder names under containers.
    return put_list(list_names(a->dir + "/containers", true), szContainerName, pulSize);
}

ULONG DEVAPI SKF_GetContainerType(HCONTAINER hContainer, ULONG *pulContainerType)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = open_handle(hContainer, c);
    if (rc != SAR_OK) return rc;
    if (!pulContainerType) return SAR_INVALIDPARAMERR;
    *pulContainerType = container_type(*c);
    return SAR_OK;
}

// Writing a certificate needs the user login.
ULONG DEVAPI SKF_ImportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG ulCertLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = private_op(hContainer, c);
    if (rc != SAR_OK) return rc;
    if (!pbCert || ulCertLen == 0) return SAR_INVALIDPARAMERR;
    const unsigned char *p = pbCert;
    X509 *x = d2i_X509(nullptr, &p, ulCertLen);
    // The bytes must parse as one DER certificate with nothing after it. The certificate is not
    // checked against the container's key.
    bool whole = x && p == pbCert + ulCertLen;
    X509_free(x);
    if (!whole) return SAR_INDATAERR;
    return write_file(cert_path(*c, bSignFlag != 0), Bytes(pbCert, pbCert + ulCertLen)) ? SAR_OK
                                                                                         : io_error(*c->app->dev);
}

ULONG DEVAPI SKF_ExportCertificate(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbCert, ULONG *pulCertLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = open_handle(hContainer, c);
    if (rc != SAR_OK) return rc;
    if (!pulCertLen) return SAR_INVALIDPARAMERR;
    Bytes der;
    // On a failed read, a removed token or container is reported before a missing certificate.
    if (!read_file(cert_path(*c, bSignFlag != 0), der)) {
        rc = check(*c);
        return rc != SAR_OK ? rc : SAR_CERTNOTFOUNTERR;
    }
    return put_out(der, pbCert, pulCertLen);
}

ULONG DEVAPI SKF_ExportPublicKey(HCONTAINER hContainer, BOOL bSignFlag, BYTE *pbBlob, ULONG *pulBlobLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = open_handle(hContainer, c);
    if (rc != SAR_OK) return rc;
    if (!pulBlobLen) return SAR_INVALIDPARAMERR;
    Pkey k = load_key(*c, bSignFlag != 0);
    // An RSA key is tried before SM2; with neither, a removal is reported before a missing key.
    if (is_rsa(k.get())) {
        RSAPUBLICKEYBLOB blob;
        if (!rsa_public_blob(k.get(), blob)) return SAR_FAIL;
        return put_out(reinterpret_cast<unsigned char *>(&blob), sizeof blob, pbBlob, pulBlobLen);
    }
    if (is_sm2(k.get())) {
        ECCPUBLICKEYBLOB blob;
        if (!sm2_public_blob(k.get(), blob)) return SAR_FAIL;
        return put_out(reinterpret_cast<unsigned char *>(&blob), sizeof blob, pbBlob, pulBlobLen);
    }
    rc = check(*c);
    return rc != SAR_OK ? rc : SAR_KEYNOTFOUNTERR;
}

// --- key pairs -----------------------------------------------------------------

ULONG DEVAPI SKF_GenRSAKeyPair(HCONTAINER hContainer, ULONG ulBitsLen, RSAPUBLICKEYBLOB *pBlob)
{
    // A new pair replaces any signing key and deletes the signing certificate.
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = private_op(hContainer, c);
    if (rc != SAR_OK) return rc;
    if (!pBlob) return SAR_INVALIDPARAMERR;
    if (ulBitsLen != 1024 && ulBitsLen != 2048) return SAR_MODULUSLENERR;
    // An ECC container cannot take an RSA pair; an empty or RSA container can.
    if (container_type(*c) == CONTAINER_TYPE_ECC) return SAR_KEYINFOTYPEERR;
    Pkey k = generate_rsa(ulBitsLen);
    RSAPUBLICKEYBLOB blob;
    if (!k || !rsa_public_blob(k.get(), blob)) return SAR_GENRSAKEYERR;
    // The caller's blob is filled only after the key was stored.
    rc = store_key(*c, true, k.get());
    if (rc == SAR_OK) *pBlob = blob;
    return rc;
}

ULONG DEVAPI SKF_GenECCKeyPair(HCONTAINER hContainer, ULONG ulAlgId, ECCPUBLICKEYBLOB *pBlob)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = private_op(hContainer, c);
    if (rc != SAR_OK) return rc;
    if (!pBlob) return SAR_INVALIDPARAMERR;
    // Only SGD_SM2_1 is generated.
    if (ulAlgId != SGD_SM2_1) return SAR_NOTSUPPORTYETERR;
    // An RSA container cannot take an SM2 pair.
    if (container_type(*c) == CONTAINER_TYPE_RSA) return SAR_KEYINFOTYPEERR;
    Pkey k = generate_sm2();
    ECCPUBLICKEYBLOB blob;
    if (!k || !sm2_public_blob(k.get(), blob)) return SAR_FAIL;
    rc = store_key(*c, true, k.get());
    if (rc == SAR_OK) *pBlob = blob;
    return rc;
}

// Decrypts data with a symmetric key in ECB or CBC (zero IV), no padding.
static bool sym_decrypt(ULONG alg, const unsigned char key[16], const BYTE *in, size_t len, Bytes &out)
{
    // Used to unwrap imported private keys. The input must be whole 16-byte blocks and is
    // decrypted without removing padding; on failure the output is empty.
    unsigned char real[16];
    static const unsigned char zero_iv[16] = {};
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    out.assign(len + 16, 0);
    int n = 0, m = 0;
    bool ok = len % 16 == 0 && cipher_key(alg, key, real) && ctx &&
              EVP_DecryptInit_ex(ctx.get(), block_cipher(alg), nullptr, real, is_cbc(alg) ? zero_iv : nullptr) &&
              EVP_CIPHER_CTX_set_padding(ctx.get(), 0) &&
              EVP_DecryptUpdate(ctx.get(), out.data(), &n, in, static_cast<int>(len)) &&
              EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &m);
    OPENSSL_cleanse(real, sizeof real);
    out.resize(ok ? static_cast<size_t>(n + m) : 0);
    return ok;
}

ULONG DEVAPI SKF_ImportRSAKeyPair(HCONTAINER hContainer, ULONG ulSymAlgId, BYTE *pbWrappedKey, ULONG ulWrappedKeyLen,
                                  BYTE *pbEncryptedData, ULONG ulEncryptedDataLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = private_op(hContainer, c);
    if (rc != SAR_OK) return rc;
    if (!pbWrappedKey || !ulWrappedKeyLen || !pbEncryptedData || !ulEncryptedDataLen) return SAR_INVALIDPARAMERR;
    // The symmetric algorithm must be enabled on the token.
    if (!sym_allowed(*c->app->dev, ulSymAlgId)) return SAR_NOTSUPPORTYETERR;
    Pkey sign = load_key(*c, true);
    // The wrapped session key is opened with the container's RSA signing key, which must exist.
    if (!is_rsa(sign.get())) return SAR_KEYNOTFOUNTERR;
    Bytes session, der;
    if (!rsa_decrypt_pkcs1(sign.get(), pbWrappedKey, ulWrappedKeyLen, session)) return SAR_RSADECERR;
    // The unwrapped session key must be exactly 16 bytes.
    if (session.size() != 16) {
        OPENSSL_cleanse(session.data(), session.size());
        return SAR_KEYINFOTYPEERR;
    }
    bool ok = sym_decrypt(ulSymAlgId, session.data(), pbEncryptedData, ulEncryptedDataLen, der);
    OPENSSL_cleanse(session.data(), session.size());
    if (!ok) return SAR_INDATALENERR;
    // The DER RSAPrivateKey; what follows it is block padding.
    const unsigned char *p = der.data();
    // d2i_PrivateKey advances p past the DER it parsed, which tells how much of the plaintext was
    // key.
    EVP_PKEY *raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    Pkey k(raw);
    size_t used = static_cast<size_t>(p - der.data());
    OPENSSL_cleanse(der.data(), der.size());
    // At most 16 bytes may follow the DER, at most one block of padding.
    if (!k || der.size() - used > 16) return SAR_INDATAERR;
    size_t bits = rsa_size(k.get()) * 8;
    if (bits != 1024 && bits != 2048) return SAR_MODULUSLENERR;
    // The imported pair becomes the container's encryption key, replacing any earlier one and its
    // certificate.
    return store_key(*c, false, k.get());
}

// The encrypted private key: the 32-byte scalar encrypted in ECB, in the
// first 32 bytes of the field or right-aligned in it; a token configured
// with ecc_import_prefixed = 1 instead expects 48 bytes (the bit length,
// 4 bytes least significant first, the scalar, 12 bytes of padding).
ULONG DEVAPI SKF_ImportECCKeyPair(HCONTAINER hContainer, PENVELOPEDKEYBLOB pEnvelopedKeyBlob)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = private_op(hContainer, c);
    if (rc != SAR_OK) return rc;
    const ENVELOPEDKEYBLOB *env = pEnvelopedKeyBlob;
    if (!env) return SAR_INVALIDPARAMERR;
    // Only version 1 and 256-bit keys are accepted.
    if (env->Version != 1 || env->ulBits != 256) return SAR_INVALIDPARAMERR;
    // Only ECB algorithms that are enabled on the token are accepted.
    if (is_cbc(env->ulSymmAlgID) || !sym_allowed(*c->app->dev, env->ulSymmAlgID)) return SAR_NOTSUPPORTYETERR;
    // The cipher length is capped by the fixed limit here, not by the token's max_ecc_buffer
    // setting.
    if (env->ECCCipherBlob.CipherLen == 0 || env->ECCCipherBlob.CipherLen > kMaxEccBuffer) return SAR_INDATALENERR;
    Pkey sign = load_key(*c, true);
    // The session key is opened with the container's SM2 signing key.
    if (!is_sm2(sign.get()) || is_rsa(sign.get())) return SAR_KEYNOTFOUNTERR;
    Bytes session;
    if (!sm2_decrypt(sign.get(), &env->ECCCipherBlob, session)) return SAR_INDATAERR;
    if (session.size() != 16) {
        OPENSSL_cleanse(session.data(), session.size());
        return SAR_KEYINFOTYPEERR;
    }
    // The layout setting is read from device.conf on each import.
    bool prefixed = conf_u32(device_conf(*c->app->dev), "ecc_import_prefixed", 0) != 0;
    Pkey k;
    Bytes plain;
    if (prefixed) {
        // Like the 32-byte form, in the first or right-aligned in the last
        // bytes of the field: the standard right-aligns key material in its
        // 64-byte fields (ECCPRIVATEKEYBLOB.PrivateKey).
        for (size_t off : {size_t{0}, size_t{16}}) {
            if (k) break;
            // The first four decrypted bytes must be 256 least significant first, 00 01 00 00; the
            // scalar follows, and the 12 trailing bytes are ignored. The second try reads at
            // offset 16, the last 48 bytes of a 64-byte field.
            if (sym_decrypt(env->ulSymmAlgID, session.data(), env->cbEncryptedPriKey + off, 48, plain) && plain[0] == 0 &&
                plain[1] == 1 && plain[2] == 0 && plain[3] == 0)
                k = sm2_from_scalar(plain.data() + 4);
            OPENSSL_cleanse(plain.data(), plain.size());
            ECCPUBLICKEYBLOB got;
            // A candidate whose public key differs from the one given is dropped, so the next
            // offset gets its try.
            if (k && (!sm2_public_blob(k.get(), got) || std::memcmp(&got, &env->PubKey, sizeof got) != 0)) k.reset();
        }
    } else {
        // The scalar is tried in the first 32 bytes, then in the last 32.
        for (size_t off : {size_t{0}, size_t{32}}) {
            if (k) break;
            if (sym_decrypt(env->ulSymmAlgID, session.data(), env->cbEncryptedPriKey + off, 32, plain))
                k = sm2_from_scalar(plain.data());
            OPENSSL_cleanse(plain.data(), plain.size());
            ECCPUBLICKEYBLOB got;
            if (k && (!sm2_public_blob(k.get(), got) || std::memcmp(&got, &env->PubKey, sizeof got) != 0)) k.reset();
        }
    }
    OPENSSL_cleanse(session.data(), session.size());
    ECCPUBLICKEYBLOB got;
    // The scalar must belong to the public key that came with it.
    if (!k || !sm2_public_blob(k.get(), got) || std::memcmp(&got, &env->PubKey, sizeof got) != 0)
        return SAR_INDATAERR;
    // The key is stored as the container's encryption key.
    return store_key(*c, false, k.get());
}

ULONG DEVAPI SKF_RSASignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, BYTE *pbSignature,
                             ULONG *pulSignLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = private_op(hContainer, c);
    if (rc != SAR_OK) return rc;
    if (!pbData || !ulDataLen || !pulSignLen) return SAR_INVALIDPARAMERR;
    Pkey k = load_key(*c, true);
    if (!is_rsa(k.get())) return SAR_KEYNOTFOUNTERR;
    size_t size = rsa_size(k.get());
    // PKCS #1 v1.5 type 1 needs 11 bytes of overhead, so a 2048-bit key (256 bytes) signs at most
    // 245 bytes.
    if (ulDataLen > size - 11) return SAR_INDATALENERR;
    // A length query or short buffer gets the modulus size before any signing.
    if (!pbSignature || *pulSignLen < size) return put_out(nullptr, size, pbSignature, pulSignLen);
    Bytes sig;
    if (!rsa_sign(k.get(), pbData, ulDataLen, sig)) return SAR_FAIL;
    return put_out(sig, pbSignature, pulSignLen);
}

ULONG DEVAPI SKF_RSADecrypt(HCONTAINER hContainer, BYTE *pbIn, ULONG ulInLen, BYTE *pbOut, ULONG *pulOutLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = private_op(hContainer, c);
    if (rc != SAR_OK) return rc;
    if (!pbIn || !pulOutLen) return SAR_INVALIDPARAMERR;
    // Decryption uses the container's encryption key.
    Pkey k = load_key(*c, false);
    if (!is_rsa(k.get())) return SAR_KEYNOTFOUNTERR;
    size_t size = rsa_size(k.get());
    // The input must be exactly the modulus size.
    if (ulInLen != size) return SAR_INDATALENERR;
    if (!pbOut || *pulOutLen < size) return put_out(nullptr, size, pbOut, pulOutLen);
    Bytes out;
    // A raw private operation: the whole block comes back with no padding removed, and it is wiped
    // after being copied out.
    if (!rsa_raw_private(k.get(), pbIn, ulInLen, out)) return SAR_RSADECERR;
    rc = put_out(out, pbOut, pulOutLen);
    OPENSSL_cleanse(out.data(), out.size());
    return rc;
}

ULONG DEVAPI SKF_ECCSignData(HCONTAINER hContainer, BYTE *pbData, ULONG ulDataLen, PECCSIGNATUREBLOB pSignature)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = private_op(hContainer, c);
    if (rc != SAR_OK) return rc;
    if (!pbData || !pSignature) return SAR_INVALIDPARAMERR;
    // The input is the 32-byte value e, already hashed.
    if (ulDataLen != 32) return SAR_INDATALENERR;
    Pkey k = load_key(*c, true);
    if (!is_sm2(k.get()) || is_rsa(k.get())) return SAR_KEYNOTFOUNTERR;
    return sm2_sign(k.get(), pbData, ulDataLen, *pSignature) ? SAR_OK : SAR_FAIL;
}

ULONG DEVAPI SKF_PrvKeyDecrypt(HCONTAINER hContainer, ULONG ulKeySpec, PECCCIPHERBLOB pCipherText, BYTE *pbPlainText,
                               ULONG *pulPlainTextLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = private_op(hContainer, c);
    if (rc != SAR_OK) return rc;
    // ulKeySpec 2 selects the signing key file and 1 the encryption key file; other values are
    // refused.
    if (!pCipherText || !pulPlainTextLen || (ulKeySpec != 1 && ulKeySpec != 2)) return SAR_INVALIDPARAMERR;
    // The cipher length is limited by the token's max_ecc_buffer, default 256.
    if (pCipherText->CipherLen == 0 ||
        pCipherText->CipherLen > conf_u32(device_conf(*c->app->dev), "max_ecc_buffer", kMaxEccBuffer))
        return SAR_INDATALENERR;
    Pkey k = load_key(*c, ulKeySpec == 2);
    if (!is_sm2(k.get()) || is_rsa(k.get())) return SAR_KEYNOTFOUNTERR;
    // SM2 plaintext is as long as its cipher part, so CipherLen is the length answered to a query.
    if (!pbPlainText || *pulPlainTextLen < pCipherText->CipherLen)
        return put_out(nullptr, pCipherText->CipherLen, pbPlainText, pulPlainTextLen);
    Bytes plain;
    if (!sm2_decrypt(k.get(), pCipherText, plain)) return SAR_INDATAERR;
    rc = put_out(plain, pbPlainText, pulPlainTextLen);
    OPENSSL_cleanse(plain.data(), plain.size());
    return rc;
}

// Checks the container handle, then reports that key agreement is not supported.
ULONG DEVAPI SKF_GenerateAgreementDataWithECC(HCONTAINER hContainer, ULONG, ECCPUBLICKEYBLOB *, BYTE *, ULONG,
                                              HANDLE *)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = open_handle(hContainer, c);
    return rc != SAR_OK ? rc : SAR_NOTSUPPORTYETERR;
}

ULONG DEVAPI SKF_GenerateAgreementDataAndKeyWithECC(HANDLE hContainer, ULONG, ECCPUBLICKEYBLOB *, ECCPUBLICKEYBLOB *,
                                                    ECCPUBLICKEYBLOB *, BYTE *, ULONG, BYTE *, ULONG, HANDLE *)
{
    // hContainer is passed on only to be checked as a container handle.
    return SKF_GenerateAgreementDataWithECC(hContainer, 0, nullptr, nullptr, 0, nullptr);
}

// --- session keys and block ciphers ------------------------------------------

ULONG DEVAPI SKF_RSAExportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, RSAPUBLICKEYBLOB *pPubKey, BYTE *pbData,
                                     ULONG *pulDataLen, HANDLE *phSessionKey)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    // No login is needed: only the caller's public key is used.
    ULONG rc = open_handle(hContainer, c);
    if (rc != SAR_OK) return rc;
    if (!pPubKey || !pulDataLen || !phSessionKey) return SAR_INVALIDPARAMERR;
    if (!sym_allowed(*c->app->dev, ulAlgId)) return SAR_NOTSUPPORTYETERR;
    // A public key blob that does not make a valid 1024- or 2048-bit RSA key is refused.
    Pkey pub = rsa_from_blob(*pPubKey);
    if (!pub) return SAR_CSPIMPRTPUBKEYERR;
    size_t size = rsa_size(pub.get());
    // A length query or short buffer gets the modulus size; no key is made until the wrapped data
    // can be delivered.
    if (!pbData || *pulDataLen < size) return put_out(nullptr, size, pbData, pulDataLen);
    unsigned char key[16];
    Bytes wrapped;
    // A fresh random 16-byte key, wrapped with PKCS #1 v1.5.
    bool ok = random_bytes(key, sizeof key) && rsa_encrypt_pkcs1(pub.get(), key, sizeof key, wrapped);
    if (ok) rc = put_out(wrapped, pbData, pulDataLen);
    // The key handle is made only once the caller's buffer has taken the wrapped key, and it is
    // tied to the device rather than the container.
    if (ok && rc == SAR_OK) rc = new_key(c->app->dev, ulAlgId, key, phSessionKey);
    OPENSSL_cleanse(key, sizeof key);
    return ok ? rc : SAR_RSAENCERR;
}

ULONG DEVAPI SKF_ImportSessionKey(HCONTAINER hContainer, ULONG ulAlgId, BYTE *pbWrapedData, ULONG ulWrapedLen,
                                  HANDLE *phKey)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Container> c;
    ULONG rc = private_op(hContainer, c);
    if (rc != SAR_OK) return rc;
    if (!pbWrapedData || !ulWrapedLen || !phKey) return SAR_INVALIDPARAMERR;
    if (!sym_allowed(*c->app->dev, ulAlgId)) return SAR_NOTSUPPORTYETERR;
    // The wrapped key is opened with the container's encryption key, RSA or SM2.
    Pkey k = load_key(*c, false);
    Bytes key;
    if (is_rsa(k.get())) {
        if (!rsa_decrypt_pkcs1(k.get(), pbWrapedData, ulWrapedLen, key)) return SAR_RSADECERR;
    } else if (is_sm2(k.get())) {
        auto *blob = reinterpret_cast<const ECCCIPHERBLOB *>(pbWrapedData);
        // The SM2 blob must fit in the given length, header and all, so sm2_decrypt reads only
        // bytes the caller supplied.
        if (ulWrapedLen < ECCCIPHERBLOB_HEADER_LEN || blob->CipherLen == 0 ||
            blob->CipherLen > ulWrapedLen - ECCCIPHERBLOB_HEADER_LEN)
            return SAR_INDATALENERR;
        if (!sm2_decrypt(k.get(), blob, key)) return SAR_INDATAERR;
    } else {
        return SAR_KEYNOTFOUNTERR;
    }
    // Anything other than a 16-byte key gives SAR_KEYINFOTYPEERR; the unwrapped bytes are wiped
    // either way.
    rc = key.size() == 16 ? new_key(c->app->dev, ulAlgId, key.data(), phKey) : SAR_KEYINFOTYPEERR;
    OPENSSL_cleanse(key.data(), key.size());
    return rc;
}

ULONG DEVAPI SKF_SetSymmKey(DEVHANDLE hDev, BYTE *pbKey, ULONG ulAlgID, HANDLE *phKey)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Device> d;
    ULONG rc = open_handle(hDev, d);
    if (rc != SAR_OK) return rc;
    if (!pbKey || !phKey) return SAR_INVALIDPARAMERR;
    if (!sym_allowed(*d, ulAlgID)) return SAR_NOTSUPPORTYETERR;
    // Exactly 16 bytes are copied from pbKey.
    return new_key(d, ulAlgID, pbKey, phKey);
}

ULONG DEVAPI SKF_EncryptInit(HANDLE hKey, BLOCKCIPHERPARAM EncryptParam)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return cipher_init(hKey, EncryptParam, true);
}

ULONG DEVAPI SKF_Encrypt(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData, ULONG *pulEncryptedLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // A one-shot call: update and final in one step, which ends the operation once the output is
    // delivered.
    return cipher_step(__func__, hKey, true, pbData, ulDataLen, true, true, pbEncryptedData, pulEncryptedLen);
}

ULONG DEVAPI SKF_EncryptUpdate(HANDLE hKey, BYTE *pbData, ULONG ulDataLen, BYTE *pbEncryptedData,
                               ULONG *pulEncryptedLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return cipher_step(__func__, hKey, true, pbData, ulDataLen, true, false, pbEncryptedData, pulEncryptedLen);
}

ULONG DEVAPI SKF_EncryptFinal(HANDLE hKey, BYTE *pbEncryptedData, ULONG *pulEncryptedDataLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // A final step takes no input and ends the operation once its output is delivered.
    return cipher_step(__func__, hKey, true, nullptr, 0, false, true, pbEncryptedData, pulEncryptedDataLen);
}

ULONG DEVAPI SKF_DecryptInit(HANDLE hKey, BLOCKCIPHERPARAM DecryptParam)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return cipher_init(hKey, DecryptParam, false);
}

ULONG DEVAPI SKF_Decrypt(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData, ULONG *pulDataLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return cipher_step(__func__, hKey, false, pbEncryptedData, ulEncryptedLen, true, true, pbData, pulDataLen);
}

ULONG DEVAPI SKF_DecryptUpdate(HANDLE hKey, BYTE *pbEncryptedData, ULONG ulEncryptedLen, BYTE *pbData,
                               ULONG *pulDataLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return cipher_step(__func__, hKey, false, pbEncryptedData, ulEncryptedLen, true, false, pbData, pulDataLen);
}

ULONG DEVAPI SKF_DecryptFinal(HANDLE hKey, BYTE *pbDecryptedData, ULONG *pulDecryptedDataLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    return cipher_step(__func__, hKey, false, nullptr, 0, false, true, pbDecryptedData, pulDecryptedDataLen);
}

// --- hashes ------------------------------------------------------------------

ULONG DEVAPI SKF_DigestInit(DEVHANDLE hDev, ULONG ulAlgID, ECCPUBLICKEYBLOB *pPubKey, unsigned char *pucID,
                            ULONG ulIDLen, HANDLE *phHash)
{
    // Hashing needs only a connected device, not a login.
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Device> d;
    ULONG rc = open_handle(hDev, d);
    if (rc != SAR_OK) return rc;
    if (!phHash || (ulIDLen && !pucID)) return SAR_INVALIDPARAMERR;
    const EVP_MD *md = digest_of(ulAlgID);
    // The algorithm must map to a digest and have its bit in the token's configured hash
    // capability.
    if (!md || !(conf_u32(device_conf(*d), "alg_hash_cap", kHashCap) & ulAlgID)) return SAR_NOTSUPPORTYETERR;
    // A public key, for the Z prefix, is allowed only with SM3.
    if (pPubKey && ulAlgID != SGD_SM3) return SAR_INVALIDPARAMERR;
    auto h = std::make_shared<Hash>();
    h->dev = d;
    h->md.reset(EVP_MD_CTX_new());
    // The digest size is kept to answer length queries.
    h->size = static_cast<size_t>(EVP_MD_get_size(md));
    if (!h->md || !EVP_DigestInit_ex(h->md.get(), md, nullptr)) return SAR_HASHOBJERR;
    // With a public key the hash starts with Z, making e = SM3(Z || M).
    if (pPubKey) {
        unsigned char z[32];
        // A bad public key or an ID over 8191 bytes is refused before any handle is made.
        if (!sm2_z(*pPubKey, pucID, ulIDLen, z)) return SAR_INVALIDPARAMERR;
        EVP_DigestUpdate(h->md.get(), z, sizeof z);
    }
    *phHash = put(h);
    return SAR_OK;
}

// Resolves a hash handle and refuses one that is already finished.
static ULONG hash_of(HANDLE hHash, std::shared_ptr<Hash> &h)
{
    ULONG rc = open_handle(hHash, h);
    if (rc != SAR_OK) return rc;
    return h->md ? SAR_OK : SAR_NOTINITIALIZEERR;
}

ULONG DEVAPI SKF_DigestUpdate(HANDLE hHash, BYTE *pbData, ULONG ulDataLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Hash> h;
    ULONG rc = hash_of(hHash, h);
    if (rc != SAR_OK) return rc;
    if (!pbData && ulDataLen) return SAR_INVALIDPARAMERR;
    // Each update is limited to max_buffer bytes, default 1024.
    if (ulDataLen > max_buffer(*h->dev)) return SAR_INDATALENERR;
    return EVP_DigestUpdate(h->md.get(), pbData, ulDataLen) ? SAR_OK : SAR_HASHERR;
}

ULONG DEVAPI SKF_DigestFinal(HANDLE hHash, BYTE *pHashData, ULONG *pulHashLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Hash> h;
    ULONG rc = hash_of(hHash, h);
    return rc != SAR_OK ? rc : hash_final(__func__, *h, pHashData, pulHashLen);
}

ULONG DEVAPI SKF_Digest(HANDLE hHash, BYTE *pbData, ULONG ulDataLen, BYTE *pbHashData, ULONG *pulHashLen)
{
    std::lock_guard<std::mutex> lock(g_mu);
    std::shared_ptr<Hash> h;
    ULONG rc = hash_of(hHash, h);
    if (rc != SAR_OK) return rc;
    if ((!pbData && ulDataLen) || !pulHashLen) return SAR_INVALIDPARAMERR;
    if (ulDataLen > max_buffer(*h->dev)) return SAR_INDATALENERR;
    // The length query is answered before hashing, so the data is not hashed twice when the call
    // is repeated with a buffer.
    if (!pbHashData || *pulHashLen < h->size) return put_out(nullptr, h->size, pbHashData, pulHashLen);
    // The data is added and the hash finished in one call, which ends the handle's use.
    if (!EVP_DigestUpdate(h->md.get(), pbData, ulDataLen)) return SAR_HASHERR;
    return hash_final(__func__, *h, pbHashData, pulHashLen);
}

ULONG DEVAPI SKF_CloseHandle(HANDLE hHandle)
{
    std::lock_guard<std::mutex> lock(g_mu);
    // Only session-key and hash handles are closed here; devices, applications and containers have
    // their own close calls.
    if (!get<Key>(hHandle) && !get<Hash>(hHandle)) return SAR_INVALIDHANDLEERR;
    g_handles.erase(reinterpret_cast<uintptr_t>(hHandle));
    return SAR_OK;
}
