/*
 * Turns window messages and virtual calls into lists that a test reads afterwards. RecordingWnd
 * takes over the heap payload a message carries, so the test can look at it without freeing
 * anything. TestVentrel gives the virtual slots of CVentrelInfoBase fixed answers and notes
 * members, boxes and control bytes as they come. A test sets the answers first, runs the base
 * class's code, then reads the lists. Nothing here empties them, so entries pile up in call order.
 */
#pragma once
// A plain lesson-information object for tests (the lesson class's slots
// answer simply; every message box is recorded and answered at once), and a
// window that records what reaches it.

#include <QObject>
#include <memory>
#include <string>
#include <vector>

#include "KRMainWndMsg.h"
#include "KRTestGui.h"
#include "VentrelInfoBase.h"

// For a heap text, lParam still holds the old address after the text was freed; read text instead.
struct SeenMessage {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    std::string text;             // a heap text's copy (2037, FTP report 5)
    std::shared_ptr<void> owned;  // an owned payload, kept for the test
};

// Records every message; frees the payloads the messages own.
class RecordingWnd : public krgui::KRWnd<QObject> {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        SeenMessage s{message, wParam, lParam, {}, {}};
        // The text is copied before it is freed. For the FTP message wParam decides what lParam
        // points to, so it has to be tested along with the number.
        if (message == WM_SYS_TEXT_MSG || (message == ftpMessage && wParam == FTP_REPORT_ERROR)) {
            s.text = reinterpret_cast<const char*>(lParam);
            krgui::FreeHeapText(lParam);
        } else if (message == WM_WEB_ACCESS_RESULT) {
            // The shared pointer is made with the real type and remembers how to delete it, even
            // though owned is a pointer to void. Message and type must therefore match.
            s.owned = std::shared_ptr<JsonReaderParam>(reinterpret_cast<JsonReaderParam*>(lParam));
        } else if (message == WM_MEDIA_FILE_DOWNLOADED) {
            s.owned = std::shared_ptr<CRoomResItem>(reinterpret_cast<CRoomResItem*>(lParam));
        } else if (message == ftpMessage && (wParam == FTP_REPORT_QUEUED || wParam == FTP_REPORT_TAKEN ||
                                             wParam == FTP_REPORT_FINISHED)) {
            s.owned = std::shared_ptr<FtpItem>(reinterpret_cast<FtpItem*>(lParam));
        }
        seen.push_back(std::move(s));
        // Each message ends here with 0; none is passed on to the base class.
        return 0;
    }
    // Returns copies in order of arrival. They share their owned payloads with seen, so a payload
    // lives until the last copy is gone.
    std::vector<SeenMessage> Of(UINT message) const {
        std::vector<SeenMessage> out;
        for (const SeenMessage& s : seen)
            if (s.message == message) out.push_back(s);
        return out;
    }
    // FTP reports are recognised by this number alone. If the sender uses another one, their
    // payloads are neither kept nor freed.
    UINT ftpMessage = 0x9200;
    std::vector<SeenMessage> seen;
};

struct ShownBox {
    std::string text, caption;
    unsigned type;
};

class TestVentrel : public CVentrelInfoBase {
public:
    TestVentrel() : CVentrelInfoBase(0, 0) {}

    // The uid is noted rather than the pointer, so the list can be read after the member is gone.
    void OnInsertMemberSucceed(CRoomMember* member) override { inserted.push_back(member->unUid); }
    void OnRemoveMemberSucceed(CRoomMember* member) override { removed.push_back(member->unUid); }
    int ShowMsgBox(const std::string& text, const std::string& caption, unsigned type) override {
        boxes.push_back({text, caption, type});
        return answer;
    }
    bool LoginToWeb(LocalUserRecord*, WebLoginResult*) override { return true; }
    void OnRoomNotice(uint8_t) override {}
    void InitAllVentrelSeatStatus(const uint8_t*) override {}
    CVentrelSeat* GetVentrelSeatByRole(int) override { return nullptr; }
    bool BindWaitSeatMember(CRoomMember*) override { return false; }
    bool BindSeatMember(CVentrelSeat*, CRoomMember*, bool) override { return false; }
    bool EnterSeat(CRoomMember*, CVentrelSeat*, bool) override { return false; }
    bool LeaveSeat(CRoomMember*, int, bool) override { return false; }
    int OnReadVentrelInfoFromWeb() override { return 0; }
    bool ReadActiveActionFromWeb() override { return false; }
    std::unique_ptr<CRoomMember> NewMemberForUid(uint32_t uid) override {
        auto m = std::make_unique<CRoomMemberEducation>();
        m->unUid = uid;
        return m;
    }
    bool FillNewMember(CRoomMember* m) override {
        m->EnsureNickName();
        return true;
    }
    int ReadMusicListFromWeb() override { return -1; }
    bool CreateVentrelSeats() override { return false; }
    bool CreateAndBindVentrelSeats() override { return false; }
    int GetCloseLampControlId() override { return lampId; }
    int RoomStatusNoticeValue() override { return noticeValue; }
    void ForgetAllMembers() override {}
    bool InsertMemberInfoIntoDirectorCtrlList(CRoomMember*, int) override { return false; }
    const char* GetMediaKindName(uint8_t kind) override { return kind == 1 ? "课程录像" : "文件"; }
    void OnWebAccessResult(JsonReaderParam*) override {}

    // Members and seats made the simple way.
    CRoomMember* AddMember(uint32_t uid, uint8_t kind) {
        // Goes straight into the list, so OnInsertMemberSucceed is not called and inserted stays
        // as it was. The object owns the member; the returned pointer survives growth of the list,
        // because only the owning pointers move.
        auto m = NewMemberForUid(uid);
        m->byKind = kind;
        m_members.push_back(std::move(m));
        return m_members.back().get();
    }
    CVentrelSeat* AddSeat(uint8_t kind, uint8_t flags) {
        // A seat's index is the number of seats before it: the first gets 0, the second 1.
        m_seats.push_back(std::make_unique<CVentrelSeat>(static_cast<uint8_t>(m_seats.size()), kind, flags));
        return m_seats.back().get();
    }
    void SetProgramFolder(const std::string& folder) { m_programFolder = folder; }
    void SetLessonTitle(const std::string& title) { m_pszTitle = title; }
    // What would go to the server; through the real terminal when set.
    int SendControlAV(uint32_t uid, uint8_t control) override {
        // Noted before the base class is called, so the entry is there whatever the terminal
        // answers. With toTerminal false nothing is sent and the result is 1.
        sentControls.emplace_back(uid, control);
        return toTerminal ? CVentrelInfoBase::SendControlAV(uid, control) : 1;
    }

    std::vector<std::pair<uint32_t, uint8_t>> sentControls;
    bool toTerminal = false;

    int lampId = 0;
    int noticeValue = 0;
    int answer = 1;
    std::vector<uint32_t> inserted, removed;
    std::vector<ShownBox> boxes;
};
