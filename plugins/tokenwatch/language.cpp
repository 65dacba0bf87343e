/*
 * Supplies the token watcher's user-facing texts from one process-wide object. loadLanguage
 * installs the built-in key/text table into a LanguageTable and then reads a per-language file
 * over it. Every lookup goes through getText by key. The two formatting helpers fetch a text that
 * contains "%d" and put a number in its place with ReplaceNumberToken. loadLanguage has to run
 * before the lookups so that the built-in texts are in place.
 */
#include "language.h"

namespace {

// Built-in texts, keyed by the strings the code passes to getText. Keys stay distinct even where
// texts repeat (the "ok" and "change_pin_dialog_ok" captions, or "cert_info_subject_s" and
// "cert_info_subject_st"), so a language file can translate each one separately. Only
// "unknown_key" and "change_pin_fail_with_retry_num" are filled in this file; "error_code_int"
// also carries "%d" and "friendly_name" uses "%1" and "%2", which are not filled here.
const kesta::BuiltInText kTokenWatchTexts[] = {
    {"title", u"USBKey"},
    {"1", u"旧版A型Key"},
    {"2", u"A型Key V2"},
    {"3", u"B型Key 3000"},
    {"4", u"C型Key"},
    {"5", u"B型Key 3003"},
    {"6", u"A型Key V3"},
    {"unknown_key", u"未知的USB Key（%d）"},
    {"enc_cert", u"加密证书"},
    {"sign_cert", u"签名证书"},
    {"enc_sign_cert", u"加密/签名"},
    {"other_cert", u"其它证书"},
    {"cert_cert", u"证书"},
    {"get_deviceset_fail", u"获取USB Key失败"},
    {"reg_device_notification_fail", u"注册设备事件失败"},
    {"cert_type", u"证书类型："},
    {"issuer", u"颁发者："},
    {"subject", u"主体："},
    {"validity", u"有效期："},
    {"to", u"到"},
    {"cert_email", u"电子邮箱："},
    {"cert_common_name", u"公用名称："},
    {"cert_organization", u"单位名称："},
    {"detecting_usbkey", u"正在检测USBKey......"},
    {"seq", u"序号"},
    {"cert_name", u"主体"},
    {"cert_valid_date", u"有效期"},
    {"change_pin", u"修改密码"},
    {"view_cert", u"显示"},
    {"export_cert", u"导出"},
    {"reg_cert", u"注册"},
    {"unreg_cert", u"注销"},
    {"display_cert_fail", u"显示证书出错"},
    {"change_pin_dialog_title", u"密码修改对话框"},
    {"old_pin", u"旧的密码："},
    {"new_pin", u"新的密码："},
    {"new_pin2", u"新的密码确认："},
    {"change_pin_dialog_ok", u"确定"},
    {"change_pin_dialog_cancel", u"取消"},
    {"no_old_pin_error", u"没有输入旧的密码！"},
    {"no_new_pin_error", u"没有输入新的密码！"},
    {"no_new_pin2_error", u"没有再次输入新的密码！"},
    {"two_new_pin_not_equal", u"两次输入的密码不同！"},
    {"invalid_pin", u"密码格式不符！"},
    {"change_pin_success", u"修改密码成功！"},
    {"change_pin_fail", u"修改密码失败！"},
    {"change_pin_fail_with_retry_num", u"修改密码失败，还剩%d次重试机会！"},
    {"lock_pin_error", u"修改密码失败，USB Key已经被锁住！"},
    {"cert_handle_invalid", u"证书句柄无效！"},
    {"save_cert_type_name", u"证书文件"},
    {"save_cert_success", u"导出证书文件成功！"},
    {"save_cert_fail", u"导出证书文件失败！"},
    {"reg_cert_success", u"注册证书成功！"},
    {"reg_cert_fail", u"注册证书失败！"},
    {"unreg_cert_success", u"注销证书成功！"},
    {"unreg_cert_fail", u"注销证书失败！"},
    {"usbkey_handle_invalid", u"USBKey句柄无效！"},
    {"usbkey_type", u"类型："},
    {"usbkey_sn", u"序列号："},
    {"usbkey_volume", u"卷标："},
    {"ok", u"确定"},
    {"cancle", u"取消"},
    {"refresh", u"刷新"},
    {"menu_show", u"显示"},
    {"menu_refresh", u"刷新"},
    {"menu_help", u"帮助"},
    {"menu_exit", u"退出"},
    {"key_has_expired_key_tips", u"USBKey中含有过期证书，请及时更新!"},
    {"cert_expire_tipstring", u"证书已过期！"},
    {"cert_remain_tipstring", u"证书即将到期！请尽快进行更新。"},
    {"cert_update_apply", u"证书已更新！请点击安装按钮进行更新！"},
    {"cert_reg_tipstring", u"证书已加载！"},
    {"cert_unreg_tipstring", u"证书已卸载！"},
    {"update_cert_failed", u"证书更新失败！"},
    {"update_cert_success", u"证书更新成功！"},
    {"install_cert_failed", u"证书安装失败！"},
    {"install_cert_sucess", u"证书安装成功！"},
    {"update_cert_sure", u"您确定要更新此证书吗？"},
    {"cert_install", u"安装"},
    {"cert_update", u"更新"},
    {"operation_id", u"受理号为"},
    {"update_apply_no_audited", u"你的申请还未审核，请耐心等待！"},
    {"update_server_error", u"服务器访问出错！"},
    {"udpate_apply_sent_success", u"证书更新申请已提交，请等待审核！"},
    {"still_running", u"另一个实例正在运行中，请关闭再重试！"},
    {"no_help_file", u"没有找到帮助文件！"},
    {"exit_info", u"退出程序可能会导致证书不能正常使用，是否退出？"},
    {"friendly_name", u"%1的%2"},
    {"update_apply_success", u"该证书已发出申请，请在3个日作日后，进行安装！"},
    {"error_code", u"错误代码："},
    {"cert_updating", u"正在更新......"},
    {"please_wait", u"请稍后"},
    {"cert_update_stop_tip", u"更新请求正在进行，不建议中止更新，会出现严重的数据不一致。\n如果程序长时间没有反应，请点击\"是\""},
    {"cert_install_stop_tip", u"证书正在安装，不建议中止安装，现在中止会出现严重的错误。\n如果程序长时间没有反应，请点击\"是\""},
    {"cert_info_subject_cn", u"名称"},
    {"cert_info_subject_o", u"单位"},
    {"cert_info_subject_ou", u"部门"},
    {"cert_info_subject_e", u"电子邮箱"},
    {"cert_info_subject_l", u"地址"},
    {"cert_info_subject_s", u"省份"},
    {"cert_info_subject_c", u"国家"},
    {"cert_info_subject_st", u"省份"},
    {"cert_usage_enc", u"加密"},
    {"cert_usage_sign", u"签名"},
    {"cert_info_serial_num", u"序列号:"},
    {"cert_info_sha1", u"微缩图:"},
    {"warning", u"警告"},
    {"error", u"错误"},
    {"info", u"信息"},
    {"info_file_path_not_exists", u"该目录不存在!"},
    {"to_be_continued", u"是否继续？"},
    {"data_inconsistent", u"数据不一致!"},
    {"button_clear", u"清空"},
    {"error_func_limited", u"此功能被限制！"},
    {"cert_sel_dlg_title_enc", u"选择加密证书"},
    {"cert_sel_dlg_title_sign", u"选择签名证书"},
    {"cert_sel_dlg_title", u"选择证书"},
    {"password_length_too_short", u"密码长度最短为4位,请重新输入！"},
    {"not_remain_cert_update_tip", u"请在距证书过期三个月内更新,如果必须更新请联系客服！"},
    {"error_code_int", u"(错误代码：%d)"},
    {"error_code_left", u"(错误代码："},
    {"error_code_right", u")"},
    {"key_sel_win_title", u"选择证书"},
    {"key_sel_win_list", u"Key中的证书"},
    {"key_sel_win_check_all", u"选择所有证书"},
    {"key_sel_win_check_encrypt", u"选择所有加密证书"},
    {"key_sel_win_check_sign", u"选择所有签名证书"},
    {"key_sel_win_column_name", u"证书名称"},
    {"key_sel_win_column_type", u"证书类型"},
    {"smart_card_open_reg_failed", u"注册监控智能卡消息失败！"},
    {"smart_card_query_key_item_num_failed", u" 注册监控智能卡消息失败！"},
    {"smart_card_load_library_first", u"注册监控智能卡消息失败，原因-加载驱动"},
    {"smart_card_load_library_second", u"失败！"},
    {"smart_card_get_fun_list_failed", u"注册监控智能卡消息失败！"},
    {"smart_card_initialize_failed", u"注册监控智能卡消息失败！"},
    {"cert_update_too_much_key", u"证书更新时,只允许插入一个USBKey,请拔掉多余的USBKey重试！"},
    {"cert_update_failed_to_create_thread", u"创建线程失败！"},
};

// Ties the table to the count stated in language.h: adding or removing an entry stops the build
// until this number and the header's count are changed together.
static_assert(std::size(kTokenWatchTexts) == 137);

} // namespace

TokenWatchLanguage &TokenWatchLanguage::Instance()
{
    // Function-local static, built on the first call (thread-safe since C++11) and shared by every
    // caller, so a language loaded once is seen everywhere.
    static TokenWatchLanguage language;
    return language;
}

void TokenWatchLanguage::loadLanguage(const std::string &pluginFolder, int32_t languageId)
{
    // Built-ins go in first so that the file's entries, read afterwards, override them; with an
    // empty folder (pluginFolder returns one when dladdr cannot place the library) only the
    // built-ins remain.
    table_.SetBuiltIn(kTokenWatchTexts);
    if (pluginFolder.empty()) return;
    // With folder "/opt/p" and language id 2052, the file read is "/opt/p/USBKey/lang/2052.lng",
    // following the layout language.h gives.
    table_.LoadFile(kesta::LanguageFilePath(pluginFolder + "/USBKey/lang", languageId));
}

std::u16string TokenWatchLanguage::getPinErrorText(int32_t n) const
{
    // Any positive count: n = 3 gives "修改密码失败，还剩3次重试机会！" with the 3 in place of "%d".
    if (n >= 1) return kesta::ReplaceNumberToken(getText("change_pin_fail_with_retry_num"), n);
    // 0 and -1 both mean the key is locked; other negatives, such as -2, fall through to the plain
    // failure text.
    if (n == 0 || n == -1) return getText("lock_pin_error");
    return getText("change_pin_fail");
}

std::u16string TokenWatchLanguage::getUnknownKeyText(int32_t type) const
{
    // type 7 gives "未知的USB Key（7）".
    return kesta::ReplaceNumberToken(getText("unknown_key"), type);
}
