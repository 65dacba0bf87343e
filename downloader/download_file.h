// Inside of the download library: the task shared by the caller and its
// worker, and the transfer object that moves one file into the partial file.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

namespace kesta::download {

struct Task {
    std::string url;     // UTF-8
    std::string target;  // UTF-8 path
    void *window = nullptr;
    uint32_t message = 0;
    uint16_t id = 0;     // 0: drawn by the worker
    // Set once by StopDownload; the transfer looks at it at every progress
    // callback and every block.
    std::atomic<bool> stop{false};
    // Set at the end of the process: nothing more is posted.
    std::atomic<bool> quiet{false};
    // The worker's end, which StopDownload waits for.
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;
};

// The text without leading and trailing blanks, tabs and line ends.
inline std::string trim(const std::string &text)
{
    size_t b = text.find_first_not_of(" \t\r\n");
    size_t e = text.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
}

enum class Service { File, Ftp, Http, Https };

// One transfer of a task into "<target>.df!". The kind decides how the
// source is asked for a resume, which messages follow every block and how
// often.
class DownloadFile {
public:
    DownloadFile(Task &task, uint16_t id_in_use);
    ~DownloadFile();
    DownloadFile(const DownloadFile &) = delete;
    DownloadFile &operator=(const DownloadFile &) = delete;

    // 1 when every byte of the source is in the partial file, which stays
    // locked until Release; 0 when it failed (FAILED posted) or was stopped
    // (STOPPED posted). A partial file the transfer made and that received
    // nothing is removed.
    int Transfer(Service service);

    // Posts one progress message to the task's window (none without one).
    void Post(uint16_t code, uint32_t lparam) const;

    // Renames the partial file this transfer wrote onto the target; false
    // when the rename fails or another file has taken the partial name.
    bool PlaceTarget() const;

    // Unlocks and closes the partial file (after PlaceTarget).
    void Release();

    const std::string &partial_path() const { return partial_path_; }
    const std::string &validator_path() const { return validator_path_; }

    // The curl callbacks' way in.
    size_t OnBody(const char *data, size_t size);
    void OnHeader(const char *line, size_t size);
    bool Stopped() const { return task_.stop.load(std::memory_order_relaxed); }

private:
    enum class Outcome { Done, Failed, Stopped, Restart };
    Outcome Attempt(Service service, bool resume);
    bool OpenPartial();
    bool NamedPartial() const;
    void DropEmptyPartial();
    bool Begin();
    bool WriteBlock(const char *data, size_t size);
    bool FlushCarry();
    bool Truncate();
    bool WriteValidator(const std::string &validator);
    void Reset();

    Task &task_;
    uint16_t id_;
    std::string partial_path_;
    std::string validator_path_;
    int fd_ = -1;
    Service service_ = Service::File;
    void *curl_ = nullptr;
    // Figures of the transfer.
    uint64_t offset_ = 0;    // bytes of earlier runs this run continues
    uint64_t received_ = 0;  // bytes written in this run
    uint64_t total_ = 0;
    std::optional<uint64_t> expected_body_;  // bytes the answer announced, if it did
    // The partial file this transfer opened.
    dev_t device_ = 0;
    ino_t inode_ = 0;
    bool created_ = false;   // this transfer made the partial file
    bool ranged_ = false;    // the request asked for the bytes after offset_
    bool begun_ = false;     // the answer was accepted and the sizes posted
    bool refused_ = false;   // the answer was refused (FAILED follows)
    bool restart_ = false;   // the source changed: start over from byte 0
    bool write_failed_ = false;
    std::string stored_validator_;
    // Validators of the last HTTP answer's headers.
    std::string etag_, last_modified_, content_range_;
    // Blocks of the file and FTP transfers are cut at this size so that
    // their per-block messages do not depend on how the bytes arrive.
    static constexpr size_t kBlock = 4095;
    char carry_[kBlock];
    size_t carry_size_ = 0;
    std::chrono::steady_clock::time_point start_, mark_;
    float speed_ = 0;
};

}  // namespace kesta::download
