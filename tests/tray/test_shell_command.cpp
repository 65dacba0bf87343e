// The key-event command and the shell stand-in: executables started without
// a shell, parameters split by QProcess's rules and passed literally, other
// files opened through xdg-open, refused names and the command log.
#include "orvel_settings.h"
#include "shell_command.h"

#include "support/peer.h"

#include <gtest/gtest.h>

#include <QString>
#include <QThread>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <csignal>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Each test gets its own folder and its own dump file; the started program's arguments are read
// back from that file as NUL-terminated strings.
class ShellCommand : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Naming the folder after the current test keeps one test's Orvel.ini and argv.bin away
        // from another's, even within a single run.
        dir = kesta_test::temp_dir() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir);
        dump = dir + "/argv.bin";
        // The variable is overwritten (last argument 1) and is inherited by every program started
        // afterwards, so each started program is told this test's dump path.
        setenv("ARGV_DUMP_FILE", dump.c_str(), 1);
    }
    // The arguments the started program wrote; empty after 10 s without them.
    std::vector<std::string> Arguments()
    {
        // The program starts asynchronously, so this polls up to 200 times at 50 ms, which is the
        // 10 s bound.
        for (int i = 0; i < 200 && !fs::exists(dump); ++i) QThread::msleep(50);
        std::vector<std::string> args;
        if (!fs::exists(dump)) return args;
        const std::string data = kesta_test::read_text(dump);
        size_t start = 0;
        // Only strings followed by a NUL are taken: "a\0b c\0" gives {"a", "b c"}, and a trailing
        // piece without its NUL is dropped.
        for (size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
            args.push_back(data.substr(start, end - start));
        return args;
    }
    // Orvel.ini with a [USBKeyShellCommand] section.
    void Settings(const std::string &operation, const std::string &file, const std::string &parameters)
    {
        const std::string ini = dir + "/Orvel.ini";
        // The temporary stream is flushed and closed at the end of this statement, before Load
        // reads the file.
        std::ofstream(ini) << "[USBKeyShellCommand]\nOperation=" << operation << "\nFile=" << file
                           << "\nParameters=" << parameters << "\n";
        // In a void helper a failed ASSERT only leaves the helper; the calling test keeps running.
        ASSERT_TRUE(settings.Load(ini));
    }
    std::string dir, dump;
    OrvelSettings settings;
};

} // namespace

TEST_F(ShellCommand, ExecutableGetsItsParametersLiterallyWithoutAShell)
{
    const std::string marker = dir + "/INJECTED";
    // Shell syntax is mixed with QProcess quoting: double quotes group words, and tripled double
    // quotes inside a quoted word give one literal quote, so the last quoted group becomes `say
    // "hi"`.
    const std::u16string parameters = u"\"two words\" 'single;quoted' $(touch " +
                                      QString::fromStdString(marker).toStdU16String() +
                                      u") && rm -rf x | y > z `id` \"say \"\"\"hi\"\"\"\" ~ *.txt";
    EXPECT_EQ(ShellExecute(u"open", ARGV_DUMP_PROGRAM, parameters), kShellStarted);
    const std::vector<std::string> expected = {"two words", "'single;quoted'", "$(touch", marker + ")", "&&", "rm",
                                               "-rf", "x", "|", "y", ">", "z", "`id`", "say \"hi\"", "~", "*.txt"};
    EXPECT_EQ(Arguments(), expected);
    // This leaves time for a shell, had one run, to create the marker or the redirect target
    // before their absence is checked.
    QThread::msleep(100);
    EXPECT_FALSE(fs::exists(marker));
    // "> z" would have created z in the current directory if a shell had interpreted the line.
    EXPECT_FALSE(fs::exists(fs::current_path() / "z"));
}

TEST_F(ShellCommand, RefusedFilesAndVerbs)
{
    const std::string plain = dir + "/notes.txt";
    std::ofstream(plain) << "text\n";
    // Mode 0644 has no execute bit, so the file is treated as a document rather than a program.
    chmod(plain.c_str(), 0644);
    const std::string locked = dir + "/locked";
    fs::create_directories(locked);
    // With mode 0, nothing inside `locked` can be looked up, which gives the access-denied result
    // below.
    chmod(locked.c_str(), 0);
    const struct {
        std::u16string verb;
        std::string file;
        int result;
    } cases[] = {
        {u"open", "argv_dump", kShellFileNotFound},            // relative: never looked up anywhere
        {u"open", "./argv_dump", kShellFileNotFound},
        {u"open", dir + "/missing", kShellFileNotFound},
        {u"", ARGV_DUMP_PROGRAM, kShellFileNotFound},           // no verb
        {u"edit", plain, kShellNoAssociation},                  // not executable, verb other than open
        {u"print", dir, kShellNoAssociation},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ShellExecute(c.verb, c.file, u"a b"), c.result) << c.file;
    // Root ignores permission bits, so the access-denied case is checked only for other users.
    if (geteuid() != 0) {
        EXPECT_EQ(ShellExecute(u"open", locked + "/inner", u""), kShellAccessDenied);
    }
    // Permissions are restored so the temporary folder can be removed afterwards.
    chmod(locked.c_str(), 0700);
    // None of the refused cases may have started the program.
    EXPECT_FALSE(fs::exists(dump));
}

TEST_F(ShellCommand, OtherFilesOpenThroughXdgOpen)
{
    // A stand-in xdg-open first on PATH records what it is given.
    const std::string bin = dir + "/bin";
    fs::create_directories(bin);
    const std::string fake = bin + "/xdg-open";
    // The script replaces itself with argv_dump, passing on its arguments unchanged, so the dump
    // shows exactly what xdg-open received.
    std::ofstream(fake) << "#!/bin/sh\nexec " << ARGV_DUMP_PROGRAM << " \"$@\"\n";
    chmod(fake.c_str(), 0755);
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + path).c_str(), 1);
    // The shell characters in the name must reach xdg-open as one argument, and "--ignored" must
    // not be passed at all.
    const std::string document = dir + "/a file; rm -rf $HOME.pdf";
    std::ofstream(document) << "%PDF\n";
    chmod(document.c_str(), 0644);
    EXPECT_EQ(ShellExecute(u"open", document, u"--ignored"), kShellStarted);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(Arguments(), std::vector<std::string>{document});
}

TEST_F(ShellCommand, ProgramFileStaysInTheProgramFolder)
{
    EXPECT_EQ(ProgramFile("/opt/k", u"KestaBlueSkin.dll"), "/opt/k/KestaBlueSkin.dll");
    EXPECT_EQ(ProgramFile("/opt/k", u"help/manual.pdf"), "/opt/k/help/manual.pdf");
    // A leading slash is dropped rather than refused, so the name still resolves inside the
    // folder.
    EXPECT_EQ(ProgramFile("/opt/k", u"/abs.ico"), "/opt/k/abs.ico");
    // Only a whole ".." path component is refused; dots inside a component are kept.
    EXPECT_EQ(ProgramFile("/opt/k", u"..x/a..b"), "/opt/k/..x/a..b");
    for (const char16_t *bad : {u"..", u"../Orvel.ico", u"help/../../etc/passwd", u"a/..", u""})
        EXPECT_EQ(ProgramFile("/opt/k", bad), "") << QString::fromStdU16String(bad).toStdString();
    // An empty program folder gives an empty result just as an empty name does.
    EXPECT_EQ(ProgramFile("", u"x"), "");
}

TEST_F(ShellCommand, KeyEventRunsTheCommandAndLogsIt)
{
    const std::string log = dir + "/Orvel_log.txt";
    std::ofstream(log) << "earlier line\n";
    Settings("open", ARGV_DUMP_PROGRAM, "--token \"my key\"");
    RunKeyEventCommand(settings, 0, log);
    EXPECT_EQ(Arguments(), (std::vector<std::string>{"--token", "my key"}));
    // The log is appended to, so the earlier line stays. A started program is logged with result
    // 33, followed by the operation and the file.
    EXPECT_EQ(kesta_test::read_text(log), std::string("earlier line\n") +
                                              "the result of shell execute = 33\n"
                                              "commandoperation = open\n"
                                              "command file = " + ARGV_DUMP_PROGRAM + "\n");
}

TEST_F(ShellCommand, KeyEventFailuresOnlyGoToTheLog)
{
    const std::string log = dir + "/Orvel_log.txt";
    // A file beside the program but named relatively is not found: no retry elsewhere.
    Settings("open", "argv_dump", "");
    RunKeyEventCommand(settings, 0, log);
    Settings("", ARGV_DUMP_PROGRAM, "");
    RunKeyEventCommand(settings, 0, log);
    // Another flag only creates the log.
    Settings("open", ARGV_DUMP_PROGRAM, "");
    RunKeyEventCommand(settings, 1, log);
    // The relative name writes three lines with result 2. The empty verb writes only the "== null"
    // line. Flag 1 writes nothing.
    EXPECT_EQ(kesta_test::read_text(log), "the result of shell execute = 2\n"
                                          "commandoperation = open\n"
                                          "command file = argv_dump\n"
                                          "command operation == null\n");
    QThread::msleep(200);
    EXPECT_FALSE(fs::exists(dump));
    const std::string fresh = dir + "/fresh/Orvel_log.txt";
    fs::create_directories(dir + "/fresh");
    // Even with flag 1 and nothing run, the log file is created in a folder that exists.
    RunKeyEventCommand(settings, 1, fresh);
    EXPECT_TRUE(fs::exists(fresh));
    Settings("", ARGV_DUMP_PROGRAM, "");
    // Nothing is asserted here; the call only has to return without writing or failing.
    RunKeyEventCommand(settings, 0, dir + "/no/such/folder/log.txt");  // an unopenable log is skipped
}

// A name not found as given is looked for once more below the program's
// folder, with its parameters; names that climb out of the folder, absolute
// names and links leading out are not rewritten. The log keeps the first result.
TEST_F(ShellCommand, KeyEventRetriesInTheProgramFolderOnly)
{
    const std::string program = dir + "/program";
    fs::create_directories(program + "/tools");
    fs::copy_file(ARGV_DUMP_PROGRAM, program + "/hello");
    fs::copy_file(ARGV_DUMP_PROGRAM, program + "/tools/hello");
    fs::copy_file(ARGV_DUMP_PROGRAM, dir + "/x");
    // The link sits inside the program folder but leads to a copy outside it, so following it
    // would leave the folder.
    fs::create_symlink(dir + "/x", program + "/outside");
    const std::string log = dir + "/Orvel_log.txt";

    Settings("open", "hello", "--token \"my key\"");
    // The first attempt with the bare name fails with result 2, which is what the log keeps; the
    // retry below the program folder then starts `program/hello` with the parameters.
    RunKeyEventCommand(settings, 0, log, program);
    EXPECT_EQ(Arguments(), (std::vector<std::string>{"--token", "my key"}));
    EXPECT_EQ(kesta_test::read_text(log), "the result of shell execute = 2\n"
                                          "commandoperation = open\n"
                                          "command file = hello\n");
    fs::remove(dump);
    Settings("open", "tools/hello", "one");
    RunKeyEventCommand(settings, 0, log, program);
    EXPECT_EQ(Arguments(), (std::vector<std::string>{"one"}));

    // These are, in order: climbing out, climbing out through a subfolder, an absolute name, a
    // link leading out, and a missing file. None may start anything.
    for (const std::string file : {"../x", "tools/../../x", "/hello", "outside", "missing"}) {
        fs::remove(dump);
        Settings("open", file, "");
        RunKeyEventCommand(settings, 0, log, program);
        QThread::msleep(200);
        EXPECT_FALSE(fs::exists(dump)) << file;
    }
    EXPECT_EQ(BelowProgramFolder(program, u"hello"), program + "/hello");
    EXPECT_EQ(BelowProgramFolder(program, u"../x"), "");
}

// Started programs begin with every signal at its default action and none
// blocked, whatever Orvel itself ignores or blocks.
TEST_F(ShellCommand, StartedProgramsGetDefaultSignals)
{
    const std::string report = dir + "/signals.txt";
    setenv("ARGV_DUMP_SIGNALS", report.c_str(), 1);
    // The test process itself ignores three signals and blocks two more, so a child that inherited
    // them would report them.
    struct sigaction ignore{}, oldChld{}, oldUsr1{}, oldPipe{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGCHLD, &ignore, &oldChld);
    sigaction(SIGUSR1, &ignore, &oldUsr1);
    sigaction(SIGPIPE, &ignore, &oldPipe);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    sigaddset(&block, SIGTERM);
    // The mask belongs to the calling thread, and a forked child inherits that thread's mask.
    pthread_sigmask(SIG_BLOCK, &block, &old);

    Settings("open", ARGV_DUMP_PROGRAM, "a");
    RunKeyEventCommand(settings, 0, dir + "/Orvel_log.txt");
    const std::vector<std::string> args = Arguments();

    // Dispositions and the mask are restored before the checks, so later tests in the process see
    // the original signal state.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    sigaction(SIGCHLD, &oldChld, nullptr);
    sigaction(SIGUSR1, &oldUsr1, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    unsetenv("ARGV_DUMP_SIGNALS");
    EXPECT_EQ(args, std::vector<std::string>{"a"});
    EXPECT_EQ(kesta_test::read_text(report), "ignored=\nblocked=\n");
}

// Made 0600 under any umask, even one that lets everybody write.
TEST_F(ShellCommand, TheCommandLogIsTheUsersAloneWhateverTheUmask)
{
    // Under umask 0 a plain create would give 0666, so that case shows the mode is forced to 0600
    // and not merely left to the umask.
    for (mode_t mask : {mode_t(0), mode_t(077)}) {
        const std::string log = dir + "/umask-" + std::to_string(mask) + "/Orvel_log.txt";
        fs::create_directories(fs::path(log).parent_path());
        const mode_t old = umask(mask);
        Settings("open", ARGV_DUMP_PROGRAM, "");
        RunKeyEventCommand(settings, 1, log);
        umask(old);
        struct stat st {};
        ASSERT_EQ(stat(log.c_str(), &st), 0);
        // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
        // sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << mask;
    }
}

TEST_F(ShellCommand, CommandLogLivesInTheUsersDataFolder)
{
    const std::string path = CommandLogPath();
    // The path is built from KESTA_ROOT, and the call also creates the log's folder.
    EXPECT_EQ(path, std::string(getenv("KESTA_ROOT")) + "/user/ORVEL/log/Orvel_log.txt");
    EXPECT_TRUE(fs::is_directory(fs::path(path).parent_path()));
}
