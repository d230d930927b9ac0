#pragma once
// The student board's test pieces: a lesson object whose teacher member,
// user type and remote-control status the test sets, and a document view
// that records the operations the board calls.
#include <QWidget>
#include <string>
#include <vector>

#include "NoteBlackBroad.h"
#include "RoomMember.h"
#include "VentrelInfoEducation.h"

class BoardLesson : public CVentrelInfoEducation {
public:
    // The logged-in user (uid, member kind) in room `room`; `teacher` is the
    // first member.
    BoardLesson(uint32_t uid, uint8_t type, uint32_t teacher, uint32_t room) {
        m_record.sceneGuest.unUid = uid;
        m_record.sceneGuest.byType = type;
        m_record.pszNickName = "student";
        SetGuestLoginInfo(&m_record);
        SetLoginUserType(type);
        SetRoomId(room);
        m_pszTitle = "Board";
        AddMember(teacher, "teacher", 0);
    }
    int ShowMsgBox(const std::string&, const std::string&, unsigned) override { return 1; }
    void SetRemoteStatus(int32_t s) { m_nRemoteContorlStatus = s; }

private:
    MemberRecord m_record;
};

class RecordingView : public INoteBoardOfficeView {
public:
    RecordingView() : m_widget(new QWidget) {}
    QWidget* Widget() override { return m_widget; }
    int StartImageSynchron() override { return Log("sync"), 1; }
    bool IsDocumentReady(uint32_t lo, uint32_t hi) const override { return lo == 7 && hi == 0; }
    void SetOfficeViewParam(const OFFICE_SYNC_PARAM* r) override { Log("param " + Id(r)); }
    void ForwardViewParam(const OFFICE_SYNC_PARAM* r) override { Log("forward " + Id(r)); }
    void OnOfficeTools(uint32_t c, uint32_t v) override { Log("tools " + N(c) + " " + N(v)); }
    void OnOfficeDraw(int32_t x, int32_t y) override { Log("draw " + N(x) + " " + N(y)); }
    void OnOfficeViewChange(uint32_t w, uint32_t h) override { Log("change " + N(w) + " " + N(h)); }
    void OnOfficeViewEvent(uint32_t s, int32_t k) override { Log("event " + N(s) + " " + N(k)); }
    void OnOfficeDelete(uint32_t lo, uint32_t hi) override { Log("delete " + N(lo) + " " + N(hi)); }
    void OnRecvPageOut(uint32_t lo, uint32_t hi, int p) override { Log("pageout " + N(lo) + " " + N(hi) + " " + N(p)); }
    void ShowFirstHistoryPage() override { Log("first"); }
    void ShowPrevHistoryPage() override { Log("prev"); }
    void ShowNextHistoryPage() override { Log("next"); }
    void ShowCurrentPage(const char*, int) override { Log("current"); }

    std::vector<std::string> calls;

private:
    static std::string N(long long v) { return std::to_string(v); }
    static std::string Id(const OFFICE_SYNC_PARAM* r) { return r ? N(r->Id().Value()) : "null"; }
    void Log(const std::string& s) { calls.push_back(s); }
    QWidget* m_widget;  // the board's child once the board takes it
};
