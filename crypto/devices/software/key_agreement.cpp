// Key agreement on the software device: the SM2 key exchange of GM/T 0003.3,
// its secret scalars through the constant-time ladder. Diffie-Hellman needs
// a DH key pair, which the software device never holds.
#include "softdevice.h"

#include "../../primitives/sm2_exchange.h"
#include "../hash_ids.h"
#include "../sm2_z.h"

#include <cstring>
#include <new>
#include <vector>

namespace kesta::softdevice {

namespace {

using Buffer = std::vector<unsigned char>;

bool same_curve(const kesta_ecc_pubkey *a, const kesta_ecc_pubkey *b)
{
    return a && b && a->domain && b->domain && std::strcmp(a->domain->name, b->domain->name) == 0;
}

bool fixed(const kesta_biginteger *v, size_t size, Buffer &out)
{
    out.assign(size, 0);
    return v && kesta_biginteger_unsigned_tonbuf(v, out.data(), int32_t(size)) == 1;
}

bool point_bytes(const kesta_ecc_pubkey *key, size_t size, Buffer &x, Buffer &y)
{
    return key->point && fixed(key->point->x, size, x) && fixed(key->point->y, size, y);
}

// Z of an EC public key and an identity (bits may be 0 with no bytes).
int32_t z_value(const kesta_ecc_pubkey *key, int32_t hash_id, const unsigned char *id, int32_t bits, Buffer &z)
{
    PublicKey view;
    view.key_type = KESTA_PKI_KEY_EC;
    view.ec = const_cast<kesta_ecc_pubkey *>(key);
    auto *handle = reinterpret_cast<kesta_drv_publickey *>(&view);
    unsigned char *blob = nullptr, *digest = nullptr;
    int32_t blob_length = 0, digest_length = 0;
    int32_t rc = devices::ReadDriverBlob(
        [&](unsigned char *buffer, int32_t capacity, int32_t *n) {
            return DeviceExportPublicKey(handle, buffer, capacity, n);
        },
        &blob, &blob_length);
    kesta_pki_sm2_param identity{id, bits};
    if (rc == KESTA_PKI_OK) rc = devices::Sm2ZOfBlob(hash_id, blob, blob_length, &identity, &digest, &digest_length);
    KestaPKICryptoFreeMemory(blob);
    if (rc == KESTA_PKI_OK) z.assign(digest, digest + digest_length);
    KestaPKICryptoFreeMemory(digest);
    return rc;
}

// Side X of the exchange: own static key pair k and temporary key pair t,
// the peer's static key P and temporary key R.
int32_t sm2_exchange(const Keypair &k, const Keypair &t, const PublicKey &P, const PublicKey &R,
                     kesta_pki_sm2_agree_param &param, int32_t out_length, unsigned char *out)
{
    const kesta_ecc_pubkey *own = k.ec.pub, *temp = t.ec.pub;
    if (!same_curve(own, P.ec) || !same_curve(own, R.ec) || !same_curve(temp, R.ec)) return KESTA_PKI_FAIL;
    const kesta_ecc_domainparameters *domain = own->domain;
    const kesta::ecc::Ops *ops = kesta::ecc::ops_of(domain);
    if (!ops) return KESTA_PKI_FAIL;
    const size_t L = ops->L, nb = ops->nbytes;
    Buffer d, r, n, rx, ry, px, py, peer_rx, peer_ry;
    bool ok = fixed(k.ec.d, nb, d) && fixed(t.ec.d, nb, r) && fixed(domain->n, nb, n) &&
              point_bytes(temp, L, rx, ry) && point_bytes(P.ec, L, px, py) && point_bytes(R.ec, L, peer_rx, peer_ry);
    const size_t c = size_t(CurveBytes(domain));
    Buffer z_own, z_peer;
    int32_t rc = KESTA_PKI_FAIL;
    if (ok && c == L &&
        z_value(own, param.hash, param.own_id, param.own_id_bits, z_own) == KESTA_PKI_OK &&
        z_value(P.ec, param.hash, param.peer_id, param.peer_id_bits, z_peer) == KESTA_PKI_OK) {
        // 0x04 || xU || yU || Z_A || Z_B: the key derivation reads all after
        // the first byte; the caller may keep the point.
        const Buffer &za = param.initiator ? z_own : z_peer, &zb = param.initiator ? z_peer : z_own;
        const size_t size = 1 + 2 * c + za.size() + zb.size();
        auto *buffer = static_cast<unsigned char *>(KestaPKICryptoAllocMemory(int32_t(size)));
        kesta::ecc::Sm2ExchangeSide side{d.data(),  r.data(),  rx.data(),     px.data(),
                                         py.data(), peer_rx.data(), peer_ry.data()};
        if (buffer && kesta::ecc::sm2_exchange_point(*ops, n.data(), domain->bits, side, buffer + 1,
                                                     buffer + 1 + c) == 1) {
            buffer[0] = 0x04;
            std::memcpy(buffer + 1 + 2 * c, za.data(), za.size());
            std::memcpy(buffer + 1 + 2 * c + za.size(), zb.data(), zb.size());
            if (devices::CounterKdf(param.hash, buffer + 1, int32_t(size - 1), nullptr, 0, out, out_length))
                rc = KESTA_PKI_OK;
            else
                kesta_cleanse(out, size_t(out_length));
        }
        if (buffer) kesta_cleanse(buffer + 1 + 2 * c, size - 1 - 2 * c);
        if (rc == KESTA_PKI_OK && param.return_point) {
            param.point = buffer;
            param.point_length = int32_t(1 + 2 * c);
        } else if (buffer) {
            kesta_cleanse(buffer, size);
            KestaPKICryptoFreeMemory(buffer);
        }
    }
    kesta_cleanse(d.data(), d.size());
    kesta_cleanse(r.data(), r.size());
    return rc;
}

bool identity_valid(const unsigned char *id, int32_t bits) { return bits >= 0 && (id || bits == 0); }

}  // namespace

int32_t DeviceKeyAgreement(kesta_drv_keypair *own, kesta_drv_publickey *peer, kesta_drv_keypair *own_temporary,
                           kesta_drv_publickey *peer_temporary, int32_t id, const void *param, int32_t out_length,
                           unsigned char *out)
{
    if (!own || !peer) return KESTA_PKI_E_NULL_HANDLE;
    if (out_length <= 0 || !out) return KESTA_PKI_E_ARGUMENT;
    TableLock lock;
    if (!lock.held()) return KESTA_PKI_FAIL;
    const Keypair *k = FindKeypair(own);
    if (!k) return KESTA_PKI_E_NULL_HANDLE;
    if (id == KESTA_PKI_AGREE_DH) return KESTA_PKI_FAIL;
    if (id != KESTA_PKI_AGREE_SM2) return KESTA_PKI_E_NOT_SUPPORTED;
    if (!own_temporary || !peer_temporary) return KESTA_PKI_E_NULL_HANDLE;
    const Keypair *t = FindKeypair(own_temporary);
    if (!t) return KESTA_PKI_E_NULL_HANDLE;
    const auto *P = reinterpret_cast<const PublicKey *>(peer);
    const auto *R = reinterpret_cast<const PublicKey *>(peer_temporary);
    if (k->key_type != KESTA_PKI_KEY_EC || t->key_type != KESTA_PKI_KEY_EC || P->key_type != KESTA_PKI_KEY_EC ||
        R->key_type != KESTA_PKI_KEY_EC || !param)
        return KESTA_PKI_FAIL;
    // The record's point fields are the device's to write.
    auto &record = *static_cast<kesta_pki_sm2_agree_param *>(const_cast<void *>(param));
    if (!identity_valid(record.own_id, record.own_id_bits) || !identity_valid(record.peer_id, record.peer_id_bits))
        return KESTA_PKI_FAIL;
    try {
        return sm2_exchange(*k, *t, *P, *R, record, out_length, out);
    } catch (const std::bad_alloc &) {
        return KESTA_PKI_FAIL;
    }
}

}  // namespace kesta::softdevice
