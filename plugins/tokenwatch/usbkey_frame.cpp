#include "usbkey_frame.h"

#include "log.h"
#include "registration.h"

CUSBKeyFrame::CUSBKeyFrame(QWidget *parent, Detector::Timeouts timeouts) : QWidget(parent), detector_(timeouts)
{
    handle_ = kesta::msg::create_window(
        this, [this](uint32_t message, uintptr_t wparam, intptr_t lparam) { return onMessage(message, wparam, lparam); });
    // Until the detection dialog exists the frame itself hears the
    // detection's begin and end.
    detector_.setDialogWindow(handle_);
}

CUSBKeyFrame::~CUSBKeyFrame()
{
    detector_.stop();
    kesta::msg::release_window(handle_);
}

bool CUSBKeyFrame::RegisterMonitor()
{
    // Entries of an earlier run whose tokens may be gone; the first
    // detection registers the present ones again.
    ClearMSCertStore();
    ClearKESTACertStore();
    detector_.start();
    bool ok = detector_.registerMonitor();
    RefreshUSBKey();
    return ok;
}

void CUSBKeyFrame::RefreshUSBKey() { detector_.refresh(); }

intptr_t CUSBKeyFrame::onMessage(uint32_t message, uintptr_t, intptr_t)
{
    if (message == kMsgRefresh) RefreshUSBKey();
    return 0;
}
