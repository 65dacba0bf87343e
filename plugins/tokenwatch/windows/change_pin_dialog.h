// CChangePinDlg: the modal dialog in which the user types the token's
// current PIN and the new PIN twice. It only collects and checks: no field
// empty, a new PIN of at least 4 characters and of ASCII characters only
// (what the PIN prompts take), both entries of the new PIN equal
// (case-sensitive); a failed check is a message box and the dialog stays
// open. The caller changes the PIN on the token and wipes the texts.
//
//   CChangePinDlg dialog(view);
//   if (dialog.exec() == QDialog::Accepted) {
//       std::u16string oldPin = dialog.takeOldPin(), newPin = dialog.takeNewPin();
//       ...
//       wipeText(oldPin); wipeText(newPin);
//   }
//
// Controls carry their ids as object names: labels "1006"-"1008", the
// password edits "1009" (old), "1010" (new), "1011" (again), buttons "1"
// (OK) and "2" (Cancel).
#ifndef KESTA_TOKENWATCH_CHANGE_PIN_DIALOG_H
#define KESTA_TOKENWATCH_CHANGE_PIN_DIALOG_H

#include <QDialog>
#include <QString>

#include <string>

class QLabel;
class QLineEdit;

class CChangePinDlg : public QDialog {
    Q_OBJECT
public:
    explicit CChangePinDlg(QWidget *parent = nullptr);
    // Wipes every PIN the dialog still holds, in its fields and its edits.
    ~CChangePinDlg() override;

    // The old PIN as last exchanged and the accepted new PIN; taking one
    // wipes the dialog's copy.
    std::u16string takeOldPin();
    std::u16string takeNewPin();

public slots:
    void accept() override;

protected:
    void showEvent(QShowEvent *event) override;

private:
    // The edits' texts into the fields.
    void exchange();
    void wipe();

    QLabel *oldLabel_, *newLabel_, *againLabel_;
    QLineEdit *oldEdit_, *newEdit_, *againEdit_;
    QString oldPin_, newPin_, again_, accepted_;
};

#endif
