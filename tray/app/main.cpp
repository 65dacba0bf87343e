// Orvel, the tray program of the suite.
#include "orvel_app.h"
#include "plugin_loader.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QSystemTrayIcon>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void OnStopSignal(int)
{
    const char byte = 1;
    (void)!write(g_signalPipe[1], &byte, 1);
}

// Ctrl-C and a polite kill end the message loop, so plug-ins are released
// and the log is closed as after the exit command.
void EndOnStopSignals(QApplication &app)
{
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        while (read(g_signalPipe[0], &byte, 1) > 0) {
        }
        QCoreApplication::exit(0);
    });
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);  // the frame hides; the icon stays
    EndOnStopSignals(app);
    int result = 0;
    {
        COrvelApp orvel(app);
        if (!orvel.InitInstance(ProgramFolder())) return 0;
        // Without a notification area the frame is the only way in: show it.
        if (!QSystemTrayIcon::isSystemTrayAvailable()) orvel.Frame()->OpenFrame();
        result = orvel.Run();
    }
    return result;
}
