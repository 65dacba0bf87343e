// The software device: the device that lives in the library itself, with its
// key pairs as big integers in the process, kept in one process-wide table.
#pragma once

#include "../devices.h"

#include <memory>
#include <vector>

namespace kesta::softdevice {

struct BigFree {
    void operator()(kesta_biginteger *a) const { kesta_biginteger_free(a); }
};
using Big = std::unique_ptr<kesta_biginteger, BigFree>;

// An RSA private key in CRT form with the public half it shares with its
// public-key objects.
struct RsaMaterial {
    kesta_crypto_rsakey *pub = nullptr;  // one counted reference
    kesta_crypto_rsa_crt_key crt{};      // owned numbers; e is a copy for blinding
    kesta_crypto_rsa_private_key priv{KESTA_RSA_PRIVATE_CRT, nullptr};
};

struct EcMaterial {
    kesta_ecc_pubkey *pub = nullptr;  // domain parameters shared, point owned
    kesta_biginteger *d = nullptr;
};

// One key pair. Callers hold it through an id that is never given to another
// key pair, so a handle kept past the key pair's destruction is refused
// instead of reaching whatever record later takes its memory.
struct Keypair {
    volatile int32_t references = 0;
    int32_t key_type = 0;
    int32_t bits = 0;
    int32_t usage = 0;
    char *label = nullptr;  // NULL for a temporary key pair
    int32_t temporary = 0;
    RsaMaterial rsa;
    kesta_crypto_dsakey *dsa = nullptr;  // with x
    EcMaterial ec;
    std::vector<std::vector<unsigned char>> certificates;
    uint64_t id = 0;  // set when the table takes the key pair
};

// The DH public value of an imported "_PUBKEY_" blob of type 3.
struct DhKey {
    Big p, q, g, y;  // q may be empty
};

// A public-key object: owned by its caller, never in the table.
struct PublicKey {
    int32_t key_type = 0;
    kesta_crypto_rsakey *rsa = nullptr;  // one counted reference
    kesta_crypto_dsakey *dsa = nullptr;
    DhKey *dh = nullptr;
    kesta_ecc_pubkey *ec = nullptr;
};

bool IsRsa(int32_t key_type);
bool IsEc(int32_t key_type);

// Frees a key pair that is in no table.
void DestroyKeypair(Keypair *keypair);
void FreePublicKey(PublicKey *key);
// The "_PUBKEY_" blob of a public key (the fields are read, not taken).
int32_t ExportPublicBlob(const PublicKey &key, std::vector<unsigned char> *out);

// The table lock, taken through RAII; recursive, so an entry may run on the
// thread that holds it through DeviceLockDevice.
class TableLock {
public:
    TableLock();
    ~TableLock();
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};
bool LockTable();
bool UnlockTable();

// The caller holds the lock for these.
Keypair *FindKeypair(kesta_drv_keypair *handle);  // NULL when not in the table
kesta_drv_keypair *HandleOf(const Keypair *keypair);
bool LabelInUse(int32_t usage, const char *label);

// Runs work on the key pair of a handle under the table lock: -2 for a null
// handle or one that is not in the table, 0 when the lock fails.
template <class Work> int32_t WithKeypair(kesta_drv_keypair *handle, Work work)
{
    if (!handle) return KESTA_PKI_E_NULL_HANDLE;
    TableLock lock;
    if (!lock.held()) return KESTA_PKI_FAIL;
    Keypair *keypair = FindKeypair(handle);
    return keypair ? work(*keypair) : KESTA_PKI_E_NULL_HANDLE;
}
// Adds a new key pair (taking the lock): 1 and its handle in *out; 0, or -6
// when its label and usage were taken meanwhile, with the key pair freed.
int32_t AddKeypair(Keypair *keypair, kesta_drv_keypair **out);

// The curve of an id of 1-7, or NULL; the id of a curve, or 0.
const kesta_ecc_domainparameters *CurveOfId(int32_t id);
int32_t IdOfCurve(const kesta_ecc_domainparameters *domain);
int32_t CurveBytes(const kesta_ecc_domainparameters *domain);

// Random bytes of the library's generator through the software device.
int RandomBytes(unsigned char *buffer, int32_t length);

// Key material: 1 or 0.
int GenerateRsa(int32_t bits, const kesta_biginteger *e, RsaMaterial *out);
int GenerateEc(const kesta_ecc_domainparameters *domain, EcMaterial *out);
// A scalar in [1, n - 1] drawn without measurable bias: 64 bits more than n
// has, reduced modulo n - 1, plus one.
kesta_biginteger *RandomScalar(const kesta_biginteger *n);
void FreeRsa(RsaMaterial *rsa);
// 1 for the cipher ids the software device runs.
bool CipherSupported(int32_t id);
// EME-OAEP decoding of the k-byte block em into out (k bytes of room): the
// message length, or -1 for any fault, found in constant time.
int32_t OaepDecode(const unsigned char *em, const kesta_pki_oaep_param *oaep, int32_t k, unsigned char *out);
// EME-PKCS1-v1_5 decoding of the k-byte block in place: 00 02, at least
// eight nonzero filler bytes, 00, the message, which is moved to the start
// of the block. The message length, or -1 for any fault, found in constant time.
int32_t Pkcs1Type2Decode(unsigned char *block, int32_t k);
// Takes the numbers of an RSA key pair (the public key gets copies of n and e).
bool SetRsa(RsaMaterial *rsa, Big n, Big e, Big d, Big p, Big q, Big dp, Big dq, Big qinv);
void FreeEc(EcMaterial *ec);

}  // namespace kesta::softdevice


// The software device's entry points, in the contract's shapes.
namespace kesta::softdevice {
#define KESTA_SOFTDEVICE_DECLARE_(slot, set, result, name, args) result name args;
KESTA_DEVICE_ENTRY_POINTS(KESTA_SOFTDEVICE_DECLARE_)
#undef KESTA_SOFTDEVICE_DECLARE_
}  // namespace kesta::softdevice

