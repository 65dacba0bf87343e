/*
 * Builds the token tree from the shared device set and keeps the toolbar state, the message bar
 * and the lower details view in step with the selection. refreshTree copies the set's shared
 * device references into held_ under the set's lock and stores raw Device and Certificate pointers
 * as item data, so items must be deleted before those references are released. Every selection
 * change goes through selectItem. The commands read the current item, check under the lock that
 * its token is still in the set, and only then act and report through message boxes.
 */
#include "usbkey_tree_view.h"

#include "change_pin_dialog.h"
#include "device_manager.h"
#include "frame_controls.h"
#include "language.h"
#include "usbkey_frame.h"
#include "usbkey_tab_view.h"
#include "window_texts.h"

#include <kesta/display_text.h>

#include <QFileDialog>
#include <QVBoxLayout>

#include <mutex>

namespace {

QString wide(const std::u16string &s) { return QString::fromStdU16String(s); }

// A file name holds at most 255 bytes (NAME_MAX) in the UTF-8 it is written
// in: the longest start of name that fits in `bytes`, ending after a whole
// character (a surrogate pair is never parted; a letter keeps its combining
// marks, unless the one character is all there is). Linear in the name.
QString cutToBytes(const QString &name, qsizetype bytes)
{
    // used counts the UTF-8 bytes of name up to end: a pair takes 4, a unit below 0x80 one, below
    // 0x800 two, any other unit (a lone surrogate too) three. Example: "aé€" with bytes 5 keeps a
    // (1) and é (2), then € needs 3 more, 6 > 5, so end stops at 2.
    qsizetype used = 0, end = 0;
    while (end < name.size()) {
        const char16_t unit = name.at(end).unicode();
        const bool pair = QChar::isHighSurrogate(unit) && end + 1 < name.size() && name.at(end + 1).isLowSurrogate();
        const qsizetype size = pair ? 4 : unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
        if (used + size > bytes) break;
        used += size;
        end += pair ? 2 : 1;
    }
    // Nothing was cut, so the name comes back whole with its marks.
    if (end == name.size()) return name;
    // Back over the combining marks the cut falls among, and their letter.
    auto isMark = [](uint code) {
        const auto category = QChar::category(code);
        return category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining ||
               category == QChar::Mark_Enclosing;
    };
    // start walks back from the first dropped character over marks, a pair read as one code point,
    // and stops on their letter, which is dropped too. Example: "ab" plus U+0301 with bytes 2 ends
    // at 2; the mark moves start to 1 ('b'), and "a" is returned.
    qsizetype start = end;
    while (start > 0) {
        uint code = name.at(start).unicode();
        if (name.at(start).isHighSurrogate() && start + 1 < name.size() && name.at(start + 1).isLowSurrogate())
            code = QChar::surrogateToUcs4(name.at(start), name.at(start + 1));
        if (!isMark(code)) break;
        start -= start >= 2 && name.at(start - 1).isLowSurrogate() && name.at(start - 2).isHighSurrogate() ? 2 : 1;
    }
    // When the walk reaches 0 the whole prefix is one letter and its marks, so the cut at end
    // stands: "e" plus U+0301 at 1 byte gives "e".
    return name.left(start > 0 ? start : end);
}

}  // namespace

CUSBKeyTreeView::CUSBKeyTreeView(QWidget *parent) : QWidget(parent)
{
    // The handle answers 0 to every message; displaySelected passes it as the certificate viewer's
    // owner.
    handle_ = kesta::msg::create_window(this, [](uint32_t, uintptr_t, intptr_t) -> intptr_t { return 0; });
    tree_ = new CKeyTreeCtrl(this);
    tree_->setObjectName("100");
    tree_->SetSectionsShown(false);
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(tree_);
    tree_->InitImagesAndTips(twImage(1020), [](QTreeWidgetItem *item) { return CKeyTreeCtrl::WholeText(item); });

    bar_ = new CCtrlMessageBar(this);
    // The bar is taken off whatever held it and attached to the tree; it starts hidden, and
    // showCertificateNotice sets its text and image per certificate.
    bar_->Detach();
    bar_->Attach(tree_);
    bar_->SetImageList(CutImageStrip(twImage(1026), 16));
    bar_->SetText(twText("cert_expire_tipstring"), -1, false);
    bar_->Show(false);
    bar_->SetWordWrap(true);
    bar_->SetColors(colorRef(kBarBackground), colorRef(kBarText), QColor(), QColor());

    // A null current item (the tree emptied) is ignored here; refreshTree selects explicitly after
    // a rebuild.
    connect(tree_, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem *current) { if (current) selectItem(current); });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this] { displaySelected(); });
}

CUSBKeyTreeView::~CUSBKeyTreeView()
{
    kesta::msg::release_window(handle_);
    // The items point into the held tokens: they go first.
    tree_->blockSignals(true);
    tree_->DeleteAllItems();
}

int CUSBKeyTreeView::imageOf(const Certificate &c)
{
    // Expiry wins over kind: an expired certificate of any kind gets kExpired, and a kind matched
    // by neither test gets kOtherCertImage.
    if (c.isExpired()) return kExpired;
    if (c.isAboutToExpire()) return kAboutToExpire;
    if (c.getKind() == kSignCert) return CUSBKeyTreeView::kSignCert;
    if (c.getKind() == kEncryptCert) return kEncCert;
    return kOtherCertImage;
}

QString CUSBKeyTreeView::exportFileName(const Certificate &c)
{
    // Whatever the tree escapes (control, bidirectional and invisible format
    // characters, lone surrogates) would make the offered name read otherwise
    // than the tree shows it: it is left out, as are the separators.
    const QString whole = wide(c.getDisplayName());
    QString name;
    // Each character is judged as a whole code point: a valid pair is kept or dropped as two
    // units, a lone surrogate or a path separator is dropped.
    for (qsizetype i = 0; i < whole.size(); ++i) {
        const QChar ch = whole.at(i);
        if (ch.isHighSurrogate() && i + 1 < whole.size() && whole.at(i + 1).isLowSurrogate()) {
            const char32_t code = QChar::surrogateToUcs4(ch, whole.at(i + 1));
            if (!kesta::IsHiddenCodePoint(code)) name += QStringView(whole).mid(i, 2);
            ++i;
        } else if (!ch.isSurrogate() && ch != '/' && ch != '\\' && !kesta::IsHiddenCodePoint(ch.unicode())) {
            name += ch;
        }
    }
    while (name.contains("..")) name.replace("..", "");
    const QString suffix = c.getKind() == kEncryptCert ? "_enc.cer" : c.getKind() == kSignCert ? "_sign.cer" : ".cer";
    // 255 bytes less the 11 of the "~tmp.XXXXXX" the export's writer adds to
    // the name of the new file it renames into place.
    constexpr qsizetype kNameBytes = 255 - 11;
    // The suffixes are ASCII, so their QChar count is their byte count: the name keeps at most 236
    // bytes before "_enc.cer", 235 before "_sign.cer" and 240 before ".cer".
    return cutToBytes(name, kNameBytes - suffix.size()) + suffix;
}

void CUSBKeyTreeView::refreshTree()
{
    // Signals stay blocked while items are deleted and built, so currentItemChanged does not reach
    // selectItem for a half-built tree.
    tree_->blockSignals(true);
    tree_->DeleteAllItems();
    DeviceList previous;
    previous.swap(held_);  // released only after the items that pointed into them are gone
    {
        DeviceSet &set = DeviceSet::theDeviceSet();
        // The lock covers copying the references and reading each device's certificates, so the
        // list cannot change under the loop; the copied references keep the devices alive after it
        // ends.
        std::lock_guard<DeviceSet> hold(set);
        held_ = set.devices();
        for (const DevicePtr &d : held_) {
            QTreeWidgetItem *token =
                tree_->InsertItem(wide(d->getTypeName()), d->isPinLocked() ? kLockedToken : kToken, d.get());
            for (const auto &c : d->getCertificates()) {
                std::u16string name = c->getDisplayName();
                // A certificate without a display name is listed by its organization, then " - "
                // and its kind text.
                if (name.empty()) name = c->getOrganization();
                tree_->InsertItem(wide(name) + " - " + wide(c->getKindText()), imageOf(*c), c.get(), token);
            }
            token->setExpanded(true);
        }
    }
    tree_->blockSignals(false);
    // selectItem(nullptr) shows the first token, or clears everything on an empty tree; the
    // current item is then set with signals blocked so selectItem does not run twice.
    selectItem(nullptr);
    if (tree_->topLevelItemCount() > 0) {
        tree_->blockSignals(true);
        tree_->setCurrentItem(tree_->topLevelItem(0));
        tree_->blockSignals(false);
    }
}

void CUSBKeyTreeView::setToolbar(const ToolbarState &state)
{
    // The state is kept even without a frame, so toolbarState reports it; a frame set later gets
    // only later states.
    toolbar_ = state;
    if (frame_) frame_->setToolbarButtons(state);
}

void CUSBKeyTreeView::showCertificateNotice(const Certificate &c)
{
    // An expired certificate gets the expiry text and image whatever isAboutToExpire says; a valid
    // one hides the bar.
    if (c.isExpired()) {
        bar_->SetText(twText("cert_expire_tipstring"), kBarExpired, true);
    } else if (c.isAboutToExpire()) {
        bar_->SetText(twText("cert_remain_tipstring"), kBarAboutToExpire, true);
    } else {
        bar_->Show(false);
    }
}

void CUSBKeyTreeView::selectItem(QTreeWidgetItem *item)
{
    // Tree drawing stays off until the function returns, on every path.
    NoRedraw hold(tree_);
    if (!item) item = tree_->topLevelItem(0);
    if (!item) {
        // States follow kToolbarCommands: with no item only 32771 stays enabled.
        setToolbar({1, 0, 0, 0, 0, 0});
        bar_->Show(false);
        if (info_) info_->clearDetails();
        return;
    }
    void *data = CKeyTreeCtrl::ItemData(item);
    if (CKeyTreeCtrl::IsTopLevel(item)) {
        // A token has no certificate warning of its own.
        bar_->Show(false);
        // A token enables 32771 and 32775 (change PIN).
        setToolbar({1, 0, 0, 1, 0, 0});
        if (info_) info_->showDeviceDetails(static_cast<Device *>(data));
        return;
    }
    auto *c = static_cast<Certificate *>(data);
    // A certificate item without data leaves toolbar, bar and details as they were.
    if (!c) return;
    showCertificateNotice(*c);
    const int32_t reg = c->isRegistered() ? 1 : 0;
    // Register (32772) is enabled only when unregistered, unregister (32773) only when registered;
    // a registered certificate gives {1, 0, 1, 0, 1, 1}.
    setToolbar({1, 1 - reg, reg, 0, 1, 1});
    if (info_) info_->showCertificateDetails(c);
}

Certificate *CUSBKeyTreeView::getSelectedCertificate() const
{
    QTreeWidgetItem *item = tree_->currentItem();
    // Tokens and an empty selection give null.
    if (!item || CKeyTreeCtrl::IsTopLevel(item)) return nullptr;
    return static_cast<Certificate *>(CKeyTreeCtrl::ItemData(item));
}

DevicePtr CUSBKeyTreeView::heldDevice(const Device *device) const
{
    // Matched by address among the last rebuild's references; a device not in held_ gives null.
    for (const DevicePtr &d : held_)
        if (d.get() == device) return d;
    return nullptr;
}

bool CUSBKeyTreeView::stillPresent(const Device *device)
{
    DeviceSet &set = DeviceSet::theDeviceSet();
    DevicePtr held = heldDevice(device);
    bool present = false;
    {
        std::lock_guard<DeviceSet> hold(set);
        present = held && set.containsDevice(held);
    }
    // The box is shown after the lock is released, so the set is not held while the modal box
    // waits.
    if (!present) twMessageBox(this, twText("usbkey_handle_invalid"), QMessageBox::Information);
    return present;
}

int CUSBKeyTreeView::changeRegistration(bool reg)
{
    Certificate *c = getSelectedCertificate();
    if (!c) return 0;
    // A token that left the set keeps no store entries: nothing is made or
    // removed for it here.
    if (!stillPresent(c->getOwner())) return 0;
    const int result = (reg ? c->reg() : c->unreg()) ? 1 : 0;
    // Reselecting recomputes the toolbar from isRegistered, so register and unregister swap states
    // after a change.
    selectItem(tree_->currentItem());
    // A registration the user asked for that did not happen is said, not
    // only logged: otherwise the command seems to do nothing.
    if (reg && !result) twMessageBox(this, twText("reg_cert_fail"), QMessageBox::Critical);
    return result;
}

int CUSBKeyTreeView::registerSelected() { return changeRegistration(true); }
int CUSBKeyTreeView::unregisterSelected() { return changeRegistration(false); }

int CUSBKeyTreeView::changePin()
{
    QTreeWidgetItem *item = tree_->currentItem();
    if (!item) return -1;
    DevicePtr device;
    DevicePtr temporary;  // released in every outcome when the scope ends
    if (CKeyTreeCtrl::IsTopLevel(item)) {
        // The token's reference comes from held_, so this local keeps it alive even if a later
        // refreshTree releases held_.
        device = heldDevice(static_cast<Device *>(CKeyTreeCtrl::ItemData(item)));
    } else if (auto *c = static_cast<Certificate *>(CKeyTreeCtrl::ItemData(item))) {
        // For a certificate, the token is reached through its key pair; the Device built on that
        // handle is a separate object from the set's and is owned by temporary.
        KESTA_PKI_KEYPAIR pair = KestaPKICertGetCertKeyPair(c->handle(), KESTA_PKI_DEVFLAG_USER_MY_STORE, 3, nullptr);
        if (pair) {
            if (KESTA_PKI_DEVICE handle = KestaPKICryptoGetDeviceHandleFromKeypair(pair))
                device = temporary = std::make_shared<Device>(handle);
            // The key pair is freed whether or not a device handle came from it.
            KestaPKICryptoFreeKeypair(pair);
        }
    }
    if (!device) return -1;

    // The dialog runs before the set is locked, so the lock is not held while the user types.
    CChangePinDlg dialog(this);
    if (dialog.exec() != QDialog::Accepted) return -1;
    std::u16string oldPin = dialog.takeOldPin(), newPin = dialog.takeNewPin();

    DeviceSet &set = DeviceSet::theDeviceSet();
    DevicePtr inSet;
    {
        std::lock_guard<DeviceSet> hold(set);
        // inSet is the set's own object for the token, which may differ from device when device
        // was built from a certificate.
        if (!set.devices().empty() && set.containsDevice(device)) inSet = set.deviceAt(set.indexOf(device));
    }
    if (!inSet) {
        wipeText(oldPin);
        wipeText(newPin);
        temporary.reset();
        twMessageBox(this, twText("usbkey_handle_invalid"), QMessageBox::Information);
        return -1;
    }
    const bool changed = device->changePwd(oldPin, newPin, 1);
    wipeText(oldPin);
    wipeText(newPin);
    if (changed) {
        temporary.reset();
        twMessageBox(this, twText("change_pin_success"), QMessageBox::Information);
        return 0;
    }
    // The tries left pick the error text; cancel, a missing token and a failed change all return
    // -1.
    const int32_t tries = device->getPwdRetryNum();
    twMessageBox(this, wide(TokenWatchLanguage::Instance().getPinErrorText(tries)), QMessageBox::Critical);
    // A locked PIN rebuilds the tree so the token shows the locked image.
    if (device->isPinLocked()) {
        // The tree shows the set's token: it learns the locked state too.
        if (inSet != device) inSet->getPwdRetryNum();
        refreshTree();
    }
    return -1;
}

int CUSBKeyTreeView::exportCertificate()
{
    Certificate *c = getSelectedCertificate();
    if (!c) return -1;
    // The copy is owned here and freed on every later path; when none can be made nothing is
    // offered and 0 is returned.
    KESTA_PKI_CERT *copy = c->dupHandle();
    if (!copy) return 0;
    QFileDialog dialog(this, QString(), exportFileName(*c), twText("save_cert_type_name") + "(*.cer)");
    dialog.setObjectName("save_cert");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // A name typed without a suffix gets ".cer" appended by the dialog.
    dialog.setDefaultSuffix("cer");
    dialog.selectFile(exportFileName(*c));
    // A cancelled dialog, or one with no file, frees the copy and returns 0 like a completed
    // export.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        KestaPKICertFreeCert(copy);
        return 0;
    }
    // toStdString hands the path over as UTF-8.
    const bool saved = saveCertPem(copy, dialog.selectedFiles().first().toStdString());
    KestaPKICertFreeCert(copy);
    if (saved) twMessageBox(this, twText("save_cert_success"), QMessageBox::Information);
    else twMessageBox(this, twText("save_cert_fail"), QMessageBox::Critical);
    return 0;
}

void CUSBKeyTreeView::displaySelected()
{
    // Token items and an empty selection do nothing.
    if (Certificate *c = getSelectedCertificate()) kesta_dialog_display_cert(handle_, c->handle());
}
