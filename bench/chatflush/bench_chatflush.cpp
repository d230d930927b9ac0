// Chat lines to the program's own chat page in a real browser engine. Our
// row: a teacher's stage takes N lines of 1 KB through AddChatLine (the
// sanitiser and the queue) while no flush may run, then one FlushChat hands
// them all to the page in one DispMsgVBArray call; timed from the first
// AddChatLine until the page has handled them. Beside it, in the same run
// and on the same page: one page call per line through CPageScript (the
// plain page calls), and a bare runJavaScript of the same rows (the anchor).
// Lines per second, and the delivery time at p50 and p99.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTimer>
#include <QWebEnginePage>
#include <algorithm>
#include <chrono>
#include <list>
#include <string>
#include <vector>

#include "DialogSimplWeb2.h"
#include "KRStageFixture.h"
#include "KRTestWeb.h"
#include "PageScript.h"
#include "StageRules.h"
#include "StagePanel.h"
#include "WebBrowser2.h"

static const bool kWeb = krtest::PrepareWebEngine();

namespace {

using Clock = std::chrono::steady_clock;

// The program's chat window, its page's answers counted.
class CountedChat : public CStagePanel {
public:
    CountedChat(QWidget* parent, const std::string& url)
        : m_real(ProgramStagePanelFactory().NewChatWindow(parent, url)) {}
    QWidget* Widget() override { return m_real->Widget(); }
    void Navigate(const std::string& url) override { m_real->Navigate(url); }
    bool HasDocument() const override { return m_real->HasDocument(); }
    bool Call(const std::string& function, const std::vector<std::string>& args, Done done) override {
        return m_real->Call(function, args, std::move(done));
    }
    bool DispMsgVBArray(std::list<ChatLine*>& lines, Done done) override {
        return m_real->DispMsgVBArray(lines, [this, done = std::move(done)](bool ok) {
            ++flushes;
            if (done) done(ok);
        });
    }
    CPageScript& Script() { return static_cast<CDialogSimplWeb2*>(Widget())->GetPageScript(); }
    QWebEnginePage* Page() { return static_cast<CDialogSimplWeb2*>(Widget())->Browser()->page(); }
    long flushes = 0;

private:
    std::unique_ptr<CStagePanel> m_real;
};

class RealChatFactory : public krtest::RecordingPanelFactory {
public:
    std::unique_ptr<CStagePanel> NewChatWindow(QWidget* parent, const std::string& url) override {
        auto p = std::make_unique<CountedChat>(parent, url);
        chat = p.get();
        chatUrl = url;
        return p;
    }
    CountedChat* chat = nullptr;
};

CDialogStageEdu* g_stage = nullptr;
CountedChat* g_chat = nullptr;

// One line of about 1 KB with markup for the sanitiser to keep and drop.
std::string LineText(long i) {
    std::string t = "第" + std::to_string(i) + "行 <b>粗体</b><script>x()</script><font color=\"red\">红</font> ";
    while (t.size() < 1024) t += "abcdefghij 一二三 ";
    return t.substr(0, 1024);
}

void Wait(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
}

void Report(benchmark::State& state, std::vector<double>& ms) {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return;
    state.counters["p50_ms"] = ms[ms.size() / 2];
    state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    state.counters["lines_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}

double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void SetFlushPeriod(int ms) {
    KRTimingProfile t = KRGetTiming();
    t.stageFlushChatMs = ms;
    KRSetTiming(t);
}

void BM_ChatFlush(benchmark::State& state) {
    const long n = state.range(0);
    std::vector<std::string> texts;
    for (long i = 0; i < n; ++i) texts.push_back(LineText(i));
    const int period = KRGetTiming().stageFlushChatMs;
    std::vector<double> ms, queued;
    for (auto _ : state) {
        // A flush just ran and the next may not come yet: every line queues.
        SetFlushPeriod(1 << 30);
        const long before = g_chat->flushes;
        const auto t0 = Clock::now();
        for (const std::string& t : texts) g_stage->AddChatLine(t, 1001, "Alice", nullptr, 0, 0);
        queued.push_back(MsSince(t0));
        SetFlushPeriod(-1);
        g_stage->FlushChat();
        Wait([&] { return g_chat->flushes > before; });
        ms.push_back(MsSince(t0));
        if (g_stage->QueuedChatLines() != 0 || g_chat->flushes != before + 1) state.SkipWithError("not one flush");
    }
    SetFlushPeriod(period);
    Report(state, ms);
    // Of that, the lines' way into the queue (the sanitiser included).
    std::sort(queued.begin(), queued.end());
    if (!queued.empty()) state.counters["queue_p50_ms"] = queued[queued.size() / 2];
}
BENCHMARK(BM_ChatFlush)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The lines as the stage makes them, for the rows beside ours.
std::list<ChatLine*> Lines(long n) {
    std::list<ChatLine*> out;
    for (long i = 0; i < n; ++i) {
        auto* l = new ChatLine;
        snprintf(l->time, sizeof l->time, "%s", "12:00:00");
        l->kind = 2;
        l->uid = 1001;
        l->name = "老师";
        l->audience = "Alice";
        l->message = SanitizeChatHtml(LineText(i), std::string());
        out.push_back(l);
    }
    return out;
}

void BM_PerLineCalls(benchmark::State& state) {
    const long n = state.range(0);
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        std::list<ChatLine*> lines = Lines(n);
        state.ResumeTiming();
        long answered = 0;
        const auto t0 = Clock::now();
        for (ChatLine* l : lines) {
            std::list<ChatLine*> one{l};
            g_chat->Script().DispMsgVBArray(one, [&](bool, const QVariant&) { ++answered; });
        }
        lines.clear();
        Wait([&] { return answered == n; });
        ms.push_back(MsSince(t0));
    }
    Report(state, ms);
}
BENCHMARK(BM_PerLineCalls)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareRunJavaScript(benchmark::State& state) {
    const long n = state.range(0);
    std::list<ChatLine*> lines = Lines(n);
    // The rows, and the count of rows the page then shows (so that a call
    // that failed is no faster row).
    const QString source = QStringLiteral("dispMsgVBArray(new VBArray(") +
                           QString::fromStdString(ChatRowsJson(lines)) +
                           QStringLiteral(")); document.getElementById('msgs').childElementCount");
    for (ChatLine* l : lines) delete l;
    std::vector<double> ms;
    for (auto _ : state) {
        bool answered = false;
        int rows = 0;
        const auto t0 = Clock::now();
        g_chat->Page()->runJavaScript(source, [&](const QVariant& v) {
            rows = v.toInt();
            answered = true;
        });
        Wait([&] { return answered; });
        ms.push_back(MsSince(t0));
        if (rows < std::min<long>(n, 300)) state.SkipWithError("the page did not take the rows");
    }
    Report(state, ms);
}
BENCHMARK(BM_BareRunJavaScript)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

class ChatFlushBench : public StageTest {};

TEST_F(ChatFlushBench, Run) {
    ASSERT_TRUE(kWeb);
    // The program's own chat page, from the source tree.
    const std::string html = std::string(KR_BENCH_HTML_DIR);
    KRSetHtmlFolder(html);
    RealChatFactory real;
    OpenAs(kTeacher);
    info->AddResourcePage(99, "file://" + html + "/stage/Chat.html");
    info->answers.push_back({"确定要离开本课时", 6});
    stage = std::make_unique<CDialogStageEdu>(nullptr, &real);
    stage->SetLoginMember(&member);
    stage->SetHttpJsonReader(reader.get());
    CDialogStageEdu& s = *stage;
    auto script = Script({{[&] { return real.chat && real.chat->HasDocument(); },
                           [&] { krtest::RecordingPanelFactory::PostChatLoaded(s.GetSafeHwnd()); }},
                          {[&] { return s.StartupDone(); }, [&] {
                               g_stage = &s;
                               g_chat = real.chat;
                               // One flush first, so that the next ones can be held back.
                               const long before = g_chat->flushes;
                               s.AddSystemLine("开始");
                               Wait([&] { return g_chat->flushes > before; });
                               benchmark::RunSpecifiedBenchmarks();
                               g_stage = nullptr;
                               g_chat = nullptr;
                               Close();
                           }}},
                         600000);
    s.DoModal();
    EXPECT_FALSE(timedOut);
    stage.reset();
}

}  // namespace
