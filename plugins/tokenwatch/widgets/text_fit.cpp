#include "text_fit.h"

#include <kesta/qt_display_text.h>

#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>
#include <vector>

QString VisibleText(const QString &text, kesta::LineBreaks breaks) { return kesta::EscapeDisplayText(text, breaks); }

FittedText FitText(const QFont &font, const QString &text, int width, bool wrap, int maxHeight)
{
    QFontMetrics metrics(font);
    FittedText fitted;
    fitted.lineHeight = metrics.height();
    width = std::max(width, 0);
    if (!wrap) {
        QString line = text;
        line.replace(QLatin1Char('\n'), QLatin1Char(' '));
        QString shown = metrics.elidedText(line, Qt::ElideRight, width);
        fitted.cut = shown != line;
        fitted.lines << shown;
        return fitted;
    }
    // Each line break starts a new line; the text between breaks wraps.
    // Lines past the one after the last that fits change nothing of what
    // is shown: a long text is laid out only that far.
    const size_t most = maxHeight < 0 ? size_t(-1) : size_t(std::max(1, maxHeight / std::max(1, fitted.lineHeight)));
    std::vector<std::pair<int, int>> ranges;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // A break at the very end starts no empty last line.
    const int end = int(text.size()) - (text.endsWith(QLatin1Char('\n')) ? 1 : 0);
    for (int from = 0; from <= end && ranges.size() <= most;) {
        int to = int(text.indexOf(QLatin1Char('\n'), from));
        if (to < 0 || to > end) to = end;
        QTextLayout layout(text.mid(from, to - from), font);
        layout.setTextOption(option);
        layout.beginLayout();
        bool any = false;
        for (QTextLine line = layout.createLine(); line.isValid() && ranges.size() <= most; line = layout.createLine()) {
            line.setLineWidth(width);
            ranges.emplace_back(from + line.textStart(), line.textLength());
            any = true;
        }
        layout.endLayout();
        if (!any) ranges.emplace_back(from, 0);  // an empty line between two breaks
        from = to + 1;
    }
    const size_t fits = std::min(ranges.size(), most);
    for (size_t i = 0; i < fits; ++i) {
        QString line = text.mid(ranges[i].first, ranges[i].second);
        if (i + 1 == fits && fits < ranges.size()) {
            // The last line that fits ends in an ellipsis for all that follows.
            QString rest = text.mid(ranges[i].first).simplified();
            line = metrics.elidedText(rest, Qt::ElideRight, width);
            if (!line.endsWith(QChar(0x2026))) line = metrics.elidedText(rest + QChar(0x2026), Qt::ElideRight, width);
            fitted.cut = true;
        }
        fitted.lines << line.trimmed();
    }
    return fitted;
}

namespace {

// Half a point at a time: few steps for the small texts of the controls.
constexpr qreal kShrinkStep = 0.5;

}  // namespace

FittedText FitTextShrinking(QFont &font, const QString &text, const QRect &rect, qreal minPointSize)
{
    FittedText fitted = FitText(font, text, rect.width(), true, rect.height());
    while (fitted.cut && font.pointSizeF() - kShrinkStep >= minPointSize) {
        font.setPointSizeF(font.pointSizeF() - kShrinkStep);
        fitted = FitText(font, text, rect.width(), true, rect.height());
    }
    return fitted;
}

bool FitsShrinking(QFont font, const QString &text, const QRect &rect, qreal minPointSize)
{
    // The shrinking stops at the first size that shows everything, so a text
    // whole at the smallest size it reaches is never cut.
    qreal size = font.pointSizeF();
    while (size - kShrinkStep >= minPointSize) size -= kShrinkStep;
    font.setPointSizeF(size);
    return !FitText(font, text, rect.width(), true, rect.height()).cut;
}

void DrawFittedText(QPainter &painter, const QRect &rect, const FittedText &text, bool vcentre)
{
    int y = rect.top();
    if (vcentre) y += (rect.height() - text.Height()) / 2;
    painter.save();
    painter.setClipRect(rect);
    for (const QString &line : text.lines) {
        painter.drawText(QRect(rect.left(), y, rect.width(), text.lineHeight), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, line);
        y += text.lineHeight;
    }
    painter.restore();
}
