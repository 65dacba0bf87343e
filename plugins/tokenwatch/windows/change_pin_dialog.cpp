/*
 * Builds the PIN-change dialog's three labelled password edits and its OK and Cancel buttons,
 * checks the typed PINs when OK is pressed, and hands them out through take functions that wipe
 * the dialog's own copies. accept copies the edits' texts into the QString fields through exchange
 * and refuses at the first failed check with a message box whose text comes from the language
 * file. On success it keeps the new PIN in accepted_ and clears the other new-PIN fields and all
 * three edits before closing. The destructor wipes whatever is still held.
 */
#include "change_pin_dialog.h"

#include "text_fit.h"
#include "window_texts.h"

#include <kesta/pin_text.h>

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Password echo keeps the PIN from showing; the object name carries the control id the header
// lists.
QLineEdit *pinEdit(QWidget *parent, const char *id)
{
    auto *edit = new QLineEdit(parent);
    edit->setObjectName(id);
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}

QLabel *label(QWidget *parent, const char *id, const char *key)
{
    // The texts come from the language file: shown literally.
    auto *l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(VisibleText(twText(key)));
    l->setObjectName(id);
    return l;
}

// The text is copied out before the QString is wiped, so the returned string is the caller's to
// wipe.
std::u16string take(QString &text)
{
    std::u16string out = text.toStdU16String();
    wipeText(text);
    return out;
}

}  // namespace

CChangePinDlg::CChangePinDlg(QWidget *parent) : QDialog(parent)
{
    setObjectName("change_pin_1025");
    setWindowTitle(twText("change_pin_dialog_title"));
    oldLabel_ = label(this, "1006", "old_pin");
    newLabel_ = label(this, "1007", "new_pin");
    againLabel_ = label(this, "1008", "new_pin2");
    oldEdit_ = pinEdit(this, "1009");
    newEdit_ = pinEdit(this, "1010");
    againEdit_ = pinEdit(this, "1011");

    auto *grid = new QGridLayout;
    grid->addWidget(oldLabel_, 0, 0);
    grid->addWidget(oldEdit_, 0, 1);
    grid->addWidget(newLabel_, 1, 0);
    grid->addWidget(newEdit_, 1, 1);
    grid->addWidget(againLabel_, 2, 0);
    grid->addWidget(againEdit_, 2, 1);
    auto *buttons = new QDialogButtonBox(this);
    QPushButton *ok = buttons->addButton(twText("ok"), QDialogButtonBox::AcceptRole);
    QPushButton *cancel = buttons->addButton(twText("cancle"), QDialogButtonBox::RejectRole);
    ok->setObjectName("1");
    cancel->setObjectName("2");
    ok->setDefault(true);
    connect(buttons, &QDialogButtonBox::accepted, this, &CChangePinDlg::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &CChangePinDlg::reject);
    auto *column = new QVBoxLayout(this);
    column->addLayout(grid);
    column->addWidget(buttons);
    // 215 by 106 dialog units.
    resize(322, 172);
}

void CChangePinDlg::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // The typing starts in the old PIN.
    oldEdit_->setFocus();
}

CChangePinDlg::~CChangePinDlg() { wipe(); }

void CChangePinDlg::exchange()
{
    oldPin_ = oldEdit_->text();
    newPin_ = newEdit_->text();
    again_ = againEdit_->text();
}

void CChangePinDlg::accept()
{
    exchange();
    // refusal holds the language key of the first failed check, and the checks run in order: with
    // the old PIN empty and the new PIN "ab", only "no_old_pin_error" shows. A new PIN of "abc"
    // (size 3) is refused as too short, while "abcd" goes on to the ASCII check.
    const char *refusal = nullptr;
    if (oldPin_.isEmpty()) refusal = "no_old_pin_error";
    else if (newPin_.isEmpty()) refusal = "no_new_pin_error";
    else if (again_.isEmpty()) refusal = "no_new_pin2_error";
    else if (newPin_.size() <= 3) refusal = "password_length_too_short";
    // The suite's PIN prompts take ASCII only: a new PIN of other
    // characters could be set but never entered again.
    else if (!kesta::IsAsciiPin(newPin_)) refusal = "invalid_pin";
    else {
        exchange();
        if (newPin_ != again_) refusal = "two_new_pin_not_equal";
    }
    // Returning without QDialog::accept keeps the dialog open with the edits as typed, so the user
    // can correct them.
    if (refusal) {
        twMessageBox(this, twText(refusal), QMessageBox::Critical);
        return;
    }
    accepted_ = newPin_;
    // Only the old PIN and the accepted new PIN stay, until taken.
    wipeText(newPin_);
    wipeText(again_);
    // The edits are cleared as well, so no widget holds a PIN once the dialog closes; oldPin_
    // stays for takeOldPin.
    newEdit_->clear();
    againEdit_->clear();
    oldEdit_->clear();
    QDialog::accept();
}

std::u16string CChangePinDlg::takeOldPin() { return take(oldPin_); }
std::u16string CChangePinDlg::takeNewPin() { return take(accepted_); }

void CChangePinDlg::wipe()
{
    // Covers every field and edit, whatever accept left behind.
    for (QString *t : {&oldPin_, &newPin_, &again_, &accepted_}) wipeText(*t);
    for (QLineEdit *e : {oldEdit_, newEdit_, againEdit_}) e->clear();
}
