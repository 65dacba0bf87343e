/*
 * What the suite's two window programs, Orvel and kesta_updater, do around
 * the making of their QApplication: refuse to start without a display that
 * answers (they link libxcb for that check), and
 * give Qt's own texts (the standard buttons of message boxes and dialogs)
 * the user's language. Header only: each program has one copy, and a
 * plug-in in Orvel's process (the token watcher) shares Orvel's translator
 * through the one QCoreApplication.
 */
#ifndef KESTA_QT_PROGRAM_H
#define KESTA_QT_PROGRAM_H

#include <kesta/platform.h>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace kesta {

namespace detail {

// Whether the X server named by `display` answers a connection within
// timeoutMs. The connection is made in a child process, which is killed
// when the time is up, so that a server that accepts and never answers (a
// stale forwarding over ssh) cannot hold the program. When no child can be
// made the answer is yes: Qt then finds out for itself.
inline bool XServerAnswers(const char *display, int timeoutMs = 5000)
{
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) return true;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(answer[0]);
        close(answer[1]);
        return true;
    }
    if (child == 0) {
        close(answer[0]);
        xcb_connection_t *connection = xcb_connect(display, nullptr);
        const char ok = xcb_connection_has_error(connection) == 0 ? 1 : 0;
        (void)!write(answer[1], &ok, 1);
        _exit(0);
    }
    close(answer[1]);
    char ok = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        pollfd ready{answer[0], POLLIN, 0};
        const int n = poll(&ready, 1, left > 0 ? int(left) : 0);
        if (n < 0 && errno == EINTR) continue;
        // One byte from the child; none when it ended without a word.
        if (n > 0 && read(answer[0], &ok, 1) != 1) ok = 0;
        break;
    }
    close(answer[0]);
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return ok == 1;
}

// A variable's value for one line of text: control characters shown as '?'
// and at most 200 bytes.
inline std::string OneLine(const char *text)
{
    std::string line;
    for (const char *c = text; *c && line.size() < 200; ++c)
        line += static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f ? '?' : *c;
    return line;
}

}  // namespace detail

// Qt's platform plug-in ends the process with abort() when it finds no
// display, which looks like a crash. Before the QApplication is made: true
// when Qt has a display or was told to use a platform other than X (with
// QT_QPA_PLATFORM, or -platform on the command line, e.g. offscreen);
// otherwise one line on standard error tells the user, and the caller ends
// with a failure status. A DISPLAY whose X server does not answer within
// 5 s counts as none.
inline bool RequireDisplay(const char *program, int argc, char **argv)
{
    const char *platform = std::getenv("QT_QPA_PLATFORM");
    bool platformGiven = platform && *platform;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) {
            platform = i + 1 < argc ? argv[i + 1] : "";
            platformGiven = true;
        }
    const bool x = platformGiven && std::strncmp(platform, "xcb", 3) == 0;
    if (platformGiven && !x) return true;
    const char *wayland = std::getenv("WAYLAND_DISPLAY");
    if (!x && wayland && *wayland) return true;
    const char *display = std::getenv("DISPLAY");
    if (!display || !*display) {
        std::fprintf(stderr,
                     "%s: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                     "to run it without one, start it under xvfb-run\n",
                     program);
        return false;
    }
    if (detail::XServerAnswers(display)) return true;
    std::fprintf(stderr,
                 "%s: the display \"%s\" (DISPLAY) does not answer; "
                 "to run it without one, start it under xvfb-run\n",
                 program, detail::OneLine(display).c_str());
    return false;
}

// Loads Qt's translation of its own texts (Debian's qt6-translations-l10n,
// "qtbase_<language>.qm" in `folder`) for the language whose id the
// program's own texts use, replacing what an earlier call loaded. English,
// or a language without a file there, leaves Qt's English texts; that is no
// error. True when a translation is in use.
inline bool LoadQtTranslation(int32_t languageId,
                              const QString &folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath))
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) return false;
    const QString name = QStringLiteral("kesta-qt-translation");
    if (auto *earlier = app->findChild<QTranslator *>(name, Qt::FindDirectChildrenOnly)) {
        QCoreApplication::removeTranslator(earlier);
        delete earlier;
    }
    const char *language = languageId == KESTA_LANGID_ZH_CN   ? "zh_CN"
                           : languageId == KESTA_LANGID_ZH_TW ? "zh_TW"
                                                              : nullptr;
    if (!language) return false;
    auto translator = std::make_unique<QTranslator>(app);
    translator->setObjectName(name);
    if (!translator->load(QStringLiteral("qtbase_") + QLatin1String(language), folder)) return false;
    return QCoreApplication::installTranslator(translator.release());
}

}  // namespace kesta

#endif
