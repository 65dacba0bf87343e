// The updater's window: the offered packages beside the installed versions,
// the description address of the selected one, a progress bar, Update and
// Cancel, and the notification-area icon. It stays hidden until the update
// check has found packages; Cancel, Escape and closing hide it again while
// the icon is there to bring it back.
#pragma once

#include "updater/update_check.h"

#include <QDialog>
#include <QString>

#include <sys/types.h>
#include <vector>

class QMenu;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;
class QTextBrowser;
class QTimer;
class QTreeWidget;
class QUrl;

namespace kesta::updater {

class UpdaterDialog : public QDialog {
    Q_OBJECT
public:
    // The message number of the download progress.
    static constexpr uint32_t kDownloadMessage = 1125;
    // The notification-area commands.
    static constexpr int kRestoreCommand = 32773;
    static constexpr int kExitCommand = 32774;

    // withTray: whether a notification-area icon is there to bring the
    // window back; without one, Cancel and closing end the program.
    explicit UpdaterDialog(UpdaterSettings settings, bool withTray, QWidget *parent = nullptr);
    ~UpdaterDialog() override;

    // Waits [SLEEP] second, runs the update check and, when it found
    // packages, fills the list and shows the window: true. false when the
    // check failed; nothing was shown then.
    bool start();

    // A command of the window's system menu (its low four bits do not
    // count): the about command opens the about box; others do nothing
    // here. The window manager's menu cannot be extended, so the box is
    // also reached by F1 and from the notification-area icon's menu.
    void systemCommand(int command);
    void showAbout();

    // Notification-area icon: a left click hides a visible window and
    // shows a hidden one; restore shows it.
    void trayClicked();
    void restore();
    QMenu *trayMenu() const { return menu_; }

    // The description address on show, empty when none.
    QString descriptionAddress() const { return description_; }
    const GetUpdateInfo &check() const { return check_; }
    // The process of the last package started, -1 when none. The dialog
    // reaps its children itself (by their ids, never by ignoring SIGCHLD).
    pid_t startedPackage() const { return started_; }

public slots:
    // Downloads the package of the highest selected row.
    void update();

protected:
    void reject() override;
    void closeEvent(QCloseEvent *event) override;

private:
    intptr_t onMessage(uint32_t message, uintptr_t wparam, intptr_t lparam);
    void downloadFinished();
    void verifyAndStart();
    int highestSelectedRow() const;
    void selectionChanged();
    void navigate(const char16_t *address);
    void setBusy(bool busy);
    void showWindow();
    void stopDownload();
    void openInBrowser(const QUrl &url);
    void reapLater(pid_t pid);
    void reap();

    GetUpdateInfo check_;
    QTreeWidget *list_ = nullptr;
    QTextBrowser *view_ = nullptr;
    QProgressBar *progress_ = nullptr;
    QPushButton *ok_ = nullptr;
    QPushButton *cancel_ = nullptr;
    QPushButton *stop_ = nullptr;  // stops the running download
    QSystemTrayIcon *tray_ = nullptr;
    QMenu *menu_ = nullptr;
    void *window_ = nullptr;
    bool shown_ = false;
    QString description_;
    SoftwareRecord downloading_;
    std::string packagePath_;
    pid_t started_ = -1;
    void *download_ = nullptr;     // the running download task
    bool staleMessages_ = false;   // messages of a stopped task may follow
    std::vector<pid_t> children_;  // started and not yet reaped
    QTimer *reaper_ = nullptr;
};

}  // namespace kesta::updater
