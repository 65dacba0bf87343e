// The updater's about box: the program icon, its name and version, and OK.
#pragma once

#include <QDialog>

class QIcon;

namespace kesta::updater {

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    // The command that opens it (the system menu's entry) and that entry's text.
    static constexpr int kCommand = 0x10;
    static const char16_t kMenuText[];

    explicit AboutDialog(const QIcon &icon, QWidget *parent = nullptr);
};

}  // namespace kesta::updater
