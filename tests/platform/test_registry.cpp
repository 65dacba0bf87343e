// The registry stand-in: the .reg format as regedit writes it, typed values,
// fresh reads on open, atomic writes under a lock, bad hives left alone.
#include <kesta/platform.h>

#include "support/peer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using kesta_test::read_text;
using kesta_test::write_file;

namespace {

std::string hklm() { return std::string(std::getenv("KESTA_ROOT")) + "/HKLM.reg"; }
std::string hkcu() { return std::string(std::getenv("KESTA_ROOT")) + "/HKCU.reg"; }

struct Key {
    kesta_regkey *key = nullptr;
    ~Key() { kesta_reg_closekey(key); }
};

std::string query(const kesta_regkey *key, const char *name, int *type = nullptr)
{
    int32_t length = -1;
    if (kesta_reg_queryvalue(key, name, type, nullptr, 0, &length) != KESTA_REG_OK) return "<missing>";
    std::string data(size_t(length), '\0');
    EXPECT_EQ(kesta_reg_queryvalue(key, name, nullptr, reinterpret_cast<unsigned char *>(data.data()),
                                   length, &length),
              KESTA_REG_OK);
    return data;
}

int set(kesta_regkey *key, const char *name, int type, const std::string &data)
{
    return kesta_reg_setvalue(key, name, type, reinterpret_cast<const unsigned char *>(data.data()),
                              int32_t(data.size()));
}

std::vector<std::string> subkeys(const kesta_regkey *key)
{
    std::vector<std::string> out;
    char *name = nullptr;
    for (int32_t i = 0; kesta_reg_enumkey(key, i, &name) == KESTA_REG_OK; ++i) {
        out.push_back(name);
        kesta_free(name);
    }
    return out;
}

class Registry : public ::testing::Test {
protected:
    void SetUp() override
    {
        unlink(hklm().c_str());
        unlink(hkcu().c_str());
    }
};

// What regedit writes for each type, and what the 8-bit interface reads back.
TEST_F(Registry, WritesEveryTypeInTheRegFormat)
{
    Key k;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "Software\\KESTA\\PKI", 1, &k.key), KESTA_REG_OK);
    ASSERT_EQ(set(k.key, "dllpath", KESTA_REG_SZ, std::string("C:\\a \"b\"\0", 9)), KESTA_REG_OK);
    ASSERT_EQ(set(k.key, "type", KESTA_REG_DWORD, std::string("\x10\x00\x00\x00", 4)), KESTA_REG_OK);
    ASSERT_EQ(set(k.key, "bin", KESTA_REG_BINARY, std::string("\x01\xff", 2)), KESTA_REG_OK);
    ASSERT_EQ(set(k.key, "exp", KESTA_REG_EXPAND_SZ, std::string("%A%\0", 4)), KESTA_REG_OK);
    ASSERT_EQ(set(k.key, "multi", KESTA_REG_MULTI_SZ, std::string("a\0\xc3\xbc\0\0", 6)), KESTA_REG_OK);
    ASSERT_EQ(set(k.key, nullptr, KESTA_REG_SZ, std::string("d\0", 2)), KESTA_REG_OK);
    // A DWORD of another size is kept as it is, not widened or cut.
    ASSERT_EQ(set(k.key, "short", KESTA_REG_DWORD, std::string("\x01\x02", 2)), KESTA_REG_OK);

    // The keys above it need no lines: importing the file makes them.
    EXPECT_EQ(read_text(hklm()),
              "Windows Registry Editor Version 5.00\n\n"
              "[HKEY_LOCAL_MACHINE\\Software\\KESTA\\PKI]\n"
              "\"dllpath\"=\"C:\\\\a \\\"b\\\"\"\n"
              "\"type\"=dword:00000010\n"
              "\"bin\"=hex:01,ff\n"
              "\"exp\"=hex(2):25,00,41,00,25,00,00,00\n"
              "\"multi\"=hex(7):61,00,00,00,fc,00,00,00,00,00\n"
              "@=\"d\"\n"
              "\"short\"=hex(4):01,02\n\n");

    Key again;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "software\\kesta\\pki", 0, &again.key), KESTA_REG_OK);
    int type = -1;
    EXPECT_EQ(query(again.key, "DLLPATH", &type), std::string("C:\\a \"b\"\0", 9));
    EXPECT_EQ(type, KESTA_REG_SZ);
    EXPECT_EQ(query(again.key, "type", &type), std::string("\x10\0\0\0", 4));
    EXPECT_EQ(type, KESTA_REG_DWORD);
    EXPECT_EQ(query(again.key, "bin"), std::string("\x01\xff", 2));
    EXPECT_EQ(query(again.key, "exp", &type), std::string("%A%\0", 4));
    EXPECT_EQ(type, KESTA_REG_EXPAND_SZ);
    EXPECT_EQ(query(again.key, "multi"), std::string("a\0\xc3\xbc\0\0", 6));
    EXPECT_EQ(query(again.key, ""), std::string("d\0", 2));
    EXPECT_EQ(query(again.key, "short", &type), std::string("\x01\x02", 2));
    EXPECT_EQ(type, KESTA_REG_DWORD);

    // Values enumerate in the order they were written.
    std::vector<std::string> names;
    char *name = nullptr;
    for (int32_t i = 0; kesta_reg_enumvalue(again.key, i, &name, &type) == KESTA_REG_OK; ++i) {
        names.push_back(name);
        kesta_free(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"dllpath", "type", "bin", "exp", "multi", "", "short"}));
}

// A file written by hand or by regedit: continuation lines, CRLF, BOM,
// comments, upper-case hex, REG_SZ text given as hex(1).
TEST_F(Registry, ReadsRegeditFiles)
{
    write_file(hklm(), std::string("\xEF\xBB\xBF") +
                           "Windows Registry Editor Version 5.00\r\n\r\n"
                           "; a comment\r\n"
                           "[HKEY_LOCAL_MACHINE\\Software\\KESTA\\PKI\\Devices\\Tok]\r\n"
                           "\"idstring\"=hex(7):56,00,49,00,44,00,5F,00,31,00,26,00,50,00,49,00,44,00,\\\r\n"
                           "  5F,00,32,00,00,00,00,00\r\n"
                           "\"name\"=hex(1):41,00,00,00\r\n"
                           "\"n\"=dword:FFFFFFFF\r\n"
                           "\"n\"=dword:00000002\r\n");
    Key k;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "Software\\KESTA\\PKI\\Devices\\Tok", 0, &k.key),
              KESTA_REG_OK);
    EXPECT_EQ(query(k.key, "idstring"), std::string("VID_1&PID_2\0\0", 13));
    EXPECT_EQ(query(k.key, "name"), std::string("A\0", 2));
    EXPECT_EQ(query(k.key, "n"), std::string("\x02\0\0\0", 4));  // the last line of a name counts

    Key parent;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "Software\\KESTA\\PKI", 0, &parent.key), KESTA_REG_OK);
    EXPECT_EQ(subkeys(parent.key), std::vector<std::string>{"Devices"});
}

TEST_F(Registry, MultiStringWithoutFinalNulIsKeptExactly)
{
    Key k;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "A", 1, &k.key), KESTA_REG_OK);
    std::string data("VID_1&PID_2\0VID_3&PID_4", 23);
    ASSERT_EQ(set(k.key, "idstring", KESTA_REG_MULTI_SZ, data), KESTA_REG_OK);
    Key again;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "A", 0, &again.key), KESTA_REG_OK);
    EXPECT_EQ(query(again.key, "idstring"), data);
}

TEST_F(Registry, QueryFollowsTheBufferRule)
{
    Key k;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "A", 1, &k.key), KESTA_REG_OK);
    ASSERT_EQ(set(k.key, "v", KESTA_REG_SZ, std::string("hello\0", 6)), KESTA_REG_OK);
    unsigned char buf[16];
    int32_t length = 0;
    EXPECT_EQ(kesta_reg_queryvalue(k.key, "v", nullptr, buf, 5, &length), KESTA_REG_E_MORE_DATA);
    EXPECT_EQ(length, 6);
    EXPECT_EQ(kesta_reg_queryvalue(k.key, "v", nullptr, buf, 6, &length), KESTA_REG_OK);
    EXPECT_EQ(kesta_reg_queryvalue(k.key, "w", nullptr, buf, 6, &length), KESTA_REG_E_NOT_FOUND);
    EXPECT_EQ(kesta_reg_queryvalue(k.key, "v", nullptr, buf, 6, nullptr), KESTA_REG_E_PARAMETER);
    // The user's hive is the user's alone.
    struct stat st;
    ASSERT_EQ(stat(hkcu().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Registry, SubkeysSortWithoutCaseAndDeleteWithTheirTree)
{
    Key root;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "R", 1, &root.key), KESTA_REG_OK);
    for (const char *name : {"R\\beta", "R\\Alpha", "R\\gamma\\deep", "R\\ALPHA\\x"}) {
        Key k;
        ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, name, 1, &k.key), KESTA_REG_OK) << name;
    }
    Key fresh;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "R", 0, &fresh.key), KESTA_REG_OK);
    EXPECT_EQ(subkeys(fresh.key), (std::vector<std::string>{"Alpha", "beta", "gamma"}));

    EXPECT_EQ(kesta_reg_deletekey(KESTA_HKEY_LOCAL_MACHINE, "r\\alpha"), KESTA_REG_OK);
    EXPECT_EQ(kesta_reg_deletekey(KESTA_HKEY_LOCAL_MACHINE, "r\\alpha"), KESTA_REG_E_NOT_FOUND);
    Key gone;
    EXPECT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "R\\Alpha\\x", 0, &gone.key), KESTA_REG_E_NOT_FOUND);
    Key after;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "R", 0, &after.key), KESTA_REG_OK);
    EXPECT_EQ(subkeys(after.key), (std::vector<std::string>{"beta", "gamma"}));

    ASSERT_EQ(set(after.key, "v", KESTA_REG_BINARY, "x"), KESTA_REG_OK);
    EXPECT_EQ(kesta_reg_deletevalue(after.key, "V"), KESTA_REG_OK);
    EXPECT_EQ(query(after.key, "v"), "<missing>");
    EXPECT_EQ(kesta_reg_deletevalue(after.key, "v"), KESTA_REG_E_NOT_FOUND);
}

TEST_F(Registry, BadPathsAndNamesAreRefused)
{
    Key k;
    for (const char *path : {"\\A", "A\\", "A\\\\B", "A\nB"})
        EXPECT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, path, 1, &k.key), KESTA_REG_E_PARAMETER) << path;
    EXPECT_EQ(kesta_reg_openkey(3, "A", 1, &k.key), KESTA_REG_E_PARAMETER);
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "A", 1, &k.key), KESTA_REG_OK);
    EXPECT_EQ(set(k.key, "a\nb", KESTA_REG_SZ, std::string("x\0", 2)), KESTA_REG_E_PARAMETER);
    EXPECT_EQ(set(k.key, "bad", KESTA_REG_SZ, std::string("\xff\0", 2)), KESTA_REG_E_PARAMETER);
}

// A handle answers from what was read when it was opened; the next opening
// sees the file as it is then.
TEST_F(Registry, EachOpenReadsTheHiveAfresh)
{
    Key k;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "A", 1, &k.key), KESTA_REG_OK);
    ASSERT_EQ(set(k.key, "v", KESTA_REG_DWORD, std::string("\1\0\0\0", 4)), KESTA_REG_OK);
    write_file(hklm(), "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:00000002\n");
    EXPECT_EQ(query(k.key, "v"), std::string("\1\0\0\0", 4));
    Key again;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "A", 0, &again.key), KESTA_REG_OK);
    EXPECT_EQ(query(again.key, "v"), std::string("\2\0\0\0", 4));
}

// Lines nobody understands are skipped by readers and kept by writers, ahead
// of every key so that none can turn into a value.
TEST_F(Registry, GarbageLinesAreSkippedAndKept)
{
    write_file(hklm(), "Windows Registry Editor Version 5.00\n\n"
                       "\"orphan\"=\"no key\"\n"
                       "[HKEY_LOCAL_MACHINE\\A]\n"
                       "\"good\"=dword:00000001\n"
                       "\"bad\"=dword:1\n"
                       "\"worse\"=hex(7):41,00,4\n"
                       "\"open\"=\"unterminated\n"
                       "complete nonsense \x01\n"
                       "[HKEY_USERS\\Other]\n"
                       "\"x\"=dword:00000003\n"
                       "[-HKEY_LOCAL_MACHINE\\A]\n"
                       "[HKEY_LOCAL_MACHINE\\A]\n"
                       "\"later\"=hex:\n");
    Key k;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "A", 0, &k.key), KESTA_REG_OK);
    EXPECT_EQ(query(k.key, "good"), std::string("\1\0\0\0", 4));
    for (const char *name : {"bad", "worse", "open", "x", "orphan"}) EXPECT_EQ(query(k.key, name), "<missing>") << name;
    EXPECT_EQ(query(k.key, "later"), "");

    ASSERT_EQ(set(k.key, "new", KESTA_REG_DWORD, std::string("\5\0\0\0", 4)), KESTA_REG_OK);
    EXPECT_EQ(read_text(hklm()),
              "Windows Registry Editor Version 5.00\n\n"
              "\"orphan\"=\"no key\"\n"
              "\"bad\"=dword:1\n"
              "\"worse\"=hex(7):41,00,4\n"
              "\"open\"=\"unterminated\n"
              "complete nonsense \x01\n"
              "[HKEY_USERS\\Other]\n"
              "\"x\"=dword:00000003\n"
              "[-HKEY_LOCAL_MACHINE\\A]\n\n"
              "[HKEY_LOCAL_MACHINE\\A]\n"
              "\"good\"=dword:00000001\n"
              "\"later\"=hex:\n"
              "\"new\"=dword:00000005\n\n");
    // Written once more, the kept lines still change nothing.
    Key again;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "A", 0, &again.key), KESTA_REG_OK);
    EXPECT_EQ(query(again.key, "orphan"), "<missing>");
    EXPECT_EQ(query(again.key, "x"), "<missing>");
}

// A hive cut short inside a value (by a copy, a restore, a full disk) ends
// in a backslash, which continues a line. Writes elsewhere keep that line
// for the next writer without letting it join the line after it: the first
// key and its values stay, however many writes follow.
TEST_F(Registry, AHiveCutAfterABackslashKeepsItsFirstKey)
{
    const std::vector<std::pair<const char *, std::string>> cuts = {
        {"inside an escaped backslash", "\"Path\"=\"C:\\\\Program Files\\\\"},
        {"after an escaped backslash and a line end", "\"Path\"=\"C:\\\\Program Files\\\\\r\n"},
        {"inside hex data", "\"Bin\"=hex:01,02,\\"},
        {"a lone backslash", "\\"},
    };
    for (const auto &[label, cut] : cuts) {
        SCOPED_TRACE(label);
        write_file(hkcu(), "Windows Registry Editor Version 5.00\r\n\r\n"
                           "[HKEY_CURRENT_USER\\First]\r\n\"A\"=\"one\"\r\n\"B\"=dword:00000002\r\n\r\n"
                           "[HKEY_CURRENT_USER\\Second]\r\n\"C\"=\"three\"\r\n" +
                               cut);
        for (uint32_t write = 1; write <= 2; ++write) {
            Key other;
            ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Other", 1, &other.key), KESTA_REG_OK);
            ASSERT_EQ(set(other.key, "n", KESTA_REG_DWORD, std::string(reinterpret_cast<const char *>(&write), 4)),
                      KESTA_REG_OK);
        }
        Key first, second;
        ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "First", 0, &first.key), KESTA_REG_OK);
        EXPECT_EQ(query(first.key, "A"), std::string("one\0", 4));
        EXPECT_EQ(query(first.key, "B"), std::string("\2\0\0\0", 4));
        ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Second", 0, &second.key), KESTA_REG_OK);
        EXPECT_EQ(query(second.key, "C"), std::string("three\0", 6));
        Key root;
        ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "", 0, &root.key), KESTA_REG_OK);
        EXPECT_EQ(subkeys(root.key), (std::vector<std::string>{"First", "Other", "Second"}));
        EXPECT_EQ(kesta_reg_readdword(KESTA_HKEY_CURRENT_USER, "Other", "n", 0), 2u);
    }
}

// A key many levels deep is one line of the hive, whatever its depth: its
// parents exist for readers without lines of their own (as in the format),
// and a parent stays when the key below it is deleted. Listing every parent
// made the hive grow with the square of the path.
TEST_F(Registry, ADeepKeyIsOneLineOfTheHive)
{
    constexpr int kDepth = 2000;
    std::vector<std::string> paths{"Deep"};
    for (int i = 1; i < kDepth; ++i) paths.push_back(paths.back() + "\\k" + std::to_string(i % 10));
    const std::string &deepest = paths.back();
    Key k;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, deepest.c_str(), 1, &k.key), KESTA_REG_OK);
    ASSERT_EQ(set(k.key, "v", KESTA_REG_DWORD, std::string("\1\0\0\0", 4)), KESTA_REG_OK);
    const std::string text = read_text(hkcu());
    size_t key_lines = 0;
    for (size_t at = 0; (at = text.find("\n[", at)) != std::string::npos; ++at) ++key_lines;
    EXPECT_EQ(key_lines, 1u);
    EXPECT_LT(text.size(), deepest.size() + 200);

    for (int level : {0, 1, kDepth / 2, kDepth - 2}) {
        Key parent;
        ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, paths[size_t(level)].c_str(), 0, &parent.key), KESTA_REG_OK)
            << level;
        EXPECT_EQ(subkeys(parent.key), (std::vector<std::string>{"k" + std::to_string((level + 1) % 10)})) << level;
    }
    EXPECT_EQ(kesta_reg_readdword(KESTA_HKEY_CURRENT_USER, deepest.c_str(), "v", 0), 1u);
    EXPECT_EQ(kesta_reg_deletekey(KESTA_HKEY_CURRENT_USER, deepest.c_str()), KESTA_REG_OK);
    Key gone, parent;
    EXPECT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, deepest.c_str(), 0, &gone.key), KESTA_REG_E_NOT_FOUND);
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, paths[kDepth - 2].c_str(), 0, &parent.key), KESTA_REG_OK);
    EXPECT_TRUE(subkeys(parent.key).empty());
}

// A hive that is not in the format reads as empty and is never rewritten.
TEST_F(Registry, UnparsableHiveReadsEmptyAndIsLeftAlone)
{
    const std::string junk = "REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:00000001\n";
    write_file(hklm(), junk);
    Key root;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "", 0, &root.key), KESTA_REG_OK);
    EXPECT_TRUE(subkeys(root.key).empty());
    Key k;
    EXPECT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "A", 0, &k.key), KESTA_REG_E_NOT_FOUND);
    EXPECT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "B", 1, &k.key), KESTA_REG_E_CORRUPT);
    EXPECT_EQ(kesta_reg_deletekey(KESTA_HKEY_LOCAL_MACHINE, "A"), KESTA_REG_E_CORRUPT);
    EXPECT_EQ(read_text(hklm()), junk);

    // A missing hive reads as empty too; nothing is created by reading it.
    unlink(hklm().c_str());
    EXPECT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "A", 0, &k.key), KESTA_REG_E_NOT_FOUND);
    struct stat st;
    EXPECT_NE(stat(hklm().c_str(), &st), 0);
}

// Hives damaged at random places: every key and value a reader can reach is
// read without fault, and reading never changes the file.
TEST_F(Registry, DamagedHivesAreReadSafely)
{
    const std::string good = "Windows Registry Editor Version 5.00\n\n"
                             "[HKEY_LOCAL_MACHINE\\A]\n\"s\"=\"text \\\"q\\\"\"\n\"d\"=dword:00000010\n"
                             "[HKEY_LOCAL_MACHINE\\A\\B]\n\"m\"=hex(7):41,00,00,00,42,00,00,00,00,00\n"
                             "\"x\"=hex(2):25,00,41,00,\\\n  25,00,00,00\n@=hex:01,02,03\n";
    std::srand(1234);
    for (int round = 0; round < 300; ++round) {
        std::string text = good;
        for (int k = 0; k < 1 + round % 4; ++k) {
            size_t at = size_t(std::rand()) % text.size();
            switch (std::rand() % 3) {
            case 0: text[at] = char(std::rand() % 256); break;
            case 1: text.erase(at, 1 + size_t(std::rand()) % 5); break;
            default: text.insert(at, 1, "\"\\[]=,:\n\0"[std::rand() % 10]); break;
            }
            if (text.empty()) text = "x";
        }
        write_file(hklm(), text);
        std::vector<std::string> pending{""};
        while (!pending.empty()) {
            std::string path = pending.back();
            pending.pop_back();
            Key k;
            if (kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, path.c_str(), 0, &k.key) != KESTA_REG_OK) continue;
            for (const auto &sub : subkeys(k.key)) pending.push_back(path.empty() ? sub : path + "\\" + sub);
            char *name = nullptr;
            int type = 0;
            for (int32_t i = 0; kesta_reg_enumvalue(k.key, i, &name, &type) == KESTA_REG_OK; ++i) {
                query(k.key, name);
                kesta_free(name);
            }
        }
        ASSERT_EQ(read_text(hklm()), text) << round;
    }
}

// Writers in several processes at once: the lock serialises them and the
// rename leaves readers either the old or the new file, never half of one.
TEST_F(Registry, ConcurrentWritersLoseNothing)
{
    constexpr int kProcesses = 4, kWrites = 15;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kWrites; ++i) {
                kesta_regkey *k = nullptr;
                if (kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "C", 1, &k) != KESTA_REG_OK) {
                    ++failures;
                    continue;
                }
                std::string name = "p" + std::to_string(p) + "v" + std::to_string(i);
                uint32_t value = uint32_t(p * 100 + i);
                if (kesta_reg_setvalue(k, name.c_str(), KESTA_REG_DWORD,
                                       reinterpret_cast<const unsigned char *>(&value), 4) != KESTA_REG_OK)
                    ++failures;
                kesta_reg_closekey(k);
            }
            _exit(failures);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Key k;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "C", 0, &k.key), KESTA_REG_OK);
    for (int p = 0; p < kProcesses; ++p)
        for (int i = 0; i < kWrites; ++i) {
            std::string name = "p" + std::to_string(p) + "v" + std::to_string(i);
            uint32_t value = uint32_t(p * 100 + i);
            EXPECT_EQ(query(k.key, name.c_str()), std::string(reinterpret_cast<char *>(&value), 4)) << name;
        }
}

// A value larger than any hive a reader accepts is refused with the quota
// error and the hive and the key's view stay as they were.
TEST_F(Registry, ValuesBeyondTheHiveLimitAreRefused)
{
    Key k;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Big", 1, &k.key), KESTA_REG_OK);
    ASSERT_EQ(set(k.key, "small", KESTA_REG_SZ, std::string("kept\0", 5)), KESTA_REG_OK);
    const std::string before = read_text(hkcu());
    EXPECT_EQ(set(k.key, "huge", KESTA_REG_BINARY, std::string(KESTA_REG_MAX_HIVE + 1, 'h')), KESTA_REG_E_QUOTA);
    EXPECT_EQ(read_text(hkcu()), before);
    EXPECT_EQ(query(k.key, "huge"), "<missing>");
    EXPECT_EQ(query(k.key, "small"), std::string("kept\0", 5));
}

// A small value added to a hive just below the limit is refused the same
// way. Reading and writing a 64 MiB hive takes minutes under the
// sanitizers, so this runs by hand (scripts/kill-loops), not in the suite.
TEST_F(Registry, DISABLED_WritesThatOutgrowTheHiveAreRefused)
{
    const std::string header = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Big]\n";
    const std::string line = "\"small\"=\"kept\"\n\"filler\"=\"";
    std::string text = header + line;
    text.append(KESTA_REG_MAX_HIVE - text.size() - 64, 'f');
    text += "\"\n";
    write_file(hkcu(), text);
    Key k;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Big", 0, &k.key), KESTA_REG_OK);
    EXPECT_EQ(query(k.key, "small"), std::string("kept\0", 5));
    EXPECT_EQ(set(k.key, "more", KESTA_REG_SZ, std::string(100, 'm') + '\0'), KESTA_REG_E_QUOTA);
    EXPECT_EQ(read_text(hkcu()), text);
    EXPECT_EQ(query(k.key, "more"), "<missing>");
    EXPECT_EQ(set(k.key, "tiny", KESTA_REG_DWORD, std::string("\1\0\0\0", 4)), KESTA_REG_OK);
    Key again;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_CURRENT_USER, "Big", 0, &again.key), KESTA_REG_OK);
    EXPECT_EQ(query(again.key, "more"), "<missing>");
    EXPECT_EQ(query(again.key, "tiny"), std::string("\1\0\0\0", 4));
}

// File times move in clock ticks: a hive is kept for later readings only
// once its file is older than that, so tests that expect reuse wait first.
void let_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(250)); }

// A hive of many keys as regedit writes it: every key and value is found,
// and the subkeys enumerate in order. Each key is opened on its own, as the
// callers do, so this stays fast only when an opening does not parse the
// whole hive again.
TEST_F(Registry, LargeHiveReadsEveryKeyAndValue)
{
    constexpr int kKeys = 20000;
    std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
    char line[160];
    for (int i = 0; i < kKeys; ++i) {
        // Keys below "Many" in descending order and with mixed case, so that
        // the enumeration order and the case rule are the reader's work.
        const int n = kKeys - 1 - i;
        std::snprintf(line, sizeof line,
                      "[HKEY_LOCAL_MACHINE\\Software\\Many\\%s%05d]\r\n\"n\"=dword:%08x\r\n\"S\"=\"text %d\"\r\n\r\n",
                      n % 2 ? "key" : "KEY", n, unsigned(n) * 7919u, n);
        text += line;
    }
    text += "[HKEY_LOCAL_MACHINE\\Software\\MANY\\key00007]\r\n\"n\"=dword:00000001\r\n";  // the last line wins
    write_file(hklm(), text);
    let_settle();

    Key many;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "software\\many", 0, &many.key), KESTA_REG_OK);
    const std::vector<std::string> names = subkeys(many.key);
    ASSERT_EQ(names.size(), size_t(kKeys));
    const auto started = std::chrono::steady_clock::now();
    for (int n = 0; n < kKeys; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "%s%05d", n % 2 ? "key" : "KEY", n);
        ASSERT_EQ(names[size_t(n)], name);
        const std::string path = std::string("Software\\Many\\") + (n % 2 ? "KEY" : "key") + (name + 3);
        const uint32_t want = n == 7 ? 1u : unsigned(n) * 7919u;
        ASSERT_EQ(kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, path.c_str(), "N", 0xdeadbeef), want) << path;
        Key k;
        ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, path.c_str(), 0, &k.key), KESTA_REG_OK);
        ASSERT_EQ(query(k.key, "s"), "text " + std::to_string(n) + std::string(1, '\0')) << path;
    }
    // Two openings per key; parsing the hive on each would take hours.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    Key missing;
    EXPECT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "Software\\Many\\key20000", 0, &missing.key),
              KESTA_REG_E_NOT_FOUND);
    EXPECT_EQ(read_text(hklm()), text);
}

// A hive kept from an earlier reading is read again whenever its file
// changed: rewritten in place with the same size, replaced by another file
// of the same size and time, grown with its old time put back, and changed
// again within the clock tick of the reading before.
TEST_F(Registry, AChangedHiveIsReadAgain)
{
    auto hive = [](char digit) {
        return std::string("Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:0000000") +
               digit + "\n";
    };
    auto read_v = [] { return kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, "A", "v", 99); };
    auto time_of = [](const std::string &path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0);
        return st.st_mtim;
    };
    write_file(hklm(), hive('1'));
    let_settle();
    EXPECT_EQ(read_v(), 1u);
    EXPECT_EQ(read_v(), 1u);

    write_file(hklm(), hive('2'));  // same inode, same size, a later time
    EXPECT_EQ(read_v(), 2u);
    let_settle();
    EXPECT_EQ(read_v(), 2u);

    const timespec old = time_of(hklm());
    const std::string other = hklm() + ".new";
    write_file(other, hive('3'));
    const timespec times[2] = {old, old};
    ASSERT_EQ(utimensat(AT_FDCWD, other.c_str(), times, 0), 0);
    ASSERT_EQ(rename(other.c_str(), hklm().c_str()), 0);  // another inode, same size and time
    EXPECT_EQ(read_v(), 3u);
    let_settle();
    EXPECT_EQ(read_v(), 3u);

    const timespec before = time_of(hklm());
    write_file(hklm(), hive('4') + "; grown\n");
    const timespec back[2] = {before, before};
    ASSERT_EQ(utimensat(AT_FDCWD, hklm().c_str(), back, 0), 0);  // a longer file with the old time
    EXPECT_EQ(read_v(), 4u);

    // Written, read and written again at once: both writes may carry one time.
    write_file(hklm(), hive('5'));
    EXPECT_EQ(read_v(), 5u);
    write_file(hklm(), hive('6'));
    EXPECT_EQ(read_v(), 6u);

    // A value this process writes is seen by its next reading at once.
    Key k;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "A", 0, &k.key), KESTA_REG_OK);
    let_settle();
    EXPECT_EQ(read_v(), 6u);
    ASSERT_EQ(set(k.key, "v", KESTA_REG_DWORD, std::string("\7\0\0\0", 4)), KESTA_REG_OK);
    EXPECT_EQ(read_v(), 7u);
    unlink(hklm().c_str());
    EXPECT_EQ(read_v(), 99u);
}

// Threads read the kept hive while another thread rewrites the file: each
// reading gives one of the written values, never a torn or stale-forever one.
TEST_F(Registry, ThreadsReadWhileTheHiveChanges)
{
    Key k;
    ASSERT_EQ(kesta_reg_openkey(KESTA_HKEY_LOCAL_MACHINE, "T", 1, &k.key), KESTA_REG_OK);
    ASSERT_EQ(set(k.key, "v", KESTA_REG_DWORD, std::string("\0\0\0\0", 4)), KESTA_REG_OK);
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            while (!done) {
                const uint32_t v = kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, "T", "v", 0xffffffff);
                if (v > 20) ++bad;
            }
        });
    for (uint32_t i = 1; i <= 20; ++i) {
        const std::string data(reinterpret_cast<const char *>(&i), 4);
        EXPECT_EQ(set(k.key, "v", KESTA_REG_DWORD, data), KESTA_REG_OK);
    }
    done = true;
    for (auto &r : readers) r.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(kesta_reg_readdword(KESTA_HKEY_LOCAL_MACHINE, "T", "v", 0), 20u);
}

}  // namespace
