// The stage's event benchmark's burst as a test: a worker thread posts the
// whole burst as the terminal's callback object does, and a student's stage
// handles every event of it, in order. Under the asan preset LeakSanitizer
// checks the run at its end: every record of the burst is freed.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <thread>

#include "KRStageBurst.h"
#include "KRStageFixture.h"

namespace {

class StageBurstTest : public StageTest {};

TEST_F(StageBurstTest, EveryEventOfTheBurstIsHandled) {
    OpenAs(kStudent);
    info->answers.push_back({"确定要离开本课时", 1});
    RunStarted(
        [&](CDialogStageEdu&) {
            const size_t before = events.size();
            std::thread worker([&] {
                for (long i = 0; i < kStageBurst; ++i) PostStageBurstEvent(*term, i);
            });
            const auto lines = [&] {
                long n = 0;
                for (size_t i = before; i < events.size(); ++i) n += events[i].rfind("chat:", 0) == 0;
                return n;
            };
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (lines() < kStageBurst && std::chrono::steady_clock::now() < end)
                QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
            worker.join();
            ASSERT_EQ(lines(), kStageBurst);
            // The last of each kind, in the order posted.
            std::string lock, speak, ask;
            for (size_t i = before; i < events.size(); ++i) {
                const std::string& e = events[i];
                if (e.find("RoomID:88") != std::string::npos) lock = e;
                if (e.find("说话状态") != std::string::npos) speak = e;
                if (e.find("提问") != std::string::npos) ask = e;
            }
            EXPECT_EQ(lock, "chat:课堂(RoomID:88)已锁定.");  // 597 & 4
            EXPECT_EQ(speak, "chat:嘉宾说话状态改变,UID=2001, Status=0.");  // 598 & 1
            EXPECT_EQ(ask, "chat:现在允许提问啦.");  // 599 & 1
        },
        120000);
}

}  // namespace
