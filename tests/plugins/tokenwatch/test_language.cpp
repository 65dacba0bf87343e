// The token watcher's language table: built-in texts, "USBKey/lang/<id>.lng"
// and the texts that carry a number.
#include "language.h"

#include <gtest/gtest.h>

#include "support/peer.h"

#include <filesystem>

namespace {

// Only when lng_format is non-empty is 2052.lng written; a call with just a name gives an empty
// USBKey/lang folder, so loadLanguage finds no file and keeps the built-in texts. The text goes
// through printf_text with args, so "%%" in lng_format becomes one "%" in the file, and "%s" takes
// the next argument. The escaped prefix is written before the texts.
std::string PluginFolder(const std::string &name, const std::string &lng_format = {},
                         const std::vector<std::string> &args = {})
{
    std::string folder = kesta_test::temp_dir() + "/" + name;
    std::filesystem::create_directories(folder + "/USBKey/lang");
    if (!lng_format.empty())
        kesta_test::write_file(folder + "/USBKey/lang/2052.lng",
                               kesta_test::printf_text("\\357\\273\\277" + lng_format, args));
    return folder;
}

TEST(TokenWatchLanguage, BuiltInTexts)
{
    TokenWatchLanguage lang;
    // Before loadLanguage the table is empty: getText gives an empty string, not the built-in
    // text.
    EXPECT_EQ(lang.getText("refresh"), u""); // before loadLanguage
    // The "none" folder has no 2052.lng, so every text checked below is a built-in one.
    lang.loadLanguage(PluginFolder("none"), 2052);
    EXPECT_EQ(lang.getText("refresh"), u"刷新");
    EXPECT_EQ(lang.getTitleText(), u"USBKey");
    EXPECT_EQ(lang.getText("6"), u"A型Key V3");
    // Keys are looked up exactly as written, misspellings such as "cancle" and
    // "udpate_apply_sent_success" included; a key with no text gives an empty string, as "nowhere"
    // shows.
    EXPECT_EQ(lang.getText("cancle"), u"取消");
    EXPECT_EQ(lang.getText("udpate_apply_sent_success"), u"证书更新申请已提交，请等待审核！");
    EXPECT_EQ(lang.getText("cert_update_stop_tip"),
              u"更新请求正在进行，不建议中止更新，会出现严重的数据不一致。\n如果程序长时间没有反应，请点击\"是\"");
    EXPECT_EQ(lang.getText("smart_card_query_key_item_num_failed"), u" 注册监控智能卡消息失败！");
    EXPECT_EQ(lang.getText("key_sel_win_check_sign"), u"选择所有签名证书");
    EXPECT_EQ(lang.getText("cert_update_failed_to_create_thread"), u"创建线程失败！");
    // getText fills nothing in: the %1 and %2 placeholders come back as stored.
    EXPECT_EQ(lang.getText("friendly_name"), u"%1的%2");
    EXPECT_EQ(lang.getText("nowhere"), u"");
}

TEST(TokenWatchLanguage, PinErrorAndUnknownKeyTexts)
{
    TokenWatchLanguage lang;
    lang.loadLanguage(PluginFolder("pin"), 2052);
    // A positive count is written into the text; -1 and 0 both give the locked text, and any other
    // negative count gives the plain failure text with no number.
    EXPECT_EQ(lang.getPinErrorText(3), u"修改密码失败，还剩3次重试机会！");
    EXPECT_EQ(lang.getPinErrorText(1), u"修改密码失败，还剩1次重试机会！");
    EXPECT_EQ(lang.getPinErrorText(-1), u"修改密码失败，USB Key已经被锁住！");
    // No try left: the token is locked.
    EXPECT_EQ(lang.getPinErrorText(0), u"修改密码失败，USB Key已经被锁住！");
    // No count (not supported, not readable).
    EXPECT_EQ(lang.getPinErrorText(-2), u"修改密码失败！");
    EXPECT_EQ(lang.getPinErrorText(-3), u"修改密码失败！");
    // The device type number is shown in the parentheses.
    EXPECT_EQ(lang.getUnknownKeyText(7), u"未知的USB Key（7）");
}

TEST(TokenWatchLanguage, LanguageFileOverrides)
{
    // The file's texts carry printf conversions: they must come out as written.
    std::string folder = PluginFolder("file",
                                      "refresh=Refresh\n"
                                      "change_pin_fail_with_retry_num=%s\n"
                                      "unknown_key=\"%%s %%n %%x: %%d (%%d)\"\n"
                                      "lock_pin_error=\"\"\n",
                                      {"Failed, %d tries left %s%n"});
    // After printf_text the file holds change_pin_fail_with_retry_num=Failed, %d tries left %s%n
    // and unknown_key="%s %n %x: %d (%d)".
    TokenWatchLanguage lang;
    lang.loadLanguage(folder, 2052);
    EXPECT_EQ(lang.getText("refresh"), u"Refresh");
    // menu_refresh is not in the file, so it keeps its built-in text even though refresh is
    // overridden.
    EXPECT_EQ(lang.getText("menu_refresh"), u"刷新");
    // Only the first %d takes the count 2; the %s and %n after it come out literally.
    EXPECT_EQ(lang.getPinErrorText(2), u"Failed, 2 tries left %s%n");
    // The surrounding quotes are dropped, the first %d takes 9, and the second %d, %s, %n and %x
    // stay as written.
    EXPECT_EQ(lang.getUnknownKeyText(9), u"%s %n %x: 9 (%d)");
    // The file sets lock_pin_error to an empty quoted string, yet -1 still gives the built-in
    // locked text.
    EXPECT_EQ(lang.getPinErrorText(-1), u"修改密码失败，USB Key已经被锁住！");

    TokenWatchLanguage english;
    // The file name follows the language id, so id 1033 finds nothing in this folder and falls
    // back to the built-in texts.
    english.loadLanguage(folder, 1033); // no 1033.lng
    EXPECT_EQ(english.getText("refresh"), u"刷新");
}

TEST(TokenWatchLanguage, MalformedFileGivesBuiltInTexts)
{
    // A line with no "=" makes loadLanguage refuse the whole file: refresh, set validly on the
    // line before, still gives its built-in text.
    std::string folder = PluginFolder("bad", "refresh=Refresh\nbroken line\n");
    TokenWatchLanguage lang;
    lang.loadLanguage(folder, 2052);
    EXPECT_EQ(lang.getText("refresh"), u"刷新");
}

} // namespace
