// A key-provider library for tests: every entry of the provider contract,
// recording how it was called. Variants leave entries out (CMakeLists.txt).
#pragma once

#include <cstdint>

struct test_provider_state {
    int32_t init_calls, end_calls, gethandle_calls, freehandle_calls, issupport_calls;
    int32_t signinit_calls, signupdate_calls, signfinal_calls, signhash_calls, sign_calls, decrypt_calls;
    int32_t generate_calls, export_calls;
    int32_t open_handles;        // handles given out and not yet freed
    int32_t password_given;      // the last parameter record's password was not NULL
    char password[64];           // and its text
    char location[256];
    char key_name[256];
    const void *key_record;
    int32_t key_spec;
    uint32_t flags;
    int32_t key_type, bits;      // of the last generateKeypair
    int32_t unsupported_id;      // isSupport answers 0 for this id
    int32_t bytes_signed;        // data seen by signUpdate since signInit
};

// The library's own state (exported by every variant).
extern "C" test_provider_state *test_provider_state_get(void);
