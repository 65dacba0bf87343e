// The simulator of the token vendor's CSP-level library (see HTCSPApi.h):
// tokens live in files under $KESTA_ROOT/htcsp, RSA is libcrypto's, and the
// log-in state belongs to each connection as on a smart card.
#include "HTCSPApi.h"
#include "file_lock.h"
#include "malformed.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<unsigned char>;

// Log-in levels kept per connection: none, user after a right user PIN, SO after a right SO PIN.
// verify_pin sets them, and need_user and allowed compare against them exactly.
constexpr int kLoginNone = 0;
constexpr int kLoginUser = 1;
constexpr int kLoginSO = 2;
// Upper bound on the size HSCreateFile accepts for a data file, in bytes.
constexpr uint32_t kMaxFileSize = 65536;
// Block size of a 1024-bit RSA key: 1024 / 8 = 128 bytes. rsa checks input lengths against it and
// sizes its result buffer with it.
constexpr uint32_t kRsaBytes = 128;

// One per HSConnectDev call, and the pointer itself is the handle. It is valid only while it is in
// `connections`. The reader and token names are fixed at connect time and are rechecked against
// the readers file on every call.
struct Connection {
    std::string reader;
    std::string token;
    int login = kLoginNone;
    // Descriptor that holds the flock on the token's .lock file while a transaction is open, else
    // -1.
    int lock_fd = -1;
    int depth = 0;         // nested transactions
    bool removed = false;  // a pulled-out token ends the connection for good
};

// Guards membership of `connections`. enter checks membership under it, and connect and disconnect
// change it under it.
std::mutex connections_mutex;
// Live handles. A pointer not found here gets HS_E_INVALID_HANDLE, so a handle that was already
// disconnected is refused before it is dereferenced.
std::set<Connection *> connections;
// The exported function this thread runs, for the malformed-answer switch.
thread_local const char *t_function = "";

// Root of all simulated storage. With KESTA_ROOT unset it falls back to "/nonexistent/htcsp".
std::string base()
{
    const char *root = std::getenv("KESTA_ROOT");
    return std::string(root ? root : "/nonexistent") + "/htcsp";
}

// Lowercase hex, two digits per byte, high nibble first: byte 0xA5 becomes "a5". Container and
// file names pass through it, so any byte of a name ends up as a plain path character.
std::string hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
// Same encoding for the bytes of a string, e.g. "ab" becomes "6162".
std::string hex(const std::string &s) { return hex(reinterpret_cast<const unsigned char *>(s.data()), s.size()); }

// Inverse of hex. Odd lengths are refused, and each pair is parsed by strtol, which leaves `end`
// on the first character it cannot use. So "a5" gives 0xA5, while "g1" stops at 'g' and the whole
// string is refused. Upper and lower case are both accepted.
bool unhex(const std::string &s, Bytes &out)
{
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        char *end = nullptr;
        std::string two = s.substr(i, 2);
        long v = std::strtol(two.c_str(), &end, 16);
        if (*end) return false;
        out.push_back(static_cast<unsigned char>(v));
    }
    return true;
}

// Reads a whole file. It fails only if the file cannot be opened, so an empty file succeeds with
// an empty `out`.
bool read_file(const fs::path &path, Bytes &out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

// The token's memory is replaced whole, never half-written; each writer has
// its own temporary file, so writers of several processes never mix.
bool write_file(const fs::path &path, const unsigned char *data, size_t n)
{
    // The temporary file sits in the target's own directory, named "." + name + ".XXXXXX" for
    // mkstemp. This keeps the final rename on one filesystem.
    std::string tmp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(tmp.data());
    if (fd < 0) return false;
    bool ok = true;
    // Loops over short writes. A write returning 0 or -1 ends the loop as a failure.
    for (size_t done = 0; ok && done < n;) {
        ssize_t w = ::write(fd, data + done, n - done);
        ok = w > 0;
        if (ok) done += static_cast<size_t>(w);
    }
    // A failing close counts as a failed write, because buffered data may not have reached the
    // file.
    ok = close(fd) == 0 && ok;
    // rename replaces the target in one step. On any failure the temporary file is unlinked and
    // the old content stays as it was.
    if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(tmp.c_str());
    return ok;
}
bool write_file(const fs::path &path, const Bytes &b) { return write_file(path, b.data(), b.size()); }
bool write_text(const fs::path &path, const std::string &s)
{
    return write_file(path, reinterpret_cast<const unsigned char *>(s.data()), s.size());
}

// A PIN is stored as the lowercase hex SHA-256 of its bytes up to the NUL, 64 characters.
// verify_pin compares these strings, never the PIN itself.
std::string pin_digest(const char *pin)
{
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(pin, std::strlen(pin), md, &n, EVP_sha256(), nullptr);
    return hex(md, n);
}

// ---- readers and token state ----

std::vector<std::pair<std::string, std::string>> readers()
{
    // Each line of the readers file is "reader<TAB>token". Lines with no tab, or with an empty
    // reader name, are skipped. A missing file yields an empty list, and the token part may be
    // empty.
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(base() + "/readers");
    std::string line;
    while (std::getline(in, line)) {
        size_t tab = line.find('\t');
        if (tab == std::string::npos || tab == 0) continue;
        out.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    }
    return out;
}

// Separates "no readers file at all", which HSListReaders reports as HS_E_NO_CARD, from a file
// that lists no readers.
bool readers_present() { return fs::exists(base() + "/readers"); }

// Token names become a directory under tokens/. Only letters, digits, '.', '_' and '-' are
// allowed, and "." and ".." are refused, so a name cannot hold a path separator or point at the
// parent directory.
bool safe_name(const std::string &s)
{
    if (s.empty() || s == "." || s == "..") return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

fs::path token_dir(const std::string &token) { return fs::path(base()) / "tokens" / token; }

// Key/value pairs of the token's "token" file. The keys written are label, serial, user_pin,
// so_pin, user_tries, so_tries, user_max and so_max.
struct TokenState {
    std::map<std::string, std::string> values;
    // A missing key reads as 0, and atoi also gives 0 for non-numeric text. So verify_pin treats a
    // missing tries count as a locked PIN.
    int get(const std::string &k) const
    {
        auto it = values.find(k);
        return it == values.end() ? 0 : std::atoi(it->second.c_str());
    }
    std::string text(const std::string &k) const
    {
        auto it = values.find(k);
        return it == values.end() ? std::string() : it->second;
    }
};

// Splits each line at its first '=', so values may contain '='. Lines without '=' are ignored, and
// a repeated key keeps its last value.
bool load_state(const std::string &token, TokenState &st)
{
    std::ifstream in(token_dir(token) / "token");
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos) st.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

// Writes the pairs one per line, in the map's key order, through write_text, so the state file is
// always replaced whole.
bool save_state(const std::string &token, const TokenState &st)
{
    std::string text;
    for (const auto &[k, v] : st.values) text += k + "=" + v + "\n";
    return write_text(token_dir(token) / "token", text);
}

// Every call on a connection: the handle must be live, the token still in its
// reader, and the transport not broken by the test.
uint32_t enter(HSHANDLE card, const char *function, Connection *&c)
{
    // Recorded before any check so that spoil_answer, called later through give, sees the name of
    // the exported function that is running.
    t_function = function;
    {
        std::lock_guard<std::mutex> g(connections_mutex);
        c = static_cast<Connection *>(card);
        // A null pointer, or one not in the live set, is rejected while the mutex is held.
        if (!card || !connections.count(c)) return HS_E_INVALID_HANDLE;
    }
    // The token counts as present only if the readers file still maps this connection's reader to
    // the same token name. Moving the token to another reader, or putting a different token in,
    // counts as removal.
    bool present = false;
    for (const auto &[reader, token] : readers())
        if (reader == c->reader && token == c->token) present = true;
    // `removed` is sticky. Once set, putting the token back does not revive this handle; the
    // log-in is gone and the caller must connect again.
    if (!present || c->removed) {
        c->removed = true;
        c->login = kLoginNone;
        return HS_E_REMOVED;
    }
    // A "fault" file in the token's directory names one exported function, with trailing newlines
    // and spaces trimmed. For example, "HSRSASign\n" makes only HSRSASign fail with HS_E_COMM, and
    // only after the handle and presence checks pass.
    Bytes fault;
    if (read_file(token_dir(c->token) / "fault", fault)) {
        std::string f(fault.begin(), fault.end());
        while (!f.empty() && (f.back() == '\n' || f.back() == ' ')) f.pop_back();
        if (f == function) return HS_E_COMM;
    }
    return HS_OK;
}

// Declares `c` in the calling function and returns enter's error straight away. __func__ here is
// the exported function's own name, which is what a fault file must contain.
#define ENTER(card)                                         \
    Connection *c = nullptr;                                \
    if (uint32_t rv_ = enter(card, __func__, c)) return rv_

// The buffer rule of the vendor library: NULL stores the length.
uint32_t give(const unsigned char *data, size_t n, unsigned char *out, uint32_t *length)
{
    // The length pointer is required even for a pure size query.
    if (!length) return HS_E_PARAMETER;
    // The capacity is saved before *length is overwritten, because spoil_answer needs it.
    uint32_t capacity = *length;
    *length = static_cast<uint32_t>(n);
    if (out && capacity < n) return HS_E_BUFFER_TOO_SMALL;
    if (out && n) std::memcpy(out, data, n);
    // Runs only on success, after the copy, with the caller's original capacity.
    kesta_sim::spoil_answer(t_function, out, capacity, length);
    return HS_OK;
}

// ---- PINs ----

// Serialises the read, change and write of a token's state file between
// connections of every process.
kesta_sim::FileLock lock_state(const std::string &token)
{
    // This lock file is separate from the .lock that HSBeginTransaction holds.
    return kesta_sim::FileLock((token_dir(token) / ".state.lock").string());
}

// A right PIN logs the connection in as `as` (kLoginNone: keeps its log-in).
uint32_t verify_pin(Connection *c, const char *who, const char *pin, int32_t *tries, int as)
{
    if (!pin) return HS_E_PARAMETER;
    // The lock is held across load, compare and save, so concurrent checks in several processes
    // each see the count the previous one saved.
    kesta_sim::FileLock lock = lock_state(c->token);
    if (!lock.held()) return HS_E_STORAGE;
    TokenState st;
    if (!load_state(c->token, st)) return HS_E_STORAGE;
    std::string w = who;
    int left = st.get(w + "_tries");
    // A count of 0 or less, or a missing one, refuses even the right PIN, drops the log-in and
    // reports 0 tries left.
    if (left <= 0) {
        if (tries) *tries = 0;
        c->login = kLoginNone;
        return HS_E_PIN_LOCKED;
    }
    // A right PIN restores the counter to its _max. With max 3 and 1 try left, it goes back to 3.
    if (pin_digest(pin) == st.text(w + "_pin")) {
        st.values[w + "_tries"] = std::to_string(st.get(w + "_max"));
        if (!save_state(c->token, st)) return HS_E_STORAGE;
        if (tries) *tries = st.get(w + "_max");
        // HSReWriteUserPin passes kLoginNone, so checking the SO PIN there leaves the connection's
        // log-in as it was.
        if (as != kLoginNone) c->login = as;
        return HS_OK;
    }
    // A wrong PIN costs one try, and the count is saved before returning. Going from 1 to 0
    // returns HS_E_PIN_LOCKED instead of HS_E_WRONG_PIN. Either way the connection is logged out.
    --left;
    st.values[w + "_tries"] = std::to_string(left);
    if (!save_state(c->token, st)) return HS_E_STORAGE;
    if (tries) *tries = left;
    c->login = kLoginNone;
    return left > 0 ? HS_E_WRONG_PIN : HS_E_PIN_LOCKED;
}

// Replaces the stored digest and resets the tries to _max. It checks no log-in; every caller
// verifies a PIN first.
uint32_t set_pin(Connection *c, const char *who, const char *pin)
{
    if (!pin || !*pin) return HS_E_PARAMETER;
    kesta_sim::FileLock lock = lock_state(c->token);
    if (!lock.held()) return HS_E_STORAGE;
    TokenState st;
    if (!load_state(c->token, st)) return HS_E_STORAGE;
    std::string w = who;
    st.values[w + "_pin"] = pin_digest(pin);
    st.values[w + "_tries"] = std::to_string(st.get(w + "_max"));
    return save_state(c->token, st) ? HS_OK : HS_E_STORAGE;
}

// Reads the stored count without taking the state lock. A missing key reports 0.
uint32_t tries_of(Connection *c, const char *who, int32_t *n)
{
    if (!n) return HS_E_PARAMETER;
    TokenState st;
    if (!load_state(c->token, st)) return HS_E_STORAGE;
    *n = st.get(std::string(who) + "_tries");
    return HS_OK;
}

// ---- containers and keys ----

fs::path container_dir(Connection *c, const char *name)
{
    // The name is hex-encoded, so the directory name holds only hex digits: "ab" becomes
    // containers/6162.
    return token_dir(c->token) / "containers" / hex(std::string(name));
}

// A container name must be non-null and 1 to 255 bytes long.
bool good_container_name(const char *name) { return name && *name && std::strlen(name) <= 255; }
// The spec's number names the key and certificate files ("<spec>.key", "<spec>.pub",
// "<spec>.cer"). HSGetContainerParam reads the 1.* files as the exchange pair and the 2.* files as
// the signature pair.
bool good_spec(uint32_t spec) { return spec == HS_KEYSPEC_EXCHANGE || spec == HS_KEYSPEC_SIGNATURE; }

// Only a user log-in passes; an SO log-in does not.
uint32_t need_user(Connection *c) { return c->login == kLoginUser ? HS_OK : HS_E_NOT_LOGGED_IN; }

// Deleters that let unique_ptr free libcrypto objects on every return path.
struct PkeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX *k) const { EVP_PKEY_CTX_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// d2i advances `p` past what it parsed. Bytes left after the key make the decode fail, so the DER
// must be exactly one key.
Pkey decode_private(const Bytes &der)
{
    const unsigned char *p = der.data();
    EVP_PKEY *k = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (k && p != der.data() + der.size()) {
        EVP_PKEY_free(k);
        k = nullptr;
    }
    return Pkey(k);
}

// Same exact-length rule for an RSA public key parsed by d2i_PublicKey.
Pkey decode_public(const Bytes &der)
{
    const unsigned char *p = der.data();
    EVP_PKEY *k = d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size()));
    if (k && p != der.data() + der.size()) {
        EVP_PKEY_free(k);
        k = nullptr;
    }
    return Pkey(k);
}

// The key of a container: its private key when it has one (need_private
// demands it), else its imported public key.
uint32_t load_key(Connection *c, const char *container, uint32_t spec, bool need_private, Pkey &key)
{
    if (!good_container_name(container) || !good_spec(spec)) return HS_E_PARAMETER;
    fs::path dir = container_dir(c, container);
    // A container that does not exist is reported before any key file is looked at.
    if (!fs::is_directory(dir)) return HS_E_CONTAINER_MISSING;
    Bytes der;
    // A private key file wins even when need_private is false; Recover and Encrypt then use its
    // public half. The DER bytes are wiped once decoded.
    if (read_file(dir / (std::to_string(spec) + ".key"), der)) {
        key = decode_private(der);
        OPENSSL_cleanse(der.data(), der.size());
        return key ? HS_OK : HS_E_STORAGE;
    }
    // A container holding only an imported public key cannot sign or decrypt.
    if (need_private) return HS_E_KEY_MISSING;
    if (!read_file(dir / (std::to_string(spec) + ".pub"), der)) return HS_E_KEY_MISSING;
    key = decode_public(der);
    return key ? HS_OK : HS_E_STORAGE;
}

// Maps the API mode to libcrypto padding. Any other mode gives -1, which rsa rejects.
int padding_of(uint32_t mode)
{
    if (mode == HS_RSA_PKCS1) return RSA_PKCS1_PADDING;
    if (mode == HS_RSA_RAW) return RSA_NO_PADDING;
    return -1;
}

// Sign and Decrypt need the private key and a user log-in. Recover, used by HSRSAVerify, and
// Encrypt need only the public half.
enum class RsaOp { Sign, Recover, Encrypt, Decrypt };

uint32_t rsa(Connection *c, RsaOp op, const char *container, uint32_t spec, uint32_t mode, const unsigned char *in,
             uint32_t length, unsigned char *out, uint32_t *outLength)
{
    int padding = padding_of(mode);
    // Zero-length input is refused, as is a missing output-length pointer.
    if (padding < 0 || !in || !length || !outLength) return HS_E_PARAMETER;
    bool secret = op == RsaOp::Sign || op == RsaOp::Decrypt;
    if (secret)
        if (uint32_t rv = need_user(c)) return rv;
    Pkey key;
    if (uint32_t rv = load_key(c, container, spec, secret, key)) return rv;
    // Mode 1 leaves room for at least 8 padding bytes; raw works on whole blocks.
    bool whole_block = op == RsaOp::Recover || op == RsaOp::Decrypt || padding == RSA_NO_PADDING;
    // Example: PKCS#1 Sign or Encrypt accepts at most 128 - 11 = 117 bytes, so 118 is refused.
    // Recover, Decrypt and raw mode need exactly 128 bytes.
    if (whole_block ? length != kRsaBytes : length > kRsaBytes - 11) return HS_E_PARAMETER;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx) return HS_E_CRYPTO;
    int ok = 0;
    switch (op) {
    case RsaOp::Sign: ok = EVP_PKEY_sign_init(ctx.get()); break;
    case RsaOp::Recover: ok = EVP_PKEY_verify_recover_init(ctx.get()); break;
    case RsaOp::Encrypt: ok = EVP_PKEY_encrypt_init(ctx.get()); break;
    case RsaOp::Decrypt: ok = EVP_PKEY_decrypt_init(ctx.get()); break;
    }
    // Padding is set after the operation's init, because the context must be initialised first.
    if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1) return HS_E_CRYPTO;
    // 128 bytes covers every output of a 1024-bit key. `n` returns the real size; PKCS#1 Decrypt
    // and Recover give back the shorter unpadded data.
    unsigned char result[kRsaBytes];
    size_t n = sizeof result;
    switch (op) {
    case RsaOp::Sign: ok = EVP_PKEY_sign(ctx.get(), result, &n, in, length); break;
    case RsaOp::Recover: ok = EVP_PKEY_verify_recover(ctx.get(), result, &n, in, length); break;
    case RsaOp::Encrypt: ok = EVP_PKEY_encrypt(ctx.get(), result, &n, in, length); break;
    case RsaOp::Decrypt: ok = EVP_PKEY_decrypt(ctx.get(), result, &n, in, length); break;
    }
    if (ok != 1) return HS_E_CRYPTO;
    uint32_t rv = give(result, n, out, outLength);
    // The result is wiped whether give succeeded or not.
    OPENSSL_cleanse(result, sizeof result);
    // With a null `out`, give still stores the needed length, but the call reports HS_E_PARAMETER.
    return out ? rv : HS_E_PARAMETER;
}

// ---- data files ----

fs::path file_path(Connection *c, const char *name, const char *ext)
{
    // Each data file is a pair, files/<hex name>.dat for content and .acl for rights and size.
    return token_dir(c->token) / "files" / (hex(std::string(name)) + ext);
}

// The four numbers of an .acl file, in order: read, write and erase rights, then the size.
struct FileAcl {
    uint32_t read = 0, write = 0, erase = 0, size = 0;
};

uint32_t load_acl(Connection *c, const char *name, FileAcl &acl)
{
    // Every file call goes through here first, so these name checks cover them all. A missing .acl
    // means no such file; an unparseable one is HS_E_STORAGE.
    if (!name || !*name || std::strlen(name) > 255) return HS_E_PARAMETER;
    std::ifstream in(file_path(c, name, ".acl"));
    if (!in) return HS_E_FILE_NOT_FOUND;
    if (!(in >> acl.read >> acl.write >> acl.erase >> acl.size)) return HS_E_STORAGE;
    return HS_OK;
}

// Rights match exactly. An SO log-in does not satisfy a user right, nor the reverse, and any other
// right value is denied.
uint32_t allowed(Connection *c, uint32_t right)
{
    if (right == HS_RIGHT_EVERYONE) return HS_OK;
    if (right == HS_RIGHT_USER && c->login == kLoginUser) return HS_OK;
    if (right == HS_RIGHT_SO && c->login == kLoginSO) return HS_OK;
    return HS_E_ACCESS_DENIED;
}

}  // namespace

extern "C" {

// Needs no connection. Every name ends with a NUL and the list ends with an extra NUL. Readers A
// and B give "A\0B\0\0", 5 bytes, and an empty readers file gives just "\0".
HSAPI uint32_t HSListReaders(char *list, uint32_t *length)
{
    t_function = __func__;
    if (!length) return HS_E_PARAMETER;
    if (!readers_present()) return HS_E_NO_CARD;
    std::string all;
    for (const auto &r : readers()) {
        all += r.first;
        all.push_back('\0');
    }
    all.push_back('\0');
    return give(reinterpret_cast<const unsigned char *>(all.data()), all.size(),
                reinterpret_cast<unsigned char *>(list), length);
}

// The first line with this reader name decides. Its token name must pass safe_name and have a
// "token" file. Each call makes a new, logged-out connection, so two handles to one token have
// separate log-ins.
HSAPI uint32_t HSConnectDev(const char *reader, HSHANDLE *card)
{
    if (!reader || !card) return HS_E_PARAMETER;
    for (const auto &[name, token] : readers()) {
        if (name != reader) continue;
        if (!safe_name(token) || !fs::exists(token_dir(token) / "token")) return HS_E_NO_CARD;
        auto *c = new Connection{name, token};
        std::lock_guard<std::mutex> g(connections_mutex);
        connections.insert(c);
        *card = c;
        return HS_OK;
    }
    return HS_E_NO_CARD;
}

// Skips ENTER, so a handle can be closed after its token was removed or while a fault is set. The
// handle leaves the live set before it is freed, so later calls see HS_E_INVALID_HANDLE.
HSAPI uint32_t HSDisconnectDev(HSHANDLE card)
{
    auto *c = static_cast<Connection *>(card);
    {
        std::lock_guard<std::mutex> g(connections_mutex);
        if (!card || !connections.erase(c)) return HS_E_INVALID_HANDLE;
    }
    if (c->lock_fd >= 0) close(c->lock_fd);  // releases a transaction left open
    delete c;
    return HS_OK;
}

// Transactions nest per connection, and only the outermost begin takes an exclusive flock on the
// token's .lock. Each connection opens its own descriptor, so two connections exclude each other
// even inside one process. The wait polls every 5 ms for up to 3 s.
HSAPI uint32_t HSBeginTransaction(HSHANDLE card)
{
    ENTER(card);
    if (c->depth > 0) {
        ++c->depth;
        return HS_OK;
    }
    // O_CLOEXEC keeps child processes from inheriting the descriptor and the lock it holds.
    int fd = open((token_dir(c->token) / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return HS_E_STORAGE;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() > until) {
            close(fd);
            return HS_E_TIMEOUT;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    c->lock_fd = fd;
    c->depth = 1;
    return HS_OK;
}

// Only the end matching the outermost begin closes the descriptor and releases the lock. An end
// with no open transaction is HS_E_PARAMETER.
HSAPI uint32_t HSEndTransaction(HSHANDLE card)
{
    ENTER(card);
    if (c->depth == 0) return HS_E_PARAMETER;
    if (--c->depth == 0) {
        close(c->lock_fd);
        c->lock_fd = -1;
    }
    return HS_OK;
}

// Unlike give, a NUL is added only when there is room after the text, and *length counts the text
// without it. For label "abc", *length 3 gets three bytes with no NUL; *length 4 gets "abc\0" and
// *length becomes 3.
HSAPI uint32_t HSReadLabel(HSHANDLE card, char *label, uint32_t *length)
{
    ENTER(card);
    if (!length) return HS_E_PARAMETER;
    TokenState st;
    if (!load_state(c->token, st)) return HS_E_STORAGE;
    std::string text = st.text("label");
    uint32_t capacity = *length;
    if (!label) {
        *length = static_cast<uint32_t>(text.size());
        kesta_sim::spoil_answer(__func__, nullptr, 0, length);
        return HS_OK;
    }
    if (*length < text.size()) {
        *length = static_cast<uint32_t>(text.size());
        return HS_E_BUFFER_TOO_SMALL;
    }
    std::memcpy(label, text.data(), text.size());
    if (*length > text.size()) label[text.size()] = '\0';
    *length = static_cast<uint32_t>(text.size());
    kesta_sim::spoil_answer(__func__, reinterpret_cast<unsigned char *>(label), capacity, length);
    return HS_OK;
}

// The serial is stored as 16 hex characters. Anything that does not decode to exactly 8 bytes is
// HS_E_STORAGE.
HSAPI uint32_t HSGetSerial(HSHANDLE card, unsigned char serial[8])
{
    ENTER(card);
    if (!serial) return HS_E_PARAMETER;
    TokenState st;
    Bytes b;
    if (!load_state(c->token, st) || !unhex(st.text("serial"), b) || b.size() != 8) return HS_E_STORAGE;
    std::memcpy(serial, b.data(), 8);
    return HS_OK;
}

// Needs no log-in. It returns 1 to 4096 bytes from libcrypto's RAND_bytes.
HSAPI uint32_t HSGenRandom(HSHANDLE card, uint32_t length, unsigned char *buffer)
{
    ENTER(card);
    if (!buffer || !length || length > 4096) return HS_E_PARAMETER;
    return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? HS_OK : HS_E_CRYPTO;
}

HSAPI uint32_t HSVerifyUserPin(HSHANDLE card, const char *pin, int32_t *triesLeft)
{
    ENTER(card);
    return verify_pin(c, "user", pin, triesLeft, kLoginUser);
}

HSAPI uint32_t HSVerifySOPin(HSHANDLE card, const char *pin, int32_t *triesLeft)
{
    ENTER(card);
    return verify_pin(c, "so", pin, triesLeft, kLoginSO);
}

// The new PIN is checked first, so an empty one costs no try. A right old PIN also logs the
// connection in as user before the new PIN is set.
HSAPI uint32_t HSChangeUserPin(HSHANDLE card, const char *oldPin, const char *newPin, int32_t *triesLeft)
{
    ENTER(card);
    if (!newPin || !*newPin) return HS_E_PARAMETER;
    if (uint32_t rv = verify_pin(c, "user", oldPin, triesLeft, kLoginUser)) return rv;
    return set_pin(c, "user", newPin);
}

HSAPI uint32_t HSChangeSOPin(HSHANDLE card, const char *oldPin, const char *newPin, int32_t *triesLeft)
{
    ENTER(card);
    if (!newPin || !*newPin) return HS_E_PARAMETER;
    if (uint32_t rv = verify_pin(c, "so", oldPin, triesLeft, kLoginSO)) return rv;
    return set_pin(c, "so", newPin);
}

// The SO PIN replaces the user PIN, and set_pin restores the user tries to user_max. triesLeft
// reports the SO count. A right SO PIN keeps the current log-in, but a wrong one logs the
// connection out.
HSAPI uint32_t HSReWriteUserPin(HSHANDLE card, const char *soPin, const char *newUserPin, int32_t *triesLeft)
{
    ENTER(card);
    if (!newUserPin || !*newUserPin) return HS_E_PARAMETER;
    if (uint32_t rv = verify_pin(c, "so", soPin, triesLeft, kLoginNone)) return rv;
    return set_pin(c, "user", newUserPin);
}

// Tries left for the user PIN as stored, without trying a PIN.
HSAPI uint32_t HSGetUserPinRetryNum(HSHANDLE card, int32_t *triesLeft)
{
    ENTER(card);
    return tries_of(c, "user", triesLeft);
}

HSAPI uint32_t HSGetSOPinRetryNum(HSHANDLE card, int32_t *triesLeft)
{
    ENTER(card);
    return tries_of(c, "so", triesLeft);
}

// Only directory entries whose names decode as hex become names. Hex keeps byte order, so sorting
// the hex strings sorts the names by byte value. Containers "a" and "b" give "a\0b\0", size 4,
// count 2. A missing containers directory gives size 0 and count 0, and count is written only on
// success.
HSAPI uint32_t HSListContainers(HSHANDLE card, char *names, uint32_t *size, uint32_t *count)
{
    ENTER(card);
    if (!size || !count) return HS_E_PARAMETER;
    std::set<std::string> found;  // sorted by their stored names: a stable order
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(token_dir(c->token) / "containers", ec)) {
        Bytes b;
        if (unhex(e.path().filename().string(), b)) found.insert(e.path().filename().string());
    }
    std::string all;
    for (const auto &h : found) {
        Bytes b;
        unhex(h, b);
        all.append(b.begin(), b.end());
        all.push_back('\0');
    }
    uint32_t rv = give(reinterpret_cast<const unsigned char *>(all.data()), all.size(),
                       reinterpret_cast<unsigned char *>(names), size);
    if (rv == HS_OK) *count = static_cast<uint32_t>(found.size());
    return rv;
}

// The bits come from which files exist; an imported .pub counts as a key just like a .key.
HSAPI uint32_t HSGetContainerParam(HSHANDLE card, const char *container, uint32_t *param)
{
    ENTER(card);
    if (!good_container_name(container) || !param) return HS_E_PARAMETER;
    fs::path dir = container_dir(c, container);
    if (!fs::is_directory(dir)) return HS_E_CONTAINER_MISSING;
    uint32_t bits = 0;
    auto has = [&](const char *f) { return fs::exists(dir / f); };
    if (has("1.key") || has("1.pub")) bits |= HS_CONTAINER_EXCHANGE_KEY;
    if (has("1.cer")) bits |= HS_CONTAINER_EXCHANGE_CERT;
    if (has("2.key") || has("2.pub")) bits |= HS_CONTAINER_SIGNATURE_KEY;
    if (has("2.cer")) bits |= HS_CONTAINER_SIGNATURE_CERT;
    *param = bits;
    return HS_OK;
}

// Needs a user log-in. create_directories also makes the containers directory if it is missing.
HSAPI uint32_t HSCreateContainer(HSHANDLE card, const char *container)
{
    ENTER(card);
    if (!good_container_name(container)) return HS_E_PARAMETER;
    if (uint32_t rv = need_user(c)) return rv;
    fs::path dir = container_dir(c, container);
    if (fs::exists(dir)) return HS_E_CONTAINER_EXISTS;
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec ? HS_E_STORAGE : HS_OK;
}

// remove_all deletes the container's keys and certificates along with it.
HSAPI uint32_t HSDelContainer(HSHANDLE card, const char *container)
{
    ENTER(card);
    if (!good_container_name(container)) return HS_E_PARAMETER;
    if (uint32_t rv = need_user(c)) return rv;
    fs::path dir = container_dir(c, container);
    if (!fs::is_directory(dir)) return HS_E_CONTAINER_MISSING;
    std::error_code ec;
    fs::remove_all(dir, ec);
    return ec ? HS_E_STORAGE : HS_OK;
}

// A key written into a container replaces the key of that spec, as the
// vendor's tokens do: keeping an old key is the caller's business.
static uint32_t store_key(Connection *c, const char *container, uint32_t spec, EVP_PKEY *key, bool with_private)
{
    fs::path dir = container_dir(c, container);
    unsigned char *der = nullptr;
    // i2d allocates `der`, and OPENSSL_clear_free wipes and frees it after the write.
    int n = with_private ? i2d_PrivateKey(key, &der) : i2d_PublicKey(key, &der);
    if (n <= 0) return HS_E_CRYPTO;
    std::string s = std::to_string(spec);
    bool ok = write_file(dir / (s + (with_private ? ".key" : ".pub")), der, static_cast<size_t>(n));
    OPENSSL_clear_free(der, static_cast<size_t>(n));
    if (!ok) return HS_E_STORAGE;
    std::error_code ec;
    // Removing the other form of the same spec leaves the new key as the only one of that spec.
    fs::remove(dir / (s + (with_private ? ".pub" : ".key")), ec);
    return HS_OK;
}

// Makes a fresh 1024-bit key into an existing container and replaces any key of that spec.
HSAPI uint32_t HSGenRSA(HSHANDLE card, const char *container, uint32_t keySpec)
{
    ENTER(card);
    if (!good_container_name(container) || !good_spec(keySpec)) return HS_E_PARAMETER;
    if (uint32_t rv = need_user(c)) return rv;
    if (!fs::is_directory(container_dir(c, container))) return HS_E_CONTAINER_MISSING;
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
    EVP_PKEY *raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) != 1 ||
        EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return HS_E_CRYPTO;
    Pkey key(raw);
    return store_key(c, container, keySpec, key.get(), true);
}

// kind chooses private or public DER, decoded with the same exact-length rule. Only 1024-bit keys
// are taken, and the internal copy of the input is wiped.
HSAPI uint32_t HSImportRSA(HSHANDLE card, const char *container, uint32_t keySpec, uint32_t kind,
                           const unsigned char *der, uint32_t length)
{
    ENTER(card);
    if (!good_container_name(container) || !good_spec(keySpec) || !der || !length) return HS_E_PARAMETER;
    if (kind != HS_IMPORT_PRIVATE && kind != HS_IMPORT_PUBLIC) return HS_E_PARAMETER;
    if (uint32_t rv = need_user(c)) return rv;
    if (!fs::is_directory(container_dir(c, container))) return HS_E_CONTAINER_MISSING;
    Bytes bytes(der, der + length);
    Pkey key = kind == HS_IMPORT_PRIVATE ? decode_private(bytes) : decode_public(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    if (!key || EVP_PKEY_get_bits(key.get()) != 1024) return HS_E_PARAMETER;  // RSA-1024 tokens
    return store_key(c, container, keySpec, key.get(), kind == HS_IMPORT_PRIVATE);
}

// Needs no log-in. load_key may return a private key, and only its public half is encoded here.
HSAPI uint32_t HSExportRSAPubKey(HSHANDLE card, const char *container, uint32_t keySpec, unsigned char *der,
                                 uint32_t *length)
{
    ENTER(card);
    Pkey key;
    if (uint32_t rv = load_key(c, container, keySpec, false, key)) return rv;
    unsigned char *out = nullptr;
    int n = i2d_PublicKey(key.get(), &out);
    if (n <= 0) return HS_E_CRYPTO;
    uint32_t rv = give(out, static_cast<size_t>(n), der, length);
    OPENSSL_free(out);
    return rv;
}

// Needs no log-in and returns the stored certificate bytes unchanged.
HSAPI uint32_t HSReadCert(HSHANDLE card, const char *container, uint32_t keySpec, unsigned char *der,
                          uint32_t *length)
{
    ENTER(card);
    if (!good_container_name(container) || !good_spec(keySpec)) return HS_E_PARAMETER;
    fs::path dir = container_dir(c, container);
    if (!fs::is_directory(dir)) return HS_E_CONTAINER_MISSING;
    Bytes cert;
    if (!read_file(dir / (std::to_string(keySpec) + ".cer"), cert)) return HS_E_CERT_MISSING;
    return give(cert.data(), cert.size(), der, length);
}

// The bytes are stored without being parsed as a certificate. A user log-in is needed.
HSAPI uint32_t HSWriteCert(HSHANDLE card, const char *container, uint32_t keySpec, const unsigned char *der,
                           uint32_t length)
{
    ENTER(card);
    if (!good_container_name(container) || !good_spec(keySpec) || !der || !length) return HS_E_PARAMETER;
    if (uint32_t rv = need_user(c)) return rv;
    fs::path dir = container_dir(c, container);
    if (!fs::is_directory(dir)) return HS_E_CONTAINER_MISSING;
    return write_file(dir / (std::to_string(keySpec) + ".cer"), der, length) ? HS_OK : HS_E_STORAGE;
}

HSAPI uint32_t HSRSASign(HSHANDLE card, const char *container, uint32_t keySpec, uint32_t mode,
                         const unsigned char *data, uint32_t length, unsigned char *out, uint32_t *outLength)
{
    ENTER(card);
    return rsa(c, RsaOp::Sign, container, keySpec, mode, data, length, out, outLength);
}

HSAPI uint32_t HSRSAVerify(HSHANDLE card, const char *container, uint32_t keySpec, uint32_t mode,
                           const unsigned char *signature, uint32_t length, unsigned char *out,
                           uint32_t *outLength)
{
    ENTER(card);
    // The public key recovers the signed data into `out`; nothing here compares it with an
    // expected value.
    return rsa(c, RsaOp::Recover, container, keySpec, mode, signature, length, out, outLength);
}

HSAPI uint32_t HSRSAEncrypt(HSHANDLE card, const char *container, uint32_t keySpec, uint32_t mode,
                            const unsigned char *data, uint32_t length, unsigned char *out, uint32_t *outLength)
{
    ENTER(card);
    return rsa(c, RsaOp::Encrypt, container, keySpec, mode, data, length, out, outLength);
}

HSAPI uint32_t HSRSADecrypt(HSHANDLE card, const char *container, uint32_t keySpec, uint32_t mode,
                            const unsigned char *data, uint32_t length, unsigned char *out, uint32_t *outLength)
{
    ENTER(card);
    return rsa(c, RsaOp::Decrypt, container, keySpec, mode, data, length, out, outLength);
}

HSAPI uint32_t HSSymSessionEcb(HSHANDLE card, HS_KEYINFO key, uint32_t direction, const unsigned char *in,
                               uint32_t length, unsigned char *out)
{
    ENTER(card);
    const EVP_CIPHER *cipher = nullptr;
    // A 16-byte SSF33 key runs on libcrypto's SM4, and a 32-byte SM1 key on AES-256, both in ECB.
    // Any other algorithm and length pair leaves `cipher` null and is refused.
    if (key.algorithm == HS_ALG_SSF33 && key.key_length == 16) cipher = EVP_sm4_ecb();
    if (key.algorithm == HS_ALG_SM1 && key.key_length == 32) cipher = EVP_aes_256_ecb();
    // Input must be whole 16-byte blocks, at most 1 GiB, so the later int cast cannot overflow.
    if (!cipher || !key.key || !in || !out || !length || length % 16 || length > (1u << 30)) return HS_E_PARAMETER;
    if (direction != HS_ENCRYPT && direction != HS_DECRYPT) return HS_E_PARAMETER;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    // Padding is off, so one update turns N input bytes into exactly N output bytes; any other
    // count is treated as failure.
    bool ok = ctx && EVP_CipherInit_ex(ctx, cipher, nullptr, key.key, nullptr, direction == HS_ENCRYPT) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(length)) == 1 && n == static_cast<int>(length);
    EVP_CIPHER_CTX_free(ctx);
    return ok ? HS_OK : HS_E_CRYPTO;
}

// A name with no .acl sets flags to 0 and still returns HS_OK. Bad names and unreadable .acl files
// return their errors.
HSAPI uint32_t HSHasFileExist(HSHANDLE card, const char *name, uint32_t *flags)
{
    ENTER(card);
    if (!flags) return HS_E_PARAMETER;
    FileAcl acl;
    uint32_t rv = load_acl(c, name, acl);
    if (rv != HS_OK && rv != HS_E_FILE_NOT_FOUND) return rv;
    *flags = rv == HS_OK ? HS_FILE_EXISTS : 0;
    return HS_OK;
}

// Needs no log-in. Rights above HS_RIGHT_SO are refused, and the size must be 1 to 65536. The
// .dat, filled with zeros, is written before the .acl, and only the .acl makes the file exist, so
// a failure between the two leaves no file.
HSAPI uint32_t HSCreateFile(HSHANDLE card, HS_FILEINFO file)
{
    ENTER(card);
    FileAcl acl;
    uint32_t rv = load_acl(c, file.name, acl);
    if (rv == HS_OK) return HS_E_FILE_EXISTS;
    if (rv != HS_E_FILE_NOT_FOUND) return rv;
    for (uint32_t r : {file.read_right, file.write_right, file.delete_right})
        if (r > HS_RIGHT_SO) return HS_E_PARAMETER;
    if (!file.size || file.size > kMaxFileSize) return HS_E_PARAMETER;
    std::error_code ec;
    fs::create_directories(token_dir(c->token) / "files", ec);
    Bytes zeros(file.size, 0);
    std::ostringstream text;
    text << file.read_right << ' ' << file.write_right << ' ' << file.delete_right << ' ' << file.size << '\n';
    if (!write_file(file_path(c, file.name, ".dat"), zeros) || !write_text(file_path(c, file.name, ".acl"), text.str()))
        return HS_E_STORAGE;
    return HS_OK;
}

// Reports the size from the .acl and needs no read right.
HSAPI uint32_t HSGetFileSize(HSHANDLE card, const char *name, uint32_t *size)
{
    ENTER(card);
    if (!size) return HS_E_PARAMETER;
    FileAcl acl;
    if (uint32_t rv = load_acl(c, name, acl)) return rv;
    *size = acl.size;
    kesta_sim::spoil_answer(__func__, nullptr, 0, size);
    return HS_OK;
}

// Copies from `offset` up to *length bytes or to the end of the file. With size 100, offset 90 and
// *length 32, it copies 10 bytes and sets *length to 10. An offset equal to the size gives 0
// bytes.
HSAPI uint32_t HSReadFile(HSHANDLE card, const char *name, uint32_t offset, unsigned char *buffer,
                          uint32_t *length)
{
    ENTER(card);
    if (!buffer || !length) return HS_E_PARAMETER;
    FileAcl acl;
    if (uint32_t rv = load_acl(c, name, acl)) return rv;
    if (uint32_t rv = allowed(c, acl.read)) return rv;
    Bytes data;
    if (!read_file(file_path(c, name, ".dat"), data)) return HS_E_STORAGE;
    if (offset > data.size()) return HS_E_PARAMETER;
    uint32_t capacity = *length;
    size_t n = std::min<size_t>(*length, data.size() - offset);
    std::memcpy(buffer, data.data() + offset, n);
    *length = static_cast<uint32_t>(n);
    kesta_sim::spoil_answer(__func__, buffer, capacity, length);
    return HS_OK;
}

HSAPI uint32_t HSWriteFile(HSHANDLE card, const char *name, uint32_t offset, const unsigned char *data,
                           uint32_t length)
{
    ENTER(card);
    if (!data || !length) return HS_E_PARAMETER;
    FileAcl acl;
    if (uint32_t rv = load_acl(c, name, acl)) return rv;
    if (uint32_t rv = allowed(c, acl.write)) return rv;
    Bytes content;
    if (!read_file(file_path(c, name, ".dat"), content)) return HS_E_STORAGE;
    // The check is written as a subtraction so offset + length cannot overflow. With size 100,
    // offset 90 takes at most 10 bytes, and 11 is refused.
    if (offset > content.size() || length > content.size() - offset) return HS_E_PARAMETER;  // files never grow
    std::memcpy(content.data() + offset, data, length);
    // The whole .dat is rewritten through write_file, so a failed write leaves the old content.
    return write_file(file_path(c, name, ".dat"), content) ? HS_OK : HS_E_STORAGE;
}

// The erase right comes from the .acl, which is removed first; once it is gone the file no longer
// exists.
HSAPI uint32_t HSDeleteFile(HSHANDLE card, const char *name)
{
    ENTER(card);
    FileAcl acl;
    if (uint32_t rv = load_acl(c, name, acl)) return rv;
    if (uint32_t rv = allowed(c, acl.erase)) return rv;
    std::error_code ec;
    fs::remove(file_path(c, name, ".acl"), ec);
    fs::remove(file_path(c, name, ".dat"), ec);
    return ec ? HS_E_STORAGE : HS_OK;
}

// Setup call with no connection. It deletes any token of that name, then writes a new state file
// whose tries and max counts for both PINs all equal maxTries. It does not touch the readers file,
// so HSConnectDev finds the token only once a reader line names it.
HSAPI uint32_t hssim_create_token(const char *token, const char *label, const unsigned char serial[8],
                                  const char *userPin, const char *soPin, int32_t maxTries)
{
    if (!token || !safe_name(token) || !label || !serial || !userPin || !soPin || maxTries < 1)
        return HS_E_PARAMETER;
    fs::path dir = token_dir(token);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir / "containers", ec);
    if (ec) return HS_E_STORAGE;
    TokenState st;
    st.values["label"] = label;
    st.values["serial"] = hex(serial, 8);
    st.values["user_pin"] = pin_digest(userPin);
    st.values["so_pin"] = pin_digest(soPin);
    for (const char *k : {"user_tries", "so_tries", "user_max", "so_max"}) st.values[k] = std::to_string(maxTries);
    return save_state(token, st) ? HS_OK : HS_E_STORAGE;
}

}  // extern "C"
