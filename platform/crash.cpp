// The crash handler: a local report on a fatal signal, nothing sent anywhere.
// Everything the handler needs is prepared at install time, so that the
// handler itself only calls functions that are safe in a signal handler
// (open, write, close, getpid, time, backtrace after a first warm-up call).
#include "internal.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr size_t kTextMax = 1024;

struct CrashTexts {
    char folder[kTextMax + 1];
    char header[4 * kTextMax + 128];
    size_t headerLength;
};

CrashTexts g_texts;
char g_context[kTextMax + 1];
struct sigaction g_previous[sizeof kSignals / sizeof kSignals[0]];
bool g_installed = false;
char g_stack[64 * 1024];

void CopyCut(char *to, const char *from)
{
    size_t n = from ? std::strlen(from) : 0;
    if (n > kTextMax) n = kTextMax;
    if (n) std::memcpy(to, from, n);
    to[n] = '\0';
}

void Append(char *buffer, size_t capacity, size_t &length, const char *text)
{
    for (; *text && length + 1 < capacity; ++text) buffer[length++] = *text;
    buffer[length] = '\0';
}

// Decimal text of value into buffer (at least 21 bytes); returns buffer.
char *Decimal(unsigned long long value, char *buffer)
{
    char digits[21];
    int n = 0;
    do {
        digits[n++] = char('0' + value % 10);
        value /= 10;
    } while (value);
    for (int i = 0; i < n; ++i) buffer[i] = digits[n - 1 - i];
    buffer[n] = '\0';
    return buffer;
}

void WriteAll(int fd, const char *data, size_t length)
{
    while (length) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= size_t(n);
    }
}

const char *SignalName(int sig)
{
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
    }
}

void WriteReport(int fd, int sig, void *const *frames, int count)
{
    char line[160];
    size_t length = 0;
    char number[21];
    line[0] = '\0';
    Append(line, sizeof line, length, "signal: ");
    Append(line, sizeof line, length, Decimal(unsigned(sig), number));
    Append(line, sizeof line, length, " (");
    Append(line, sizeof line, length, SignalName(sig));
    Append(line, sizeof line, length, ")\nbacktrace:\n");
    WriteAll(fd, g_texts.header, g_texts.headerLength);
    if (g_context[0]) {
        WriteAll(fd, "while: ", 7);
        WriteAll(fd, g_context, std::strlen(g_context));
        WriteAll(fd, "\n", 1);
    }
    WriteAll(fd, line, length);
    backtrace_symbols_fd(frames, count, fd);
}

void OnCrash(int sig)
{
    const int saved = errno;
    void *frames[64];
    const int count = backtrace(frames, 64);
    WriteReport(STDERR_FILENO, sig, frames, count);
    if (g_texts.folder[0]) {
        char path[kTextMax + 96];
        size_t length = 0;
        char number[21];
        path[0] = '\0';
        Append(path, sizeof path, length, g_texts.folder);
        Append(path, sizeof path, length, "/crash-");
        Append(path, sizeof path, length, Decimal((unsigned long long)time(nullptr), number));
        Append(path, sizeof path, length, "-");
        Append(path, sizeof path, length, Decimal((unsigned long long)getpid(), number));
        Append(path, sizeof path, length, ".txt");
        int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            WriteReport(fd, sig, frames, count);
            close(fd);
        }
    }
    // The action was reset on entry (SA_RESETHAND): the signal, pending
    // until the handler returns, now ends the process as usual (a real fault
    // would also recur on return).
    raise(sig);
    errno = saved;
}

// A thread's own alternate signal stack, with a guard page below it, taken
// down when the thread ends.
struct ThreadStack {
    void *memory = nullptr;
    size_t size = 0;
    ~ThreadStack()
    {
        if (!memory) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(memory, size);
    }
};

thread_local ThreadStack t_stack;

} // namespace

KESTA_EXPORT int kesta_crash_thread_stack(void)
try {
    if (t_stack.memory) return 1;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return 1;
    const long page = sysconf(_SC_PAGESIZE);
    const long minimum = sysconf(_SC_MINSIGSTKSZ);
    // The handler formats a report and walks the stack: room for that, as on the main thread.
    const size_t usable = std::max<size_t>(sizeof g_stack, minimum > 0 ? size_t(minimum) * 4 : 0);
    const size_t size = (usable + size_t(page) - 1) / size_t(page) * size_t(page) + size_t(page);
    void *memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return 0;
    if (mprotect(memory, size_t(page), PROT_NONE) != 0) {
        munmap(memory, size);
        return 0;
    }
    stack_t stack{};
    stack.ss_sp = static_cast<char *>(memory) + page;
    stack.ss_size = size - size_t(page);
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, size);
        return 0;
    }
    t_stack.memory = memory;
    t_stack.size = size;
    return 1;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT int kesta_crash_install(const char *folder, const char *program, const char *version,
                                     const char *log_path)
try {
    // backtrace() loads its unwinder on first use; do that now, not in the handler.
    void *warm[2];
    backtrace(warm, 2);

    CrashTexts texts;
    CopyCut(texts.folder, folder);
    char piece[kTextMax + 1];
    size_t length = 0;
    texts.header[0] = '\0';
    Append(texts.header, sizeof texts.header, length, "crash report\nprogram: ");
    CopyCut(piece, program);
    Append(texts.header, sizeof texts.header, length, piece);
    Append(texts.header, sizeof texts.header, length, "\nversion: ");
    CopyCut(piece, version);
    Append(texts.header, sizeof texts.header, length, piece);
    Append(texts.header, sizeof texts.header, length, "\nlog file: ");
    CopyCut(piece, log_path);
    Append(texts.header, sizeof texts.header, length, piece);
    Append(texts.header, sizeof texts.header, length, "\n");
    texts.headerLength = length;

    stack_t stack{};
    stack.ss_sp = g_stack;
    stack.ss_size = sizeof g_stack;
    if (sigaltstack(&stack, nullptr) != 0) return 0;

    // Block the signals while the texts change, so a handler never reads half of them.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : kSignals) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    g_texts = texts;
    int ok = 1;
    if (!g_installed) {
        struct sigaction action{};
        action.sa_handler = OnCrash;
        action.sa_flags = SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        size_t i = 0;
        for (; i < sizeof kSignals / sizeof kSignals[0]; ++i)
            if (sigaction(kSignals[i], &action, &g_previous[i]) != 0) break;
        if (i == sizeof kSignals / sizeof kSignals[0]) {
            g_installed = true;
        } else {
            while (i-- > 0) sigaction(kSignals[i], &g_previous[i], nullptr);
            ok = 0;
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
} KESTA_ON_NO_MEMORY(0)

KESTA_EXPORT void kesta_crash_uninstall(void)
try {
    if (!g_installed) return;
    for (size_t i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed = false;
} KESTA_ON_NO_MEMORY()

KESTA_EXPORT void kesta_crash_set_context(const char *text)
try {
    // Blocked while the text changes, so a report never holds half of it.
    sigset_t block, old;
    sigemptyset(&block);
    for (int sig : kSignals) sigaddset(&block, sig);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    CopyCut(g_context, text);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
} KESTA_ON_NO_MEMORY()
