// What every dialog of the library shares: the GUI thread the exports run
// their dialogs on, the owner, the buttons, texts and the wiping of secrets.
#pragma once

#include <QtContainerFwd>

#include <functional>

class QDialog;
class QLabel;
class QLayout;
class QString;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

namespace kesta::ui {

// Texts of the dialog layouts themselves (captions, buttons, labels).
enum LayoutText {
    kTextOk = 5001,
    kTextCancel = 5002,
    kTextTriesLabel = 5003,
    kTextView = 5009,
    kCaptionPinEntry = 5101,
    kCaptionPinCheck = 5102,
    kCaptionChooser = 5105,
    kCaptionViewer = 5112,
};

// The OK (1) and Cancel (2) buttons of a dialog, right-aligned, wired to
// its accept and reject.
QLayout *OkCancelButtons(QDialog *dialog);

// Runs job on the GUI thread and waits for it: at once on the GUI thread,
// through the application's event loop from another thread. A process
// without an application gets one on its main thread when a display is
// there. false (job not run) when there is no GUI to run it on.
bool RunOnGuiThread(const std::function<void()> &job);

// The owner of a new dialog: the window of the message-layer handle the
// caller passed when it names a live window of this (the GUI) thread, else
// the application's active window, or none.
QWidget *DialogOwner(void *parent);

// Outside text (a certificate's, a token's, a caller's) made safe to show:
// control, bidirectional and invisible format characters escaped; prompts
// keep their line breaks and are cut to a bound (kesta::BoundedText).
QString EscapedText(const QString &text);
QString EscapedPrompt(const QString &text);

// A label that shows its text literally, never as rich text.
QLabel *PlainLabel(const QString &text, QWidget *parent);

// List cells: one line is shown (kesta::OneLineCell); the whole text is
// kept under kWholeTextRole and shown, up to a bound, as the cell's tool tip.
constexpr int kWholeTextRole = 0x0100 + 1;  // Qt::UserRole + 1
void SetListCell(QTreeWidgetItem *item, int column, const QString &whole);

// The headings of a list: each column starts at its width and can be
// resized by the user; a heading's tool tip is its whole text.
void SetListHeadings(QTreeWidget *list, const QStringList &headings, const int *widths);

// Overwrites the characters of a secret text and empties it; characters it
// shares with another text (a widget's) are left to their owner.
void WipeText(QString &text);
// Overwrites the characters in place even when they are shared: for the
// text of a widget that is being emptied, whose copies all go with it.
void WipeShared(QString &text);

// The text id of the resource module as a QString (empty when missing).
QString Text(int id);

}  // namespace kesta::ui
