// The token watcher's writer of the shared token event log: one record per
// token added to or removed from the set, then a broadcast of the registered
// message "KestaUSBKeyMonitor" to the user's other processes (wparam: the
// device type, with bit 31 set for a removal; lparam: the record's sequence
// number). The log itself (format, lock, append) is the device layer's
// (kesta_tokenlog_* of <kesta/device.h>), shared with its reader.
//
//   TokenEventLog &log = TokenEventLog::instance();
//   if (log.lock()) { log.appendRecord(true, device); log.unlock(); }
//   log.appendRecords(false, presentDevices);   // takes the lock itself
#ifndef KESTA_TOKENWATCH_TOKEN_EVENT_LOG_H
#define KESTA_TOKENWATCH_TOKEN_EVENT_LOG_H

#include "device.h"

#include <kesta/device.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class TokenEventLog {
public:
    static constexpr const char *kMessageName = "KestaUSBKeyMonitor";
    // How long a writer waits for the log's lock before it gives the record
    // up; a record given up leaves the device layer's forget mark, so that no
    // PIN cached before it is reused.
    static constexpr int32_t kLockTimeoutMs = 3000;

    static TokenEventLog &instance();

    // Opened at construction; otherwise problem() holds the failing step's text.
    bool isOpen() const { return log_ != nullptr && message_ != 0; }
    const std::string &problem() const { return problem_; }
    uint32_t messageNumber() const { return message_; }

    // The log's lock, shared with every writer and reader of the user. The
    // device set's lock, when needed, is taken before this one.
    bool lock();
    void unlock();

    // The records (the caller holds the lock); an unreadable log gives none.
    std::vector<kesta_tokenlog_record> readRecords();
    // Appends a record of the device and broadcasts it (the caller holds the
    // lock). A device whose serial number is empty or longer than 255 bytes
    // gets no record. Returns the record's sequence number, or 0 for none.
    uint32_t appendRecord(bool arrival, const Device &device);
    // Takes the lock and appends a record of every device of the list.
    void appendRecords(bool arrival, const DeviceList &devices);

    // Closes the log (the plug-in's end); a later record opens it again.
    void close();

    ~TokenEventLog();

private:
    TokenEventLog();
    bool reopen();

    std::mutex guard_;  // one thread of the process in the log at a time
    kesta_tokenlog *log_ = nullptr;
    uint32_t message_ = 0;
    uint32_t lastSequence_ = 0;
    std::string problem_;
};

#endif
