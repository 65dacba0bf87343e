// A PKCS #11 module for tests that is SoftHSM2 plus slot events. Every call
// goes to SoftHSM2 (the module named by $KESTA_P11EVENTS_TARGET, else
// /usr/lib/softhsm/libsofthsm2.so) except C_WaitForSlotEvent, which SoftHSM2
// refuses with CKR_FUNCTION_NOT_SUPPORTED: here it answers the events a
// test queued.
//
// A test queues an event by appending a line with the slot id in decimal to
// "$KESTA_ROOT/p11events/events" (kesta_p11events_queue does so under the
// file's lock). C_WaitForSlotEvent takes the first line: CKR_OK and its
// slot; without a line CKR_NO_EVENT with CKF_DONT_BLOCK, else it waits for
// one (polling) until C_Finalize.
//
// It also stands in for a module that answers wrong lengths: the
// malformed-answer switch of the simulators ($KESTA_ROOT/malformed, see
// sim/common/malformed.h) spoils the lengths that C_Sign and C_SignFinal
// answer, and the ulValueLen of each attribute C_GetAttributeValue answers
// under the name "C_GetAttributeValue:<attribute>" (CKA_MODULUS,
// CKA_PUBLIC_EXPONENT, CKA_KEY_TYPE, CKA_EC_PARAMS, CKA_SUBPRIME, else the
// type in hexadecimal). Nothing is written beyond what SoftHSM2 wrote.
#include "malformed.h"

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#define P11EV_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex setup_lock;
void *target = nullptr;
CK_FUNCTION_LIST *inner = nullptr;
CK_FUNCTION_LIST outer;
std::atomic<bool> finalised{false};

std::string events_path()
{
    const char *root = std::getenv("KESTA_ROOT");
    return std::string(root ? root : "/tmp") + "/p11events/events";
}

// Takes the first queued slot id; false when none is queued.
bool take_event(CK_SLOT_ID *slot)
{
    int fd = open(events_path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool taken = false;
    if (flock(fd, LOCK_EX) == 0) {
        std::string text;
        char buf[512];
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
        size_t end = text.find('\n');
        if (end != std::string::npos) {
            *slot = CK_SLOT_ID(std::strtoul(text.substr(0, end).c_str(), nullptr, 10));
            std::string rest = text.substr(end + 1);
            if (ftruncate(fd, 0) == 0 && pwrite(fd, rest.data(), rest.size(), 0) == ssize_t(rest.size()))
                taken = true;
        }
        flock(fd, LOCK_UN);
    }
    close(fd);
    return taken;
}

CK_RV initialize(CK_VOID_PTR args)
{
    CK_RV rv = inner->C_Initialize(args);
    if (rv == CKR_OK) finalised = false;
    return rv;
}

CK_RV finalize(CK_VOID_PTR reserved)
{
    CK_RV rv = inner->C_Finalize(reserved);
    if (rv == CKR_OK) finalised = true;
    return rv;
}

CK_RV wait_for_slot_event(CK_FLAGS flags, CK_SLOT_ID_PTR slot, CK_VOID_PTR reserved)
{
    if (!slot || reserved) return CKR_ARGUMENTS_BAD;
    CK_INFO info;
    if (inner->C_GetInfo(&info) != CKR_OK) return CKR_CRYPTOKI_NOT_INITIALIZED;
    for (;;) {
        if (take_event(slot)) return CKR_OK;
        if (flags & CKF_DONT_BLOCK) return CKR_NO_EVENT;
        if (finalised) return CKR_CRYPTOKI_NOT_INITIALIZED;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

CK_RV sign(CK_SESSION_HANDLE session, CK_BYTE_PTR data, CK_ULONG length, CK_BYTE_PTR signature, CK_ULONG_PTR n)
{
    CK_ULONG capacity = n ? *n : 0;
    CK_RV rv = inner->C_Sign(session, data, length, signature, n);
    if (rv == CKR_OK && n) kesta_sim::spoil_answer("C_Sign", signature, uint64_t(capacity), n);
    return rv;
}

CK_RV sign_final(CK_SESSION_HANDLE session, CK_BYTE_PTR signature, CK_ULONG_PTR n)
{
    CK_ULONG capacity = n ? *n : 0;
    CK_RV rv = inner->C_SignFinal(session, signature, n);
    if (rv == CKR_OK && n) kesta_sim::spoil_answer("C_SignFinal", signature, uint64_t(capacity), n);
    return rv;
}

std::string attribute_name(CK_ATTRIBUTE_TYPE type)
{
    switch (type) {
    case CKA_MODULUS: return "CKA_MODULUS";
    case CKA_PUBLIC_EXPONENT: return "CKA_PUBLIC_EXPONENT";
    case CKA_KEY_TYPE: return "CKA_KEY_TYPE";
    case CKA_EC_PARAMS: return "CKA_EC_PARAMS";
    case CKA_SUBPRIME: return "CKA_SUBPRIME";
    default: {
        char hex[24];
        std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(type));
        return hex;
    }
    }
}

CK_RV get_attribute_value(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR attrs, CK_ULONG count)
{
    std::vector<CK_ULONG> capacity;
    for (CK_ULONG i = 0; attrs && i < count; ++i) capacity.push_back(attrs[i].ulValueLen);
    CK_RV rv = inner->C_GetAttributeValue(session, object, attrs, count);
    for (CK_ULONG i = 0; rv == CKR_OK && attrs && i < count; ++i) {
        std::string name = "C_GetAttributeValue:" + attribute_name(attrs[i].type);
        kesta_sim::spoil_answer(name.c_str(), static_cast<unsigned char *>(attrs[i].pValue),
                                uint64_t(attrs[i].pValue ? capacity[i] : 0), &attrs[i].ulValueLen);
    }
    return rv;
}

CK_RV get_function_list(CK_FUNCTION_LIST_PTR_PTR list);

bool load()
{
    std::lock_guard<std::mutex> guard(setup_lock);
    if (inner) return true;
    const char *path = std::getenv("KESTA_P11EVENTS_TARGET");
    target = dlopen(path ? path : "/usr/lib/softhsm/libsofthsm2.so", RTLD_NOW | RTLD_LOCAL);
    auto get = target ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(target, "C_GetFunctionList")) : nullptr;
    CK_FUNCTION_LIST *list = nullptr;
    if (!get || get(&list) != CKR_OK || !list) return false;
    outer = *list;
    outer.C_Initialize = initialize;
    outer.C_Finalize = finalize;
    outer.C_GetFunctionList = get_function_list;
    outer.C_WaitForSlotEvent = wait_for_slot_event;
    outer.C_Sign = sign;
    outer.C_SignFinal = sign_final;
    outer.C_GetAttributeValue = get_attribute_value;
    inner = list;
    return true;
}

CK_RV get_function_list(CK_FUNCTION_LIST_PTR_PTR list)
{
    if (!list) return CKR_ARGUMENTS_BAD;
    if (!load()) return CKR_GENERAL_ERROR;
    *list = &outer;
    return CKR_OK;
}

}  // namespace

P11EV_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) { return get_function_list(list); }

// Queues a slot event (for tests that load this module); 1 or 0.
P11EV_EXPORT int kesta_p11events_queue(unsigned long slot)
{
    std::string path = events_path();
    std::string dir = path.substr(0, path.rfind('/'));
    mkdir(dir.c_str(), 0700);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    int ok = 0;
    if (flock(fd, LOCK_EX) == 0) {
        std::string line = std::to_string(slot) + "\n";
        ok = write(fd, line.data(), line.size()) == ssize_t(line.size());
        flock(fd, LOCK_UN);
    }
    close(fd);
    return ok;
}
