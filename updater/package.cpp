#include "updater/package.h"

#include "updater/updater_log.h"
#include "updater/xmlparse.h"

#include "kesta/crypto.h"
#include "kesta/device.h"
#include "kesta/display_text.h"
#include "kesta/platform.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace kesta::updater {
namespace {

void error(int line, const char16_t *message)
{
    updater_log().writeLog(kLogError, u"package.cpp", line, message);
}

// A folder of the effective user that nobody else may enter or write.
bool private_folder(const std::string &path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Exactly 0700: the umask may have cut the owner's own bits too.
    return (st.st_mode & 07777) == 0700 || ::chmod(path.c_str(), 0700) == 0;
}

// Characters no address needs and that would hide or reorder what the user
// reads of one: controls, format characters (the bidirectional controls and
// the invisible ones among them), line and paragraph separators, other
// default-ignorable characters, unpaired surrogates, and whatever shown text
// escapes.
bool HasHiddenCharacter(std::u16string_view text)
{
    if (text.size() > size_t(INT32_MAX)) return true;
    const int32_t length = int32_t(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U16_NEXT(text.data(), i, length, c);
        if (U_IS_SURROGATE(c) || kesta::IsHiddenCodePoint(char32_t(c))) return true;
        const int8_t type = u_charType(c);
        if (type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
            type == U_PARAGRAPH_SEPARATOR || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) ||
            u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT))
            return true;
    }
    return false;
}

}  // namespace

bool IsWebAddress(std::u16string_view address)
{
    if (address.empty() || HasHiddenCharacter(address)) return false;
    kesta_uri *uri = kesta_uri_new(Utf8(address).c_str());
    std::string scheme = uri ? kesta_uri_getscheme(uri) : "";
    kesta_uri_free(uri);
    return scheme == "http" || scheme == "https";
}

bool IsSafeUid(std::u16string_view uid)
{
    if (uid.empty() || uid.size() > 63) return false;
    for (char16_t c : uid)
        if (c > 0x7F) return false;
    return kesta_platform_is_safe_name(Utf8(uid).c_str()) == 1;
}

std::string PackagePath(std::u16string_view uid)
{
    if (!IsSafeUid(uid)) return {};
    std::unique_ptr<char, void (*)(void *)> data(kesta_folder_get(KESTA_FOLDER_USER_DATA), kesta_free);
    if (!data || !kesta_folder_make(data.get())) return {};
    std::string folder = std::string(data.get()) + "/packages";
    if (!private_folder(folder)) return {};
    return folder + "/" + Utf8(uid) + ".exe";
}

std::string PackageDigest(int fd)
{
    KESTA_PKI_DEVICE device = KestaPKICryptoGetPseudoDevice();
    KESTA_PKI_HASH hash = device ? KestaPKICryptoNewHash(device, KESTA_PKI_HASH_SHA256) : nullptr;
    bool ok = hash != nullptr && ::lseek(fd, 0, SEEK_SET) == 0;
    unsigned char block[8192];
    while (ok) {
        ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        ok = KestaPKICryptoHashUpdate(hash, block, static_cast<int32_t>(n)) == 1;
    }
    unsigned char *digest = nullptr;
    int32_t length = 0;
    ok = ok && KestaPKICryptoHashFinal(hash, &digest, &length) == 1 && length == 32;
    std::string hex;
    static const char kHex[] = "0123456789abcdef";
    for (int32_t i = 0; ok && i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    KestaPKICryptoFreeMemory(digest);
    if (hash) KestaPKICryptoFreeHash(hash);
    if (device) KestaPKICryptoFreeDevice(device);
    return hex;
}

PackageResult VerifyAndStartPackage(const std::string &path, std::u16string_view expectedHex, bool answerVerified,
                                    pid_t *child)
{
    if (child) *child = -1;
    // O_NONBLOCK: a FIFO planted at the path must not hold the open; it is
    // refused by its type before anything is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error(__LINE__, u"the package cannot be opened");
        return PackageResult::kCannotHash;
    }
    struct stat st;
    std::string digest;
    // Only a regular file of the user is worth checking; it lies in the
    // user's private folder, and from here on only the user may read or
    // write it. Nobody may run it before its digest has matched.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::fchmod(fd, 0600) == 0)
        digest = PackageDigest(fd);
    if (digest.empty()) {
        ::close(fd);
        error(__LINE__, u"the digest of the package cannot be computed");
        return PackageResult::kCannotHash;
    }
    // A refused package is removed: nothing is left that looks ready to run.
    auto refuse = [&](PackageResult result, const char16_t *why) {
        ::close(fd);
        ::unlink(path.c_str());
        error(__LINE__, why);
        return result;
    };
    if (WideFromUtf8(digest) != expectedHex)
        return refuse(PackageResult::kMismatch, u"the digest of the package differs from the announced one");
    if (!answerVerified)
        return refuse(PackageResult::kNotVerified,
                      u"the package was announced over an unverified connection and is not started");
    // The descriptor is given to the child under another number, which
    // drops its close-on-exec flag there, so that an interpreter named by
    // "#!" can still open /proc/self/fd/N after the exec.
    const int target = fd == 100 ? 101 : 100;
    std::string self = "/proc/self/fd/" + std::to_string(target);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, target);
    posix_spawnattr_t attr;
    bool haveAttr = kesta_spawnattr_init(&attr) == 1;
    char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
    pid_t pid = -1;
    int rc = haveAttr && ::fchmod(fd, 0700) == 0 ? posix_spawn(&pid, self.c_str(), &actions, &attr, argv, environ)
                                                 : EPERM;
    if (haveAttr) posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) ::fchmod(fd, 0600);  // not started: not executable either
    ::close(fd);
    if (rc != 0) {
        error(__LINE__, u"the package cannot be started");
        return PackageResult::kCannotStart;
    }
    if (child) *child = pid;
    return PackageResult::kStarted;
}

}  // namespace kesta::updater
