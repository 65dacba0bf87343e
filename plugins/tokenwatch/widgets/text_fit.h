// Fitting a text into a width: one line with an ellipsis at the end, or
// word-wrapped lines of which the last one gets the ellipsis when they do
// not all fit the height. Shared by the notifier and the message bar.
// Also the form in which outside text (names from certificates, language
// files) is shown: control and bidirectional formatting characters escaped.
#ifndef KESTA_TOKENWATCH_TEXT_FIT_H
#define KESTA_TOKENWATCH_TEXT_FIT_H

#include <kesta/display_text.h>

#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>

class QPainter;

struct FittedText {
    QStringList lines;
    int lineHeight = 0;
    bool cut = false;  // something of the text is not shown
    int Height() const { return int(lines.size()) * lineHeight; }
};

// The text with every control, bidirectional and invisible format
// character written as a visible escape (kesta::EscapeDisplayText), so that
// it cannot reorder or hide what is shown around it. Line breaks stay for
// texts laid out on lines; list cells and tree items escape them.
QString VisibleText(const QString &text, kesta::LineBreaks breaks = kesta::LineBreaks::Keep);

// maxHeight < 0: as many wrapped lines as the text needs. Wrapped, every
// line feed starts a new line; on one line it counts as a space.
FittedText FitText(const QFont &font, const QString &text, int width, bool wrap, int maxHeight = -1);
// Wrapped into rect, with the font made smaller (down to minPointSize) until
// the whole text fits; font is left at the size used.
FittedText FitTextShrinking(QFont &font, const QString &text, const QRect &rect, qreal minPointSize);
// Whether FitTextShrinking shows the whole text (nothing cut): one layout, at
// the smallest size it would come down to.
bool FitsShrinking(QFont font, const QString &text, const QRect &rect, qreal minPointSize);
// Draws the lines left-aligned in rect, from its top or vertically centred.
void DrawFittedText(QPainter &painter, const QRect &rect, const FittedText &text, bool vcentre);

#endif
