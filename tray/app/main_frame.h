// Orvel's main frame: the navigation bar on the left, the tab view with the
// plug-in views, the status line at the bottom, the notification-area icon
// and the about box. The frame lives hidden in the notification area; its
// message-layer window receives the controls' selection messages, the
// menu's commands, broadcasts of the user's processes (the key event, the
// notification area's restart) and passes subscribed messages on to the
// plug-in windows that asked for them.
#ifndef KESTA_TRAY_MAIN_FRAME_H
#define KESTA_TRAY_MAIN_FRAME_H

#include "tray_icon.h"

#include <kesta/msglayer.h>
#include <kesta/plugin.h>

#include <QCoreApplication>
#include <QDialog>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CFontStatic;
class QToolButton;
class CNavigateBarCtrl;
class CTabView;

constexpr uint32_t kMsgClose = 0x0010;
constexpr uint32_t kMsgQueryEndSession = 0x0011;
constexpr int kFrameWidth = 820, kFrameHeight = 620;
constexpr int kNavWidth = 200, kTabLeft = 184, kStatusHeight = 15;

// The about box: static "1002" product and version, static "1001" the
// copyright line, button "1" OK.
class CAboutDlg final : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(const QIcon &icon, QWidget *parent = nullptr);
};

class COrvelMainFrame final : public QWidget {
    Q_OBJECT
public:
    // programFolder: where the icon and help files are looked for; area: the
    // notification area (null: QSystemTrayIcon).
    COrvelMainFrame(IApplicationModule *module, const std::string &programFolder,
                    std::unique_ptr<TrayArea> area = nullptr);
    ~COrvelMainFrame() override;

    kesta::msg::Handle Window() const { return window_; }
    CNavigateBarCtrl *NavBar() const { return nav_; }
    CTabView *TabView() const { return tabs_; }
    CFontStatic *StatusLine() const { return status_; }
    COrvelTrayIcon *TrayIcon() const { return tray_.get(); }
    // The visible menu button ("menu") offered where the desktop has no
    // notification area; null where it has one.
    QToolButton *MenuButton() const { return menuButton_; }
    const QIcon &FrameIcon() const { return icon_; }

    // The frame's window procedure (forwarding first).
    intptr_t OnMessage(uint32_t message, uintptr_t wparam, intptr_t lparam);
    // Enters message -> windows unless the message has an entry already.
    void AddForwarding(uint32_t message, const std::vector<PluginWindow> &windows);
    const std::map<uint32_t, std::vector<PluginWindow>> &Forwarding() const { return forwarding_; }

    // Removes and adds icon 1 with the frame icon and the "title" tip, and shows it.
    void ShowTrayIcon();
    // As a double click on the icon: shown in front.
    void OpenFrame();
    // Centred in the primary screen's available area, cut to its size.
    void Centre();
    void OpenHelp();
    // The exit question; Yes hides the frame and ends the message loop with 0.
    void AskExit();
    void ShowAbout();

    // What ends the message loop (default QCoreApplication::exit); tests record it.
    void SetQuit(std::function<void(int)> quit) { quit_ = std::move(quit); }

    // Numbers of the registered messages the frame handles.
    uint32_t TaskbarCreatedMessage() const { return taskbarCreated_; }
    uint32_t KeyMonitorMessage() const { return keyMonitor_; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;
    void moveEvent(QMoveEvent *event) override;

private:
    void Forward(uint32_t message, uintptr_t wparam, intptr_t lparam);
    void SetTopmost(bool on);

    std::string programFolder_;
    CNavigateBarCtrl *nav_ = nullptr;
    CTabView *tabs_ = nullptr;
    CFontStatic *status_ = nullptr;
    QToolButton *menuButton_ = nullptr;
    QIcon icon_;
    std::unique_ptr<COrvelTrayIcon> tray_;
    kesta::msg::Handle window_ = nullptr;
    std::map<uint32_t, std::vector<PluginWindow>> forwarding_;
    uint32_t taskbarCreated_ = 0;
    uint32_t keyMonitor_ = 0;
    std::function<void(int)> quit_ = [](int code) { QCoreApplication::exit(code); };
};

// The program's built-in icon, used when the settings' icon file does not load.
QIcon OrvelBuiltInIcon();

#endif
