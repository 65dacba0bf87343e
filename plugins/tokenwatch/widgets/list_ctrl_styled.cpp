/*
 * Keeps each style record as item data on the list's items and header item, and works out a cell's
 * look when it is painted. The Set…Style methods write records into the roles the header declares.
 * At paint time CStyledListDelegate::initStyleOption calls CellStyle, which reads the cell, row
 * and column records through Record and uses Inheritance to decide which upper levels count. Pick
 * then takes each colour from the first counted level that sets it, and the font marks of all
 * counted levels are merged. Text set through SetCell keeps its whole value beside the one-line
 * shown form, so GetItemText and Copy return what was set.
 */
#include "list_ctrl_styled.h"

#include <kesta/qt_display_text.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>

#include <algorithm>
#include <initializer_list>
#include <vector>

namespace {

// Indexes the levels arrays and the level argument of Record; Record reads any value other than 0
// and 1 as the column.
enum Level { kCell = 0, kRow = 1, kColumn = 2 };

// Which of the levels above the cell a cell inherits from.
struct Inherit {
    bool column = true, row = true;
};

// Cell flags are checked first, then a row's kNoColumn, then a column's kNoRow, and each later
// test runs only while both levels are still allowed: when the row has kNoColumn, a column's
// kNoRow is not looked at and the row is still inherited.
Inherit Inheritance(const std::optional<ListStyle> *levels)
{
    Inherit allowed;
    if (levels[kCell]) {
        if (levels[kCell]->flags & ListStyle::kNoColumn) allowed.column = false;
        if (levels[kCell]->flags & ListStyle::kNoRow) allowed.row = false;
    }
    if (allowed.column && allowed.row && levels[kRow] && (levels[kRow]->flags & ListStyle::kNoColumn)) allowed.column = false;
    if (allowed.column && allowed.row && levels[kColumn] && (levels[kColumn]->flags & ListStyle::kNoRow)) allowed.row = false;
    return allowed;
}

// The first level, cell then row then column, that is allowed and has the flag.
const ListStyle *Pick(const std::optional<ListStyle> *levels, Inherit allowed, uint32_t flag)
{
    // Example: a cell with kNoRow, a row with red and kTextColour, and a column with blue and
    // kTextColour: the row is skipped and blue is taken.
    if (levels[kCell] && (levels[kCell]->flags & flag)) return &*levels[kCell];
    if (allowed.row && levels[kRow] && (levels[kRow]->flags & flag)) return &*levels[kRow];
    if (allowed.column && levels[kColumn] && (levels[kColumn]->flags & flag)) return &*levels[kColumn];
    return nullptr;
}

std::optional<ListStyle> StyleOf(const QVariant &value)
{
    // An invalid or foreign variant gives no record, so a level never set counts as absent.
    if (!value.canConvert<ListStyle>()) return std::nullopt;
    return value.value<ListStyle>();
}

}  // namespace

CListCtrlStyled::CListCtrlStyled(QWidget *parent) : CBandTreeWidget(parent)
{
    // No columns, root decoration, indentation or expanding make the tree act as a flat report
    // list of top-level rows.
    setColumnCount(0);
    setRootIsDecorated(false);
    setIndentation(0);
    setItemsExpandable(false);
    setUniformRowHeights(true);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // The delegate is built with the list as its parent, so the list owns it.
    setItemDelegate(new CStyledListDelegate(this));
}

int CListCtrlStyled::InsertColumn(int index, const QString &text, int format, int width)
{
    const int count = columnCount();
    index = std::clamp(index, 0, count);
    // Widths are read before the column count changes, so each moved column can be given the width
    // of the column it came from.
    std::vector<int> widths;
    for (int column = 0; column < count; ++column) widths.push_back(columnWidth(column));
    setColumnCount(count + 1);
    // The columns from index on move one place right with their texts and
    // records; the new column starts empty. A row's own records stay on
    // column 0.
    auto shift = [&](QTreeWidgetItem *item, std::initializer_list<int> roles) {
        for (int column = count; column > index; --column)
            for (int role : roles) item->setData(column, role, item->data(column - 1, role));
        for (int role : roles) item->setData(index, role, QVariant());
    };
    shift(headerItem(), {Qt::DisplayRole, Qt::TextAlignmentRole, kColumnStyleRole, kColumnSelectedStyleRole});
    for (int row = 0; row < topLevelItemCount(); ++row)
        shift(topLevelItem(row), {Qt::DisplayRole, Qt::ToolTipRole, kWholeTextRole, kCellStyleRole, kCellSelectedStyleRole});
    // Example: columns A and B, index 0: column 2 gets B's width and column 1 gets A's; the new
    // column 0 gets a width only when width is not -1.
    for (int column = count; column > index; --column) setColumnWidth(column, widths[size_t(column - 1)]);
    headerItem()->setText(index, text);
    // Any format other than kRight or kCentre aligns left; the delegate applies this header
    // alignment to every cell of the column.
    const Qt::Alignment align = format == kRight ? Qt::AlignRight : format == kCentre ? Qt::AlignHCenter : Qt::AlignLeft;
    headerItem()->setTextAlignment(index, align | Qt::AlignVCenter);
    if (width != -1) setColumnWidth(index, width);
    return index;
}

int CListCtrlStyled::InsertItem(int row, const QString &text) { return InsertItem(row, text, QVariant()); }

int CListCtrlStyled::InsertItem(int row, const QString &text, const QVariant &data)
{
    // A negative row becomes 0 and a row past the end an append; the returned row is where the
    // item went.
    row = std::clamp(row, 0, topLevelItemCount());
    auto *item = new QTreeWidgetItem;
    SetCell(item, 0, text);
    // An invalid data leaves Qt::UserRole unset, so GetItemData then gives an invalid QVariant.
    if (data.isValid()) item->setData(0, Qt::UserRole, data);
    insertTopLevelItem(row, item);
    return row;
}

bool CListCtrlStyled::SetItemText(int row, int column, const QString &text)
{
    QTreeWidgetItem *item = topLevelItem(row);
    // Cells outside the existing columns are refused rather than widening the row.
    if (!item || column < 0 || column >= columnCount()) return false;
    SetCell(item, column, text);
    return true;
}

// A value of a few hundred kilobytes (a certificate's name) would be laid
// out whole at every size query and repaint: the cell shows one line.
void CListCtrlStyled::SetCell(QTreeWidgetItem *item, int column, const QString &text)
{
    item->setText(column, kesta::OneLineCell(text));
    item->setData(column, kWholeTextRole, text);
    item->setToolTip(column, kesta::PlainToolTip(text));
}

QString CListCtrlStyled::GetItemText(int row, int column) const
{
    QTreeWidgetItem *item = topLevelItem(row);
    if (!item) return QString();
    // Cells filled without SetCell have no whole-text role and fall back to their shown text.
    const QVariant whole = item->data(column, kWholeTextRole);
    return whole.isValid() ? whole.toString() : item->text(column);
}

QVariant CListCtrlStyled::GetItemData(int row) const
{
    QTreeWidgetItem *item = topLevelItem(row);
    return item ? item->data(0, Qt::UserRole) : QVariant();
}

bool CListCtrlStyled::DeleteItem(int row)
{
    // An out-of-range row takes nothing and gives null; deleting null does nothing, and false is
    // returned.
    QTreeWidgetItem *item = takeTopLevelItem(row);
    delete item;
    return item != nullptr;
}

void CListCtrlStyled::DeleteAllItems() { clear(); }

// The normal row record, or a default one with flags 0 and invalid colours, so the setters below
// change one field and keep the rest.
ListStyle CListCtrlStyled::RowRecord(int row) const
{
    QTreeWidgetItem *item = topLevelItem(row);
    return item ? StyleOf(item->data(0, kRowStyleRole)).value_or(ListStyle()) : ListStyle();
}

void CListCtrlStyled::SetItemBgColor(int row, const QColor &colour, bool)
{
    ListStyle style = RowRecord(row);
    // Only the colour is stored; it is drawn only while the row's flags include kBackgroundColour.
    style.background = colour;
    SetRowStyle(row, style);
}

void CListCtrlStyled::SetItemTxtColor(int row, const QColor &colour, bool)
{
    ListStyle style = RowRecord(row);
    style.text = colour;
    SetRowStyle(row, style);
}

void CListCtrlStyled::SetItemStyle(int row, uint32_t flags, bool)
{
    ListStyle style = RowRecord(row);
    // The flags replace the row's flags wholly, so kTextColour or kBackgroundColour must be
    // included for stored colours to show. These three setters always write the normal record,
    // never the selected one.
    style.flags = flags;
    SetRowStyle(row, style);
}

void CListCtrlStyled::SetRowStyle(int row, const ListStyle &style, bool selected)
{
    if (QTreeWidgetItem *item = topLevelItem(row))
        item->setData(0, selected ? kRowSelectedStyleRole : kRowStyleRole, QVariant::fromValue(style));
}

void CListCtrlStyled::SetCellStyle(int row, int column, const ListStyle &style, bool selected)
{
    QTreeWidgetItem *item = topLevelItem(row);
    if (item && column >= 0 && column < columnCount())
        item->setData(column, selected ? kCellSelectedStyleRole : kCellStyleRole, QVariant::fromValue(style));
}

void CListCtrlStyled::SetColumnStyle(int column, const ListStyle &style, bool selected)
{
    if (column < 0 || column >= columnCount()) return;
    headerItem()->setData(column, selected ? kColumnSelectedStyleRole : kColumnStyleRole, QVariant::fromValue(style));
    // The cells read this record from the header item while painting, so the viewport is repainted
    // to show it.
    viewport()->update();
}

std::optional<ListStyle> CListCtrlStyled::Record(int row, int column, int level, bool selected) const
{
    QTreeWidgetItem *item = topLevelItem(row);
    // Without a row every level is absent, and CellStyle then gives the palette colours.
    if (!item) return std::nullopt;
    switch (level) {
    case kCell: return StyleOf(item->data(column, selected ? kCellSelectedStyleRole : kCellStyleRole));
    case kRow: return StyleOf(item->data(0, selected ? kRowSelectedStyleRole : kRowStyleRole));
    default: return StyleOf(headerItem()->data(column, selected ? kColumnSelectedStyleRole : kColumnStyleRole));
    }
}

CellLook CListCtrlStyled::CellStyle(int row, int column, bool selected) const
{
    std::optional<ListStyle> levels[3];
    for (int level = 0; level < 3; ++level) levels[level] = Record(row, column, level, selected);
    Inherit allowed = Inheritance(levels);

    CellLook look;
    const ListStyle *text = Pick(levels, allowed, ListStyle::kTextColour);
    const ListStyle *background = Pick(levels, allowed, ListStyle::kBackgroundColour);
    // When no counted level sets a colour, the palette's colours are used, the highlight ones for
    // a selected cell.
    look.text = text ? text->text : palette().color(selected ? QPalette::HighlightedText : QPalette::Text);
    look.background = background ? background->background : palette().color(selected ? QPalette::Highlight : QPalette::Base);

    // For the font a selected row's level without font marks of its own
    // falls back to its normal record.
    if (selected) {
        // A selected record that has no font marks, such as one that only carries colours, is
        // replaced by the normal one; the inheritance is worked out again because the new records'
        // kNo flags may differ.
        for (int level = 0; level < 3; ++level)
            if (!levels[level] || !levels[level]->HasFont()) levels[level] = Record(row, column, level, false);
        allowed = Inheritance(levels);
    }
    // Unlike the colours, the marks of every counted level are joined: a bold row and an italic
    // column give a bold italic cell, and the cell's own marks always count.
    uint32_t marks = 0;
    if (levels[kCell]) marks |= levels[kCell]->flags & ListStyle::kFontBits;
    if (allowed.row && levels[kRow]) marks |= levels[kRow]->flags & ListStyle::kFontBits;
    if (allowed.column && levels[kColumn]) marks |= levels[kColumn]->flags & ListStyle::kFontBits;
    // With no marks at all, look.font stays empty and the delegate keeps the list's font.
    if (marks) {
        // Every level's font is the list's font with its own marks, so the
        // merge of several takes each mark any of them sets.
        QFont font = this->font();
        font.setWeight((marks & ListStyle::kBold) ? QFont::Bold : QFont::Normal);
        font.setItalic(marks & ListStyle::kItalic);
        font.setUnderline(marks & ListStyle::kUnderline);
        font.setStrikeOut(marks & ListStyle::kStrikeOut);
        look.font = font;
    }
    return look;
}

bool CListCtrlStyled::Copy()
{
    // selectedItems is not in row order, so the smallest top-level index is searched; items that
    // are not top-level give -1 and are passed over.
    int first = -1;
    for (QTreeWidgetItem *item : selectedItems()) {
        int row = indexOfTopLevelItem(item);
        if (row >= 0 && (first < 0 || row < first)) first = row;
    }
    if (first < 0) return false;
    // Column 1's whole text is copied, not its shortened shown form.
    QGuiApplication::clipboard()->setText(GetItemText(first, 1));
    return true;
}

void CListCtrlStyled::keyPressEvent(QKeyEvent *event)
{
    // Any key combination of C that includes Ctrl is handled here and not passed on, even when
    // nothing is selected to copy.
    if (event->key() == Qt::Key_C && (event->modifiers() & Qt::ControlModifier)) {
        Copy();
        return;
    }
    CBandTreeWidget::keyPressEvent(event);
}

void CStyledListDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const
{
    QStyledItemDelegate::initStyleOption(option, index);
    // Selection is read before the state flag is cleared below.
    const bool selected = option->state & QStyle::State_Selected;
    const CellLook look = list_->CellStyle(index.row(), index.column(), selected);
    // The cell's own colours stand for the selection: no highlight of the style's.
    option->state &= ~QStyle::State_Selected;
    option->palette.setColor(QPalette::Text, look.text);
    // Both text roles get the cell's colour, so the text is drawn in it whichever of the two the
    // style uses.
    option->palette.setColor(QPalette::WindowText, look.text);
    option->backgroundBrush = look.background;
    if (look.font) option->font = *look.font;
    const QVariant align = list_->headerItem()->data(index.column(), Qt::TextAlignmentRole);
    if (align.isValid()) option->displayAlignment = Qt::Alignment(align.toInt());
}
