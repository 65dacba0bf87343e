// The host's certificate selector: a modal dialog whose tabs are the pages
// of the registered page factories. On OK it gathers the ticked
// certificates of every page, drops those whose validity ended before now
// (the full notAfter instant against the current time, both in UTC) and
// keeps its own copies (KestaPKICertDupCert) of the others.
//
// GetResult hands out fresh copies on every call: the caller frees each
// handle of the container with KestaPKICertFreeCert and the container with
// its Release; the selector frees its own copies when it is released.
#ifndef KESTA_TRAY_CERT_SELECTOR_H
#define KESTA_TRAY_CERT_SELECTOR_H

#include <kesta/msglayer.h>
#include <kesta/plugin.h>

#include <QDialog>

#include <vector>

class QTabBar;
class QWidget;

// The dialog (129): tab control "1000", OK "1", Cancel "2".
class CCertSelectorDlg final : public QDialog {
    Q_OBJECT
public:
    CCertSelectorDlg(IApplicationModule *module, QWidget *parent);
    ~CCertSelectorDlg() override;  // releases every page

    void SetFilter(int32_t filter) { filter_ = filter; }
    // Builds the pages; 1, or 0 when the collection handed out no list.
    int Initialise();
    // The chosen certificates of every page, copied, without the expired ones.
    std::vector<KESTA_PKI_CERT *> Gather();

    QTabBar *Tabs() const { return tabs_; }
    QWidget *TabControl() const { return tabControl_; }
    const std::vector<IPluginCertSelectPage *> &Pages() const { return pages_; }
    int CurrentPage() const { return current_; }

private:
    void OnTabChanged(int index);

    IApplicationModule *module_;
    QWidget *tabControl_;
    QTabBar *tabs_;
    kesta::msg::Handle tabWindow_ = nullptr;
    std::vector<IPluginCertSelectPage *> pages_;
    int current_ = -1;
    int32_t filter_ = 2;
};

class CCertSelector final : public IPluginCertSelector {
public:
    explicit CCertSelector(IApplicationModule *module) : module_(module) {}

    int32_t Init(IApplicationModule *) override { return 0; }
    void Release() override;
    int32_t Select(PluginWindow parent, int32_t filter) override;
    ICertHandle *GetResult() override;

private:
    ~CCertSelector();
    IApplicationModule *module_;
    std::vector<KESTA_PKI_CERT *> result_;
};

// True when the certificate's validity ended before now (a null handle: false).
bool CertificateExpired(const KESTA_PKI_CERT *cert);

// Installs the selector as the product of the selector factory, for module.
void InstallCertSelector(IApplicationModule *module);

#endif
