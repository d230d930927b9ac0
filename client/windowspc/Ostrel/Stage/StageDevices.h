#pragma once
// The stage's view of the machine's devices without a window: the local
// video window's period, the translation of a device event into the
// stage's device notice, and the monitor that watches cameras come and go.
// Free of Qt.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

// Device notices as the stage's WM_DEVICECHANGE carries them in wParam.
constexpr uintptr_t DBT_DEVICEARRIVAL = 0x8000;
constexpr uintptr_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
// The device type of a device interface (a capture device).
constexpr int DBT_DEVTYP_DEVICEINTERFACE = 5;

// WM_DEVICECHANGE's lParam (made with new, freed by the stage).
struct DeviceBroadcast {
    int type = 0;
    std::string name;  // the device node ("/dev/video0")
};

// How long the local video window stays after the camera opened: -1 for no
// timer (the user keeps it shown), else `minutes` x 60000 ms, with 180000
// for a negative value or one above 179999. A record that could not be
// read counts as 3 minutes without flags.
int LocalVideoPeriodMs(bool cfgRead, int minutes, uint8_t flags);

// One udev event: the notice it makes (DBT_DEVICEARRIVAL or
// DBT_DEVICEREMOVECOMPLETE, with the record), or false for an event the
// stage does not care about. Only an "add" or "remove" of a
// "video4linux" node that captures counts; `capabilities` is udev's
// ID_V4L_CAPABILITIES (":capture:" among them).
bool TranslateDeviceEvent(const char* action, const char* subsystem, const char* devnode, const char* capabilities,
                          uintptr_t* event, DeviceBroadcast* out);

// Watches the "video4linux" subsystem on a thread of its own and hands
// each translated event to `notify` (on that thread).
class CStageDeviceMonitor {
public:
    using Notify = std::function<void(uintptr_t event, const DeviceBroadcast& b)>;
    CStageDeviceMonitor() = default;
    ~CStageDeviceMonitor();
    CStageDeviceMonitor(const CStageDeviceMonitor&) = delete;
    CStageDeviceMonitor& operator=(const CStageDeviceMonitor&) = delete;

    // False when udev or its monitor cannot be made.
    bool Start(Notify notify);
    // Any thread, more than once.
    void Stop();

private:
    void Run();

    struct udev* m_udev = nullptr;
    struct udev_monitor* m_monitor = nullptr;
    int m_wake = -1;  // eventfd that ends the thread
    Notify m_notify;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
};
