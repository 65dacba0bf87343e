/*
 * The scripted test driver: a driver library whose answers a test programs
 * through a small state file, $KESTA_ROOT/testdriver/<variant>.state, which
 * the test and the driver both map. The driver also counts its calls there.
 * A zeroed state is a driver without devices that initialises with 1.
 */
#ifndef KESTA_TEST_DRIVER_H
#define KESTA_TEST_DRIVER_H

#include <stdint.h>

#define KESTA_TD_MAX_DEVICES 8

typedef struct kesta_td_device {
    char serial[64];
    char label[64];
    int32_t present;              /* listed by DeviceGetAllDevices */
    int32_t serial_result;        /* nonzero: DeviceGetSerialNumber answers this */
    int32_t label_not_logged_in;  /* DeviceGetLabel answers -8 this many times first */
    int32_t null_device;          /* DeviceGetDevice gives NULL for it */
} kesta_td_device;

#define KESTA_TD_MAX_KEYPAIRS 8
#define KESTA_TD_MAX_CERTS    256  /* room for the windows tests of many certificates */
#define KESTA_TD_CERT_SIZE    2048
#define KESTA_TD_MAX_STAMPS   64

/* The PINs and log-in state of a token (same index as devices[]). A zeroed
 * token has the user PIN "1234" with 3 tries, the SO PIN "12345678", and
 * lets every entry point work without a log-in. */
typedef struct kesta_td_token {
    char user_pin[32];
    char so_pin[32];
    int32_t failures;            /* wrong user PINs since the last right one */
    int32_t must_login;          /* key and certificate writes answer -8 until logged in */
    int32_t logged_in;           /* set by a right user PIN, cleared by a wrong one */
    int32_t not_logged_in;       /* the next key or certificate writes answer -8 this many times */
    int32_t count_needs_login;   /* DeviceGetKeypairCount answers -8 while not logged in */
} kesta_td_token;

/* A key pair of a token. RSA key pairs all use the script's rsa_key. An EC
 * key pair with a curve holds its own key (generated with a curve parameter,
 * imported, or written by the test); one without a curve signs with the
 * script's other_key and has no public key. */
typedef struct kesta_td_keypair {
    int32_t used;
    int32_t device;              /* index of its token */
    int32_t usage;
    int32_t algorithm;
    int32_t bits;
    char label[64];
    int32_t curve;               /* nonzero: curve id (1-5, 7) of the key pair's own EC key */
    unsigned char ec_d[66];      /* its private scalar, big-endian, of the curve's byte length */
    unsigned char ec_point[133]; /* its public point: 0x04, X, Y */
} kesta_td_keypair;

typedef struct kesta_td_cert {
    int32_t used;
    int32_t keypair;             /* index in keypairs[] */
    int32_t length;
    unsigned char der[KESTA_TD_CERT_SIZE];
} kesta_td_cert;

typedef struct kesta_td_state {
    /* set by the test */
    int32_t init_result;          /* nonzero: DeviceInit answers this (else 1) */
    int32_t find_result;          /* nonzero: DeviceFindDevice answers this (else it searches) */
    int32_t no_device_list;       /* DeviceGetAllDevices gives NULL */
    int32_t count_override;       /* nonzero: DeviceGetDeviceCount answers this */
    int32_t device_count;
    kesta_td_device devices[KESTA_TD_MAX_DEVICES];
    /* counted by the driver */
    int32_t init_calls;
    int32_t end_calls;
    int32_t get_all_calls;
    int32_t find_calls;
    int32_t lock_calls;
    int32_t unlock_calls;
    int32_t live_devices;         /* driver devices handed out and not freed */
    int32_t live_lists;
    /* one data file, shared by the devices */
    int32_t file_exists;
    char file_name[32];
    unsigned char file_data[256];
    int32_t file_length;
    /* PINs, key pairs and their certificates */
    kesta_td_token tokens[KESTA_TD_MAX_DEVICES];
    kesta_td_keypair keypairs[KESTA_TD_MAX_KEYPAIRS];
    kesta_td_cert certs[KESTA_TD_MAX_CERTS];
    int32_t find_keypair_result;  /* nonzero: DeviceFindKeypair answers this */
    int32_t unsupported;          /* the support queries answer 0 (else 1) */
    int32_t verify_calls;
    int32_t last_pin_type;
    int32_t write_calls;          /* calls of the entry points that may answer -8 */
    int32_t live_keypairs;        /* driver key pairs handed out and not freed */
    int32_t last_usage;           /* of the last generation or import */
    int32_t last_blob_length;
    char last_label[64];
    /* public keys and public-key encryption: RSA through libcrypto */
    unsigned char rsa_key[2400];  /* DER RSAPrivateKey of the key pairs of algorithm 1 and 17 */
    int32_t rsa_key_length;
    int32_t only_algorithms[8];   /* when [0] is nonzero the support queries accept just these ids */
    int32_t live_publickeys;      /* driver public keys handed out and not freed */
    int32_t export_buffer_result; /* nonzero: DeviceExportPublicKey with a buffer answers this */
    int32_t pk_calls;             /* calls of DevicePublicKeyEncrypt and DevicePrivateKeyDecrypt */
    int32_t last_pk_algorithm;    /* the scheme of the last of them */
    /* cipher objects; libcrypto does the work */
    int32_t cipher_updates;       /* DeviceCipherUpdate calls */
    int32_t cipher_largest;       /* largest input of one DeviceCipherUpdate */
    int32_t live_ciphers;         /* driver ciphers made and not freed */
    int32_t last_cipher_id;       /* of the last DeviceNewCipher */
    int32_t last_cipher_encrypt;
    int32_t cipher_refusals;      /* DeviceNewCipher gives NULL this many times first */
    int32_t import_calls;         /* DeviceImportKeyAndNewCipher calls */
    int32_t last_import_hash;     /* the hash id an SM2 unwrap (64) was given, else 0 */
    /* signing: DeviceSign signs through libcrypto with rsa_key (RSA key
     * pairs, also of algorithm 33) or other_key (DSA, EC and SM2 key pairs)
     * after the gate of writes */
    unsigned char other_key[1024]; /* DER private key that d2i_AutoPrivateKey reads */
    int32_t other_key_length;
    int32_t sign_calls;
    int32_t sign_fail_call;       /* nonzero: the DeviceSign call of this number (from 1) answers */
    int32_t sign_fail_result;     /* this instead */
    int32_t last_sign_id;
    int32_t last_sign_param[3];   /* the PSS record passed with id 512 */
    int32_t last_sign_param_null;
    int32_t last_sign_length;
    unsigned char last_sign_data[1024];
    int32_t signature_checks;     /* DeviceVerify calls */
    int32_t last_check_id;
    int32_t last_check_param_null;
    /* key-pair export and key agreement */
    int32_t export_result;        /* nonzero: DeviceExportKeypair answers this */
    int32_t export_second_result; /* nonzero: its call with a buffer answers this */
    int32_t agree_result;         /* nonzero: DeviceKeyAgreement answers this (else it writes
                                     out_length bytes of 0x5A and answers 1) */
    int32_t agree_calls;
    int32_t last_agree_id;
    /* the bytes of the last blob DeviceImportKeypair was given (its first 8,192) */
    unsigned char last_blob[8192];
    int32_t last_sm2_hash;        /* the hash id an SM2 decryption or encryption was given, -1 for none */
    /* enumeration */
    int32_t hold_enumeration;     /* DeviceGetAllDevices waits while it is nonzero (a hung token) */
    /* when each of the first KESTA_TD_MAX_STAMPS DeviceGetAllDevices calls
     * began (CLOCK_MONOTONIC, ns; 0 until written), written before the call
     * is counted, so a test that reads the count finds every stamp it counts */
    int32_t get_all_stamped;      /* calls that took a stamp slot */
    int64_t get_all_stamps[KESTA_TD_MAX_STAMPS];
} kesta_td_state;

/* Imports (DeviceImportKeypair): an EC "_KEYPAIR" blob becomes a key pair
 * with that key, refused (0) when the scalar does not give the point. An SM2
 * "SCAENCKP" envelope is opened as a token does: the wrapping key must be
 * the one of the token's signature key pair named by the label; the session
 * key (0x04 X Y C2 C3) is decrypted with it, then the private key with the
 * envelope's ECB cipher, without padding: 32 bytes are the scalar, 48 bytes
 * the Lumo form (00 01 00 00, the scalar, PKCS #7 padding); the new key
 * pair holds that scalar and the envelope's point, which must belong
 * together. Any other blob is kept as an RSA key pair of unknown size.
 * SM2 encryption and decryption (id 64) take the device layer's 0x04 X Y C2 C3
 * and need a hash id, SM3 only: without one they fail (0) as tokens do. */

/* The ciphers of the driver: DES, 3DES, AES, SM4 and the token-only SM1 and
 * SSF33 in ECB, CBC and CTR (CTR only with a counter as wide as the block),
 * 3DES-CTR excepted. SM1 and SSF33 are not public: AES-128 stands in for SM1
 * and SM4 for SSF33. The variant built with KESTA_TD_ECB_ONLY offers only the
 * ECB ids, as a token whose chaining the library must do. A cipher opened
 * on a wrapped key (DeviceImportKeyAndNewCipher) is the driver's own private-
 * key decryption followed by its DeviceNewCipher. */

#endif /* KESTA_TEST_DRIVER_H */
