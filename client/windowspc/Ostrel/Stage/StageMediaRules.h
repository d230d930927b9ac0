#pragma once
// What the stage's media threads decide, free of Qt and of the lesson
// object: whether the own camera frame and microphone block go to the room,
// where a decoded member frame goes, the seat buttons' states and texts, and
// the tools strip's levels. The capture and display threads read only a
// StageGate copy that the GUI thread keeps up to date.

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

// One seat as the threads see it.
struct StageGateSeat {
    bool exists = false;
    uint8_t position = 255;
    uint8_t flags = 0;         // the seat's flag byte (0x10 video, 0x08 audio)
    uint32_t memberUid = 0;    // 0: nobody bound
    int canvas = -1;           // the stage panel showing the seat, -1 none
};

// One member as the threads see it.
struct StageGateMember {
    bool presentActive = false;  // both marks set already
    StageGateSeat seat;          // exists only when he sits on one
};

// Everything the capture callbacks and the display thread decide on.
struct StageGate {
    bool closing = true;
    bool termPresent = false;
    bool inClass = false;
    uint32_t ownUid = 0;
    uint32_t roomId = 0;
    uint8_t loginType = 0;
    uint8_t posClass = 0;
    bool ownFound = false;
    uint8_t ownAVFlags = 0;  // the own member's device bits (0x80 camera, 0x40 microphone)
    StageGateSeat ownSeat;
    bool allowStart = false;
    bool loginInAsking = false;  // the logged-in user is the student being answered
    bool inTeacherAnswer = false;
    bool readySend = false;  // the asking student is on the guest connection
    bool testArea = false;
    uint8_t sendMode = 0;  // the teacher's send mode; 2 sends the logo
    // The two seat panels: the seat each shows (canvas 0 teacher, 1 student).
    StageGateSeat canvasSeat[2];
    std::map<uint32_t, StageGateMember> members;
    // The member who last left the student seat and when (the lesson's
    // tick, 0 never): his student-canvas frames pause for the seat guard.
    uint32_t lastLeftStudentUid = 0;
    uint32_t lastLeftStudentTick = 0;
    uint32_t seatGuardMs = 5000;
};

// The own camera frame: nothing, the frame, or the logo in its place with
// the frame kept for the board video.
enum class CameraSend { None, Frame, LogoKeepFrame };
CameraSend DecideCameraSend(const StageGate& g);

// The own microphone block: the stream type (0 nothing, 2 the room, 3 the
// test area) and whether the block goes out as silence.
struct MicSend {
    uint8_t type = 0;
    bool silence = false;
};
MicSend DecideMicSend(const StageGate& g);

// The microphone gain in quarter steps as a factor (16 gives 4.0).
inline float MicGainFactor(int step) { return static_cast<float>(step) * 0.25f; }

// How long a frame waits for its time: 1 to 2999 ms past a set base waits
// that long; no base, an early frame or a late one does not wait.
uint32_t VideoWaitMs(uint32_t base, uint32_t timeValue);

// A wait that the display thread's stop cuts short.
class StageStopWait {
public:
    // False when stopped (before or during the wait).
    bool WaitFor(uint32_t ms);
    void Stop();
    void Reset();
    bool Stopped() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_bStop = false;  // under m_lock
};

// A decoded frame as the display thread reads it.
struct VideoItemView {
    uint8_t kind = 0;
    uint16_t source = 0;  // 1: live member video
    uint16_t canvas = 0;
    uint32_t uid = 0;
    uint32_t size = 0;
    uint16_t width = 0, height = 0;
    bool hasData = false;
};

// What the display thread asks the GUI thread to change in the lesson.
enum class VideoNeed { None, LookUp, MarkPresent, BindCanvasSeat, LeaveSeat, BindWaitSeat };

// Where one item goes: a panel (0 or 1) or freed, and what the lesson needs.
struct VideoRoute {
    int panel = -1;  // -1: freed
    VideoNeed need = VideoNeed::None;
    int needCanvas = -1;  // BindCanvasSeat: the panel whose seat takes him
};

// The display thread's rule for one item. `lastRefreshedUid` and
// `sinceRefreshMs` name the student seat's last refresh (0: none), whose
// frames are dropped for `guardMs`.
VideoRoute RouteVideoItem(const StageGate& g, const VideoItemView& item, uint32_t lastRefreshedUid,
                          uint32_t sinceRefreshMs, bool running, uint32_t guardMs = 5000);

// The seat buttons ------------------------------------------------------------------
enum SeatButtonKind { kSeatButtonCamera = 2, kSeatButtonMic = 3, kSeatButtonHand = 5, kSeatButtonFourth = 7 };

struct SeatButtonInput {
    bool hasSeat = false;
    uint8_t seatFlags = 0;
    bool hasMember = false;
    uint8_t memberAV = 0;  // the member's device bits
    bool memberActive = false;
    bool ownSeat = false;  // the seat's member is the logged-in user
    uint8_t posClass = 0;  // the logged-in user's position class
    uint8_t loginType = 0;
};
bool SeatButtonStateRule(int kind, const SeatButtonInput& in);
std::string SeatButtonTextRule(int kind, const SeatButtonInput& in);
bool SeatButtonCanToggleRule(int kind, const SeatButtonInput& in);

// What a toggled button does.
struct SeatToggle {
    enum Action { None, ClearHand, SwitchSeat, SwitchMember, FlipSeatFlag } action = None;
    int device = 0;     // SwitchAVControl's: 1 microphone, 2 camera
    uint8_t flag = 0;   // FlipSeatFlag's bit
};
SeatToggle SeatButtonToggleRule(int kind, const SeatButtonInput& in);

// The tools strip's levels ----------------------------------------------------------
// Speaker slider 1..12 (held to it): level 0..100 and the playback gain.
int SpeakerLevelOfSlider(int position);
double SpeakerGainOfLevel(int level);
// Microphone slider 1..12: level 0..100.
int MicLevelOfSlider(int position);
// A volume for the players: 4095 stands for "not set"; anything else is
// held to 0..1000.
int ClampMediaVolume(int volume);
constexpr int kMediaVolumeUnset = 4095;

// The room's media state as the first show resumes it. The record's 20
// bytes are five 32-bit values in the machine's order: sound id, its start
// second, room media file id, its owner, its start second; an id of 0 or a
// start of 0 means nothing plays.
struct RoomMediaResume {
    uint32_t soundId = 0;
    int soundStartMs = -1;  // -1: nothing to resume
    uint32_t mediaId = 0, mediaOwner = 0;
    int mediaStartMs = -1;
};
// `now` in seconds; a start in the future or more than a day back resumes nothing.
RoomMediaResume RoomMediaResumeOf(const uint8_t (&record)[20], uint32_t now);
