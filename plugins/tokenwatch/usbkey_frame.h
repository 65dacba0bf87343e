// The token watcher's main window inside the host's view body. It owns the
// detection: made, it clears the certificate stores of earlier runs, starts
// the detector with the USB monitor and the PKCS #11 pollers and asks for
// the first full detection; destroyed, it stops all of them (joined) before
// anything of the plug-in goes away. Its window handle takes kMsgRefresh
// (a full detection) and the detection's begin and end messages; the
// detection dialog, the tree and the views are built on this frame.
#ifndef KESTA_TOKENWATCH_USBKEY_FRAME_H
#define KESTA_TOKENWATCH_USBKEY_FRAME_H

#include "detection.h"

#include <kesta/msglayer.h>

#include <QWidget>

#include <functional>

class CUSBKeyFrame : public QWidget {
public:
    explicit CUSBKeyFrame(QWidget *parent, Detector::Timeouts timeouts = {});
    ~CUSBKeyFrame() override;

    kesta::msg::Handle handle() const { return handle_; }
    Detector &detector() { return detector_; }
    // Starts the watchers and the first detection; false without USB
    // notifications (the rest still runs).
    bool RegisterMonitor();
    // A full detection (the refresh command, kMsgRefresh, slot events).
    void RefreshUSBKey();

private:
    intptr_t onMessage(uint32_t message, uintptr_t wparam, intptr_t lparam);

    kesta::msg::Handle handle_ = nullptr;
    Detector detector_;
};

#endif
