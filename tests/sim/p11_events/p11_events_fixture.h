// The slot-event module of sim/p11_events as tests reach it, over a private
// SoftHSM2 configuration (SOFTHSM2_CONF) made once per test program.
#pragma once

#include "support/peer.h"

#include <gtest/gtest.h>

#include <p11-kit/pkcs11.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace p11events {

// SoftHSM2 with its token folder below the program's temporary folder.
inline void configure_softhsm()
{
    std::string dir = kesta_test::temp_dir() + "/softhsm";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/tokens").c_str(), 0700), 0);
    kesta_test::write_file(dir + "/softhsm2.conf", "directories.tokendir = " + dir +
                                                       "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n"
                                                       "slots.removable = false\n");
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
}

// The module loaded by the test (the same loaded object as any other load
// of the file in the process) and its command to queue a slot event.
struct Module {
    void *library = nullptr;
    CK_FUNCTION_LIST *f = nullptr;
    int (*queue)(unsigned long) = nullptr;

    Module()
    {
        library = dlopen(P11_EVENTS_MODULE, RTLD_NOW);
        if (!library) return;
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(library, "C_GetFunctionList"));
        queue = reinterpret_cast<int (*)(unsigned long)>(dlsym(library, "kesta_p11events_queue"));
        if (get) get(&f);
    }
    ~Module()
    {
        if (library) dlclose(library);
    }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    // Whether the module answers as initialised (by anyone in the process).
    bool initialised()
    {
        CK_INFO info;
        return f->C_GetInfo(&info) == CKR_OK;
    }
    // Whether every queued slot event has been taken, seen under the lock
    // that the module takes an event under (it empties the queue's file
    // before it writes the rest back).
    static bool allTaken()
    {
        const char *root = std::getenv("KESTA_ROOT");
        int fd = open((std::string(root ? root : "/tmp") + "/p11events/events").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st {};
        bool empty = false;
        if (flock(fd, LOCK_SH) == 0) {
            empty = fstat(fd, &st) == 0 && st.st_size == 0;
            flock(fd, LOCK_UN);
        }
        close(fd);
        return empty;
    }
    std::vector<CK_SLOT_ID> slotList(bool withToken)
    {
        CK_SLOT_ID list[8];
        CK_ULONG n = 8;
        EXPECT_EQ(f->C_GetSlotList(withToken, list, &n), CKR_OK);
        return std::vector<CK_SLOT_ID>(list, list + n);
    }
};

}  // namespace p11events
