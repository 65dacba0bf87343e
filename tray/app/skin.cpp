/*
 * Loads a skin package into Qt's resource system and turns its theme text into the application's
 * look. LoadSkin reads the package and checks it in memory, registers those same bytes under
 * kSkinRoot, then parses THEME_INI with SkinTheme::Parse and applies Palette, Font and StyleSheet
 * to the application. SkinTheme keeps sections and entries in file order, exactly as written;
 * Value finds an entry, and Colour and Font build on it, so a missing or malformed entry gives an
 * invalid colour or the fallback font rather than an error. RegisteredSkin's buffer is the one
 * piece of shared state: it must outlive the registration and is unregistered before another skin
 * takes its place.
 */
#include "skin.h"

#include <QApplication>
#include <QFile>
#include <QResource>

#include <kesta/log.h>
#include <kesta/resource_package.h>

namespace {

// The skin registered now and the bytes Qt reads it from (kept while registered).
QByteArray &RegisteredSkin()
{
    // The registered resource points into this buffer, so it must stay unchanged while registered;
    // an empty buffer means no skin is registered.
    static QByteArray data;
    return data;
}

} // namespace

SkinTheme SkinTheme::Parse(const QByteArray &text)
{
    SkinTheme theme;
    // For example, "[Button.PushButton]" opens a section and a following "TextColor = 0, 0, 0"
    // adds the entry ("TextColor", "0, 0, 0") to it; a trailing '\r' is removed by trimmed().
    for (QByteArray line : text.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty()) continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            // Only the outer brackets are stripped, so "[ A ]" names the section " A ". A repeated
            // header opens a second section with the same name rather than merging.
            theme.sections_.push_back({QString::fromLatin1(line.mid(1, line.size() - 2)), {}});
            continue;
        }
        const int equals = line.indexOf('=');
        // indexOf gives -1 without '=' and 0 for an empty key, and both lines are skipped, as is
        // any key line before the first header. Repeated keys are all kept.
        if (equals <= 0 || theme.sections_.empty()) continue;
        theme.sections_.back().entries.emplace_back(QString::fromLatin1(line.left(equals).trimmed()),
                                                    QString::fromLatin1(line.mid(equals + 1).trimmed()));
    }
    return theme;
}

QString SkinTheme::Value(const QString &section, const QString &key) const
{
    // Sections sharing a name are searched in order, so a key missing from the first one can still
    // come from a later one.
    for (const SkinSection &s : sections_) {
        if (s.name != section) continue;
        for (const auto &[k, v] : s.entries)
            if (k == key) return v;
    }
    return {};
}

QColor SkinTheme::Colour(const QString &section, const QString &key) const
{
    QString value = Value(section, key);
    // Commas become spaces so both forms split into three parts: "12,34,56" becomes "12 34 56" and
    // gives QColor(12, 34, 56). "300 0 0", two numbers or an absent value give an invalid colour.
    value.replace(u',', u' ');
    const QStringList parts = value.split(u' ', Qt::SkipEmptyParts);
    if (parts.size() != 3) return {};
    int rgb[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        rgb[i] = parts[i].toInt(&ok);
        if (!ok || rgb[i] < 0 || rgb[i] > 255) return {};
    }
    return QColor(rgb[0], rgb[1], rgb[2]);
}

QFont SkinTheme::Font(const QString &section, const QString &key, const QFont &fallback) const
{
    // "Sans, 9" splits into "Sans" and " 9" and gives a 9-point Sans font; "Sans" alone, a zero
    // size or an empty face return fallback unchanged.
    const QStringList parts = Value(section, key).split(u',');
    if (parts.size() != 2) return fallback;
    bool ok = false;
    const int points = parts[1].trimmed().toInt(&ok);
    if (!ok || points <= 0 || parts[0].trimmed().isEmpty()) return fallback;
    QFont font = fallback;
    // The fallback's family stays second in the list, so a face that is not installed falls back
    // to it.
    font.setFamilies({parts[0].trimmed(), fallback.family()});
    font.setPointSize(points);
    return font;
}

QPalette SkinTheme::Palette(const QPalette &base) const
{
    QPalette palette = base;
    const QString m = QStringLiteral("SysMetrics");
    // Some keys feed two roles (BtnFace gives Window and Button, BtnShadow gives Mid and Dark); a
    // key absent or malformed leaves the base colour of its role.
    const struct {
        const char *key;
        QPalette::ColorRole role;
    } roles[] = {
        {"Window", QPalette::Base},          {"BtnFace", QPalette::Window},
        {"BtnFace", QPalette::Button},       {"Highlight", QPalette::Highlight},
        {"HighlightText", QPalette::HighlightedText}, {"BtnHighlight", QPalette::Light},
        {"Light3d", QPalette::Midlight},     {"BtnShadow", QPalette::Mid},
        {"BtnShadow", QPalette::Dark},       {"DkShadow3d", QPalette::Shadow},
        {"MenuHilight", QPalette::AlternateBase}, {"GrayText", QPalette::PlaceholderText},
    };
    for (const auto &entry : roles) {
        const QColor colour = Colour(m, QString::fromLatin1(entry.key));
        if (colour.isValid()) palette.setColor(entry.role, colour);
    }
    // GrayText also colours text of the Disabled group only; the loop above already set it as
    // PlaceholderText for every group.
    const QColor gray = Colour(m, QStringLiteral("GrayText"));
    if (gray.isValid()) {
        palette.setColor(QPalette::Disabled, QPalette::Text, gray);
        palette.setColor(QPalette::Disabled, QPalette::WindowText, gray);
        palette.setColor(QPalette::Disabled, QPalette::ButtonText, gray);
    }
    return palette;
}

QString SkinTheme::StyleSheet() const
{
    // A missing colour becomes "palette(button)", so that property takes the palette's button
    // colour; a valid one becomes "#rrggbb".
    auto rgb = [](const QColor &c) { return c.isValid() ? c.name() : QStringLiteral("palette(button)"); };
    const QString button = QStringLiteral("Button.PushButton"), tab = QStringLiteral("Tab.TabItem");
    const QString header = QStringLiteral("Header.HeaderItem");
    QString sheet;
    // The arguments fill %1, %2 and %3 in order with the border, text and fill colours; the tab
    // and header rules below follow the same order.
    sheet += QStringLiteral("QPushButton { border: 1px solid %1; border-radius: 2px; padding: 3px 10px;"
                            " color: %2; background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff,"
                            " stop:1 %3); }\n")
                 .arg(rgb(Colour(button, QStringLiteral("BorderColor"))), rgb(Colour(button, QStringLiteral("TextColor"))),
                      rgb(Colour(button, QStringLiteral("FillColor"))));
    sheet += QStringLiteral("QPushButton:pressed { background: %1; }\n")
                 .arg(rgb(Colour(QStringLiteral("SysMetrics"), QStringLiteral("MenuHilight"))));
    sheet += QStringLiteral("QTabBar::tab { border: 1px solid %1; padding: 4px 10px; color: %2; background: #ffffff; }\n"
                            "QTabBar::tab:selected { background: %3; }\n")
                 .arg(rgb(Colour(tab, QStringLiteral("BorderColor"))), rgb(Colour(tab, QStringLiteral("TextColor"))),
                      rgb(Colour(tab, QStringLiteral("FillColor"))));
    sheet += QStringLiteral("QHeaderView::section { border: 0; border-right: 1px solid %1; padding: 3px;"
                            " color: %2; background: %3; }\n")
                 .arg(rgb(Colour(header, QStringLiteral("BorderColor"))), rgb(Colour(header, QStringLiteral("TextColor"))),
                      rgb(Colour(header, QStringLiteral("FillColor"))));
    // The bar's border and background come from Progress.Bar, its chunk from Progress.Chunk.
    sheet += QStringLiteral("QProgressBar { border: 1px solid %1; background: %2; text-align: center; }\n"
                            "QProgressBar::chunk { background: %3; }\n")
                 .arg(rgb(Colour(QStringLiteral("Progress.Bar"), QStringLiteral("BorderColor"))),
                      rgb(Colour(QStringLiteral("Progress.Bar"), QStringLiteral("FillColor"))),
                      rgb(Colour(QStringLiteral("Progress.Chunk"), QStringLiteral("FillColor"))));
    return sheet;
}

bool LoadSkin(const std::string &path, QApplication &app)
{
    // An empty path returns false without a log line.
    if (path.empty()) return false;
    QString file = QString::fromStdString(path);
    // "skin.dll" becomes "skin.rcc"; the suffix test ignores case, so "SKIN.DLL" becomes
    // "SKIN.rcc".
    if (file.endsWith(QStringLiteral(".dll"), Qt::CaseInsensitive)) file = file.left(file.size() - 4) + ".rcc";
    auto refuse = [&file](const std::string &why) {
        // A missing package is an installation without skin; anything else is damage.
        const int level = why == "cannot be opened" ? KESTA_LOG_WARNING : KESTA_LOG_ERROR;
        kesta_log_write(level, ("skin package " + file.toStdString() + " refused: " + why).c_str());
        return false;
    };
    // Read once and checked in memory: Qt reads the very bytes that were checked.
    QByteArray package;
    // An empty reason means the file was read into package.
    const std::string why = kesta::ReadResourcePackage(file.toStdString(), package);
    if (!why.empty()) return refuse(why);
    std::string fault;
    if (!kesta::CheckResourcePackage(package, &fault)) return refuse(fault);

    const QString root = QString::fromLatin1(kSkinRoot);
    QByteArray &registered = RegisteredSkin();
    if (!registered.isEmpty()) {
        QResource::unregisterResource(reinterpret_cast<const uchar *>(registered.constData()), root);
        registered.clear();
    }
    // Registration reads the package's bytes in place; moving it into registered hands over that
    // buffer, so the registered pointer stays valid.
    if (!QResource::registerResource(reinterpret_cast<const uchar *>(package.constData()), root))
        return refuse("not accepted by the resource system");
    registered = std::move(package);
    // The theme is read through the resource path ":/KestaBlueSkin/THEME_INI".
    QFile themeFile(QStringLiteral(":%1/THEME_INI").arg(root));
    const SkinTheme theme = themeFile.open(QIODevice::ReadOnly) ? SkinTheme::Parse(themeFile.readAll())
                                                                 : SkinTheme();
    // A theme that is unreadable or has no section unregisters the package again and leaves
    // RegisteredSkin empty.
    if (theme.Sections().empty()) {
        QResource::unregisterResource(reinterpret_cast<const uchar *>(registered.constData()), root);
        registered.clear();
        return refuse("no theme description");
    }
    // Each setting is built over the application's current value, so entries the theme leaves out
    // keep what was there before.
    app.setPalette(theme.Palette(app.palette()));
    app.setFont(theme.Font(QStringLiteral("SysMetrics"), QStringLiteral("MsgBoxFont"), app.font()));
    app.setStyleSheet(theme.StyleSheet());
    return true;
}
