/*
 * Builds the tray program's main window and about box, and routes the messages of the frame's
 * message-layer window. The constructor creates that window first, then lays out the navigation
 * bar, tab view and status line. It then adds the tray icon, or an in-frame menu button when there
 * is no notification area, and the registered broadcasts. OnMessage first hands subscribed
 * messages to Forward, which raises the frame, posts to each plug-in window and selects its view.
 * It then handles selection, close, menu commands and broadcasts. Close and minimise hide the
 * frame instead of ending the program, unless the menu button stands in for the tray.
 */
#include "main_frame.h"

#include "controls.h"
#include "host.h"
#include "orvel_settings.h"
#include "shell_command.h"
#include "string_table.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>

#include <kesta/display_text.h>

#include <algorithm>

namespace {

// Unescaped lookup, used for window titles and button captions; label and box texts go through
// Shown instead.
QString Text(const char *key) { return QString::fromStdU16String(OrvelStringTable::Instance().Text(key)); }

// Texts of the language file and the version shown in a label or box: the
// file is outside input, so hidden characters are escaped and the widget
// shows the text literally.
QString Shown(const std::u16string &text) { return QString::fromStdU16String(kesta::EscapeDisplayText(text)); }
QString Shown(const char *key) { return Shown(OrvelStringTable::Instance().Text(key)); }

// Dialog units of the templates at the dialog font's 6 by 13 pixels per 4 by 8 units.
int DluX(int units) { return units * 6 / 4; }
int DluY(int units) { return units * 13 / 8; }

} // namespace

// Each size is drawn on a 32-unit grid scaled by s, so at 16 pixels s is 0.5 and the shield's tip
// at (16, 2) lands on (8, 1); all three pixmaps go into one icon for Qt to choose from.
QIcon OrvelBuiltInIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QPixmap pixmap(size, size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        const qreal s = size / 32.0;
        // A blue shield with a white key hole.
        QPainterPath shield;
        shield.moveTo(16 * s, 2 * s);
        shield.lineTo(28 * s, 7 * s);
        shield.cubicTo(28 * s, 19 * s, 23 * s, 26 * s, 16 * s, 30 * s);
        shield.cubicTo(9 * s, 26 * s, 4 * s, 19 * s, 4 * s, 7 * s);
        shield.closeSubpath();
        painter.fillPath(shield, QColor(3, 47, 90));
        painter.setBrush(Qt::white);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(QPointF(16 * s, 13 * s), 4 * s, 4 * s);
        painter.drawRect(QRectF(14.5 * s, 15 * s, 3 * s, 8 * s));
        painter.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

CAboutDlg::CAboutDlg(const QIcon &icon, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("100"));
    setWindowTitle(Text("about_dlg_title"));
    // Fixed at 472 by 91 pixels, so the labels and button below are placed absolutely in the same
    // dialog units.
    setFixedSize(DluX(315), DluY(56));
    auto *picture = new QLabel(this);
    picture->setGeometry(DluX(11), DluY(17), DluX(20), DluY(20));
    picture->setPixmap(icon.pixmap(32, 32));
    auto *product = new QLabel(this);
    product->setTextFormat(Qt::PlainText);
    // Both parts are escaped separately and joined by one space, shown as plain text so no markup
    // in the language file is interpreted.
    product->setText(Shown("about_dlg_text_orvel") + u' ' + Shown(OrvelStringTable::Instance().VersionText()));
    product->setObjectName(QStringLiteral("1002"));
    product->setGeometry(DluX(40), DluY(10), DluX(201), DluY(8) + 4);
    auto *copyright = new QLabel(this);
    copyright->setTextFormat(Qt::PlainText);
    copyright->setText(Shown("about_dlg_text_copyright"));
    copyright->setObjectName(QStringLiteral("1001"));
    copyright->setGeometry(DluX(40), DluY(25), DluX(205), DluY(8) + 4);
    auto *ok = new QPushButton(Text("about_dlg_button_text_idok"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setGeometry(DluX(258), DluY(7), DluX(50), DluY(16));
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

COrvelMainFrame::COrvelMainFrame(IApplicationModule *module, const std::string &programFolder,
                                 std::unique_ptr<TrayArea> area)
    : programFolder_(programFolder)
{
    setObjectName(QStringLiteral("kestaOrvelMainFrame"));
    setWindowTitle(QStringLiteral("KestaWnd"));
    setMinimumSize(400, 400);
    resize(kFrameWidth, kFrameHeight);
    // The message window is created before any child because the navigation bar, tab view and tray
    // icon are each given window_; its callback routes every message into OnMessage.
    window_ = kesta::msg::create_window(this, [this](uint32_t message, uintptr_t wparam, intptr_t lparam) {
        return OnMessage(message, wparam, lparam);
    });

    const std::string iconFile = ProgramFile(programFolder_, OrvelSettings::Instance().FrameIcon());
    // ProgramFile yields an empty path for an empty name or one with a ".." component, and a file
    // Qt cannot load leaves a null icon; either way the built-in icon is drawn instead.
    if (!iconFile.empty()) icon_ = QIcon(QPixmap(QString::fromStdString(iconFile)));
    if (icon_.isNull()) icon_ = OrvelBuiltInIcon();
    setWindowIcon(icon_);

    // With the default 820 by 620 the bar is 200 by 605, the status line spans y 605 to 620 across
    // the full width, and the tab view starts at x 184, so it overlaps the bar's last 16 pixels
    // and, created later, lies above them.
    const int w = width(), h = height();
    nav_ = new CNavigateBarCtrl(this);
    nav_->setGeometry(0, 0, kNavWidth, h - kStatusHeight);
    nav_->SetParentWindow(window_);
    status_ = new CFontStatic(this);
    status_->setObjectName(QStringLiteral("3"));
    status_->setText(Shown(OrvelStringTable::Instance().StatusLine()));
    status_->SetFont(QString::fromUtf8("宋体"), 13, QColor(3, 47, 90), 0x40);
    status_->SetBackground(QColor(229, 238, 240));
    status_->setGeometry(0, h - kStatusHeight, w, kStatusHeight);
    tabs_ = new CTabView(module, this);
    tabs_->setGeometry(kTabLeft, 0, w - kTabLeft, h - kStatusHeight);
    tabs_->SetParentWindow(window_);
    COrvelViewManager::Instance().Attach(nav_, tabs_);

    // A null area falls back to MakeSystemTrayArea; ShowTrayIcon needs icon_ already settled,
    // which is why the icon is resolved above.
    tray_ = std::make_unique<COrvelTrayIcon>(area ? std::move(area) : MakeSystemTrayArea(), this, window_);
    ShowTrayIcon();
    // Without a notification area the icon's menu is the frame's own: a
    // button at the top of the navigation bar opens it.
    if (!tray_->AreaAvailable()) {
        menuButton_ = new QToolButton(this);
        menuButton_->setObjectName(QStringLiteral("menu"));
        menuButton_->setText(Text("frame_menu"));
        menuButton_->setIcon(icon_);
        menuButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        menuButton_->setPopupMode(QToolButton::InstantPopup);
        menuButton_->setMenu(MakeTrayMenu(menuButton_, window_));
        menuButton_->setGeometry(8, 10, 90, 28);
        // raise keeps the button above the navigation bar it overlaps at (8, 10).
        menuButton_->raise();
    }

    // The typed character F opens the help, as in the system menu.
    auto *help = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F), this);
    // Routed through OnMessage as a help command, so it takes the same path as the menu's help
    // entry.
    connect(help, &QShortcut::activated, this, [this] { OnMessage(kMsgCommand, kCmdHelp, 0); });

    // Broadcasts of the user's processes: the key event of the token watcher
    // and a restarted notification area.
    taskbarCreated_ = kesta::msg::register_message("TaskbarCreated");
    keyMonitor_ = kesta::msg::register_message("KestaUSBKeyMonitor");
    kesta::msg::listen_broadcast(window_);

    // A session that ends asks the frame as it asks every window.
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this] { OnMessage(kMsgQueryEndSession, 0, 0); });
}

COrvelMainFrame::~COrvelMainFrame()
{
    // The tray icon, which was given window_, is destroyed before that window is released.
    tray_.reset();
    kesta::msg::release_window(window_);
}

void COrvelMainFrame::ShowTrayIcon()
{
    // Removing first keeps a repeated call, such as after the notification area restarts, from
    // adding icon 1 twice.
    tray_->RemoveIcon(1);
    tray_->AddIcon(icon_, OrvelStringTable::Instance().Text("title"));
    tray_->ShowIcon();
}

void COrvelMainFrame::OpenFrame() { tray_->OnLButtonDblClk(1, QPoint()); }

void COrvelMainFrame::Centre()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QRect outer = frameGeometry();
    // frameW and frameH are the decoration sizes, taken off so the outer frame fits. Example: an
    // available 1280 by 800 at the origin and an outer 830 by 650 frame stay uncut and move to
    // (225, 75); an outer height of 900 is cut to 800 and placed at y 0.
    const int frameW = outer.width() - width(), frameH = outer.height() - height();
    const int w = std::min(outer.width(), area.width()), h = std::min(outer.height(), area.height());
    if (w != outer.width() || h != outer.height()) resize(w - frameW, h - frameH);
    move(area.left() + (area.width() - w) / 2, area.top() + (area.height() - h) / 2);
}

void COrvelMainFrame::OpenHelp()
{
    // An empty path (no setting, or a name with "..") makes ShellExecute report file-not-found, so
    // the help does not open; the result is not checked.
    const std::string file = ProgramFile(programFolder_, OrvelSettings::Instance().HelpFile());
    ShellExecute(u"open", file, u"");
}

void COrvelMainFrame::AskExit()
{
    QMessageBox box(QMessageBox::Question, Shown("title"), Shown("msb_exit_app"), QMessageBox::Yes | QMessageBox::No,
                    this);
    box.setTextFormat(Qt::PlainText);
    box.setObjectName(QStringLiteral("exit_question"));
    // No is the default, so Enter keeps the program running; any answer but Yes, closing the box
    // included, returns with nothing changed.
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes) return;
    hide();
    // quit_ is QCoreApplication::exit unless replaced through SetQuit.
    quit_(0);
}

void COrvelMainFrame::ShowAbout()
{
    CAboutDlg about(icon_, this);
    about.exec();
}

void COrvelMainFrame::AddForwarding(uint32_t message, const std::vector<PluginWindow> &windows)
{
    // emplace leaves an existing entry untouched, so the first list given for a message wins.
    forwarding_.emplace(message, windows);
}

void COrvelMainFrame::SetTopmost(bool on)
{
    const bool visible = isVisible();
    // Changing this flag hides a shown window, so visibility is restored by hand; without it each
    // SetTopmost would make the frame vanish.
    setWindowFlag(Qt::WindowStaysOnTopHint, on); // hides a visible window
    if (visible) show();
}

void COrvelMainFrame::Forward(uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    // An ending session only has the message passed on: the frame is not opened, raised or
    // centred.
    const bool endSession = message == kMsgQueryEndSession;
    if (!endSession) {
        OpenFrame();
        SetTopmost(true);
        Centre();
    }
    // OnMessage calls Forward only when the key exists, so operator[] here never adds an entry.
    const std::vector<PluginWindow> windows = forwarding_[message];
    for (PluginWindow window : windows) {
        if (endSession) {
            // Sent rather than posted, one window after another, and no view is selected.
            kesta::msg::send(window, message, wparam, lparam, nullptr, 5000);
            continue;
        }
        kesta::msg::post(window, message, wparam, lparam);
        // The first view whose window is the target is selected in the navigation bar, tab header
        // and tab body together; a window with no view only gets the post.
        for (IPluginView *view : COrvelViewManager::Instance().Views()) {
            if (view->GetWindow() != window) continue;
            const int32_t id = view->GetId();
            nav_->SelectItem(id);
            tabs_->Header()->SelectTab(id);
            tabs_->Body()->ShowPage(id);
            break;
        }
    }
    if (!endSession) {
        // Topmost is held only during forwarding, bringing the frame in front once; it then
        // returns to normal stacking and is centred again.
        SetTopmost(false);
        Centre();
    }
}

intptr_t COrvelMainFrame::OnMessage(uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    // Forwarding runs before, not instead of, the frame's own handling, so a subscribed message is
    // both passed on and handled below.
    if (forwarding_.count(message)) Forward(message, wparam, lparam);
    if (message == kMsgSelectView) {
        // wparam carries the view id; header and body switch together so they show the same view.
        tabs_->Header()->SelectTab(int32_t(wparam));
        tabs_->Body()->ShowPage(int32_t(wparam));
    } else if (message == kMsgViewSelected) {
        // Only an lparam of 0 moves the navigation bar's selection.
        if (lparam == 0) nav_->SelectItem(int32_t(wparam));
    } else if (message == kMsgClose) {
        hide();
        // Unlike the close button, this message ends the program without the exit question.
        quit_(0);
    } else if (message == kMsgCommand) {
        // Only the low 16 bits of wparam choose the command; unknown ids are ignored.
        switch (uint32_t(wparam & 0xFFFF)) {
        case kCmdExit: AskExit(); break;
        case kCmdAbout: ShowAbout(); break;
        case kCmdHelp: OpenHelp(); break;
        default: break;
        }
    } else if (taskbarCreated_ && message == taskbarCreated_) {
        ShowTrayIcon();
    } else if (keyMonitor_ && message == keyMonitor_) {
        // Bit 31 of the device type marks a removal; arrivals run the command.
        const int flag = (wparam & 0x80000000u) ? 1 : 0;
        RunKeyEventCommand(OrvelSettings::Instance(), flag, CommandLogPath(), programFolder_);
    }
    return 0;
}

void COrvelMainFrame::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    const int w = width(), h = height();
    // The children are placed by hand with the same arithmetic as the constructor, since the frame
    // has no layout.
    nav_->setGeometry(0, 0, kNavWidth, h - kStatusHeight);
    nav_->update();
    status_->setGeometry(0, h - kStatusHeight, w, kStatusHeight);
    status_->update();
    tabs_->setGeometry(kTabLeft, 0, w - kTabLeft, h - kStatusHeight);
    tabs_->update();
}

// The close button hides the frame; the program goes on in the notification
// area. Without one, hiding would leave no way back: closing asks the exit question.
void COrvelMainFrame::closeEvent(QCloseEvent *event)
{
    // Ignoring the event keeps Qt from closing the frame; hiding or the exit question take its
    // place.
    event->ignore();
    if (menuButton_) {
        AskExit();
        return;
    }
    hide();
}

void COrvelMainFrame::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Minimising hides the frame into the notification area (where there is
    // one); the state is cleared once the window system has finished minimising.
    if (!menuButton_ && event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
        QTimer::singleShot(0, this, [this] {
            hide();
            setWindowState(windowState() & ~Qt::WindowMinimized);
        });
    }
}

// Keeps the frame on the primary screen.
void COrvelMainFrame::moveEvent(QMoveEvent *event)
{
    QWidget::moveEvent(event);
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen || !isVisible()) return;
    const QRect bounds = screen->geometry();
    const QRect outer = frameGeometry();
    // Left and top are clamped to 0 and the far edges to the screen's width and height: an
    // 830-pixel-wide frame moved to x 600 on a 1280-wide screen returns to x 450. The move here
    // raises another moveEvent, which finds the position unchanged and stops.
    int x = std::max(outer.left(), 0), y = std::max(outer.top(), 0);
    if (x + outer.width() > bounds.width()) x = bounds.width() - outer.width();
    if (y + outer.height() > bounds.height()) y = bounds.height() - outer.height();
    if (x != outer.left() || y != outer.top()) move(x, y);
}
