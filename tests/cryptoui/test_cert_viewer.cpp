// The certificate viewer's shell over rows made by hand: the filter's six
// entries, the rows in build order with the icon of their highest category
// bit, the detail of the selected row through any filter, and a dialog that
// stays empty without its bitmaps.
#include "cert_viewer.h"
#include "resources.h"
#include "ui_text.h"
#include "user_script.h"

#include <QComboBox>
#include <QHeaderView>
#include <QMouseEvent>
#include <QTextDocument>
#include <QPlainTextEdit>
#include <QTreeWidget>

namespace {

using namespace kesta::ui;
using uitest::text_1033;

// Each test runs with the English (1033) resource module loaded. The ASSERT in SetUp keeps the
// test body from running when the module fails to load, because the filter texts, headings and row
// icons all come from it.
class Viewer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(LoadResourceModule(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc")); }
    void TearDown() override { UnloadResourceModule(); }

    // A version 3 certificate's rows: two base fields, a critical and a
    // non-critical extension, a private extension, a thumbprint.
    static CertFieldRows sample()
    {
        CertFieldRows rows;
        // After the rows come the error flag, the category bits, the name, the one-line value and
        // the detail. Only Key usage is built with flag 1; FilterIconsAndDetail expects its detail
        // to start with the failure notice 147 and a colon.
        AppendFieldRow(rows, 0, kFieldBase, u"Version", u"V3", u"V3");
        AppendFieldRow(rows, 0, kFieldBase, u"Serial number", u"01 02", u"01 02 ");
        // Two category bits are set on this row, so its icon must come from the higher one (116)
        // rather than from the extension bit alone (115).
        AppendFieldRow(rows, 0, kFieldExtension | kFieldCritical, u"Basic constraints", u"CA", u"Subject type=CA");
        // The value is empty, so only the detail "03 02" carries this row's content, and the
        // viewer shows it after the notice.
        AppendFieldRow(rows, 1, kFieldExtension, u"Key usage", u"", u"03 02");
        // Extension plus private bits: the private bitmap 118 wins. Filter 2 lists this row, and
        // so does filter 4.
        AppendFieldRow(rows, 0, kFieldExtension | kFieldPrivate, u"Private", u"x", u"private detail");
        // The detail holds a CRLF, which the detail pane later shows as a single LF ("AB CD\nEF").
        AppendFieldRow(rows, 0, kFieldProperty, u"Thumbprint", u"AB CD", u"AB CD\r\nEF");
        return rows;
    }

    // Collects column 0 of every top-level item in list order. Tests compare these vectors with
    // the order the rows were built in, so any sorting in the viewer would break them.
    static std::vector<std::string> names(QTreeWidget *list)
    {
        std::vector<std::string> out;
        for (int i = 0; i < list->topLevelItemCount(); ++i) out.push_back(list->topLevelItem(i)->text(0).toStdString());
        return out;
    }

    static QImage bitmap(int id) { return QImage(QString::fromStdString(ResourceBitmapPath(id))).convertToFormat(QImage::Format_RGB32); }
};

TEST_F(Viewer, FilterIconsAndDetail)
{
    CertViewerDialog dialog(nullptr, sample());
    dialog.show();
    // The filter, list and detail pane are found by their object names "1018", "1019" and "1020";
    // every test in this file relies on these names.
    auto *filter = dialog.findChild<QComboBox *>("1018");
    auto *list = dialog.findChild<QTreeWidget *>("1019");
    auto *detail = dialog.findChild<QPlainTextEdit *>("1020");

    ASSERT_EQ(filter->count(), 6);
    // The resource ids of the six filter texts, in entry order; entry 4 uses 368, out of numeric
    // sequence.
    const int filter_texts[] = {139, 140, 141, 142, 368, 143};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(filter->itemText(i).toStdString(), text_1033(filter_texts[i])) << i;
    // The viewer opens on entry 0, which lists every row.
    EXPECT_EQ(filter->currentIndex(), 0);
    EXPECT_EQ(list->headerItem()->text(0).toStdString(), text_1033(144));
    EXPECT_EQ(list->headerItem()->text(1).toStdString(), text_1033(145));
    EXPECT_EQ(list->columnWidth(0), 140);

    // All rows in build order, each with the bitmap of its highest bit.
    const std::vector<std::string> all = {"Version", "Serial number", "Basic constraints", "Key usage", "Private",
                                          "Thumbprint"};
    EXPECT_EQ(names(list), all);
    // Expected bitmap per row, by highest category bit: base 114, extension 115, critical 116,
    // property 117, private 118.
    const int bitmaps[] = {114, 114, 116, 115, 118, 117};
    for (int i = 0; i < 6; ++i) {
        QImage icon = list->topLevelItem(i)->icon(0).pixmap(22, 15).toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(icon, bitmap(bitmaps[i])) << all[size_t(i)];
    }
    // Column 1 shows the value ("01 02"), not the detail with its trailing space.
    EXPECT_EQ(list->topLevelItem(1)->text(1), "01 02");
    kesta_test::save_screenshot(&dialog, "all");

    // Entry to rows shown: 1 is base only, 2 is every row with the extension bit, 3 critical, 4
    // private, 5 property. Entry 0 comes last so the list ends with all rows again.
    const std::pair<int, std::vector<std::string>> filters[] = {
        {1, {"Version", "Serial number"}},
        {2, {"Basic constraints", "Key usage", "Private"}},
        {3, {"Basic constraints"}},
        {4, {"Private"}},
        {5, {"Thumbprint"}},
        {0, all},
    };
    for (const auto &[entry, shown] : filters) {
        filter->setCurrentIndex(entry);
        EXPECT_EQ(names(list), shown) << entry;
    }

    // The detail follows the selected row's index in the vector, also
    // through a filter; the failed row begins with the notice.
    filter->setCurrentIndex(2);
    // Under filter 2, list position 1 is Key usage, which is index 3 in the rows. The detail must
    // come from the row index stored in the item, not from its place in the filtered list.
    list->setCurrentItem(list->topLevelItem(1));
    EXPECT_EQ(detail->toPlainText().toStdString(), text_1033(147) + ":\n03 02");
    kesta_test::save_screenshot(&dialog, "extensions");
    // Filter 5 lists only Thumbprint, so the selected Key usage row disappears from the list.
    filter->setCurrentIndex(5);
    EXPECT_EQ(detail->toPlainText().toStdString(), text_1033(147) + ":\n03 02");  // the filter leaves it
    // Thumbprint is now item 0; its CRLF detail appears with a single LF.
    list->setCurrentItem(list->topLevelItem(0));
    EXPECT_EQ(detail->toPlainText(), "AB CD\nEF");
    // With nothing selected the pane is emptied rather than keeping the last detail.
    list->clearSelection();
    EXPECT_EQ(detail->toPlainText(), "");
}

TEST_F(Viewer, CellsOnOneLineWithTheWholeTextAsToolTip)
{
    // Ten names a line each, a name of 300 characters, a name in HTML.
    std::u16string names;
    // Ten CRLF-terminated lines "DNS Name=n0.example" through "n9.example", each ending in "\r\n".
    for (int i = 0; i < 10; ++i) names += u"DNS Name=n" + std::u16string(1, char16_t(u'0' + i)) + u".example\r\n";
    // 300 characters, longer than the 256 the cell keeps before the ellipsis.
    std::u16string long_name(300, u'x');
    CertFieldRows rows;
    AppendFieldRow(rows, 0, kFieldBase, u"Version", u"V3", u"V3");
    AppendFieldRow(rows, 0, kFieldExtension, u"Subject Alternative Name", names, names);
    AppendFieldRow(rows, 0, kFieldBase, u"Subject", long_name, long_name);
    AppendFieldRow(rows, 0, kFieldBase, u"Issuer", u"<b>Bold</b> CA", u"<b>Bold</b> CA");
    AppendFieldRow(rows, 0, kFieldProperty, u"Thumbprint", u"AB CD\r\n", u"AB CD");
    CertViewerDialog dialog(nullptr, rows);
    dialog.show();
    auto *list = dialog.findChild<QTreeWidget *>("1019");
    ASSERT_EQ(list->topLevelItemCount(), 5);
    const int height = list->visualItemRect(list->topLevelItem(0)).height();
    const QString ellipsis(QChar(0x2026));
    struct Shown {
        int row;
        QString cell;
    };
    // A multi-line value keeps its first line plus U+2026; the long one keeps 256 x's plus U+2026;
    // the HTML one keeps its tags as plain characters.
    const Shown cells[] = {
        {1, "DNS Name=n0.example" + ellipsis},
        {2, QString(256, 'x') + ellipsis},
        {3, "<b>Bold</b> CA"},
        {4, "AB CD"},  // a value ending with its only line break is whole
    };
    for (const Shown &c : cells) {
        QTreeWidgetItem *item = list->topLevelItem(c.row);
        EXPECT_EQ(item->text(1), c.cell) << c.row;
        EXPECT_EQ(list->visualItemRect(item).height(), height) << c.row;
        // The tool tip shows the whole value literally (Qt guesses rich text).
        QTextDocument tip;
        // The tool tip is read back as HTML. If the viewer did not escape the value, "<b>Bold</b>"
        // would lose its tags here and the comparison would fail.
        tip.setHtml(item->toolTip(1));
        // Row indexes match item indexes because filter entry 0 lists every row in build order.
        // The value is trimmed and its CRLFs turned to LF to match the tool tip's plain text.
        QString whole = QString::fromStdU16String(rows[size_t(c.row)].value).trimmed();
        whole.replace("\r\n", "\n");
        // Line and paragraph separators are folded to '\n' so a tool tip broken with <br> or
        // paragraphs compares line for line with the value.
        EXPECT_EQ(tip.toPlainText().replace(QChar::LineSeparator, '\n').replace(QChar::ParagraphSeparator, '\n').trimmed(),
                  whole)
            << c.row;
    }
    kesta_test::save_screenshot(&dialog, "one_line");
}

TEST_F(Viewer, ColumnsKeepTheirWidthsAndCanBeResized)
{
    CertViewerDialog dialog(nullptr, sample());
    dialog.show();
    auto *list = dialog.findChild<QTreeWidget *>("1019");
    QHeaderView *header = list->header();
    const int widths[] = {140, 187};
    const int headings[] = {144, 145};
    for (int column = 0; column < 2; ++column) {
        // Both columns must be Interactive so the user can drag their borders; each heading's tool
        // tip repeats the heading text.
        EXPECT_EQ(header->sectionResizeMode(column), QHeaderView::Interactive) << column;
        QTextDocument tip;
        tip.setHtml(list->headerItem()->toolTip(column));
        EXPECT_EQ(tip.toPlainText().toStdString(), text_1033(headings[column])) << column;
    }
    EXPECT_EQ(list->columnWidth(0), widths[0]);
    // The user drags the border between the columns 60 pixels to the right.
    int border = header->sectionViewportPosition(0) + header->sectionSize(0) - 1;
    QPoint from(border, header->height() / 2);
    QTest::mousePress(header->viewport(), Qt::LeftButton, {}, from);
    // The move is built by hand with the left button in its buttons state, so the header treats it
    // as a drag of the border started by the press.
    QMouseEvent move(QEvent::MouseMove, QPointF(from + QPoint(60, 0)), header->viewport()->mapToGlobal(QPointF(from + QPoint(60, 0))),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(header->viewport(), &move);
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, {}, from + QPoint(60, 0));
    // The release at +60 leaves column 0 exactly 60 pixels wider: 140 + 60 = 200.
    EXPECT_EQ(list->columnWidth(0), widths[0] + 60);
    kesta_test::save_screenshot(&dialog, "resized");
}

TEST_F(Viewer, ClosesWithOkAndCancel)
{
    // "1" and "2" are the object names of the OK and Cancel buttons; exec must return Accepted for
    // the first and Rejected for the second.
    for (const char *button : {"1", "2"}) {
        CertViewerDialog dialog(nullptr, sample());
        uitest::UserScript user;
        // The step returns false until the dialog is the active modal widget, then clicks. It is
        // started before exec so it can act once exec's event loop shows the dialog.
        user.add([&] {
            if (QApplication::activeModalWidget() != &dialog) return false;
            QTest::mouseClick(dialog.findChild<QPushButton *>(button), Qt::LeftButton);
            return true;
        });
        user.start();
        EXPECT_EQ(dialog.exec(), button[0] == '1' ? QDialog::Accepted : QDialog::Rejected);
    }
}

TEST_F(Viewer, EmptyWithoutBitmaps)
{
    // Unloading before construction leaves the dialog without its bitmaps.
    UnloadResourceModule();
    CertViewerDialog dialog(nullptr, sample());
    // Without the resources no filter entry and no list item is made, yet Rows() still holds all
    // six rows given to the constructor.
    EXPECT_EQ(dialog.findChild<QComboBox *>("1018")->count(), 0);
    EXPECT_EQ(dialog.findChild<QTreeWidget *>("1019")->topLevelItemCount(), 0);
    EXPECT_EQ(dialog.Rows().size(), 6u);
    // Showing the empty dialog must still work, and its picture is grabbed.
    dialog.show();
    kesta_test::save_screenshot(&dialog);
}

}  // namespace
