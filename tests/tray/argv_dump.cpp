// A program the key-event command starts in tests: writes its arguments
// (without argv[0]), each followed by a NUL byte, to the file named by
// ARGV_DUMP_FILE, through a temporary file renamed over it when complete.
// With ARGV_DUMP_SIGNALS set it first writes there, the same way, the
// signals it started with ignored and those blocked (handlers are never
// inherited across exec, so these two are all a parent can pass on):
// "ignored=<n>,<n>...\nblocked=<n>,...\n".
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool WriteFile(const char *target, const std::string &data)
{
    const std::string temporary = std::string(target) + ".part";
    FILE *out = std::fopen(temporary.c_str(), "wb");
    if (!out) return false;
    std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);
    return std::rename(temporary.c_str(), target) == 0;
}

std::string Signals()
{
    std::string ignored, blocked;
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action;
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            ignored += (ignored.empty() ? "" : ",") + std::to_string(sig);
        if (sigismember(&mask, sig) == 1) blocked += (blocked.empty() ? "" : ",") + std::to_string(sig);
    }
    return "ignored=" + ignored + "\nblocked=" + blocked + "\n";
}

} // namespace

int main(int argc, char **argv)
{
    if (const char *signals = std::getenv("ARGV_DUMP_SIGNALS"))
        if (!WriteFile(signals, Signals())) return 2;
    const char *target = std::getenv("ARGV_DUMP_FILE");
    if (!target) return 2;
    std::string data;
    for (int i = 1; i < argc; ++i) data.append(argv[i], std::string(argv[i]).size() + 1);
    return WriteFile(target, data) ? 0 : 2;
}
