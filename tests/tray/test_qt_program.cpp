// The window programs' check for a display before their QApplication is
// made: which variables and arguments let Qt go on, and a DISPLAY whose
// server does not answer - none there, or one that takes the connection
// and never replies - refused in one line within its 5 s bound.
#include <kesta/qt_program.h>

#include "support/peer.h"
#include "support/processes.h"
#include "support/x_display.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

struct Outcome {
    int status = -1;  // the child's wait status, -1 when it was killed at the bound
    std::string err;  // what it wrote to standard error
    double seconds = 0;
};

// RequireDisplay in a child with exactly these display variables (the
// others unset) and arguments; the child exits 0 when it answered true.
Outcome Check(const std::vector<std::pair<const char *, std::string>> &variables, std::vector<std::string> args)
{
    static int count = 0;
    const std::string errFile = kesta_test::temp_dir() + "/require-display" + std::to_string(++count);
    const auto start = std::chrono::steady_clock::now();
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(name);
        for (const auto &[name, value] : variables) setenv(name, value.c_str(), 1);
        const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || dup2(fd, 2) < 0) _exit(3);
        args.insert(args.begin(), "program");
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const bool shown = kesta::RequireDisplay("program", int(args.size()), argv.data());
        _exit(shown ? 0 : 1);
    }
    Outcome outcome;
    if (child < 0) return outcome;
    outcome.status = kesta_test::wait_for_children({child}, start + std::chrono::seconds(60))[0];
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.err = kesta_test::read_text(errFile);
    return outcome;
}

TEST(RequireDisplay, VariablesAndTheServerBehindThem)
{
    kesta_test::XServer live;
    ASSERT_FALSE(live.Display().empty()) << "Xvfb did not start";
    kesta_test::SilentXServer silent;
    ASSERT_FALSE(silent.Display().empty());
    const std::string none = kesta_test::unserved_x_display();
    ASSERT_FALSE(none.empty());

    struct Case {
        const char *what;
        std::vector<std::pair<const char *, std::string>> variables;
        std::vector<std::string> args;
        bool shown;
        std::string line;     // the one line written when refused
        double waits = 0;     // seconds it must have waited for an answer
    };
    const std::string noDisplay = "program: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                                  "to run it without one, start it under xvfb-run\n";
    auto deadLine = [](const std::string &display) {
        return "program: the display \"" + display +
               "\" (DISPLAY) does not answer; to run it without one, start it under xvfb-run\n";
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, {}, false, noDisplay},
        {"a server that answers", {{"DISPLAY", live.Display()}}, {}, true, ""},
        {"no server there", {{"DISPLAY", none}}, {}, false, deadLine(none)},
        {"a socket that never answers", {{"DISPLAY", silent.Display()}}, {}, false, deadLine(silent.Display()), 5},
        {"a display name that cannot be one", {{"DISPLAY", "no\nsuch"}}, {}, false, deadLine("no?such")},
        {"another platform", {{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", none}}, {}, true, ""},
        {"another platform by argument", {{"DISPLAY", none}}, {"-platform", "offscreen"}, true, ""},
        {"X asked for by name", {{"QT_QPA_PLATFORM", "xcb"}, {"DISPLAY", none}}, {}, false, deadLine(none)},
        {"X asked for by argument", {{"DISPLAY", none}, {"WAYLAND_DISPLAY", "wayland-0"}}, {"-platform", "xcb"},
         false, deadLine(none)},
        {"X asked for without DISPLAY", {{"QT_QPA_PLATFORM", "xcb"}}, {}, false, noDisplay},
        {"a Wayland display", {{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", none}}, {}, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome outcome = Check(c.variables, c.args);
        ASSERT_NE(outcome.status, -1) << "still waiting after 60 s";
        ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.status;
        EXPECT_EQ(WEXITSTATUS(outcome.status), c.shown ? 0 : 1) << outcome.err;
        EXPECT_EQ(outcome.err, c.line);
        // Only a server that takes the connection is waited for, up to 5 s.
        EXPECT_GE(outcome.seconds, c.waits);
        EXPECT_LT(outcome.seconds, c.waits + 10);
    }
}

}  // namespace
