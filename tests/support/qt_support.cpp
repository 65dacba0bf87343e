#include "support/qt_support.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace kesta_test {

std::string save_screenshot(QWidget *widget, const std::string &suffix)
{
    if (!widget) return {};
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "screenshot";
    for (char &c : name)
        if (c == '/') c = '_';  // parameterised tests carry slashes
    if (!suffix.empty()) name += "-" + suffix;
    QString folder = QString::fromUtf8(KESTA_BINARY_DIR "/screenshots");
    if (!QDir().mkpath(folder)) return {};
    QString path = folder + "/" + QString::fromStdString(name) + ".png";
    if (!widget->grab().save(path, "PNG")) return {};
    return path.toStdString();
}

}  // namespace kesta_test
