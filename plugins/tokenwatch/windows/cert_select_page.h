// The token watcher's page of the host's certificate selector: the
// certificates of all present tokens as a list with check boxes, limited
// by the host's filter (0 encryption certificates, 1 signature
// certificates, any other value all).
//
// CUSBKeyCertSelDlg is the page window; it works on its own copies of the
// certificate handles, so tokens removed while the selector is open do not
// touch its rows. When the window goes, the ticked rows are gathered into
// the page (also each time it is hidden, as when the host's dialog
// closes). CUSBCertSelectPagePlugin hands them out through GetSelected: the
// handles in the container stay the page's until Release.
//
//   IPluginCertSelectPage *page = factory->Create();
//   page->Create(tabWindow); page->SetFilter(0); page->Init(nullptr);
//   ... the window is destroyed ...
//   ICertHandle *ticked = page->GetSelected();   // copy what you keep
//   ticked->Release(); page->Release();
#ifndef KESTA_TOKENWATCH_CERT_SELECT_PAGE_H
#define KESTA_TOKENWATCH_CERT_SELECT_PAGE_H

#include <kesta/cert.h>
#include <kesta/msglayer.h>
#include <kesta/plugin.h>

#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

class QCheckBox;
class QTreeWidget;
class QTreeWidgetItem;

// Certificate handles, one reference each.
class CertHandles {
public:
    CertHandles() = default;
    CertHandles(const CertHandles &) = delete;
    CertHandles &operator=(const CertHandles &) = delete;
    ~CertHandles() { clear(); }
    void clear();
    void add(KESTA_PKI_CERT *owned) { if (owned) items_.push_back(owned); }
    const std::vector<KESTA_PKI_CERT *> &items() const { return items_; }

private:
    std::vector<KESTA_PKI_CERT *> items_;
};

class CUSBKeyCertSelDlg : public QWidget {
    Q_OBJECT
public:
    // Initial check modes: 0 all rows, 1 encryption certificates (and box
    // 1004), 2 signature certificates (and box 1005), others none.
    // ticked receives the ticked rows' certificates when the window goes.
    CUSBKeyCertSelDlg(QWidget *parent, CertHandles *ticked, int initialCheckMode = 0);
    ~CUSBKeyCertSelDlg() override;

    // Fills the list from the device set for a filter.
    void fill(int filter);
    // Sets the rows of a kind (0 all, 1 encryption, 2 signature) to a state.
    void tickByKind(int kind, bool state);

    QTreeWidget *list() const { return list_; }
    QCheckBox *box(int id) const;
    KESTA_PKI_CERT *rowCertificate(int row) const;
    kesta::msg::Handle handle() const { return handle_; }

protected:
    // The host's dialog closing hides the page before the host asks for
    // the ticks (a Qt dialog is destroyed later): they are gathered then too.
    void hideEvent(QHideEvent *event) override;

private:
    // The ticked rows' certificates, in row order, into ticked_.
    void gather();
    void boxClicked(int id, bool checked);
    void displayRow();

    kesta::msg::Handle handle_ = nullptr;
    QTreeWidget *list_;
    QCheckBox *all_, *enc_, *sign_;
    CertHandles certs_;
    CertHandles *ticked_;
};

class CUSBCertSelectPagePlugin final : public IPluginCertSelectPage {
public:
    CUSBCertSelectPagePlugin() = default;

    int32_t Init(IApplicationModule *module) override;
    void Release() override { delete this; }
    PluginWindow GetWindow() override { return window_; }
    intptr_t GetPageValue3() override { return 0; }
    PluginText GetTitle() override { return titleMade_ ? titleString_.c_str() : nullptr; }
    int32_t Create(PluginWindow parent) override;
    ICertHandle *GetSelected() override;
    void SetFilter(int32_t filter) override { filter_ = filter; }
    int32_t GetFilter() override { return filter_; }

    CUSBKeyCertSelDlg *dialog() const { return dialog_; }

private:
    ~CUSBCertSelectPagePlugin();

    CertHandles returned_;
    CertHandles ticked_;
    QPointer<CUSBKeyCertSelDlg> dialog_;
    PluginWindow window_ = nullptr;
    std::u16string titleString_;
    bool titleMade_ = false;
    int32_t filter_ = 0;
};

#endif
