/*
 * Saves widget screenshots named after the running gtest test, and reads entries of Qt's
 * translation files through the lconvert and xmllint tools.
 */
#include "support/qt_support.h"

#include "support/peer.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLibraryInfo>
#include <QPixmap>
#include <QWidget>

namespace kesta_test {

std::string save_screenshot(QWidget *widget, const std::string &suffix)
{
    if (!widget) return {};
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Outside a running test the name falls back to "screenshot"; a parameterised name such as
    // Suite/0.Case becomes Suite_0.Case.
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

std::string qt_translations_dir() { return QLibraryInfo::path(QLibraryInfo::TranslationsPath).toStdString(); }

std::string qt_translation(const std::string &qm, const std::string &context, const std::string &source)
{
    static int count = 0;
    // lconvert turns the binary .qm into an XML .ts file that xmllint can query; the counter gives
    // each call a file of its own.
    const std::string ts = temp_dir() + "/qt_translation" + std::to_string(++count) + ".ts";
    const std::string lconvert = QLibraryInfo::path(QLibraryInfo::BinariesPath).toStdString() + "/lconvert";
    run_ok({lconvert, "-i", qm, "-o", ts});
    // The texts go into the expression as XPath literals: none of them holds a quote.
    std::string out;
    // The exit status is not checked here; an entry that does not exist yields an empty string
    // from string().
    run({"xmllint", "--xpath",
         "string(//context[name='" + context + "']/message[source='" + source + "']/translation)", ts},
        &out);
    // A trailing newline, if present, is removed so the result is the translation text alone.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

}  // namespace kesta_test
