// CCtrlMessageBar: a one-line or word-wrapped notice band at the top of a
// tree or list control, above its header and rows, with an optional image
// and a close glyph. A left click on the glyph hides it; a left or right
// click elsewhere on the band opens a menu with the one item "隐藏" (hide).
// When the one-line text is cut, the full text is the band's tool tip.
//
// The band lives in the control's header: CBandTreeWidget's header keeps
// its sections below a top margin of the band's height and reports that
// height in its size hint, so the view's own geometry (viewport margins,
// scroll ranges) makes room for it.
//
//   CKeyTreeCtrl tree;                 // any CBandTreeWidget
//   CCtrlMessageBar bar;
//   bar.Attach(&tree);
//   bar.SetText(u"The certificate expires in 10 days", -1, true);
#ifndef KESTA_TOKENWATCH_CTRL_MESSAGE_BAR_H
#define KESTA_TOKENWATCH_CTRL_MESSAGE_BAR_H

#include <QColor>
#include <QHeaderView>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QTreeWidget>

#include <functional>

class CCtrlMessageBar;

// A tree widget that can give a band above its header and rows to a message
// bar. With sections hidden (a tree without column titles) the header shows
// only the band.
class CBandTreeWidget : public QTreeWidget {
    Q_OBJECT
public:
    explicit CBandTreeWidget(QWidget *parent = nullptr);
    // Column titles shown (default) or not.
    void SetSectionsShown(bool shown);
    // The band widget (child of the header, not owned) and its height for a
    // width; nullptr removes it.
    void SetBand(QWidget *band, std::function<int(int width)> height);
    // Works the band's height out again and lays the control out.
    void UpdateBand();
    int BandHeight() const;
    // The band's rectangle in the control's coordinates.
    QRect BandRect() const;

protected:
    void updateGeometries() override;
};

class CCtrlMessageBar : public QObject {
    Q_OBJECT
public:
    // The item of the band's menu.
    static constexpr int kHideCommand = 1;

    explicit CCtrlMessageBar(QObject *parent = nullptr);
    ~CCtrlMessageBar() override;

    // 1 when the bar now sits on the control; 0 for null or when this bar
    // is already attached to it (attaching twice installs it once).
    int Attach(CBandTreeWidget *control);
    // Hides the bar and leaves the control; the former control.
    CBandTreeWidget *Detach();
    // The bar attached to control, or nullptr.
    static CCtrlMessageBar *Of(const QWidget *control);

    void SetText(const QString &text, int image, bool show);
    void SetImage(int image, bool show);
    // A copy of the images; an empty list for none.
    void SetImageList(const QList<QPixmap> &images);
    // Invalid colours stand for the system's tool-tip and highlight colours.
    void SetColors(const QColor &background, const QColor &text, const QColor &highlightBackground,
                   const QColor &highlightText);
    void SetWordWrap(bool wrap);
    void Show(bool visible);
    bool IsVisible() const { return visible_; }
    const QString &GetText() const { return text_; }

    // The band's height now (0 while hidden, detached or empty).
    int Height() const;
    // Height the band needs at a client width, by the bar's layout rules.
    int HeightFor(int width) const;
    // The close glyph's rectangle in band coordinates for a band width.
    QRect GlyphRect(int width) const;
    // Whether the last painting had to cut the text.
    bool TextCut() const { return textCut_; }
    QWidget *Band() const;

private:
    friend class CMessageBand;
    void Paint(QWidget *band);
    void Press(QWidget *band, const QPoint &pos, Qt::MouseButton button);
    QColor Colour(int which) const;
    QFont GlyphFont() const;

    QPointer<CBandTreeWidget> control_;
    QPointer<QWidget> band_;
    bool visible_ = false;
    QString text_;
    QList<QPixmap> images_;
    int image_ = -1;
    bool glyph_ = true;
    bool wrap_ = false;
    QColor colours_[4];
    bool textCut_ = false;
};

#endif
