// The malformed-answer switch of the token-library simulators as the driver
// tests use it: one spoiled function at a time, and a table of cases, each
// a line of the switch with what the driver's user must then see.
#pragma once

#include "crypto/devices/driver_fixture.h"

#include <kesta/device.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <string>

namespace kesta_test {

// A driver library opened on its own, past the device layer (which checks
// the lengths drivers report with checks of its own): its entry points.
struct DriverEntryPoints {
    void *library = nullptr;
    kesta_device_functions fn{};

    explicit DriverEntryPoints(const std::string &path)
    {
        library = devtest::open_driver(path);
        if (!library) return;
#define KESTA_BIND_(slot, set, result, name, args) fn.name = reinterpret_cast<kesta_##name##_fn>(dlsym(library, #name));
        KESTA_DEVICE_ENTRY_POINTS(KESTA_BIND_)
#undef KESTA_BIND_
    }
    ~DriverEntryPoints()
    {
        if (library) dlclose(library);
    }
    DriverEntryPoints(const DriverEntryPoints &) = delete;
    DriverEntryPoints &operator=(const DriverEntryPoints &) = delete;
};

// Writes the one line of $KESTA_ROOT/malformed; an empty text heals the library.
inline void spoil_answers(const std::string &line)
{
    std::string path = devtest::root() + "/malformed";
    if (line.empty())
        std::filesystem::remove(path);
    else
        write_file(path, line + "\n");
}

template <class Seen>
struct MalformedCase {
    const char *answer;  // "<function> <how> [n]"
    std::function<void(const Seen &)> check;
};

// Looks at the token with the case's function spoiled, checks what is seen,
// and heals the library again.
template <class Seen, class Look>
void check_spoiled(const MalformedCase<Seen> &c, Look look)
{
    spoil_answers(c.answer);
    c.check(look());
    spoil_answers("");
}

// The test name of a case: the letters and digits of its line.
struct MalformedCaseName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &info) const
    {
        std::string name;
        for (const char *c = info.param.answer; *c; ++c)
            if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
        return name;
    }
};

}  // namespace kesta_test
