/*
 * Holds the program's one string table, seeded with built-in texts and overridden from a language
 * file at Build. Build records why an existing file was refused, and the version texts are derived
 * from the file-id entry.
 */
#include "string_table.h"

#include <sys/stat.h>

namespace {

const kesta::BuiltInText kOrvelTexts[] = {
    {"title", u"KESTA安全客户端"},
    {"mycert", u"我的证书"},
    {"myapplication", u"我的应用"},
    {"tray_menu_config", u"配置(&C)"},
    {"tray_menu_minus_to", u"最小化到托盘(&M)"},
    {"tray_menu_about", u"关于(&A)"},
    {"tray_menu_exit", u"退出(&X)"},
    {"tray_meun_help", u"帮助"},
    {"frame_menu", u"菜单"},
    {"msb_exit_app", u"您确定退出程序?"},
    {"about_dlg_title", u"关于KESTA安全客户端"},
    {"about_dlg_text_orvel", u"KESTA安全客户端"},
    {"about_dlg_text_copyright", u"Copyright (C) KESTA"},
    {"about_dlg_button_text_idok", u"确定"},
    {"string_main_program_version_info", u"主程序版本号:"},
    {"string_orvel_file_id", u"2.3"},
    {"crashrpt_email_subject", u"KESTA安全客户端错误报告"},
    {"crashrpt_email_to", u"support@kesta.example"},
    {"crashrpt_url", u"https://www.kesta.example/crashrpt"},
    {"crashrpt_private_policy_url", u"https://www.kesta.example/privacy"},
};

} // namespace

OrvelStringTable::OrvelStringTable()
{
    // The built-ins are in place before any Build, so Text has an answer before Build and after a
    // failed one.
    table_.SetBuiltIn(kOrvelTexts);
}

OrvelStringTable &OrvelStringTable::Instance()
{
    static OrvelStringTable strings;
    return strings;
}

void OrvelStringTable::Build(const std::string &programFolder, int32_t languageId)
{
    // Cleared first so that a rebuild reports only its own failure.
    problem_.clear();
    if (programFolder.empty()) return;
    const std::string path = kesta::LanguageFilePath(programFolder + "/lang", languageId);
    const int32_t result = table_.LoadFile(path);
    struct stat st;
    // A loaded file, or one that does not exist, leaves no problem; only a file that exists but
    // was refused is reported.
    if (result == KESTA_LANGUAGE_OK || stat(path.c_str(), &st) != 0) return;
    // Too large is named on its own; every other refusal gives the loader's result code.
    if (S_ISREG(st.st_mode) && st.st_size > KESTA_LANGUAGE_MAX_FILE_BYTES)
        problem_ = path + ": larger than " + std::to_string(KESTA_LANGUAGE_MAX_FILE_BYTES) + " bytes; built-in texts used";
    else
        problem_ = path + ": not used (result " + std::to_string(result) + "); built-in texts used";
}

std::u16string OrvelStringTable::VersionText() const
{
    std::u16string id = Text("string_orvel_file_id");
    // An id of "1.2.3" gives "1.2"; an id without a dot gives empty text.
    size_t dot = id.rfind(u'.');
    return dot == std::u16string::npos ? std::u16string() : id.substr(0, dot);
}

std::u16string OrvelStringTable::StatusLine() const
{
    std::u16string version = VersionText();
    // Only spaces are trimmed; an all-space or empty version leaves just the label.
    size_t b = version.find_first_not_of(u' ');
    size_t e = version.find_last_not_of(u' ');
    version = b == std::u16string::npos ? std::u16string() : version.substr(b, e - b + 1);
    return Text("string_main_program_version_info") + version;
}
