// kesta_updater: checks for updates of the installed products, lists the
// offered packages, downloads, checks and starts the one the user picks.
#include "updater/texts.h"
#include "updater/updater_dialog.h"

#include <kesta/qt_program.h>

#include <QApplication>
#include <QSystemTrayIcon>

int main(int argc, char **argv)
{
    // Without a display Qt would abort in the QApplication.
    if (!kesta::RequireDisplay("kesta_updater", argc, argv)) return 1;
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);
    kesta::updater::LoadUpdaterTexts();
    kesta::updater::UpdaterDialog dialog(kesta::updater::UpdaterSettings(), QSystemTrayIcon::isSystemTrayAvailable());
    if (!dialog.start()) return 0;  // the reason is in the log
    QObject::connect(&dialog, &QDialog::finished, &app, &QApplication::quit);
    return app.exec();
}
