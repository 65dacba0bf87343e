#include "gui_thread.h"

#include "resources.h"

#include <kesta/util.h>

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QPushButton>
#include <QString>
#include <QThread>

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

QWidget *DialogOwner() { return QApplication::activeWindow(); }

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
