/*
 * Builds, sends, decodes and replays remote pointer and keyboard records. On the sending side a
 * Make function fills a record and SendRemoteMessage carries it off. On the receiving side
 * CNoteRemoteInputGate::Receive checks the grant, the lesson's state, the sender and the record's
 * form in that order, then hands the record to ReplayRemoteMessage, which maps its point to screen
 * pixels and drives an injector. The gate lists the buttons and keys it holds down, so that
 * Revoke, the destructor or a lesson status other than 1 can let them go. Grant must come before
 * Receive, since a controller of 0 drops every record.
 */
#include "NoteRemoteMessage.h"

#include <algorithm>
#include <cstdlib>

#include "KRByteOrder.h"
#include "KRLog.h"
#include "RoomMember.h"
#include "VentrelInfoEducation.h"

namespace {
constexpr const char* kLog = "CNoteRemoteMessgeDistribute";

// Both halves are masked to 16 bits, so a large `lo` cannot spill into `hi`: 3 and 2 give 2 *
// 65536 + 3 = 131075.
uint32_t Pack16(int lo, int hi) {
    return (static_cast<uint32_t>(lo) & 0xFFFF) | ((static_cast<uint32_t>(hi) & 0xFFFF) << 16);
}

// The point and reference size unpacked, the point clamped into the
// reference rectangle. False for a reference side of 0.
bool Unpack(uint32_t point, uint32_t refSize, uint64_t* x, uint64_t* y, uint64_t* w, uint64_t* h) {
    *w = refSize & 0xFFFF;
    *h = refSize >> 16;
    // The test has to come before the clamp: the sides are unsigned, so 0 - 1 would wrap to a huge
    // limit. It also keeps a zero divisor away from the mapping functions.
    if (*w == 0 || *h == 0) return false;
    *x = std::min<uint64_t>(point & 0xFFFF, *w - 1);
    *y = std::min<uint64_t>(point >> 16, *h - 1);
    return true;
}
}  // namespace

void EncodeRemoteMessage(const REMOTE_MESSAGE& m, uint8_t* out) {
    krbo::PutLe32(out, m.RemoteMessageType);
    krbo::PutLe32(out + 4, m.unKeyOrFlags);
    krbo::PutLe32(out + 8, m.unPoint);
    // The cast keeps the bit pattern, so a delta of -120 travels as 0xFFFFFF88 and
    // DecodeRemoteMessage casts it back.
    krbo::PutLe32(out + 12, static_cast<uint32_t>(m.nWheelDelta));
    krbo::PutLe32(out + 16, m.unRefSize);
}

bool DecodeRemoteMessage(std::span<const uint8_t> in, REMOTE_MESSAGE* out) {
    if (in.size() < kRemoteMessageSize || !out) return false;
    out->RemoteMessageType = krbo::GetLe32(in.data());
    out->unKeyOrFlags = krbo::GetLe32(in.data() + 4);
    out->unPoint = krbo::GetLe32(in.data() + 8);
    out->nWheelDelta = static_cast<int32_t>(krbo::GetLe32(in.data() + 12));
    out->unRefSize = krbo::GetLe32(in.data() + 16);
    return true;
}

bool IsRemoteMouseType(uint32_t type) {
    switch (type) {
        case REMOTE_MOUSE_MOVE:
        case REMOTE_LBUTTON_DOWN:
        case REMOTE_LBUTTON_UP:
        case REMOTE_LBUTTON_DBLCLK:
        case REMOTE_RBUTTON_DOWN:
        case REMOTE_RBUTTON_UP:
        case REMOTE_MOUSE_WHEEL:
            return true;
        default:
            return false;
    }
}

bool IsRemoteMessageType(uint32_t type) {
    return type == REMOTE_KEY_DOWN || type == REMOTE_KEY_UP || IsRemoteMouseType(type);
}

REMOTE_MESSAGE MakeRemoteMouse(uint32_t message, uint32_t flags, int x, int y, int refWidth, int refHeight) {
    REMOTE_MESSAGE m;
    m.RemoteMessageType = message;
    m.unKeyOrFlags = flags;
    m.unPoint = Pack16(x, y);
    m.unRefSize = Pack16(refWidth, refHeight);
    return m;
}

REMOTE_MESSAGE MakeRemoteWheel(uint32_t flags, int x, int y, int32_t delta, int refWidth, int refHeight) {
    REMOTE_MESSAGE m = MakeRemoteMouse(REMOTE_MOUSE_WHEEL, flags, x, y, refWidth, refHeight);
    m.nWheelDelta = delta;
    return m;
}

// Point and reference size stay 0, which is why Receive checks the reference size of mouse records
// alone.
REMOTE_MESSAGE MakeRemoteKey(uint32_t message, uint32_t keyCode) {
    REMOTE_MESSAGE m;
    m.RemoteMessageType = message;
    m.unKeyOrFlags = keyCode;
    return m;
}

int SendRemoteMouseMessage(uint32_t userId, uint32_t message, uint32_t flags, int x, int y, int refWidth,
                           int refHeight) {
    const REMOTE_MESSAGE m = MakeRemoteMouse(message, flags, x, y, refWidth, refHeight);
    return SendRemoteMessage(userId, &m);
}

int SendRemoteWheelMessage(uint32_t userId, uint32_t message, uint32_t flags, int x, int y, int32_t delta,
                           int refWidth, int refHeight) {
    if (message != REMOTE_MOUSE_WHEEL) {
        KRLOG(kLog, 0, "wheel record with message %u\n", message);
        return 0;
    }
    const REMOTE_MESSAGE m = MakeRemoteWheel(flags, x, y, delta, refWidth, refHeight);
    return SendRemoteMessage(userId, &m);
}

int SendRemoteKeyMessage(uint32_t userId, uint32_t message, uint32_t keyCode) {
    const REMOTE_MESSAGE m = MakeRemoteKey(message, keyCode);
    return SendRemoteMessage(userId, &m);
}

int MapRemotePoint(uint32_t point, uint32_t refSize, int cx, int cy, int* outX, int* outY) {
    int px = 0, py = 0;
    *outX = *outY = 0;
    // The pixel mapping is called for its checks and its log line; its result is not used. Once it
    // succeeds, `w`, `h`, `cx` and `cy` are nonzero, so the divisions below are valid and Unpack's
    // result needs no test.
    if (!MapRemotePointToPixels(point, refSize, cx, cy, &px, &py)) return 0;
    uint64_t x = 0, y = 0, w = 0, h = 0;
    Unpack(point, refSize, &x, &y, &w, &h);
    // Scaled to a screen pixel first and to the 0 to 65535 range second, both rounding down. With
    // x = 400 of 800 on a 1920 wide screen, sx is 960 and the result 960 * 65535 / 1920 = 32767.
    const uint64_t sx = x * static_cast<uint64_t>(cx) / w;
    const uint64_t sy = y * static_cast<uint64_t>(cy) / h;
    *outX = static_cast<int>(sx * 65535 / static_cast<uint64_t>(cx));
    *outY = static_cast<int>(sy * 65535 / static_cast<uint64_t>(cy));
    return 1;
}

// Example: x = 900 in a reference 800 wide is clamped to 799 and lands on 799 * 1920 / 800 = 1917
// of a 1920 wide screen.
int MapRemotePointToPixels(uint32_t point, uint32_t refSize, int cx, int cy, int* outX, int* outY) {
    *outX = *outY = 0;
    uint64_t x = 0, y = 0, w = 0, h = 0;
    if (cx <= 0 || cy <= 0 || !Unpack(point, refSize, &x, &y, &w, &h)) {
        KRLOG(kLog, 0, "MapRemotePoint: reference size %ux%u, screen %dx%d\n", refSize & 0xFFFF, refSize >> 16, cx,
              cy);
        return 0;
    }
    *outX = static_cast<int>(std::min<uint64_t>(x * static_cast<uint64_t>(cx) / w, static_cast<uint64_t>(cx) - 1));
    *outY = static_cast<int>(std::min<uint64_t>(y * static_cast<uint64_t>(cy) / h, static_cast<uint64_t>(cy) - 1));
    return 1;
}

// Letters give the lower-case sym, since Shift is a key of its own in the table (0x10). F5, 0x74,
// gives 0xFFBE + 4 = 0xFFC2. ReplayRemoteMessage takes 0 as no key.
uint32_t RemoteKeySymOfVirtualKey(uint32_t vk) {
    if (vk >= 'A' && vk <= 'Z') return vk - 'A' + 'a';
    if (vk >= '0' && vk <= '9') return vk;
    if (vk >= 0x70 && vk <= 0x7B) return 0xFFBE + (vk - 0x70);  // F1 to F12
    static constexpr struct {
        uint32_t vk, sym;
    } kTable[] = {
        {0x08, 0xFF08}, {0x09, 0xFF09}, {0x0D, 0xFF0D}, {0x10, 0xFFE1}, {0x11, 0xFFE3}, {0x12, 0xFFE9},
        {0x1B, 0xFF1B}, {0x20, 0x0020}, {0x21, 0xFF55}, {0x22, 0xFF56}, {0x23, 0xFF57}, {0x24, 0xFF50},
        {0x25, 0xFF51}, {0x26, 0xFF52}, {0x27, 0xFF53}, {0x28, 0xFF54}, {0x2D, 0xFF63}, {0x2E, 0xFFFF},
        {0xBA, ';'},    {0xBB, '='},    {0xBC, ','},    {0xBD, '-'},    {0xBE, '.'},    {0xBF, '/'},
        {0xC0, '`'},    {0xDB, '['},    {0xDC, '\\'},   {0xDD, ']'},    {0xDE, '\''},
    };
    for (const auto& e : kTable)
        if (e.vk == vk) return e.sym;
    return 0;
}

const char* RemoteGateVerdictName(CNoteRemoteInputGate::Verdict v) {
    using V = CNoteRemoteInputGate::Verdict;
    switch (v) {
        case V::Replayed: return "replayed";
        case V::NotGranted: return "not granted";
        case V::NotRunning: return "remote control not running";
        case V::Teacher: return "the user is a teacher";
        case V::WrongSender: return "not from the controller";
        case V::Short: return "short record";
        case V::UnknownType: return "unknown type";
        case V::NoReference: return "reference side 0";
        case V::NoInjector: return "replay not available";
    }
    return "?";
}

CNoteRemoteInputGate::CNoteRemoteInputGate(IRemoteInputInjector* injector) : m_injector(injector) {}

CNoteRemoteInputGate::~CNoteRemoteInputGate() {
    // The members are still alive in the destructor's body, so an injector owned through m_own can
    // take the releases. An injector passed in has to outlive the gate.
    ReleaseHeld();
}

// The X injector is made at first need and kept in m_own. Availability is asked on each call,
// while its absence is logged a single time.
IRemoteInputInjector* CNoteRemoteInputGate::Injector() {
    if (!m_injector) {
        if (!m_own) m_own = NewX11RemoteInputInjector();
        m_injector = m_own.get();
    }
    if (!m_injector || !m_injector->Available()) {
        if (!m_unavailableLogged) KRLOG(kLog, 0, "input replay is not available on this display\n");
        m_unavailableLogged = true;
        return nullptr;
    }
    return m_injector;
}

void CNoteRemoteInputGate::Grant(uint32_t controllerUid) {
    KRLOG(kLog, 0, "remote input granted to %u\n", controllerUid);
    m_controller = controllerUid;
}

void CNoteRemoteInputGate::Revoke() {
    if (m_controller) KRLOG(kLog, 0, "remote input of %u revoked\n", m_controller);
    m_controller = 0;
    ReleaseHeld();
}

void CNoteRemoteInputGate::ReleaseHeld() {
    if (m_heldButtons.empty() && m_heldKeys.empty()) return;
    // Takes m_injector as it is and does not call Injector(): something can be held only after an
    // injector was set, and a release is no reason to create one. The lists are emptied even when
    // the injector has become unavailable.
    IRemoteInputInjector* inj = m_injector;
    if (inj && inj->Available()) {
        for (int b : m_heldButtons) inj->Button(b, false);
        for (uint32_t k : m_heldKeys) inj->Key(k, false);
    }
    m_heldButtons.clear();
    m_heldKeys.clear();
}

CNoteRemoteInputGate::Context CNoteRemoteInputGate::CurrentContext() {
    Context c;
    if (auto* lesson = dynamic_cast<CVentrelInfoEducation*>(g_pVentrel)) {
        c.remoteControlStatus = lesson->GetRemoteContorlStatus();
        c.userIsTeacher = lesson->GetLoginUserType() == MEMBER_KIND_TEACHER;
    }
    return c;
}

CNoteRemoteInputGate::Verdict CNoteRemoteInputGate::Receive(uint32_t srcUid, uint32_t length, const uint8_t* data) {
    return Receive(srcUid, length, data, CurrentContext());
}

CNoteRemoteInputGate::Verdict CNoteRemoteInputGate::Receive(uint32_t srcUid, uint32_t length, const uint8_t* data,
                                                            const Context& ctx) {
    REMOTE_MESSAGE m;
    // Replayed stands for "no objection yet". The first test that fails names the verdict, and the
    // record is decoded only after the sender is known to be the controller.
    Verdict v = Verdict::Replayed;
    if (m_controller == 0)
        v = Verdict::NotGranted;
    else if (ctx.remoteControlStatus != 1)
        v = Verdict::NotRunning;
    else if (ctx.userIsTeacher)
        v = Verdict::Teacher;
    else if (srcUid != m_controller)
        v = Verdict::WrongSender;
    else if (!data || !DecodeRemoteMessage({data, length}, &m))
        v = Verdict::Short;
    else if (!IsRemoteMessageType(m.RemoteMessageType))
        v = Verdict::UnknownType;
    else if (IsRemoteMouseType(m.RemoteMessageType) && (m.RefWidth() == 0 || m.RefHeight() == 0))
        v = Verdict::NoReference;
    // The status can end without a Revoke, so held input is let go here too; the grant itself
    // stays.
    if (v == Verdict::NotRunning) ReleaseHeld();
    if (v != Verdict::Replayed) {
        KRLOG(kLog, 0, "remote record from %u (%u bytes) dropped: %s\n", srcUid, length, RemoteGateVerdictName(v));
        return v;
    }
    // ReplayRemoteMessage returns 1 even without an injector, so it is asked for here to give the
    // right verdict. Replayed in turn means handed over: a virtual key without a sym also ends as
    // Replayed.
    if (!Injector()) return Verdict::NoInjector;
    ReplayRemoteMessage(&m);
    return v;
}

// m_injector must be set, which the caller has done through Injector(). A repeated press reaches
// the injector again but is listed once, so one release clears it.
void CNoteRemoteInputGate::Press(int button, bool down) {
    m_injector->Button(button, down);
    auto it = std::find(m_heldButtons.begin(), m_heldButtons.end(), button);
    if (down && it == m_heldButtons.end()) m_heldButtons.push_back(button);
    if (!down && it != m_heldButtons.end()) m_heldButtons.erase(it);
}

int CNoteRemoteInputGate::ReplayRemoteMessage(const REMOTE_MESSAGE* record) {
    if (!record) return 0;
    IRemoteInputInjector* inj = Injector();
    if (!inj) return 1;
    const uint32_t type = record->RemoteMessageType;
    if (type == REMOTE_KEY_DOWN || type == REMOTE_KEY_UP) {
        const uint32_t sym = RemoteKeySymOfVirtualKey(record->unKeyOrFlags);
        const bool down = type == REMOTE_KEY_DOWN;
        if (!sym || !inj->Key(sym, down)) {
            KRLOG(kLog, 0, "virtual key 0x%x has no key here\n", record->unKeyOrFlags);
            return 1;
        }
        auto it = std::find(m_heldKeys.begin(), m_heldKeys.end(), sym);
        if (down && it == m_heldKeys.end()) m_heldKeys.push_back(sym);
        if (!down && it != m_heldKeys.end()) m_heldKeys.erase(it);
        return 1;
    }
    if (type == REMOTE_MOUSE_WHEEL) {
        // The wheel does not move the pointer: one click per 120.
        const int button = record->nWheelDelta > 0 ? 4 : 5;
        // Widened before the absolute value, as the lowest int32 has no positive counterpart. 240
        // gives two clicks of button 4, -120 one of button 5, and 60 none.
        const int64_t clicks = std::llabs(static_cast<int64_t>(record->nWheelDelta)) / 120;
        for (int64_t i = 0; i < clicks; ++i) {
            inj->Button(button, true);
            inj->Button(button, false);
        }
        return 1;
    }
    if (!IsRemoteMouseType(type)) {
        KRLOG(kLog, 0, "pRemoteMessage->RemoteMessageType is unknow\n");
        return 1;
    }
    int cx = 0, cy = 0, x = 0, y = 0;
    if (!inj->ScreenSize(&cx, &cy) || !MapRemotePointToPixels(record->unPoint, record->unRefSize, cx, cy, &x, &y))
        return 1;
    // The pointer moves first so that a press or release happens at the record's point. For a
    // plain move record this is the whole replay.
    inj->MovePointer(x, y);
    switch (type) {
        case REMOTE_LBUTTON_DOWN: Press(1, true); break;
        case REMOTE_LBUTTON_UP: Press(1, false); break;
        case REMOTE_LBUTTON_DBLCLK:
            for (int i = 0; i < 2; ++i) {
                Press(1, true);
                Press(1, false);
            }
            break;
        case REMOTE_RBUTTON_DOWN: Press(3, true); break;
        case REMOTE_RBUTTON_UP: Press(3, false); break;
        default: break;
    }
    return 1;
}
