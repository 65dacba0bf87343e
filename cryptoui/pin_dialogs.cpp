/*
 * Qt dialogs that read a PIN. PinDialog builds the shared grid: prompt on row 0, edit field on row
 * 2, buttons on row 3. It copies and wipes the typed text and rejects an empty or non-ASCII PIN.
 * PinEntryDialog accepts once that check passes. PinCheckDialog fills row 1 with the device's
 * remaining-tries count and verifies the PIN through KestaPKICryptoVerifyPwd. On failure it shows
 * a message chosen by that count, empties the field and stays open.
 */
#include "pin_dialogs.h"

#include "gui_thread.h"
#include "resources.h"

#include <kesta/language_table.h>
#include <kesta/pin_text.h>

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

namespace kesta::ui {

namespace {

// Texts of the messages.
constexpr int kTitlePinEntry = 103;
constexpr int kTitlePinCheck = 105;
constexpr int kNotAscii = 104;
constexpr int kNoCount = 106;
constexpr int kWrongPin = 107;
constexpr int kLocked = 108;
constexpr int kNoMemory = 109;
constexpr int kCheckFailed = 146;
constexpr int kEmptyPin = 394;

// Counts of tries that the wrong-PIN message shows.
constexpr int32_t kMostTriesShown = 15;
// accept() takes this return code as a wrong PIN, next to KESTA_PKI_E_WRONG_PIN.
constexpr int32_t kWrongPinFlag = 0x10000;

// The wrong-PIN message with its count token replaced by the count: the
// resource text never reaches a formatting function.
QString wrong_pin_text(int32_t tries)
{
    return QString::fromStdU16String(kesta::ReplaceNumberToken(ResourceString(kWrongPin), tries));
}

}  // namespace

PinDialog::PinDialog(QWidget *owner, const QString &prompt, int caption) : QDialog(owner)
{
    setModal(true);
    setWindowTitle(Text(caption));
    // The prompt may carry a certificate's name: shown literally, escaped.
    prompt_ = PlainLabel(EscapedPrompt(prompt), this);
    prompt_->setObjectName("1005");
    prompt_->setWordWrap(true);
    edit_ = new QLineEdit(this);
    edit_->setObjectName("1001");
    edit_->setEchoMode(QLineEdit::Password);
    QLayout *buttons = OkCancelButtons(this);
    auto *layout = new QGridLayout(this);
    // Row 1 is left empty here so that PinCheckDialog can place the tries label and number there.
    layout->addWidget(prompt_, 0, 0, 1, 2);
    layout->addWidget(edit_, 2, 0, 1, 2);
    layout->addLayout(buttons, 3, 0, 1, 2);
    setMinimumWidth(320);
}

PinDialog::~PinDialog() { ClearPin(); }

char *PinDialog::CopyPin() const
{
    QString pin = edit_->text();
    // One byte more than the characters for the terminating zero, so "1234" needs 5 bytes. The
    // caller frees the block with KestaPKICryptoFreeMemory.
    auto *bytes = static_cast<char *>(KestaPKICryptoAllocMemory(int32_t(pin.size() + 1)));
    if (bytes) {
        // Only ASCII passes the OK check, so the low byte is the character.
        for (qsizetype i = 0; i < pin.size(); ++i) bytes[i] = char(pin[i].unicode() & 0xFF);
        bytes[pin.size()] = 0;
    }
    // The local QString copy is wiped whether or not the allocation succeeded.
    WipeText(pin);
    return bytes;
}

void PinDialog::ClearPin()
{
    QString pin = edit_->text();
    WipeShared(pin);
    edit_->clear();
}

void PinDialog::ShowError(const QString &title, const QString &text)
{
    // Plain text, so the resource text is shown literally.
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, this);
    box.setObjectName("message");
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

bool PinDialog::CheckPinText(int title)
{
    QString pin = edit_->text();
    // Both tests are taken before the copy is wiped, because the wiped text can no longer be
    // tested.
    bool empty = pin.isEmpty();
    bool ascii = kesta::IsAsciiPin(pin);
    WipeText(pin);
    // An empty field has nothing to clear. A non-ASCII one is emptied and refocused for a new try.
    if (empty) {
        ShowError(Text(title), Text(kEmptyPin));
        return false;
    }
    if (!ascii) {
        ShowError(Text(title), Text(kNotAscii));
        ClearPin();
        edit_->setFocus();
        return false;
    }
    return true;
}

PinEntryDialog::PinEntryDialog(QWidget *owner, const QString &prompt) : PinDialog(owner, prompt, kCaptionPinEntry)
{
    setObjectName("pin_entry_101");
}

void PinEntryDialog::accept()
{
    if (CheckPinText(kTitlePinEntry)) QDialog::accept();
}

PinCheckDialog::PinCheckDialog(QWidget *owner, const QString &prompt, KESTA_PKI_DEVICE device, int32_t pin_type)
    : PinDialog(owner, prompt, kCaptionPinCheck), device_(device), pin_type_(pin_type)
{
    setObjectName("pin_check_102");
    tries_label_ = PlainLabel(Text(kTextTriesLabel), this);
    tries_label_->setObjectName("1003");
    tries_number_ = PlainLabel(QString(), this);
    tries_number_->setObjectName("1004");
    // This relies on PinDialog's constructor having installed a QGridLayout.
    auto *layout = static_cast<QGridLayout *>(this->layout());
    layout->addWidget(tries_label_, 1, 0);
    layout->addWidget(tries_number_, 1, 1);
    // The count is shown only when the token tells it.
    int32_t tries = -1;
    // A failing query and a count of -1 both hide the tries row.
    if (KestaPKICryptoGetPwdRetryNum(device_, pin_type_, &tries) == KESTA_PKI_OK && tries != -1)
        ShowTries(tries);
    else
        ShowTries(-1);
}

void PinCheckDialog::ShowTries(int32_t tries)
{
    tries_ = tries;
    bool shown = tries != -1;
    tries_label_->setVisible(shown);
    tries_number_->setVisible(shown);
    tries_number_->setText(shown ? QString::number(tries) : QString());
}

void PinCheckDialog::accept()
{
    if (!CheckPinText(kTitlePinCheck)) return;
    // CopyPin runs only after CheckPinText, so each character fits the low byte it keeps.
    char *pin = CopyPin();
    if (!pin) {
        ShowError(QString(), Text(kNoMemory));
        ClearPin();
        edit_->setFocus();
        return;
    }
    // -1 stays when the verification returns before the token answers.
    int32_t tries = -1;
    int32_t rc = KestaPKICryptoVerifyPwd(device_, pin_type_, pin, &tries);
    // The copy is freed before the result is examined, so it never outlives the verification call.
    KestaPKICryptoFreeMemory(pin);  // the allocator wipes the block
    if (rc == KESTA_PKI_OK) {
        QDialog::accept();
        return;
    }
    QString text;
    // The order of the tests matters. An unknown count wins first, then 0 gives the locked text
    // whatever rc is. Only a wrong-PIN code with 1 to 15 tries shows the count: 3 tries gives the
    // wrong-PIN text with 3 and sets the row to 3, while 20 tries gives the generic failure text.
    if (tries == -1) {
        text = Text(kNoCount);
        ShowTries(-1);
    } else if (tries == 0) {
        text = Text(kLocked);
    } else if ((rc == KESTA_PKI_E_WRONG_PIN || rc == kWrongPinFlag) && tries >= 1 && tries <= kMostTriesShown) {
        text = wrong_pin_text(tries);
        ShowTries(tries);
    } else {
        text = Text(kCheckFailed);
    }
    // Each failure path empties the field, shows the message and refocuses the field, and the
    // dialog stays open.
    ClearPin();
    ShowError(Text(kTitlePinCheck), text);
    edit_->setFocus();
}

}  // namespace kesta::ui
