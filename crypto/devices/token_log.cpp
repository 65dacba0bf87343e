// The token event log: a 1 MiB shared file of token arrivals and removals
// under a named mutex, written by the token watcher and by
// KestaPKICryptoRegisterPullOutInfo, read before a cached PIN is reused.
//
// The log is kept per user in the user's private runtime folder (mode 0600)
// and is read and written only under its mutex, with its size checked first
// (platform shared memory), so a process that cuts the file cannot crash
// its readers. A log that cannot be locked in time or cannot be parsed
// counts as hostile: every PIN is then forgotten and nothing is written. A
// writer that cannot write its record (the lock not had in time, a log it
// cannot parse, a full file system) leaves the forget mark instead: readers
// then forget every PIN stored before the mark, since the record they did
// not see may have been a removal.
#include "devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

struct kesta_tokenlog {
    kesta_named_mutex *mutex = nullptr;
    kesta_shm *shm = nullptr;
    bool writable = false;
};

namespace {

constexpr int32_t kReaderTimeoutMs = 1000;
constexpr int32_t kWriterTimeoutMs = 3000;
constexpr uint64_t kEpochAsFiletime = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601

uint32_t get32(const unsigned char *p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

size_t serial_length(const kesta_tokenlog_record &r) { return strnlen(r.serial, sizeof r.serial); }

bool valid_record(const kesta_tokenlog_record &r)
{
    size_t n = serial_length(r);
    return n >= 1 && n <= 255 && (r.event == KESTA_TOKENLOG_ARRIVAL || r.event == KESTA_TOKENLOG_REMOVAL) &&
           r.device_type >= 0 && r.device_type <= 0xffff;
}

// The log's bytes as far as a reader has needed them (the caller holds the
// mutex): read in growing pieces, so that a short log costs a short read.
class LogBytes {
public:
    explicit LogBytes(const kesta_shm *shm) : shm_(shm), size_(size_t(kesta_shm_size(shm))) {}
    size_t size() const { return size_; }
    // The bytes up to end are at hand; false when the file was cut, removed
    // or replaced meanwhile, or end lies past the log.
    bool ensure(size_t end)
    {
        if (end <= bytes_.size()) return true;
        if (end > size_) return false;
        const size_t have = bytes_.size();
        const size_t want = std::min(size_, std::max({end, 2 * have, size_t(65536)}));
        bytes_.resize(want);
        if (kesta_shm_read(shm_, int32_t(have), bytes_.data() + have, int32_t(want - have)) == 1) return true;
        bytes_.resize(have);
        return false;
    }
    const unsigned char *at(size_t offset) const { return bytes_.data() + offset; }

private:
    const kesta_shm *shm_;
    size_t size_;
    std::vector<unsigned char> bytes_;
};

// 1 with the records, 0 malformed (or no longer the log its name gives), -3
// out of memory. largest (with any) is raised to the largest sequence number
// of the valid records read, also of those before a malformed one.
//
// A serial number is kept as a NUL-terminated text, so one that holds a NUL
// byte could not be written back as it was read: such a record is malformed.
int parse(const kesta_shm *shm, std::vector<kesta_tokenlog_record> &out, uint32_t *largest = nullptr,
          bool *any = nullptr)
{
    out.clear();
    if (!kesta_shm_check(shm)) return 0;
    LogBytes log(shm);
    try {
        if (!log.ensure(4)) return 0;
        uint32_t count = get32(log.at(0));
        if (count > KESTA_TOKENLOG_MAX_RECORDS) return 0;
        // Room for the record a writer adds; every record takes 16 bytes or more.
        out.reserve(std::min<size_t>(count, log.size() / 16) + 1);
        size_t at = 4;
        for (uint32_t i = 0; i < count; ++i) {
            if (!log.ensure(at + 8)) return 0;
            const size_t n = log.at(at)[7];
            if (n == 0 || !log.ensure(at + n + 16)) return 0;
            const unsigned char *p = log.at(at);
            kesta_tokenlog_record r{};
            r.sequence = get32(p);
            r.event = p[4];
            r.device_type = int32_t(p[5]) << 8 | p[6];
            if ((r.event != KESTA_TOKENLOG_ARRIVAL && r.event != KESTA_TOKENLOG_REMOVAL) || std::memchr(p + 8, 0, n))
                return 0;
            std::memcpy(r.serial, p + 8, n);
            r.filetime = uint64_t(get32(p + 8 + n)) << 32 | get32(p + 12 + n);
            out.push_back(r);
            if (largest && (!*any || kesta_tokenlog_sequence_after(r.sequence, *largest))) *largest = r.sequence;
            if (any) *any = true;
            at += n + 16;
        }
    } catch (const std::bad_alloc &) {
        return -3;
    }
    return 1;
}

// Writes the newest records that fit, with their count, as the whole new
// log. The new log replaces the old one at once (a new file renamed over
// it): a writer killed meanwhile loses its own record and nothing else,
// where a rewrite in place would leave a torn log that no process could
// read. 1, 0 when the log's file was cut or replaced, -3 out of memory.
int serialize(kesta_shm *shm, const kesta_tokenlog_record *records, int32_t count)
{
    const size_t size = size_t(kesta_shm_size(shm));
    size_t total = 4;
    int32_t first = count;
    while (first > 0) {
        size_t need = serial_length(records[first - 1]) + 16;
        if (total + need > size) break;
        total += need;
        --first;
    }
    std::vector<unsigned char> log;
    try {
        log.resize(total);
    } catch (const std::bad_alloc &) {
        return -3;
    }
    put32(log.data(), uint32_t(count - first));
    size_t at = 4;
    for (int32_t i = first; i < count; ++i) {
        const kesta_tokenlog_record &r = records[i];
        size_t n = serial_length(r);
        unsigned char *p = log.data() + at;
        put32(p, r.sequence);
        p[4] = uint8_t(r.event);
        p[5] = uint8_t(r.device_type >> 8);
        p[6] = uint8_t(r.device_type);
        p[7] = uint8_t(n);
        std::memcpy(p + 8, r.serial, n);
        put32(p + 8 + n, uint32_t(r.filetime >> 32));
        put32(p + 12 + n, uint32_t(r.filetime));
        at += n + 16;
    }
    return kesta_shm_replace(shm, log.data(), int32_t(log.size()));
}

// The forget mark: a file of the runtime folder whose modification time
// says when a record was last lost.
std::string mark_path()
{
    char *dir = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    std::string path = dir ? std::string(dir) + "/" KESTA_TOKENLOG_SECTION ".forget" : std::string();
    kesta_free(dir);
    return path;
}

// The mark's time as a FILETIME: 0 when there is no mark, ~0 when something
// other than the user's own regular file is in its place (nothing is then
// proven and every PIN is forgotten).
uint64_t mark_time(const std::string &path)
{
    if (path.empty()) return ~uint64_t(0);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? 0 : ~uint64_t(0);
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid();
    close(fd);
    if (!ok) return ~uint64_t(0);
    return kEpochAsFiletime + uint64_t(st.st_mtim.tv_sec) * 10000000u + uint64_t(st.st_mtim.tv_nsec) / 100u;
}

bool to_filetime(const kesta_time *t, uint64_t &out)
{
    if (!t) return false;
    int64_t seconds = kesta_time_getepoch(t);
    if (seconds == 0 && kesta_time_getyear(t) != 1970) return false;
    int64_t ms = kesta_time_getns(t) / 1000000;
    int64_t ticks = (seconds * 1000 + ms) * 10000;
    if (ticks < -int64_t(kEpochAsFiletime)) return false;
    out = uint64_t(ticks) + kEpochAsFiletime;
    return true;
}

// The writer's log, opened at the first append and kept for the process.
std::mutex writer_lock;
kesta_tokenlog *writer_log = nullptr;

// Appends the record to the writer's log (the caller holds writer_lock): 1,
// or 0 when it could not be written.
int32_t write_record(int32_t event, int32_t deviceType, const char *serial)
{
    for (int attempt = 0;; ++attempt) {
        if (!writer_log) writer_log = kesta_tokenlog_open(1);  // retried at the next call after a failure
        if (!writer_log || kesta_tokenlog_lock(writer_log, kWriterTimeoutMs) != 1) return KESTA_PKI_FAIL;
        // The log held open since an earlier call may have been removed or
        // replaced meanwhile: write to the one its name gives now.
        if (kesta_shm_check(writer_log->shm)) break;
        kesta_tokenlog_unlock(writer_log);
        kesta_tokenlog_close(writer_log);
        writer_log = nullptr;
        if (attempt == 1) return KESTA_PKI_FAIL;
    }
    uint32_t sequence = 0;
    // A malformed log is left as it is.
    const int rc = kesta_tokenlog_append(writer_log, event, deviceType, serial, 0, &sequence);
    kesta_tokenlog_unlock(writer_log);
    return rc == 1 ? 1 : KESTA_PKI_FAIL;
}

}  // namespace

extern "C" {

KESTA_EXPORT kesta_tokenlog *kesta_tokenlog_open(int writable)
{
    auto *log = new (std::nothrow) kesta_tokenlog;
    if (!log) return nullptr;
    log->writable = writable != 0;
    log->mutex = kesta_named_mutex_open(KESTA_TOKENLOG_MUTEX);
    if (log->mutex)
        log->shm = kesta_shm_open(KESTA_TOKENLOG_SECTION, KESTA_TOKENLOG_SIZE,
                                  writable ? KESTA_SHM_CREATE : KESTA_SHM_READ, nullptr);
    if (!log->shm) {
        kesta_tokenlog_close(log);
        return nullptr;
    }
    return log;  // a new mapping is all zeros: an empty log
}

KESTA_EXPORT void kesta_tokenlog_close(kesta_tokenlog *log)
{
    if (!log) return;
    kesta_shm_close(log->shm);
    kesta_named_mutex_close(log->mutex);
    delete log;
}

KESTA_EXPORT int kesta_tokenlog_lock(kesta_tokenlog *log, int32_t timeout_ms)
{
    if (!log) return -1;
    const int rc = kesta_named_mutex_lock(log->mutex, timeout_ms);
    if (rc == 1 && !kesta_shm_check(log->shm)) {
        // Every append puts a new file in the log's place: one made since
        // this handle was opened is followed, now that no writer can replace
        // it again. A file that cannot be opened leaves the handle as it was
        // (reads of it then fail).
        kesta_shm *now = kesta_shm_open(KESTA_TOKENLOG_SECTION, KESTA_TOKENLOG_SIZE,
                                        log->writable ? KESTA_SHM_CREATE : KESTA_SHM_READ, nullptr);
        if (now) {
            kesta_shm_close(log->shm);
            log->shm = now;
        }
    }
    return rc;
}

KESTA_EXPORT int kesta_tokenlog_unlock(kesta_tokenlog *log) { return log ? kesta_named_mutex_unlock(log->mutex) : 0; }

KESTA_EXPORT int kesta_tokenlog_read(kesta_tokenlog *log, kesta_tokenlog_record **records, int32_t *count)
{
    if (!log || !records || !count) return 0;
    *records = nullptr;
    *count = 0;
    std::vector<kesta_tokenlog_record> parsed;
    int rc = parse(log->shm, parsed);
    if (rc != 1) return rc;
    auto *out = static_cast<kesta_tokenlog_record *>(
        kesta_malloc((parsed.size() + 1) * sizeof(kesta_tokenlog_record), __FILE__, __LINE__));
    if (!out) return KESTA_PKI_E_NO_MEMORY;
    if (!parsed.empty()) std::memcpy(out, parsed.data(), parsed.size() * sizeof(kesta_tokenlog_record));
    *records = out;
    *count = int32_t(parsed.size());
    return 1;
}

KESTA_EXPORT int kesta_tokenlog_write(kesta_tokenlog *log, const kesta_tokenlog_record *records, int32_t count)
{
    if (!log || count < 0 || (count > 0 && !records)) return KESTA_PKI_E_ARGUMENT;
    for (int32_t i = 0; i < count; ++i)
        if (!valid_record(records[i])) return KESTA_PKI_E_ARGUMENT;
    if (!log->writable) return KESTA_PKI_FAIL;
    return serialize(log->shm, records, count);
}

KESTA_EXPORT uint64_t kesta_tokenlog_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return kEpochAsFiletime + uint64_t(ts.tv_sec) * 10000000u + uint64_t(ts.tv_nsec) / 100u;
}

KESTA_EXPORT int kesta_tokenlog_should_forget_pin(int32_t deviceType, const char *serial,
                                                  const kesta_time *storedAt)
{
    if (!serial) return 1;
    kesta_tokenlog *log = kesta_tokenlog_open(0);
    if (!log) return 1;
    std::vector<kesta_tokenlog_record> records;
    int parsed = 0;
    if (kesta_tokenlog_lock(log, kReaderTimeoutMs) == 1) {
        // The mutex is held only while the log is read.
        parsed = parse(log->shm, records);
        kesta_tokenlog_unlock(log);
    }
    kesta_tokenlog_close(log);
    if (parsed != 1) return 1;  // unreadable or malformed: never reuse a PIN on its word
    uint64_t stored = 0;
    if (!to_filetime(storedAt, stored)) return 1;
    uint64_t now = kesta_tokenlog_now();
    // A record lost after the PIN was stored may have been the token's removal.
    const uint64_t lost = mark_time(mark_path());
    if (lost >= stored && (lost <= now || lost == ~uint64_t(0))) return 1;
    bool arrived_before = false;
    for (const auto &r : records) {
        if (r.device_type != deviceType || std::strcmp(r.serial, serial) != 0) continue;
        // Records dated after now are ignored, so a clock set back does not make every PIN stale.
        if (r.filetime > stored && r.filetime <= now) return 1;
        if (r.event == KESTA_TOKENLOG_ARRIVAL && r.filetime <= stored) arrived_before = true;
    }
    return arrived_before ? 0 : 1;
}

KESTA_EXPORT int kesta_tokenlog_append(kesta_tokenlog *log, int32_t event, int32_t deviceType, const char *serial,
                                      int restart, uint32_t *sequence)
{
    if (!log || !serial || !sequence || (event != KESTA_TOKENLOG_ARRIVAL && event != KESTA_TOKENLOG_REMOVAL))
        return KESTA_PKI_E_ARGUMENT;
    size_t n = strnlen(serial, 256);
    if (n == 0 || n > 255) return KESTA_PKI_E_ARGUMENT;
    if (!log->writable) return KESTA_PKI_FAIL;
    // A log replaced since it was opened is not malformed: the caller reopens it.
    if (!kesta_shm_check(log->shm)) return KESTA_PKI_FAIL;
    std::vector<kesta_tokenlog_record> records;
    uint32_t largest = *sequence;
    bool any = *sequence != 0;
    int rc = parse(log->shm, records, &largest, &any);
    if (rc == 0 && restart) {
        records.clear();  // the records before the bad one still raised the number
    } else if (rc != 1) {
        return rc == KESTA_PKI_E_NO_MEMORY ? rc : KESTA_PKI_FAIL;
    }
    kesta_tokenlog_record r{};
    r.sequence = any ? largest + 1u : 1u;
    r.event = event;
    r.device_type = deviceType & 0xffff;
    std::memcpy(r.serial, serial, n);
    r.filetime = kesta_tokenlog_now();
    records.push_back(r);
    rc = serialize(log->shm, records.data(), int32_t(records.size()));
    if (rc != 1) return rc == KESTA_PKI_E_NO_MEMORY ? rc : KESTA_PKI_FAIL;
    *sequence = r.sequence;
    return 1;
}

KESTA_EXPORT int kesta_tokenlog_mark_lost(void)
{
    std::string path = mark_path();
    if (path.empty()) return 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
            int rc = futimens(fd, nullptr) == 0 ? 1 : 0;
            close(fd);
            return rc;
        }
        if (fd >= 0) close(fd);
        // Something else in its place already makes every reader forget;
        // a plain mark is put there all the same.
        if (unlink(path.c_str()) != 0 && rmdir(path.c_str()) != 0 && errno != ENOENT) return 0;
    }
    return 0;
}

KESTA_EXPORT int32_t KestaPKICryptoRegisterPullOutInfo(int32_t pulledOut, int32_t deviceType,
                                                       const char *serialNumber)
{
    if (!serialNumber) return KESTA_PKI_E_ARGUMENT;
    size_t n = strnlen(serialNumber, 256);
    if (n == 0 || n > 255) return KESTA_PKI_E_ARGUMENT;
    if (!kesta::devices::library()) return KESTA_PKI_FAIL;
    std::lock_guard<std::mutex> guard(writer_lock);
    const int32_t rc = write_record(pulledOut ? KESTA_TOKENLOG_REMOVAL : KESTA_TOKENLOG_ARRIVAL, deviceType, serialNumber);
    // The record is lost, whatever kept it out (the lock not had in time, a
    // log that does not parse, a full file system): it may have been a
    // removal, so PINs stored before now must not be reused.
    if (rc != 1) kesta_tokenlog_mark_lost();
    return rc;
}

}  // extern "C"
