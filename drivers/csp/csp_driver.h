// CspTokenDev: the records behind the driver handles and the helpers that
// every entry point shares. The driver serves the RSA tokens of one vendor
// through the vendor's CSP-level library (HTCSPApi, 0 = success).
#pragma once

#define KESTA_DEVICE_DRIVER
#include <kesta/crypto.h>
#include <kesta/device.h>

#include "HTCSPApi.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

namespace csp {

// Raised inside the driver for null arguments and failed allocations of the
// record constructors; every entry point catches it and answers its failure.
class EKeyException : public std::exception {
public:
    const char *what() const noexcept override { return "user-defined exception"; }
};

// Runs an entry point's body; no exception leaves the driver.
template <class R, class F>
R guarded(R failure, F &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

constexpr int32_t kRsaBits = 1024;
constexpr int32_t kRsaBytes = 128;
constexpr int32_t kPkcs1MaxData = 117;  // 128 less the 11 bytes of PKCS #1 v1.5 padding

// Logged-in types of a device record.
constexpr int32_t kLoggedOut = 0;
constexpr int32_t kUser = 1;
constexpr int32_t kSecurityOfficer = 2;

struct KeypairEntry {
    std::string container;
    int32_t key_spec;      // 1 exchange, 2 signature
    int32_t certificate;   // 0 or 1
};

}  // namespace csp

// One reader with a token.
struct kesta_drv_device {
    HSHANDLE card = nullptr;
    std::string reader;
    std::optional<std::string> label;
    unsigned char serial[8] = {};
    // Who the token knows to be logged in on this connection: only the user
    // passes the gate of private-key and writing operations.
    std::atomic<int32_t> logged_in{csp::kLoggedOut};
    std::atomic<int32_t> references{1};
    std::mutex table_lock;       // the table grows while other threads read it
    int32_t keypair_count = -1;  // -1 until the table has been read
    std::vector<csp::KeypairEntry> table;
};

struct kesta_drv_devices {
    std::vector<kesta_drv_device *> devices;
};

struct kesta_drv_keypair {
    kesta_drv_device *device = nullptr;  // one reference
    std::optional<std::string> label;    // the container name
    int32_t usage = 1;                   // the key spec: 1 exchange, 2 signature
    int32_t certificate = 0;
};

struct kesta_drv_publickey {
    std::atomic<int32_t> references{1};
    kesta_drv_device *device = nullptr;   // one reference; null for an imported blob
    std::optional<std::string> container;
    int32_t key_spec = 0;
    unsigned char *blob = nullptr;        // "_PUBKEY_" blob of an imported key (KestaPKICryptoAllocMemory)
    int32_t blob_length = 0;
};

struct kesta_drv_cipher {
    kesta_drv_device *device = nullptr;  // one reference
    HS_KEYINFO key{};
    unsigned char key_area[32] = {};
    uint32_t direction = HS_ENCRYPT;
};

namespace csp {

kesta_drv_device *retain(kesta_drv_device *device);
void release(kesta_drv_device *device);

// Passes a vendor result through and keeps the logged-in type true to the
// token: a pulled-out token and a token that says nobody is logged in both
// leave nobody logged in.
uint32_t observe(kesta_drv_device *device, uint32_t result);

// 1 when the user PIN was verified on this device record, else -8.
int32_t user_gate(const kesta_drv_device *device);

// Result of a private-key or writing call of the vendor library.
int32_t token_result(uint32_t result);

// A length the vendor library answered for a buffer of `given` bytes. A
// longer answer (it would send the caller past the buffer) or an empty one
// is a failure of that call.
inline bool answer_fits(uint32_t answered, uint32_t given) { return answered > 0 && answered <= given; }

// Sizes the vendor library announces before the driver allocates for them
// are believed up to these bounds only; a larger announcement fails the call
// (a hostile or broken library could otherwise have gigabytes allocated).
constexpr uint32_t kMaxReaderList = 64 * 1024;   // all reader names, NUL-separated
constexpr uint32_t kMaxLabel = 1024;             // a token label
constexpr uint32_t kMaxPublicKey = 8 * 1024;     // a DER RSAPublicKey
constexpr uint32_t kMaxCertificate = 0x100000;   // a DER certificate: below 1 MiB
constexpr uint32_t kMaxDataFile = INT32_MAX;     // what an int32_t length carries

// The contract's buffer rule.
int32_t give(const void *data, int32_t size, void *buffer, int32_t capacity, int32_t *length);

// Appends a key pair made on the token to the device's table.
void add_to_table(kesta_drv_device *device, const std::string &container, int32_t keySpec);

// A new key-pair record holding one device reference.
kesta_drv_keypair *new_keypair(kesta_drv_device *device, const std::optional<std::string> &label, int32_t usage,
                               int32_t certificate);

}  // namespace csp
