// CTaskbarNotifier: a borderless pop-up that slides out of the screen edge
// where the taskbar sits (the side where the screen's available geometry
// leaves room), stays a while and slides back, showing a short text over a
// skin bitmap. A left click posts kClickMessage to the owner's message-layer
// window; the notifier stays.
//
//   CTaskbarNotifier notifier;
//   notifier.Create(frameWindow);                         // kesta::msg handle
//   notifier.SetSkin(QImage(":/tokenwatch/1022.bmp"), -1, -1, -1);
//   notifier.SetTextFont("Arial", 90, 0, CTaskbarNotifier::kUnderline);
//   notifier.SetTextColor(Qt::black, QColor(0, 0, 200));
//   notifier.Show(u"Token inserted", 500, 3000, 500);
//
// The animation runs on one QTimer on the GUI thread; Tick() is what its
// timeout does (tests call it in place of waiting).
#ifndef KESTA_TOKENWATCH_TASKBAR_NOTIFIER_H
#define KESTA_TOKENWATCH_TASKBAR_NOTIFIER_H

#include "text_fit.h"

#include <kesta/msglayer.h>

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <QTimer>
#include <QWidget>

class CTaskbarNotifier : public QWidget {
    Q_OBJECT
public:
    // Posted to the owner on a left click: WM_USER+123, wparam 0, lparam 0.
    static constexpr uint32_t kClickMessage = kesta::msg::kUserMessage + 123;
    // Font style bits.
    enum : int { kBold = 1, kItalic = 2, kUnderline = 4 };
    enum State { kHidden = 0, kAppearing = 1, kWaiting = 2, kDisappearing = 3 };
    enum Side { kNoSide = 0, kTop = 1, kLeft = 2, kRight = 3, kBottom = 4 };
    // The timer that runs: 1 appearing, 2 stay, 3 disappearing, 0 none.
    enum TimerId { kNoTimer = 0, kAppearTimer = 1, kStayTimer = 2, kHideTimer = 3 };
    static constexpr int kStep = 2;  // pixels per tick
    // The text wraps at spaces and line feeds; while it does not fit the
    // text rectangle the font gets smaller, down to this size, then the
    // last line ends in an ellipsis. The whole text is the tool tip.
    static constexpr qreal kMinPointSize = 6;

    explicit CTaskbarNotifier(QWidget *parent = nullptr);
    ~CTaskbarNotifier() override;

    // The window that receives the click message; non-zero.
    int Create(kesta::msg::Handle owner);
    // The skin (0 for a null image); the text rectangle becomes the whole
    // bitmap. Unless one of red, green, blue is -1, pixels of exactly that
    // colour are left out of the window's shape. 1.
    int SetSkin(const QImage &skin, int red, int green, int blue);
    // Point size in tenths; style bits for the normal and the hover font.
    void SetTextFont(const QString &face, int size, int normalStyle, int hoverStyle);
    void SetTextColor(const QColor &normal, const QColor &hover);
    void SetTextRect(const QRect &rect) { textRect_ = rect; }
    // Slides in (or keeps the window shown) with the text: times in ms.
    void Show(const QString &text, int appearMs, int stayMs, int hideMs);
    // Hides at once.
    void Hide();
    // What the running timer does when it fires.
    void Tick();

    State AnimationState() const { return state_; }
    Side TaskbarSide() const { return side_; }
    TimerId RunningTimer() const { return timerId_; }
    int TimerInterval() const { return timer_.interval(); }
    QPoint StartPosition() const { return start_; }
    QPoint CurrentPosition() const { return current_; }
    int AppearStepDelay() const { return appearDelay_; }
    int HideStepDelay() const { return hideDelay_; }
    bool Hovered() const { return hover_; }
    const QString &Text() const { return text_; }
    // The lines drawn in the text rectangle now, and the font they are
    // drawn with.
    FittedText TextLayout(QFont *font = nullptr) const;
    // Whether this text would be drawn whole (made smaller down to
    // kMinPointSize if need be, nothing cut) with the normal and the hover
    // font.
    bool ShowsWhole(const QString &text) const;
    // The font and colour the text is drawn with now.
    const QFont &CurrentFont() const { return hover_ ? hoverFont_ : normalFont_; }
    const QColor &CurrentColor() const { return hover_ ? hoverColor_ : normalColor_; }

protected:
    // The screen and its work area (the part the taskbar leaves).
    virtual void ScreenAreas(QRect *screen, QRect *work) const;
    void paintEvent(QPaintEvent *) override;
    void enterEvent(QEnterEvent *) override;
    void leaveEvent(QEvent *) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void StartTimer(TimerId id, int interval);
    void SetHover(bool hover);
    void Place();

    kesta::msg::Handle owner_ = nullptr;
    QFont normalFont_, hoverFont_;
    QColor normalColor_{0x85, 0x92, 0xB5};
    QColor hoverColor_{0x0A, 0x24, 0x6A};
    QImage skin_;
    QRect textRect_;
    QString text_;
    bool hover_ = false;
    State state_ = kHidden;
    int appearMs_ = 0, stayMs_ = 0, hideMs_ = 0;
    int appearDelay_ = 0, hideDelay_ = 0;
    QPoint start_, current_;
    Side side_ = kNoSide;
    QTimer timer_;
    TimerId timerId_ = kNoTimer;
};

#endif
