// Web requests asked for on the GUI thread: they run on a worker while the
// GUI thread keeps serving its events, a cancel ends the wait at once, and a
// cancelled action asks nothing more.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <chrono>
#include <thread>

#include "HttpJsonReader.h"
#include "KRTestGui.h"
#include "WebTestKit.h"
#include "WebWait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class WebWaitTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        if (HasFatalFailure()) return;
        krtest::GuiApp();
        // A peer that never answers within the test.
        fakeweb::Reply hang = fakeweb::Reply::Json(R"({"error":0})");
        hang.delayMs = 60000;
        web.SetAction("hang", hang);
        web.SetAction("fast", fakeweb::Reply::Json(R"({"error":0,"v":7})"));
    }
};

TEST_F(WebWaitTest, GuiThreadServesEventsWhileARequestHangsAndACancelEndsTheWait) {
    CHttpJsonReader reader(server.c_str());
    int ticks = 0;
    bool posted = false;
    Clock::time_point cancelAt{};
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        if (ticks >= 5 && posted && web.Count("hang") == 1 && cancelAt == Clock::time_point{}) {
            EXPECT_EQ(CWebWait::Running(), 1);
            cancelAt = Clock::now();
            CWebWait::CancelAll();
        }
    });
    timer.start(20);
    QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { posted = true; }, Qt::QueuedConnection);

    Json::Value value;
    const auto start = Clock::now();
    EXPECT_FALSE(reader.ReadJson("/pc/index.php?a=hang", value));
    EXPECT_EQ(KRNetGetLastError(), static_cast<uint32_t>(KRNET_ERR_OPERATION_CANCELLED));
    ASSERT_NE(cancelAt, Clock::time_point{}) << "the timer fired " << ticks << " times";
    EXPECT_TRUE(posted);
    // Ended at once, not by the stall limit (5 s here).
    EXPECT_LT(MsSince(cancelAt), 500);
    EXPECT_LT(MsSince(start), 4000);
    EXPECT_EQ(CWebWait::Running(), 0);

    // The next request of the reader runs as before.
    EXPECT_TRUE(reader.ReadJson("/pc/index.php?a=fast", value));
    EXPECT_EQ(value["v"].asInt(), 7);
    EXPECT_EQ(reader.LastStatus(), 200);
}

TEST_F(WebWaitTest, RequestStartedByAnEventOfTheWaitRunsOnAReaderOfItsOwn) {
    CHttpJsonReader reader(server.c_str());
    Json::Value inner;
    bool innerOk = false;
    bool innerDone = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // Nested in the hanging request's wait, on the same reader.
        innerOk = reader.ReadJson("/pc/index.php?a=fast", inner);
        innerDone = true;
        CWebWait::CancelAll();
    });
    timer.start(50);
    Json::Value outer;
    EXPECT_FALSE(reader.ReadJson("/pc/index.php?a=hang", outer));
    ASSERT_TRUE(innerDone);
    EXPECT_TRUE(innerOk);
    EXPECT_EQ(inner["v"].asInt(), 7);
}

TEST_F(WebWaitTest, CancelledScopeEndsTheTriesAndAsksNothingMore) {
    CHttpJsonReader reader(server.c_str());
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (web.Count("hang") == 1) CWebWait::CancelAll();
    });
    timer.start(20);
    CWebWaitScope scope;
    JsonReaderParam p;
    p.pReader = &reader;
    p.strUrl = "/pc/index.php?a=hang";
    p.SetStandard(7);
    const auto start = Clock::now();
    EXPECT_FALSE(DoHttpJsonReader(&p));
    EXPECT_LT(MsSince(start), 4000);
    EXPECT_TRUE(scope.Cancelled());
    EXPECT_EQ(p.TriesDone(), 1);
    EXPECT_EQ(p.dwLastError, static_cast<uint32_t>(KRNET_ERR_OPERATION_CANCELLED));
    EXPECT_FALSE(p.byFlags & JRP_SUCCEEDED);
    EXPECT_EQ(p.pReader, &reader);

    // Later requests of the cancelled action fail at once, unasked.
    Json::Value value;
    EXPECT_FALSE(reader.ReadJson("/pc/index.php?a=fast", value));
    EXPECT_EQ(KRNetGetLastError(), static_cast<uint32_t>(KRNET_ERR_OPERATION_CANCELLED));
    EXPECT_EQ(web.Count("fast"), 0);
    EXPECT_EQ(web.Count("hang"), 1);
}

TEST_F(WebWaitTest, ResultsComeBackFromTheWorkerAndOtherThreadsFetchThemselves) {
    CHttpJsonReader reader(server.c_str());
    web.SetAction("gbk", [] {
        fakeweb::Reply r = fakeweb::Reply::Json("{\"t\":\"\xd6\xd0\"}");
        r.contentType = "application/json";
        return r;
    }());
    JsonReaderParam p;
    p.pReader = &reader;
    p.strUrl = "/pc/index.php?a=fast";
    p.SetStandard(7);
    EXPECT_TRUE(DoHttpJsonReader(&p));
    EXPECT_EQ(p.jsonValue["v"].asInt(), 7);
    EXPECT_TRUE(p.byFlags & JRP_UTF8);
    EXPECT_EQ(p.TriesDone(), 1);

    bool utf8 = true;
    Json::Value value;
    EXPECT_TRUE(reader.ReadJson("/pc/index.php?a=gbk", value, 0, &utf8));
    EXPECT_FALSE(utf8);
    EXPECT_EQ(value["t"].asString(), "中");
    EXPECT_FALSE(reader.ReadJson("/pc/index.php?a=none", value));
    EXPECT_EQ(reader.LastStatus(), 404);

    // Off the GUI thread the caller's thread fetches, with no wait to join:
    // the GUI thread is blocked in join() meanwhile.
    bool workerOk = false;
    std::thread worker([&] {
        Json::Value v;
        workerOk = !CWebWait::OnGuiThread() && reader.ReadJson("/pc/index.php?a=fast", v) && v["v"].asInt() == 7;
    });
    worker.join();
    EXPECT_TRUE(workerOk);
}

}  // namespace
