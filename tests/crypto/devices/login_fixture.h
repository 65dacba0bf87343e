// Helpers of the log-in, key-pair and certificate tests: a scripted
// verify-password callback standing in for the PIN dialog, token event log
// records written by a second process, and a token with key pairs.
#pragma once

#include "driver_fixture.h"

#include <dlfcn.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

namespace devtest {

// What the scripted "user" does when the library asks for a PIN.
struct Prompter {
    enum Answer { kEnterPin, kCancel, kFail };
    Answer answer = kEnterPin;
    std::string pin = "1234";
    // seen by the callback
    int calls = 0;
    std::vector<std::string> prompts;  // "<null>" for no text
    std::vector<int32_t> pin_types;
    std::vector<void *> windows;
    int32_t last_verify = 0;
    int32_t last_tries = -1;

    static Prompter &get()
    {
        static Prompter p;
        return p;
    }
    void reset() { *this = Prompter{}; }

    // The callback: asks, then verifies the PIN on the device as the dialog does.
    static int32_t callback(void *parent, KESTA_PKI_DEVICE device, int32_t pin_type, const char *prompt, char **pin_out)
    {
        Prompter &p = get();
        p.calls++;
        p.prompts.push_back(prompt ? prompt : "<null>");
        p.pin_types.push_back(pin_type);
        p.windows.push_back(parent);
        if (p.answer == kCancel) return -18;
        if (p.answer == kFail) return 0;
        p.last_tries = -1;
        p.last_verify = KestaPKICryptoVerifyPwd(device, pin_type, p.pin.c_str(), &p.last_tries);
        if (p.last_verify != 1) return p.last_verify;
        *pin_out = static_cast<char *>(KestaPKICryptoAllocMemory(int32_t(p.pin.size() + 1)));
        std::memcpy(*pin_out, p.pin.c_str(), p.pin.size() + 1);
        return 1;
    }
};

// The dialog library's own text of a prompt id ("<null>" for none), asked
// of the library the crypto library loads from its folder.
inline std::string dialog_text(int32_t id)
{
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&KestaPKICryptoAllocMemory), &info) || !info.dli_fname) return "<no library>";
    std::string path = info.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "libkesta_crypto_ui.so";
    void *library = dlopen(path.c_str(), RTLD_NOW);
    if (!library) return "<no library>";
    auto get = reinterpret_cast<char *(*)(int32_t)>(dlsym(library, "KestaPKIUIGetString"));
    char *text = get ? get(id) : nullptr;
    std::string out = text ? text : "<null>";
    KestaPKICryptoFreeMemory(text);
    dlclose(library);
    return out;
}

inline void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Runs f in a child process (a second writer of the token event log) and
// expects it to exit with 0.
inline void in_second_process(const std::function<int()> &f)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(f());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
}

// Appends a token event from another process; events are spaced so that
// their times and the PIN times differ.
inline void log_event(bool removal, int32_t type, const char *serial)
{
    sleep_ms(20);
    in_second_process([&] { return KestaPKICryptoRegisterPullOutInfo(removal ? 1 : 0, type, serial) == 1 ? 0 : 1; });
    sleep_ms(20);
}

inline std::string token_log_path()
{
    char *dir = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    std::string out = std::string(dir) + "/" KESTA_TOKENLOG_SECTION ".shm";
    kesta_free(dir);
    return out;
}

// Removes the log and the mark of a lost record (which would make every
// PIN stored before it forgotten).
inline void remove_token_log()
{
    unlink(token_log_path().c_str());
    std::string mark = token_log_path();
    unlink((mark.substr(0, mark.size() - 4) + ".forget").c_str());
}

// A key pair of the scripted token (device index of the script).
inline void add_keypair(kesta_td_state *s, int32_t device, int32_t usage, const char *label, int32_t algorithm = 1,
                        int32_t bits = 2048)
{
    for (auto &k : s->keypairs) {
        if (k.used) continue;
        k = kesta_td_keypair{1, device, usage, algorithm, bits, {}, 0, {}, {}};
        std::snprintf(k.label, sizeof k.label, "%s", label);
        return;
    }
    ADD_FAILURE() << "no room for a key pair";
}

// A certificate stored with key pair index of the scripted tokens.
inline void put_cert(kesta_td_state *s, int32_t keypair, const kesta_test::Bytes &der)
{
    for (auto &c : s->certs) {
        if (c.used) continue;
        c.used = 1;
        c.keypair = keypair;
        c.length = int32_t(der.size());
        std::memcpy(c.der, der.data(), der.size());
        return;
    }
    ADD_FAILURE() << "no room for a certificate";
}

// Opens a device of the type by serial number with the scripted prompter.
inline KESTA_PKI_DEVICE open_device(int32_t type, const char *serial, int32_t flags = 0)
{
    KESTA_PKI_DEVICE d = nullptr;
    EXPECT_EQ(KestaPKICryptoFindDevice(type, serial, flags, &d), 1);
    if (d) {
        EXPECT_EQ(KestaPKICryptoSetVerifyPwdCallback(d, Prompter::callback), 1);
    }
    return d;
}

inline std::string take_text(char *t)
{
    std::string out = t ? t : "<null>";
    KestaPKICryptoFreeMemory(t);
    return out;
}

}  // namespace devtest
