// The certificate chooser (template 105): the certificates in a five-column
// list sortable by each column, the viewer for the chosen one, and the index
// of the row the user accepted.
#pragma once

#include <kesta/cert.h>

#include <QDialog>

#include <vector>

class QLabel;
class QPushButton;
class QTreeWidget;

namespace kesta::ui {

class CertChooserDialog : public QDialog {
    Q_OBJECT
public:
    // title and prompt may be NULL (the dialog's own caption and prompt
    // stay); certs may be NULL. Each certificate is copied; when one copy
    // fails, the dialog holds none.
    CertChooserDialog(QWidget *owner, const char16_t *title, const char16_t *prompt, KESTA_PKI_CERT **certs,
                      int32_t count);
    ~CertChooserDialog() override;

    // The caller's index of the chosen row: -1 until the selection first
    // changes.
    int32_t Chosen() const { return chosen_; }
    // The number of certificate copies the dialog holds.
    int32_t CopyCount() const { return int32_t(copies_.size()); }

private:
    // false when the list's picture is missing (the list then stays empty).
    bool FillList();
    void FillRow(int32_t index);
    void SortByColumn(int column);
    void SelectionChanged();
    void ViewChosen();

    std::vector<KESTA_PKI_CERT *> copies_;
    int32_t chosen_ = -1;
    int sort_directions_[6] = {};  // per column: 0 the next click sorts descending, 1 ascending
    QTreeWidget *list_;
    QLabel *prompt_;
    QPushButton *ok_;
    QPushButton *view_;
};

// Shows the certificate in the viewer, modal to owner.
void ShowCertViewer(QWidget *owner, KESTA_PKI_CERT *cert);

}  // namespace kesta::ui
