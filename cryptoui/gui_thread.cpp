#include "gui_thread.h"

#include "resources.h"

#include <kesta/qt_display_text.h>
#include <kesta/msglayer.h>
#include <kesta/util.h>

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QThread>
#include <QTreeWidget>

#include <cstdlib>
#include <unistd.h>

namespace kesta::ui {

namespace {

bool has_display()
{
    for (const char *name : {"QT_QPA_PLATFORM", "WAYLAND_DISPLAY", "DISPLAY"}) {
        const char *value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

bool on_main_thread() { return gettid() == getpid(); }

QString escaped(const QString &text, kesta::LineBreaks breaks) { return kesta::EscapeDisplayText(text, breaks); }

// The application of a process that had none: made once on the main thread
// and kept for the life of the process, as Qt allows only one.
QApplication *own_application()
{
    static int argc = 1;
    static char name[] = "kesta_crypto_ui";
    static char *argv[] = {name, nullptr};
    static QApplication *app = new QApplication(argc, argv);
    return app;
}

}  // namespace

bool RunOnGuiThread(const std::function<void()> &job)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        // Only the main thread may start an application: a worker would own
        // a GUI thread that runs no event loop once it returns.
        if (!has_display() || !on_main_thread()) return false;
        app = own_application();
    }
    if (!qobject_cast<QApplication *>(app)) return false;  // a QCoreApplication cannot show widgets
    if (QThread::currentThread() == app->thread()) {
        job();
        return true;
    }
    return QMetaObject::invokeMethod(app, job, Qt::BlockingQueuedConnection);
}

QLayout *OkCancelButtons(QDialog *dialog)
{
    auto *ok = new QPushButton(Text(kTextOk), dialog);
    ok->setObjectName("1");
    ok->setDefault(true);
    auto *cancel = new QPushButton(Text(kTextCancel), dialog);
    cancel->setObjectName("2");
    QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    return buttons;
}

QWidget *DialogOwner(void *parent)
{
    // The handle is looked up, never dereferenced: a stale or foreign value
    // names no window.
    if (parent) {
        if (auto *widget = qobject_cast<QWidget *>(kesta::msg::window_object(parent))) return widget->window();
    }
    return QApplication::activeWindow();
}

QString EscapedText(const QString &text) { return escaped(text, kesta::LineBreaks::Escape); }

QString EscapedPrompt(const QString &text)
{
    // Bounded before it is escaped: a word-wrapped label lays its whole text
    // out before the dialog shows, and a signer's name may be megabytes.
    return escaped(kesta::BoundedText(text, kesta::kToolTipUnits), kesta::LineBreaks::Keep);
}

QLabel *PlainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

void SetListCell(QTreeWidgetItem *item, int column, const QString &whole)
{
    item->setText(column, kesta::OneLineCell(whole));
    item->setData(column, kWholeTextRole, whole);
    item->setToolTip(column, kesta::PlainToolTip(whole));
}

void SetListHeadings(QTreeWidget *list, const QStringList &headings, const int *widths)
{
    list->setHeaderHidden(false);
    list->setHeaderLabels(headings);
    list->setUniformRowHeights(true);  // one-line rows; no row measures its text
    list->setTextElideMode(Qt::ElideRight);
    QHeaderView *header = list->header();
    header->setSectionResizeMode(QHeaderView::Interactive);
    header->setMinimumSectionSize(16);
    for (int column = 0; column < headings.size(); ++column) {
        list->headerItem()->setToolTip(column, kesta::PlainToolTip(headings[column]));
        list->setColumnWidth(column, widths[column]);
    }
}

void WipeText(QString &text)
{
    // Characters shared with a widget's text are the widget's to wipe (see
    // WipeShared); a copy of our own is overwritten here.
    if (!text.isEmpty() && text.isDetached())
        kesta_cleanse(text.data(), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

void WipeShared(QString &text)
{
    if (!text.isEmpty())
        kesta_cleanse(const_cast<QChar *>(text.constData()), size_t(text.size()) * sizeof(QChar));
    text.clear();
}

QString Text(int id) { return QString::fromStdU16String(ResourceString(id)); }

}  // namespace kesta::ui
