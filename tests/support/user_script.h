// A scripted user for widget tests (kesta_test(... QT_WIDGETS)): steps run
// from whatever event loop is running (a dialog's exec, a message box's, a
// qWaitFor), each one repeated until it reports that it could act, that is
// until the exact window it waits for is there and ready. The next poll is
// queued before a step runs, so a step may open a modal dialog or press a
// button that does.
//
// Every wait is bounded: a step that finds nothing to act on within its
// bound is a test failure that names the windows open then, and from then
// on the script closes every modal window that opens while it lives, so
// that the code under test returns and the test ends instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

namespace uitest {

// What a window is, for failure messages: class, object name, title and,
// for a message box, its text.
inline std::string describe(const QWidget *w)
{
    if (!w) return "none";
    std::string out = std::string(w->metaObject()->className()) + " \"" + w->objectName().toStdString() +
                      "\" titled \"" + w->windowTitle().toStdString() + "\"";
    if (auto *box = qobject_cast<const QMessageBox *>(w)) out += " saying \"" + box->text().toStdString() + "\"";
    return out;
}

class UserScript : public QObject {
public:
    using Step = std::function<bool()>;

    // Long enough for a step behind a slow download or detection in a
    // sanitizer build; short enough that a lost window fails in time.
    static constexpr int kDefaultBoundMs = 30000;

    explicit UserScript(int boundMs = kDefaultBoundMs) : bound_(boundMs) {}

    void add(Step step) { steps_.push_back(std::move(step)); }
    bool done() const { return next_ >= steps_.size(); }

    void start()
    {
        next_ = 0;
        gave_up_ = false;
        deadline_ = QDeadlineTimer(bound_);
        poll();
    }

private:
    void poll()
    {
        if (done()) return;
        QTimer::singleShot(10, this, [this] { poll(); });  // dropped with the script
        if (gave_up_) {
            close_modal();
            return;
        }
        if (deadline_.hasExpired()) {
            give_up();
            return;
        }
        // Counted as done before it runs: while it waits in a modal dialog
        // it opened, the polls of that dialog's event loop go on with the
        // next steps, whose wait begins now. A step that could not act did
        // nothing and runs again, within its own wait.
        size_t index = next_;
        const QDeadlineTimer own = deadline_;
        next_ = index + 1;
        deadline_ = QDeadlineTimer(bound_);
        if (!steps_[index]()) {
            next_ = index;
            deadline_ = own;
        }
    }

    void give_up()
    {
        gave_up_ = true;
        std::string open;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible()) open += "\n  " + describe(w);
        ADD_FAILURE() << "the scripted user's step " << next_ + 1 << " of " << steps_.size()
                      << " found no window to act on within " << bound_
                      << " ms; modal window: " << describe(QApplication::activeModalWidget())
                      << "; visible windows:" << (open.empty() ? std::string(" none") : open);
        close_modal();
    }

    static void close_modal()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal) return;
        if (auto *dialog = qobject_cast<QDialog *>(modal)) dialog->reject();
        else modal->close();
    }

    std::vector<Step> steps_;
    size_t next_ = 0;
    int bound_;
    bool gave_up_ = false;
    QDeadlineTimer deadline_;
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

// The modal message box that is open, when it has that button; nullptr
// otherwise. A box of other buttons (Qt's own question whether to replace
// a file, say) is not the box a step that presses OK waits for.
inline QMessageBox *message_box(QMessageBox::StandardButton button = QMessageBox::Ok)
{
    auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
    return box && box->isVisible() && box->button(button) ? box : nullptr;
}

// The modal file dialog of that object name once it is up as the user
// meets it: the active window, its file name field holding the focus.
// nullptr before.
inline QFileDialog *file_dialog(const char *name)
{
    auto *d = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
    if (!d || !d->isVisible() || d->objectName() != name || QApplication::activeWindow() != d) return nullptr;
    auto *field = d->findChild<QLineEdit *>("fileNameEdit");
    return field && field->hasFocus() ? d : nullptr;
}

// Chooses the path in the file dialog as a user who types it into the file
// name field does, and accepts. QFileDialog::selectFile is not used: it
// leaves a name field that has the focus as it is, and the dialog would
// choose whatever the field held. The dialog is rejected, and a failure
// recorded, when it would not choose exactly that path.
inline void choose_file(QFileDialog *d, const QString &path)
{
    auto *field = d->findChild<QLineEdit *>("fileNameEdit");
    if (field) field->setText(path);
    const QStringList chosen = d->selectedFiles();
    if (!field || chosen != QStringList{path}) {
        ADD_FAILURE() << "the file dialog would choose \"" << chosen.join("\", \"").toStdString() << "\", not \""
                      << path.toStdString() << "\"";
        d->reject();
        return;
    }
    QMetaObject::invokeMethod(d, "accept");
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

}  // namespace uitest
