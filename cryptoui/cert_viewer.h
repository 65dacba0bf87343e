// The certificate viewer (template 112): shows rows built beforehand by the
// field builders, a filter by category and the detail of the selected row.
#pragma once

#include "field_rows.h"

#include <QDialog>
#include <QIcon>
#include <vector>

class QComboBox;
class QPlainTextEdit;
class QTreeWidget;

namespace kesta::ui {

// The detail text as the pane shows it: "\n" line ends, and lines longer
// than 4,096 characters shown in pieces of that length.
QString PaneText(const std::u16string &detail);

class CertViewerDialog : public QDialog {
    Q_OBJECT
public:
    CertViewerDialog(QWidget *owner, CertFieldRows rows);

    const CertFieldRows &Rows() const { return rows_; }

private:
    // false when a category bitmap is missing: the dialog then stays empty.
    bool LoadIcons();
    void ApplyFilter();
    void ShowDetail();
    void InsertRow(size_t index);

    CertFieldRows rows_;
    std::vector<QIcon> icons_;
    QComboBox *filter_;
    QTreeWidget *list_;
    QPlainTextEdit *detail_;
    bool filling_ = false;
};

}  // namespace kesta::ui
