// Helpers of the window tests: a scripted token "T1" with key pairs and
// openssl-issued certificates, put into the device set as a detection
// would, and the scripted user of the dialog tests.
#pragma once

#include "tw_fixture.h"

#include "language.h"
#include "support/qt_support.h"
#include "support/user_script.h"
#include "window_texts.h"

#include <QApplication>
#include <QFileDialog>
#include <QTreeWidget>

#include <algorithm>
#include <memory>
#include <mutex>

namespace wintest {

using namespace devtest;
using namespace twtest;
using uitest::UserScript;

constexpr int32_t kType = 7;
constexpr std::time_t kDay = 86400;

inline QString text(const char *key) { return twText(key); }

// What a message box showed.
struct ShownBox {
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    bool owned = false;
};

// The modal message box that is open: what it shows recorded, OK pressed.
inline UserScript::Step answer_box(std::vector<ShownBox> &boxes, std::string shot = {})
{
    return [&boxes, shot] {
        QMessageBox *box = uitest::message_box();
        if (!box) return false;
        boxes.push_back({box->windowTitle(), box->text(), box->icon(), box->textFormat(), box->parentWidget() != nullptr});
        if (!shot.empty()) kesta_test::save_screenshot(box, shot);
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        return true;
    };
}

// The same, keeping only the text.
inline UserScript::Step answer_message(std::vector<QString> &texts, std::string shot = {})
{
    auto boxes = std::make_shared<std::vector<ShownBox>>();
    UserScript::Step answer = answer_box(*boxes, shot);
    return [&texts, boxes, answer] {
        if (!answer()) return false;
        texts.push_back(boxes->back().text);
        return true;
    };
}

// An issued certificate with its CN's one "#" made a NUL, which openssl
// cannot take in its arguments; the CN text around it finds the byte, and
// the length stays, so the DER stays well formed.
inline Bytes nul_in_name(Bytes der, const std::string &around)
{
    auto at = std::search(der.begin(), der.end(), around.begin(), around.end());
    EXPECT_NE(at, der.end()) << around;
    if (at != der.end()) at[around.find('#')] = 0;
    return der;
}

class WindowTest : public TokenFixture {
protected:
    void SetUp() override
    {
        remove_token_log();
        std::string a = copy_driver("full", "tw_win");
        s = script("full", {"T1"});
        write_registry({entry("tok", a, "PCI", kType)});
    }
    // The token as a detection reads it, added to the set.
    DevicePtr insert_token(const char *serial = "T1")
    {
        DevicePtr d = find(all_devices(), u16(serial));
        EXPECT_TRUE(d) << serial;
        if (d) DeviceSet::theDeviceSet().addDevice(d);
        return d;
    }
    // Runs the script while f runs (f opens modal windows), then checks
    // that every step ran.
    static void play(UserScript &script, const std::function<void()> &f)
    {
        script.start();
        f();
        EXPECT_TRUE(script.done()) << "the scripted user did not finish";
    }
};

}  // namespace wintest
