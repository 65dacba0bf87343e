// Helpers of widget tests (kesta_test(... QT_WIDGETS)).
#pragma once

#include <string>

class QWidget;

namespace kesta_test {

// Saves widget->grab() as <build>/screenshots/<Suite>.<Test>[-<suffix>].png,
// named after the running test; returns the path, empty when it failed.
std::string save_screenshot(QWidget *widget, const std::string &suffix = {});

}  // namespace kesta_test
