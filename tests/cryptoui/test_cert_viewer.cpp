// The certificate viewer's shell over rows made by hand: the filter's six
// entries, the rows in build order with the icon of their highest category
// bit, the detail of the selected row through any filter, and a dialog that
// stays empty without its bitmaps.
#include "cert_viewer.h"
#include "resources.h"
#include "ui_text.h"
#include "user_script.h"

#include <QComboBox>
#include <QPlainTextEdit>
#include <QTreeWidget>

namespace {

using namespace kesta::ui;
using uitest::text_1033;

class Viewer : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(LoadResourceModule(KESTA_UI_RES_DIR "/kesta_crypto_ui_res_1033.rcc")); }
    void TearDown() override { UnloadResourceModule(); }

    // A version 3 certificate's rows: two base fields, a critical and a
    // non-critical extension, a private extension, a thumbprint.
    static CertFieldRows sample()
    {
        CertFieldRows rows;
        AppendFieldRow(rows, 0, kFieldBase, u"Version", u"V3", u"V3");
        AppendFieldRow(rows, 0, kFieldBase, u"Serial number", u"01 02", u"01 02 ");
        AppendFieldRow(rows, 0, kFieldExtension | kFieldCritical, u"Basic constraints", u"CA", u"Subject type=CA");
        AppendFieldRow(rows, 1, kFieldExtension, u"Key usage", u"", u"03 02");
        AppendFieldRow(rows, 0, kFieldExtension | kFieldPrivate, u"Private", u"x", u"private detail");
        AppendFieldRow(rows, 0, kFieldProperty, u"Thumbprint", u"AB CD", u"AB CD\r\nEF");
        return rows;
    }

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
    auto *filter = dialog.findChild<QComboBox *>("1018");
    auto *list = dialog.findChild<QTreeWidget *>("1019");
    auto *detail = dialog.findChild<QPlainTextEdit *>("1020");

    ASSERT_EQ(filter->count(), 6);
    const int filter_texts[] = {139, 140, 141, 142, 368, 143};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(filter->itemText(i).toStdString(), text_1033(filter_texts[i])) << i;
    EXPECT_EQ(filter->currentIndex(), 0);
    EXPECT_EQ(list->headerItem()->text(0).toStdString(), text_1033(144));
    EXPECT_EQ(list->headerItem()->text(1).toStdString(), text_1033(145));
    EXPECT_EQ(list->columnWidth(0), 140);

    // All rows in build order, each with the bitmap of its highest bit.
    const std::vector<std::string> all = {"Version", "Serial number", "Basic constraints", "Key usage", "Private",
                                          "Thumbprint"};
    EXPECT_EQ(names(list), all);
    const int bitmaps[] = {114, 114, 116, 115, 118, 117};
    for (int i = 0; i < 6; ++i) {
        QImage icon = list->topLevelItem(i)->icon(0).pixmap(22, 15).toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(icon, bitmap(bitmaps[i])) << all[size_t(i)];
    }
    EXPECT_EQ(list->topLevelItem(1)->text(1), "01 02");
    kesta_test::save_screenshot(&dialog, "all");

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
    list->setCurrentItem(list->topLevelItem(1));
    EXPECT_EQ(detail->toPlainText().toStdString(), text_1033(147) + ":\n03 02");
    kesta_test::save_screenshot(&dialog, "extensions");
    filter->setCurrentIndex(5);
    EXPECT_EQ(detail->toPlainText().toStdString(), text_1033(147) + ":\n03 02");  // the filter leaves it
    list->setCurrentItem(list->topLevelItem(0));
    EXPECT_EQ(detail->toPlainText(), "AB CD\nEF");
    list->clearSelection();
    EXPECT_EQ(detail->toPlainText(), "");
}

TEST_F(Viewer, ClosesWithOkAndCancel)
{
    for (const char *button : {"1", "2"}) {
        CertViewerDialog dialog(nullptr, sample());
        uitest::UserScript user;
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
    UnloadResourceModule();
    CertViewerDialog dialog(nullptr, sample());
    EXPECT_EQ(dialog.findChild<QComboBox *>("1018")->count(), 0);
    EXPECT_EQ(dialog.findChild<QTreeWidget *>("1019")->topLevelItemCount(), 0);
    EXPECT_EQ(dialog.Rows().size(), 6u);
    dialog.show();
    kesta_test::save_screenshot(&dialog);
}

}  // namespace
