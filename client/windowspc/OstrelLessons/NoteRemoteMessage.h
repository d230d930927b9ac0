#pragma once
// Remote input: the 20-byte REMOTE_MESSAGE record that a teacher's display
// area sends to the student it controls, its builders, the mapping of its
// point onto the controlled screen, and, on the controlled program, the gate
// that decides whether a received record is replayed and the replay itself.
//
// Wire form (little-endian):
//   u32 type (256 key down, 257 key up, 512 move, 513/514 left down/up,
//       515 left double click, 516/517 right down/up, 522 wheel)
//   u32 virtual-key code (key records) or mouse-key flags (mouse records)
//   u32 point: x + y * 65536 in pixels of the sender's reference rectangle
//   i32 wheel delta (multiples of 120)
//   u32 reference size: width + height * 65536
//
// Free of Qt: the replay goes through an injector (XTest on X11).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "KRThreadSafety.h"

inline constexpr size_t kRemoteMessageSize = 20;

enum RemoteMessageKind : uint32_t {
    REMOTE_KEY_DOWN = 256,
    REMOTE_KEY_UP = 257,
    REMOTE_MOUSE_MOVE = 512,
    REMOTE_LBUTTON_DOWN = 513,
    REMOTE_LBUTTON_UP = 514,
    REMOTE_LBUTTON_DBLCLK = 515,
    REMOTE_RBUTTON_DOWN = 516,
    REMOTE_RBUTTON_UP = 517,
    REMOTE_MOUSE_WHEEL = 522,
};

struct REMOTE_MESSAGE {
    uint32_t RemoteMessageType = 0;
    uint32_t unKeyOrFlags = 0;
    uint32_t unPoint = 0;
    int32_t nWheelDelta = 0;
    uint32_t unRefSize = 0;

    int X() const { return static_cast<int>(unPoint & 0xFFFF); }
    int Y() const { return static_cast<int>(unPoint >> 16); }
    int RefWidth() const { return static_cast<int>(unRefSize & 0xFFFF); }
    int RefHeight() const { return static_cast<int>(unRefSize >> 16); }
};

void EncodeRemoteMessage(const REMOTE_MESSAGE& m, uint8_t* out);
// False (out unchanged) under 20 bytes.
bool DecodeRemoteMessage(std::span<const uint8_t> in, REMOTE_MESSAGE* out);
// One of the nine types above.
bool IsRemoteMessageType(uint32_t type);
bool IsRemoteMouseType(uint32_t type);

// Records as the display area builds them: the point and the reference size
// (the area's client size) packed in 16 bits each.
REMOTE_MESSAGE MakeRemoteMouse(uint32_t message, uint32_t flags, int x, int y, int refWidth, int refHeight);
REMOTE_MESSAGE MakeRemoteWheel(uint32_t flags, int x, int y, int32_t delta, int refWidth, int refHeight);
REMOTE_MESSAGE MakeRemoteKey(uint32_t message, uint32_t keyCode);

// Sends the record to `userId` (kind 1) from the logged-in user as
// CUSTOM_MSG_REMOTE_MESSAGE, parameters 0 and 0. 0 for user 0 or no record
// (logged), or without a terminal; else 1.
int SendRemoteMessage(uint32_t userId, const REMOTE_MESSAGE* record);
// The builders of the display area: each fills a record and sends it. The
// wheel builder takes only 522.
int SendRemoteMouseMessage(uint32_t userId, uint32_t message, uint32_t flags, int x, int y, int refWidth,
                           int refHeight);
int SendRemoteWheelMessage(uint32_t userId, uint32_t message, uint32_t flags, int x, int y, int32_t delta,
                           int refWidth, int refHeight);
int SendRemoteKeyMessage(uint32_t userId, uint32_t message, uint32_t keyCode);

// The absolute input point (0 to 65535 on each axis) of a record's point on
// a cx x cy screen. A point beyond its reference size is clamped into it;
// 64-bit arithmetic. 0 with out = (0, 0) when a reference side or the
// screen is 0 (logged); else 1.
int MapRemotePoint(uint32_t point, uint32_t refSize, int cx, int cy, int* outX, int* outY);
// The same point in pixels of the screen (0 to cx - 1, 0 to cy - 1).
int MapRemotePointToPixels(uint32_t point, uint32_t refSize, int cx, int cy, int* outX, int* outY);

// The X key sym of a Windows virtual-key code; 0 for a code not in the table.
uint32_t RemoteKeySymOfVirtualKey(uint32_t vk);

// What the replay drives: the system's pointer and keyboard.
class IRemoteInputInjector {
public:
    virtual ~IRemoteInputInjector() = default;
    // False where input cannot be injected (no X server, no XTest).
    virtual bool Available() = 0;
    virtual bool ScreenSize(int* cx, int* cy) = 0;
    virtual void MovePointer(int x, int y) = 0;
    // X buttons: 1 left, 3 right, 4 and 5 the wheel.
    virtual void Button(int button, bool down) = 0;
    // False when the key sym has no key code here.
    virtual bool Key(uint32_t keySym, bool down) = 0;
};

// The controlled program's gate: granted with the controller's uid when
// this user allows control, revoked when the show ends. A record is
// replayed only while granted, with the lesson's remote-control status 1,
// on a program whose user is no teacher, from the controller, 20 bytes or
// more and of a known type. Buttons and keys that the replay pressed are
// released at the revoke (or when a record finds the status no longer 1),
// so none stays held after the show. GUI thread.
class CNoteRemoteInputGate {
public:
    struct Context {
        int32_t remoteControlStatus = 0;
        bool userIsTeacher = false;
    };
    enum class Verdict { Replayed, NotGranted, NotRunning, Teacher, WrongSender, Short, UnknownType, NoReference,
                         NoInjector };

    // `injector` is not owned; null uses the program's X display.
    explicit CNoteRemoteInputGate(IRemoteInputInjector* injector = nullptr);
    ~CNoteRemoteInputGate();

    void Grant(uint32_t controllerUid);
    void Revoke();
    uint32_t Controller() const { return m_controller; }

    // The lesson's state now (the lesson object when there is one).
    static Context CurrentContext();
    Verdict Receive(uint32_t srcUid, uint32_t length, const uint8_t* data);
    Verdict Receive(uint32_t srcUid, uint32_t length, const uint8_t* data, const Context& ctx);

    // The replay without the gate's checks: 0 only for a missing record.
    int ReplayRemoteMessage(const REMOTE_MESSAGE* record);

    // Buttons and key syms the replay holds pressed now.
    size_t HeldCount() const { return m_heldButtons.size() + m_heldKeys.size(); }

private:
    IRemoteInputInjector* Injector();
    void ReleaseHeld();
    void Press(int button, bool down);

    IRemoteInputInjector* m_injector;
    std::unique_ptr<IRemoteInputInjector> m_own;
    uint32_t m_controller = 0;
    bool m_unavailableLogged = false;
    std::vector<int> m_heldButtons;
    std::vector<uint32_t> m_heldKeys;
};

const char* RemoteGateVerdictName(CNoteRemoteInputGate::Verdict v);

// The injector on the program's own X display (Qt's connection); not
// available on the offscreen platform.
std::unique_ptr<IRemoteInputInjector> NewX11RemoteInputInjector();
