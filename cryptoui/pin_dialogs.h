// The PIN entry dialog (template 101) and the PIN check dialog (template
// 102). The PIN lives only in the edit field 1001 and in buffers that are
// wiped after use; it is never logged.
#pragma once

#include <kesta/device.h>

#include <QDialog>

class QLabel;
class QLineEdit;

namespace kesta::ui {

class PinDialog : public QDialog {
    Q_OBJECT
public:
    // The PIN typed so far as a new zero-terminated ASCII copy in
    // KestaPKICryptoAllocMemory memory, or NULL when memory runs out.
    char *CopyPin() const;
    // Empties the edit field, wiping its text first.
    void ClearPin();

protected:
    PinDialog(QWidget *owner, const QString &prompt, int caption);
    ~PinDialog() override;
    // Steps shared by both OK handlers: false after telling the user that the
    // PIN is empty or not ASCII (the field is then emptied as the case needs).
    bool CheckPinText(int title);
    void ShowError(const QString &title, const QString &text);

    QLineEdit *edit_;
    QLabel *prompt_;
};

class PinEntryDialog : public PinDialog {
    Q_OBJECT
public:
    PinEntryDialog(QWidget *owner, const QString &prompt);
    void accept() override;
};

class PinCheckDialog : public PinDialog {
    Q_OBJECT
public:
    PinCheckDialog(QWidget *owner, const QString &prompt, KESTA_PKI_DEVICE device, int32_t pin_type);
    void accept() override;
    // The remaining tries shown; -1 when the token gave no count.
    int32_t Tries() const { return tries_; }

private:
    void ShowTries(int32_t tries);

    KESTA_PKI_DEVICE device_;
    int32_t pin_type_;
    int32_t tries_ = -1;
    QLabel *tries_label_;
    QLabel *tries_number_;
};

}  // namespace kesta::ui
