/*
 * Shows a check-box list of the certificates on all devices and hands the ticked ones to the page
 * plugin. The plugin's Create() builds the dialog with a pointer to its ticked_ set, and Init()
 * fills it. fill() duplicates each device certificate into certs_, and each row stores its
 * certificate's pointer under kCertRole, so rows stay valid until the next fill. Check boxes tick
 * rows by capability, and a double-click opens the certificate display dialog. On hide or
 * destruction gather() copies the ticked certificates into ticked_, and GetSelected() duplicates
 * them again for the caller, keeping each copy in returned_.
 */
#include "cert_select_page.h"

#include "containers.h"
#include "device.h"
#include "device_manager.h"
#include "text_fit.h"
#include "window_texts.h"

#include <kesta/qt_display_text.h>

#include <QCheckBox>
#include <QHeaderView>
#include <QTreeWidget>

#include <mutex>

namespace {

constexpr const char16_t *kTitle = u"USBKey";
constexpr int kCertRole = Qt::UserRole;

// Dialog units of the template to pixels.
QRect dlu(int x, int y, int w, int h) { return QRect(x * 3 / 2, y * 13 / 8, w * 3 / 2, h * 13 / 8); }

QCheckBox *checkBox(QWidget *parent, const char *id, const char *text, QRect where, bool visible)
{
    auto *b = new QCheckBox(QString::fromUtf8(text), parent);
    b->setObjectName(id);
    b->setGeometry(where);
    b->setVisible(visible);
    return b;
}

}  // namespace

void CertHandles::clear()
{
    // The set owns its handles, so clearing it frees each one.
    for (KESTA_PKI_CERT *c : items_) KestaPKICertFreeCert(c);
    items_.clear();
}

CUSBKeyCertSelDlg::CUSBKeyCertSelDlg(QWidget *parent, CertHandles *ticked, int initialCheckMode)
    : QWidget(parent), ticked_(ticked)
{
    setObjectName("cert_sel_1024");
    // The message-layer window gives the certificate display dialog a handle; its procedure
    // answers every message with 0.
    handle_ = kesta::msg::create_window(this, [](uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    resize(dlu(0, 0, 326, 193).size());
    all_ = checkBox(this, "1003", "选择全部", dlu(7, 16, 100, 10), true);
    enc_ = checkBox(this, "1004", "选择加密证书", dlu(7, 32, 100, 10), false);
    sign_ = checkBox(this, "1005", "选择签名证书", dlu(7, 48, 100, 10), false);
    list_ = new QTreeWidget(this);
    list_->setObjectName("1002");
    list_->setGeometry(dlu(7, 33, 312, 153));
    list_->setRootIsDecorated(false);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setAlternatingRowColors(false);
    list_->setMouseTracking(false);
    list_->setHeaderLabels({twText("seq"), twText("cert_name"), twText("key_sel_win_column_type"), twText("cert_valid_date")});
    const int widths[] = {40, 100, 100, 200};
    for (int i = 0; i < 4; ++i) list_->setColumnWidth(i, widths[i]);
    setWindowTitle(twText("key_sel_win_title"));

    connect(all_, &QCheckBox::clicked, this, [this](bool on) { boxClicked(1003, on); });
    connect(enc_, &QCheckBox::clicked, this, [this](bool on) { boxClicked(1004, on); });
    connect(sign_, &QCheckBox::clicked, this, [this](bool on) { boxClicked(1005, on); });
    connect(list_, &QTreeWidget::itemDoubleClicked, this, [this] { displayRow(); });

    // Modes 0, 1 and 2 tick all rows, encryption-capable rows or signature-capable rows; modes 1
    // and 2 also check the matching box, and other values tick nothing.
    if (initialCheckMode >= 0 && initialCheckMode <= 2) tickByKind(initialCheckMode, true);
    if (initialCheckMode == 1) enc_->setChecked(true);
    if (initialCheckMode == 2) sign_->setChecked(true);
}

CUSBKeyCertSelDlg::~CUSBKeyCertSelDlg()
{
    // The ticks are gathered before the window goes.
    gather();
    kesta::msg::release_window(handle_);
    list_->clear();
}

void CUSBKeyCertSelDlg::gather()
{
    if (!ticked_) return;
    // The old ticked handles are freed first. Each ticked row then adds its own duplicate, so
    // ticked_ shares no handles with certs_, which the next fill() frees.
    ticked_->clear();
    for (int row = 0; row < list_->topLevelItemCount(); ++row)
        if (list_->topLevelItem(row)->checkState(0) == Qt::Checked)
            ticked_->add(KestaPKICertDupCert(rowCertificate(row)));
}

void CUSBKeyCertSelDlg::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // Gathering on hide keeps ticked_ current while the dialog still exists.
    gather();
}

QCheckBox *CUSBKeyCertSelDlg::box(int id) const
{
    // Maps a check-box id to its box; any other id gives null.
    return id == 1003 ? all_ : id == 1004 ? enc_ : id == 1005 ? sign_ : nullptr;
}

KESTA_PKI_CERT *CUSBKeyCertSelDlg::rowCertificate(int row) const
{
    QTreeWidgetItem *item = list_->topLevelItem(row);
    // The pointer was stored by fill() and points into certs_; a row past the end gives null.
    return item ? reinterpret_cast<KESTA_PKI_CERT *>(item->data(0, kCertRole).value<quintptr>()) : nullptr;
}

void CUSBKeyCertSelDlg::fill(int filter)
{
    // Rows are cleared before certs_ frees the handles they point to.
    list_->clear();
    certs_.clear();
    {
        DeviceSet &set = DeviceSet::theDeviceSet();
        // The device set stays locked only while the certificates are copied, and the duplicates
        // outlive the lock.
        std::lock_guard<DeviceSet> hold(set);
        for (const DevicePtr &d : set.devices())
            for (const auto &c : d->getCertificates()) certs_.add(KestaPKICertDupCert(c->handle()));
    }
    list_->setUpdatesEnabled(false);
    int n = 0;
    for (KESTA_PKI_CERT *cert : certs_.items()) {
        const int32_t kind = keyUsageKindFromExtension(cert);
        // filter 0: encryption certificates (no digitalSignature); 1:
        // signature certificates (not dataEncipherment alone).
        if ((filter == 0 && (kind == 2 || kind == 3)) || (filter == 1 && kind == 1)) continue;
        auto *item = new QTreeWidgetItem(list_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(0, Qt::Unchecked);
        // The numbers count only the rows shown, so filtered-out certificates leave no gaps.
        item->setText(0, QString::number(++n));
        const std::u16string name = getCertStringAttribute(cert, KESTA_PKI_CERT_ATTR_SUBJECT_DISPLAY_NAME);
        const QString shown = VisibleText(QString::fromStdU16String(name), kesta::LineBreaks::Escape);
        item->setText(1, kesta::OneLineCell(shown));  // a name may be megabytes
        item->setToolTip(1, kesta::PlainToolTip(shown));
        // A certificate that can sign is labelled a signature certificate even if it can also
        // encrypt.
        item->setText(2, twText(canSign(cert) ? "sign_cert" : canEncrypt(cert) ? "enc_cert" : "other_cert"));
        std::u16string start, end;
        getValidityDates(cert, start, end);
        item->setText(3, QString::fromStdU16String(start) + "  -  " + QString::fromStdU16String(end));
        // The row holds only a raw pointer; certs_ keeps ownership.
        item->setData(0, kCertRole, QVariant::fromValue(reinterpret_cast<quintptr>(cert)));
    }
    list_->setUpdatesEnabled(true);
}

void CUSBKeyCertSelDlg::tickByKind(int kind, bool state)
{
    for (int row = 0; row < list_->topLevelItemCount(); ++row) {
        KESTA_PKI_CERT *cert = rowCertificate(row);
        if (kind == 0 || (kind == 2 && canSign(cert)) || (kind == 1 && canEncrypt(cert)))
            list_->topLevelItem(row)->setCheckState(0, state ? Qt::Checked : Qt::Unchecked);
    }
}

void CUSBKeyCertSelDlg::boxClicked(int id, bool checked)
{
    if (id == 1003) {
        if (!checked) {
            // Clearing "all" also clears the two kind boxes, while ticking it leaves them as they
            // are.
            enc_->setChecked(false);
            sign_->setChecked(false);
        }
        tickByKind(0, checked);
    } else {
        // A kind box ticks or unticks only rows with that capability; the other rows keep their
        // state.
        tickByKind(id == 1004 ? 1 : 2, checked);
    }
}

void CUSBKeyCertSelDlg::displayRow()
{
    QTreeWidgetItem *item = list_->currentItem();
    // Needs a current row that is also selected, so a double-click on nothing returns at once.
    if (!item || !item->isSelected()) return;
    if (KESTA_PKI_CERT *cert = rowCertificate(list_->indexOfTopLevelItem(item))) kesta_dialog_display_cert(handle_, cert);
}

CUSBCertSelectPagePlugin::~CUSBCertSelectPagePlugin()
{
    delete dialog_.data();  // gathers into ticked_, which lives on below
}

int32_t CUSBCertSelectPagePlugin::Init(IApplicationModule *)
{
    // Filling needs Create() to have made the dialog first; otherwise Init() does nothing.
    if (dialog_) dialog_->fill(filter_);
    return 0;
}

int32_t CUSBCertSelectPagePlugin::Create(PluginWindow parent)
{
    auto *parentWidget = qobject_cast<QWidget *>(kesta::msg::window_object(parent));
    // A plugin makes only one dialog, and only inside a parent that resolves to a widget.
    if (!parentWidget || dialog_) return 0;
    dialog_ = new CUSBKeyCertSelDlg(parentWidget, &ticked_);
    window_ = dialog_->handle();
    // Without a message-layer handle the dialog is destroyed and Create() fails.
    if (!window_) {
        delete dialog_.data();
        return 0;
    }
    titleString_ = kTitle;
    titleMade_ = true;
    dialog_->show();
    return 1;
}

ICertHandle *CUSBCertSelectPagePlugin::GetSelected()
{
    // Returns null when allocation fails, and leaves out any certificate whose duplicate fails.
    auto *out = new (std::nothrow) CCertHandle;
    if (!out) return nullptr;
    for (KESTA_PKI_CERT *cert : ticked_.items()) {
        KESTA_PKI_CERT *copy = KestaPKICertDupCert(cert);
        if (!copy) continue;
        // Each copy is recorded in returned_ as well as added to out.
        returned_.add(copy);
        out->Add(copy);
    }
    return out;
}
