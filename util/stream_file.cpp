// File streams: one regular file, opened for reading, for writing from an
// empty file, or for appending.
#include "stream.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum Mode { kRead = 1, kWrite = 2, kAppend = 3 };

class FileStream final : public kesta_stream {
public:
    FileStream(FILE *f, int mode) : kesta_stream(KESTA_STREAM_TYPE_FILE), file_(f), mode_(mode) {}
    ~FileStream() override { std::fclose(file_); }

    int write(const unsigned char *data, int32_t n, int32_t *written, kesta_err_ctx *) override
    {
        if (mode_ == kRead) return 0;
        size_t done = std::fwrite(data, 1, size_t(n), file_);
        *written = int32_t(done);
        return done == size_t(n) ? 1 : 0;
    }

    int read(unsigned char *buffer, int32_t n, int32_t *count, kesta_err_ctx *) override
    {
        if (mode_ != kRead) return 0;
        size_t got = std::fread(buffer, 1, size_t(n), file_);
        if (got < size_t(n) && std::ferror(file_)) return 0;
        *count = int32_t(got);
        return 1;
    }

    long ctrl(int op, void *arg, kesta_err_ctx *) override
    {
        int64_t size = 0, pos = 0, offset = 0;
        switch (op) {
        case KESTA_CTRL_FLUSH: return std::fflush(file_) == 0 ? 1 : 0;
        case KESTA_CTRL_GET_SIZE: return where(&size, nullptr) ? kesta::answer(arg, size) : 0;
        case KESTA_CTRL_GET_POS: return where(nullptr, &pos) ? kesta::answer(arg, pos) : 0;
        case KESTA_CTRL_PENDING:
            if (mode_ != kRead) return kesta::answer(arg, 0);
            return where(&size, &pos) ? kesta::answer(arg, size - pos) : 0;
        case KESTA_CTRL_EOF:
            if (mode_ != kRead) return 1;
            return where(&size, &pos) && pos >= size ? 1 : 0;
        case KESTA_CTRL_RESET: return mode_ == kRead && fseeko(file_, 0, SEEK_SET) == 0 ? 1 : 0;
        case KESTA_CTRL_SEEK:
            if (mode_ != kRead || !kesta::seek_offset(arg, &offset) || !where(&size, nullptr) || offset > size)
                return 0;
            return fseeko(file_, off_t(offset), SEEK_SET) == 0 ? 1 : 0;
        default: return -2;
        }
    }

private:
    bool where(int64_t *size, int64_t *pos)
    {
        if (size) {
            struct stat st;
            if (std::fflush(file_) != 0 || fstat(fileno(file_), &st) != 0) return false;
            *size = st.st_size;
        }
        if (pos) {
            off_t p = ftello(file_);
            if (p < 0) return false;
            *pos = p;
        }
        return true;
    }

    FILE *file_;
    int mode_;
};

// Opens without blocking (a FIFO would wait for a writer) and keeps only
// regular files.
FILE *open_regular(const char *path, int mode)
{
    static const int kFlags[] = {0, O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND};
    static const char *const kModes[] = {"", "rb", "wb", "ab"};
    int fd = open(path, kFlags[mode] | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fcntl(fd, F_SETFL, kFlags[mode] & O_APPEND) != 0) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, kModes[mode]);
    if (!f) close(fd);
    return f;
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_stream *kesta_stream_new_file(const char *path, int mode, kesta_err_ctx *ctx)
{
    if (!path) {
        kesta::report(ctx, kesta::kModule, __LINE__, KESTA_ERR_ARG_MISSING);
        return nullptr;
    }
    if (mode != kRead && mode != kWrite && mode != kAppend) {
        kesta::report(ctx, kesta::kModule, __LINE__, KESTA_ERR_STREAM_READ_MODE);
        return nullptr;
    }
    FILE *f = open_regular(path, mode);
    if (!f) {
        kesta::report(ctx, kesta::kModule, __LINE__, KESTA_ERR_STREAM_OPEN);
        return nullptr;
    }
    kesta_stream *s = kesta::make<FileStream>(f, mode);
    if (!s) {
        std::fclose(f);
        kesta::report(ctx, kesta::kModule, __LINE__, KESTA_ERR_MALLOC);
    }
    return s;
}

}  // extern "C"
