// CUSBKeyTabView: the lower view of the token watcher's frame, a two-column
// list (item, value) of whatever the tree above has selected: a token's
// type, serial number and label, or a certificate's kind, validity (drawn
// as a warning when it has expired or is about to), issuer, subject parts,
// serial number and SHA-1 thumbprint. A right click on a row offers "复制",
// which copies the row's value.
//
//   CUSBKeyTabView info(splitter);
//   info.showCertificateDetails(certificate);
#ifndef KESTA_TOKENWATCH_USBKEY_TAB_VIEW_H
#define KESTA_TOKENWATCH_USBKEY_TAB_VIEW_H

#include <QWidget>

#include <cstdint>

class CListCtrlStyled;
class CTabCtrlEx;
class Certificate;
class Device;

class CUSBKeyTabView : public QWidget {
    Q_OBJECT
public:
    // The validity row's warning look: background, text and flags (own
    // text colour, own background, underline) as Windows colour references.
    static constexpr uint32_t kWarnBackground = 0xC0C0FF, kWarnText = 0xC00000, kWarnFlags = 0x34;
    // The copy command of the row menu.
    static constexpr int kCopyCommand = 32779;

    explicit CUSBKeyTabView(QWidget *parent = nullptr);
    // The tab control hands its pages back: the list is ours to end.
    ~CUSBKeyTabView() override;

    // Nothing for a null device.
    void showDeviceDetails(Device *device);
    // 0 for a null certificate, else 1.
    int showCertificateDetails(Certificate *certificate);
    void clearDetails();
    void copyValue();

    CListCtrlStyled *list() const { return list_; }
    CTabCtrlEx *tabs() const { return tabs_; }

private:
    void addRow(const char *key, const QString &value);
    void contextMenu(const QPoint &pos);

    CTabCtrlEx *tabs_;
    CListCtrlStyled *list_;
};

#endif
