// An exclusive lock on a file that holds across processes (flock), for the
// simulators' read-modify-write of a token's files: several programs use
// one simulated token at once.
#pragma once

#include <string>

namespace kesta_sim {

class FileLock {
public:
    // Waits for the lock on `path` (made when missing) for up to wait_ms
    // milliseconds; held() tells whether it was taken.
    explicit FileLock(const std::string &path, int wait_ms = 10000);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    bool held() const { return fd_ >= 0; }
    // Gives the lock back before the end of the scope.
    void release();

private:
    int fd_ = -1;
};

}  // namespace kesta_sim
