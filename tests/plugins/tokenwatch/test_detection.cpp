// Token detection over the scripted driver registered as a USB token, with
// USB events injected into the platform's monitor and slot events from the
// SoftHSM2 slot-event module: known tokens arriving and leaving (both stores,
// the token event log, the dialog's messages), devices of unknown ids read
// by one full detection after a wait, bursts, refreshes coalesced while
// queued and run again after a running one, worker time-outs that leave the
// set alone and never block its readers, a stop that leaves a hung token
// behind, and the PKCS #11 pollers.
#include "tw_fixture.h"

#include "detection.h"
#include "token_event_log.h"

#include "sim/p11_events/p11_events_fixture.h"

#include <kesta/msglayer.h>

#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

using namespace devtest;
using namespace twtest;

namespace {

constexpr int32_t kType = 7;
constexpr const char *kTokenPath = "\\\\?\\usb#vid_096e&pid_0702#1-2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

std::vector<std::string> set_serials()
{
    std::vector<std::string> out;
    for (auto &d : DeviceSet::theDeviceSet().devices()) out.push_back(utf8FromWide(d->getSerial()));
    return out;
}

std::vector<std::string> log_records()
{
    TokenEventLog &log = TokenEventLog::instance();
    std::vector<std::string> out;
    if (!log.lock()) return out;
    for (auto &r : log.readRecords())
        out.push_back((r.event == KESTA_TOKENLOG_ARRIVAL ? "+" : "-") + std::string(r.serial));
    log.unlock();
    return out;
}

TEST(UsbPath, ParsesTheInterfacePath)
{
    struct Case {
        const char *path;
        bool ok;
        uint32_t vendor, product;
    } cases[] = {
        {"\\\\?\\USB#VID_096E&PID_0702#5&1a2b3c&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", true, 0x096E, 0x0702},
        {"\\\\?\\usb#vid_096e&pid_0702#5&1a2b3c&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", true, 0x096E, 0x0702},
        {"\\\\?\\HID#VID_096E&PID_0702#5&1a2b3c&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", false, 0, 0},
        {"\\\\?\\USB#VID_096E", false, 0, 0},
        {"\\\\?\\USB#VID_096E&PID_0702", false, 0, 0},                   // no "#" after the product id
        {"\\\\?\\USB#VID_096E&MI_00#x", false, 0, 0},                    // "&PID_" must follow
        {"\\\\?\\USB#VID_000000000000000000001&PID_1#x", false, 0, 0},   // 21 digits
        {"\\\\?\\USB#VID_00000000000000000001&PID_00000000000000000002#x", true, 1, 2},  // 20 digits
        {"\\\\?\\USB#VID_zz&PID_1#x", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const auto &c : cases) {
        uint32_t v = 77, p = 77;
        EXPECT_EQ(parseUsbDevicePath(c.path, &v, &p), c.ok) << c.path;
        if (c.ok) {
            EXPECT_EQ(v, c.vendor) << c.path;
            EXPECT_EQ(p, c.product) << c.path;
        }
    }
    // The presence layer's own paths parse to the ids of the sysfs tree.
    plug_usb("3-1.4", "1a2B", "00fe");
    char **paths = nullptr;
    int32_t count = 0;
    ASSERT_EQ(kesta_usb_present_interfaces(&paths, &count), 1);
    ASSERT_EQ(count, 1);
    uint32_t v = 0, p = 0;
    EXPECT_TRUE(parseUsbDevicePath(paths[0], &v, &p));
    EXPECT_EQ(v, 0x1A2Bu);
    EXPECT_EQ(p, 0x00FEu);
    kesta_platform_strings_free(paths, count);
    unplug_all_usb();
}

// A time that moves only when the test moves it. After each move the
// detection thread has handled every wait due by then, and served what that
// queued, before the move returns; what happens at which time is the test's
// script, whatever the machine's speed.
class SteppedTime : public Detector::TimeSource {
public:
    using Clock = Detector::Clock;
    Clock::time_point now() override
    {
        std::lock_guard<std::mutex> hold(lock_);
        return now_;
    }
    void park(std::unique_lock<std::mutex> &hold, std::condition_variable &changed, Clock::time_point) override
    {
        {
            std::lock_guard<std::mutex> own(lock_);
            detectorLock_ = hold.mutex();
            detectorChanged_ = &changed;
            parked_ = true;
        }
        parked_changed_.notify_all();
        changed.wait(hold);  // only a move of the time ends a wait
    }
    // The detection thread has nothing left to do at the current time; false
    // when it did not come to rest within 10 s.
    bool settled()
    {
        std::unique_lock<std::mutex> own(lock_);
        return parked_changed_.wait_for(own, std::chrono::seconds(10), [&] { return parked_; });
    }
    // Moves the time to ms after the start and waits until it is handled.
    bool to(int ms)
    {
        if (!settled()) return false;
        std::mutex *detector;
        std::condition_variable *changed;
        {
            std::lock_guard<std::mutex> own(lock_);
            detector = detectorLock_;
            changed = detectorChanged_;
        }
        {
            // Under the detector's lock: the thread is parked, or reads the
            // time again before it parks, so the move is never missed.
            std::lock_guard<std::mutex> held(*detector);
            std::lock_guard<std::mutex> own(lock_);
            now_ = start_ + std::chrono::milliseconds(ms);
            parked_ = false;
        }
        changed->notify_all();
        return settled();
    }

private:
    std::mutex lock_;
    std::condition_variable parked_changed_;
    const Clock::time_point start_ = Clock::now();
    Clock::time_point now_ = start_;
    bool parked_ = false;
    std::mutex *detectorLock_ = nullptr;
    std::condition_variable *detectorChanged_ = nullptr;
};

class Detection : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca = new OpensslCa(); }
    static void TearDownTestSuite() { delete ca; }

    void SetUp() override
    {
        remove_token_log();
        for (const auto &e : system_my()) kesta_sysstore_delete(KESTA_SYSSTORE_USER, e.der.data(), int32_t(e.der.size()));
        driver = copy_driver("full", "tw_det");
        s = script("full", {"T1", "T2", "T3"});
        for (auto &d : s->devices) d.present = 0;
        write_registry({usb_entry()});
        plug_usb("1-2", "096e", "0702");
        kesta_usb_set_event_source(1);
        owner = new QObject;
        dialog = kesta::msg::create_window(owner, [this](uint32_t m, uintptr_t, intptr_t l) -> intptr_t {
            messages.push_back({m, l});
            return 0;
        });
        ASSERT_TRUE(dialog);
    }
    void TearDown() override
    {
        if (detector) detector->stop();
        detector.reset();
        s->hold_enumeration = 0;
        DeviceSet &set = DeviceSet::theDeviceSet();
        set.removeDevices(set.devices());
        delete owner;
        kesta_usb_set_event_source(0);
        unplug_all_usb();
        remove_registry();
    }

    Entry usb_entry(std::vector<Value> more = {})
    {
        more.push_back(multi("idstring", std::string("VID_096E&PID_0702\0\0", 19)));
        return entry("tok", driver, "USB", kType, more);
    }

    // A second driver, of a card on the PCI bus, without tokens: only a full
    // detection, which reads every driver, asks it; its count of readings
    // is the count of full detections.
    kesta_td_state *count_full_detections()
    {
        std::string pci = copy_driver("keysparse", "tw_pci");
        kesta_td_state *card = script("keysparse", {});
        write_registry({usb_entry(), entry("zpci", pci, "PCI", kType + 1)});
        return card;
    }

    void start(Detector::Timeouts t = {10000, 10000, 20}, Detector::TimeSource *time = nullptr)
    {
        detector = std::make_unique<Detector>(t, time);
        detector->setDialogWindow(dialog);
        ASSERT_TRUE(detector->start());
        ASSERT_TRUE(detector->registerMonitor());
    }
    // A detector on the stepped time, whose full detections the card counts.
    void start_stepped(kesta_td_state *counted)
    {
        counted_ = counted;
        start({10000, 10000, 20}, &stepped);
        ASSERT_TRUE(stepped.settled());
    }
    // Moves the stepped time to ms in steps of 50 ms, each handled before
    // the next, and notes at which step each full detection began.
    void step_to(int ms)
    {
        for (int at = steppedAt_ + 50; at <= ms; at += 50) {
            ASSERT_TRUE(stepped.to(at)) << "the detection thread did not settle at " << at << " ms";
            steppedAt_ = at;
            const size_t begun = detections_begun(counted_).size();
            while (fullAt.size() < begun) fullAt.push_back(at);
        }
    }
    // An unknown device's notification at the current stepped time, as the
    // monitor's thread hands it on.
    void notify_unknown(int i) { ASSERT_TRUE(detector->onDeviceChange(i % 2 == 0, unknown_device(i).c_str())); }
    static std::string unknown_device(int i)
    {
        return "\\\\?\\usb#vid_1a2b&pid_0" + std::to_string(100 + i % 900) + "#3-" + std::to_string(i % 7) +
               "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    }
    bool idle() { return wait_until([&] { return detector->waitIdle(0); }); }
    // The detection-end messages' lparams seen so far.
    std::vector<intptr_t> ends()
    {
        QCoreApplication::processEvents();
        std::vector<intptr_t> out;
        for (auto &m : messages)
            if (m.first == kMsgDetectEnd) out.push_back(m.second);
        return out;
    }
    void inject(bool arrival) { ASSERT_EQ(kesta_usb_inject_event(arrival, kTokenPath), 1); }

    static OpensslCa *ca;
    std::string driver;
    kesta_td_state *s = nullptr;
    QObject *owner = nullptr;
    kesta::msg::Handle dialog = nullptr;
    std::vector<std::pair<uint32_t, intptr_t>> messages;
    SteppedTime stepped;  // outlives the detector, which TearDown stops
    std::unique_ptr<Detector> detector;
    // The stepped times (ms) at which the full detections began.
    std::vector<int> fullAt;

private:
    kesta_td_state *counted_ = nullptr;
    int steppedAt_ = 0;
};
OpensslCa *Detection::ca = nullptr;

TEST_F(Detection, KnownTokenArrivesAndLeaves)
{
    kesta_td_state *full = count_full_detections();
    add_keypair(s, 0, KESTA_PKI_USAGE_SIGNATURE, "sig");
    add_keypair(s, 0, KESTA_PKI_USAGE_ENCRYPTION, "enc");
    const std::time_t now = std::time(nullptr);
    Bytes sign = ca->issue("det sign", "digitalSignature", now + 100 * 86400);
    Bytes enc = ca->issue("det enc", "keyEncipherment", now + 100 * 86400);
    put_cert(s, 0, sign);
    put_cert(s, 1, enc);
    start();

    s->devices[0].present = 1;
    inject(true);
    ASSERT_TRUE(wait_until([&] { return ends().size() == 1; }));
    EXPECT_EQ(messages.front().first, kMsgDetectBegin);
    EXPECT_EQ(ends(), std::vector<intptr_t>{1});
    EXPECT_EQ(set_serials(), std::vector<std::string>{"T1"});
    std::set<Bytes> sys;
    for (auto &e : system_my()) sys.insert(e.der);
    EXPECT_EQ(sys, (std::set<Bytes>{sign, enc}));
    auto own = kesta_my();
    EXPECT_EQ(std::set<Bytes>(own.begin(), own.end()), (std::set<Bytes>{sign, enc}));
    EXPECT_EQ(log_records(), std::vector<std::string>{"+T1"});

    s->devices[0].present = 0;
    inject(false);
    ASSERT_TRUE(wait_until([&] { return ends().size() == 2; }));
    EXPECT_EQ(ends(), (std::vector<intptr_t>{1, 0}));
    EXPECT_TRUE(set_serials().empty());
    EXPECT_TRUE(system_my().empty());
    EXPECT_TRUE(kesta_my().empty());
    EXPECT_EQ(log_records(), (std::vector<std::string>{"+T1", "-T1"}));
    // A known id has its USB detections only.
    ASSERT_TRUE(idle());
    EXPECT_EQ(full->get_all_calls, 0);
}

// Paths that are no USB device interface lead to nothing.
TEST_F(Detection, UnreadablePathsAreIgnored)
{
    kesta_td_state *full = count_full_detections();
    start();
    s->devices[0].present = 1;
    for (const char *path : {"\\\\?\\hid#vid_096e&pid_0702#x", "\\\\?\\usb#vid_046d#x", "", (const char *)nullptr}) {
        EXPECT_FALSE(detector->onDeviceChange(true, path)) << (path ? path : "null");
        EXPECT_TRUE(detector->waitIdle(0)) << (path ? path : "null");
    }
    // Through the monitor: the known token's removal after it shows that
    // the HID path was handed on before it.
    ASSERT_EQ(kesta_usb_inject_event(1, "\\\\?\\hid#vid_096e&pid_0702#x"), 1);
    s->devices[0].present = 0;
    inject(false);
    ASSERT_TRUE(wait_until([&] { return ends().size() == 1; }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(ends(), std::vector<intptr_t>{0});
    EXPECT_EQ(full->get_all_calls, 0);
    EXPECT_TRUE(set_serials().empty());
}

// A device whose id no driver entry lists (here a token behind a reader of
// another id) gets one full detection, no sooner than its wait after the
// notification; the notification's caller is not held for the wait.
TEST_F(Detection, UnknownDeviceGetsOneFullDetectionAfterItsWait)
{
    kesta_td_state *full = count_full_detections();
    start();
    s->devices[0].present = 1;
    const char *reader = "\\\\?\\usb#vid_1a2b&pid_00fe#3-1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
    const auto before = std::chrono::steady_clock::now();
    ASSERT_EQ(kesta_usb_inject_event(1, reader), 1);
    ASSERT_TRUE(wait_until([&] { return __atomic_load_n(&full->get_all_calls, __ATOMIC_SEQ_CST) == 1; }));
    ASSERT_TRUE(idle());
    auto begun = detections_begun(full);
    ASSERT_EQ(begun.size(), 1u);
    EXPECT_GE(begun[0] - before, std::chrono::milliseconds(Detector::kUnknownDeviceDelayMs));
    EXPECT_EQ(ends(), std::vector<intptr_t>{1});
    EXPECT_EQ(set_serials(), std::vector<std::string>{"T1"});
    EXPECT_EQ(log_records(), std::vector<std::string>{"+T1"});

    // Called directly, as the monitor's thread calls it.
    s->devices[0].present = 0;
    const auto called = std::chrono::steady_clock::now();
    EXPECT_TRUE(detector->onDeviceChange(false, reader));
    EXPECT_LT(std::chrono::steady_clock::now() - called, std::chrono::milliseconds(Detector::kUnknownDeviceDelayMs));
    EXPECT_FALSE(detector->waitIdle(0));
    ASSERT_TRUE(wait_until([&] { return ends().size() == 2; }));
    ASSERT_TRUE(idle());
    begun = detections_begun(full);
    ASSERT_EQ(begun.size(), 2u);
    EXPECT_GE(begun[1] - called, std::chrono::milliseconds(Detector::kUnknownDeviceDelayMs));
    EXPECT_TRUE(set_serials().empty());
}

// A burst of arrivals and removals of unknown devices (a hub, a device
// that comes and goes) gives one full detection, not one each, after the
// wait of its last; the known token's notification after them keeps its USB
// detection, which the wait does not hold up.
TEST_F(Detection, UnknownDeviceBurstGivesOneFullDetection)
{
    kesta_td_state *full = count_full_detections();
    start_stepped(full);
    for (int i = 0; i < 50; ++i) {
        std::string path = "\\\\?\\usb#vid_046d&pid_c0" + std::to_string(10 + i % 5) + "#1-" +
                           std::to_string(i % 5) + "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
        ASSERT_EQ(kesta_usb_inject_event(i % 2 == 0, path.c_str()), 1);
    }
    s->devices[0].present = 1;
    inject(true);  // the monitor hands it on after the burst
    ASSERT_TRUE(wait_until([&] { return ends().size() == 1; }));
    EXPECT_EQ(log_records(), std::vector<std::string>{"+T1"});
    step_to(Detector::kUnknownDeviceMaxWaitMs + 2000);
    EXPECT_EQ(fullAt, std::vector<int>{Detector::kUnknownDeviceDelayMs});
    ASSERT_TRUE(idle());
    EXPECT_EQ(ends(), (std::vector<intptr_t>{1, 1}));
    EXPECT_EQ(log_records(), (std::vector<std::string>{"+T1", "-T1", "+T1"}));
    EXPECT_EQ(set_serials(), std::vector<std::string>{"T1"});
}

// A device notified during another's wait gets its own: the full detection
// comes no sooner than the delay after the later notification, so a token
// behind it that its driver makes readable within that delay is found
// without a refresh. The two notifications still give one detection.
TEST_F(Detection, LateNotificationMovesTheWait)
{
    kesta_td_state *full = count_full_detections();
    start_stepped(full);
    notify_unknown(1);
    step_to(1400);
    notify_unknown(2);
    step_to(2400);
    __atomic_store_n(&s->devices[0].present, 1, __ATOMIC_SEQ_CST);
    step_to(2400 + Detector::kUnknownDeviceMaxWaitMs);
    EXPECT_EQ(fullAt, std::vector<int>{1400 + Detector::kUnknownDeviceDelayMs});
    ASSERT_TRUE(idle());
    EXPECT_EQ(set_serials(), std::vector<std::string>{"T1"});
    EXPECT_EQ(log_records(), std::vector<std::string>{"+T1"});
}

// A steady stream of notifications moves no wait past its longest: a full
// detection comes at the longest wait while the stream lasts, and its last
// notification still gets one after its own delay; no more than these.
TEST_F(Detection, SteadyStreamStillGetsFullDetections)
{
    kesta_td_state *full = count_full_detections();
    start_stepped(full);
    int last = 0;
    for (int at = 0, i = 0; at < Detector::kUnknownDeviceMaxWaitMs + 2500; at += 250, ++i) {
        step_to(at);
        notify_unknown(i);
        last = at;
    }
    step_to(last + 2 * Detector::kUnknownDeviceMaxWaitMs);
    EXPECT_EQ(fullAt, (std::vector<int>{Detector::kUnknownDeviceMaxWaitMs, last + Detector::kUnknownDeviceDelayMs}));
    ASSERT_TRUE(idle());
}

// Notifications late in a wait that its longest ended get the next wait: a
// stream every 250 ms for 4.5 s gets a full detection at the longest wait,
// and another no sooner than the delay after its last notification, which
// finds a token behind that notification.
TEST_F(Detection, NotificationsLateInALongestWaitGetTheNext)
{
    kesta_td_state *full = count_full_detections();
    start_stepped(full);
    const int last = 4500;
    for (int at = 0, i = 0; at <= last; at += 250, ++i) {
        step_to(at);
        notify_unknown(i);
    }
    step_to(Detector::kUnknownDeviceMaxWaitMs);
    EXPECT_EQ(fullAt, std::vector<int>{Detector::kUnknownDeviceMaxWaitMs});
    EXPECT_TRUE(set_serials().empty());
    __atomic_store_n(&s->devices[0].present, 1, __ATOMIC_SEQ_CST);
    step_to(last + 3 * Detector::kUnknownDeviceMaxWaitMs);
    EXPECT_EQ(fullAt, (std::vector<int>{Detector::kUnknownDeviceMaxWaitMs, last + Detector::kUnknownDeviceDelayMs}));
    ASSERT_TRUE(idle());
    EXPECT_EQ(set_serials(), std::vector<std::string>{"T1"});
    EXPECT_EQ(log_records(), std::vector<std::string>{"+T1"});
}

TEST_F(Detection, TokensOfOneIdComeAndGoOneByOne)
{
    start();
    s->devices[0].present = s->devices[1].present = 1;
    inject(true);
    ASSERT_TRUE(wait_until([&] { return ends().size() == 1; }));
    EXPECT_EQ(set_serials(), (std::vector<std::string>{"T1", "T2"}));

    s->devices[1].present = 0;
    inject(false);
    ASSERT_TRUE(wait_until([&] { return ends().size() == 2; }));
    EXPECT_EQ(set_serials(), std::vector<std::string>{"T1"});

    s->devices[2].present = 1;
    inject(true);
    ASSERT_TRUE(wait_until([&] { return ends().size() == 3; }));
    EXPECT_EQ(set_serials(), (std::vector<std::string>{"T1", "T3"}));
    // T1 stayed in the set throughout: one record only.
    EXPECT_EQ(log_records(), (std::vector<std::string>{"+T1", "+T2", "-T2", "+T3"}));
}

// Events in bursts from several threads while the token comes and goes:
// once the last event is served, the set is what is present.
TEST_F(Detection, BurstsEndWithWhatIsPresent)
{
    start();
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // The driver reads its state through a mapping of its own.
                __atomic_store_n(&s->devices[0].present, (i + t) & 1, __ATOMIC_RELAXED);
                kesta_usb_inject_event((i + t) & 1, kTokenPath);
            }
        });
    for (auto &t : senders) t.join();
    s->devices[0].present = 1;
    inject(true);
    ASSERT_TRUE(wait_until([&] { return ends().size() == 31; }));
    EXPECT_EQ(set_serials(), std::vector<std::string>{"T1"});

    s->devices[0].present = 0;
    for (int i = 0; i < 5; ++i) inject(false);
    ASSERT_TRUE(wait_until([&] { return ends().size() == 36; }));
    EXPECT_TRUE(set_serials().empty());
    auto records = log_records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "-T1");
}

TEST_F(Detection, FullDetectionAndDroppedRefreshes)
{
    start();
    s->devices[0].present = s->devices[2].present = 1;
    s->hold_enumeration = 1;
    EXPECT_TRUE(detector->refresh());
    ASSERT_TRUE(wait_until([&] { return s->get_all_calls == 1; }));
    // Running: one more runs after it; requests while that one is queued
    // are dropped.
    EXPECT_TRUE(detector->refresh());
    EXPECT_FALSE(detector->refresh());
    EXPECT_FALSE(detector->refresh());
    s->hold_enumeration = 0;
    ASSERT_TRUE(wait_until([&] { return ends().size() == 2; }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(ends(), (std::vector<intptr_t>{1, 1}));
    EXPECT_EQ(s->get_all_calls, 2);
    EXPECT_EQ(set_serials(), (std::vector<std::string>{"T1", "T3"}));

    // A full detection records every token again.
    EXPECT_TRUE(detector->refresh());
    ASSERT_TRUE(wait_until([&] { return ends().size() == 3; }));
    EXPECT_EQ(log_records(), (std::vector<std::string>{"+T1", "+T3", "-T3", "-T1", "+T1", "+T3", "-T3", "-T1",
                                                       "+T1", "+T3"}));
    EXPECT_EQ(s->get_all_calls, 3);
}

// A token pulled while a full detection runs, after the detection listed
// it: the refresh its removal asks for runs after that detection, so the
// set, both stores and the token event log end without it.
TEST_F(Detection, TokenRemovedDuringAFullDetection)
{
    add_keypair(s, 0, KESTA_PKI_USAGE_SIGNATURE, "sig");
    Bytes cert = ca->issue("pulled", "digitalSignature", std::time(nullptr) + 100 * 86400);
    put_cert(s, 0, cert);
    // A second driver, listed after the token's, that answers only when told.
    std::string slow = copy_driver("keysparse", "tw_slow");
    kesta_td_state *late = script("keysparse", {});
    write_registry({usb_entry(), entry("zslow", slow, "PCI", kType + 1)});
    s->devices[0].present = 1;
    late->hold_enumeration = 1;
    start();
    ASSERT_TRUE(detector->refresh());
    ASSERT_TRUE(wait_until([&] { return late->get_all_calls == 1; }));
    EXPECT_EQ(s->get_all_calls, 1);  // T1 is listed already

    __atomic_store_n(&s->devices[0].present, 0, __ATOMIC_SEQ_CST);
    EXPECT_TRUE(detector->refresh());  // the removal's slot event
    __atomic_store_n(&late->hold_enumeration, 0, __ATOMIC_SEQ_CST);
    ASSERT_TRUE(wait_until([&] { return ends().size() == 2; }));
    ASSERT_TRUE(idle());
    EXPECT_EQ(s->get_all_calls, 2);
    EXPECT_TRUE(set_serials().empty());
    EXPECT_TRUE(system_my().empty());
    EXPECT_TRUE(kesta_my().empty());
    EXPECT_EQ(log_records(), (std::vector<std::string>{"+T1", "-T1"}));
}

// The end while a token hangs in its enumeration: the detection is left
// behind after a short grace, so stopping takes seconds, not the worker's
// time-out; the set is unchanged and was readable throughout, and the
// reading, once the token answers, releases everything it got on its own
// thread.
TEST_F(Detection, StopDoesNotWaitForAHungToken)
{
    start({600000, 600000, 20});
    s->devices[0].present = 1;
    ASSERT_TRUE(detector->refresh());
    ASSERT_TRUE(wait_until([&] { return ends().size() == 1; }));
    ASSERT_EQ(set_serials(), std::vector<std::string>{"T1"});

    s->devices[1].present = 1;
    s->hold_enumeration = 1;
    ASSERT_TRUE(detector->refresh());
    ASSERT_TRUE(wait_until([&] { return s->get_all_calls == 2; }));
    // Readers never wait for a detection: one that did would wait until
    // the token answers, which it does only when told here.
    std::atomic<bool> read{false};
    std::vector<std::string> seen;
    std::thread reader([&] {
        std::lock_guard<DeviceSet> hold(DeviceSet::theDeviceSet());
        seen = set_serials();
        read = true;
    });
    const bool readDuringTheWait = wait_until([&] { return read.load(); });
    if (!readDuringTheWait) __atomic_store_n(&s->hold_enumeration, 0, __ATOMIC_SEQ_CST);
    reader.join();
    ASSERT_TRUE(readDuringTheWait) << "a reader of the set waited for the detection";
    EXPECT_EQ(seen, std::vector<std::string>{"T1"});

    // Should stop wait for the token, it answers after 15 s.
    std::atomic<bool> stopped{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1500 && !stopped; ++i) sleep_ms(10);
        __atomic_store_n(&s->hold_enumeration, 0, __ATOMIC_SEQ_CST);
    });
    const auto before = std::chrono::steady_clock::now();
    detector->stop();
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, std::chrono::milliseconds(DeviceSet::kExitGraceMs));
    EXPECT_LT(took, std::chrono::milliseconds(3 * DeviceSet::kExitGraceMs));
    EXPECT_EQ(__atomic_load_n(&s->hold_enumeration, __ATOMIC_SEQ_CST), 1) << "stop waited for the token";
    EXPECT_EQ(set_serials(), std::vector<std::string>{"T1"});
    EXPECT_EQ(log_records(), std::vector<std::string>{"+T1"});
    stopped = true;
    watchdog.join();
    // The token answers; what the left worker read is released unused:
    // only the set's own token is still open on the driver.
    EXPECT_TRUE(wait_until([&] {
        return __atomic_load_n(&s->live_lists, __ATOMIC_SEQ_CST) == 0 &&
               __atomic_load_n(&s->live_devices, __ATOMIC_SEQ_CST) == 1;
    }));
    EXPECT_EQ(set_serials(), std::vector<std::string>{"T1"});
    EXPECT_EQ(log_records(), std::vector<std::string>{"+T1"});
    EXPECT_TRUE(DeviceSet::joinWorkers(0));
}

// A hung token: the worker is abandoned after its time-out, the set keeps
// its state, the dialog is told the detection ended, and the late result
// is released unused. (That readers never wait for the detection is shown
// above, where the token hangs until told.)
TEST_F(Detection, WorkerTimeOutLeavesTheSetAlone)
{
    start({400, 400, 20});
    s->devices[0].present = 1;
    ASSERT_TRUE(detector->refresh());
    ASSERT_TRUE(wait_until([&] { return ends().size() == 1; }));
    ASSERT_EQ(set_serials(), std::vector<std::string>{"T1"});

    s->devices[1].present = 1;
    s->hold_enumeration = 1;
    ASSERT_TRUE(detector->refresh());
    ASSERT_TRUE(wait_until([&] { return s->get_all_calls == 2; }));
    ASSERT_TRUE(wait_until([&] { return ends().size() == 2; }));
    EXPECT_EQ(ends(), (std::vector<intptr_t>{1, 1}));
    EXPECT_EQ(set_serials(), std::vector<std::string>{"T1"});
    EXPECT_EQ(log_records(), std::vector<std::string>{"+T1"});

    // The next request is served while the abandoned worker still hangs.
    s->devices[1].present = 0;
    ASSERT_TRUE(detector->refresh());
    ASSERT_TRUE(wait_until([&] { return ends().size() == 3; }));
    EXPECT_EQ(ends().back(), 1);

    s->hold_enumeration = 0;
    detector->stop();  // joins the abandoned workers
    // Only the set's own token is still open on the driver.
    EXPECT_EQ(s->live_devices, 1);
    EXPECT_EQ(s->live_lists, 0);
    EXPECT_EQ(set_serials(), std::vector<std::string>{"T1"});
}

// ---------------------------------------------------------------------------
// PKCS #11 pollers over SoftHSM2 and the slot-event module.

class Pollers : public Detection {
protected:
    static void SetUpTestSuite()
    {
        Detection::SetUpTestSuite();
        p11events::configure_softhsm();
    }
    void SetUp() override
    {
        Detection::SetUp();
        ASSERT_TRUE(m.f && m.queue);
    }
    void TearDown() override
    {
        // No event is left for the next test.
        CK_RV rv = m.f ? m.f->C_Initialize(nullptr) : CKR_GENERAL_ERROR;
        if (rv == CKR_OK || rv == CKR_CRYPTOKI_ALREADY_INITIALIZED) {
            CK_SLOT_ID slot;
            while (m.f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) {
            }
            m.f->C_Finalize(nullptr);
        }
        Detection::TearDown();
    }
    p11events::Module m;
};

TEST_F(Pollers, OnlyUsageOneGetsAPollerThatSeesSlotEvents)
{
    // Another part of the process holds the module ready.
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    std::vector<Entry> entries{
        {"on", {sz("PKCS11DriverDLLPath", P11_EVENTS_MODULE), dword("PKCS11DriverDLLUsage", 1)}},
        {"off", {sz("PKCS11DriverDLLPath", P11_EVENTS_MODULE), dword("PKCS11DriverDLLUsage", 0)}},
        {"absent", {sz("PKCS11DriverDLLPath", P11_EVENTS_MODULE)}},
        {"text", {sz("PKCS11DriverDLLPath", P11_EVENTS_MODULE), sz("PKCS11DriverDLLUsage", "1")}},
        {"relative", {sz("PKCS11DriverDLLPath", "libkesta_p11_events.so"), dword("PKCS11DriverDLLUsage", 1)}},
    };
    write_registry(entries);
    std::atomic<int> events{0};
    Pkcs11Pollers pollers;
    EXPECT_EQ(pollers.start([&] { ++events; }, 10), 2);  // "on" and "relative", which cannot load
    auto slotIds = m.slotList(false);
    ASSERT_FALSE(slotIds.empty());
    ASSERT_EQ(m.queue(slotIds[0]), 1);
    ASSERT_TRUE(wait_until([&] { return events == 1; }));
    // A slot that does not exist is no event: stopped once it has taken that
    // event and a real one after it (a stop lets the event taken be
    // handled), the poller counted the real one only.
    ASSERT_EQ(m.queue(0xDEAD), 1);
    ASSERT_EQ(m.queue(slotIds[0]), 1);
    ASSERT_TRUE(wait_until([&] { return m.allTaken(); }));
    pollers.stop();
    EXPECT_EQ(events, 2);
    EXPECT_EQ(pollers.start([&] { ++events; }, 10), 2);

    // A token made on the free slot: its slot's event is seen.
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "polled", 6);
    ASSERT_EQ(m.f->C_InitToken(slotIds[0], (CK_UTF8CHAR_PTR) "12345678", 8, label), CKR_OK);
    CK_SLOT_ID made = 0;
    bool found = false;
    for (CK_SLOT_ID id : m.slotList(true)) {
        CK_TOKEN_INFO info;
        if (m.f->C_GetTokenInfo(id, &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) &&
            !std::memcmp(info.label, label, sizeof label)) {
            made = id;
            found = true;
        }
    }
    ASSERT_TRUE(found);
    ASSERT_EQ(m.queue(made), 1);
    ASSERT_TRUE(wait_until([&] { return events == 3; }));

    pollers.stop();
    // Never finalised under its holder.
    EXPECT_TRUE(m.initialised());
    ASSERT_EQ(m.queue(slotIds[0]), 1);
    sleep_ms(50);
    EXPECT_EQ(events, 3);
    m.f->C_Finalize(nullptr);
}

// A slot event leads to a full detection.
TEST_F(Pollers, SlotEventStartsAFullDetection)
{
    write_registry({usb_entry({sz("PKCS11DriverDLLPath", P11_EVENTS_MODULE), dword("PKCS11DriverDLLUsage", 1)})});
    s->devices[0].present = 1;
    ASSERT_EQ(m.f->C_Initialize(nullptr), CKR_OK);
    start();
    auto slotIds = m.slotList(false);
    ASSERT_EQ(m.queue(slotIds[0]), 1);
    ASSERT_TRUE(wait_until([&] { return ends().size() == 1; }));
    EXPECT_EQ(ends(), std::vector<intptr_t>{1});
    EXPECT_EQ(set_serials(), std::vector<std::string>{"T1"});
    EXPECT_EQ(s->get_all_calls, 1);
    detector->stop();
    EXPECT_TRUE(m.initialised());
    m.f->C_Finalize(nullptr);
}

}  // namespace
