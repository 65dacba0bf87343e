/*
 * Builds the frameless waiting dialog and its detection subclass. The subclass paints its own
 * white body with a coloured, rounded title band and answers the detection's messages through a
 * message-layer window handle. The base lays out the plain-text label and the animated picture at
 * fixed positions. The subclass then replaces text_, which only paintEvent draws in the band, so
 * the label keeps the base text. onMessage sends kBegin to onBegin, which centres the dialog on
 * the owner's top-level window, shows it and disables that window. kEnd and kHide go through
 * release, which enables the owner again and hides the dialog; kEnd then forwards kFrameEnd to the
 * owner frame.
 */
#include "usbkey_detect_dlg.h"

#include "log.h"
#include "picture_ex.h"
#include "text_fit.h"
#include "window_texts.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

namespace {

// 164 by 38 dialog units.
constexpr int kWidth = 246, kHeight = 62, kBand = 20, kCorner = 5;

// Without a parent there is no window to centre on or to disable.
QWidget *ownerWindow(QWidget *dialog)
{
    QWidget *parent = dialog->parentWidget();
    return parent ? parent->window() : nullptr;
}

}  // namespace

CWaitingDlg::CWaitingDlg(QWidget *parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint)
{
    label_ = new QLabel(this);
    label_->setObjectName("1000");
    label_->setTextFormat(Qt::PlainText);
    // x 44 leaves room for the 24-pixel picture at x 12; the width kWidth - 52 = 194 ends the
    // label 8 pixels before the right edge (44 + 194 = 238, and 246 - 238 = 8).
    label_->setGeometry(44, 30, kWidth - 52, 24);
    // The owner is disabled while the dialog shows: the text keeps its colour.
    QPalette palette = label_->palette();
    palette.setColor(QPalette::Disabled, QPalette::WindowText, palette.color(QPalette::Active, QPalette::WindowText));
    label_->setPalette(palette);
    picture_ = new CPictureEx(this);
    picture_->setObjectName("1001");
    picture_->setGeometry(12, 30, 24, 24);
    // Draw runs only when the resource loaded; otherwise the picture stays blank.
    if (picture_->LoadFromResource(twResourcePath("1017.gif"))) picture_->Draw();
    text_ = QString::fromUtf8("正在检测USBKey........");
    label_->setText(text_);
    setFixedSize(kWidth, kHeight);
}

CUSBKeyDetectDlg::CUSBKeyDetectDlg(QWidget *parent) : CWaitingDlg(parent)
{
    setObjectName("detect_1018");
    handle_ = kesta::msg::create_window(
        this, [this](uint32_t message, uintptr_t wparam, intptr_t lparam) { return onMessage(message, wparam, lparam); });
    // The band shows the language's text; control 1000 keeps the base text.
    text_ = VisibleText(twText("detecting_usbkey"));
    // This rectangular mask lasts only until the first resize, when resizeEvent replaces it with
    // the rounded outline.
    setMask(QRegion(QRect(0, 0, kWidth, kHeight), QRegion::Rectangle));
}

CUSBKeyDetectDlg::~CUSBKeyDetectDlg()
{
    kesta::msg::release_window(handle_);
    release();
}

void CUSBKeyDetectDlg::resizeEvent(QResizeEvent *)
{
    QPainterPath path;
    // Turning the rounded rectangle into a polygon mask takes the pixels outside the rounded
    // corners out of the window.
    path.addRoundedRect(QRectF(rect()), kCorner, kCorner);
    setMask(QRegion(path.toFillPolygon().toPolygon()));
}

void CUSBKeyDetectDlg::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    const QColor band(kBandColour);
    p.setPen(QPen(band, 1));
    p.setBrush(band);
    // The second fill squares the band's lower corners: with kBand 20 and kCorner 5 it covers rows
    // 5 to 20 (height 16), so only the top corners stay round.
    p.drawRoundedRect(QRect(0, 0, width() - 1, kBand), kCorner, kCorner);
    p.fillRect(QRect(0, kCorner, width(), kBand - kCorner + 1), band);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPixelSize(12);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRect(20, 5, width() - 20, kBand - 5), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text_);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(band, 1));
    // The outline is drawn last, over both the body and the band; width() - 1 and height() - 1
    // keep the 1-pixel pen inside the window.
    p.drawRoundedRect(QRect(0, 0, width() - 1, height() - 1), kCorner, kCorner);
}

void CUSBKeyDetectDlg::onBegin()
{
    TW_LOG(TW_LOG_TRACE, "CUSBKeyDetectDlg::OnBegin", 0);
    if (QWidget *owner = ownerWindow(this)) {
        QRect area = owner->frameGeometry();
        // Subtracting the dialog's own centre from the owner frame's centre puts the two centres
        // together.
        move(area.center() - rect().center());
        show();
        // The user does not act while the detection runs.
        owner->setEnabled(false);
    } else {
        show();
    }
    TW_LOG(TW_LOG_TRACE, "CUSBKeyDetectDlg::OnBegin successed.", 0);
}

void CUSBKeyDetectDlg::release()
{
    if (QWidget *owner = ownerWindow(this)) owner->setEnabled(true);
    hide();
}

intptr_t CUSBKeyDetectDlg::onMessage(uint32_t message, uintptr_t wparam, intptr_t lparam)
{
    switch (message) {
    case kBegin: onBegin(); break;
    case kEnd:
        TW_LOG(TW_LOG_TRACE, "CUSBKeyDetectDlg::OnComplete", 0);
        release();
        // kFrameEnd passes on the same wparam and lparam, and is sent only when an owner frame was
        // set.
        if (ownerFrame_) kesta::msg::send(ownerFrame_, kFrameEnd, wparam, lparam);
        break;
    case kHide: release(); break;
    default: break;
    }
    // Every message returns 0, handled or not.
    return 0;
}
