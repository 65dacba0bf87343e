// The token log's reader and appender on hostile logs. The input is the
// start of the shared log (the rest of its 1 MiB is zero). A log that reads
// gets one record appended: read back, it holds the records read before (the
// oldest may have gone to make room) and then the new one, numbered after
// the largest before. A malformed log refuses an append that may not
// restart it and is left as it was; with restart it holds the new record
// alone. Records written whole read back the same.
#include <kesta/device.h>
#include <kesta/platform.h>

#include "fuzz.h"

#include <fcntl.h>

#include <vector>

namespace {

kesta_tokenlog *log_;
int fd_ = -1;

std::vector<kesta_tokenlog_record> read_all(int expect)
{
    kesta_tokenlog_record *records = nullptr;
    int32_t count = -1;
    const int rc = kesta_tokenlog_read(log_, &records, &count);
    FUZZ_CHECK(rc == expect);
    std::vector<kesta_tokenlog_record> out;
    if (rc == 1) {
        FUZZ_CHECK(count >= 0 && count <= KESTA_TOKENLOG_MAX_RECORDS);
        out.assign(records, records + count);
    }
    kesta_free(records);
    return out;
}

bool same(const kesta_tokenlog_record &a, const kesta_tokenlog_record &b)
{
    return a.sequence == b.sequence && a.event == b.event && a.device_type == b.device_type &&
           std::strcmp(a.serial, b.serial) == 0 && a.filetime == b.filetime;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::private_root();
    log_ = kesta_tokenlog_open(1);
    if (!log_) std::abort();
    char *run = kesta_folder_get(KESTA_FOLDER_RUNTIME);
    const std::string path = std::string(run) + "/" KESTA_TOKENLOG_SECTION ".shm";
    kesta_free(run);
    fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static std::vector<unsigned char> image(KESTA_TOKENLOG_SIZE);
    if (size > image.size()) return 0;
    std::fill(image.begin(), image.end(), 0);
    std::memcpy(image.data(), data, size);
    FUZZ_CHECK(pwrite(fd_, image.data(), image.size(), 0) == ssize_t(image.size()));
    FUZZ_CHECK(kesta_tokenlog_lock(log_, 1000) == 1);

    kesta_tokenlog_record *raw = nullptr;
    int32_t count = 0;
    const int parsed = kesta_tokenlog_read(log_, &raw, &count);
    kesta_free(raw);
    FUZZ_CHECK(parsed == 0 || parsed == 1);
    const std::vector<kesta_tokenlog_record> before = parsed == 1 ? read_all(1) : std::vector<kesta_tokenlog_record>{};
    for (const auto &r : before) {
        FUZZ_CHECK(r.event == KESTA_TOKENLOG_ARRIVAL || r.event == KESTA_TOKENLOG_REMOVAL);
        FUZZ_CHECK(r.device_type >= 0 && r.device_type <= 0xFFFF);
        FUZZ_CHECK(std::strlen(r.serial) >= 1);
    }

    uint32_t sequence = 0;  // this writer has numbered nothing yet
    if (parsed == 0) {
        FUZZ_CHECK(kesta_tokenlog_append(log_, KESTA_TOKENLOG_ARRIVAL, 9, "FUZZ", 0, &sequence) == 0);
        std::vector<unsigned char> now(image.size());
        FUZZ_CHECK(pread(fd_, now.data(), now.size(), 0) == ssize_t(now.size()) && now == image);
    }
    FUZZ_CHECK(kesta_tokenlog_append(log_, KESTA_TOKENLOG_ARRIVAL, 9, "FUZZ", 1, &sequence) == 1);
    const std::vector<kesta_tokenlog_record> after = read_all(1);
    FUZZ_CHECK(!after.empty());
    const kesta_tokenlog_record &added = after.back();
    FUZZ_CHECK(added.sequence == sequence && added.event == KESTA_TOKENLOG_ARRIVAL && added.device_type == 9 &&
               std::strcmp(added.serial, "FUZZ") == 0);
    if (parsed == 1) {
        FUZZ_CHECK(after.size() <= before.size() + 1);
        const size_t dropped = before.size() + 1 - after.size();
        for (size_t i = 0; i + 1 < after.size(); ++i) FUZZ_CHECK(same(after[i], before[dropped + i]));
        // Numbers within a sane window of each other: the new one comes after each.
        bool sane = true;
        for (const auto &r : before) sane = sane && uint32_t(r.sequence - before.front().sequence + (1u << 29)) < (1u << 30);
        if (sane)
            for (const auto &r : before) FUZZ_CHECK(kesta_tokenlog_sequence_after(added.sequence, r.sequence));
        if (before.empty()) FUZZ_CHECK(added.sequence == 1);
    } else {
        FUZZ_CHECK(after.size() == 1);
    }

    // The records written whole read back the same.
    FUZZ_CHECK(kesta_tokenlog_write(log_, after.data(), int32_t(after.size())) == 1);
    const std::vector<kesta_tokenlog_record> again = read_all(1);
    FUZZ_CHECK(again.size() == after.size());
    for (size_t i = 0; i < again.size(); ++i) FUZZ_CHECK(same(again[i], after[i]));
    kesta_tokenlog_unlock(log_);
    return 0;
}
