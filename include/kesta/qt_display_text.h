/*
 * kesta::EscapeDisplayText for the windows' own text type: outside text as a
 * Qt widget shows it (see display_text.h for what is escaped and how), and
 * the cuts that keep Qt from laying out megabytes of it: list cells and tree
 * items show one line of at most kCellUnits UTF-16 units, tool tips and
 * prompts a bounded text, each with "…" where anything is left out. Shared
 * by the dialog library, the token watcher and the updater.
 */
#ifndef KESTA_QT_DISPLAY_TEXT_H
#define KESTA_QT_DISPLAY_TEXT_H

#include <kesta/display_text.h>

#include <QString>
#include <QTextDocument>

namespace kesta {

inline QString EscapeDisplayText(const QString &text, LineBreaks breaks = LineBreaks::Escape)
{
    std::u16string_view view(reinterpret_cast<const char16_t *>(text.utf16()), size_t(text.size()));
    return QString::fromStdU16String(EscapeDisplayText(view, breaks));
}

// A cell or tree item shows at most this many UTF-16 units; a tool tip or a
// prompt at most kToolTipUnits (a text of a few hundred kilobytes takes Qt
// seconds to lay out at every size query and repaint; the whole text stays
// with the caller).
constexpr qsizetype kCellUnits = 256;
constexpr qsizetype kToolTipUnits = 2000;
inline const QString kCutMark = QStringLiteral("\u2026");

// Where a text of more than `units` units is cut: at `units`, or one before
// when that would part a surrogate pair. Constant time.
inline qsizetype CutPoint(const QString &text, qsizetype units)
{
    if (units <= 0) return 0;
    if (units >= text.size()) return text.size();
    if (text.at(units - 1).isHighSurrogate() && text.at(units).isLowSurrogate()) --units;
    return units;
}

// The first `units` units of the text (whole code points) with "…" after
// them when anything is left out; line breaks are kept.
inline QString BoundedText(const QString &text, qsizetype units)
{
    if (text.size() <= units) return text;
    return text.left(CutPoint(text, units)) + kCutMark;
}

// One line of a cell: up to the first line break, at most kCellUnits units,
// "…" where anything is left out (a value that only ends with its line
// break is whole). Linear in the text.
inline QString OneLineCell(const QString &whole)
{
    qsizetype end = whole.indexOf(QLatin1Char('\n'));
    const qsizetype cr = whole.indexOf(QLatin1Char('\r'));
    if (end < 0 || (cr >= 0 && cr < end)) end = cr;
    bool cut = end >= 0;
    if (end < 0) end = whole.size();
    if (end > kCellUnits) {
        end = CutPoint(whole, kCellUnits);
        cut = true;
    }
    QString line = whole.left(end);
    if (cut && whole.mid(end).trimmed().isEmpty()) cut = false;
    return cut ? line + kCutMark : line;
}

// A tool tip that Qt shows as the literal text (tool tips guess rich text),
// bounded to kToolTipUnits units.
inline QString PlainToolTip(const QString &text)
{
    QString shown = BoundedText(text, kToolTipUnits);
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    return Qt::convertFromPlainText(shown, Qt::WhiteSpaceNormal);
}

}  // namespace kesta

#endif
