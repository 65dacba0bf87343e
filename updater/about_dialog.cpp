/*
 * Builds a fixed-size about box: a 32-pixel image of the given icon spanning two rows at the left,
 * the name and version beside it, and a default OK button at the right that accepts the dialog.
 */
#include "updater/about_dialog.h"

#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

namespace kesta::updater {

const char16_t AboutDialog::kMenuText[] = u"关于 kesta_updater_exe(&A)...";

AboutDialog::AboutDialog(const QIcon &icon, QWidget *parent) : QDialog(parent)
{
    setObjectName("100");
    setWindowTitle(QString::fromUtf16(u"关于 kesta_updater_exe"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    auto *picture = new QLabel(this);
    picture->setPixmap(icon.pixmap(32, 32));
    auto *name = new QLabel(QString::fromUtf16(u"kesta_updater_exe 1.0 版"), this);
    // The name is shown as plain text, never as rich text.
    name->setTextFormat(Qt::PlainText);
    auto *ok = new QPushButton(QString::fromUtf16(u"确定"), this);
    ok->setObjectName("1");
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    auto *layout = new QGridLayout(this);
    layout->addWidget(picture, 0, 0, 2, 1, Qt::AlignTop);
    layout->addWidget(name, 0, 1, Qt::AlignTop);
    layout->addWidget(ok, 0, 2, Qt::AlignTop);
    // Column 1 and row 1 take all spare room, so the button sits at the right edge and everything
    // stays at the top.
    layout->setColumnStretch(1, 1);
    layout->setRowStretch(1, 1);
    // 235 x 55 dialog units of a 9-point font.
    setFixedSize(352, 90);
}

}  // namespace kesta::updater
