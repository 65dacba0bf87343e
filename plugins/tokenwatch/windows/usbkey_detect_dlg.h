// CUSBKeyDetectDlg: the small "detecting" pop-up shown while a detection
// runs: no caption, a rounded outline, a blue title band with the text of
// "detecting_usbkey", the animated picture (resource 1017.gif) and a line
// of text. Its window handle takes the detection's messages: kBegin shows
// it and disables the owner's top-level window, kEnd enables it again,
// hides the dialog and sends kFrameEnd (same wparam and lparam) to the
// owner frame, kHide only enables and hides.
//
//   CUSBKeyDetectDlg dialog(frameWidget);
//   dialog.setOwnerFrame(frameHandle);
//   detector.setDialogWindow(dialog.handle());
#ifndef KESTA_TOKENWATCH_USBKEY_DETECT_DLG_H
#define KESTA_TOKENWATCH_USBKEY_DETECT_DLG_H

#include <kesta/msglayer.h>

#include <QDialog>
#include <QString>

class CPictureEx;
class QLabel;

// The animated waiting dialog: control "1000" (text) and "1001" (picture).
class CWaitingDlg : public QDialog {
    Q_OBJECT
public:
    explicit CWaitingDlg(QWidget *parent = nullptr);

    CPictureEx *picture() const { return picture_; }
    QLabel *textControl() const { return label_; }
    const QString &text() const { return text_; }

protected:
    QString text_;

private:
    QLabel *label_;
    CPictureEx *picture_;
};

class CUSBKeyDetectDlg : public CWaitingDlg {
    Q_OBJECT
public:
    static constexpr uint32_t kBegin = kesta::msg::kUserMessage + 106;
    static constexpr uint32_t kEnd = kesta::msg::kUserMessage + 107;
    static constexpr uint32_t kFrameEnd = kesta::msg::kUserMessage + 108;
    static constexpr uint32_t kHide = kesta::msg::kUserMessage + 112;
    static constexpr QRgb kBandColour = qRgb(94, 160, 240);

    explicit CUSBKeyDetectDlg(QWidget *parent = nullptr);
    ~CUSBKeyDetectDlg() override;

    void setOwnerFrame(kesta::msg::Handle frame) { ownerFrame_ = frame; }
    kesta::msg::Handle handle() const { return handle_; }

protected:
    void paintEvent(QPaintEvent *) override;
    void resizeEvent(QResizeEvent *) override;

private:
    intptr_t onMessage(uint32_t message, uintptr_t wparam, intptr_t lparam);
    void onBegin();
    void release();

    kesta::msg::Handle handle_ = nullptr;
    kesta::msg::Handle ownerFrame_ = nullptr;
};

#endif
