/*
 * Slides a skinned, frameless, non-activating window in from the edge where the taskbar sits,
 * holds it there, then slides it back out, drawing a shrink-to-fit text over the skin. Show()
 * picks the side from the primary screen's work area, sets an off-screen start point and per-step
 * delays, and starts the single repeating timer. timerId_ names the current phase, and Tick()
 * moves current_ by kStep pixels on each timeout, passing from appear to stay to hide and ending
 * in Hide(). Calling Show() on a shown notifier swaps the text and, depending on state_, keeps or
 * restarts the stay. Hovering swaps the font and colour, and a left release posts to owner_.
 */
#include "taskbar_notifier.h"
#include "text_fit.h"

#include <QBitmap>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QRegion>
#include <QScreen>
#include <QTextDocument>

#include <algorithm>

CTaskbarNotifier::CTaskbarNotifier(QWidget *parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus)
{
    // Showing the pop-up leaves keyboard focus where it was.
    setAttribute(Qt::WA_ShowWithoutActivating);
    setCursor(Qt::PointingHandCursor);
    // The timer repeats because each timeout moves the window one step; StartTimer() changes the
    // interval between phases.
    timer_.setSingleShot(false);
    connect(&timer_, &QTimer::timeout, this, &CTaskbarNotifier::Tick);
}

CTaskbarNotifier::~CTaskbarNotifier() { timer_.stop(); }

int CTaskbarNotifier::Create(kesta::msg::Handle owner)
{
    owner_ = owner;
    return 1;
}

int CTaskbarNotifier::SetSkin(const QImage &skin, int red, int green, int blue)
{
    if (skin.isNull()) return 0;
    // RGB32 pixels are opaque, so the exact qRgb comparison below can match the transparent
    // colour.
    skin_ = skin.convertToFormat(QImage::Format_RGB32);
    textRect_ = skin_.rect();
    if (red == -1 || green == -1 || blue == -1) {
        clearMask();
        return 1;
    }
    // The shape leaves out every pixel of exactly the transparent colour.
    // (The mask's set bits are the pixels that stay.)
    QImage mask = skin_.createMaskFromColor(qRgb(red, green, blue), Qt::MaskInColor);
    setMask(QBitmap::fromImage(mask));
    return 1;
}

void CTaskbarNotifier::SetTextFont(const QString &face, int size, int normalStyle, int hoverStyle)
{
    auto make = [&](int style) {
        QFont font(face);
        // The size is in tenths of a point, so 90 gives 9.0 pt.
        font.setPointSizeF(size / 10.0);
        font.setWeight((style & kBold) ? QFont::Bold : QFont::Normal);
        font.setItalic(style & kItalic);
        font.setUnderline(style & kUnderline);
        return font;
    };
    normalFont_ = make(normalStyle);
    hoverFont_ = make(hoverStyle);
}

void CTaskbarNotifier::SetTextColor(const QColor &normal, const QColor &hover)
{
    normalColor_ = normal;
    hoverColor_ = hover;
    update();
}

void CTaskbarNotifier::ScreenAreas(QRect *screen, QRect *work) const
{
    // Without a primary screen both rects are empty, and Show() then falls back to kBottom.
    QScreen *primary = QGuiApplication::primaryScreen();
    *screen = primary ? primary->geometry() : QRect();
    *work = primary ? primary->availableGeometry() : QRect();
}

void CTaskbarNotifier::StartTimer(TimerId id, int interval)
{
    // Tick() dispatches on timerId_; QTimer::start restarts a running timer with the new interval.
    timerId_ = id;
    timer_.start(interval);
}

void CTaskbarNotifier::Place() { setGeometry(QRect(current_, skin_.size())); }

void CTaskbarNotifier::Show(const QString &text, int appearMs, int stayMs, int hideMs)
{
    text_ = text;
    // The whole text, also when the window shows it cut; never markup.
    setToolTip(Qt::convertFromPlainText(VisibleText(text), Qt::WhiteSpaceNormal));
    appearMs_ = appearMs;
    stayMs_ = stayMs;
    hideMs_ = hideMs;
    QRect screen, work;
    ScreenAreas(&screen, &work);
    // A work area narrower than the screen means a side taskbar, which is on the right if the work
    // area still starts at the screen's left edge. A shorter work area whose top has moved means a
    // top taskbar. Anything else, including no taskbar, counts as bottom.
    if (work.width() < screen.width())
        side_ = work.left() == screen.left() ? kRight : kLeft;
    else if (work.height() < screen.height() && work.top() != screen.top())
        side_ = kTop;
    else
        side_ = kBottom;
    const int width = skin_.width(), height = skin_.height();
    // Work-area edges as exclusive coordinates (the right and bottom pixel + 1).
    const int right = work.left() + work.width(), bottom = work.top() + work.height();
    switch (state_) {
    case kHidden: {
        // A skin narrower or lower than one step still moves one step per tick.
        const int steps = std::max(1, ((side_ == kLeft || side_ == kRight) ? width : height) / kStep);
        appearDelay_ = appearMs_ / steps;
        hideDelay_ = hideMs_ / steps;
        switch (side_) {
        // Each start point lies just outside the work area, next to its edge on the taskbar side.
        case kRight: start_ = QPoint(right, bottom - height); break;
        case kLeft: start_ = QPoint(work.left() - width, bottom - height); break;
        case kTop: start_ = QPoint(right - width, work.top() - height); break;
        default: start_ = QPoint(right - width, bottom); break;
        }
        current_ = start_;
        Place();
        show();
        StartTimer(kAppearTimer, appearDelay_);
        break;
    }
    // While the window is appearing only the text changes, and the slide goes on.
    case kAppearing: update(); break;
    case kWaiting:
        update();
        // Restarting the stay timer gives the new text its full stay time.
        StartTimer(kStayTimer, stayMs_);
        break;
    case kDisappearing:
        // A hiding notifier snaps back to fully shown at once and waits again.
        StartTimer(kStayTimer, stayMs_);
        state_ = kWaiting;
        switch (side_) {
        case kRight: current_.setX(right - width); break;
        case kLeft: current_.setX(work.left()); break;
        case kTop: current_.setY(work.top()); break;
        default: current_.setY(bottom - height); break;
        }
        Place();
        update();
        return;
    }
    if (state_ == kHidden) state_ = kAppearing;
}

void CTaskbarNotifier::Hide()
{
    timer_.stop();
    timerId_ = kNoTimer;
    hide();
    move(0, 0);
    state_ = kHidden;
}

void CTaskbarNotifier::Tick()
{
    const int width = skin_.width(), height = skin_.height();
    switch (timerId_) {
    case kAppearTimer: {
        bool moved = true;
        // The window moves until it has travelled its full width or height from start_. In the
        // 200×100 bottom example current_.y goes from bottom to bottom-100 in 50 moves, and the
        // 51st tick starts the stay.
        switch (side_) {
        case kTop: moved = current_.y() - start_.y() < height; if (moved) current_.ry() += kStep; break;
        case kLeft: moved = current_.x() - start_.x() < width; if (moved) current_.rx() += kStep; break;
        case kRight: moved = start_.x() - width < current_.x(); if (moved) current_.rx() -= kStep; break;
        default: moved = start_.y() - height < current_.y(); if (moved) current_.ry() -= kStep; break;
        }
        if (!moved) {
            StartTimer(kStayTimer, stayMs_);
            state_ = kWaiting;
        }
        Place();
        break;
    }
    case kStayTimer:
        // Falls through so that the first hide step happens on this same timeout.
        StartTimer(kHideTimer, hideDelay_);
        state_ = kDisappearing;
        [[fallthrough]];
    case kHideTimer: {
        bool moved = true;
        // The window moves back toward start_; once it gets there, Hide() resets the state and the
        // timer.
        switch (side_) {
        case kTop: moved = start_.y() < current_.y(); if (moved) current_.ry() -= kStep; break;
        case kLeft: moved = start_.x() < current_.x(); if (moved) current_.rx() -= kStep; break;
        case kRight: moved = current_.x() < start_.x(); if (moved) current_.rx() += kStep; break;
        default: moved = current_.y() < start_.y(); if (moved) current_.ry() += kStep; break;
        }
        if (!moved) {
            Hide();
            return;
        }
        Place();
        break;
    }
    case kNoTimer: break;
    }
}

void CTaskbarNotifier::SetHover(bool hover)
{
    // Enter and leave events can repeat the same state; repaint() redraws at once with the other
    // font and colour.
    if (hover == hover_) return;
    hover_ = hover;
    repaint();
}

void CTaskbarNotifier::enterEvent(QEnterEvent *) { SetHover(true); }
void CTaskbarNotifier::leaveEvent(QEvent *) { SetHover(false); }

void CTaskbarNotifier::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) kesta::msg::post(owner_, kClickMessage, 0, 0);
}

FittedText CTaskbarNotifier::TextLayout(QFont *font) const
{
    // Only a copy of the current font is shrunk, so normalFont_ and hoverFont_ keep their sizes
    // and each paint lays the text out afresh.
    QFont used = CurrentFont();
    FittedText fitted = FitTextShrinking(used, VisibleText(text_), textRect_, kMinPointSize);
    if (font) *font = used;
    return fitted;
}

bool CTaskbarNotifier::ShowsWhole(const QString &text) const
{
    const QString shown = VisibleText(text);
    // Both fonts are checked because hovering changes the font, and with it the fit.
    return FitsShrinking(normalFont_, shown, textRect_, kMinPointSize) &&
           FitsShrinking(hoverFont_, shown, textRect_, kMinPointSize);
}

void CTaskbarNotifier::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawImage(0, 0, skin_);
    QFont font;
    const FittedText fitted = TextLayout(&font);
    painter.setFont(font);
    painter.setPen(CurrentColor());
    // Passing true centres the lines vertically in textRect_.
    DrawFittedText(painter, textRect_, fitted, true);
}
