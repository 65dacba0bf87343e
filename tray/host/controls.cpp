// Painting and behaviour of the navigation bar, the tab view and the status text.
#include "controls.h"

#include <QApplication>
#include <QBitmap>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include <array>

// The state bitmaps are resources of this static library.
static void InitHostResources() { Q_INIT_RESOURCE(orvel_host); }

namespace {

// The bar's background runs down from kBarTop to kBarBottom; kBarTop also fills the tab header
// strip and is the centre colour of each separator line, whose two ends fade out to kSeparatorEnd.
const QColor kBarTop(94, 159, 240);
const QColor kBarBottom(232, 240, 252);
const QColor kSeparatorEnd(135, 183, 244);
const QColor kItemText(0, 54, 102);
const QColor kTabBorder(118, 155, 202);
const QColor kTabFill(239, 248, 255);
// DrawTransparent leaves out every pixel of exactly this colour.
const QColor kMagenta(255, 0, 255);

// Normal (also behind group headers), hover and selected item backgrounds,
// 184 by 22 pixels; loaded when the first bar is made.
const std::array<QImage, 3> &StateBitmaps()
{
    // A function-local static, so the resource setup and the three loads run on the first call
    // only; the array order is the state index paintEvent computes (0 normal, 1 hover, 2
    // selected).
    static const std::array<QImage, 3> bitmaps = [] {
        // Resources compiled into a static library must be registered this way before their ":/"
        // paths resolve.
        InitHostResources();
        return std::array<QImage, 3>{QImage(QStringLiteral(":/orvel/131.bmp")),
                                     QImage(QStringLiteral(":/orvel/130.bmp")),
                                     QImage(QStringLiteral(":/orvel/132.bmp"))};
    }();
    return bitmaps;
}

// The shared text font of the bar and the tab header: the application font at a fixed 12 pixels,
// bold or normal.
QFont GuiFont(bool bold)
{
    QFont font = QApplication::font();
    font.setPixelSize(12);
    font.setWeight(bold ? QFont::Bold : QFont::Normal);
    return font;
}

// Null when the message-layer window's object is not a QWidget, so callers must check it.
QWidget *WidgetOf(PluginWindow window) { return qobject_cast<QWidget *>(kesta::msg::window_object(window)); }

}  // namespace

bool IsLowColour(const QPaintDevice *device)
{
    // A missing device counts as 32 bits, and depth 0 falls outside 1..8, so neither is treated as
    // low colour.
    const int depth = device ? device->depth() : 32;
    return depth >= 1 && depth <= 8;
}

void GradientFill(const QColor &start, const QRect &rect, QPainter &painter, const QColor &end, bool horizontal)
{
    // An empty or inverted rect draws nothing; the one-pixel-high separator rects are still valid.
    if (!rect.isValid()) return;
    if (IsLowColour(painter.device()) || start == end) {
        painter.fillRect(rect, start);
        return;
    }
    // The gradient axis runs along the top edge when horizontal, else down the left edge.
    QLinearGradient gradient(rect.topLeft(), horizontal ? rect.topRight() : rect.bottomLeft());
    gradient.setColorAt(0, start);
    gradient.setColorAt(1, end);
    painter.fillRect(rect, gradient);
}

void DrawTransparent(const QRect &rect, QPainter &painter, const QImage &image)
{
    if (image.isNull()) return;
    // The image is cropped to the rect's size from its own origin; item rects are 184 by 22, the
    // same size as the state bitmaps.
    QPixmap pixmap = QPixmap::fromImage(image.copy(0, 0, rect.width(), rect.height()));
    // MaskInColor makes the magenta pixels the transparent part of the mask.
    pixmap.setMask(pixmap.createMaskFromColor(kMagenta, Qt::MaskInColor));
    painter.drawPixmap(rect.topLeft(), pixmap);
}

QImage LoadPluginImage(PluginInstance instance, int32_t imageId)
{
    // A null image here makes paintEvent skip the icon.
    if (!instance || imageId == 0) return {};
    // The instance is read as a UTF-8 directory path, so image id 7 loads "<instance>/7.bmp".
    return QImage(QStringLiteral("%1/%2.bmp").arg(QString::fromUtf8(static_cast<const char *>(instance))).arg(imageId));
}

// ---- navigation bar ----

CNavigateBarCtrl::CNavigateBarCtrl(QWidget *parent) : QWidget(parent)
{
    // The fixed width equals the state bitmaps' width, so each background covers a full row.
    setFixedWidth(kWidth);
    // Without tracking, moves with no button held would not reach mouseMoveEvent and hover would
    // never change.
    setMouseTracking(true);
    // paintEvent covers every pixel with the gradient, so Qt need not erase first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setCursor(Qt::ArrowCursor);
    // Loads the bitmaps now rather than during the first paint.
    StateBitmaps();
    // Only kMsgSelectView is answered, by sending it on to parent_ with the same parameters; every
    // other message returns 0.
    window_ = kesta::msg::create_window(this, [this](uint32_t message, uintptr_t wparam, intptr_t lparam) {
        if (message == kMsgSelectView) kesta::msg::send(parent_, message, wparam, lparam);
        return intptr_t(0);
    });
}

CNavigateBarCtrl::~CNavigateBarCtrl() { kesta::msg::release_window(window_); }

bool CNavigateBarCtrl::InsertItem(int position, const NavItem *item)
{
    if (!item) return false;
    // The caller's item is left untouched; only the copy gets the loaded image.
    NavItem copy = *item;
    copy.image = LoadPluginImage(copy.instance, copy.imageId);
    // Position -3 becomes 0 and anything past the end appends.
    position = std::clamp(position, 0, int(items_.size()));
    items_.insert(items_.begin() + position, std::move(copy));
    // The indexes of hovered and selected items follow their items.
    if (selected_ >= position) ++selected_;
    // Since position is at least 0, an index of -1 (nothing) never moves.
    if (hover_ >= position) ++hover_;
    update();
    return true;
}

void CNavigateBarCtrl::SelectItem(int32_t id)
{
    // Ids are not checked for uniqueness, so the first match wins.
    for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].id == id) {
            selected_ = int(i);
            update();
            return;
        }
    }
}

int CNavigateBarCtrl::HitTest(const QPoint &point) const
{
    for (size_t i = 0; i < items_.size(); ++i) {
        const NavItem &item = items_[i];
        // Headers, separators and unselectable items are never hit, so they cannot be hovered or
        // selected.
        if (item.rect.contains(point) && item.selectable && !item.header && !item.separator) return int(i);
    }
    return -1;
}

void CNavigateBarCtrl::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    GradientFill(kBarTop, rect(), painter, kBarBottom, false);
    const auto &bitmaps = StateBitmaps();
    const int right = width();
    // Item i's top is 50 + 27 * i, e.g. item 2 at 104; rows are 22 high, leaving 5-pixel gaps.
    int y = kFirstItemTop;
    for (size_t i = 0; i < items_.size(); ++i, y += kItemPitch) {
        NavItem &item = items_[i];
        // Stored so HitTest sees the positions last drawn.
        item.rect = QRect(0, y, right, kItemHeight);
        const int left = item.rect.left();
        if (item.separator) {
            const int middle = y + kItemHeight / 2;
            // With width 184 the two halves span x 10..91 and 92..173 at y + 11, meeting in
            // kBarTop at the centre.
            GradientFill(kSeparatorEnd, QRect(QPoint(left + 10, middle), QPoint(right / 2 - 1, middle)), painter,
                         kBarTop, true);
            GradientFill(kBarTop, QRect(QPoint(right / 2, middle), QPoint(right - 11, middle)), painter,
                         kSeparatorEnd, true);
            // The loop increment still advances y, so a separator takes a full pitch.
            continue;
        }
        // Selection wins over hover when both index the same item.
        const int state = int(i) == selected_ ? 2 : int(i) == hover_ ? 1 : 0;
        // Headers always use the normal bitmap, whatever their state.
        const QImage &background = bitmaps[item.header ? 0 : state];
        // A view item whose bitmap is missing is skipped entirely, text included; a header still
        // gets its text.
        if (background.isNull() && !item.header) continue;
        DrawTransparent(item.rect, painter, background);
        const bool bold = item.header || state == 2;
        // For width 184: header text starts at x 23; a view item's icon sits at x 36, 3 pixels
        // down, and its text starts at x 61.
        int textLeft = (left + right) / 8;
        if (!item.header) {
            if (!item.image.isNull())
                DrawTransparent(QRect(left + (left + right) / 5, y + (kItemHeight - 16) / 2, 16, 16), painter,
                                item.image);
            textLeft = (left + right) / 3;
        }
        painter.setFont(GuiFont(bold));
        // Only a selected view item gets white text.
        painter.setPen(state == 2 && !item.header ? QColor(Qt::white) : kItemText);
        painter.drawText(QRect(textLeft, y, right - textLeft, kItemHeight), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         QString::fromStdU16String(item.text));
    }
}

void CNavigateBarCtrl::mouseMoveEvent(QMouseEvent *event)
{
    // Leaving every item sets hover to -1.
    hover_ = HitTest(event->position().toPoint());
    update();
}

void CNavigateBarCtrl::leaveEvent(QEvent *)
{
    // Without this the last hovered item would stay lit after the pointer leaves.
    hover_ = -1;
    update();
}

void CNavigateBarCtrl::mouseReleaseEvent(QMouseEvent *event)
{
    // Other buttons are ignored, with no repaint.
    if (event->button() != Qt::LeftButton) return;
    const int index = HitTest(event->position().toPoint());
    if (index >= 0) {
        selected_ = index;
        // Selection is set here first, then the item's id is posted to the parent with lparam 0,
        // meaning select.
        kesta::msg::post(parent_, kMsgSelectView, uintptr_t(items_[index].id), 0);
    }
    update();
}

// ---- tab header ----

CTabViewHeader::CTabViewHeader(QWidget *parent) : QWidget(parent) { setAttribute(Qt::WA_OpaquePaintEvent); }

int CTabViewHeader::AddTab(int32_t id, const std::u16string &title, bool closable)
{
    // A duplicate id is rejected with -1 and the existing tab is unchanged.
    for (const Tab &tab : tabs_)
        if (tab.id == id) return -1;
    tabs_.push_back({id, title, closable});
    return 0;
}

void CTabViewHeader::SelectTab(int32_t id)
{
    for (size_t i = 0; i < tabs_.size(); ++i) {
        if (tabs_[i].id == id) {
            // Only the caption is painted, so selecting is what changes the visible header.
            current_ = int(i);
            caption_ = tabs_[i].title;
            break;
        }
    }
    update();
}

bool CTabViewHeader::RemoveTab(int32_t id)
{
    for (size_t i = 0; i < tabs_.size(); ++i) {
        if (tabs_[i].id != id) continue;
        // An unclosable tab stays and false is returned, which keeps CTabView from hiding its
        // page.
        if (!tabs_[i].closable) return false;
        tabs_.erase(tabs_.begin() + long(i));
        // Removing the current tab leaves none current; removing an earlier one shifts the index
        // down.
        if (current_ == int(i)) current_ = -1;
        else if (current_ > int(i)) --current_;
        update();
        return true;
    }
    return false;
}

void CTabViewHeader::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), kBarTop);
    // The tab covers x 0..99 and y 10 down to the bottom, outline included.
    const QRect tab(0, 10, 100, height() - 10);
    painter.setPen(kTabBorder);
    painter.setBrush(kTabFill);
    // Inset by one pixel so the outline's right and bottom lines stay inside the tab.
    painter.drawRoundedRect(tab.adjusted(0, 0, -1, -1), 3, 3);
    painter.setPen(kTabFill);
    // Overdraws the outline's left edge below the top corner (y 10 plus radius 3) in the fill
    // colour.
    painter.drawLine(0, 13, 0, height() - 1);
    painter.setFont(GuiFont(false));
    painter.setPen(Qt::black);
    painter.drawText(tab, Qt::AlignCenter | Qt::TextSingleLine, QString::fromStdU16String(caption_));
    // The full-width 4-pixel strip at the bottom joins the tab to the body below.
    painter.fillRect(QRect(0, height() - 4, width(), 4), kTabFill);
}

// ---- tab body ----

CTabViewBody::CTabViewBody(QWidget *parent) : QWidget(parent)
{
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::white);
    setPalette(palette);
    setAutoFillBackground(true);
    setCursor(Qt::ArrowCursor);
    // Answers 0 to every message; CTabView hands this handle to the module as plug-in views'
    // parent.
    window_ = kesta::msg::create_window(this, [](uint32_t, uintptr_t, intptr_t) { return intptr_t(0); });
}

void CTabViewBody::Fit(PluginWindow window, bool repaint)
{
    QWidget *widget = WidgetOf(window);
    if (!widget) return;
    // Reparents only when needed, then fills the whole body.
    if (widget->parentWidget() != this) widget->setParent(this);
    widget->setGeometry(rect());
    if (repaint) widget->update();
}

int CTabViewBody::AddPage(PluginWindow window, int32_t id)
{
    // A null window is recorded as a page but never fitted.
    if (window) Fit(window, false);
    pages_.push_back({id, window});
    // Duplicate ids are accepted; ShowPage and the others act on the first page with the id.
    return 1;
}

int CTabViewBody::ShowPage(int32_t id)
{
    for (size_t i = 0; i < pages_.size(); ++i) {
        if (pages_[i].id != id) continue;
        // Already current: nothing is hidden, fitted or shown.
        if (current_ == int(i)) return 1;
        // The previous page's widget is hidden before the new one is shown.
        if (current_ >= 0)
            if (QWidget *old = WidgetOf(pages_[current_].window)) old->hide();
        // Fitted again since the body may have resized since AddPage.
        Fit(pages_[i].window, true);
        if (QWidget *widget = WidgetOf(pages_[i].window)) widget->show();
        current_ = int(i);
        return 1;
    }
    return 0;
}

int CTabViewBody::HidePage(int32_t id)
{
    for (const Page &page : pages_)
        if (page.id == id)
            if (QWidget *widget = WidgetOf(page.window)) widget->hide();
    // No page is current afterwards, even when no page had the id.
    current_ = -1;
    update();
    return 0;
}

void CTabViewBody::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // With no current page there is nothing to keep fitted.
    if (current_ < 0) return;
    Fit(pages_[current_].window, true);
    if (QWidget *widget = WidgetOf(pages_[current_].window)) widget->show();
}

// ---- tab view ----

CTabView::CTabView(IApplicationModule *module, QWidget *parent)
    : QWidget(parent), header_(new CTabViewHeader(this)), body_(new CTabViewBody(this))
{
    setCursor(Qt::ArrowCursor);
    // At construction the size is Qt's default; resizeEvent repeats this layout once the view is
    // sized.
    header_->setGeometry(0, 0, width(), kHeaderHeight);
    body_->setGeometry(0, kHeaderHeight, width(), std::max(0, height() - kHeaderHeight));
    window_ = kesta::msg::create_window(this, [this](uint32_t message, uintptr_t wparam, intptr_t lparam) {
        return message == kMsgSelectView ? OnSelect(int32_t(wparam), lparam) : intptr_t(0);
    });
    // Plug-in views created afterwards can use the body as parent, so Fit need not reparent them.
    if (module) module->SetViewParentWindow(body_->Window());
}

int CTabView::AddTab(const std::u16string &title, PluginWindow window, bool closable, int32_t id)
{
    // The header's -1 for a duplicate id is ignored; the page is still added.
    header_->AddTab(id, title, closable);
    body_->AddPage(window, id);
    return 0;
}

intptr_t CTabView::OnSelect(int32_t id, intptr_t flag)
{
    // lparam 0 selects in header and body, then tells the parent; any other value closes the tab,
    // hiding the page only when the header actually removed it.
    if (flag == 0) {
        header_->SelectTab(id);
        body_->ShowPage(id);
        kesta::msg::send(parent_, kMsgViewSelected, uintptr_t(id), 0);
    } else if (header_->RemoveTab(id)) {
        body_->HidePage(id);
    }
    return 0;
}

void CTabView::resizeEvent(QResizeEvent *)
{
    header_->setGeometry(0, 0, width(), kHeaderHeight);
    body_->setGeometry(0, kHeaderHeight, width(), std::max(0, height() - kHeaderHeight));
    update();
}

// ---- status text ----

CFontStatic::CFontStatic(QWidget *parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

// Flags only set marks: 0x21 makes the text bold and centred, and a later call with 0 keeps it
// bold but aligns left.
void CFontStatic::SetFont(const QString &face, int height, const QColor &colour, uint32_t flags)
{
    face_ = face;
    height_ = height;
    colour_ = colour;
    if (flags & kBold) bold_ = true;
    if (flags & kItalic) italic_ = true;
    if (flags & kUnderline) underline_ = true;
    if (flags & kStrikeOut) strikeOut_ = true;
    if (flags & kAntiAliased) antiAliased_ = true;
    // When both 0x20 and 0x80 are set, centre wins.
    alignment_ = flags & kCentre ? Qt::AlignHCenter : flags & kRight ? Qt::AlignRight : Qt::AlignLeft;
    update();
}

void CFontStatic::SetBackground(const QColor &colour)
{
    background_ = colour;
    ownBackground_ = true;
    update();
}

QFont CFontStatic::TextFont() const
{
    QFont font(face_);
    // A height of 0 or less becomes 1 pixel.
    font.setPixelSize(std::max(1, height_));
    font.setWeight(bold_ ? QFont::Black : QFont::Normal);
    font.setItalic(italic_);
    font.setUnderline(underline_);
    font.setStrikeOut(strikeOut_);
    font.setStyleStrategy(antiAliased_ ? QFont::PreferAntialias : QFont::PreferDefault);
    return font;
}

void CFontStatic::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Without SetBackground the palette's button colour is used.
    painter.fillRect(rect(), ownBackground_ ? background_ : palette().color(QPalette::Button));
    painter.setPen(colour_);
    painter.setFont(TextFont());
    // Text starts 20 pixels in from the left, top-aligned and word-wrapped.
    painter.drawText(rect().adjusted(20, 0, 0, 0), int(alignment_ | Qt::AlignTop | Qt::TextWordWrap), text());
}
