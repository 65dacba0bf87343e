#include "token_event_log.h"

#include "log.h"

#include <kesta/msglayer.h>

TokenEventLog &TokenEventLog::instance()
{
    static TokenEventLog log;
    return log;
}

TokenEventLog::TokenEventLog()
{
    log_ = kesta_tokenlog_open(1);
    if (!log_) {
        problem_ = "CreateFileMapping Fail";
        return;
    }
    message_ = kesta::msg::register_message(kMessageName);
    if (!message_) {
        problem_ = "RegisterWindowMessage Fail";
        kesta_tokenlog_close(log_);
        log_ = nullptr;
    }
}

TokenEventLog::~TokenEventLog() { kesta_tokenlog_close(log_); }

void TokenEventLog::close()
{
    std::lock_guard<std::mutex> hold(guard_);
    kesta_tokenlog_close(log_);
    log_ = nullptr;
}

bool TokenEventLog::reopen()
{
    kesta_tokenlog_close(log_);
    log_ = kesta_tokenlog_open(1);
    return log_ != nullptr;
}

bool TokenEventLog::lock()
{
    guard_.lock();
    if ((log_ || reopen()) && kesta_tokenlog_lock(log_, kLockTimeoutMs) == 1) return true;
    TW_LOG(TW_LOG_WARNING, "the token event log cannot be locked", 0);
    // The caller's record will be missing: no PIN stored before it may be reused.
    kesta_tokenlog_mark_lost();
    guard_.unlock();
    return false;
}

void TokenEventLog::unlock()
{
    kesta_tokenlog_unlock(log_);
    guard_.unlock();
}

std::vector<kesta_tokenlog_record> TokenEventLog::readRecords()
{
    std::vector<kesta_tokenlog_record> out;
    kesta_tokenlog_record *records = nullptr;
    int32_t count = 0;
    if (log_ && kesta_tokenlog_read(log_, &records, &count) == 1) {
        out.assign(records, records + count);
        for (const auto &r : out)
            if (lastSequence_ == 0 || kesta_tokenlog_sequence_after(r.sequence, lastSequence_)) lastSequence_ = r.sequence;
    }
    kesta_free(records);
    return out;
}

uint32_t TokenEventLog::appendRecord(bool arrival, const Device &device)
{
    if (!log_) return 0;
    const std::string serial = utf8FromWide(device.getSerial());
    const int32_t event = arrival ? KESTA_TOKENLOG_ARRIVAL : KESTA_TOKENLOG_REMOVAL;
    uint32_t sequence = lastSequence_;
    // A malformed log is started anew: the token watcher owns the log.
    int rc = kesta_tokenlog_append(log_, event, device.getType(), serial.c_str(), 1, &sequence);
    if (rc == KESTA_PKI_FAIL) {
        // The log's file was removed or replaced since it was opened: write
        // to the one its name gives now, under its own lock.
        kesta_tokenlog_unlock(log_);
        if (reopen() && kesta_tokenlog_lock(log_, kLockTimeoutMs) == 1)
            rc = kesta_tokenlog_append(log_, event, device.getType(), serial.c_str(), 1, &sequence);
    }
    if (rc != 1) {
        TW_LOG(TW_LOG_WARNING, "no token event record, code ", rc);
        kesta_tokenlog_mark_lost();
        return 0;
    }
    lastSequence_ = sequence;
    const uint32_t type = uint32_t(device.getType());
    // Other programs learn of the event; this process already knows it.
    kesta::msg::broadcast(message_, arrival ? type : (type | 0x80000000u), intptr_t(sequence), false);
    return sequence;
}

void TokenEventLog::appendRecords(bool arrival, const DeviceList &devices)
{
    if (!lock()) return;
    for (const auto &d : devices)
        if (d) appendRecord(arrival, *d);
    unlock();
}
