// The skin engine of Orvel: opens the skin package (a Qt binary resource
// file; the Windows name "<name>.dll" of the settings stands for
// "<name>.rcc"), reads its theme description "THEME_INI" and turns it into
// the application's palette, font and style sheet. The package's files are
// then reachable as ":/KestaBlueSkin/<resource name>".
#ifndef KESTA_TRAY_SKIN_H
#define KESTA_TRAY_SKIN_H

#include <QByteArray>
#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include <string>
#include <utility>
#include <vector>

class QApplication;

struct SkinSection {
    QString name;
    std::vector<std::pair<QString, QString>> entries;  // key, value as written
};

class SkinTheme {
public:
    // Section headers in brackets, indented "key = value" lines; other lines are skipped.
    static SkinTheme Parse(const QByteArray &text);

    const std::vector<SkinSection> &Sections() const { return sections_; }
    // The first value of key (matched as written) in section; empty when absent.
    QString Value(const QString &section, const QString &key) const;
    // "r g b" or "r, g, b"; invalid colour when the value is not one.
    QColor Colour(const QString &section, const QString &key) const;
    // "Face,points"; fallback when the value is not one.
    QFont Font(const QString &section, const QString &key, const QFont &fallback) const;

    QPalette Palette(const QPalette &base) const;
    QString StyleSheet() const;

private:
    std::vector<SkinSection> sections_;
};

// Reads the package at path and checks it (kesta/resource_package.h),
// registers it from memory (replacing a skin loaded before) and applies its
// theme to app; false (and the look unchanged) when the package or its
// theme cannot be read, with a log line saying why.
bool LoadSkin(const std::string &path, QApplication &app);
// The skin's resource root once loaded.
inline constexpr const char *kSkinRoot = "/KestaBlueSkin";

#endif
