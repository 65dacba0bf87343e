// Key agreement through the device that holds the key pair: the checks of
// the key pair, the keys' devices, the scheme's key types and the device's
// support, then the driver's answer as it is (a token that wants a log-in
// says so to the caller).
#include "keypairs.h"
#include "public_keys.h"

namespace {

using namespace kesta::devices;

// Whether a key type may use a key-agreement id.
bool agreement_permitted(int32_t key_type, int32_t id)
{
    switch (key_type) {
    case KESTA_PKI_KEY_DH:
        return id == KESTA_PKI_AGREE_DH || id == KESTA_PKI_AGREE_DH2;
    case KESTA_PKI_KEY_EC:
        return id == KESTA_PKI_AGREE_EC || id == KESTA_PKI_AGREE_EC2 || id == KESTA_PKI_AGREE_SM2;
    case KESTA_PKI_KEY_EC_DH:
        return id == KESTA_PKI_AGREE_EC;
    case KESTA_PKI_KEY_EC_MQV:
        return id == KESTA_PKI_AGREE_EC2;
    default:
        return false;
    }
}

// A public key may take part when it belongs to the key pair's device handle
// and, on a token, is the token's own key rather than a copy the software
// device holds for it.
bool usable_key(KESTA_PKI_PUBLICKEY key, KESTA_PKI_DEVICE device)
{
    if (!key) return true;
    return key->device == device && (device->driver == &software_driver || !key->on_software);
}

}  // namespace

extern "C" KESTA_EXPORT int32_t KestaPKICryptoKeyAgreement(KESTA_PKI_KEYPAIR keypair, KESTA_PKI_PUBLICKEY peer,
                                                           KESTA_PKI_KEYPAIR ownTemporary,
                                                           KESTA_PKI_PUBLICKEY peerTemporary, int32_t agreementId,
                                                           const void *param, int32_t outLength, unsigned char *out)
{
    if (!keypair || !peer) return KESTA_PKI_E_NULL_HANDLE;
    if (!out || outLength <= 0) return KESTA_PKI_E_ARGUMENT;
    if (!(keypair->permitted & KESTA_PKI_KEYOP_AGREE)) return KESTA_PKI_E_NULL_HANDLE;
    if (keypair->kind != KESTA_PKI_KEYPAIR_DEVICE ||
        (ownTemporary && ownTemporary->kind != KESTA_PKI_KEYPAIR_DEVICE))
        return KESTA_PKI_E_NOT_SUPPORTED;
    KESTA_PKI_DEVICE device = keypair->device;
    auto agree = device->driver->fn.DeviceKeyAgreement;
    if (!agree) return KESTA_PKI_E_NO_ENTRY_POINT;
    if (!usable_key(peer, device) || !usable_key(peerTemporary, device) ||
        (ownTemporary && ownTemporary->device != device))
        return KESTA_PKI_FAIL;
    if (!agreement_permitted(KestaPKICryptoGetKeypairAlgorithm(keypair), agreementId)) return KESTA_PKI_FAIL;
    if (!IsAlgorithmSupported(device, agreementId, KestaPKICryptoGetKeypairBits(keypair), KESTA_PKI_OP_AGREE, param))
        return KESTA_PKI_E_NOT_SUPPORTED;
    return agree(keypair->keypair, peer->key, ownTemporary ? ownTemporary->keypair : nullptr,
                 peerTemporary ? peerTemporary->key : nullptr, agreementId, param, outLength, out);
}
