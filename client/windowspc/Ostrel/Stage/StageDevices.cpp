/*
 * Works out how long the local video window stays up, turns udev events of capture nodes into
 * device notices, and runs the thread that waits for them. Start makes the udev monitor and the
 * wake eventfd before the thread, since Run polls both. Stop wakes that thread before the two are
 * released. Events that pass TranslateDeviceEvent reach the callback on the monitor's own thread.
 */
#include "StageDevices.h"

#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

#include "KRLog.h"

int LocalVideoPeriodMs(bool cfgRead, int minutes, uint8_t flags) {
    if (!cfgRead) {
        minutes = 3;
        flags = 0;
    }
    if (flags & 0x01) return -1;
    const long long ms = static_cast<long long>(minutes) * 60000;
    // The bound is checked in 64 bits before narrowing: 2 minutes gives 120000, while 3, -1 and
    // 50000 all give 180000.
    return ms < 0 || ms > 179999 ? 180000 : static_cast<int>(ms);
}

bool TranslateDeviceEvent(const char* action, const char* subsystem, const char* devnode, const char* capabilities,
                          uintptr_t* event, DeviceBroadcast* out) {
    if (!action || !subsystem || !devnode || strcmp(subsystem, "video4linux") != 0) return false;
    if (!capabilities || !strstr(capabilities, ":capture:")) return false;
    if (strcmp(action, "add") == 0)
        *event = DBT_DEVICEARRIVAL;
    else if (strcmp(action, "remove") == 0)
        *event = DBT_DEVICEREMOVECOMPLETE;
    else
        return false;
    out->type = DBT_DEVTYP_DEVICEINTERFACE;
    out->name = devnode;
    return true;
}

CStageDeviceMonitor::~CStageDeviceMonitor() { Stop(); }

bool CStageDeviceMonitor::Start(Notify notify) {
    Stop();
    m_udev = udev_new();
    if (m_udev) m_monitor = udev_monitor_new_from_netlink(m_udev, "udev");
    // After a failed udev_new m_monitor is still null from the Stop above, so this one test covers
    // both failures.
    if (!m_monitor || udev_monitor_filter_add_match_subsystem_devtype(m_monitor, "video4linux", nullptr) < 0 ||
        udev_monitor_enable_receiving(m_monitor) < 0) {
        KRLOG("CStageDeviceMonitor", 6, "udev monitor for video4linux not made\n");
        Stop();
        return false;
    }
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        Stop();
        return false;
    }
    // The callback and the cleared flag must be in place before the thread starts, because Run
    // reads them without a lock.
    m_notify = std::move(notify);
    m_stop = false;
    m_thread = std::thread(&CStageDeviceMonitor::Run, this);
    return true;
}

void CStageDeviceMonitor::Stop() {
    m_stop = true;
    if (m_wake >= 0) {
        const uint64_t one = 1;
        if (write(m_wake, &one, sizeof one) < 0) KRLOG("CStageDeviceMonitor", 1, "wake failed\n");
    }
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    if (m_wake >= 0) close(m_wake);
    m_wake = -1;
    if (m_monitor) udev_monitor_unref(m_monitor);
    m_monitor = nullptr;
    if (m_udev) udev_unref(m_udev);
    m_udev = nullptr;
}

void CStageDeviceMonitor::Run() {
    pollfd fds[2] = {{udev_monitor_get_fd(m_monitor), POLLIN, 0}, {m_wake, POLLIN, 0}};
    while (!m_stop) {
        // The poll has no timeout, so only the eventfd can end an idle wait; an interrupted poll
        // just checks m_stop again.
        if (poll(fds, 2, -1) < 0) continue;
        if (m_stop || (fds[1].revents & POLLIN)) break;
        if (!(fds[0].revents & POLLIN)) continue;
        udev_device* dev = udev_monitor_receive_device(m_monitor);
        if (!dev) continue;
        uintptr_t event = 0;
        DeviceBroadcast b;
        if (TranslateDeviceEvent(udev_device_get_action(dev), udev_device_get_subsystem(dev),
                                 udev_device_get_devnode(dev),
                                 udev_device_get_property_value(dev, "ID_V4L_CAPABILITIES"), &event, &b))
            m_notify(event, b);
        // The strings passed above belong to the device, so it is released only after the notice
        // has gone out.
        udev_device_unref(dev);
    }
}
