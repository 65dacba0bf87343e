// Helpers of widget tests (kesta_test(... QT_WIDGETS)).
#pragma once

#include <string>

class QWidget;

namespace kesta_test {

// Saves widget->grab() as <build>/screenshots/<Suite>.<Test>[-<suffix>].png,
// named after the running test; returns the path, empty when it failed.
std::string save_screenshot(QWidget *widget, const std::string &suffix = {});

// The folder of Qt's own translation files (Debian's qt6-translations-l10n).
std::string qt_translations_dir();

// What Qt's translation file `qm` says for `source` in `context` (for the
// standard buttons: context "QPlatformTheme", sources "&Yes", "OK", ...),
// read by Qt's converter lconvert and xmllint, not through the QTranslator
// the programs use. Empty when the file has no such entry.
std::string qt_translation(const std::string &qm, const std::string &context, const std::string &source);

}  // namespace kesta_test
