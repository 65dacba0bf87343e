// The widget-test support itself: the offscreen application exists, a window
// can be shown and its picture lands in the build's screenshot folder; the
// scripted user's waits are bounded and it chooses files as typed.
#include "support/qt_support.h"

#include "support/peer.h"
#include "support/user_script.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QTest>

TEST(QtSupport, ShownWindowIsSavedAsPng)
{
    ASSERT_NE(qobject_cast<QApplication *>(QCoreApplication::instance()), nullptr);
    EXPECT_EQ(QGuiApplication::platformName(), "offscreen");
    QLabel label("KESTA screenshot check");
    label.resize(240, 60);
    label.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&label));
    std::string path = kesta_test::save_screenshot(&label);
    ASSERT_FALSE(path.empty());
    EXPECT_NE(path.find("/screenshots/QtSupport.ShownWindowIsSavedAsPng.png"), std::string::npos);
    QImage image(QString::fromStdString(path));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), label.size() * label.devicePixelRatio());
}

// A step whose window never comes fails the test within its bound, naming
// the window open then, and closes that window so that the code which
// opened it returns. A box of Yes and No (Qt's own question whether to
// replace a file) is not the box that a step pressing OK waits for.
TEST(UserScript, AStepThatCannotActFailsInItsBoundAndClosesTheModal)
{
    QMessageBox box(QMessageBox::Question, "Save", "x.cer already exists.", QMessageBox::Yes | QMessageBox::No);
    bool pressed = false;
    uitest::UserScript user(300);
    user.add([&] {
        QMessageBox *ok = uitest::message_box();
        if (!ok) return false;
        QTest::mouseClick(ok->button(QMessageBox::Ok), Qt::LeftButton);
        pressed = true;
        return true;
    });
    user.start();
    EXPECT_NONFATAL_FAILURE(box.exec(), "found no window to act on within 300 ms; modal window: QMessageBox");
    EXPECT_FALSE(pressed);
    EXPECT_FALSE(user.done());
    EXPECT_FALSE(box.isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

// Once a file dialog is up its file name field holds the focus, and the
// path the user types there is the one chosen, in a folder that exists or
// one that does not, whatever name the dialog proposed.
TEST(UserScript, FileDialogChoosesThePathTypedIntoItsFocusedNameField)
{
    const QString folder = QString::fromStdString(kesta_test::temp_dir());
    const struct {
        const char *what;
        QString path;
    } cases[] = {{"existing_folder", folder + "/chosen.cer"}, {"missing_folder", folder + "/no/such/folder/x.cer"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QFileDialog dialog(nullptr, QString(), folder);
        dialog.setObjectName("save");
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        dialog.setFileMode(QFileDialog::AnyFile);
        dialog.selectFile("proposed.cer");
        QString proposed;
        uitest::UserScript user;
        user.add([&] {
            QFileDialog *d = uitest::file_dialog("save");
            if (!d) return false;
            proposed = d->selectedFiles().value(0);
            kesta_test::save_screenshot(d, c.what);
            uitest::choose_file(d, c.path);
            return true;
        });
        user.start();
        EXPECT_EQ(dialog.exec(), QDialog::Accepted);
        EXPECT_TRUE(user.done());
        EXPECT_EQ(proposed, folder + "/proposed.cer");
        EXPECT_EQ(dialog.selectedFiles(), QStringList{c.path});
    }
}
