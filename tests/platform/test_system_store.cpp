// The system certificate store stand-in: entries by DER, replaced in place,
// deleted; read with the sqlite3 tool as the independent reader.
#include <gtest/gtest.h>
#include <kesta/platform.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/peer.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

using Bytes = std::vector<unsigned char>;

struct Entry {
    Bytes der;
    std::string container;  // "" for none
    std::string friendly;
};

std::vector<Entry> read_all(int kind)
{
    kesta_sysstore_cert *certs = nullptr;
    int32_t count = -1;
    EXPECT_EQ(kesta_sysstore_read(kind, &certs, &count), 1);
    std::vector<Entry> out;
    for (int32_t i = 0; i < count; ++i)
        out.push_back({Bytes(certs[i].der, certs[i].der + certs[i].der_length),
                       certs[i].container_name ? certs[i].container_name : "",
                       certs[i].friendly_name ? certs[i].friendly_name : ""});
    kesta_sysstore_certs_free(certs, count);
    return out;
}

int put(int kind, const Bytes &der, const char *container, const char *friendly)
{
    kesta_sysstore_cert c{};
    c.der = const_cast<unsigned char *>(der.data());
    c.der_length = int32_t(der.size());
    c.container_name = const_cast<char *>(container);
    c.provider_name = const_cast<char *>(container ? "CSP" : nullptr);
    c.friendly_name = const_cast<char *>(friendly);
    return kesta_sysstore_put(kind, &c);
}

}  // namespace

TEST(SystemStore, EntriesAreKeptByEncodingInOrder)
{
    EXPECT_TRUE(read_all(KESTA_SYSSTORE_USER).empty());  // no database yet
    const Bytes a{0x30, 0x01, 0x0A}, b{0x30, 0x01, 0x0B}, c{0x30, 0x01, 0x0C};
    ASSERT_EQ(put(KESTA_SYSSTORE_USER, a, "ca", "first"), 1);
    ASSERT_EQ(put(KESTA_SYSSTORE_USER, b, nullptr, nullptr), 1);
    ASSERT_EQ(put(KESTA_SYSSTORE_USER, c, "cc", "third"), 1);
    ASSERT_EQ(put(KESTA_SYSSTORE_USER, a, "ca2", "again"), 1);  // replaced where it was
    auto all = read_all(KESTA_SYSSTORE_USER);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].der, a);
    EXPECT_EQ(all[0].container, "ca2");
    EXPECT_EQ(all[0].friendly, "again");
    EXPECT_EQ(all[1].container, "");
    EXPECT_EQ(all[2].der, c);
    EXPECT_TRUE(read_all(KESTA_SYSSTORE_MACHINE).empty());  // the machine's is another database

    EXPECT_EQ(kesta_sysstore_delete(KESTA_SYSSTORE_USER, b.data(), int32_t(b.size())), 1);
    EXPECT_EQ(kesta_sysstore_delete(KESTA_SYSSTORE_USER, b.data(), int32_t(b.size())), 0);
    EXPECT_EQ(read_all(KESTA_SYSSTORE_USER).size(), 2u);

    // the sqlite3 tool reads the same rows; a friendly name with a quote is data, not SQL
    ASSERT_EQ(put(KESTA_SYSSTORE_USER, b, "x'); DROP TABLE certificates; --", "it's"), 1);
    const std::string db = std::string(std::getenv("KESTA_ROOT")) + "/user/" + KESTA_SYSSTORE_FILE;
    std::string out = kesta_test::run_ok({"sqlite3", db, "SELECT container_name, friendly_name FROM certificates ORDER BY id"});
    EXPECT_EQ(out, "ca2|again\ncc|third\nx'); DROP TABLE certificates; --|it's\n");

    EXPECT_EQ(put(7, a, nullptr, nullptr), 0);
    kesta_sysstore_cert empty{};
    EXPECT_EQ(kesta_sysstore_put(KESTA_SYSSTORE_USER, &empty), 0);
}

TEST(SystemStore, ADatabaseThatIsNotOneCannotBeRead)
{
    const std::string dir = std::string(std::getenv("KESTA_ROOT")) + "/common";
    ASSERT_EQ(kesta_folder_make(dir.c_str()), 1);
    kesta_test::write_file(dir + "/" + KESTA_SYSSTORE_FILE, std::string("not a database at all, but long enough"));
    kesta_sysstore_cert *certs = nullptr;
    int32_t count = 0;
    EXPECT_EQ(kesta_sysstore_read(KESTA_SYSSTORE_MACHINE, &certs, &count), 0);
    EXPECT_EQ(certs, nullptr);
}

// Replacing a file keeps the old one when the new one cannot be written.
TEST(Files, ReplaceIsAllOrNothing)
{
    const std::string dir = std::string(std::getenv("KESTA_ROOT")) + "/files";
    ASSERT_EQ(kesta_folder_make(dir.c_str()), 1);
    const std::string path = dir + "/data";
    const unsigned char first[] = {1, 2, 3}, second[] = {4, 5};
    ASSERT_EQ(kesta_file_replace(path.c_str(), first, 3, 0600), 1);
    ASSERT_EQ(kesta_file_replace(path.c_str(), second, 2, 0600), 1);
    unsigned char *bytes = nullptr;
    int32_t length = 0;
    ASSERT_EQ(kesta_file_read(path.c_str(), &bytes, &length), 1);
    EXPECT_EQ(Bytes(bytes, bytes + length), Bytes({4, 5}));
    kesta_free(bytes);
    EXPECT_EQ(kesta_file_replace("relative/path", first, 3, 0600), 0);
    EXPECT_EQ(kesta_file_replace((dir + "/missing-folder/x").c_str(), first, 3, 0600), 0);
    EXPECT_EQ(kesta_file_read((dir + "/absent").c_str(), &bytes, &length), 0);
}

// A save first removes the temporary files that killed saves of the same
// file left (and only those), takes its lock beside the file under a name no
// stored file can have, and makes folders of the common data area that every
// user may enter.
TEST(Files, SavesCleanUpAfterKilledSaves)
{
    const std::string root = std::getenv("KESTA_ROOT");
    const std::string dir = root + "/common/certs/deep";
    const mode_t old_umask = umask(077);
    ASSERT_EQ(kesta_folder_make(dir.c_str()), 1);
    ASSERT_EQ(kesta_folder_make((root + "/user/certs").c_str()), 1);
    umask(old_umask);
    struct stat st;
    for (const std::string &folder : {root + "/common", root + "/common/certs", dir}) {
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u) << folder;
    }
    ASSERT_EQ(stat((root + "/user/certs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const std::string path = dir + "/data";
    kesta_test::write_file(path + "~tmp.AbC123", std::string("left by a killed save"));
    kesta_test::write_file(dir + "/data.XyZ789", std::string("a file of its own"));
    kesta_test::write_file(dir + "/other~tmp.AbC123", std::string("another file's leftover"));
    const unsigned char bytes[] = {7, 8, 9};
    ASSERT_EQ(kesta_file_replace(path.c_str(), bytes, 3, 0644), 1);
    EXPECT_FALSE(std::filesystem::exists(path + "~tmp.AbC123"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/data.XyZ789"));
    EXPECT_TRUE(std::filesystem::exists(dir + "/other~tmp.AbC123"));
    EXPECT_TRUE(std::filesystem::exists(path + "~lock"));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(kesta_platform_is_safe_name("data~lock"), 0);
}

namespace {

struct EditCall {
    std::string seen = "<not called>";
    int answer = KESTA_FILE_EDIT_WRITE;
};

int edit_append(void *context, const unsigned char *old, int32_t old_length, unsigned char **out, int32_t *out_length)
{
    auto *call = static_cast<EditCall *>(context);
    call->seen = old ? std::string(reinterpret_cast<const char *>(old), size_t(old_length)) : "<missing>";
    const std::string next = (old ? call->seen : "") + "+";
    *out = static_cast<unsigned char *>(KESTA_MALLOC(next.size()));
    std::memcpy(*out, next.data(), next.size());
    *out_length = int32_t(next.size());
    return call->answer;
}

}  // namespace

// Read-modify-write: the edit sees the file as it is under the lock; a
// damaged file is kept aside before it is replaced; a stop changes nothing.
TEST(Files, UpdateSeesTheCurrentFileAndKeepsDamagedOnes)
{
    const std::string dir = std::string(std::getenv("KESTA_ROOT")) + "/update";
    ASSERT_EQ(kesta_folder_make(dir.c_str()), 1);
    const std::string path = dir + "/file";
    EditCall call;
    ASSERT_EQ(kesta_file_update(path.c_str(), 0600, edit_append, &call), 1);
    EXPECT_EQ(call.seen, "<missing>");
    ASSERT_EQ(kesta_file_update(path.c_str(), 0600, edit_append, &call), 1);
    EXPECT_EQ(call.seen, "+");
    EXPECT_EQ(kesta_test::read_text(path), "++");

    call.answer = KESTA_FILE_EDIT_STOP;
    EXPECT_EQ(kesta_file_update(path.c_str(), 0600, edit_append, &call), KESTA_FILE_E_STOPPED);
    EXPECT_EQ(kesta_test::read_text(path), "++");

    call.answer = KESTA_FILE_EDIT_DAMAGED;
    ASSERT_EQ(kesta_file_update(path.c_str(), 0600, edit_append, &call), 1);
    ASSERT_EQ(kesta_file_update(path.c_str(), 0600, edit_append, &call), 1);  // same second: a second name
    EXPECT_EQ(kesta_test::read_text(path), "++++");
    std::vector<std::string> kept;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("file.damaged-", 0) == 0) kept.push_back(kesta_test::read_text(e.path().string()));
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"++", "+++"}));
    EXPECT_EQ(kesta_file_update("relative", 0600, edit_append, &call), 0);
}

// The machine's "MY" store after a writer was killed in the middle of its
// transactions is still read, also by a reader that may not write to it
// (sqlite3 in read-only mode stands in for another user).
TEST(SystemStore, KilledWritersLeaveAReadableStore)
{
    const std::string db = std::string(std::getenv("KESTA_ROOT")) + "/common/" + KESTA_SYSSTORE_FILE;
    for (const char *suffix : {"", "-wal", "-shm"}) unlink((db + suffix).c_str());  // another test's file
    const Bytes first = {0x30, 0x03, 0x02, 0x01, 0x01};
    ASSERT_EQ(put(KESTA_SYSSTORE_MACHINE, first, "c", "first"), 1);
    for (int round = 0; round < 10; ++round) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (uint8_t i = 0;; ++i) {
                const Bytes der = {0x30, 0x03, 0x02, 0x01, uint8_t(2 + i % 100)};
                put(KESTA_SYSSTORE_MACHINE, der, "c", "more");
                kesta_sysstore_delete(KESTA_SYSSTORE_MACHINE, der.data(), int32_t(der.size()));
            }
        }
        usleep(useconds_t(3000 + 2000 * round));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        std::string out;
        ASSERT_EQ(kesta_test::run({"sqlite3", "-readonly", db, "select friendly_name from certificates order by id"}, &out), 0);
        EXPECT_EQ(out.substr(0, 6), "first\n") << round;
        auto entries = read_all(KESTA_SYSSTORE_MACHINE);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries[0].der, first);
    }
}

namespace {

// The copies kept aside of a file: "<name>.damaged-<time>" (not the WAL
// files kept with a database).
std::vector<std::string> kept_copies(const std::string &path)
{
    const std::filesystem::path file(path);
    const std::string prefix = file.filename().string() + ".damaged-";
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(file.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && !name.ends_with("-wal")) out.push_back(e.path().string());
    }
    return out;
}

void remove_with_copies(const std::string &path)
{
    std::filesystem::remove_all(path);
    for (const char *suffix : {"-wal", "-shm"}) std::filesystem::remove(path + suffix);
    const std::filesystem::path file(path);
    if (!std::filesystem::exists(file.parent_path())) return;  // nothing made yet
    for (const auto &e : std::filesystem::directory_iterator(file.parent_path()))
        if (e.path().filename().string().rfind(file.filename().string() + ".damaged-", 0) == 0)
            std::filesystem::remove_all(e.path());
}

}  // namespace

// A damaged user "MY" store (cut short, zeros after its header, random
// bytes, a folder in its place) is kept aside and a new one started by the
// next writer, so that registration works again; the damaged file is kept
// as it was. Readers leave it alone.
TEST(SystemStore, ADamagedStoreIsKeptAsideAndStartedAnew)
{
    const std::string db = std::string(std::getenv("KESTA_ROOT")) + "/user/" + KESTA_SYSSTORE_FILE;
    const std::vector<std::pair<const char *, std::function<void()>>> damages = {
        {"cut in half", [&] { ASSERT_EQ(truncate(db.c_str(), off_t(std::filesystem::file_size(db) / 2)), 0); }},
        {"zeros after the header",
         [&] {
             std::string bytes = kesta_test::read_text(db);
             std::fill(bytes.begin() + 100, bytes.end(), '\0');
             kesta_test::write_file(db, bytes);
         }},
        {"random bytes",
         [&] {
             std::string bytes = kesta_test::read_text(db);
             uint32_t x = 2463534242u;
             for (char &c : bytes) {
                 x ^= x << 13, x ^= x >> 17, x ^= x << 5;
                 c = char(x);
             }
             kesta_test::write_file(db, bytes);
         }},
        {"a folder",
         [&] {
             std::filesystem::remove(db);
             std::filesystem::create_directory(db);
             kesta_test::write_file(db + "/inside", std::string("kept"));
         }},
        {"a FIFO",
         [&] {
             std::filesystem::remove(db);
             ASSERT_EQ(mkfifo(db.c_str(), 0600), 0);
         }},
        {"a link to a folder",  // the link is kept aside, the folder left as it is
         [&] {
             std::filesystem::remove(db);
             std::filesystem::remove_all(db + "-folder");
             std::filesystem::create_directory(db + "-folder");
             kesta_test::write_file(db + "-folder/inside", std::string("kept"));
             ASSERT_EQ(symlink((db + "-folder").c_str(), db.c_str()), 0);
         }},
    };
    for (const auto &[label, damage] : damages) {
        SCOPED_TRACE(label);
        remove_with_copies(db);
        // Enough entries for a database of many pages, all in the main file.
        for (uint8_t i = 0; i < 40; ++i) {
            Bytes der(400, i);
            der[0] = 0x30;
            ASSERT_EQ(put(KESTA_SYSSTORE_USER, der, "old", "old"), 1);
        }
        for (const char *suffix : {"-wal", "-shm"}) std::filesystem::remove(db + suffix);
        ASSERT_NO_FATAL_FAILURE(damage());
        struct stat placed {};
        ASSERT_EQ(lstat(db.c_str(), &placed), 0);
        const bool folder = std::filesystem::is_directory(db);
        const std::string before = S_ISREG(placed.st_mode) ? kesta_test::read_text(db) : "";

        const Bytes fresh{0x30, 0x01, 0x0F};
        ASSERT_EQ(put(KESTA_SYSSTORE_USER, fresh, "new", "new"), 1);
        auto all = read_all(KESTA_SYSSTORE_USER);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0].der, fresh);
        EXPECT_EQ(kesta_test::run_ok({"sqlite3", db, "PRAGMA integrity_check"}), "ok\n");
        const auto kept = kept_copies(db);
        ASSERT_EQ(kept.size(), 1u);
        struct stat aside {};
        ASSERT_EQ(lstat(kept[0].c_str(), &aside), 0);
        EXPECT_EQ(aside.st_mode & S_IFMT, placed.st_mode & S_IFMT);  // what was there itself
        if (folder) {
            EXPECT_EQ(kesta_test::read_text(kept[0] + "/inside"), "kept");
        } else if (S_ISREG(placed.st_mode)) {
            EXPECT_EQ(kesta_test::read_text(kept[0]), before);
        }
        // A sound store is never kept aside.
        EXPECT_EQ(kesta_sysstore_delete(KESTA_SYSSTORE_USER, fresh.data(), int32_t(fresh.size())), 1);
        EXPECT_EQ(kept_copies(db).size(), 1u);
    }
    remove_with_copies(db);
    std::filesystem::remove_all(db + "-folder");
}

namespace {

// Another connection, the sqlite3 tool's, holding the write lock of a
// database (BEGIN IMMEDIATE) from construction until destruction.
class WriteLockHolder {
public:
    explicit WriteLockHolder(const std::string &database)
        : held_(database + "-held"), release_(database + "-release")
    {
        std::filesystem::remove(held_);
        std::filesystem::remove(release_);
        // Holds the lock until told to let go, or for two minutes at most.
        const std::string wait = "touch '" + held_ + "'; i=0; while [ ! -e '" + release_ +
                                 "' ] && [ $i -lt 2400 ]; do sleep 0.05; i=$((i+1)); done";
        kesta_test::write_file(database + "-hold.sh", wait);
        holder_ = std::thread([=] {
            kesta_test::run_ok({"sqlite3", "-bail", database},
                               "BEGIN IMMEDIATE;\n.shell sh '" + database + "-hold.sh'\nCOMMIT;\n");
        });
        for (int i = 0; i < 600 && !std::filesystem::exists(held_); ++i) usleep(50000);
    }
    ~WriteLockHolder()
    {
        kesta_test::write_file(release_, std::string());
        holder_.join();
    }
    bool held() const { return std::filesystem::exists(held_); }

private:
    std::string held_, release_;
    std::thread holder_;
};

}  // namespace

// A store moved elsewhere and linked in its place (the user's data folder
// is the user's, so the user or an administrator made the link) is the
// database the link points to, as SQLite follows it. A write that meets
// another connection holding the write lock past the busy time-out fails
// and moves nothing; so does one through a link whose target's folder is
// gone (a disk not mounted), instead of starting a second, empty store in
// the link's place. Once the target can be reached or made, writes go on
// through the link.
TEST(SystemStore, ALinkedStoreIsFollowedAndNeverKeptAsideForBeingBusy)
{
    const std::string root = std::getenv("KESTA_ROOT");
    const std::string db = root + "/user/" + KESTA_SYSSTORE_FILE, elsewhere = root + "/moved";
    const std::string target = elsewhere + "/" + KESTA_SYSSTORE_FILE;
    remove_with_copies(db);
    std::filesystem::remove_all(elsewhere);
    ASSERT_EQ(kesta_folder_make((root + "/user").c_str()), 1);
    ASSERT_EQ(kesta_folder_make(elsewhere.c_str()), 1);
    ASSERT_EQ(symlink(target.c_str(), db.c_str()), 0);
    auto count_in_target = [&] {
        return kesta_test::run_ok({"sqlite3", "-readonly", target, "SELECT count(*) FROM certificates"});
    };
    auto still_linked = [&] {
        struct stat st {};
        EXPECT_EQ(lstat(db.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        std::error_code error;
        EXPECT_EQ(std::filesystem::read_symlink(db, error).string(), target);
        EXPECT_TRUE(kept_copies(db).empty());
    };
    for (uint8_t i = 0; i < 20; ++i) ASSERT_EQ(put(KESTA_SYSSTORE_USER, {0x30, 0x01, i}, "c", "linked"), 1);
    EXPECT_EQ(count_in_target(), "20\n");

    {
        WriteLockHolder holder(target);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(put(KESTA_SYSSTORE_USER, {0x30, 0x01, 0xEE}, "c", "busy"), 0);
        still_linked();
    }
    EXPECT_EQ(read_all(KESTA_SYSSTORE_USER).size(), 20u);
    EXPECT_EQ(put(KESTA_SYSSTORE_USER, {0x30, 0x01, 0xEE}, "c", "free again"), 1);
    EXPECT_EQ(count_in_target(), "21\n");
    still_linked();

    std::filesystem::remove_all(elsewhere);
    EXPECT_EQ(put(KESTA_SYSSTORE_USER, {0x30, 0x01, 0xEF}, "c", "target gone"), 0);
    still_linked();
    ASSERT_EQ(kesta_folder_make(elsewhere.c_str()), 1);
    EXPECT_EQ(put(KESTA_SYSSTORE_USER, {0x30, 0x01, 0xEF}, "c", "target made"), 1);
    EXPECT_EQ(count_in_target(), "1\n");
    still_linked();
    remove_with_copies(db);
    std::filesystem::remove_all(elsewhere);
}

// What a save finds in the file's place and must not read: a file larger
// than the caller's limit (read whole, a damaged file could take all the
// memory there is) and a folder. Each is kept aside, the edit sees no file,
// and the new content is written.
TEST(Files, UpdateKeepsAsideWhatItCannotRead)
{
    const std::string dir = std::string(std::getenv("KESTA_ROOT")) + "/unreadable";
    ASSERT_EQ(kesta_folder_make(dir.c_str()), 1);
    const std::string path = dir + "/file";
    const std::vector<std::pair<const char *, std::function<void()>>> cases = {
        {"larger than the limit",
         [&] {
             kesta_test::write_file(path, std::string());
             ASSERT_EQ(truncate(path.c_str(), off_t(256) << 20), 0);  // no disk blocks
         }},
        {"a folder",
         [&] {
             ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
             kesta_test::write_file(path + "/inside", std::string("kept"));
         }},
    };
    for (const auto &[label, put_in_place] : cases) {
        SCOPED_TRACE(label);
        remove_with_copies(path);
        put_in_place();
        EditCall call;
        ASSERT_EQ(kesta_file_update(path.c_str(), 0600, edit_append, &call, 1 << 20), 1);
        EXPECT_EQ(call.seen, "<missing>");
        EXPECT_EQ(kesta_test::read_text(path), "+");
        const auto kept = kept_copies(path);
        ASSERT_EQ(kept.size(), 1u);
        if (std::string(label) == "a folder") EXPECT_EQ(kesta_test::read_text(kept[0] + "/inside"), "kept");
        else EXPECT_EQ(std::filesystem::file_size(kept[0]), uintmax_t(256) << 20);
        // Within the limit, the file is read.
        ASSERT_EQ(kesta_file_update(path.c_str(), 0600, edit_append, &call, 1 << 20), 1);
        EXPECT_EQ(call.seen, "+");
        EXPECT_EQ(kept_copies(path).size(), 1u);
    }
    remove_with_copies(path);
}
