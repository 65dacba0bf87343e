#include "cert_selector.h"

#include "host.h"

#include <kesta/cert.h>
#include <kesta/util.h>

#include <QPushButton>
#include <QTabBar>

namespace {

QWidget *WidgetOf(PluginWindow window) { return qobject_cast<QWidget *>(kesta::msg::window_object(window)); }

// Dialog units of the template at 6 by 13 pixels per 4 by 8 units.
QRect DluRect(int x, int y, int w, int h) { return QRect(x * 6 / 4, y * 13 / 8, w * 6 / 4, h * 13 / 8); }

} // namespace

bool CertificateExpired(const KESTA_PKI_CERT *cert)
{
    if (!cert) return false;
    kesta_time *end = kesta_cert_getvalidityend(cert);
    if (!end) return true;  // no readable validity: not usable
    kesta_time *now = kesta_time_nowutctime();
    const bool expired = !now || kesta_time_cmp(end, now) < 0;
    kesta_time_free(now);
    kesta_time_free(end);
    return expired;
}

CCertSelectorDlg::CCertSelectorDlg(IApplicationModule *module, QWidget *parent) : QDialog(parent), module_(module)
{
    setObjectName(QStringLiteral("129"));
    setWindowTitle(QString::fromUtf8("证书选择器"));
    setFixedSize(DluRect(0, 0, 346, 246).size());
    tabControl_ = new QWidget(this);
    tabControl_->setObjectName(QStringLiteral("1000"));
    tabControl_->setGeometry(DluRect(7, 7, 332, 209));
    tabControl_->setAutoFillBackground(true);
    tabs_ = new QTabBar(tabControl_);
    tabs_->setGeometry(0, 0, tabControl_->width(), 25);
    tabWindow_ = kesta::msg::create_window(tabControl_, [](uint32_t, uintptr_t, intptr_t) { return intptr_t(0); });
    auto *ok = new QPushButton(QString::fromUtf8("确定"), this);
    ok->setObjectName(QStringLiteral("1"));
    ok->setGeometry(DluRect(232, 225, 50, 14));
    ok->setDefault(true);
    auto *cancel = new QPushButton(QString::fromUtf8("取消"), this);
    cancel->setObjectName(QStringLiteral("2"));
    cancel->setGeometry(DluRect(289, 225, 50, 14));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(tabs_, &QTabBar::currentChanged, this, &CCertSelectorDlg::OnTabChanged);
}

CCertSelectorDlg::~CCertSelectorDlg()
{
    for (IPluginCertSelectPage *page : pages_) page->Release();
    pages_.clear();
    kesta::msg::release_window(tabWindow_);
}

int CCertSelectorDlg::Initialise()
{
    const QRect client = tabControl_->rect();
    const QRect pageRect = client.adjusted(4, 25, -4, -4);
    IPluginObject *object = nullptr;
    if (module_ && module_->QueryObject(GUID_CertSelectPageFactoryCollection, &object) == 1 && object) {
        IPageFactorys *factories = static_cast<ICertSelectPageFactoryCollection *>(object)->GetFactories();
        if (!factories) return 0;
        const QSignalBlocker quiet(tabs_);
        for (int32_t i = 0; i < factories->GetCount(); ++i) {
            ICertSelectPageFactory *factory = factories->GetAt(i);
            auto *page = factory ? static_cast<IPluginCertSelectPage *>(factory->Create()) : nullptr;
            if (!page) continue;
            if (page->Create(tabWindow_) == 0) {
                page->Release();  // made for this dialog and not listed: ours to end
                continue;
            }
            PluginText title = page->GetTitle();
            tabs_->insertTab(i, title ? QString::fromStdU16String(title) : QString());
            pages_.push_back(page);
            if (QWidget *window = WidgetOf(page->GetWindow())) {
                window->setGeometry(pageRect);
                window->hide();
            }
        }
        factories->Release();
    }
    if (!pages_.empty()) {
        current_ = 0;
        IPluginCertSelectPage *first = pages_.front();
        if (QWidget *window = WidgetOf(first->GetWindow())) window->show();
        first->SetFilter(filter_);
        first->Init(nullptr);
        const QSignalBlocker quiet(tabs_);
        tabs_->setCurrentIndex(0);
    }
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    return 1;
}

void CCertSelectorDlg::OnTabChanged(int index)
{
    if (index == current_ || index < 0 || index >= int(pages_.size())) return;
    if (current_ >= 0)
        if (QWidget *window = WidgetOf(pages_[current_]->GetWindow())) window->hide();
    current_ = index;
    if (QWidget *window = WidgetOf(pages_[current_]->GetWindow())) window->show();
}

std::vector<KESTA_PKI_CERT *> CCertSelectorDlg::Gather()
{
    std::vector<KESTA_PKI_CERT *> chosen;
    for (IPluginCertSelectPage *page : pages_) {
        ICertHandle *selected = page->GetSelected();
        if (!selected) continue;
        std::vector<KESTA_PKI_CERT *> working;
        for (int32_t i = 0; i < selected->GetCount(); ++i) working.push_back(selected->GetAt(i));
        for (KESTA_PKI_CERT *cert : working) {
            if (CertificateExpired(cert)) continue;
            chosen.push_back(cert ? KestaPKICertDupCert(cert) : nullptr);
        }
        selected->Release();
    }
    return chosen;
}

CCertSelector::~CCertSelector()
{
    for (KESTA_PKI_CERT *cert : result_) KestaPKICertFreeCert(cert);
}

void CCertSelector::Release() { delete this; }

int32_t CCertSelector::Select(PluginWindow parent, int32_t filter)
{
    CCertSelectorDlg dialog(module_, WidgetOf(parent));
    dialog.SetFilter(filter);
    dialog.Initialise();
    if (dialog.exec() == QDialog::Accepted) {
        const std::vector<KESTA_PKI_CERT *> chosen = dialog.Gather();
        result_.insert(result_.end(), chosen.begin(), chosen.end());
    }
    return 0;
}

ICertHandle *CCertSelector::GetResult()
{
    auto *list = new CCertHandle;
    for (KESTA_PKI_CERT *cert : result_) list->Add(cert ? KestaPKICertDupCert(cert) : nullptr);
    return list;
}

namespace {
IApplicationModule *g_selectorModule = nullptr;
IPluginCertSelector *MakeSelector() { return new CCertSelector(g_selectorModule); }
} // namespace

void InstallCertSelector(IApplicationModule *module)
{
    g_selectorModule = module;
    COrvelSelecotrFactory::Instance().SetMaker(MakeSelector);
}
