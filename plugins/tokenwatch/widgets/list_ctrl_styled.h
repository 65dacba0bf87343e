// CListCtrlStyled: a report list whose columns, rows and single cells can
// each carry a text colour, a background colour and font marks, with a
// separate record for the time a row is selected. Every cell is drawn in the
// style of the most specific level that has one; Ctrl+C copies the value
// column (column 1) of the first selected row to the clipboard.
//
// Records travel as item data (roles below) and a delegate draws them:
//   list.InsertColumn(0, "Field", CListCtrlStyled::kLeft, 120);
//   list.InsertColumn(1, "Value", CListCtrlStyled::kLeft, 300);
//   int row = list.InsertItem(list.topLevelItemCount(), "Valid to");
//   list.SetItemText(row, 1, "2027-01-01");
//   list.SetItemTxtColor(row, Qt::red, false);
//   list.SetItemStyle(row, ListStyle::kUnderline | ListStyle::kTextColour, true);
#ifndef KESTA_TOKENWATCH_LIST_CTRL_STYLED_H
#define KESTA_TOKENWATCH_LIST_CTRL_STYLED_H

#include "ctrl_message_bar.h"

#include <QColor>
#include <QFont>
#include <QMetaType>
#include <QStyledItemDelegate>
#include <QVariant>

#include <cstdint>
#include <optional>

// The style of a column, a row or a cell.
struct ListStyle {
    enum : uint32_t {
        kBold = 0x1,
        kItalic = 0x2,
        kUnderline = 0x4,
        kStrikeOut = 0x8,
        kTextColour = 0x10,        // use text
        kBackgroundColour = 0x20,  // use background
        kNoColumn = 0x40,          // do not inherit the column's style
        kNoRow = 0x80,             // do not inherit the row's style
        kFontBits = 0xF,
    };
    uint32_t flags = 0;
    QColor text;
    QColor background;
    bool HasFont() const { return flags & kFontBits; }
};
Q_DECLARE_METATYPE(ListStyle)

// What a cell is drawn with.
struct CellLook {
    QColor text;
    QColor background;
    std::optional<QFont> font;  // none: the list's font
};

class CListCtrlStyled : public CBandTreeWidget {
    Q_OBJECT
public:
    // Item-data roles of the records: on column 0 for a row, on the cell's
    // column for a cell, on the header item for a column. The item data a
    // caller gives travels in Qt::UserRole.
    enum Role : int {
        // A cell's whole text; the cell shows one line of it (at most a few
        // hundred characters, "…" where anything is left out) and its tool
        // tip a bounded part.
        kWholeTextRole = Qt::UserRole + 1,
        kRowStyleRole = Qt::UserRole + 0x100,
        kRowSelectedStyleRole,
        kCellStyleRole,
        kCellSelectedStyleRole,
        kColumnStyleRole = kCellStyleRole,
        kColumnSelectedStyleRole = kCellSelectedStyleRole,
    };
    // Column formats.
    enum Format : int { kLeft = 0, kRight = 1, kCentre = 2 };

    explicit CListCtrlStyled(QWidget *parent = nullptr);

    // Inserts a column at index (clamped); width -1 keeps the default. The index.
    int InsertColumn(int index, const QString &text, int format = kLeft, int width = -1);
    // Inserts a row (index clamped) with its first column's text; the row.
    int InsertItem(int row, const QString &text);
    int InsertItem(int row, const QString &text, const QVariant &data);
    bool SetItemText(int row, int column, const QString &text);
    // The whole text of the cell, as it was set.
    QString GetItemText(int row, int column) const;
    QVariant GetItemData(int row) const;
    bool DeleteItem(int row);
    void DeleteAllItems();

    // Row-level record: the colours take effect through kTextColour and
    // kBackgroundColour in the row's flags.
    void SetItemBgColor(int row, const QColor &colour, bool redraw);
    void SetItemTxtColor(int row, const QColor &colour, bool redraw);
    void SetItemStyle(int row, uint32_t flags, bool redraw);
    // Whole records of the three levels, normal or for a selected row.
    void SetRowStyle(int row, const ListStyle &style, bool selected = false);
    void SetCellStyle(int row, int column, const ListStyle &style, bool selected = false);
    void SetColumnStyle(int column, const ListStyle &style, bool selected = false);

    // The look of a cell, selected or not, by the inheritance rules.
    CellLook CellStyle(int row, int column, bool selected) const;
    // Copies column 1 of the first selected row to the clipboard; false when
    // no row is selected.
    bool Copy();

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    static void SetCell(QTreeWidgetItem *item, int column, const QString &text);
    std::optional<ListStyle> Record(int row, int column, int level, bool selected) const;
    ListStyle RowRecord(int row) const;
};

// Draws a CListCtrlStyled's cells in their styles, selected rows without
// the style's own highlight.
class CStyledListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit CStyledListDelegate(CListCtrlStyled *list) : QStyledItemDelegate(list), list_(list) {}

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;

private:
    CListCtrlStyled *list_;
};

#endif
