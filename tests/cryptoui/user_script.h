// The scripted user's steps of the dialog tests: the PIN dialogs answered
// and their message boxes read.
#pragma once

#include "support/qt_support.h"
#include "support/user_script.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

namespace uitest {

// Types text into the PIN field and presses the button (1 OK, 2 Cancel),
// after saving a picture of the dialog as it is then.
inline UserScript::Step type_and_press(const char *dialog, std::string text, const char *button,
                                       std::string shot = {})
{
    return [=] {
        QWidget *d = find_window(dialog);
        if (!d || QApplication::activeModalWidget() != d) return false;
        auto *edit = control<QLineEdit>(d, "1001");
        if (!text.empty()) type_text(edit, QString::fromStdString(text));
        if (!shot.empty()) kesta_test::save_screenshot(d, shot);
        QTest::mouseClick(control<QPushButton>(d, button), Qt::LeftButton);
        return true;
    };
}

// Records the text of the message box that is open, saves its picture and
// presses its OK.
inline UserScript::Step read_message(std::vector<std::string> &texts, std::string shot = {})
{
    return [&texts, shot] {
        QMessageBox *box = message_box();
        if (!box) return false;
        texts.push_back(box->text().toStdString());
        if (!shot.empty()) kesta_test::save_screenshot(box, shot);
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        return true;
    };
}

}  // namespace uitest
