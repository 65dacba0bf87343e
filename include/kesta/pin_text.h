/*
 * The characters a PIN may have: ASCII only. The PIN prompts refuse any
 * other character (they hand a PIN on as one byte a character), so a PIN
 * set with other characters (full-width digits as a Chinese input method
 * types them, accented letters) could never be typed at a prompt again.
 * Every window that takes a PIN, or sets a new one, asks this.
 */
#ifndef KESTA_PIN_TEXT_H
#define KESTA_PIN_TEXT_H

#include <string_view>

namespace kesta {

// true when every UTF-16 code unit of the PIN is U+0000-U+007F (an empty
// PIN passes: whether one may be empty is each window's own rule).
constexpr bool IsAsciiPin(std::u16string_view pin)
{
    for (char16_t unit : pin)
        if (unit > 0x7F) return false;
    return true;
}

// The same for a text of UTF-16 units with utf16() and size() (QString).
template <class Text>
    requires requires(const Text &text) { text.utf16(); text.size(); }
bool IsAsciiPin(const Text &text)
{
    return IsAsciiPin(std::u16string_view(reinterpret_cast<const char16_t *>(text.utf16()), size_t(text.size())));
}

}  // namespace kesta

#endif
