// Several processes at once for tests of what processes share (files,
// locks): each child runs the same body, all start together, and the parent
// waits for them with a bound. Also one program run in a changed
// environment, waited for with a bound.
#pragma once

#include "support/peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace kesta_test {

// Waits for the children until `until`; a child still running then is killed.
// Each child's wait status, or -1 for one that was killed.
inline std::vector<int> wait_for_children(const std::vector<pid_t> &children,
                                          std::chrono::steady_clock::time_point until)
{
    std::vector<int> statuses;
    for (pid_t pid : children) {
        int status = 0;
        pid_t done = 0;
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        statuses.push_back(done == pid ? status : -1);
    }
    return statuses;
}

// Runs the program argv[0] with the variables named in `unset` taken out of
// its environment and those of `set` ("NAME=value") put in, its standard
// error kept in *err; the wait status, or -1 for a program still running
// after `seconds` (it is killed).
inline int run_in_env(const std::vector<std::string> &argv, const std::vector<std::string> &unset,
                      const std::vector<std::string> &set, std::string *err, int seconds)
{
    std::vector<char *> env;
    for (char **e = environ; *e; ++e) {
        bool keep = true;
        for (const std::string &name : unset)
            if (std::string(*e).rfind(name + "=", 0) == 0) keep = false;
        for (const std::string &variable : set)
            if (std::string(*e).rfind(variable.substr(0, variable.find('=') + 1), 0) == 0) keep = false;
        if (keep) env.push_back(*e);
    }
    for (const std::string &variable : set) env.push_back(const_cast<char *>(variable.c_str()));
    env.push_back(nullptr);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    static int count = 0;
    const std::string errFile = temp_dir() + "/stderr" + std::to_string(++count);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    const int status =
        wait_for_children({pid}, std::chrono::steady_clock::now() + std::chrono::seconds(seconds))[0];
    if (err) *err = read_text(errFile);
    return status;
}

// Starts a window program (`name` is how it names itself) where there is no
// display at all and checks its refusal: within 30 s, a failure status and
// one line on standard error that says so and names xvfb-run.
inline void expect_refused_without_display(const std::string &program, const std::string &name)
{
    std::string err;
    const int status = run_in_env({program}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, {}, &err, 30);
    ASSERT_NE(status, -1) << name << " still ran after 30 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status << "\n" << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind(name + ": no display found", 0), 0u) << err;
    EXPECT_NE(err.find("xvfb-run"), std::string::npos) << err;
}

// Starts a window program with DISPLAY naming `display`, where no X server
// answers, and checks its refusal: within 30 s, status 1 (not a signal, so
// no crash and no core) and one line on standard error that names the
// display, with nothing of Qt's own advice.
inline void expect_refused_for_display(const std::string &program, const std::string &name,
                                       const std::string &display)
{
    std::string err;
    const int status = run_in_env({program}, {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, {"DISPLAY=" + display}, &err, 30);
    ASSERT_NE(status, -1) << name << " still ran after 30 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind(name + ": the display \"" + display + "\" (DISPLAY) does not answer", 0), 0u) << err;
    EXPECT_EQ(err.find("Reinstalling"), std::string::npos) << err;
}

// Forks `count` children that wait on one start signal, run body(index)
// and exit 0 when it returns true. Returns how many children did not exit
// with 0 (a child still running after wait_seconds is killed and counted).
inline int run_in_processes(int count, const std::function<bool(int)> &body, int wait_seconds = 120)
{
    int start[2];
    if (pipe(start) != 0) return count;
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0) {
            close(start[1]);
            char c;
            while (read(start[0], &c, 1) > 0) {
            }
            _exit(body(i) ? 0 : 1);
        }
        if (pid > 0) children.push_back(pid);
    }
    close(start[0]);
    close(start[1]);  // every child starts now
    int failed = count - int(children.size());
    for (int status : wait_for_children(children, std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds)))
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    return failed;
}

// A count from the environment (scripts/kill-loops raises KESTA_KILL_ROUNDS
// and the like), else the suite's own.
inline int setting(const char *name, int fallback)
{
    const char *n = std::getenv(name);
    return n && std::atoi(n) > 0 ? std::atoi(n) : fallback;
}

// Runs body in a child process and gives its exit status (-1: killed by a signal).
inline int in_child(const std::function<int()> &body)
{
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Makes the calling process (a child) user uid with no other group; false
// when it could not.
inline bool become_user(uid_t uid)
{
    return setgroups(0, nullptr) == 0 && setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0;
}

// Runs work in a child process and kills it with SIGKILL after a random
// 1,000 to max_us microseconds; false when no child could be made.
inline bool kill_during(std::mt19937 &random, unsigned max_us, const std::function<void()> &work)
{
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        work();
        _exit(0);
    }
    usleep(useconds_t(std::uniform_int_distribution<unsigned>(1000, max_us)(random)));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    return true;
}

}  // namespace kesta_test
