// Reading and checking Qt binary resource packages that come from files.
#include <kesta/resource_package.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesta {

namespace {

// Package integers are big-endian, so the bytes 00 00 01 02 read as 258.
quint32 Be32(const uchar *p) { return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3]; }
quint16 Be16(const uchar *p) { return quint16(p[0] << 8 | p[1]); }

// Node flags of the package format.
constexpr quint16 kNodeCompressed = 0x01, kNodeDirectory = 0x02, kNodeZstd = 0x04;

// Returning false lets each check write return Fail(...) in one step; the reason is stored only
// when why is non-null.
bool Fail(std::string *why, std::string text)
{
    if (why) *why = std::move(text);
    return false;
}

}  // namespace

// Returns an empty string on success and a short reason otherwise. O_NONBLOCK keeps a FIFO at path
// from blocking the open, and fstat then rejects it as not a regular file.
std::string ReadResourcePackage(const std::string &path, QByteArray &package)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot be opened";
    struct stat st;
    std::string why;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) why = "not a regular file";
    else if (st.st_size > kResourcePackageMaxBytes) why = "larger than " + std::to_string(kResourcePackageMaxBytes) + " bytes";
    if (why.empty()) {
        package.resize(qsizetype(st.st_size));
        qsizetype got = 0;
        // EINTR is retried. A read that returns 0 (the file shrank) or fails ends the loop, and
        // the count check below reports it.
        while (got < package.size()) {
            const ssize_t n = ::read(fd, package.data() + got, size_t(package.size() - got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        if (got != package.size()) why = "cannot be read";
    }
    ::close(fd);
    return why;
}

// Walks the tree from the root entry and accepts the package only if every reachable entry's name
// and data lie inside it.
bool CheckResourcePackage(const QByteArray &package, std::string *why)
{
    const auto *p = reinterpret_cast<const uchar *>(package.constData());
    const quint64 size = quint64(package.size());
    if (size < 20) return Fail(why, "shorter than a package header");
    if (std::memcmp(p, "qres", 4) != 0) return Fail(why, "not a resource package (no \"qres\")");
    const quint32 version = Be32(p + 4);
    if (version < 1 || version > 3) return Fail(why, "unknown package version " + std::to_string(version));
    // Version 3 adds a flags word at offset 20, so its header is 24 bytes.
    const quint64 header = version >= 3 ? 24 : 20;
    if (size < header) return Fail(why, "shorter than its header");
    const quint64 tree = Be32(p + 8), data = Be32(p + 12), names = Be32(p + 16);
    if (tree < header || tree >= size || data < header || data > size || names < header || names > size)
        return Fail(why, "a table offset of the header lies outside the file");
    if (version >= 3 && (Be32(p + 20) & ~quint32(kNodeCompressed | kNodeZstd)))
        return Fail(why, "unknown package flags");
    const quint64 nodeSize = version >= 2 ? 22 : 14;
    // Only whole nodes from the tree offset to the end count: with a size of 100, a tree offset of
    // 34 and version 2, (100 - 34) / 22 gives 3.
    const quint64 nodeCount = (size - tree) / nodeSize;
    if (nodeCount == 0) return Fail(why, "no root entry");

    // seen rejects an entry reached twice, so a cycle cannot keep the walk going. pending is a
    // stack of entries still to check.
    std::vector<char> seen(nodeCount, 0);
    std::vector<quint64> pending{0};
    seen[0] = 1;
    while (!pending.empty()) {
        const quint64 index = pending.back();
        pending.pop_back();
        const uchar *node = p + tree + index * nodeSize;
        const quint64 name = names + Be32(node);
        // A name is a 6-byte head, whose first two bytes give the number of 2-byte units that
        // follow it.
        if (name + 6 > size || name + 6 + 2 * quint64(Be16(p + name)) > size)
            return Fail(why, "an entry's name lies outside the file");
        const quint16 flags = Be16(node + 4);
        if (index == 0 && flags != kNodeDirectory) return Fail(why, "the root is not a folder");
        if (flags & kNodeDirectory) {
            if (flags != kNodeDirectory) return Fail(why, "a folder with file flags");
            const quint64 count = Be32(node + 6), first = Be32(node + 10);
            // Subtracting instead of adding avoids overflow: with 5 nodes, first 3 and count 3,
            // the folder is rejected.
            if (first > nodeCount || count > nodeCount - first)
                return Fail(why, "a folder's entries lie outside the file");
            for (quint64 child = first; child < first + count; ++child) {
                if (seen[child]) return Fail(why, "an entry is listed twice");
                seen[child] = 1;
                pending.push_back(child);
            }
            continue;
        }
        if (flags & ~kNodeCompressed) return Fail(why, "an entry with unknown or unsupported flags");
        // Data offsets are relative to the data table, and each entry starts with a 4-byte length.
        const quint64 at = data + Be32(node + 10);
        if (at + 4 > size) return Fail(why, "an entry's data lies outside the file");
        const quint64 length = Be32(p + at);
        if (at + 4 + length > size) return Fail(why, "an entry's data runs past the end of the file");
        // A compressed entry's data begins with a 4-byte unpacked size, which is bounded here.
        if ((flags & kNodeCompressed) && (length < 4 || Be32(p + at + 4) > kResourcePackageMaxEntryBytes))
            return Fail(why, "a compressed entry claims too large a size");
    }
    return true;
}

}  // namespace kesta
