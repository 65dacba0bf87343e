// CUSBKeyTreeView: the upper view of the token watcher's frame. Every
// present token is a top-level item with its certificates below it; a
// message bar warns of an expired or soon-expiring certificate; the user's
// commands (register, unregister, change PIN, export, view) act on the
// selected item, and the lower view (CUSBKeyTabView) shows its details.
//
// Items keep shared references to their tokens (a token the detection
// drops from the set stays readable until the next rebuild), and commands
// that change a token or the stores first check that the set still holds
// it; a token that left is reported with "usbkey_handle_invalid".
//
//   CUSBKeyTreeView tree(splitter);
//   tree.setInfoView(&info);
//   tree.setFrame(frame);                 // gets the toolbar states
//   tree.refreshTree();                   // after every detection
#ifndef KESTA_TOKENWATCH_USBKEY_TREE_VIEW_H
#define KESTA_TOKENWATCH_USBKEY_TREE_VIEW_H

#include "device.h"

#include <kesta/msglayer.h>

#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>

class CCtrlMessageBar;
class CKeyTreeCtrl;
class CUSBKeyFrame;
class CUSBKeyTabView;
class QTreeWidgetItem;

// The toolbar's buttons in order, and a state of them (1 enabled, 0 not).
inline constexpr std::array<int, 6> kToolbarCommands = {32771, 32772, 32773, 32775, 32776, 32777};
using ToolbarState = std::array<int32_t, 6>;

class CUSBKeyTreeView : public QWidget {
    Q_OBJECT
public:
    // Item images of the tree.
    enum Image { kToken = 0, kLockedToken, kSignCert, kEncCert, kAboutToExpire, kExpired, kOtherCertImage };
    // Images of the message bar.
    enum BarImage { kBarExpired = 0, kBarAboutToExpire = 2 };
    // The bar's colours as Windows colour references.
    static constexpr uint32_t kBarBackground = 0xC0C0FF, kBarText = 0xFF0000;

    explicit CUSBKeyTreeView(QWidget *parent = nullptr);
    ~CUSBKeyTreeView() override;

    void setFrame(CUSBKeyFrame *frame) { frame_ = frame; }
    void setInfoView(CUSBKeyTabView *info) { info_ = info; }

    // Rebuilds the tree from the device set and selects the first token.
    void refreshTree();
    // Details, toolbar and message bar of an item; null: the first token.
    void selectItem(QTreeWidgetItem *item);
    // The selected certificate item's certificate, else null.
    Certificate *getSelectedCertificate() const;
    // Command 32772 / 32773: 1 when the store entries were made / removed.
    int registerSelected();
    int unregisterSelected();
    // Command 32775: 0 when the PIN was changed, -1 otherwise.
    int changePin();
    // Command 32776: 0 when the dialog ran, -1 without a selected certificate.
    int exportCertificate();
    // A double click: the certificate viewer of a selected certificate.
    void displaySelected();

    // The image of a certificate item.
    static int imageOf(const Certificate &c);
    // The proposed export file name of a certificate: its display name
    // without path separators, ".." or control characters, cut at a character
    // so that with the kind's ending it takes at most 244 bytes in UTF-8 (a
    // file name's 255 less what the writer's temporary file adds).
    static QString exportFileName(const Certificate &c);

    CKeyTreeCtrl *tree() const { return tree_; }
    CCtrlMessageBar *messageBar() const { return bar_; }
    kesta::msg::Handle handle() const { return handle_; }
    // The last state given to the toolbar.
    const ToolbarState &toolbarState() const { return toolbar_; }

private:
    void setToolbar(const ToolbarState &state);
    void showCertificateNotice(const Certificate &c);
    // The shared reference of an item's token, null when the tree has none.
    DevicePtr heldDevice(const Device *device) const;
    // The token of an item is still in the device set; else the user is told.
    bool stillPresent(const Device *device);
    int changeRegistration(bool reg);

    CKeyTreeCtrl *tree_;
    CCtrlMessageBar *bar_;
    CUSBKeyFrame *frame_ = nullptr;
    CUSBKeyTabView *info_ = nullptr;
    kesta::msg::Handle handle_ = nullptr;
    DeviceList held_;  // the tokens the items point into, until the next rebuild
    ToolbarState toolbar_{};
};

#endif
