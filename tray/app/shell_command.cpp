#include "shell_command.h"

#include "orvel_settings.h"

#include <kesta/platform.h>

#include <QProcess>
#include <QString>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char **environ;

namespace {

std::string Utf8(const std::u16string &text) { return QString::fromStdU16String(text).toStdString(); }

// Spawns argv[0] (a path, or a name looked up in PATH when search is set) in
// a process group of its own, so that a Ctrl-C meant for Orvel spares it.
// The child starts as from a fresh login: every signal at its default
// action and none blocked, whatever this process ignores or blocks.
int Spawn(const std::vector<std::string> &args, bool search)
{
    std::vector<char *> argv;
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    if (kesta_spawnattr_init(&attr) != 1) return ENOMEM;
    short flags = 0;
    posix_spawnattr_getflags(&attr, &flags);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, short(flags | POSIX_SPAWN_SETPGROUP));
    pid_t pid = 0;
    const int error = search ? posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ)
                             : posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (error != 0) return error;
    std::thread([pid] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return 0;
}

void AppendLine(FILE *file, const std::string &line)
{
    if (!file) return;
    std::fseek(file, 0, SEEK_END);
    std::fputs(line.c_str(), file);
    std::fputc('\n', file);
    std::fflush(file);
}

} // namespace

int ShellExecute(const std::u16string &verb, const std::string &file, const std::u16string &parameters)
{
    if (verb.empty() || file.empty() || file[0] != '/') return kShellFileNotFound;
    struct stat st;
    if (stat(file.c_str(), &st) != 0) return errno == EACCES ? kShellAccessDenied : kShellFileNotFound;
    if (S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0) {
        std::vector<std::string> args{file};
        for (const QString &arg : QProcess::splitCommand(QString::fromStdU16String(parameters)))
            args.push_back(arg.toStdString());
        const int error = Spawn(args, false);
        if (error == 0) return kShellStarted;
        return error == ENOENT ? kShellFileNotFound : kShellAccessDenied;
    }
    if (verb != u"open") return kShellNoAssociation;
    return Spawn({"xdg-open", file}, true) == 0 ? kShellStarted : kShellNoAssociation;
}

std::string ProgramFile(const std::string &folder, const std::u16string &name)
{
    if (name.empty() || folder.empty()) return {};
    const std::string text = Utf8(name);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, end - start, "..") == 0) return {};
        start = end + 1;
    }
    return folder + (text[0] == '/' ? "" : "/") + text;
}

std::string CommandLogPath()
{
    char *data = kesta_folder_get(KESTA_FOLDER_USER_DATA);
    if (!data) return {};
    const std::string folder = std::string(data) + "/ORVEL/log";
    kesta_free(data);
    kesta_folder_make(folder.c_str()); // a failure shows when the file does not open
    return folder + "/Orvel_log.txt";
}

namespace {

// The log is the user's alone (0600 whatever the umask); a link, FIFO or
// other odd file in its place is not written through or waited on.
FILE *OpenCommandLog(const std::string &path)
{
    const int fd = kesta_file_open_log(path.c_str());
    FILE *file = fd >= 0 ? fdopen(fd, "ae") : nullptr;
    if (!file && fd >= 0) close(fd);
    return file;
}

} // namespace

std::string BelowProgramFolder(const std::string &folder, const std::u16string &name)
{
    if (name.empty() || name[0] == u'/') return {};
    const std::string joined = ProgramFile(folder, name);
    if (joined.empty()) return {};
    char *base = realpath(folder.c_str(), nullptr);
    char *target = realpath(joined.c_str(), nullptr);
    std::string result;
    if (base && target && std::strncmp(target, base, std::strlen(base)) == 0 && target[std::strlen(base)] == '/')
        result = target;
    std::free(base);
    std::free(target);
    return result;
}

void RunKeyEventCommand(const OrvelSettings &settings, int flag, const std::string &logPath,
                        const std::string &programFolder)
{
    FILE *log = logPath.empty() ? nullptr : OpenCommandLog(logPath);
    if (flag == 0) {
        const std::u16string operation = settings.ShellOperation();
        if (operation.empty()) {
            AppendLine(log, "command operation == null");
        } else {
            const std::u16string file = settings.ShellFile();
            const int result = ShellExecute(operation, Utf8(file), settings.ShellParameters());
            // A name not found as given is tried once more in the program's folder.
            if (result == kShellFileNotFound && !programFolder.empty()) {
                const std::string local = BelowProgramFolder(programFolder, file);
                if (!local.empty()) ShellExecute(operation, local, settings.ShellParameters());
            }
            AppendLine(log, "the result of shell execute = " + std::to_string(result));
            AppendLine(log, "commandoperation = " + Utf8(operation));
            AppendLine(log, "command file = " + Utf8(file));
        }
    }
    if (log) std::fclose(log);
}
