// A scripted user for the dialog tests: steps run from the event loop, each
// one repeated until it reports that it could act (the window it waits for
// is there). The next poll is queued before a step runs, so a step may open
// a modal dialog or press a button that does.
#pragma once

#include "support/qt_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

namespace uitest {

class UserScript : public QObject {
public:
    using Step = std::function<bool()>;

    void add(Step step) { steps_.push_back(std::move(step)); }
    bool done() const { return next_ >= steps_.size(); }

    void start()
    {
        next_ = 0;
        poll();
    }

private:
    void poll()
    {
        if (done()) return;
        QTimer::singleShot(10, this, [this] { poll(); });  // dropped with the script
        // Counted as done before it runs: while it waits in a modal dialog
        // it opened, the polls of that dialog's event loop go on with the
        // next steps. A step that could not act did nothing and runs again.
        size_t index = next_;
        next_ = index + 1;
        if (!steps_[index]()) next_ = index;
    }

    std::vector<Step> steps_;
    size_t next_ = 0;
};

// The visible top-level widget of that object name, or nullptr.
template <class T = QWidget>
T *find_window(const char *name)
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->objectName() == name) return qobject_cast<T *>(w);
    }
    return nullptr;
}

template <class T>
T *control(QWidget *dialog, const char *id)
{
    return dialog->findChild<T *>(id);
}

// Types the text key by key; characters outside ASCII come as key events
// that carry their text, as a keyboard layout that has them sends them.
inline void type_text(QWidget *widget, const QString &text)
{
    for (QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(widget, char(c.unicode()));
        } else {
            auto key = Qt::Key(c.toUpper().unicode());
            QTest::sendKeyEvent(QTest::Press, widget, key, QString(c), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, widget, key, QString(c), Qt::NoModifier);
        }
    }
}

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
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) return false;
        texts.push_back(box->text().toStdString());
        if (!shot.empty()) kesta_test::save_screenshot(box, shot);
        QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton);
        return true;
    };
}

}  // namespace uitest
