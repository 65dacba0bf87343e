// Package paths, the digest check against sha256sum's digest, and the start
// of a test package that writes a marker file.
#include "updater/package.h"
#include "updater/xmlparse.h"

#include "updater_test.h"

#include "support/processes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using kesta::updater::PackageResult;
using kesta::updater::VerifyAndStartPackage;

namespace {

std::string sha256sum(const std::string &path)
{
    std::string out = kesta_test::run_ok({"sha256sum", "-b", path});
    return out.substr(0, 64);
}

std::u16string wide(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

std::string upper(std::string text)
{
    for (char &c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// A package that writes its first line and its arguments' count into marker.
std::string write_package(const std::string &uid, const std::string &marker)
{
    std::string path = kesta::updater::PackagePath(wide(uid));
    EXPECT_FALSE(path.empty());
    kesta_test::write_file(path, "#!/bin/sh\necho \"started $#\" > '" + marker + "'\n");
    ::chmod(path.c_str(), 0644);
    return path;
}

// Waits for the package and says whether it wrote its marker.
bool ran(pid_t pid, const std::string &marker)
{
    if (pid > 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    return std::filesystem::exists(marker);
}

}  // namespace

TEST(UpdaterPackage, PathsOfUids)
{
    std::string base = kesta::updater::PackagePath(u"kesta-sign_1.2");
    ASSERT_FALSE(base.empty());
    std::string folder = std::filesystem::path(base).parent_path();
    EXPECT_EQ(base, folder + "/kesta-sign_1.2.exe");
    struct stat st;
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(kesta::updater::PackagePath(std::u16string(63, u'a')).empty());
    for (const char16_t *uid : {u"", u".", u"..", u"../evil", u"a/b", u"a\\b", u"with space", u"证书", u"x\n"})
        EXPECT_TRUE(kesta::updater::PackagePath(uid).empty()) << kesta::updater::Utf8(uid);
    EXPECT_TRUE(kesta::updater::PackagePath(std::u16string(64, u'a')).empty());
}

TEST(UpdaterPackage, WebAddresses)
{
    for (const char16_t *ok : {u"http://updates.example.test/a.exe", u"HTTPS://127.0.0.1:8443/p?x=1"})
        EXPECT_TRUE(kesta::updater::IsWebAddress(ok)) << kesta::updater::Utf8(ok);
    for (const char16_t *no : {u"", u"file:///bin/sh", u"ftp://127.0.0.1/a.exe", u"ldap://127.0.0.1/o=x",
                               u"javascript:alert(1)", u"/tmp/a.exe", u"updates.example.test/a.exe"})
        EXPECT_FALSE(kesta::updater::IsWebAddress(no)) << kesta::updater::Utf8(no);
    // Letters of any script are shown as they are; characters that hide or
    // reorder what is shown of an address refuse it.
    EXPECT_TRUE(kesta::updater::IsWebAddress(u"https://updates.example.test/b\u00FCcher/\u8BC1\u4E66.html"));
    const std::u16string base = u"https://evil.example/";
    const std::u16string hidden[] = {
        u"\u202Elmth.setadpu/moc.elpmaxe-knab//:sptth",  // right-to-left override
        u"\u2067x\u2069",                              // right-to-left isolate
        u"\u200Fx", u"\u061Cx",                        // right-to-left and Arabic letter marks
        u"a\u200Bb", u"a\u200Db", u"a\u2060b", u"a\uFEFFb", u"a\u00ADb",  // invisible format characters
        u"a\U000E0041b",                                // a tag character
        u"a\u0085b", u"a\u009Bb",                      // C1 controls
        u"a\u2028b",                                    // line separator
        u"a\u3164b",                                    // an invisible filler
        std::u16string(u"a") + char16_t(0xD800) + u"b",  // unpaired surrogate
    };
    for (const std::u16string &tail : hidden)
        EXPECT_FALSE(kesta::updater::IsWebAddress(base + tail)) << kesta::updater::Utf8(base + tail);
}

mode_t mode_of(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(UpdaterPackage, DigestDecidesTheStart)
{
    std::string marker = kesta_test::temp_dir() + "/marker";
    std::string path = write_package("digest-test", marker);
    std::string digest = sha256sum(path);
    pid_t pid = -1;
    // Announced digests that differ from the file's lowercase hex never start
    // it, and the refused file is removed, even one left executable before.
    for (std::string other : {upper(digest), std::string(), digest.substr(0, 63), std::string(64, '0'),
                              digest + "0"}) {
        write_package("digest-test", marker);
        ::chmod(path.c_str(), 0755);
        EXPECT_EQ(VerifyAndStartPackage(path, wide(other), true, &pid), PackageResult::kMismatch) << other;
        EXPECT_EQ(pid, -1);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // A matching digest from an unverified announcement is checked, not
    // started, and removed.
    write_package("digest-test", marker);
    EXPECT_EQ(VerifyAndStartPackage(path, wide(digest), false, &pid), PackageResult::kNotVerified);
    EXPECT_FALSE(ran(pid, marker));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_NE(updater_test::log_text().find("ERROR the package was announced over an unverified connection"),
              std::string::npos);
    write_package("digest-test", marker);
    EXPECT_EQ(VerifyAndStartPackage(path, wide(digest), true, &pid), PackageResult::kStarted);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(ran(pid, marker));
    EXPECT_EQ(kesta_test::read_text(marker), "started 0\n");
    EXPECT_EQ(mode_of(path), 0700u);
}

// A package starts as it would from a shell: no signal ignored or blocked
// because the updater ignores or blocks it, so its own children's exit
// statuses reach it.
TEST(UpdaterPackage, StartsWithDefaultSignals)
{
    std::string marker = kesta_test::temp_dir() + "/signals";
    std::string path = kesta::updater::PackagePath(u"signal-report");
    ASSERT_FALSE(path.empty());
    kesta_test::write_file(path, std::string("#!") + kesta_test::python() + "\n"
                                 "import os, signal\n"
                                 "skip = (signal.SIGKILL, signal.SIGSTOP, signal.SIGPIPE, signal.SIGXFSZ)\n"
                                 "ignored = [s.name for s in signal.Signals if s not in skip and "
                                 "signal.getsignal(s) == signal.SIG_IGN]\n"
                                 "blocked = [s.name for s in signal.pthread_sigmask(signal.SIG_BLOCK, [])]\n"
                                 "status = os.system('exit 3')\n"
                                 "child = os.waitstatus_to_exitcode(status) if status >= 0 else status\n"
                                 "with open('" + marker + ".tmp', 'w') as f:\n"
                                 "    f.write('ignored %s\\nblocked %s\\nchild %d\\n' % (' '.join(sorted(ignored)), "
                                 "' '.join(sorted(blocked)), child))\n"
                                 "os.rename('" + marker + ".tmp', '" + marker + "')\n");
    std::string digest = sha256sum(path);
    // The updater's own state, as a program that ignores SIGCHLD and SIGHUP
    // and blocks SIGUSR1 would have it.
    struct sigaction ignore {}, oldChld {}, oldHup {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGCHLD, &ignore, &oldChld);
    ::sigaction(SIGHUP, &ignore, &oldHup);
    sigset_t usr1, oldMask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
    pid_t pid = -1;
    PackageResult result = VerifyAndStartPackage(path, wide(digest), true, &pid);
    ::sigaction(SIGCHLD, &oldChld, nullptr);
    ::sigaction(SIGHUP, &oldHup, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ASSERT_EQ(result, PackageResult::kStarted);
    for (int i = 0; i < 2000 && !std::filesystem::exists(marker); ++i) ::usleep(10000);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(kesta_test::read_text(marker), "ignored \nblocked \nchild 3\n");
}

// A FIFO at the package's path does not hold the check: it is refused at
// once by its type.
TEST(UpdaterPackage, FifoIsRefusedWithoutWaiting)
{
    std::string path = kesta::updater::PackagePath(u"fifo-package");
    ASSERT_FALSE(path.empty());
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    // The check runs in a child process, so that a check held by the FIFO
    // can be ended.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        pid_t pid = -1;
        PackageResult result = VerifyAndStartPackage(path, wide(std::string(64, '0')), true, &pid);
        ::_exit(result == PackageResult::kCannotHash ? 0 : 1);
    }
    const int status =
        kesta_test::wait_for_children({child}, std::chrono::steady_clock::now() + std::chrono::seconds(5))[0];
    if (status == -1) {
        ADD_FAILURE() << "the check waited on the FIFO";
    } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not refused as unreadable";
    }
}

TEST(UpdaterPackage, OnlyARegularFileOfTheUser)
{
    std::string marker = kesta_test::temp_dir() + "/marker-link";
    std::string real = write_package("real-package", marker);
    std::string digest = sha256sum(real);
    std::string link = kesta::updater::PackagePath(u"linked-package");
    std::filesystem::remove(link);
    std::filesystem::create_symlink(real, link);
    pid_t pid = -1;
    EXPECT_EQ(VerifyAndStartPackage(link, wide(digest), true, &pid), PackageResult::kCannotHash);
    EXPECT_EQ(VerifyAndStartPackage(link + ".missing", wide(digest), true, &pid), PackageResult::kCannotHash);
    std::string dir = kesta::updater::PackagePath(u"a-folder");
    std::filesystem::create_directories(dir);
    EXPECT_EQ(VerifyAndStartPackage(dir, wide(digest), true, &pid), PackageResult::kCannotHash);
    EXPECT_FALSE(ran(pid, marker));
}

TEST(UpdaterPackage, DigestOfLargeFile)
{
    // Several 8,192-byte blocks and a short last one.
    std::string path = kesta::updater::PackagePath(u"large-package");
    std::string content;
    for (int i = 0; i < 30000; ++i) content += static_cast<char>(i * 7 + i / 256);
    kesta_test::write_file(path, content);
    std::string digest = sha256sum(path);
    pid_t pid = -1;
    // Not a program, so its start fails after the digest matched; it is
    // left without execute permission.
    EXPECT_EQ(VerifyAndStartPackage(path, wide(digest), true, &pid), PackageResult::kCannotStart);
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(VerifyAndStartPackage(path, wide(digest), false, &pid), PackageResult::kNotVerified);
}
