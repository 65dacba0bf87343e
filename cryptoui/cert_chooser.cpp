/*
 * Shows a modal dialog that lists certificates to choose from and opens the certificate viewer for
 * the chosen one. The constructor duplicates each given certificate into copies_, which the dialog
 * owns and frees in its destructor. FillList adds one row per copy and stores the copy's index
 * under Qt::UserRole in column 0. SelectionChanged reads that index back into chosen_, so
 * SortByColumn can reorder rows without losing their certificate. ViewChosen rebuilds the chosen
 * certificate from its DER encoding and hands it to ShowCertViewer.
 */
#include "cert_chooser.h"

#include "cert_viewer.h"
#include "field_builders.h"
#include "field_rows.h"
#include "gui_thread.h"
#include "resources.h"

#include <kesta/device.h>
#include <kesta/util.h>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cstring>

namespace kesta::ui {

namespace {

// The headings are five consecutive ids starting at kFirstHeading, and usage_class returns one of
// the usage ids as the text for column 2.
enum : int {
    kFirstHeading = 120,  // 120-124, one per column
    kUsageOther = 125,
    kMissing = 126,
    kUsageEncryption = 127,
    kUsageSignature = 128,
    kUsageBoth = 129,
    kMessageTitle = 130,
    kCannotShow = 132,
    kCannotList = 133,
    kRowBitmap = 107,
};

constexpr int kColumns = 5;
constexpr int kColumnWidths[kColumns] = {80, 80, 80, 80, 80};
constexpr int kPromptId = 5106;  // the template's own prompt text

// A UTF-8 attribute text as wide text through the utility library's
// Unicode strings, escaped for display: false when the bytes are not UTF-8.
bool utf8_text(const char *utf8, QString &out)
{
    // utf8 must not be null; string_attribute checks this before calling.
    kesta_ustring *text = kesta_ustring_newutf8(utf8, int32_t(std::strlen(utf8)));
    if (!text) return false;
    std::u16string wide;
    int ok = UnicodeStringToText(text, wide);
    kesta_ustring_free(text);
    if (!ok) return false;
    out = QString::fromStdU16String(wide);
    return true;
}

enum class Cell { Text, Failed, Missing };

// A string attribute's text; Missing when the certificate has none.
Cell string_attribute(KESTA_PKI_CERT *cert, int32_t id, QString &out)
{
    char *value = nullptr;
    // A failed call and a null value both count as missing; otherwise the library's buffer is
    // freed once converted.
    if (KestaPKICertGetCertStringAttribute(cert, id, &value) != 1 || !value) return Cell::Missing;
    bool ok = utf8_text(value, out);
    KestaPKICryptoFreeMemory(value);
    return ok ? Cell::Text : Cell::Failed;
}

// The subject's or issuer's display name, the text of the display-name
// attributes, read as a Unicode string with its length: the attribute's
// zero-terminated UTF-8 would end at a NUL inside the name and hide the rest.
Cell display_name(KESTA_PKI_CERT *cert, bool issuer, QString &out)
{
    kesta_ustring *name = issuer ? kesta_cert_getissuerdisplayname(cert) : kesta_cert_getsubjectdisplayname(cert);
    if (!name) return Cell::Missing;
    std::u16string wide;
    int ok = UnicodeStringToText(name, wide);
    kesta_ustring_free(name);
    if (!ok) return Cell::Failed;
    out = QString::fromStdU16String(wide);
    return Cell::Text;
}

// Only the low four bits of the key-usage value pick the class. For example, 0x13 masks to 3 and
// gives kUsageSignature. Only 15, 3 and 12 have their own text, and an unreadable attribute counts
// as other.
int usage_class(KESTA_PKI_CERT *cert)
{
    int32_t usage = 0;
    if (KestaPKICertGetCertIntegerAttribute(cert, KESTA_PKI_CERT_ATTR_KEY_USAGE, &usage) != 1) return kUsageOther;
    switch (usage & 0xF) {
    case 15: return kUsageBoth;
    case 3: return kUsageSignature;
    case 12: return kUsageEncryption;
    default: return kUsageOther;
    }
}

// The plain-text format keeps resource text from being read as rich text, and exec blocks until
// the box is dismissed.
void show_error(QWidget *owner, int text)
{
    QMessageBox box(QMessageBox::Critical, Text(kMessageTitle), Text(text), QMessageBox::Ok, owner);
    box.setObjectName("message");
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

// The rows are built before the dialog opens; the caller keeps ownership of cert.
void ShowCertViewer(QWidget *owner, KESTA_PKI_CERT *cert)
{
    CertViewerDialog viewer(owner, BuildCertFieldRows(cert));
    viewer.exec();
}

CertChooserDialog::CertChooserDialog(QWidget *owner, const char16_t *title, const char16_t *prompt,
                                     KESTA_PKI_CERT **certs, int32_t count)
    : QDialog(owner)
{
    setObjectName("cert_chooser_105");
    setModal(true);
    setWindowTitle(Text(kCaptionChooser));
    prompt_ = PlainLabel(Text(kPromptId), this);
    prompt_->setObjectName("1011");
    prompt_->setWordWrap(true);
    list_ = new QTreeWidget(this);
    list_->setObjectName("1007");
    list_->setRootIsDecorated(false);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setIconSize(QSize(16, 16));
    list_->setColumnCount(0);
    list_->setHeaderHidden(true);
    view_ = new QPushButton(Text(kTextView), this);
    view_->setObjectName("9");
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(view_);
    buttons->addLayout(OkCancelButtons(this));
    ok_ = findChild<QPushButton *>("1");
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(prompt_);
    layout->addWidget(list_, 1);
    layout->addLayout(buttons);
    resize(460, 300);

    // A title or prompt from the caller replaces the defaults set above, after passing through the
    // escaping helpers.
    if (title) setWindowTitle(EscapedText(QString::fromUtf16(title)));
    if (prompt) prompt_->setText(EscapedPrompt(QString::fromUtf16(prompt)));

    // Copies are all-or-nothing: if any duplicate fails, the ones already made are freed and the
    // list stays empty, which disables OK and View below.
    if (certs && count > 0) {
        copies_.reserve(size_t(count));
        for (int32_t i = 0; i < count; ++i) {
            KESTA_PKI_CERT *copy = KestaPKICertDupCert(certs[i]);
            if (!copy) {
                for (KESTA_PKI_CERT *made : copies_) KestaPKICertFreeCert(made);
                copies_.clear();
                break;
            }
            copies_.push_back(copy);
        }
    }
    ok_->setEnabled(!copies_.empty());
    view_->setEnabled(!copies_.empty());
    connect(view_, &QPushButton::clicked, this, &CertChooserDialog::ViewChosen);
    connect(list_, &QTreeWidget::itemDoubleClicked, this, &CertChooserDialog::ViewChosen);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &CertChooserDialog::SelectionChanged);
    connect(list_->header(), &QHeaderView::sectionClicked, this, &CertChooserDialog::SortByColumn);
    // The message about a missing picture comes once the dialog is up, as
    // its initialisation would show it.
    if (!FillList()) QMetaObject::invokeMethod(this, [this] { show_error(this, kCannotShow); }, Qt::QueuedConnection);
}

CertChooserDialog::~CertChooserDialog()
{
    for (KESTA_PKI_CERT *copy : copies_) KestaPKICertFreeCert(copy);
}

bool CertChooserDialog::FillList()
{
    // A null picture stops the fill before any heading or row is added, and the constructor then
    // queues the error message.
    QPixmap picture(QString::fromStdString(ResourceBitmapPath(kRowBitmap)));
    if (picture.isNull()) return false;
    QStringList headings;
    for (int column = 0; column < kColumns; ++column) headings << Text(kFirstHeading + column);
    SetListHeadings(list_, headings, kColumnWidths);
    list_->header()->setSectionsClickable(true);
    list_->header()->setStretchLastSection(false);
    list_->header()->setDefaultAlignment(Qt::AlignLeft);
    // The row icon is the top-left 16 by 16 pixels of the bitmap, matching the icon size set on
    // the list.
    const QIcon icon(picture.copy(0, 0, 16, 16));
    for (int32_t i = 0; i < int32_t(copies_.size()); ++i) {
        auto *item = new QTreeWidgetItem(list_);
        item->setIcon(0, icon);
        item->setData(0, Qt::UserRole, i);
        FillRow(i);
    }
    return true;
}

// Finds the item by index, so it relies on rows still being in insertion order; FillList calls it
// right after adding each row. A text that fails to convert shows the error and leaves the rest of
// that row unset.
void CertChooserDialog::FillRow(int32_t index)
{
    KESTA_PKI_CERT *cert = copies_[size_t(index)];
    QTreeWidgetItem *item = list_->topLevelItem(index);
    QString text;
    // Column 0 is the subject and column 1 the issuer, since display_name gets issuer true only
    // for column 1.
    for (int column = 0; column < 2; ++column) {
        Cell cell = display_name(cert, column == 1, text);
        if (cell == Cell::Failed) return show_error(this, kCannotList);
        SetListCell(item, column, cell == Cell::Text ? text : Text(kMissing));
    }
    SetListCell(item, 2, Text(usage_class(cert)));
    Cell cell = string_attribute(cert, KESTA_PKI_CERT_ATTR_FRIENDLY_NAME, text);
    if (cell == Cell::Failed) return show_error(this, kCannotList);
    SetListCell(item, 3, cell == Cell::Text ? text : Text(kMissing));
    // The date of the UTC end of validity, "YYYYMMDDhhmmssZ", as YYYY-MM-DD.
    cell = string_attribute(cert, KESTA_PKI_CERT_ATTR_VALIDITY_END, text);
    if (cell == Cell::Failed) return show_error(this, kCannotList);
    // Eight characters cover the date part, so "20301231235959Z" shows as "2030-12-31"; a shorter
    // or missing end date shows the text of kUsageOther.
    if (cell == Cell::Text && text.size() >= 8)
        SetListCell(item, 4, text.mid(0, 4) + "-" + text.mid(4, 2) + "-" + text.mid(6, 2));
    else
        SetListCell(item, 4, Text(kUsageOther));
}

// Each click uses the column's stored direction and then flips it, so repeated clicks alternate
// between the two orders.
void CertChooserDialog::SortByColumn(int column)
{
    if (column < 0 || column >= kColumns) return;
    int ascending = sort_directions_[column];
    sort_directions_[column] = 1 - ascending;
    // Items are taken out and re-added rather than sorted in place, and their UserRole indices
    // travel with them; stable_sort keeps equal texts in their current order.
    std::vector<QTreeWidgetItem *> items;
    while (list_->topLevelItemCount()) items.push_back(list_->takeTopLevelItem(0));
    // Code unit by code unit as unsigned 16-bit values, the shorter text
    // first on a common prefix.
    std::stable_sort(items.begin(), items.end(), [&](QTreeWidgetItem *a, QTreeWidgetItem *b) {
        std::u16string left = a->data(column, kWholeTextRole).toString().toStdU16String();
        std::u16string right = b->data(column, kWholeTextRole).toString().toStdU16String();
        return ascending ? left < right : right < left;
    });
    for (QTreeWidgetItem *item : items) list_->addTopLevelItem(item);
}

// An empty selection, or an index that does not convert, sets chosen_ to 0.
void CertChooserDialog::SelectionChanged()
{
    QList<QTreeWidgetItem *> selected = list_->selectedItems();
    bool ok = false;
    int32_t index = selected.isEmpty() ? 0 : selected.first()->data(0, Qt::UserRole).toInt(&ok);
    chosen_ = selected.isEmpty() || ok ? index : 0;
}

void CertChooserDialog::ViewChosen()
{
    // Nothing is chosen before the first selection change.
    if (chosen_ < 0 || chosen_ >= int32_t(copies_.size())) return;
    unsigned char *der = nullptr;
    int32_t length = 0;
    // The chosen copy is encoded to DER and parsed into a new certificate, so the viewer gets its
    // own object, which is freed once the modal viewer closes. An encoding failure reports that
    // the certificate cannot be shown, while a parse failure returns without a message.
    if (KestaPKICertGetCertEncode(copies_[size_t(chosen_)], KESTA_PKI_CERT_ENCODE_DER, &der, &length) != 1) {
        show_error(this, kCannotShow);
        return;
    }
    KESTA_PKI_CERT *cert = KestaPKICertNewCert(der, length);
    KestaPKICryptoFreeMemory(der);
    if (!cert) return;
    ShowCertViewer(this, cert);
    KestaPKICertFreeCert(cert);
}

}  // namespace kesta::ui
