/*
 * What the suite's two window programs, Orvel and kesta_updater, do around
 * the making of their QApplication: refuse to start without a display, and
 * give Qt's own texts (the standard buttons of message boxes and dialogs)
 * the user's language. Header only: each program has one copy, and a
 * plug-in in Orvel's process (the token watcher) shares Orvel's translator
 * through the one QCoreApplication.
 */
#ifndef KESTA_QT_PROGRAM_H
#define KESTA_QT_PROGRAM_H

#include <kesta/platform.h>

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QString>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace kesta {

// Qt's platform plug-in ends the process with abort() when it finds no
// display, which looks like a crash. Before the QApplication is made: true
// when Qt has a display or was told which platform to use (QT_QPA_PLATFORM,
// or -platform on the command line, e.g. offscreen); otherwise one line on
// standard error tells the user, and the caller ends with a failure status.
inline bool RequireDisplay(const char *program, int argc, char **argv)
{
    for (const char *name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char *value = std::getenv(name);
        if (value && *value) return true;
    }
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return true;
    std::fprintf(stderr,
                 "%s: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set); "
                 "to run it without one, start it under xvfb-run\n",
                 program);
    return false;
}

// Loads Qt's translation of its own texts (Debian's qt6-translations-l10n,
// "qtbase_<language>.qm" in `folder`) for the language whose id the
// program's own texts use, replacing what an earlier call loaded. English,
// or a language without a file there, leaves Qt's English texts; that is no
// error. True when a translation is in use.
inline bool LoadQtTranslation(int32_t languageId,
                              const QString &folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath))
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) return false;
    const QString name = QStringLiteral("kesta-qt-translation");
    if (auto *earlier = app->findChild<QTranslator *>(name, Qt::FindDirectChildrenOnly)) {
        QCoreApplication::removeTranslator(earlier);
        delete earlier;
    }
    const char *language = languageId == KESTA_LANGID_ZH_CN   ? "zh_CN"
                           : languageId == KESTA_LANGID_ZH_TW ? "zh_TW"
                                                              : nullptr;
    if (!language) return false;
    auto translator = std::make_unique<QTranslator>(app);
    translator->setObjectName(name);
    if (!translator->load(QStringLiteral("qtbase_") + QLatin1String(language), folder)) return false;
    return QCoreApplication::installTranslator(translator.release());
}

}  // namespace kesta

#endif
