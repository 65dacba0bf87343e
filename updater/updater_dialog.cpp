#include "updater/updater_dialog.h"

#include "updater/about_dialog.h"
#include "updater/package.h"
#include "updater/texts.h"
#include "updater/updater_log.h"

#include <kesta/qt_display_text.h>
#include <kesta/downloader.h>
#include <kesta/msglayer.h>

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QSystemTrayIcon>
#include <QTextBrowser>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <kesta/platform.h>

#include <spawn.h>
#include <sys/wait.h>

extern char **environ;

namespace kesta::updater {
namespace {

QString text(const char *key) { return QString::fromStdU16String(updater_texts().Text(key)); }

QString qstr(const char16_t *wide) { return QString::fromUtf16(wide); }

// Text from the language file or the update server as a window shows it:
// characters that would hide or reorder what the user reads are escaped.
QString shown(const QString &text) { return kesta::EscapeDisplayText(text); }

// A message box showing its texts literally.
int plainMessageBox(QMessageBox::Icon icon, const QString &title, const QString &message,
                    QMessageBox::StandardButtons buttons, QWidget *owner)
{
    QMessageBox box(icon, shown(title), shown(message), buttons, owner);
    box.setTextFormat(Qt::PlainText);
    return box.exec();
}

void error(int line, const char16_t *message)
{
    updater_log().writeLog(kLogError, u"updater_dialog.cpp", line, message);
}

// The description page is shown by the user's browser: this view never
// loads anything itself, so a page from the update server runs no script
// and fetches nothing in the updater.
class DescriptionView : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;
    QVariant loadResource(int, const QUrl &) override { return {}; }
};

}  // namespace

void UpdaterDialog::openInBrowser(const QUrl &url)
{
    std::string address = url.toString(QUrl::FullyEncoded).toStdString();
    if (!IsWebAddress(WideFromUtf8(address))) return;
    // xdg-open with the address as its one argument, never through a shell,
    // in a clean signal state.
    char *argv[] = {const_cast<char *>("xdg-open"), address.data(), nullptr};
    pid_t pid = -1;
    posix_spawnattr_t attr;
    if (kesta_spawnattr_init(&attr) != 1) {
        error(__LINE__, u"xdg-open cannot be started");
        return;
    }
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0)
        error(__LINE__, u"xdg-open cannot be started");
    else
        reapLater(pid);
}

void UpdaterDialog::reapLater(pid_t pid)
{
    children_.push_back(pid);
    if (!reaper_->isActive()) reaper_->start();
}

void UpdaterDialog::reap()
{
    // Only our own children, each by its id: whatever else this process
    // starts keeps its exit status for its own wait.
    std::erase_if(children_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    if (children_.empty()) reaper_->stop();
}

UpdaterDialog::UpdaterDialog(UpdaterSettings settings, bool withTray, QWidget *parent)
    : QDialog(parent), check_(std::move(settings))
{
    setObjectName("102");
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    list_ = new QTreeWidget(this);
    list_->setObjectName("1000");
    list_->setRootIsDecorated(false);
    list_->setColumnCount(3);
    list_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    view_ = new DescriptionView(this);
    view_->setObjectName("1005");
    view_->setOpenLinks(false);
    progress_ = new QProgressBar(this);
    progress_->setObjectName("1006");
    progress_->setRange(0, 100);
    progress_->hide();
    // Stops the running download; shown only while one runs.
    stop_ = new QPushButton(this);
    stop_->setObjectName("download_cancel");
    stop_->hide();
    ok_ = new QPushButton(this);
    ok_->setObjectName("1");
    ok_->setDefault(true);
    cancel_ = new QPushButton(this);
    cancel_->setObjectName("2");

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok_);
    buttons->addStretch();
    buttons->addWidget(cancel_);
    buttons->addStretch();
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(list_, 1);
    layout->addWidget(view_, 4);
    auto *progressRow = new QHBoxLayout;
    progressRow->addWidget(progress_, 1);
    progressRow->addWidget(stop_);
    layout->addLayout(progressRow);
    layout->addLayout(buttons);
    resize(600, 640);

    connect(ok_, &QPushButton::clicked, this, &UpdaterDialog::update);
    connect(cancel_, &QPushButton::clicked, this, &UpdaterDialog::reject);
    connect(stop_, &QPushButton::clicked, this, &UpdaterDialog::stopDownload);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &UpdaterDialog::selectionChanged);
    connect(view_, &QTextBrowser::anchorClicked, this, &UpdaterDialog::openInBrowser);
    reaper_ = new QTimer(this);
    reaper_->setInterval(500);
    connect(reaper_, &QTimer::timeout, this, &UpdaterDialog::reap);

    window_ = msg::create_window(this, [this](uint32_t message, uintptr_t wparam, intptr_t lparam) {
        return onMessage(message, wparam, lparam);
    });

    setWindowTitle(text("string_updater_dlg_title"));
    ok_->setText(text("string_updater_exedlg_ok_button"));
    cancel_->setText(text("string_updater_exedlg_cancel_button"));
    stop_->setText(text("string_download_cancel_button"));
    QIcon icon = style()->standardIcon(QStyle::SP_BrowserReload);
    setWindowIcon(icon);

    auto *about = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(about, &QShortcut::activated, this, &UpdaterDialog::showAbout);

    if (withTray) {
        menu_ = new QMenu(this);
        QAction *aboutAction = menu_->addAction(QString::fromUtf16(AboutDialog::kMenuText));
        aboutAction->setObjectName(QString::number(AboutDialog::kCommand));
        connect(aboutAction, &QAction::triggered, this, [this] { systemCommand(AboutDialog::kCommand); });
        menu_->addSeparator();
        QAction *restoreAction = menu_->addAction(QString());
        restoreAction->setObjectName(QString::number(kRestoreCommand));
        QAction *exitAction = menu_->addAction(QString());
        exitAction->setObjectName(QString::number(kExitCommand));
        // The texts are looked up each time the menu opens.
        connect(menu_, &QMenu::aboutToShow, this, [restoreAction, exitAction] {
            restoreAction->setText(text("string_systray_menu_item_text_return"));
            exitAction->setText(text("string_systray_menu_item_text_quit"));
        });
        connect(restoreAction, &QAction::triggered, this, &UpdaterDialog::restore);
        connect(exitAction, &QAction::triggered, this, [this] { done(QDialog::Accepted); });
        tray_ = new QSystemTrayIcon(icon, this);
        tray_->setToolTip(Qt::convertFromPlainText(shown(text("string_kesta_software_update")), Qt::WhiteSpaceNormal));
        tray_->setContextMenu(menu_);
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) trayClicked();
        });
        tray_->show();
    }
}

UpdaterDialog::~UpdaterDialog()
{
    // A download still running is stopped; its last messages are dropped
    // with the window handle.
    if (download_) StopDownload(download_);
    msg::release_window(window_);
}

bool UpdaterDialog::start()
{
    int seconds = check_.settings().SleepSeconds();
    if (seconds > 0) QThread::sleep(static_cast<unsigned long>(seconds));
    list_->setHeaderLabels({text("string_software_name"), text("string_software_current_version"),
                            text("string_software_latest_version")});
    list_->header()->resizeSection(0, 250);
    list_->header()->resizeSection(1, 120);
    list_->header()->resizeSection(2, 120);
    if (check_.runUpdateCheck() != 0) return false;

    list_->clear();
    for (const SoftwareRecord &offered : check_.offered()) {
        QString installed = text("string_software_no_install");
        for (const SoftwareRecord &have : check_.installed()) {
            if (std::u16string_view(have.uid) == std::u16string_view(offered.uid)) {
                installed = qstr(have.version);
                break;
            }
        }
        // Names and versions come from the server's list.
        list_->addTopLevelItem(
            new QTreeWidgetItem({shown(qstr(offered.name)), shown(installed), shown(qstr(offered.version))}));
    }
    if (!check_.offered().empty()) navigate(check_.offered().front().descript);
    showWindow();
    return true;
}

void UpdaterDialog::showWindow()
{
    shown_ = true;
    show();
    raise();
    activateWindow();
}

void UpdaterDialog::restore() { showWindow(); }

void UpdaterDialog::systemCommand(int command)
{
    if ((command & 0xFFF0) == AboutDialog::kCommand) showAbout();
}

void UpdaterDialog::showAbout()
{
    AboutDialog about(windowIcon(), isVisible() ? this : nullptr);
    about.exec();
}

void UpdaterDialog::trayClicked()
{
    if (isVisible()) {
        shown_ = false;
        hide();
    } else {
        showWindow();
    }
}

void UpdaterDialog::reject()
{
    if (!tray_) {
        done(QDialog::Rejected);  // nothing could bring a hidden window back
        return;
    }
    shown_ = false;
    hide();
}

void UpdaterDialog::closeEvent(QCloseEvent *event)
{
    event->ignore();
    reject();
}

int UpdaterDialog::highestSelectedRow() const
{
    int row = -1;
    for (QTreeWidgetItem *item : list_->selectedItems()) row = std::max(row, list_->indexOfTopLevelItem(item));
    return row < static_cast<int>(check_.offered().size()) ? row : -1;
}

void UpdaterDialog::selectionChanged()
{
    // Every selected row in order, so the highest one's page remains.
    for (int row = 0; row < list_->topLevelItemCount(); ++row)
        if (list_->topLevelItem(row)->isSelected() && row < static_cast<int>(check_.offered().size()))
            navigate(check_.offered()[static_cast<size_t>(row)].descript);
}

void UpdaterDialog::navigate(const char16_t *address)
{
    description_.clear();
    view_->clear();
    if (!IsWebAddress(address)) return;  // only http and https pages are shown
    description_ = qstr(address);
    QUrl url(description_);
    view_->setHtml(QStringLiteral("<p><a href=\"%1\">%2</a></p>")
                       .arg(url.toString(QUrl::FullyEncoded).toHtmlEscaped(), shown(description_).toHtmlEscaped()));
}

void UpdaterDialog::setBusy(bool busy)
{
    list_->setEnabled(!busy);
    ok_->setEnabled(!busy);
    stop_->setVisible(busy);
    if (!busy) download_ = nullptr;
}

void UpdaterDialog::stopDownload()
{
    if (!download_) return;
    // StopDownload returns once the worker has ended; what it posted until
    // then belongs to the stopped task and is passed over.
    StopDownload(download_);
    staleMessages_ = true;
    setBusy(false);
}

void UpdaterDialog::update()
{
    int row = highestSelectedRow();
    if (row < 0) return;
    const SoftwareRecord &record = check_.offered()[static_cast<size_t>(row)];
    if (!IsWebAddress(record.url)) {
        error(__LINE__, u"the package address is not an http or https address");
        return;
    }
    std::string path = PackagePath(record.uid);
    if (path.empty()) {
        error(__LINE__, u"the package's uid cannot name a file, or its folder cannot be had");
        return;
    }
    std::u16string widePath = WideFromUtf8(path);
    void *task = StartDownloadFile(record.url, widePath.c_str(), window_, kDownloadMessage);
    if (!task) {
        error(__LINE__, u"StartDownloadFile failed");
        return;
    }
    downloading_ = record;
    packagePath_ = path;
    progress_->setValue(0);
    progress_->show();
    setBusy(true);
    download_ = task;
}

intptr_t UpdaterDialog::onMessage(uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    if (message != kDownloadMessage) return 0;
    // A stopped task's messages come before the start of the next one.
    if (staleMessages_ && (wparam & 0xFFFF) != DOWNLOAD_MSG_START) return 0;
    staleMessages_ = false;
    switch (wparam & 0xFFFF) {
    case DOWNLOAD_MSG_PERCENT:
        progress_->setValue(static_cast<int>(std::clamp<intptr_t>(lparam, 0, 100)));
        break;
    case DOWNLOAD_MSG_FINISHED:
        // Percents come at most every half second: the last one may be
        // long behind the whole file.
        progress_->setValue(100);
        setBusy(false);
        // The question runs its own event loop: ask once this message is handled.
        QMetaObject::invokeMethod(this, [this] { downloadFinished(); }, Qt::QueuedConnection);
        break;
    case DOWNLOAD_MSG_FAILED:
        progress_->setValue(0);
        setBusy(false);
        // A bar that just stops would not tell the user that nothing came.
        QMetaObject::invokeMethod(
            this,
            [this] {
                plainMessageBox(QMessageBox::Warning, text("string_updater_title_information"),
                                text("string_file_down_failed"), QMessageBox::Ok, this);
            },
            Qt::QueuedConnection);
        break;
    case DOWNLOAD_MSG_STOPPED:
        // The user's own stop: nothing to tell.
        setBusy(false);
        break;
    default:
        break;
    }
    return 0;
}

void UpdaterDialog::downloadFinished()
{
    if (plainMessageBox(QMessageBox::Information, text("string_updater_title_information"),
                        text("string_file_down_finish_is_install_now"), QMessageBox::Ok | QMessageBox::Cancel,
                        this) == QMessageBox::Ok)
        verifyAndStart();
}

void UpdaterDialog::verifyAndStart()
{
    // The record whose package was downloaded, as the server announced it.
    pid_t pid = -1;
    PackageResult result = VerifyAndStartPackage(packagePath_, downloading_.hashValue, check_.answerVerified(), &pid);
    if (result == PackageResult::kNotVerified || result == PackageResult::kMismatch) {
        plainMessageBox(QMessageBox::Warning, text("string_updater_title_information"),
                        text(result == PackageResult::kMismatch ? "string_package_damaged"
                                                                : "string_package_not_started_unverified"),
                        QMessageBox::Ok, this);
        return;
    }
    if (result != PackageResult::kStarted) return;
    started_ = pid;
    reapLater(pid);
    if (check_.settings().UpdaterUid() == std::u16string_view(downloading_.uid)) done(QDialog::Accepted);
}

}  // namespace kesta::updater
