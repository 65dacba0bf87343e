// The styled list: which level's record a cell takes, selected rows, fonts,
// the pixels it draws, Ctrl+C onto the clipboard, and records that live and
// die with their rows and columns.
#include "list_ctrl_styled.h"

#include "support/qt_support.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

namespace {

const QColor kRowText(200, 0, 0), kRowBack(255, 240, 200);
const QColor kCellText(0, 120, 0), kCellBack(220, 255, 220);
const QColor kColText(0, 0, 160), kColBack(230, 230, 255);

struct List : CListCtrlStyled {
    List()
    {
        InsertColumn(0, "Field", kLeft, 100);
        InsertColumn(1, "Value", kLeft, 200);
        const char *rows[][2] = {{"Serial", "01 02 03"}, {"Valid to", "2027-01-01 00:00:00"}, {"Issuer", "CN=Test CA"}};
        for (auto &r : rows) SetItemText(InsertItem(topLevelItemCount(), r[0]), 1, r[1]);
        resize(320, 120);
    }
};

ListStyle Style(uint32_t flags, QColor text, QColor back) { return {flags, text, back}; }

TEST(StyledList, TheMostSpecificAllowedLevelGivesEachColour)
{
    constexpr uint32_t T = ListStyle::kTextColour, B = ListStyle::kBackgroundColour;
    struct Case {
        const char *name;
        uint32_t cell, row, column;  // 0: no record at that level
        QColor text;                 // invalid: the list's own colour
    } cases[] = {
        {"row only", 0, T, 0, kRowText},
        {"cell before row", T, T, T, kCellText},
        {"row before column", 0, T, T, kRowText},
        {"column alone", 0, 0, T, kColText},
        {"cell forbids the row", ListStyle::kNoRow, T, 0, QColor()},
        {"cell forbids the row, column stays", ListStyle::kNoRow, T, T, kColText},
        {"cell forbids the column", ListStyle::kNoColumn, 0, T, QColor()},
        {"row forbids the column", 0, ListStyle::kNoColumn | B, T, QColor()},
        {"column forbids the row", 0, T, ListStyle::kNoRow | T, kColText},
        {"colour without its flag is not used", B, B, B, QColor()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        List list;
        if (c.cell) list.SetCellStyle(1, 1, Style(c.cell, kCellText, kCellBack));
        if (c.row) list.SetRowStyle(1, Style(c.row, kRowText, kRowBack));
        if (c.column) list.SetColumnStyle(1, Style(c.column, kColText, kColBack));
        const QColor expected = c.text.isValid() ? c.text : list.palette().color(QPalette::Text);
        EXPECT_EQ(list.CellStyle(1, 1, false).text, expected);
        // Rows without records keep the list's colours.
        EXPECT_EQ(list.CellStyle(0, 0, false).text, list.palette().color(QPalette::Text));
    }
}

TEST(StyledList, RowColoursDrawEveryCellAndSelectionColoursWhileSelected)
{
    List list;
    list.SetItemTxtColor(1, kRowText, false);
    list.SetItemBgColor(1, kRowBack, false);
    // Colours stored without their flags are not used yet.
    EXPECT_EQ(list.CellStyle(1, 0, false).background, list.palette().color(QPalette::Base));
    list.SetItemStyle(1, ListStyle::kTextColour | ListStyle::kBackgroundColour | ListStyle::kUnderline, true);
    for (int column = 0; column < 2; ++column) {
        const CellLook look = list.CellStyle(1, column, false);
        EXPECT_EQ(look.text, kRowText);
        EXPECT_EQ(look.background, kRowBack);
        ASSERT_TRUE(look.font);
        EXPECT_TRUE(look.font->underline());
        EXPECT_FALSE(look.font->bold());
        // Selected without a selected-state record: the selection colours,
        // and the row's font still.
        const CellLook selected = list.CellStyle(1, column, true);
        EXPECT_EQ(selected.text, list.palette().color(QPalette::HighlightedText));
        EXPECT_EQ(selected.background, list.palette().color(QPalette::Highlight));
        ASSERT_TRUE(selected.font);
        EXPECT_TRUE(selected.font->underline());
    }
    EXPECT_FALSE(list.CellStyle(0, 0, false).font);

    // The pixels: the styled row's background fills both its cells.
    list.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
    QImage picture = list.grab().toImage();
    const QRect row1 = list.visualItemRect(list.topLevelItem(1));
    const QPoint origin = list.viewport()->mapTo(&list, QPoint(0, 0));
    EXPECT_EQ(picture.pixelColor(origin + QPoint(2, row1.center().y())), kRowBack);
    EXPECT_EQ(picture.pixelColor(origin + QPoint(150, row1.center().y())), kRowBack);
    kesta_test::save_screenshot(&list);

    // Selected: the highlight colour, no style's own highlight over it; with
    // a selected-state record, its colours.
    list.topLevelItem(1)->setSelected(true);
    picture = list.grab().toImage();
    EXPECT_EQ(picture.pixelColor(origin + QPoint(150, row1.center().y())), list.palette().color(QPalette::Highlight));
    list.SetRowStyle(1, Style(ListStyle::kBackgroundColour | ListStyle::kBold, QColor(), kCellBack), true);
    picture = list.grab().toImage();
    EXPECT_EQ(picture.pixelColor(origin + QPoint(150, row1.center().y())), kCellBack);
    const CellLook selected = list.CellStyle(1, 1, true);
    ASSERT_TRUE(selected.font);
    EXPECT_TRUE(selected.font->bold());
    EXPECT_FALSE(selected.font->underline());  // its own font marks, not the normal record's
    kesta_test::save_screenshot(&list, "selected");
}

TEST(StyledList, FontMarksOfSeveralLevelsMerge)
{
    List list;
    list.SetColumnStyle(1, Style(ListStyle::kBold, {}, {}));
    list.SetRowStyle(2, Style(ListStyle::kItalic, {}, {}));
    list.SetCellStyle(2, 1, Style(ListStyle::kStrikeOut, {}, {}));
    const CellLook merged = list.CellStyle(2, 1, false);
    ASSERT_TRUE(merged.font);
    EXPECT_TRUE(merged.font->bold());
    EXPECT_TRUE(merged.font->italic());
    EXPECT_TRUE(merged.font->strikeOut());
    EXPECT_FALSE(merged.font->underline());
    EXPECT_EQ(merged.font->family(), list.font().family());
    // Column 0 of the same row: the row's only.
    const CellLook row = list.CellStyle(2, 0, false);
    ASSERT_TRUE(row.font);
    EXPECT_FALSE(row.font->bold());
    EXPECT_TRUE(row.font->italic());
}

TEST(StyledList, CtrlCCopiesTheValueOfTheFirstSelectedRow)
{
    List list;
    list.setSelectionMode(QAbstractItemView::MultiSelection);
    list.show();
    QClipboard *clipboard = QGuiApplication::clipboard();
    clipboard->setText("before");

    // Nothing selected: the clipboard keeps what it had.
    QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), "before");

    list.topLevelItem(1)->setSelected(true);
    QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), "2027-01-01 00:00:00");

    list.topLevelItem(2)->setSelected(true);
    list.topLevelItem(0)->setSelected(true);
    QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), "01 02 03");

    // Non-Latin text arrives whole; C without Ctrl copies nothing.
    list.SetItemText(0, 1, "测试证书 CA");
    QTest::keyClick(&list, Qt::Key_C);
    EXPECT_EQ(clipboard->text(), "01 02 03");
    QTest::keyClick(&list, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(clipboard->text(), "测试证书 CA");
}

TEST(StyledList, RecordsLiveWithTheirRowsAndColumns)
{
    List list;
    list.SetCellStyle(0, 1, Style(ListStyle::kTextColour, kCellText, {}));
    // A column inserted before the value column: the cell's record moves with
    // its column; the new column's cells have none.
    EXPECT_EQ(list.InsertColumn(1, "Note", CListCtrlStyled::kRight, 50), 1);
    ASSERT_EQ(list.columnCount(), 3);
    EXPECT_EQ(list.GetItemText(0, 2), "01 02 03");
    EXPECT_EQ(list.CellStyle(0, 2, false).text, kCellText);
    EXPECT_EQ(list.CellStyle(0, 1, false).text, list.palette().color(QPalette::Text));

    // Item data stays with its row; deleting a row takes its records.
    int row = list.InsertItem(1, "Subject", QVariant(42));
    EXPECT_EQ(list.GetItemData(row), QVariant(42));
    list.SetItemStyle(row, ListStyle::kBold, false);
    EXPECT_TRUE(list.DeleteItem(row));
    EXPECT_FALSE(list.DeleteItem(99));
    EXPECT_EQ(list.GetItemText(1, 0), "Valid to");
    EXPECT_FALSE(list.CellStyle(1, 0, false).font);

    // Deleting everything and filling again gives rows without styles.
    list.SetItemStyle(0, ListStyle::kBold | ListStyle::kTextColour, false);
    list.DeleteAllItems();
    EXPECT_EQ(list.topLevelItemCount(), 0);
    list.InsertItem(0, "Serial");
    EXPECT_FALSE(list.CellStyle(0, 0, false).font);
    EXPECT_EQ(list.CellStyle(0, 0, false).text, list.palette().color(QPalette::Text));
}

}  // namespace
