#pragma once
// Decisions of desktop sharing and the floating toolbar that need no window.

#include <string>

// What the stage knows when the teacher asks to start sharing the desktop.
struct DesktopShareAsk {
    int remoteControlStatus = 3;  // 1 running, 2 requested, 3 ended
    int teacherSendMode = 0;
    bool roomMediaPlays = false;
    int roomStatus = 0;
    bool minimiseConfirming = false;
    int displayMode = 0;
    bool busy = false;  // a start or stop is under way
};

enum class ShareGate { Go, Refuse, Ignore };

// Refuse fills `text` with the box's text; Ignore asks for no box at all.
ShareGate DesktopShareGate(const DesktopShareAsk& a, std::string* text);

// The chat button's caption for `count` unread lines: empty for none,
// "99+" from 1000 on.
std::string FloatUnreadCaption(int count);

// A region the teacher picked is shared only from 150 pixels each way.
bool ShareRegionLargeEnough(int width, int height);

// The room-status refusal of a desktop show request, or empty.
std::string RemoteControlRoomRefusal(int roomStatus);
