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

// The largest skin package read, and the largest size a compressed entry
// may claim once unpacked: a package is small, anything bigger is refused.
inline constexpr qint64 kSkinMaxBytes = 32 * 1024 * 1024;
inline constexpr quint32 kSkinMaxEntryBytes = 16 * 1024 * 1024;

// Checks a binary resource package before Qt reads it, since Qt trusts every
// offset and size the file holds: the magic "qres", a known version (1-3),
// a header inside the file, and every node reachable from the root (each
// once) with its name, its children and its data inside the file; entries
// are stored or zlib-compressed with a bounded unpacked size. False with the
// reason in why (when given) otherwise.
bool CheckSkinPackage(const QByteArray &package, std::string *why = nullptr);

// Reads the package at path (at most kSkinMaxBytes), checks it, registers it
// from memory (replacing a skin loaded before) and applies its theme to app;
// false (and the look unchanged) when the package or its theme cannot be
// read, with a log line saying why.
bool LoadSkin(const std::string &path, QApplication &app);
// The skin's resource root once loaded.
inline constexpr const char *kSkinRoot = "/KestaBlueSkin";

#endif
