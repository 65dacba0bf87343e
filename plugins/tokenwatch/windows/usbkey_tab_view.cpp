/*
 * Builds the details pane: a single tab holding a two-column list ("Item" and "Value"), filled
 * from a selected device or certificate, with a context menu that copies from the list. Each show
 * call empties the list and adds rows through addRow, which takes the label from the language file
 * and shows the value with its line breaks escaped. Device rows and the certificate's subject rows
 * appear only when their values are non-empty. The certificate's kind, validity and issuer rows
 * are always added.
 */
#include "usbkey_tab_view.h"

#include "device.h"
#include "frame_controls.h"
#include "list_ctrl_styled.h"
#include "text_fit.h"
#include "window_texts.h"

#include <QFontDatabase>
#include <QHeaderView>
#include <QMenu>
#include <QVBoxLayout>

namespace {

QString wide(const std::u16string &s) { return QString::fromStdU16String(s); }

}  // namespace

CUSBKeyTabView::CUSBKeyTabView(QWidget *parent) : QWidget(parent)
{
    tabs_ = new CTabCtrlEx(this);
    tabs_->setFont(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tabs_);

    list_ = new CListCtrlStyled(tabs_);
    list_->setObjectName("161");
    list_->SetSectionsShown(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setRootIsDecorated(false);
    list_->InsertColumn(0, "Item", CListCtrlStyled::kCentre, 100);
    list_->InsertColumn(1, "Value", CListCtrlStyled::kLeft, 480);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(list_, &QWidget::customContextMenuRequested, this, &CUSBKeyTabView::contextMenu);
    tabs_->AddPage(list_, twText("key_tab_name_info"));
    tabs_->SelectPage(0);
}

CUSBKeyTabView::~CUSBKeyTabView() { delete list_; }

void CUSBKeyTabView::addRow(const char *key, const QString &value)
{
    // The new row goes at the end (its index is the current count), so rows appear in the order
    // they are added; showCertificateDetails relies on this to style the last row.
    int row = list_->InsertItem(list_->topLevelItemCount(), twText(key));
    list_->SetItemText(row, 1, VisibleText(value, kesta::LineBreaks::Escape));  // read from the certificate
}

void CUSBKeyTabView::showDeviceDetails(Device *device)
{
    if (!device) return;
    NoRedraw hold(list_);
    list_->DeleteAllItems();
    const std::pair<const char *, std::u16string> rows[] = {
        {"usbkey_type", device->getTypeName()},
        {"usbkey_sn", device->getSerial()},
        {"usbkey_volume", device->getLabel()},
    };
    // An empty value leaves out its row, so a device with no label shows only its type and serial.
    for (const auto &[key, value] : rows)
        if (!value.empty()) addRow(key, wide(value));
}

int CUSBKeyTabView::showCertificateDetails(Certificate *c)
{
    // A null certificate returns 0 without touching the list, so the previous details stay; a
    // filled list returns 1.
    if (!c) return 0;
    NoRedraw hold(list_);
    list_->DeleteAllItems();
    addRow("cert_type", wide(c->getKindText()));
    addRow("validity", wide(formatLocalDate(c->getNotBefore())) + "   " + twText("to") + "   " +
                           wide(formatLocalDate(c->getNotAfter())));
    // At this point the validity row is the last row, because only the kind and validity rows have
    // been added. Moving this block below the issuer row would colour the issuer row instead.
    if (c->isExpired() || c->isAboutToExpire()) {
        ListStyle warn;
        warn.flags = kWarnFlags;
        warn.text = colorRef(kWarnText);
        warn.background = colorRef(kWarnBackground);
        list_->SetRowStyle(list_->topLevelItemCount() - 1, warn);
    }
    addRow("issuer", wide(c->getIssuerName()));
    // The table's order is the display order; the "cn" row reads the display-name attribute.
    const std::pair<const char *, int32_t> subject[] = {
        {"cert_info_subject_c", KESTA_PKI_CERT_ATTR_SUBJECT_C},   {"cert_info_subject_st", KESTA_PKI_CERT_ATTR_SUBJECT_ST},
        {"cert_info_subject_o", KESTA_PKI_CERT_ATTR_SUBJECT_O},   {"cert_info_subject_ou", KESTA_PKI_CERT_ATTR_SUBJECT_OU},
        {"cert_info_subject_cn", KESTA_PKI_CERT_ATTR_SUBJECT_DISPLAY_NAME},
        {"cert_info_subject_l", KESTA_PKI_CERT_ATTR_SUBJECT_L},   {"cert_info_subject_e", KESTA_PKI_CERT_ATTR_SUBJECT_EMAIL},
        {"cert_info_serial_num", KESTA_PKI_CERT_ATTR_SERIAL_NUMBER_HEX},
    };
    for (const auto &[key, id] : subject) {
        std::u16string value = getCertStringAttribute(c->handle(), id);
        if (!value.empty()) addRow(key, wide(value));
    }
    if (!c->getThumbprint().empty()) addRow("cert_info_sha1", wide(c->getThumbprint()));
    return 1;
}

void CUSBKeyTabView::clearDetails() { list_->DeleteAllItems(); }

void CUSBKeyTabView::copyValue() { list_->Copy(); }

void CUSBKeyTabView::contextMenu(const QPoint &pos)
{
    // With nothing selected there is nothing to copy, so no menu opens.
    if (list_->selectedItems().isEmpty()) return;
    QMenu menu(list_);
    menu.setObjectName("1027");
    // Only the submenu is executed; the outer stack menu is never shown and only owns the submenu,
    // so both go when contextMenu returns.
    QMenu *popup = menu.addMenu("功能");
    QAction *copy = popup->addAction("复制");
    copy->setObjectName(QString::number(kCopyCommand));
    connect(copy, &QAction::triggered, this, &CUSBKeyTabView::copyValue);
    // The first popup of the menu opens at the cursor.
    popup->exec(list_->viewport()->mapToGlobal(pos));
}
