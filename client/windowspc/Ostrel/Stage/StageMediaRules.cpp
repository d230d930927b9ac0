/*
 * Decides from a StageGate whether the own camera and microphone go out and where a decoded frame
 * is shown, and works out the seat buttons, the slider levels and what room media to resume. The
 * rules keep no state and change nothing in the lesson: a frame that needs a change there returns
 * a VideoNeed to the caller. StageStopWait alone holds state, a flag under a mutex that lets
 * another thread cut a wait short.
 */
#include "StageMediaRules.h"

#include <chrono>
#include <cstring>

namespace {

// The seat's flag byte and the member's device byte mark the same device with different bits: the
// camera is 0x10 on the seat but 0x80 on the member.
constexpr uint8_t kSeatVideo = 0x10, kSeatAudio = 0x08, kSeatHand = 0x01, kSeatFourth = 0x04;
constexpr uint8_t kOwnCamera = 0x80, kOwnMic = 0x40;

bool IsTeacherRole(const StageGate& g) {
    return g.loginType == 1 || g.posClass == 6 || g.posClass == 7 || g.posClass == 8;
}

bool SeatAllows(const StageGateSeat& s, uint8_t flag) { return s.exists && (s.flags & flag) != 0; }

// A video item must carry the 24-bit picture its size names.
bool VideoSizeOk(const VideoItemView& item) {
    // The product is taken in 64 bits because two 16-bit sides times 3 can pass 32 bits. A 320 x
    // 240 picture needs 230400 bytes.
    return item.hasData && item.width > 0 && item.height > 0 &&
           static_cast<uint64_t>(item.size) >= static_cast<uint64_t>(item.width) * item.height * 3;
}

// Both helpers treat any kind but the camera as the microphone, so callers first make sure the
// kind is one of the two.
uint8_t SeatFlagOfKind(int kind) { return kind == kSeatButtonCamera ? kSeatVideo : kSeatAudio; }
uint8_t OwnBitOfKind(int kind) { return kind == kSeatButtonCamera ? kOwnCamera : kOwnMic; }

}  // namespace

CameraSend DecideCameraSend(const StageGate& g) {
    if (g.closing || !g.termPresent || !g.inClass || !g.ownFound || !(g.ownAVFlags & kOwnCamera))
        return CameraSend::None;
    // The teacher test comes first and returns either way, so a login type 2 with posClass 6 is
    // judged here and needs no answering state.
    if (IsTeacherRole(g)) {
        if (!SeatAllows(g.ownSeat, kSeatVideo) || !g.allowStart) return CameraSend::None;
        return g.sendMode == 2 ? CameraSend::LogoKeepFrame : CameraSend::Frame;
    }
    if (g.loginType == 2 || g.loginType == 9 || g.loginType == 11) {
        if (SeatAllows(g.ownSeat, kSeatVideo) && g.loginInAsking && g.inTeacherAnswer && g.allowStart &&
            g.readySend)
            return CameraSend::Frame;
    }
    return CameraSend::None;
}

MicSend DecideMicSend(const StageGate& g) {
    MicSend out;
    if (g.closing || !g.termPresent || !g.inClass || !g.ownFound) return out;
    // A switched-off microphone does not stop the block as a switched-off camera stops the frame;
    // it only marks the block as silence.
    out.silence = !(g.ownAVFlags & kOwnMic);
    // The test area wins over the login type and needs neither the seat's audio flag nor
    // allowStart.
    if (g.testArea) {
        out.type = 3;
    } else if (g.loginType == 1) {
        if (SeatAllows(g.ownSeat, kSeatAudio) && g.allowStart) out.type = 2;
    } else if (g.loginType == 2) {
        if (SeatAllows(g.ownSeat, kSeatAudio) && g.loginInAsking && g.inTeacherAnswer && g.allowStart) out.type = 2;
    }
    return out;
}

uint32_t VideoWaitMs(uint32_t base, uint32_t timeValue) {
    // A base with its top bit set counts as no base. With base 10000, time 10040 waits 40 ms,
    // while 13000 is 3000 ms ahead and does not wait.
    if (base == 0 || static_cast<int32_t>(base) < 0) return 0;
    const int64_t d = static_cast<int64_t>(timeValue) - static_cast<int64_t>(base);
    return d >= 1 && d <= 2999 ? static_cast<uint32_t>(d) : 0;
}

bool StageStopWait::WaitFor(uint32_t ms) {
    std::unique_lock<std::mutex> lk(m_lock);
    // The predicate is tested before sleeping, so a Stop that came earlier ends the wait at once,
    // and it stays that way until Reset.
    if (ms > 0) m_cv.wait_for(lk, std::chrono::milliseconds(ms), [this] { return m_bStop; });
    return !m_bStop;
}

void StageStopWait::Stop() {
    {
        std::lock_guard<std::mutex> lk(m_lock);
        m_bStop = true;
    }
    m_cv.notify_all();
}

void StageStopWait::Reset() {
    std::lock_guard<std::mutex> lk(m_lock);
    m_bStop = false;
}

bool StageStopWait::Stopped() const {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_bStop;
}

VideoRoute RouteVideoItem(const StageGate& g, const VideoItemView& item, uint32_t lastRefreshedUid,
                          uint32_t sinceRefreshMs, bool running, uint32_t guardMs) {
    VideoRoute r;
    switch (item.kind) {
        case 1: {
            if (!VideoSizeOk(item)) return r;
            const bool live = item.source == 1;
            const int canvas = live ? item.canvas : 1;
            // Both values come from unsigned fields, so this upper bound alone keeps the
            // canvasSeat index below within 0 and 1.
            if (canvas > 1) return r;
            // Late frames of the member last refreshed must not reach the student panel: with a
            // guard of 5000, one at 1200 ms is dropped and one at 5000 passes.
            if (canvas == 1 && lastRefreshedUid != 0 && item.uid == lastRefreshedUid && sinceRefreshMs < guardMs)
                return r;
            const auto it = g.members.find(item.uid);
            // A frame reports one need at a time and is itself freed. An unknown member asks for
            // LookUp, and a later frame may ask for MarkPresent, once the gate shows him.
            if (it == g.members.end()) {
                r.need = VideoNeed::LookUp;
                return r;
            }
            if (!it->second.presentActive) {
                r.need = VideoNeed::MarkPresent;
                return r;
            }
            if (live && !g.inClass) return r;
            const StageGateSeat& seat = g.canvasSeat[canvas];
            // Only an existing seat bound to someone else, or to nobody, asks for binding; a panel
            // without a seat still takes the frame.
            if (seat.exists && seat.memberUid != item.uid) {
                r.need = VideoNeed::BindCanvasSeat;
                r.needCanvas = canvas;
                return r;
            }
            r.panel = canvas;
            return r;
        }
        case 2: {
            if (!item.hasData) return r;
            const auto it = g.members.find(item.uid);
            if (it == g.members.end()) return r;
            const StageGateSeat& seat = it->second.seat;
            // A member seated outside positions 6 and 7 has to leave first. Once the gate shows
            // him without a seat, his next frame asks for BindWaitSeat, and only a seat with a
            // panel gets the picture.
            if (seat.exists && seat.position != 6 && seat.position != 7) {
                r.need = VideoNeed::LeaveSeat;
                return r;
            }
            if (!seat.exists) {
                r.need = VideoNeed::BindWaitSeat;
                return r;
            }
            if (seat.canvas >= 0 && seat.canvas <= 1 && running) r.panel = seat.canvas;
            return r;
        }
        case 3:
            if (VideoSizeOk(item) && g.canvasSeat[0].exists) r.panel = 0;
            return r;
        case 4: {
            if (!VideoSizeOk(item)) return r;
            // Other sources number the panels from 4, so canvas 5 gives panel 1. The subtraction
            // is signed, so canvas 2 gives -2 and is freed.
            const int index = item.source == 1 ? static_cast<int>(item.canvas) : static_cast<int>(item.canvas) - 4;
            if (index < 0 || index > 1 || g.inTeacherAnswer) return r;
            r.panel = index;
            return r;
        }
        default:
            return r;
    }
}

// Seat buttons ---------------------------------------------------------------------------

bool SeatButtonStateRule(int kind, const SeatButtonInput& in) {
    if (!in.hasSeat) return false;
    switch (kind) {
        case kSeatButtonCamera:
        case kSeatButtonMic:
            // On an empty seat the seat's flag decides alone; with a member, his own device must
            // be on too.
            return (in.seatFlags & SeatFlagOfKind(kind)) && (!in.hasMember || (in.memberAV & OwnBitOfKind(kind)));
        case kSeatButtonHand:
            return (in.seatFlags & kSeatHand) != 0;
        case kSeatButtonFourth:
            return (in.seatFlags & kSeatFourth) != 0;
        default:
            return false;
    }
}

std::string SeatButtonTextRule(int kind, const SeatButtonInput& in) {
    if (!in.hasSeat) return std::string();
    if (kind == kSeatButtonCamera || kind == kSeatButtonMic) {
        const bool camera = kind == kSeatButtonCamera;
        // The teacher's switch is reported before the member's own, so a device both have closed
        // reads as closed by the teacher.
        if (!(in.seatFlags & SeatFlagOfKind(kind))) return camera ? "老师关闭摄像头" : "老师关闭麦克风";
        if (!in.hasMember) return std::string();
        if (in.memberAV & OwnBitOfKind(kind)) return camera ? "摄像头打开" : "麦克风打开";
        return camera ? "自己关闭摄像头" : "自己关闭麦克风";
    }
    if (kind == kSeatButtonHand && (in.seatFlags & kSeatHand))
        return in.ownSeat ? "举手,单击取消" : "举手";
    return std::string();
}

bool SeatButtonCanToggleRule(int kind, const SeatButtonInput& in) {
    if (!in.hasSeat) return false;
    if (!in.hasMember)
        return (kind == kSeatButtonCamera || kind == kSeatButtonMic) && (in.posClass == 9 || in.posClass == 1);
    switch (kind) {
        case kSeatButtonCamera:
        case kSeatButtonMic:
            // With posClass 6 the user may switch only his own seat's device, and only while the
            // seat's flag allows it.
            return in.posClass == 9 || (in.posClass == 6 && in.ownSeat && (in.seatFlags & SeatFlagOfKind(kind)));
        case kSeatButtonHand:
            return in.posClass == 9 || (in.posClass == 6 && in.ownSeat);
        case kSeatButtonFourth:
            return in.memberActive &&
                   (in.posClass == 9 || (in.loginType == 5 && in.ownSeat && (in.seatFlags & kSeatFourth)));
        default:
            return false;
    }
}

SeatToggle SeatButtonToggleRule(int kind, const SeatButtonInput& in) {
    SeatToggle t;
    if (!in.hasSeat) return t;
    const bool device = kind == kSeatButtonCamera || kind == kSeatButtonMic;
    // The hand is handled before the device test, which would otherwise return it with no action.
    if (in.hasMember && kind == kSeatButtonHand) {
        t.action = SeatToggle::ClearHand;
        return t;
    }
    if (!device) return t;
    t.device = kind == kSeatButtonCamera ? 2 : 1;
    // posClass 9 is tested before the member, so it switches the seat whether or not somebody sits
    // there.
    if (in.posClass == 9) {
        t.action = SeatToggle::SwitchSeat;
    } else if (in.hasMember) {
        t.action = SeatToggle::SwitchMember;
    } else {
        t.action = SeatToggle::FlipSeatFlag;
        t.flag = SeatFlagOfKind(kind);
    }
    return t;
}

// Levels -------------------------------------------------------------------------------------

namespace {
int SliderPosition(int p) { return p < 1 ? 1 : p > 12 ? 12 : p; }
}  // namespace

// Position 1 gives level 0, 6 gives 45 and 12 gives 100; integer division drops the fraction.
int SpeakerLevelOfSlider(int position) { return (SliderPosition(position) * 100 - 100) / 11; }

double SpeakerGainOfLevel(int level) {
    // The slope doubles above the middle, and both halves meet at 1.0: level 25 gives 0.5, 50
    // gives 1.0 and 100 gives 3.0.
    const double gain = level <= 50 ? level * 0.02 : (level - 50) * 0.04 + 1.0;
    return gain > 3.0 ? 3.0 : gain;
}

int MicLevelOfSlider(int position) { return (SliderPosition(position) - 1) * 100 / 11; }

int ClampMediaVolume(int volume) {
    // The unset mark must pass before the clamp, which would turn 4095 into 1000.
    if (volume == kMediaVolumeUnset) return volume;
    return volume < 0 ? 0 : volume > 1000 ? 1000 : volume;
}

RoomMediaResume RoomMediaResumeOf(const uint8_t (&record)[20], uint32_t now) {
    uint32_t v[5];
    std::memcpy(v, record, sizeof v);
    auto elapsedMs = [now](uint32_t start) {
        // The future test comes before the subtraction, which is unsigned and would wrap. The
        // one-day limit keeps the result at 86400000 ms or less, which fits an int.
        if (start == 0 || start > now || now - start > 86400) return -1;
        return static_cast<int>((now - start) * 1000);
    };
    RoomMediaResume r;
    // The id is taken only when its start is usable, so a nonzero soundId comes with a start of 0
    // or more.
    if (v[0] != 0 && (r.soundStartMs = elapsedMs(v[1])) >= 0) r.soundId = v[0];
    if (v[2] != 0 && (r.mediaStartMs = elapsedMs(v[4])) >= 0) {
        r.mediaId = v[2];
        r.mediaOwner = v[3];
    }
    if (!r.soundId) r.soundStartMs = -1;
    if (!r.mediaId) r.mediaStartMs = -1;
    return r;
}
