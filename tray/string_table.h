// The tray program's string table: its built-in texts, overridden from
// "lang/<language id>.lng" in the program's folder.
//
//   OrvelStringTable &strings = OrvelStringTable::Instance();
//   strings.Build(programFolder, kesta_ui_language_id());
//   window.setWindowTitle(QString::fromStdU16String(strings.Text("title")));
#ifndef KESTA_TRAY_STRING_TABLE_H
#define KESTA_TRAY_STRING_TABLE_H

#include <kesta/language_table.h>

class OrvelStringTable {
public:
    OrvelStringTable();
    // The program's one table, built at start-up.
    static OrvelStringTable &Instance();

    // Reads "<programFolder>/lang/<languageId>.lng" when programFolder is not
    // empty; any failure leaves the built-in texts alone.
    void Build(const std::string &programFolder, int32_t languageId);
    // Why a language file that exists was not used, for the log; empty when
    // it was used or there is none.
    const std::string &Problem() const { return problem_; }

    std::u16string Text(const char *key) const { return table_.Text(key); }
    // "string_orvel_file_id" up to its last '.', exclusive ("2.3" gives "2").
    std::u16string VersionText() const;
    // "string_main_program_version_info" followed by the trimmed version text.
    std::u16string StatusLine() const;

private:
    kesta::LanguageTable table_;
    std::string problem_;
};

#endif
