// CUSBKeyFrame: the token watcher's main window in the host's view body.
// A toolbar with the six token commands, a splitter with the token tree
// above and the details below, a sliding notifier and the detection
// dialog. It owns the detection: made, it clears the certificate stores of
// earlier runs, disables the commands and asks for the first full
// detection 500 ms later (once); RegisterMonitor starts the USB monitor and
// the PKCS #11 pollers; destroyed, it stops all of them (joined) first. At
// the end of every detection (kDetectionEnd from the dialog) it shows a
// notice, rebuilds the tree and announces expired and soon-expiring
// certificates.
//
//   CUSBKeyFrame *frame = new CUSBKeyFrame(viewBody);
//   frame->RegisterMonitor();
#ifndef KESTA_TOKENWATCH_USBKEY_FRAME_H
#define KESTA_TOKENWATCH_USBKEY_FRAME_H

#include "detection.h"
#include "usbkey_tree_view.h"

#include <kesta/msglayer.h>

#include <QString>
#include <QTimer>
#include <QWidget>


class CReBarEx;
class CSplitterWndEx;
class CTaskbarNotifier;
class CTrueColorToolBar;
class CUSBKeyDetectDlg;
class CUSBKeyTabView;
class QAction;

class CUSBKeyFrame : public QWidget {
    Q_OBJECT
public:
    static constexpr int kRefresh = 32771, kRegister = 32772, kUnregister = 32773, kChangePin = 32775,
                         kExport = 32776, kUpdate = 32777;
    static constexpr uint32_t kMsgRefresh = kesta::msg::kUserMessage + 102;
    static constexpr uint32_t kDetectionEnd = kesta::msg::kUserMessage + 108;
    static constexpr int kFirstDetectionMs = 500;
    // The message box when the detection thread cannot be started.
    static constexpr const char *kThreadStartFailed = "创建USBKey刷新线程出错";

    explicit CUSBKeyFrame(QWidget *parent = nullptr, Detector::Timeouts timeouts = {});
    ~CUSBKeyFrame() override;

    kesta::msg::Handle handle() const { return handle_; }
    Detector &detector() { return detector_; }
    // Starts the watchers; false without USB notifications (the rest still
    // runs), which a message box ("reg_device_notification_fail") tells.
    bool RegisterMonitor();
    // A full detection (the refresh command, kMsgRefresh, the first timer);
    // a message box (kThreadStartFailed) when its thread cannot be started.
    void RefreshUSBKey();
    // Enables or disables the six buttons in the toolbar's order.
    void setToolbarButtons(const ToolbarState &state);
    // The end of a detection: lparam 1 after an arrival or a full
    // detection, 0 after a removal.
    void OnDetectionEnd(uintptr_t wparam, intptr_t lparam);
    // The expiry notice of the present certificates ("" when none): every
    // name whole while the notice fits the notifier at its smallest font,
    // else the names bounded so that the sentences after them still show.
    QString expiryNotice();
    void showExpiryNotice();

    CTrueColorToolBar *toolBar() const { return toolbar_; }
    QAction *command(int id) const;
    CUSBKeyTreeView *treeView() const { return tree_; }
    CUSBKeyTabView *infoView() const { return info_; }
    CSplitterWndEx *splitter() const { return splitter_; }
    CTaskbarNotifier *notifier() const { return notifier_; }
    CUSBKeyDetectDlg *detectDialog() const { return detect_; }
    const QTimer &firstDetectionTimer() const { return timer_; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    intptr_t onMessage(uint32_t message, uintptr_t wparam, intptr_t lparam);
    void runCommand(int id);

    kesta::msg::Handle handle_ = nullptr;
    CTrueColorToolBar *toolbar_;
    CReBarEx *rebar_;
    CSplitterWndEx *splitter_;
    CUSBKeyTreeView *tree_;
    CUSBKeyTabView *info_;
    CTaskbarNotifier *notifier_;
    CUSBKeyDetectDlg *detect_;
    QTimer timer_;
    Detector detector_;
    bool destroying_ = false;
    bool panesSized_ = false;
};

#endif
