#include "updater/texts.h"

#include <kesta/platform.h>
#include <kesta/qt_program.h>

#include <memory>

namespace kesta::updater {
namespace {

const BuiltInText kTexts[] = {
    {"string_updater_title_information", u"信息"},
    {"string_kesta_software_update", u"KESTA软件更新"},
    {"string_software_name", u"软件名称"},
    {"string_software_current_version", u"当前版本"},
    {"string_software_latest_version", u"最新版本"},
    {"string_updater_dlg_title", u"KESTA软件更新"},
    {"string_updater_exedlg_ok_button", u"更新"},
    {"string_updater_exedlg_cancel_button", u"取消"},
    {"string_file_down_finish_is_install_now", u"文件已下载完成，现在进行安装？"},
    {"string_software_no_install", u"未安装"},
    {"string_systray_menu_item_text_quit", u"退出"},
    {"string_systray_menu_item_text_return", u"还原"},
    // The button beside the progress bar that stops the download.
    {"string_download_cancel_button", u"取消下载"},
    // Said when a downloaded package is not started because the update
    // list did not come over a verified https connection.
    {"string_package_not_started_unverified",
     u"安装包没有启动：软件更新列表不是通过经过验证的 HTTPS 连接获得的。下载的文件已删除。"},
    // Said when the downloaded package's digest differs from the announced one.
    {"string_package_damaged", u"下载的安装包已损坏（校验值与公布的不符），没有启动，已将其删除。"},
    // Said when the download of a package fails (the server, the connection
    // or the disk), not when the user stops it.
    {"string_file_down_failed", u"文件下载失败。"},
};

}  // namespace

LanguageTable &updater_texts()
{
    static LanguageTable table;
    static bool filled = [] {
        table.SetBuiltIn(kTexts);
        return true;
    }();
    (void)filled;
    return table;
}

void LoadUpdaterTexts()
{
    const int32_t language = kesta_ui_language_id();
    // Qt's standard buttons (OK, Cancel) in the language of the texts.
    LoadQtTranslation(language);
    std::unique_ptr<char, void (*)(void *)> folder(kesta_folder_get(KESTA_FOLDER_PROGRAM), kesta_free);
    if (!folder) return;
    updater_texts().LoadFile(LanguageFilePath(std::string(folder.get()) + "/lang", language));
}

}  // namespace kesta::updater
