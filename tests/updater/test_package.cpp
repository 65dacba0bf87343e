// Package paths, the digest check against sha256sum's digest, and the start
// of a test package that writes a marker file.
#include "updater/package.h"
#include "updater/xmlparse.h"

#include "updater_test.h"

#include <gtest/gtest.h>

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
}

TEST(UpdaterPackage, DigestDecidesTheStart)
{
    std::string marker = kesta_test::temp_dir() + "/marker";
    std::string path = write_package("digest-test", marker);
    std::string digest = sha256sum(path);
    pid_t pid = -1;
    // Announced digests that differ from the file's lowercase hex never start it.
    for (std::string other : {upper(digest), std::string(), digest.substr(0, 63), std::string(64, '0'),
                              digest + "0"}) {
        EXPECT_EQ(VerifyAndStartPackage(path, wide(other), true, &pid), PackageResult::kMismatch) << other;
        EXPECT_EQ(pid, -1);
    }
    // A matching digest from an unverified announcement is checked but not started.
    EXPECT_EQ(VerifyAndStartPackage(path, wide(digest), false, &pid), PackageResult::kNotVerified);
    EXPECT_FALSE(ran(pid, marker));
    EXPECT_NE(updater_test::log_text().find("ERROR the package was announced over an unverified connection"),
              std::string::npos);
    EXPECT_EQ(VerifyAndStartPackage(path, wide(digest), true, &pid), PackageResult::kStarted);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(ran(pid, marker));
    EXPECT_EQ(kesta_test::read_text(marker), "started 0\n");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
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
    // Not a program, so its start fails after the digest matched.
    EXPECT_EQ(VerifyAndStartPackage(path, wide(digest), true, &pid), PackageResult::kCannotStart);
    EXPECT_EQ(VerifyAndStartPackage(path, wide(digest), false, &pid), PackageResult::kNotVerified);
}
