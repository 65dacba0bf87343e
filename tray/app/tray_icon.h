// The notification-area icon. CSysTrayIcon keeps the icon records and turns
// the area's mouse reports into its handlers (slots 1-10 below); what shows a
// record is a TrayArea: QSystemTrayIcon where the platform has one, a
// stand-in in tests. The callback window (CSysTrayWnd) is a message-layer
// window that receives kMsgTrayCallback with the icon id and the mouse
// message, as the area reports them.
#ifndef KESTA_TRAY_TRAY_ICON_H
#define KESTA_TRAY_TRAY_ICON_H

#include <kesta/msglayer.h>

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>

#include <memory>
#include <string>
#include <vector>

#include <QMenu>

class QWidget;

constexpr uint32_t kMsgTrayCallback = kesta::msg::kUserMessage + 1;
// The frame's commands (wparam of kMsgCommand): the menu's items and the
// system menu's help item.
constexpr uint32_t kMsgCommand = 0x0111;
constexpr uint32_t kCmdAbout = 32776, kCmdExit = 32778, kCmdHelp = 32780;
// The mouse messages of the callback window's lparam.
enum TrayMouse : uint32_t {
    kMouseMove = 0x0200,
    kLButtonDown = 0x0201,
    kLButtonUp = 0x0202,
    kLButtonDblClk = 0x0203,
    kRButtonDown = 0x0204,
    kRButtonUp = 0x0205,
    kRButtonDblClk = 0x0206,
    kMButtonDown = 0x0207,
    kMButtonUp = 0x0208,
    kMButtonDblClk = 0x0209,
};
// Record flags.
constexpr uint32_t kNifMessage = 0x1, kNifIcon = 0x2, kNifTip = 0x4;
constexpr size_t kTipMax = 127;

struct TrayIconRecord {
    uint32_t id = 0;
    uint32_t flags = 0;
    QIcon icon;
    std::u16string tip;
};

// What shows icon records; reports mouse events by posting kMsgTrayCallback
// to the callback window it is given.
class TrayArea {
public:
    enum Operation { kAdd, kModify, kDelete };
    virtual ~TrayArea() = default;
    virtual void SetCallbackWindow(kesta::msg::Handle window) = 0;
    virtual bool Notify(Operation operation, const TrayIconRecord &record) = 0;
    // Whether the desktop shows icons at all; without, the frame offers the
    // icon's menu itself.
    virtual bool Available() const { return true; }
};

// The icon's menu (object name "Tray"): Help, About and Exit with the string
// table's texts, each posting kMsgCommand with its command to target.
QMenu *MakeTrayMenu(QWidget *parent, kesta::msg::Handle target);

// QSystemTrayIcon: one per record.
std::unique_ptr<TrayArea> MakeSystemTrayArea();

class CSysTrayIcon {
public:
    explicit CSysTrayIcon(std::unique_ptr<TrayArea> area);
    virtual ~CSysTrayIcon();  // removes every icon
    CSysTrayIcon(const CSysTrayIcon &) = delete;
    CSysTrayIcon &operator=(const CSysTrayIcon &) = delete;

    // Slots 1-10: the icon's id and the cursor's screen position.
    virtual void OnLButtonDown(uint32_t, QPoint) {}
    virtual void OnRButtonDown(uint32_t, QPoint) {}
    virtual void OnMButtonDown(uint32_t, QPoint) {}
    virtual void OnLButtonUp(uint32_t, QPoint) {}
    virtual void OnRButtonUp(uint32_t, QPoint) {}
    virtual void OnMButtonUp(uint32_t, QPoint) {}
    virtual void OnLButtonDblClk(uint32_t, QPoint) {}
    virtual void OnRButtonDblClk(uint32_t, QPoint) {}
    virtual void OnMButtonDblClk(uint32_t, QPoint) {}
    virtual void OnMouseMove(uint32_t, QPoint) {}

    // 0 when icon 1 exists or the icon is null; else a record with id 1,
    // flags 0 and the tip cut to 127 characters is appended, 1.
    int AddIcon(const QIcon &icon, const std::u16string &tip);
    // Shows icon 1: added the first time, modified afterwards.
    void ShowIcon();
    // Removes the first icon with the id; the area's result, 0 when absent.
    int RemoveIcon(uint32_t id);

    const std::vector<TrayIconRecord> &Icons() const { return icons_; }
    kesta::msg::Handle CallbackWindow() const { return window_; }
    bool AreaAvailable() const { return area_->Available(); }

private:
    intptr_t OnCallback(uint32_t id, uint32_t mouse);

    std::unique_ptr<TrayArea> area_;
    std::vector<TrayIconRecord> icons_;
    std::unique_ptr<QObject> windowOwner_;
    kesta::msg::Handle window_ = nullptr;
};

// Orvel's icon: the menu on a right click, the frame on a double click.
class COrvelTrayIcon final : public CSysTrayIcon {
public:
    // owner: the main frame, whose message-layer window receives the menu's
    // commands as kMsgCommand.
    COrvelTrayIcon(std::unique_ptr<TrayArea> area, QWidget *owner, kesta::msg::Handle ownerWindow);

    void OnRButtonDown(uint32_t id, QPoint position) override;
    void OnLButtonDblClk(uint32_t id, QPoint position) override;

    // The menu shown last (it deletes itself when closed); for tests.
    QMenu *Menu() const { return menu_; }

private:
    QWidget *owner_;
    kesta::msg::Handle ownerWindow_;
    QPointer<QMenu> menu_;
};

#endif
