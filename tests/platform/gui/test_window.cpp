// The window layer: handles, delivery on the GUI thread, timers by id.
#include <QThread>
#include <QWidget>
#include <vector>

#include "KRTestGui.h"
#include "KRDlgItem.h"
#include "KRWindow.h"

namespace {

// Keeps what it is handed in order of arrival, so a test can check both the order and the count of
// messages and ticks.
class TimerWnd : public krgui::KRWnd<QWidget> {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM) override {
        messages.push_back({message, wParam});
        // The reply differs from the 0 that a send to a gone window gives: sending 41 must come
        // back as 42.
        return static_cast<LRESULT>(wParam) + 1;
    }
    void OnTimer(unsigned id) override { ticks.push_back(id); }
    int TicksOf(unsigned id) const {
        int n = 0;
        for (unsigned t : ticks) n += t == id;
        return n;
    }

    std::vector<std::pair<UINT, WPARAM>> messages;
    std::vector<unsigned> ticks;
};

}  // namespace

using WindowLayer = KRGuiTest;

TEST_F(WindowLayer, HandleOfAGoneWindowFindsNothingAndIsNeverReused) {
    auto* first = new TimerWnd;
    const HWND h1 = first->GetSafeHwnd();
    ASSERT_NE(h1, 0u);
    EXPECT_TRUE(krgui::IsWindow(h1));
    EXPECT_EQ(krgui::FromHandle(h1), first);
    delete first;

    // Created only after the first window is gone, so a handle given out twice would show here.
    TimerWnd second;
    EXPECT_NE(second.GetSafeHwnd(), h1);
    EXPECT_FALSE(krgui::IsWindow(h1));
    EXPECT_EQ(krgui::FromHandle(h1), nullptr);
    EXPECT_EQ(krgui::PostMessage(h1, 1234, 1, 0), 0);
    EXPECT_EQ(krgui::SendMessage(h1, 1234, 1, 0), 0);
    EXPECT_EQ(krgui::PostMessage(0, 1234, 1, 0), 0);
    // Runs the queue first. A post to the old handle that reached the new window would otherwise
    // go unseen.
    krtest::ProcessQueued();
    EXPECT_TRUE(second.messages.empty());
}

TEST_F(WindowLayer, PostIsQueuedAndSendOnTheGuiThreadIsDirect) {
    TimerWnd w;
    EXPECT_EQ(krgui::PostMessage(w.GetSafeHwnd(), 2000, 7, 0), 1);
    EXPECT_TRUE(w.messages.empty());
    EXPECT_EQ(krgui::SendMessage(w.GetSafeHwnd(), 2001, 41, 0), 42);
    ASSERT_EQ(w.messages.size(), 1u);
    EXPECT_EQ(w.messages[0].first, 2001u);
    // Only now does the queued 2000 arrive, so it lands behind 2001 although it was posted first.
    krtest::ProcessQueued();
    ASSERT_EQ(w.messages.size(), 2u);
    EXPECT_EQ(w.messages[1], std::make_pair(2000u, WPARAM{7}));
}

TEST_F(WindowLayer, TimersRestartByIdStopWhenKilledAndDieWithTheWindow) {
    TimerWnd w;
    ASSERT_TRUE(w.SetTimer(7, 5));
    ASSERT_TRUE(w.SetTimer(7, 600000));  // restarted: the 5 ms period is gone
    EXPECT_EQ(w.TimerPeriod(7), 600000);
    ASSERT_TRUE(w.SetTimer(9, 5));
    EXPECT_EQ(w.TimerPeriod(9), 5);
    EXPECT_TRUE(w.KillTimer(9));
    // A period of 0 stands for no timer with that id, so killing it a second time returns false.
    EXPECT_EQ(w.TimerPeriod(9), 0);
    EXPECT_FALSE(w.KillTimer(9));
    EXPECT_FALSE(w.KillTimer(11));

    // A window that goes with a running timer never hears of it again.
    auto* gone = new TimerWnd;
    ASSERT_TRUE(gone->SetTimer(1, 1));
    delete gone;

    ASSERT_TRUE(w.SetTimer(8, 5));
    // Three ticks of a 5 ms timer give timers 7 and 9 time to fire too, had either kept its own 5
    // ms period.
    ASSERT_TRUE(krtest::WaitFor([&] { return w.TicksOf(8) >= 3; }));
    EXPECT_EQ(w.TicksOf(7), 0);
    EXPECT_EQ(w.TicksOf(9), 0);

    EXPECT_TRUE(w.KillTimer(8));
    const int after = w.TicksOf(8);
    // A tick already waiting in the queue when the timer was killed must not be delivered either.
    krtest::ProcessQueued();
    EXPECT_EQ(w.TicksOf(8), after);
}

TEST_F(WindowLayer, RegisteredMessagesGetOneNumberPerNameAboveTheFixedOnes) {
    const UINT a = krgui::RegisterWindowMessage("KR_TEST_REGISTERED_A");
    const UINT b = krgui::RegisterWindowMessage("KR_TEST_REGISTERED_B");
    EXPECT_GE(a, 0xC000u);
    EXPECT_GE(b, 0xC000u);
    EXPECT_NE(a, b);
    EXPECT_EQ(krgui::RegisterWindowMessage("KR_TEST_REGISTERED_A"), a);
    EXPECT_EQ(krgui::RegisterWindowMessage(""), 0u);
    EXPECT_EQ(krgui::RegisterWindowMessage(nullptr), 0u);
}

TEST_F(WindowLayer, DialogItemsAreFoundByTheirId) {
    QWidget dlg;
    auto* box = new QWidget(&dlg);
    auto* inner = new QWidget(box);
    krgui::SetDlgCtrlID(inner, 1011);
    // The item sits inside box, not directly in dlg, so the search has to go below the direct
    // children.
    EXPECT_EQ(krgui::GetDlgItem(&dlg, 1011), inner);
    EXPECT_EQ(krgui::GetDlgCtrlID(inner), 1011);
    // A widget that was never given an id reports 0.
    EXPECT_EQ(krgui::GetDlgCtrlID(box), 0);
    EXPECT_EQ(krgui::GetDlgItem(&dlg, 1012), nullptr);
}
