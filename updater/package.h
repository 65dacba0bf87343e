// The package of an offered product: where it is downloaded, how its digest
// is checked and how it is started. The digest is computed from an open
// file descriptor and the very same descriptor is executed (through
// /proc/self/fd, by posix_spawn, never through a shell), so the file that
// was checked is the file that runs.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace kesta::updater {

// true for an absolute http or https address (the only kinds of package and
// description addresses that are followed) that holds no character hiding
// or reordering what is shown of it (controls, bidirectional controls,
// invisible format characters).
bool IsWebAddress(std::u16string_view address);

// true when uid may name a file: [A-Za-z0-9._-]{1,63}, not "." or "..".
bool IsSafeUid(std::u16string_view uid);

// "<user data>/packages/<uid>.exe" with the folder made 0700 and checked to
// be the user's own; empty when the uid is refused or the folder cannot be had.
std::string PackagePath(std::u16string_view uid);

// The SHA-256 digest of the file's content, lowercase hex, through the
// crypto library's software device; empty on any failure.
std::string PackageDigest(int fd);

enum class PackageResult {
    kStarted,       // digest matched, the package runs
    kCannotHash,    // the file cannot be opened or read, or is not the user's own regular file
    kMismatch,      // the digest differs from the announced one (compared exactly, lowercase hex): removed
    kNotVerified,   // digest matched, but the announcement did not come over verified https: removed
    kCannotStart,   // digest matched, the start failed
};

// Opens path (no symbolic link followed, nothing but a regular file of the
// user read), computes its digest, compares it with expectedHex and, when
// answerVerified, makes that open file executable and starts it with no
// arguments, every signal at its default disposition and none blocked. A
// package that is not started keeps no execute permission, and one refused
// for its digest or its announcement is removed. *child receives the process
// id of a started package; the caller reaps it.
PackageResult VerifyAndStartPackage(const std::string &path, std::u16string_view expectedHex, bool answerVerified,
                                    pid_t *child);

}  // namespace kesta::updater
