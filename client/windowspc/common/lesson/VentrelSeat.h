#pragma once
// A seat of the lesson room: position, kind, audio and video flags, the
// member on it and its video panel. The room logic that moves members
// between seats belongs to the lesson object.

#include <cstdint>
#include <string>

class CRoomMember;
class CVideoStatic;

// A second view bound to a seat. Nothing in this system binds one, so its
// operations answer null, false or 0.
class CSeatRecordBase {
public:
    virtual ~CSeatRecordBase() = default;
    // The bound view's name text (a picture file), or null.
    virtual const char* GetBoundViewName() const { return nullptr; }
    // Selects the bound member; writes the view's title (at most 79 bytes)
    // into `title`. False without a bound view.
    virtual bool SelectBoundMember(std::string* title) const {
        (void)title;
        return false;
    }
    // The bound view's value text (a caption), or null.
    virtual const char* GetBoundViewValue() const { return nullptr; }
    // The bound view's flag (its picture may be clicked).
    virtual int GetBoundViewFlag() const { return 0; }
};

class CVentrelSeat : public CSeatRecordBase {
public:
    enum Kind : uint8_t {
        SEAT_TEACHER = 1,
        SEAT_STUDENT = 4,
        SEAT_WAITING = 6,
    };
    enum Flag : uint8_t {
        FLAG_STATUS0 = 0x01,     // shown by button kind 5
        FLAG_CONTROLLED = 0x04,  // set by the seat control status (button kind 7)
        FLAG_AUDIO_ON = 0x08,    // bAudioON
        FLAG_VIDEO_ON = 0x10,    // bVideoON
    };

    CVentrelSeat() = default;
    CVentrelSeat(uint8_t position, uint8_t kind, uint8_t flags) : byPosition(position), byKind(kind), byFlags(flags) {}
    CVentrelSeat(const CVentrelSeat&) = default;
    CVentrelSeat& operator=(const CVentrelSeat&) = default;
    // A panel still bound to the seat lets go of it (GUI thread).
    ~CVentrelSeat() override;

    uint8_t byPosition = 0;  // index in the lesson object's seats: 0 teacher, 1 student, 2-4 waiting
    uint8_t byKind = 0;
    uint8_t byFlags = 0;
    CRoomMember* pMemberInfo = nullptr;  // not owned
    CVideoStatic* pStatic = nullptr;     // not owned; set by the panel's BindSeat
    void* pBoundView = nullptr;          // not owned; null in this system

    bool IsAudioOn() const { return (byFlags & FLAG_AUDIO_ON) != 0; }
    bool IsVideoOn() const { return (byFlags & FLAG_VIDEO_ON) != 0; }
    void SetAudioOn(bool on) { SetFlag(FLAG_AUDIO_ON, on); }
    void SetVideoOn(bool on) { SetFlag(FLAG_VIDEO_ON, on); }
    void SetFlag(uint8_t flag, bool on) { byFlags = on ? (byFlags | flag) : (byFlags & ~flag); }
    bool HasBoundView() const { return pBoundView != nullptr; }
    // A waiting seat (or the test area): kind 6 or more.
    bool IsWaitingSeat() const { return byKind >= SEAT_WAITING; }
    // The member is on the seat and active.
    bool IsMemberActive() const;
    // The seat's panel caption, or null without a panel or caption.
    const char* GetPanelCaption() const;
};
