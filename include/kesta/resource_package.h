/*
 * Qt binary resource packages (.rcc) that come from files: the skin package
 * of Orvel and the dialog library's resource modules. (C++ with Qt; part of
 * kesta_msglayer, the Qt side of platform/.)
 *
 * Qt trusts every offset and size such a file holds, so a package is read
 * once into memory (a regular file of bounded size; a FIFO never blocks),
 * checked there, and registered from those very bytes.
 */
#ifndef KESTA_RESOURCE_PACKAGE_H
#define KESTA_RESOURCE_PACKAGE_H

#include <kesta/util.h>

#include <QByteArray>

#include <string>

namespace kesta {

// The largest package read, and the largest size a compressed entry may
// claim once unpacked: a package is small, anything bigger is refused.
inline constexpr qint64 kResourcePackageMaxBytes = 32 * 1024 * 1024;
inline constexpr quint32 kResourcePackageMaxEntryBytes = 16 * 1024 * 1024;

// The whole package file at path into package: empty on success, else what
// went wrong ("cannot be opened" for a file that is missing or unreadable).
KESTA_EXPORT std::string ReadResourcePackage(const std::string &path, QByteArray &package);

// The magic "qres", a known version (1-3), a header inside the file, and
// every node reachable from the root (each once) with its name, its
// children and its data inside the file; entries are stored or
// zlib-compressed with a bounded unpacked size. False with the reason in
// why (when given) otherwise.
KESTA_EXPORT bool CheckResourcePackage(const QByteArray &package, std::string *why = nullptr);

}  // namespace kesta

#endif
