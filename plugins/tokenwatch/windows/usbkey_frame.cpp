#include "usbkey_frame.h"

#include "device_manager.h"
#include "frame_controls.h"
#include "log.h"
#include "registration.h"
#include "taskbar_notifier.h"
#include "usbkey_detect_dlg.h"
#include "usbkey_tab_view.h"
#include "window_texts.h"

#include <kesta/qt_display_text.h>

#include <QAction>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

namespace {

// Button texts by button index.
constexpr const char *kButtonTexts[] = {"refresh", "reg_cert", "unreg_cert", "change_pin", "export_cert", "cert_update"};

// The expiry notice names every certificate whole while the message fits
// the notifier's text at its smallest font. When it does not, the list is
// bounded so that the sentences after the names, which say why they are
// listed, stay in view however many certificates there are and however long
// their names: as many names of each list as fit when each is cut to
// kNoticeNameUnits (hidden characters counted as their escapes), then each
// of those as long as still fits, and "…" for the names left out.
constexpr qsizetype kNoticeNameUnits = 12;

// "name; " for each of the first `count` non-empty names, escaped and cut to
// `units`, then "… " when more follow.
QString joined(const std::vector<std::u16string> &names, size_t count, qsizetype units)
{
    QString out;
    size_t listed = 0;
    for (const auto &n : names) {
        if (n.empty()) continue;
        if (listed == count) return out + kesta::kCutMark + " ";
        const QString whole = kesta::BoundedText(QString::fromStdU16String(n), kesta::kCellUnits);
        out += kesta::BoundedText(kesta::EscapeDisplayText(whole), units) + "; ";
        ++listed;
    }
    return out;
}

size_t named(const std::vector<std::u16string> &names)
{
    return size_t(std::count_if(names.begin(), names.end(), [](const std::u16string &n) { return !n.empty(); }));
}

// The largest value in [low, high] that `fits` (assumed true up to some value
// and false above it), or low - 1 when none does; a logarithmic number of
// calls.
template <class Int, class Fits>
Int largestFitting(Int low, Int high, Fits fits)
{
    Int best = low - 1;
    while (low <= high) {
        const Int mid = low + (high - low) / 2;
        if (fits(mid)) {
            best = mid;
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return best;
}

void addOnce(std::vector<std::u16string> &names, const std::u16string &name)
{
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

CUSBKeyFrame::CUSBKeyFrame(QWidget *parent, Detector::Timeouts timeouts) : QWidget(parent), detector_(timeouts)
{
    handle_ = kesta::msg::create_window(
        this, [this](uint32_t message, uintptr_t wparam, intptr_t lparam) { return onMessage(message, wparam, lparam); });

    toolbar_ = new CTrueColorToolBar(this);
    toolbar_->setObjectName("59392");  // the class library's standard toolbar id 0xE800
    toolbar_->setMovable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar_->setIconSize(QSize(24, 23));
    for (size_t i = 0; i < kToolbarCommands.size(); ++i) {
        const int id = kToolbarCommands[i];
        QAction *a = toolbar_->addAction(twText(kButtonTexts[i]));
        a->setObjectName(QString::number(id));
        connect(a, &QAction::triggered, this, [this, id] { runCommand(id); });
        if (QWidget *button = toolbar_->widgetForAction(a)) button->setFixedSize(56, 55);
    }
    const QImage normal = twImage(1005);
    toolbar_->LoadTrueColorToolBar(24, normal, normal, twImage(1006));
    command(kUpdate)->setVisible(false);
    // Built with the frame, never shown: it paints nothing.
    rebar_ = new CReBarEx(this);
    rebar_->hide();

    splitter_ = new CSplitterWndEx(Qt::Vertical, this);
    splitter_->setObjectName("59648");  // the first pane id 0xE900
    splitter_->SetBarBitmaps(twImage(1002), twImage(1003));
    tree_ = new CUSBKeyTreeView(splitter_);
    info_ = new CUSBKeyTabView(splitter_);
    splitter_->addWidget(tree_);
    splitter_->addWidget(info_);
    splitter_->setChildrenCollapsible(false);
    splitter_->setStretchFactor(0, 2);
    splitter_->setStretchFactor(1, 1);
    tree_->setInfoView(info_);
    tree_->setFrame(this);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(toolbar_);
    layout->addWidget(splitter_, 1);

    // The first full detection, once.
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, [this] { RefreshUSBKey(); });
    timer_.start(kFirstDetectionMs);

    // Entries of an earlier run whose tokens may be gone; the first
    // detection registers the present ones again.
    ClearMSCertStore();
    ClearKESTACertStore();
    setToolbarButtons({0, 0, 0, 0, 0, 0});

    notifier_ = new CTaskbarNotifier(this);
    notifier_->setObjectName("notifier");
    notifier_->Create(handle_);
    const QImage skin = twImage(1022);
    notifier_->SetSkin(skin, -1, -1, -1);
    notifier_->SetTextFont("Arial", 90, 0, CTaskbarNotifier::kUnderline);
    notifier_->SetTextColor(QColor(0, 0, 0), QColor(0, 0, 200));
    notifier_->SetTextRect(QRect(QPoint(80, 18), QPoint(skin.width() - 10, skin.height() - 10)));

    detect_ = new CUSBKeyDetectDlg(this);
    detect_->setOwnerFrame(handle_);
    detector_.setDialogWindow(detect_->handle());
    detector_.start();
}

CUSBKeyFrame::~CUSBKeyFrame()
{
    destroying_ = true;
    timer_.stop();
    // No detection thread outlives the windows it reports to.
    detector_.stop();
    kesta::msg::release_window(handle_);
    notifier_->Hide();
    delete notifier_;
    delete splitter_;
    delete detect_;
    delete toolbar_;
}

void CUSBKeyFrame::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (panesSized_) return;
    panesSized_ = true;
    // The tree gets two parts of the height, the details one.
    const int h = splitter_->height();
    splitter_->setSizes({2 * h / 3, h - 2 * h / 3});
}

QAction *CUSBKeyFrame::command(int id) const { return toolbar_->findChild<QAction *>(QString::number(id)); }

bool CUSBKeyFrame::RegisterMonitor()
{
    if (detector_.registerMonitor()) return true;
    // The watcher goes on without USB notifications; the user learns why
    // tokens are not seen when they come and go.
    twMessageBox(nullptr, twText("reg_device_notification_fail"), QMessageBox::Critical);
    return false;
}

void CUSBKeyFrame::RefreshUSBKey()
{
    TW_LOG(TW_LOG_TRACE, "CUSBKeyFrame::RefreshUSBKey", 0);
    if (detector_.refresh() || detector_.isRunning()) return;
    // The detection thread could not be started (at creation or since): try
    // again, and tell the user when it still cannot run.
    if (detector_.start() && detector_.refresh()) return;
    twMessageBox(nullptr, QString::fromUtf8(kThreadStartFailed), QMessageBox::Warning);
}

void CUSBKeyFrame::setToolbarButtons(const ToolbarState &state)
{
    for (size_t i = 0; i < kToolbarCommands.size(); ++i)
        if (QAction *a = command(kToolbarCommands[i])) a->setEnabled(state[i] != 0);
}

void CUSBKeyFrame::runCommand(int id)
{
    switch (id) {
    case kRefresh: RefreshUSBKey(); break;
    case kRegister: tree_->registerSelected(); break;
    case kUnregister: tree_->unregisterSelected(); break;
    case kChangePin: tree_->changePin(); break;
    case kExport: tree_->exportCertificate(); break;
    default: break;  // the certificate update has no handler
    }
}

intptr_t CUSBKeyFrame::onMessage(uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    if (destroying_) return 0;
    if (message == kDetectionEnd) OnDetectionEnd(wparam, lparam);
    else if (message == kMsgRefresh) RefreshUSBKey();
    return 0;
}

void CUSBKeyFrame::OnDetectionEnd(uintptr_t, intptr_t lparam)
{
    bool any = false;
    {
        DeviceSet &set = DeviceSet::theDeviceSet();
        std::lock_guard<DeviceSet> hold(set);
        any = !set.devices().empty();
    }
    if (any && (lparam == 0 || lparam == 1))
        notifier_->Show(twText(lparam == 0 ? "cert_unreg_tipstring" : "cert_reg_tipstring"), 500, 3000, 500);
    tree_->refreshTree();
    showExpiryNotice();
}

QString CUSBKeyFrame::expiryNotice()
{
    std::vector<std::u16string> expired, soon;
    {
        DeviceSet &set = DeviceSet::theDeviceSet();
        std::lock_guard<DeviceSet> hold(set);
        for (const DevicePtr &d : set.devices()) {
            for (const auto &c : d->getCertificates()) {
                if (c->isExpired()) addOnce(expired, c->getDisplayName());
                else if (c->isAboutToExpire() && c->getKind() == kEncryptCert) addOnce(soon, c->getDisplayName());
            }
        }
    }
    auto message = [&](size_t count, qsizetype units) {
        QString out;
        const QString expiredText = joined(expired, count, units), soonText = joined(soon, count, units);
        if (expiredText.size() > 1) out = expiredText + twText("cert_expire_tipstring") + "\n";
        if (soonText.size() > 1) out += soonText + twText("cert_remain_tipstring");
        return out;
    };
    const size_t most = std::max(named(expired), named(soon));
    const QString whole = message(most, kesta::kCellUnits);
    if (whole.isEmpty() || notifier_->ShowsWhole(whole)) return whole;
    // At least one name, cut, even where nothing fits: the notifier then
    // ends the text in "…" itself.
    auto fitsCut = [&](size_t k) { return notifier_->ShowsWhole(message(k, kNoticeNameUnits)); };
    const size_t count = std::max<size_t>(1, largestFitting<size_t>(1, most, fitsCut));
    auto fitsLonger = [&](qsizetype u) { return notifier_->ShowsWhole(message(count, u)); };
    const qsizetype units =
        std::max(kNoticeNameUnits, largestFitting<qsizetype>(kNoticeNameUnits + 1, kesta::kCellUnits, fitsLonger));
    return message(count, units);
}

void CUSBKeyFrame::showExpiryNotice()
{
    const QString message = expiryNotice();
    if (!message.isEmpty()) notifier_->Show(message, 2000, 3000, 500);
}
