#pragma once
// A video tape whose frames and start notices are recorded, a plain window
// standing for the lesson window, and the lesson in class.
#include <QWidget>
#include <cstdint>
#include <memory>
#include <vector>

#include "KRDXCamera.h"
#include "KRMainWndMsg.h"
#include "NoteTestWnd.h"
#include "NoteVideoTape.h"
#include "TestRoomLesson.h"

struct TapeShot {
    TapeFrame f;
    std::vector<uint8_t> bytes;
    // Blue, green, red at (x, y).
    uint32_t Bgr(int x, int y) const {
        const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(f.width) + static_cast<size_t>(x)) * 3;
        return (uint32_t{bytes[at]} << 16) | (uint32_t{bytes[at + 1]} << 8) | bytes[at + 2];
    }
};

struct TapeNotice {
    uint32_t uid, room, param1;
};

class TapeRecorder {
public:
    static constexpr uint32_t kTeacher = 61, kRoom = 33;

    void Install(CNoteVideoTape* tape) {
        tape->SetSink([this](const TapeFrame& f) {
            TapeShot s{f, std::vector<uint8_t>(f.bgr, f.bgr + f.length)};
            s.f.bgr = nullptr;
            shots.push_back(std::move(s));
        });
        tape->SetStartNotice(
            [this](uint32_t uid, uint32_t room, uint32_t p1) { notices.push_back(TapeNotice{uid, room, p1}); });
    }
    // Ticks the tape as its timer would; true when a frame left.
    bool Tick(CNoteVideoTape* tape) {
        const size_t before = shots.size();
        tape->OnTapeTimer(VIDEO_TAPE_TIMER);
        return shots.size() > before;
    }
    std::vector<TapeShot> shots;
    std::vector<TapeNotice> notices;
};

// The lesson window as the tape sees it through g_hMainWnd.
class TapeMainWindow {
public:
    TapeMainWindow() {
        wnd = std::make_unique<NoteRecordWnd>();
        wnd->resize(200, 120);
        g_hMainWnd = wnd->GetSafeHwnd();
    }
    ~TapeMainWindow() { g_hMainWnd = 0; }
    std::unique_ptr<NoteRecordWnd> wnd;
};
