/*
 * kesta::EscapeDisplayText for the windows' own text type: outside text as a
 * Qt widget shows it (see display_text.h for what is escaped and how).
 */
#ifndef KESTA_QT_DISPLAY_TEXT_H
#define KESTA_QT_DISPLAY_TEXT_H

#include <kesta/display_text.h>

#include <QString>

namespace kesta {

inline QString EscapeDisplayText(const QString &text, LineBreaks breaks = LineBreaks::Escape)
{
    std::u16string_view view(reinterpret_cast<const char16_t *>(text.utf16()), size_t(text.size()));
    return QString::fromStdU16String(EscapeDisplayText(view, breaks));
}

}  // namespace kesta

#endif
