// The tray program's application object: start-up in order (one instance
// per user, settings, texts, language id and log, skin, the hidden main
// frame, host services, plug-ins, first view, message subscriptions), the
// message loop under the crash handler, and the end in reverse order.
#ifndef KESTA_TRAY_ORVEL_APP_H
#define KESTA_TRAY_ORVEL_APP_H

#include "main_frame.h"
#include "plugin_loader.h"
#include "single_instance.h"

#include <memory>
#include <string>

class QApplication;

class COrvelApp {
public:
    explicit COrvelApp(QApplication &app) : app_(app) {}
    ~COrvelApp();  // plug-ins first, then the frame, then the log

    // The start-up; false when this process is to end at once (another
    // instance runs). programFolder: where Orvel.ini, lang/, the skin and
    // Plugin/ are; area: the notification area (null: QSystemTrayIcon).
    bool InitInstance(const std::string &programFolder, std::unique_ptr<TrayArea> area = nullptr);
    // The message loop under the crash handler; its exit code.
    int Run();

    COrvelMainFrame *Frame() const { return frame_.get(); }
    const PluginList &Plugins() const { return plugins_; }
    bool SkinLoaded() const { return skinLoaded_; }

private:
    void CopySubscriptions();

    QApplication &app_;
    SingleInstance instance_;
    std::unique_ptr<COrvelMainFrame> frame_;
    PluginList plugins_;
    bool skinLoaded_ = false;
    bool started_ = false;  // set once this instance owns the program's state
};

#endif
