/*
 * Draws a notice band inside a tree control's header and keeps the header's layout in step with
 * it. CCtrlMessageBar holds the band widget and the text, image and colour state. Attach hands the
 * band and a height function to CBandTreeWidget, whose updateGeometries asks that function for a
 * height at the viewport's width, sets the header's top margin to it and places the band there.
 * Each setter that changes the layout ends in UpdateBand, and the band's own paint and mouse
 * events call back into the bar's Paint and Press.
 */
#include "ctrl_message_bar.h"
#include "text_fit.h"

#include <QAction>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextDocument>

#include <algorithm>

namespace {

// Dynamic property on the control that points back to its bar; Attach sets it, Detach clears it,
// and Of reads it, so a control is found with at most one bar.
const char kInstanceProperty[] = "CtrlMessageBarInstance";

// The header of a CBandTreeWidget: its sections sit below a top margin that
// belongs to the band, and its size hint counts the band in.
class CBandHeader final : public QHeaderView {
public:
    explicit CBandHeader(QWidget *parent) : QHeaderView(Qt::Horizontal, parent)
    {
        setStretchLastSection(true);
        setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
    QSize sizeHint() const override
    {
        QSize hint = QHeaderView::sizeHint();
        // With sections hidden the header's own height drops out and only the band counts: a
        // 20-pixel header with a 24-pixel band gives 44 when shown, 24 when hidden.
        hint.setHeight((sections ? hint.height() : 0) + bandHeight);
        return hint;
    }
    void SetBandHeight(int height)
    {
        bandHeight = height;
        // The top viewport margin pushes the section labels below the band, so the band widget
        // placed at y 0 does not cover them.
        setViewportMargins(0, height, 0, 0);
        updateGeometry();
    }
    // Height last applied; band and height are set only through SetBand, and height is cleared
    // whenever band is null.
    int bandHeight = 0;
    bool sections = true;
    QPointer<QWidget> band;
    std::function<int(int)> height;
};

// Relies on every CBandTreeWidget installing a CBandHeader in its constructor; a header swapped in
// later with setHeader would not fit this cast.
CBandHeader *BandHeader(const QTreeView *tree) { return static_cast<CBandHeader *>(tree->header()); }

}  // namespace

// ---- CBandTreeWidget ----

CBandTreeWidget::CBandTreeWidget(QWidget *parent) : QTreeWidget(parent) { setHeader(new CBandHeader(this)); }

void CBandTreeWidget::SetSectionsShown(bool shown)
{
    BandHeader(this)->sections = shown;
    UpdateBand();
}

void CBandTreeWidget::SetBand(QWidget *band, std::function<int(int)> height)
{
    CBandHeader *header = BandHeader(this);
    header->band = band;
    // A null band drops the height function too, so the next layout finds no band and sets the
    // margin back to 0.
    header->height = band ? std::move(height) : nullptr;
    // As a child of the header the band is placed in the header's coordinates, at the top left.
    if (band) band->setParent(header);
    UpdateBand();
}

void CBandTreeWidget::UpdateBand() { updateGeometries(); }

void CBandTreeWidget::updateGeometries()
{
    // The band's height depends on the width it has, so it is worked out
    // again at every layout of the control (resizes included).
    CBandHeader *header = BandHeader(this);
    const int height = header->band && header->height ? header->height(viewport()->width()) : 0;
    // Only a changed height touches the header, so repeated layouts at the same width do not call
    // updateGeometry again.
    if (height != header->bandHeight) header->SetBandHeight(height);
    // The base layout runs after the margin is set, so it sees the header's new size hint.
    QTreeWidget::updateGeometries();
    if (header->band) {
        header->band->setGeometry(0, 0, viewport()->width(), height);
        // A zero height, from a hidden, empty or unattached bar, hides the band widget.
        header->band->setVisible(height > 0);
        header->band->update();
    }
}

int CBandTreeWidget::BandHeight() const { return BandHeader(this)->bandHeight; }

QRect CBandTreeWidget::BandRect() const
{
    const QWidget *header = this->header();
    // Starts at the header's top left in the control's coordinates and spans the header's width
    // and the band's height.
    return QRect(header->mapTo(this, QPoint(0, 0)), QSize(header->width(), BandHeight()));
}

// ---- the band widget ----

class CMessageBand final : public QWidget {
public:
    // Opaque because Paint fills the whole rectangle before drawing anything else.
    CMessageBand(CCtrlMessageBar *bar) : bar_(bar) { setAttribute(Qt::WA_OpaquePaintEvent); }

protected:
    void paintEvent(QPaintEvent *) override { bar_->Paint(this); }
    void mousePressEvent(QMouseEvent *event) override { bar_->Press(this, event->position().toPoint(), event->button()); }
    // The text may wrap or be cut differently at the new width, so every resize repaints.
    void resizeEvent(QResizeEvent *) override { update(); }

private:
    CCtrlMessageBar *bar_;
};

// ---- CCtrlMessageBar ----

CCtrlMessageBar::CCtrlMessageBar(QObject *parent) : QObject(parent) {}

// Detaching first takes the property and the margin off the control before the band widget is
// deleted.
CCtrlMessageBar::~CCtrlMessageBar() { Detach(); }

CCtrlMessageBar *CCtrlMessageBar::Of(const QWidget *control)
{
    if (!control) return nullptr;
    return qobject_cast<CCtrlMessageBar *>(control->property(kInstanceProperty).value<QObject *>());
}

int CCtrlMessageBar::Attach(CBandTreeWidget *control)
{
    // Attaching again to the same control returns 0 and changes nothing, so no second band is
    // made.
    if (!control || Of(control) == this) return 0;
    // A control carries one bar: another bar leaves it first.
    if (CCtrlMessageBar *other = Of(control)) other->Detach();
    // A bar sits on one control at a time, so it leaves its former one.
    if (control_) Detach();
    control_ = control;
    control->setProperty(kInstanceProperty, QVariant::fromValue<QObject *>(this));
    band_ = new CMessageBand(this);
    // The control calls this at each layout; it captures this bar, which is why Detach clears it
    // before the bar goes away.
    control->SetBand(band_, [this](int width) { return HeightFor(width); });
    return 1;
}

CBandTreeWidget *CCtrlMessageBar::Detach()
{
    CBandTreeWidget *former = control_;
    // Detaching hides the bar, so after a later Attach nothing shows until Show(true) or SetText
    // with show.
    visible_ = false;
    if (former) {
        former->setProperty(kInstanceProperty, QVariant());
        former->SetBand(nullptr, nullptr);
    }
    // band_ is a QPointer, so a band already deleted with its header gives null here and the
    // delete does nothing.
    delete band_;
    control_ = nullptr;
    return former;
}

QWidget *CCtrlMessageBar::Band() const { return band_; }

void CCtrlMessageBar::SetText(const QString &text, int image, bool show)
{
    text_ = VisibleText(text);  // names of tokens and certificates come from outside
    image_ = image;
    Show(show);
}

void CCtrlMessageBar::SetImage(int image, bool show)
{
    image_ = image;
    Show(show);
}

void CCtrlMessageBar::SetImageList(const QList<QPixmap> &images) { images_ = images; }

void CCtrlMessageBar::SetColors(const QColor &background, const QColor &text, const QColor &highlightBackground,
                                const QColor &highlightText)
{
    colours_[0] = background;
    colours_[1] = text;
    colours_[2] = highlightBackground;
    colours_[3] = highlightText;
    if (control_) control_->UpdateBand();
}

void CCtrlMessageBar::SetWordWrap(bool wrap)
{
    wrap_ = wrap;
    // Re-applies the current visibility only to lay the control out again, since wrapping changes
    // the needed height.
    Show(visible_);
}

void CCtrlMessageBar::Show(bool visible)
{
    visible_ = visible;
    if (control_) control_->UpdateBand();
}

int CCtrlMessageBar::Height() const { return control_ ? control_->BandHeight() : 0; }

QColor CCtrlMessageBar::Colour(int which) const
{
    // An invalid colour, the default, falls back to the control's palette in the order background,
    // text, highlight background, highlight text; an unattached bar gives an invalid QColor.
    if (colours_[which].isValid()) return colours_[which];
    static const QPalette::ColorRole roles[] = {QPalette::ToolTipBase, QPalette::ToolTipText, QPalette::Highlight,
                                               QPalette::HighlightedText};
    return control_ ? control_->palette().color(roles[which]) : QColor();
}

QFont CCtrlMessageBar::GlyphFont() const
{
    QFont font = control_ ? control_->font() : QFont();
    font.setPointSize(9);
    return font;
}

QRect CCtrlMessageBar::GlyphRect(int width) const
{
    // A square glyph as high as the ascent of a 9-point font, grown by 2
    // downwards and 4 to the right, at the band's right edge.
    const int side = QFontMetrics(GlyphFont()).ascent();
    return QRect(width - (side + 4), 0, side + 4, side + 2);
}

int CCtrlMessageBar::HeightFor(int width) const
{
    // A hidden, empty or unattached bar takes no room.
    if (!visible_ || text_.isEmpty() || !control_) return 0;
    // With a 16×16 image and a glyph side of 12: the glyph is 16 by 14, imageHeight is max(18, 14)
    // = 18, offset 2 + 20 + 16 = 38, and a 15-pixel line of text gives max(18, 17) + 2 = 20.
    int imageHeight = 0, offset = 2;
    if (image_ >= 0 && image_ < images_.size()) {
        imageHeight = images_[image_].height() + 2;
        offset += images_[image_].width() + 4;
    }
    if (glyph_) {
        const QRect glyph = GlyphRect(width);
        imageHeight = std::max(imageHeight, glyph.height());
        offset += glyph.width();
    }
    const int textHeight = FitText(control_->font(), text_, width - offset, wrap_).Height();
    return std::max(imageHeight, textHeight + 2) + 2;
}

void CCtrlMessageBar::Paint(QWidget *band)
{
    QPainter painter(band);
    QRect rect = band->rect();
    // The whole rectangle is filled first, as the band's opaque-paint attribute requires, even
    // when nothing else is drawn.
    painter.fillRect(rect, Colour(0));
    if (!visible_ || text_.isEmpty() || rect.height() == 0) return;
    painter.setPen(Colour(1));
    painter.setFont(control_->font());
    // Two pixels of padding on the left, one on the right.
    rect.adjust(2, 0, -1, 0);
    if (image_ >= 0 && image_ < images_.size()) {
        painter.drawPixmap(rect.left(), rect.top() + 2, images_[image_]);
        rect.setLeft(rect.left() + images_[image_].width() + 2);
    }
    const QRect glyph = GlyphRect(band->width());
    if (glyph_) {
        // The close cross, centred in the glyph's rectangle.
        const int arm = std::max(2, (glyph.height() - 2) / 3);
        const QPoint centre = glyph.center();
        QPen pen(Colour(1), 1.5);
        painter.save();
        painter.setPen(pen);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.drawLine(centre + QPoint(-arm, -arm), centre + QPoint(arm, arm));
        painter.drawLine(centre + QPoint(-arm, arm), centre + QPoint(arm, -arm));
        painter.restore();
        // The text stops 2 pixels left of the glyph.
        rect.setRight(glyph.left() - 2);
    }
    rect.setTop(rect.top() + 2);
    const FittedText fitted = FitText(control_->font(), text_, rect.width(), wrap_);
    DrawFittedText(painter, rect, fitted, false);
    // Set at paint time, so TextCut tells about the width last painted.
    textCut_ = fitted.cut;
    // The tool tip exists only while the text is cut; converting from plain text shows any markup
    // in names as text.
    band->setToolTip(textCut_ ? Qt::convertFromPlainText(text_, Qt::WhiteSpaceNormal) : QString());
}

void CCtrlMessageBar::Press(QWidget *band, const QPoint &pos, Qt::MouseButton button)
{
    // A left click on the glyph hides the bar at once, without the menu.
    if (button == Qt::LeftButton && glyph_ && GlyphRect(band->width()).contains(pos)) {
        Show(false);
        return;
    }
    if (button != Qt::LeftButton && button != Qt::RightButton) return;
    QMenu menu(band);
    menu.addAction(QStringLiteral("隐藏"))->setData(kHideCommand);
    QAction *chosen = menu.exec(band->mapToGlobal(pos));
    // exec waits until an item is chosen or the menu is dismissed; a dismissed menu gives null and
    // the bar stays.
    if (chosen && chosen->data().toInt() == kHideCommand) Show(false);
}
