// Starting files on the user's behalf: the key-event command of the
// settings' [USBKeyShellCommand] section and the help file. No shell ever
// parses a name or a parameter: an executable file is started directly with
// posix_spawn, its parameters split by QProcess::splitCommand's rules; any
// other file is handed to "xdg-open" with the verb "open". Started programs
// get default signal actions and an empty signal mask. Only absolute
// paths are started, and names the settings give relative to the program's
// folder may not climb out of it.
#ifndef KESTA_TRAY_SHELL_COMMAND_H
#define KESTA_TRAY_SHELL_COMMAND_H

#include <string>

class OrvelSettings;

// Results in the shell's manner: above 32 when the program was started.
constexpr int kShellStarted = 33;
constexpr int kShellFileNotFound = 2;   // missing, or not an absolute path
constexpr int kShellAccessDenied = 5;   // exists but cannot be started
constexpr int kShellNoAssociation = 31; // no program for this verb and file

// Starts file (absolute) for the verb; the child is not waited for (a
// thread of its own reaps it). Empty verb or file: kShellFileNotFound.
int ShellExecute(const std::u16string &verb, const std::string &file, const std::u16string &parameters);

// "<folder>/<name>" for a file named relative to the program's folder;
// empty when name is empty or has a ".." component.
std::string ProgramFile(const std::string &folder, const std::u16string &name);

// "<user data>/ORVEL/log/Orvel_log.txt" with its folders made; empty when
// the user's data folder is unknown.
std::string CommandLogPath();

// The file a relative name gives in the program's folder, symbolic links
// resolved; empty when name is absolute, has a ".." component, does not
// exist or leads out of the folder.
std::string BelowProgramFolder(const std::string &folder, const std::u16string &name);

// The key-event command: flag 0 runs the configured command and appends its
// result to the command log at logPath; a file that is not found as given is
// tried once more below programFolder (when known), the log keeping the first
// result. Any other flag only creates the log.
void RunKeyEventCommand(const OrvelSettings &settings, int flag, const std::string &logPath,
                        const std::string &programFolder = {});

#endif
