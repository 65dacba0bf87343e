// The main frame's own controls: the navigation bar, the tab view (header
// and body) and the status text, and the drawing helpers they share. Each
// bar and tab view has a message-layer window handle; the host posts its
// selection messages through them.
#ifndef KESTA_TRAY_CONTROLS_H
#define KESTA_TRAY_CONTROLS_H

#include <kesta/msglayer.h>
#include <kesta/plugin.h>

#include <QColor>
#include <QImage>
#include <QLabel>
#include <QRect>
#include <QWidget>

#include <string>
#include <vector>

class QPainter;
class QPaintDevice;

// Selection message between the bar, the main frame and the tab view:
// wparam the id, lparam 0 to select, else to close the tab.
constexpr uint32_t kMsgSelectView = kesta::msg::kUserMessage + 100;
// Sent by the tab view to its parent after a selection: wparam the id, lparam 0.
constexpr uint32_t kMsgViewSelected = kesta::msg::kUserMessage + 101;

// 1 to 8 bits per pixel: gradients are drawn as solid colour there.
bool IsLowColour(const QPaintDevice *device);
// Fills rect from start (top or left) to end (bottom or right); solid start
// on a low-colour device or when the colours are equal.
void GradientFill(const QColor &start, const QRect &rect, QPainter &painter, const QColor &end, bool horizontal);
// Copies image (from its origin, at rect's size) to rect's top-left corner
// with magenta (255, 0, 255) left out.
void DrawTransparent(const QRect &rect, QPainter &painter, const QImage &image);
// The image id of a plug-in's module instance (see <kesta/plugin.h>); null image when absent.
QImage LoadPluginImage(PluginInstance instance, int32_t imageId);

// One item of the navigation bar.
struct NavItem {
    int32_t id = 0;
    int32_t imageId = 0;
    PluginInstance instance = nullptr;
    QImage image;  // loaded from instance and imageId by InsertItem
    std::u16string text;
    bool closable = false;
    bool header = false;
    bool separator = false;
    bool selectable = true;
    QRect rect;  // set when the bar paints
};

class CNavigateBarCtrl : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 184;
    static constexpr int kItemHeight = 22;
    static constexpr int kItemPitch = 27;
    static constexpr int kFirstItemTop = 50;

    explicit CNavigateBarCtrl(QWidget *parent = nullptr);
    ~CNavigateBarCtrl() override;

    // A copy of item goes before position (clamped to 0..count); false for null.
    bool InsertItem(int position, const NavItem *item);
    // The first item with the id becomes selected; an unknown id changes nothing.
    void SelectItem(int32_t id);
    // The index of the selectable view item under point, else -1.
    int HitTest(const QPoint &point) const;

    const std::vector<NavItem> &Items() const { return items_; }
    int SelectedIndex() const { return selected_; }
    int HoverIndex() const { return hover_; }
    kesta::msg::Handle Window() const { return window_; }
    // The window that receives kMsgSelectView (the main frame).
    void SetParentWindow(kesta::msg::Handle parent) { parent_ = parent; }

protected:
    void paintEvent(QPaintEvent *) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    std::vector<NavItem> items_;
    int hover_ = -1;
    int selected_ = -1;
    kesta::msg::Handle window_ = nullptr;
    kesta::msg::Handle parent_ = nullptr;
};

class CTabViewHeader : public QWidget {
    Q_OBJECT
public:
    explicit CTabViewHeader(QWidget *parent = nullptr);

    struct Tab {
        int32_t id;
        std::u16string title;
        bool closable;
    };
    // -1 when a tab has the id; else appends, 0.
    int AddTab(int32_t id, const std::u16string &title, bool closable);
    // The tab becomes current and its title the caption (kept when no tab has the id).
    void SelectTab(int32_t id);
    // true when the tab existed and was closable, and is gone.
    bool RemoveTab(int32_t id);

    const std::vector<Tab> &Tabs() const { return tabs_; }
    int CurrentIndex() const { return current_; }
    const std::u16string &Caption() const { return caption_; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    std::vector<Tab> tabs_;
    int current_ = -1;
    std::u16string caption_;
};

class CTabViewBody : public QWidget {
    Q_OBJECT
public:
    explicit CTabViewBody(QWidget *parent = nullptr);

    // Fits the window to the body (a null window is kept as it is) and appends; 1.
    int AddPage(PluginWindow window, int32_t id);
    // 0 for an unknown id; 1 after showing the page (at once when current).
    int ShowPage(int32_t id);
    // Hides the page's window; no page is current then. 0.
    int HidePage(int32_t id);

    int CurrentIndex() const { return current_; }
    kesta::msg::Handle Window() const { return window_; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void Fit(PluginWindow window, bool repaint);
    struct Page {
        int32_t id;
        PluginWindow window;
    };
    std::vector<Page> pages_;
    int current_ = -1;
    kesta::msg::Handle window_ = nullptr;
};

class CTabView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeaderHeight = 50;

    // Hands the body's window to module as the parent of plug-in views.
    explicit CTabView(IApplicationModule *module, QWidget *parent = nullptr);

    // A header tab and a body page with the same id; 0.
    int AddTab(const std::u16string &title, PluginWindow window, bool closable, int32_t id);

    CTabViewHeader *Header() const { return header_; }
    CTabViewBody *Body() const { return body_; }
    kesta::msg::Handle Window() const { return window_; }
    // The window that receives kMsgViewSelected (the main frame).
    void SetParentWindow(kesta::msg::Handle parent) { parent_ = parent; }

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    intptr_t OnSelect(int32_t id, intptr_t flag);
    CTabViewHeader *header_;
    CTabViewBody *body_;
    kesta::msg::Handle window_ = nullptr;
    kesta::msg::Handle parent_ = nullptr;
};

// The status text: a label that paints itself with its own font settings.
class CFontStatic : public QLabel {
    Q_OBJECT
public:
    enum : uint32_t {
        kBold = 0x01,
        kItalic = 0x02,
        kUnderline = 0x04,
        kStrikeOut = 0x08,
        kAntiAliased = 0x10,
        kCentre = 0x20,
        kRight = 0x80,
    };
    explicit CFontStatic(QWidget *parent = nullptr);

    // Face, height and colour replaced; set flag bits set their marks (clear
    // bits leave them); alignment centre (0x20), else right (0x80), else left.
    void SetFont(const QString &face, int height, const QColor &colour, uint32_t flags);
    // A background of its own instead of the button face.
    void SetBackground(const QColor &colour);
    QFont TextFont() const;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    bool bold_ = false, italic_ = false, underline_ = false, strikeOut_ = false, antiAliased_ = false;
    bool ownBackground_ = false;
    Qt::Alignment alignment_ = Qt::AlignLeft;
    QString face_ = QStringLiteral("MS Sans Serif");
    QColor colour_ = Qt::black;
    QColor background_;
    int height_ = 8;
};

#endif
