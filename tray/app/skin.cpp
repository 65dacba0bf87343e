#include "skin.h"

#include <QApplication>
#include <QFile>
#include <QResource>

#include <kesta/log.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

quint32 Be32(const uchar *p) { return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | p[3]; }
quint16 Be16(const uchar *p) { return quint16(p[0] << 8 | p[1]); }

// Node flags of the package format.
constexpr quint16 kNodeCompressed = 0x01, kNodeDirectory = 0x02, kNodeZstd = 0x04;

bool Fail(std::string *why, std::string text)
{
    if (why) *why = std::move(text);
    return false;
}

// The skin registered now and the bytes Qt reads it from (kept while registered).
QByteArray &RegisteredSkin()
{
    static QByteArray data;
    return data;
}

// The whole package file into package; what went wrong, empty on success.
// Only a regular file of at most kSkinMaxBytes is read (a FIFO never blocks).
std::string ReadPackage(const std::string &path, QByteArray &package)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "cannot be opened";
    struct stat st;
    std::string why;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) why = "not a regular file";
    else if (st.st_size > kSkinMaxBytes) why = "larger than " + std::to_string(kSkinMaxBytes) + " bytes";
    if (why.empty()) {
        package.resize(qsizetype(st.st_size));
        qsizetype got = 0;
        while (got < package.size()) {
            const ssize_t n = ::read(fd, package.data() + got, size_t(package.size() - got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += n;
        }
        if (got != package.size()) why = "cannot be read";
    }
    ::close(fd);
    return why;
}

} // namespace

bool CheckSkinPackage(const QByteArray &package, std::string *why)
{
    const auto *p = reinterpret_cast<const uchar *>(package.constData());
    const quint64 size = quint64(package.size());
    if (size < 20) return Fail(why, "shorter than a package header");
    if (std::memcmp(p, "qres", 4) != 0) return Fail(why, "not a resource package (no \"qres\")");
    const quint32 version = Be32(p + 4);
    if (version < 1 || version > 3) return Fail(why, "unknown package version " + std::to_string(version));
    const quint64 header = version >= 3 ? 24 : 20;
    if (size < header) return Fail(why, "shorter than its header");
    const quint64 tree = Be32(p + 8), data = Be32(p + 12), names = Be32(p + 16);
    if (tree < header || tree >= size || data < header || data > size || names < header || names > size)
        return Fail(why, "a table offset of the header lies outside the file");
    if (version >= 3 && (Be32(p + 20) & ~quint32(kNodeCompressed | kNodeZstd)))
        return Fail(why, "unknown package flags");
    const quint64 nodeSize = version >= 2 ? 22 : 14;
    const quint64 nodeCount = (size - tree) / nodeSize;
    if (nodeCount == 0) return Fail(why, "no root entry");

    std::vector<char> seen(nodeCount, 0);
    std::vector<quint64> pending{0};
    seen[0] = 1;
    while (!pending.empty()) {
        const quint64 index = pending.back();
        pending.pop_back();
        const uchar *node = p + tree + index * nodeSize;
        const quint64 name = names + Be32(node);
        if (name + 6 > size || name + 6 + 2 * quint64(Be16(p + name)) > size)
            return Fail(why, "an entry's name lies outside the file");
        const quint16 flags = Be16(node + 4);
        if (index == 0 && flags != kNodeDirectory) return Fail(why, "the root is not a folder");
        if (flags & kNodeDirectory) {
            if (flags != kNodeDirectory) return Fail(why, "a folder with file flags");
            const quint64 count = Be32(node + 6), first = Be32(node + 10);
            if (first > nodeCount || count > nodeCount - first)
                return Fail(why, "a folder's entries lie outside the file");
            for (quint64 child = first; child < first + count; ++child) {
                if (seen[child]) return Fail(why, "an entry is listed twice");
                seen[child] = 1;
                pending.push_back(child);
            }
            continue;
        }
        if (flags & ~kNodeCompressed) return Fail(why, "an entry with unknown or unsupported flags");
        const quint64 at = data + Be32(node + 10);
        if (at + 4 > size) return Fail(why, "an entry's data lies outside the file");
        const quint64 length = Be32(p + at);
        if (at + 4 + length > size) return Fail(why, "an entry's data runs past the end of the file");
        if ((flags & kNodeCompressed) && (length < 4 || Be32(p + at + 4) > kSkinMaxEntryBytes))
            return Fail(why, "a compressed entry claims too large a size");
    }
    return true;
}

SkinTheme SkinTheme::Parse(const QByteArray &text)
{
    SkinTheme theme;
    for (QByteArray line : text.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty()) continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            theme.sections_.push_back({QString::fromLatin1(line.mid(1, line.size() - 2)), {}});
            continue;
        }
        const int equals = line.indexOf('=');
        if (equals <= 0 || theme.sections_.empty()) continue;
        theme.sections_.back().entries.emplace_back(QString::fromLatin1(line.left(equals).trimmed()),
                                                    QString::fromLatin1(line.mid(equals + 1).trimmed()));
    }
    return theme;
}

QString SkinTheme::Value(const QString &section, const QString &key) const
{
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
    const QStringList parts = Value(section, key).split(u',');
    if (parts.size() != 2) return fallback;
    bool ok = false;
    const int points = parts[1].trimmed().toInt(&ok);
    if (!ok || points <= 0 || parts[0].trimmed().isEmpty()) return fallback;
    QFont font = fallback;
    font.setFamilies({parts[0].trimmed(), fallback.family()});
    font.setPointSize(points);
    return font;
}

QPalette SkinTheme::Palette(const QPalette &base) const
{
    QPalette palette = base;
    const QString m = QStringLiteral("SysMetrics");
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
    auto rgb = [](const QColor &c) { return c.isValid() ? c.name() : QStringLiteral("palette(button)"); };
    const QString button = QStringLiteral("Button.PushButton"), tab = QStringLiteral("Tab.TabItem");
    const QString header = QStringLiteral("Header.HeaderItem");
    QString sheet;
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
    sheet += QStringLiteral("QProgressBar { border: 1px solid %1; background: %2; text-align: center; }\n"
                            "QProgressBar::chunk { background: %3; }\n")
                 .arg(rgb(Colour(QStringLiteral("Progress.Bar"), QStringLiteral("BorderColor"))),
                      rgb(Colour(QStringLiteral("Progress.Bar"), QStringLiteral("FillColor"))),
                      rgb(Colour(QStringLiteral("Progress.Chunk"), QStringLiteral("FillColor"))));
    return sheet;
}

bool LoadSkin(const std::string &path, QApplication &app)
{
    if (path.empty()) return false;
    QString file = QString::fromStdString(path);
    if (file.endsWith(QStringLiteral(".dll"), Qt::CaseInsensitive)) file = file.left(file.size() - 4) + ".rcc";
    auto refuse = [&file](const std::string &why) {
        // A missing package is an installation without skin; anything else is damage.
        const int level = why == "cannot be opened" ? KESTA_LOG_WARNING : KESTA_LOG_ERROR;
        kesta_log_write(level, ("skin package " + file.toStdString() + " refused: " + why).c_str());
        return false;
    };
    // Read once and checked in memory: Qt reads the very bytes that were checked.
    QByteArray package;
    const std::string why = ReadPackage(file.toStdString(), package);
    if (!why.empty()) return refuse(why);
    std::string fault;
    if (!CheckSkinPackage(package, &fault)) return refuse(fault);

    const QString root = QString::fromLatin1(kSkinRoot);
    QByteArray &registered = RegisteredSkin();
    if (!registered.isEmpty()) {
        QResource::unregisterResource(reinterpret_cast<const uchar *>(registered.constData()), root);
        registered.clear();
    }
    if (!QResource::registerResource(reinterpret_cast<const uchar *>(package.constData()), root))
        return refuse("not accepted by the resource system");
    registered = std::move(package);
    QFile themeFile(QStringLiteral(":%1/THEME_INI").arg(root));
    const SkinTheme theme = themeFile.open(QIODevice::ReadOnly) ? SkinTheme::Parse(themeFile.readAll())
                                                                 : SkinTheme();
    if (theme.Sections().empty()) {
        QResource::unregisterResource(reinterpret_cast<const uchar *>(registered.constData()), root);
        registered.clear();
        return refuse("no theme description");
    }
    app.setPalette(theme.Palette(app.palette()));
    app.setFont(theme.Font(QStringLiteral("SysMetrics"), QStringLiteral("MsgBoxFont"), app.font()));
    app.setStyleSheet(theme.StyleSheet());
    return true;
}
