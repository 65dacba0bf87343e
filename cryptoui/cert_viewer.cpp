#include "cert_viewer.h"

#include "gui_thread.h"
#include "resources.h"

#include <QComboBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kesta::ui {

namespace {

// Bitmaps of the categories in image order: base, extension, critical,
// private, property.
constexpr int kCategoryBitmaps[] = {114, 115, 116, 118, 117};
// Filter entries: all, then one per category bit.
constexpr int kFilterTexts[] = {139, 140, 141, 142, 368, 143};
constexpr int kFieldHeading = 144;
constexpr int kValueHeading = 145;
constexpr int kColumnWidths[] = {140, 187};
// The pane lays out a line as a whole, which takes seconds for a line of
// hundreds of kilobytes (a long word the detail layout keeps unbroken):
// such a line is shown in pieces of this many characters.
constexpr size_t kPaneLineChars = 4096;

}  // namespace

QString PaneText(const std::u16string &detail)
{
    // Rows keep Windows line ends; the text control wants one character per
    // break. One pass over the text.
    std::u16string out;
    out.reserve(detail.size() + detail.size() / kPaneLineChars + 1);
    const char16_t *p = detail.data();
    const size_t n = detail.size();
    size_t column = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == u'\r' && i + 1 < n && p[i + 1] == u'\n') {
            out.push_back(u'\n');
            ++i;
            column = 0;
            continue;
        }
        if (p[i] == u'\n') {
            column = 0;
        } else if (column == kPaneLineChars) {
            out.push_back(u'\n');
            column = 0;
        }
        if (p[i] != u'\n') ++column;
        out.push_back(p[i]);
    }
    return QString::fromStdU16String(out);
}

CertViewerDialog::CertViewerDialog(QWidget *owner, CertFieldRows rows) : QDialog(owner), rows_(std::move(rows))
{
    setObjectName("cert_viewer_112");
    setModal(true);
    setWindowTitle(Text(kCaptionViewer));
    filter_ = new QComboBox(this);
    filter_->setObjectName("1018");
    list_ = new QTreeWidget(this);
    list_->setObjectName("1019");
    list_->setRootIsDecorated(false);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setIconSize(QSize(22, 15));
    list_->setColumnCount(0);
    list_->setHeaderHidden(true);
    detail_ = new QPlainTextEdit(this);
    detail_->setObjectName("1020");
    detail_->setReadOnly(true);
    detail_->setLineWrapMode(QPlainTextEdit::NoWrap);
    QLayout *buttons = OkCancelButtons(this);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(filter_);
    layout->addWidget(list_, 3);
    layout->addWidget(detail_, 2);
    layout->addLayout(buttons);
    resize(400, 480);

    if (!LoadIcons()) return;  // the dialog opens empty and can only be closed
    for (int id : kFilterTexts) filter_->addItem(Text(id));
    filter_->setCurrentIndex(0);
    SetListHeadings(list_, {Text(kFieldHeading), Text(kValueHeading)}, kColumnWidths);
    filling_ = true;
    for (size_t i = 0; i < rows_.size(); ++i) InsertRow(i);
    filling_ = false;
    connect(filter_, &QComboBox::currentIndexChanged, this, &CertViewerDialog::ApplyFilter);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &CertViewerDialog::ShowDetail);
}

bool CertViewerDialog::LoadIcons()
{
    for (int id : kCategoryBitmaps) {
        QPixmap bitmap(QString::fromStdString(ResourceBitmapPath(id)));
        if (bitmap.isNull()) {
            icons_.clear();
            return false;
        }
        icons_.emplace_back(bitmap);
    }
    return true;
}

void CertViewerDialog::InsertRow(size_t index)
{
    const CertFieldRow &row = rows_[index];
    auto *item = new QTreeWidgetItem(list_);
    SetListCell(item, 0, QString::fromStdU16String(row.name));
    size_t image = size_t(RowImageIndex(row.category));
    if (image < icons_.size()) item->setIcon(0, icons_[image]);
    SetListCell(item, 1, QString::fromStdU16String(row.value));
    item->setData(0, Qt::UserRole, qulonglong(index));
}

void CertViewerDialog::ApplyFilter()
{
    filling_ = true;
    list_->clear();
    int entry = filter_->currentIndex();
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (entry <= 0 || (rows_[i].category >> (entry - 1)) & 1u) InsertRow(i);
    }
    filling_ = false;
}

void CertViewerDialog::ShowDetail()
{
    if (filling_) return;
    QList<QTreeWidgetItem *> selected = list_->selectedItems();
    if (selected.isEmpty()) {
        detail_->clear();
        return;
    }
    bool ok = false;
    qulonglong index = selected.first()->data(0, Qt::UserRole).toULongLong(&ok);
    if (!ok || index >= rows_.size()) index = 0;
    if (rows_.empty()) return;
    detail_->setPlainText(PaneText(rows_[index].detail));
}

}  // namespace kesta::ui
