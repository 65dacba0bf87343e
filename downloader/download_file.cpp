// The transfer of one task into its partial file over libcurl, the suite's
// one network stack (file, FTP, HTTP and HTTPS under the URL client's TLS,
// redirect and time-out rules).
//
// Resume: a partial file is continued only when the source still is the
// file its bytes came from. The validator of the source (HTTP: its ETag,
// else its Last-Modified; FTP and file: modification time and size) is kept
// beside the partial file; a ranged HTTP request carries it in If-Range, and
// an answer that shows another validator, or a partial file without one,
// starts the file over from its first byte.
//
// The folder of the target may hold names someone else planted: the partial
// file and the validator are opened without following links and only as
// regular files of this user with one name; a validator is used only in the
// form this library writes; only the partial file this task wrote is
// renamed onto the target. A resumed answer must name exactly the bytes
// asked for, and its body must bring exactly that many.
//
// Two tasks for one target: the partial file's lock is held from the
// start of the transfer until the target is in place, and a lock counts
// only while the name still leads to the file locked.
#include "download_file.h"

#include <kesta/downloader.h>
#include <kesta/msglayer.h>
#include <kesta/platform.h>

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string_view>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesta::download {

namespace {

size_t on_body(char *data, size_t size, size_t count, void *context)
{
    return static_cast<DownloadFile *>(context)->OnBody(data, size * count);
}

size_t on_header(char *data, size_t size, size_t count, void *context)
{
    static_cast<DownloadFile *>(context)->OnHeader(data, size * count);
    return size * count;
}

// libcurl calls it while it waits as well as while bytes arrive, so a stop
// request ends even a stalled transfer.
int on_progress(void *context, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<DownloadFile *>(context)->Stopped() ? 1 : 0;
}

// Opens path without following a link, and only when it is a regular file
// of this user with no other name (so no file elsewhere is written through
// it). create: a missing file is made new, refusing whatever appears there in
// the meantime (*created tells). O_NONBLOCK keeps a FIFO from holding the
// open; it is refused by its type right after.
int open_own_file(const std::string &path, int access, bool create, bool *created = nullptr)
{
    const int flags = access | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = open(path.c_str(), flags);
    if (created) *created = false;
    if (fd < 0 && errno == ENOENT && create) {
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, 0666);
        if (created) *created = fd >= 0;
    }
    if (fd < 0) return -1;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// The longest validator kept: a strong entity tag of a digest with room to
// spare, an HTTP date, or the modification time and size of a file.
constexpr size_t kMaxValidator = 128;

bool all_digits(std::string_view text)
{
    return !text.empty() && text.size() <= 19 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A strong entity tag: '"', printable ASCII other than '"', '"'.
bool is_strong_etag(std::string_view text)
{
    if (text.size() < 2 || text.size() > kMaxValidator || text.front() != '"' || text.back() != '"') return false;
    for (char c : text.substr(1, text.size() - 2))
        if (c < 0x21 || c > 0x7e || c == '"') return false;
    return true;
}

// An HTTP date in its one current form, "Sun, 06 Nov 1994 08:49:37 GMT".
bool is_http_date(std::string_view text)
{
    static const char *const kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (text.size() != 29) return false;
    auto one_of = [](std::string_view word, const char *const *names, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (word == names[i]) return true;
        return false;
    };
    auto digits = [&](size_t at, size_t n) {
        for (size_t i = at; i < at + n; ++i)
            if (text[i] < '0' || text[i] > '9') return false;
        return true;
    };
    return one_of(text.substr(0, 3), kDays, 7) && text.substr(3, 2) == ", " && digits(5, 2) && text[7] == ' ' &&
           one_of(text.substr(8, 3), kMonths, 12) && text[11] == ' ' && digits(12, 4) && text[16] == ' ' &&
           digits(17, 2) && text[19] == ':' && digits(20, 2) && text[22] == ':' && digits(23, 2) &&
           text.substr(25) == " GMT";
}

// "mtime N size M", the validator of file and FTP sources.
bool is_file_validator(std::string_view text)
{
    if (text.size() > kMaxValidator || text.substr(0, 6) != "mtime ") return false;
    size_t size_at = text.find(" size ", 6);
    return size_at != std::string_view::npos && all_digits(text.substr(6, size_at - 6)) &&
           all_digits(text.substr(size_at + 6));
}

const char *protocols_of(Service service)
{
    switch (service) {
    case Service::File: return "file";
    case Service::Ftp: return "ftp";
    case Service::Http: return "http,https";  // an http address may move to https, never back
    case Service::Https: return "https";
    }
    return "";
}

bool is_http(Service service) { return service == Service::Http || service == Service::Https; }

// A validator of the form this library writes for the kind of source.
bool is_validator(Service service, std::string_view text)
{
    return is_http(service) ? is_strong_etag(text) || is_http_date(text) : is_file_validator(text);
}

// The validator kept beside the partial file; empty when there is none or
// it is not one this library could have written (it then counts as none and
// the partial file starts over).
std::string read_validator(const std::string &path, Service service)
{
    int fd = open_own_file(path, O_RDONLY, false);
    if (fd < 0) return {};
    char buffer[kMaxValidator + 1];
    size_t size = 0;
    while (size < sizeof buffer) {
        ssize_t n = read(fd, buffer + size, sizeof buffer - size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size += size_t(n);
    }
    close(fd);
    std::string text(buffer, size);
    return size <= kMaxValidator && is_validator(service, text) ? text : std::string();
}

// The largest file this library writes: the largest offset a file has.
constexpr uint64_t kMaxFileSize = uint64_t(std::numeric_limits<off_t>::max());

// A size in decimal digits, no larger than kMaxFileSize.
bool parse_size(std::string_view text, uint64_t &value)
{
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        const uint64_t digit = uint64_t(c - '0');
        if (v > (kMaxFileSize - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

// "bytes FIRST-LAST/COMPLETE" with decimal numbers, nothing else, of a file
// no larger than kMaxFileSize (so the range's length fits every size below).
bool parse_content_range(const std::string &text, uint64_t &first, uint64_t &last, uint64_t &complete)
{
    std::string_view v(text);
    if (v.substr(0, 6) != "bytes ") return false;
    v.remove_prefix(6);
    size_t dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return false;
    return parse_size(v.substr(0, dash), first) && parse_size(v.substr(dash + 1, slash - dash - 1), last) &&
           parse_size(v.substr(slash + 1), complete) && first <= last && last < complete;
}

}  // namespace

DownloadFile::DownloadFile(Task &task, uint16_t id_in_use)
    : task_(task), id_(id_in_use), partial_path_(task.target + DOWNLOAD_PARTIAL_SUFFIX),
      validator_path_(partial_path_ + ".id")
{
}

DownloadFile::~DownloadFile()
{
    if (fd_ >= 0) close(fd_);
}

void DownloadFile::Post(uint16_t code, uint32_t lparam) const
{
    if (!task_.window || task_.quiet.load()) return;
    kesta::msg::post(task_.window, task_.message, (uintptr_t(id_) << 16) | code, intptr_t(lparam));
}

// Opens and locks the partial file. Between the open and the lock the name
// may have moved on (a task that held the lock renamed the file onto the
// target, or removed it empty): the lock counts only for the file the name
// still leads to, else the name is opened again.
bool DownloadFile::OpenPartial()
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        bool created = false;
        int fd = open_own_file(partial_path_, O_RDWR, true, &created);
        if (fd < 0) return false;
        // Others may read the partial file but only this task writes it.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return false;
        }
        struct stat held {};
        if (fstat(fd, &held) != 0) {
            close(fd);
            return false;
        }
        device_ = held.st_dev;
        inode_ = held.st_ino;
        if (NamedPartial()) {
            fd_ = fd;
            offset_ = uint64_t(held.st_size);
            created_ = created;
            return true;
        }
        close(fd);
    }
    return false;
}

bool DownloadFile::NamedPartial() const
{
    struct stat st {};
    return lstat(partial_path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device_ &&
           st.st_ino == inode_;
}

int DownloadFile::Transfer(Service service)
{
    service_ = service;
    if (!OpenPartial()) {
        Post(DOWNLOAD_MSG_FAILED, 0);
        return 0;
    }
    stored_validator_ = read_validator(validator_path_, service);
    // Bytes whose source cannot be recognised again are not continued.
    bool resume = offset_ > 0 && !stored_validator_.empty();
    Outcome outcome = Outcome::Failed;
    if (offset_ == 0 || resume || Truncate()) {
        outcome = Attempt(service, resume);
        if (outcome == Outcome::Restart) {
            if (Truncate()) {
                outcome = Attempt(service, false);
                if (outcome == Outcome::Restart) outcome = Outcome::Failed;
            } else {
                outcome = Outcome::Failed;
            }
        }
    }
    // The bytes are not forced to the disk before the rename: callers check
    // what they downloaded (the updater its digest) before they use it, and
    // the flush would cost a large file nearly as much as its transfer from
    // a near server. A finished file stays locked until it is placed.
    if (outcome == Outcome::Done) return 1;
    DropEmptyPartial();
    Release();
    if (outcome == Outcome::Stopped) {
        Post(DOWNLOAD_MSG_STOPPED, 0);
    } else {
        Post(DOWNLOAD_MSG_FAILED, 0);
    }
    return 0;
}

// A partial file this task made and that received nothing helps no later
// task: it goes, with any validator written beside it.
void DownloadFile::DropEmptyPartial()
{
    struct stat st {};
    if (!created_ || fd_ < 0 || fstat(fd_, &st) != 0 || st.st_size != 0 || !NamedPartial()) return;
    if (std::remove(validator_path_.c_str()) == 0 || errno == ENOENT) unlink(partial_path_.c_str());
}

void DownloadFile::Release()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool DownloadFile::PlaceTarget() const
{
    // Only the file this task wrote: whatever took its name since is left.
    return NamedPartial() && std::rename(partial_path_.c_str(), task_.target.c_str()) == 0;
}

bool DownloadFile::Truncate()
{
    // The validator goes first: bytes must never be paired with the
    // validator of another version of the source.
    if (std::remove(validator_path_.c_str()) != 0 && errno != ENOENT) return false;
    if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) return false;
    offset_ = 0;
    stored_validator_.clear();
    return true;
}

// Replaced whole (written beside it under a name made new, then renamed),
// so that a crash never leaves half a validator; the lock on the partial
// file keeps other tasks away from these names.
bool DownloadFile::WriteValidator(const std::string &validator)
{
    std::string tmp = validator_path_ + ".new";
    if (unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    bool ok = write(fd, validator.data(), validator.size()) == ssize_t(validator.size()) && fdatasync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), validator_path_.c_str()) == 0) {
        stored_validator_ = validator;
        return true;
    }
    unlink(tmp.c_str());
    return false;
}

void DownloadFile::Reset()
{
    received_ = 0;
    total_ = 0;
    expected_body_.reset();
    begun_ = refused_ = restart_ = write_failed_ = false;
    etag_.clear();
    last_modified_.clear();
    content_range_.clear();
    carry_size_ = 0;
}

DownloadFile::Outcome DownloadFile::Attempt(Service service, bool resume)
{
    Reset();
    ranged_ = resume;
    if (lseek(fd_, 0, SEEK_END) < 0) return Outcome::Failed;
    CURL *curl = curl_easy_init();
    if (!curl) return Outcome::Failed;
    curl_ = curl;
    curl_slist *headers = nullptr;
    bool ok = kesta_url_curl_setup(curl, protocols_of(service), 0) == 1 &&
              curl_easy_setopt(curl, CURLOPT_URL, task_.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEDATA, this) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024) == CURLE_OK;
    if (ok && resume && !is_http(service))
        ok = curl_easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, curl_off_t(offset_)) == CURLE_OK;
    if (ok && is_http(service)) {
        for (const char *h : {"Accept: */*", "Pragma: no-cache", "Cache-Control: no-cache"})
            headers = curl_slist_append(headers, h);
        // Our own range line rather than libcurl's resume, which would refuse
        // the whole file that a server sends when the file has changed.
        if (resume) {
            headers = curl_slist_append(headers, ("Range: bytes=" + std::to_string(offset_) + "-").c_str());
            headers = curl_slist_append(headers, ("If-Range: " + stored_validator_).c_str());
        }
        ok = headers && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_USERAGENT, "Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)") ==
                 CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_HEADERDATA, this) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L) == CURLE_OK;
    } else if (ok) {
        // The modification time identifies the source's version (FTP: MDTM).
        ok = curl_easy_setopt(curl, CURLOPT_FILETIME, 1L) == CURLE_OK;
        if (ok && service == Service::Ftp) ok = curl_easy_setopt(curl, CURLOPT_FTP_USE_EPSV, 1L) == CURLE_OK;
    }
    CURLcode code = ok ? curl_easy_perform(curl) : CURLE_FAILED_INIT;
    Outcome outcome;
    if (restart_) {
        outcome = Outcome::Restart;
    } else if (Stopped() && (code == CURLE_ABORTED_BY_CALLBACK || code == CURLE_WRITE_ERROR)) {
        outcome = Outcome::Stopped;
    } else if (refused_ || write_failed_ || code != CURLE_OK) {
        // The source refused the resume (FTP REST, a start past the end of a
        // file): the partial file is not a prefix of it.
        bool bad_resume = code == CURLE_FTP_COULDNT_USE_REST || code == CURLE_BAD_DOWNLOAD_RESUME;
        if (ranged_ && bad_resume)
            outcome = Outcome::Restart;
        else
            outcome = Outcome::Failed;
    } else if (!begun_ && !Begin()) {
        // An empty body: the answer is judged after the transfer.
        outcome = restart_ ? Outcome::Restart : Outcome::Failed;
    } else {
        // A body shorter than announced is not the whole file.
        bool whole = !expected_body_ || received_ + carry_size_ == *expected_body_;
        outcome = whole && FlushCarry() ? Outcome::Done : Outcome::Failed;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    curl_ = nullptr;
    return outcome;
}

void DownloadFile::OnHeader(const char *line, size_t size)
{
    std::string text(line, size);
    // Each answer (after a redirect or a 100 Continue) brings its own headers.
    if (text.compare(0, 5, "HTTP/") == 0) {
        etag_.clear();
        last_modified_.clear();
        content_range_.clear();
        return;
    }
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon > 64) return;
    std::string name = text.substr(0, colon);
    std::string value = trim(text.substr(colon + 1));
    if (value.size() > 512) return;
    if (strcasecmp(name.c_str(), "ETag") == 0) etag_ = value;
    else if (strcasecmp(name.c_str(), "Last-Modified") == 0) last_modified_ = value;
    else if (strcasecmp(name.c_str(), "Content-Range") == 0) content_range_ = value;
}

// The answer is known once its body begins (or, for an empty body, once the
// transfer ended): judge it, learn the sizes and post them.
bool DownloadFile::Begin()
{
    CURL *curl = static_cast<CURL *>(curl_);
    curl_off_t announced = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    uint64_t length = announced < 0 ? 0 : uint64_t(announced);
    std::string validator;
    if (is_http(service_)) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // A weak ETag may not stand for the same bytes: If-Range takes only strong ones.
        validator = !etag_.empty() && etag_.compare(0, 2, "W/") != 0 ? etag_ : last_modified_;
        if (!is_validator(service_, validator)) validator.clear();
        if (ranged_ && status == 206) {
            // The rest of the same file: from exactly our offset to its last
            // byte, and a body of exactly that length.
            uint64_t first = 0, last = 0, complete = 0;
            if (validator.empty() || validator != stored_validator_ ||
                !parse_content_range(content_range_, first, last, complete) || first != offset_ ||
                last + 1 != complete || (announced >= 0 && length != last - first + 1)) {
                restart_ = true;
                return false;
            }
            expected_body_ = last - first + 1;
            total_ = complete;
        } else if (ranged_ && status == 416) {
            // Our offset lies past the end: these bytes are not of this file.
            restart_ = true;
            return false;
        } else if (status == 200) {
            if (ranged_ && !Truncate()) {
                write_failed_ = true;
                return false;
            }
            ranged_ = false;
            if (announced >= 0) expected_body_ = uint64_t(announced);
            total_ = length;
        } else {
            refused_ = true;
            return false;
        }
    } else {
        curl_off_t filetime = -1;
        curl_easy_getinfo(curl, CURLINFO_FILETIME_T, &filetime);
        total_ = offset_ + length;
        if (filetime >= 0 && length > 0)
            validator = "mtime " + std::to_string(filetime) + " size " + std::to_string(total_);
        if (ranged_ && validator != stored_validator_) {
            restart_ = true;
            return false;
        }
    }
    // The validator is written only for bytes of the same version.
    if (validator.empty()) {
        std::remove(validator_path_.c_str());
    } else if (validator != stored_validator_) {
        if (!WriteValidator(validator)) {
            write_failed_ = true;
            return false;
        }
    }
    if (is_http(service_)) {
        Post(DOWNLOAD_MSG_TOTAL_SIZE, uint32_t(total_));
        Post(DOWNLOAD_MSG_RESUME_POS, uint32_t(offset_));
    } else {
        if (offset_) Post(DOWNLOAD_MSG_RESUME_POS, uint32_t(offset_));
        Post(DOWNLOAD_MSG_TOTAL_SIZE, uint32_t(total_));
    }
    start_ = mark_ = std::chrono::steady_clock::now();
    begun_ = true;
    return true;
}

size_t DownloadFile::OnBody(const char *data, size_t size)
{
    if (Stopped()) return 0;
    if (!begun_ && !Begin()) return 0;
    if (expected_body_ && received_ + carry_size_ + size > *expected_body_) {
        // More than the answer announced: none of it is taken.
        refused_ = true;
        return 0;
    }
    if (is_http(service_)) return WriteBlock(data, size) ? size : 0;
    // File and FTP: whole blocks, each followed by its messages.
    size_t used = 0;
    while (used < size) {
        size_t n = std::min(kBlock - carry_size_, size - used);
        std::memcpy(carry_ + carry_size_, data + used, n);
        carry_size_ += n;
        used += n;
        if (carry_size_ == kBlock && !FlushCarry()) return 0;
    }
    return size;
}

bool DownloadFile::FlushCarry()
{
    if (carry_size_ == 0) return true;
    size_t n = carry_size_;
    carry_size_ = 0;
    return WriteBlock(carry_, n);
}

bool DownloadFile::WriteBlock(const char *data, size_t size)
{
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd_, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            write_failed_ = true;
            return false;
        }
        done += size_t(n);
    }
    received_ += size;
    auto now = std::chrono::steady_clock::now();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    float kb = float(received_) / 1024.0f;
    speed_ = seconds >= 1 ? kb / float(seconds) : kb;
    uint32_t percent = total_ ? uint32_t(double(offset_ + received_) / double(total_) * 100.0) : 0;
    if (!is_http(service_)) {
        Post(DOWNLOAD_MSG_RECEIVED, uint32_t(received_));
        Post(DOWNLOAD_MSG_PERCENT, percent);
        Post(DOWNLOAD_MSG_SPEED, uint32_t(speed_));
        return true;
    }
    // HTTP: the percent once half a second has passed since the last speed
    // report, the speed at most every 800 ms.
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - mark_).count();
    if (since > 500) Post(DOWNLOAD_MSG_PERCENT, percent);
    if (since > 800) {
        Post(DOWNLOAD_MSG_SPEED, uint32_t(speed_));
        mark_ = now;
    }
    return true;
}

}  // namespace kesta::download
