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
#include "download_file.h"

#include <kesta/downloader.h>
#include <kesta/msglayer.h>
#include <kesta/platform.h>

#include <curl/curl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

std::string read_small_file(const std::string &path)
{
    std::string text;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        char buffer[1024];
        size_t n = std::fread(buffer, 1, sizeof buffer, f);
        text.assign(buffer, n);
        std::fclose(f);
    }
    return text;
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
    if (!task_.window) return;
    kesta::msg::post(task_.window, task_.message, (uintptr_t(id_) << 16) | code, intptr_t(lparam));
}

int DownloadFile::Transfer(Service service)
{
    service_ = service;
    // Others may read the partial file but only this task writes it.
    fd_ = open(partial_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        close(fd_);
        fd_ = -1;
    }
    if (fd_ < 0) {
        Post(DOWNLOAD_MSG_FAILED, 0);
        return 0;
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        Post(DOWNLOAD_MSG_FAILED, 0);
        return 0;
    }
    offset_ = uint64_t(st.st_size);
    stored_validator_ = read_small_file(validator_path_);
    // Bytes whose source cannot be recognised again are not continued.
    bool resume = offset_ > 0 && !stored_validator_.empty();
    if (offset_ > 0 && !resume && !Truncate()) {
        Post(DOWNLOAD_MSG_FAILED, 0);
        return 0;
    }
    Outcome outcome = Attempt(service, resume);
    if (outcome == Outcome::Restart) {
        if (Truncate()) {
            outcome = Attempt(service, false);
            if (outcome == Outcome::Restart) outcome = Outcome::Failed;
        } else {
            outcome = Outcome::Failed;
        }
    }
    // The bytes are not forced to the disk before the rename: callers check
    // what they downloaded (the updater its digest) before they use it, and
    // the flush would cost a large file nearly as much as its transfer from
    // a near server.
    close(fd_);
    fd_ = -1;
    switch (outcome) {
    case Outcome::Done: return 1;
    case Outcome::Stopped: Post(DOWNLOAD_MSG_STOPPED, 0); return 0;
    default: Post(DOWNLOAD_MSG_FAILED, 0); return 0;
    }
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

// Replaced whole (written beside it, then renamed), so that a crash never
// leaves half a validator; the lock on the partial file keeps other tasks
// away from both names.
bool DownloadFile::WriteValidator(const std::string &validator)
{
    std::string tmp = validator_path_ + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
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
        outcome = FlushCarry() ? Outcome::Done : Outcome::Failed;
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
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length < 0) length = 0;
    std::string validator;
    if (is_http(service_)) {
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        // A weak ETag may not stand for the same bytes: If-Range takes only strong ones.
        validator = !etag_.empty() && etag_.compare(0, 2, "W/") != 0 ? etag_ : last_modified_;
        if (ranged_ && status == 206) {
            // The rest of the same file, from exactly our offset.
            std::string expected = "bytes " + std::to_string(offset_) + "-";
            if (validator != stored_validator_ || content_range_.compare(0, expected.size(), expected) != 0) {
                restart_ = true;
                return false;
            }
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
        } else {
            refused_ = true;
            return false;
        }
        total_ = offset_ + uint64_t(length);
    } else {
        curl_off_t filetime = -1;
        curl_easy_getinfo(curl, CURLINFO_FILETIME_T, &filetime);
        total_ = offset_ + uint64_t(length);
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
