// Messages to the main window from the GUI thread and from workers: who owns
// a posted payload, order, sent answers, windows that go while messages wait.
#include <QThread>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "KRMainWndMsg.h"
#include "KRTestGui.h"

namespace {

// A heap record that counts how often it is freed.
struct Payload {
    // One count for all records, atomic because records are handled on more than one thread. SetUp
    // sets it back to 0.
    static std::atomic<int> freed;
    int value = 0;
};
std::atomic<int> Payload::freed{0};
// Passed along with a post as the way to free its payload. The window calls it for messages that
// arrive; for those that never run, the messaging code has to call it, so the count shows both
// leaks and double frees.
void FreePayload(LPARAM p) {
    ++Payload::freed;
    delete reinterpret_cast<Payload*>(p);
}

// Stands in for the main window: it logs what arrives and on which thread, then takes over the
// payload. The vectors have no lock, so the tests rely on WindowProc running on the GUI thread
// that reads them.
class StageWnd : public krgui::KRWnd<QObject> {
public:
    struct Seen {
        UINT message;
        WPARAM wParam;
        int value;  // a payload's value, read before it is freed
        bool onGuiThread;
    };

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        // Must come before the free below. Other messages may carry no pointer in lParam, so they
        // are logged with -1 and lParam is not touched.
        const int value = message == kPayloadMsg ? reinterpret_cast<Payload*>(lParam)->value : -1;
        seen.push_back({message, wParam, value, QThread::currentThread() == thread()});
        // The stage owns what arrives: free it as the poster's rule says.
        if (message == WM_SYS_TEXT_MSG) {
            texts.emplace_back(reinterpret_cast<const char*>(lParam));
            krgui::FreeHeapText(lParam);
        } else if (message == kPayloadMsg) {
            FreePayload(lParam);
        }
        // Odd for a whole-number wParam, so a handled message cannot be mistaken for the 0 that
        // means no window answered: 20 gives 41.
        return static_cast<LRESULT>(wParam) * 2 + 1;
    }

    // Any message with this number must carry a Payload pointer in lParam, as WindowProc casts it
    // unchecked.
    static constexpr UINT kPayloadMsg = WM_USER + 2000;
    std::vector<Seen> seen;
    std::vector<std::string> texts;
};

// Tells the test when a message has been queued (a send from a worker too),
// without running the event loop that would handle it.
std::mutex g_queuedMu;
std::condition_variable g_queuedCv;
int g_queued = 0;
// Runs on whichever thread queues the message, hence the lock. The count changes under the same
// mutex the waiter holds while testing it, so no wake-up is lost.
void CountQueued(HWND, UINT) {
    std::lock_guard<std::mutex> lk(g_queuedMu);
    ++g_queued;
    g_queuedCv.notify_all();
}
// The condition is tested before sleeping, so a message queued earlier is not missed. False after
// ten seconds makes the test fail instead of hang.
bool WaitQueued(int n) {
    std::unique_lock<std::mutex> lk(g_queuedMu);
    return g_queuedCv.wait_for(lk, std::chrono::seconds(10), [n] { return g_queued >= n; });
}

class MainWndMessages : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        Payload::freed = 0;
        {
            std::lock_guard<std::mutex> lk(g_queuedMu);
            g_queued = 0;
        }
        // Installed after the count is cleared, so WaitQueued sees this test's messages alone.
        krgui::SetPostHook(CountQueued);
    }
    void TearDown() override {
        // The hook and both window handles are global. Clearing them lets the next test start
        // without a window, which the first test below depends on.
        krgui::SetPostHook(nullptr);
        g_hMainWnd = 0;
        g_hMsgWnd = 0;
    }
};

}  // namespace

TEST_F(MainWndMessages, WithoutAMainWindowNothingIsPostedAndThePayloadStaysWithTheCaller) {
    auto* record = new Payload;
    // A result of 0 means the payload was not taken over. The same record can thus be offered four
    // times and still be deleted once at the end.
    EXPECT_EQ(PostMainWndMessage(StageWnd::kPayloadMsg, 0, reinterpret_cast<LPARAM>(record), FreePayload), 0);
    EXPECT_EQ(PostMsgWndMessage(StageWnd::kPayloadMsg, 0, reinterpret_cast<LPARAM>(record), FreePayload), 0);
    EXPECT_EQ(SendMainWndMessage(StageWnd::kPayloadMsg, 0, reinterpret_cast<LPARAM>(record)), 0);
    EXPECT_EQ(SendMsgWndMessage(StageWnd::kPayloadMsg, 0, reinterpret_cast<LPARAM>(record)), 0);
    char* text = krgui::NewHeapText("系统消息");
    EXPECT_EQ(PostSystemTextToMainWnd(text), 0);
    // Runs whatever might have been queued in spite of the 0 results; a free here would show in
    // the count.
    krtest::ProcessQueued();
    EXPECT_EQ(Payload::freed, 0);
    EXPECT_STREQ(text, "系统消息");
    krgui::FreeHeapText(reinterpret_cast<LPARAM>(text));  // the caller's only free
    delete record;
}

TEST_F(MainWndMessages, AStaleHandleOfAClosedStageFindsNothing) {
    auto* stage = new StageWnd;
    g_hMainWnd = stage->GetSafeHwnd();
    delete stage;  // the handle is left behind, as after a lesson
    char* text = krgui::NewHeapText("late");
    EXPECT_EQ(PostSystemTextToMainWnd(text), 0);
    krgui::FreeHeapText(reinterpret_cast<LPARAM>(text));
}

TEST_F(MainWndMessages, APayloadForAWindowThatGoesBeforeItRunsIsFreedOnce) {
    auto* stage = new StageWnd;
    g_hMainWnd = stage->GetSafeHwnd();
    g_hMsgWnd = stage->GetSafeHwnd();
    std::thread worker([] {
        EXPECT_EQ(
            PostMainWndMessage(StageWnd::kPayloadMsg, 0, reinterpret_cast<LPARAM>(new Payload), FreePayload),
            1);
        EXPECT_EQ(
            PostMsgWndMessage(StageWnd::kPayloadMsg, 0, reinterpret_cast<LPARAM>(new Payload), FreePayload),
            1);
        EXPECT_EQ(PostSystemTextToMainWnd(krgui::NewHeapText("never shown")), 1);
    });
    // The worker is joined without running the event loop, so all three messages are still waiting
    // when the window is deleted.
    worker.join();
    delete stage;
    // Two, not three: the system text is no Payload and does not touch this counter. The count is
    // already complete before the loop runs, and running it must not free anything again.
    EXPECT_EQ(Payload::freed, 2);  // the heap text is freed too: ASan would say otherwise
    krtest::ProcessQueued();
    EXPECT_EQ(Payload::freed, 2);
}

TEST_F(MainWndMessages, PostsFromWorkersArriveOnTheGuiThreadInEachSendersOrder) {
    StageWnd stage;
    g_hMainWnd = stage.GetSafeHwnd();
    constexpr int kSenders = 4, kEach = 500;
    std::vector<std::thread> workers;
    for (int s = 0; s < kSenders; ++s)
        workers.emplace_back([s] {
            for (int i = 0; i < kEach; ++i) {
                auto* p = new Payload;
                // The value serves as a sequence number and wParam as the sender, which lets the
                // receiver check order per sender.
                p->value = i;
                ASSERT_EQ(PostMainWndMessage(StageWnd::kPayloadMsg, static_cast<WPARAM>(s),
                                             reinterpret_cast<LPARAM>(p), FreePayload),
                          1);
            }
            PostSystemTextToMainWnd(krgui::NewHeapText(("done " + std::to_string(s)).c_str()));
        });
    // Each sender posts its text last, so four texts mean that all payloads before them were
    // handled. The wait comes before the joins because the messages need the GUI thread.
    ASSERT_TRUE(krtest::WaitFor([&] { return stage.texts.size() == kSenders; }));
    for (auto& w : workers) w.join();

    // A sender not seen yet starts at 0 in the map, matching its first payload. Order between
    // different senders is left open.
    std::map<WPARAM, int> next;
    for (const auto& m : stage.seen) {
        EXPECT_TRUE(m.onGuiThread);
        if (m.message != StageWnd::kPayloadMsg) continue;
        EXPECT_EQ(m.value, next[m.wParam]) << "sender " << m.wParam;
        ++next[m.wParam];
    }
    EXPECT_EQ(Payload::freed, kSenders * kEach);
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[static_cast<WPARAM>(s)], kEach);
}

TEST_F(MainWndMessages, ASendFromAWorkerReturnsTheHandlersAnswer) {
    StageWnd stage;
    g_hMainWnd = stage.GetSafeHwnd();
    std::atomic<LRESULT> answer{-1};
    std::thread worker([&] { answer = SendMainWndMessage(IOM_SYSTEM_EXIT, 20, 0); });
    // The worker stays blocked in the send until the GUI thread handles the message. Joining first
    // would leave both waiting for each other.
    ASSERT_TRUE(krtest::WaitFor([&] { return answer != -1; }));
    worker.join();
    EXPECT_EQ(answer, 41);
    ASSERT_EQ(stage.seen.size(), 1u);
    EXPECT_EQ(stage.seen[0].message, static_cast<UINT>(IOM_SYSTEM_EXIT));
    EXPECT_TRUE(stage.seen[0].onGuiThread);
}

TEST_F(MainWndMessages, ASendToAWindowThatGoesWhileTheSenderWaitsReturnsZero) {
    auto* stage = new StageWnd;
    g_hMainWnd = stage->GetSafeHwnd();
    std::atomic<LRESULT> answer{-1};
    std::thread worker([&] { answer = SendMainWndMessage(IOM_SYSTEM_EXIT, 20, 0); });
    // The send is queued and the worker waits; the GUI thread has not run it.
    ASSERT_TRUE(WaitQueued(1));
    // Deleting the window with the send still queued has to release the waiting worker with 0;
    // WindowProc would have answered 41.
    delete stage;
    worker.join();  // returns: no hang
    EXPECT_EQ(answer, 0);
}

TEST(WndMessageNames, EachNumberOutsideTheClassRangesHasOneName) {
    EXPECT_STREQ(KRWndMessageName(2037), "WM_SYS_TEXT_MSG");
    EXPECT_STREQ(KRWndMessageName(WM_USER + 64), "IOM_SYSTEM_EXIT");
    EXPECT_EQ(KRWndMessageName(1), nullptr);
    // Numbers private to a window class may repeat; all others may not.
    const auto classPrivate = [](UINT n) {
        // Numbers for which this is true are left out of the duplicate check below.
        return (n >= 0x0C01 && n <= 0x0C63) || n == 0x0833 || n == 0x0860 || n == 0x0862 || n == 0x0863 ||
               n == 0x0870;
    };
    std::map<UINT, std::string> seen;
// Applied to each entry of the message list. emplace reports false when the number is already in
// the map, and the failure text then names the entry that had it first.
#define KR_CHECK_ONE_NAME(name, number)                                           \
    if (!classPrivate(number)) {                                                  \
        EXPECT_TRUE(seen.emplace(static_cast<UINT>(number), #name).second)        \
            << #name << " has the number of " << seen[static_cast<UINT>(number)]; \
    }
    KR_WND_MESSAGES(KR_CHECK_ONE_NAME)
#undef KR_CHECK_ONE_NAME
    EXPECT_GE(seen.size(), 15u);
}
