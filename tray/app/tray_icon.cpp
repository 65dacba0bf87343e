/*
 * Joins icon records to the desktop's notification area and routes the area's clicks back as mouse
 * messages. CSysTrayIcon keeps the records and hands them to a TrayArea through Notify;
 * SystemTrayArea keeps one QSystemTrayIcon per record id and turns each activation into
 * kMsgTrayCallback posts to the callback window. That window, created in CSysTrayIcon's
 * constructor and handed to the area before any icon is shown, runs OnCallback, which dispatches
 * to the virtual handlers with the cursor position. COrvelTrayIcon overrides the right press to
 * pop up the menu and the left double click to restore the frame.
 */
#include "tray_icon.h"

#include "string_table.h"

#include <kesta/display_text.h>

#include <QCursor>
#include <QTextDocument>
#include <QSystemTrayIcon>
#include <QWidget>

#include <map>

namespace {

class SystemTrayArea final : public TrayArea {
public:
    void SetCallbackWindow(kesta::msg::Handle window) override { window_ = window; }
    bool Notify(Operation operation, const TrayIconRecord &record) override
    {
        // Destroying the QSystemTrayIcon takes it out of the area; an unknown id erases nothing
        // and still reports true.
        if (operation == kDelete) {
            icons_.erase(record.id);
            return true;
        }
        // kAdd and kModify are handled alike: operator[] makes an empty slot for a new id and the
        // icon is created on first use.
        std::unique_ptr<QSystemTrayIcon> &icon = icons_[record.id];
        if (!icon) {
            icon = std::make_unique<QSystemTrayIcon>();
            const uint32_t id = record.id;
            // The icon is the connection's context, so the handler goes away with the icon.
            QObject::connect(icon.get(), &QSystemTrayIcon::activated, icon.get(),
                             [this, id](QSystemTrayIcon::ActivationReason reason) { Report(id, reason); });
        }
        // Only fields whose flag is set are copied; without kNifIcon the icon keeps its earlier
        // image.
        if (record.flags & kNifIcon) icon->setIcon(record.icon);
        // The tip comes from a plug-in: shown literally, hidden characters escaped.
        if (record.flags & kNifTip)
            icon->setToolTip(Qt::convertFromPlainText(QString::fromStdU16String(kesta::EscapeDisplayText(record.tip)),
                                                      Qt::WhiteSpaceNormal));
        icon->show();
        return true;
    }
    bool Available() const override { return QSystemTrayIcon::isSystemTrayAvailable(); }

private:
    // The area tells clicks by reason; the icon's handlers want mouse messages.
    void Report(uint32_t id, QSystemTrayIcon::ActivationReason reason)
    {
        switch (reason) {
        case QSystemTrayIcon::Context: Post(id, kRButtonDown); break;
        case QSystemTrayIcon::DoubleClick: Post(id, kLButtonDblClk); break;
        // A single click posts both press and release, so handlers of either one see it.
        case QSystemTrayIcon::Trigger:
            Post(id, kLButtonDown);
            Post(id, kLButtonUp);
            break;
        case QSystemTrayIcon::MiddleClick: Post(id, kMButtonDown); break;
        default: break;
        }
    }
    // The id travels as wparam and the mouse message as lparam, which OnCallback casts back.
    void Post(uint32_t id, uint32_t mouse) { kesta::msg::post(window_, kMsgTrayCallback, id, intptr_t(mouse)); }

    kesta::msg::Handle window_ = nullptr;
    std::map<uint32_t, std::unique_ptr<QSystemTrayIcon>> icons_;
};

} // namespace

std::unique_ptr<TrayArea> MakeSystemTrayArea() { return std::make_unique<SystemTrayArea>(); }

CSysTrayIcon::CSysTrayIcon(std::unique_ptr<TrayArea> area) : area_(std::move(area)), windowOwner_(new QObject)
{
    window_ = kesta::msg::create_window(windowOwner_.get(), [this](uint32_t message, uintptr_t wparam, intptr_t lparam) {
        // Other messages are ignored and answered with 0.
        return message == kMsgTrayCallback ? OnCallback(uint32_t(wparam), uint32_t(lparam)) : intptr_t(0);
    });
    area_->SetCallbackWindow(window_);
}

CSysTrayIcon::~CSysTrayIcon()
{
    while (!icons_.empty()) RemoveIcon(icons_.front().id);
    kesta::msg::release_window(window_);
}

int CSysTrayIcon::AddIcon(const QIcon &icon, const std::u16string &tip)
{
    // Only id 1 is used: while it exists a second AddIcon returns 0.
    for (const TrayIconRecord &record : icons_)
        if (record.id == 1) return 0;
    if (icon.isNull()) return 0;
    TrayIconRecord record;
    record.id = 1;
    record.icon = icon;
    // The tip is cut to kTipMax UTF-16 units: a 200-unit tip keeps its first 127.
    record.tip = tip.substr(0, kTipMax);
    icons_.push_back(std::move(record));
    return 1;
}

void CSysTrayIcon::ShowIcon()
{
    for (TrayIconRecord &record : icons_) {
        if (record.id != 1) continue;
        const uint32_t before = record.flags;
        // Flags 0 means never shown, so the first ShowIcon sends kAdd and later ones kModify.
        record.flags = kNifMessage | kNifIcon | kNifTip;
        area_->Notify(before == 0 ? TrayArea::kAdd : TrayArea::kModify, record);
        return;
    }
}

int CSysTrayIcon::RemoveIcon(uint32_t id)
{
    for (auto it = icons_.begin(); it != icons_.end(); ++it) {
        if (it->id != id) continue;
        // The record is erased whatever the area answers; only the return value shows a failure.
        it->flags = 0;
        const bool ok = area_->Notify(TrayArea::kDelete, *it);
        icons_.erase(it);
        return ok ? 1 : 0;
    }
    return 0;
}

intptr_t CSysTrayIcon::OnCallback(uint32_t id, uint32_t mouse)
{
    // The position is read when the message is handled, not taken from the click.
    const QPoint position = QCursor::pos();
    switch (mouse) {
    case kLButtonDown: OnLButtonDown(id, position); break;
    case kRButtonDown: OnRButtonDown(id, position); break;
    case kMButtonDown: OnMButtonDown(id, position); break;
    case kLButtonUp: OnLButtonUp(id, position); break;
    case kRButtonUp: OnRButtonUp(id, position); break;
    case kMButtonUp: OnMButtonUp(id, position); break;
    case kLButtonDblClk: OnLButtonDblClk(id, position); break;
    case kRButtonDblClk: OnRButtonDblClk(id, position); break;
    case kMButtonDblClk: OnMButtonDblClk(id, position); break;
    case kMouseMove: OnMouseMove(id, position); break;
    default: break;
    }
    return 0;
}

COrvelTrayIcon::COrvelTrayIcon(std::unique_ptr<TrayArea> area, QWidget *owner, kesta::msg::Handle ownerWindow)
    : CSysTrayIcon(std::move(area)), owner_(owner), ownerWindow_(ownerWindow)
{
}

QMenu *MakeTrayMenu(QWidget *parent, kesta::msg::Handle target)
{
    const OrvelStringTable &strings = OrvelStringTable::Instance();
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("Tray"));
    const struct {
        uint32_t command;
        const char *key;
    } items[] = {{kCmdHelp, "tray_meun_help"}, {kCmdAbout, "tray_menu_about"}, {kCmdExit, "tray_menu_exit"}};
    for (const auto &item : items) {
        QAction *action = menu->addAction(QString::fromStdU16String(strings.Text(item.key)));
        // The object name is the command number, for example "32776" for About, so an action can
        // be found by its command.
        action->setObjectName(QString::number(item.command));
        const uint32_t command = item.command;
        // The menu is the connection's context, so the connection ends when the menu is deleted.
        QObject::connect(action, &QAction::triggered, menu,
                         [target, command] { kesta::msg::post(target, kMsgCommand, command, 0); });
    }
    return menu;
}

void COrvelTrayIcon::OnRButtonDown(uint32_t, QPoint position)
{
    QMenu *menu = MakeTrayMenu(owner_, ownerWindow_);
    // With WA_DeleteOnClose the menu deletes itself when closed, and menu_, a QPointer, then reads
    // null.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (owner_) {
        owner_->raise();
        owner_->activateWindow();
    }
    menu_ = menu;
    menu->popup(position);
}

void COrvelTrayIcon::OnLButtonDblClk(uint32_t, QPoint)
{
    if (!owner_) return;
    // Only the minimized flag is cleared, so a maximized frame comes back maximized.
    owner_->setWindowState(owner_->windowState() & ~Qt::WindowMinimized);
    owner_->show();
    owner_->raise();
    owner_->activateWindow();
}
