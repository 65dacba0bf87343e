// The widget-test support itself: the offscreen application exists, a window
// can be shown and its picture lands in the build's screenshot folder.
#include "support/qt_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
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
