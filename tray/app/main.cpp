// Orvel, the tray program of the suite.
#include "orvel_app.h"
#include "orvel_log.h"
#include "plugin_loader.h"

#include <kesta/qt_program.h>

#include <QApplication>
#include <QSocketNotifier>

#include <atomic>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
int g_signalPipe[2] = {-1, -1};
// Set while the message loop runs: only then can a stop signal be acted on
// in order (plug-ins released, log closed); at any other moment of start-up
// or of the end it ends the process at once, as without a handler.
std::atomic<bool> g_loopRunning{false};

void OnStopSignal(int sig)
{
    if (!g_loopRunning.load() || g_signalPipe[1] < 0) {
        signal(sig, SIG_DFL);
        raise(sig);
        return;
    }
    const char byte = 1;
    (void)!write(g_signalPipe[1], &byte, 1);
}

void CatchStopSignals()
{
    (void)!pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK);
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kStopSignals) sigaction(sig, &action, nullptr);
}

// Ctrl-C and a polite kill during the message loop end the loop, so plug-ins
// are released and the log is closed as after the exit command.
void EndLoopOnStopSignals(QApplication &app)
{
    if (g_signalPipe[0] < 0) return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        while (read(g_signalPipe[0], &byte, 1) > 0) {
        }
        QCoreApplication::exit(0);
    });
}

} // namespace

int main(int argc, char **argv)
{
    // Without a display Qt would abort in the QApplication: say so and end,
    // before the crash handler could take that for a crash.
    if (!kesta::RequireDisplay("Orvel", argc, argv)) return 1;
    // Before anything is read or loaded: a fault anywhere in start-up is
    // reported, and a stop signal ends start-up at once.
    orvel_log::InstallCrashHandler("Orvel", "");
    CatchStopSignals();

    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);  // the frame hides; the icon stays
    EndLoopOnStopSignals(app);
    int result = 0;
    {
        COrvelApp orvel(app);
        if (!orvel.InitInstance(ProgramFolder())) return 0;
        // Started: from here a stop signal waits for the loop, which runs next.
        g_loopRunning = true;
        // Without a notification area the frame is the only way in: show it.
        if (orvel.Frame()->MenuButton()) orvel.Frame()->OpenFrame();
        result = orvel.Run();
        g_loopRunning = false;
    }
    return result;
}
