// The updater's texts: built-in defaults by key, overridden key by key from
// "<program folder>/lang/<language id>.lng". Looked up when shown.
#pragma once

#include <kesta/language_table.h>

#include <string>

namespace kesta::updater {

// The process-wide table, filled with the defaults at its first use and
// released when the program ends.
LanguageTable &updater_texts();

// Loads the language file of the user-interface language from the
// program's folder (a missing or unreadable file leaves the defaults), and
// Qt's own translation of its standard buttons for that language.
void LoadUpdaterTexts();

}  // namespace kesta::updater
