// The tools strip: which tools each mask shows, how the program's calls
// change them, and what the buttons and sliders send.

#include <cctype>
#include <iterator>
#include <string>
#include <vector>

#include "StagePageTest.h"

namespace stagepage {
namespace {

using namespace std::chrono_literals;

// The narrowest strip the lesson window makes.
constexpr int kNarrow = 750;
// Bits 10 to 15. kDevicesOff lacks bits 10, 12 and 14 of these; the first test expects the same
// tools for both values, with speaker, mic and camera marked as clicked when those three bits are
// missing.
constexpr unsigned kDevicesOn = 0xFC00;
constexpr unsigned kDevicesOff = 0xA800;  // shown, but muted and no picture

class ToolsPageTest : public StagePageTest {
protected:
    // The assertion is fatal, so a page that fails to load ends the test here and its body doesn't
    // run.
    void SetUp() override {
        StagePageTest::SetUp();
        ASSERT_TRUE(Load("Tools.html", kNarrow, 38));
    }
    // The mask goes in as decimal text behind "4095;", both in one argument. 0xFFFFFFFF becomes
    // "4095;4294967295", the same text the step table further down passes by hand.
    void Init(unsigned mask) { Call("initToolsShow", {"4095;" + std::to_string(mask)}); }
    // The shown tools in order: id, "*" clicked, "-" disabled, "=" a
    // slider's position.
    std::string Strip() {
        // The marks are added in a fixed order, clicked, disabled, then value, and expected
        // strings must follow it: a disabled slider at 1 reads "position-=1". Hidden tools are
        // left out, so an empty strip gives "".
        return Eval(R"JS((function () {
            var out = [], kids = document.getElementById('strip').children;
            for (var i = 0; i < kids.length; i++) {
              var e = kids[i];
              if (e.hidden) continue;
              var s = e.id + (e.classList.contains('clicked') ? '*' : '') + (e.disabled ? '-' : '');
              if (e.type === 'range') s += '=' + e.value;
              out.push(s);
            }
            return out.join(' ');
          })())JS")
            .toString()
            .toStdString();
    }
    // Finds a tool by its id at the start of a token. The next character must not be a letter, or
    // "speaker" would also match "speakerLevel=6"; "speaker*" and "speaker-" still match. A hidden
    // tool has no token and gives "".
    std::string Token(const std::string& id) {
        for (const std::string strip = Strip(); const auto& t : Split(strip))
            if (t.rfind(id, 0) == 0 && (t.size() == id.size() || !isalpha(static_cast<unsigned char>(t[id.size()]))))
                return t;
        return "";
    }
    // Cuts at single spaces: "ask mic" gives "ask" and "mic". An empty string gives no tokens, so
    // Token finds nothing on an empty strip.
    static std::vector<std::string> Split(const std::string& s) {
        std::vector<std::string> out;
        size_t at = 0;
        while (at < s.size()) {
            const size_t end = s.find(' ', at);
            out.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return out;
    }
};

TEST_F(ToolsPageTest, EachMaskOfTheProgramShowsItsToolsSideBySide) {
    const std::string devices = "signal speaker speakerLevel=6 mic micLevel=6 camera settings";
    // The rows run one after another on the same page, so each mask must also undo what the row
    // before left. 261168 is 0x3FC30, the same mask as 0x30030 | kDevicesOn: the third row expects
    // the first row's strip again, without the marks the second row set.
    const struct {
        unsigned mask;
        std::string shown;
    } cases[] = {
        // The example of the program: outside class, own picture on.
        {261168, "localplay merge " + devices},
        {0x30003 | kDevicesOff, "record signal speaker* speakerLevel=6 mic* micLevel=6 camera* settings"},
        {0x30030 | kDevicesOn, "localplay merge " + devices},
        {0xF30030 | kDevicesOn, "localplay merge cut " + devices},
        {0x300E0 | kDevicesOn, "localplay play position=1 time " + devices},
        {0xF300E0 | kDevicesOn, "localplay cut play position=1 time " + devices},
        {0x300E4 | kDevicesOn, "ask localplay play position=1 time " + devices},
        {0x3000C | kDevicesOn, "ask localplay " + devices},
        {0x303F0 | kDevicesOn, "localplay merge play position=1 time " + devices},
        // Bits no tool has.
        {0x80000302u, ""},
    };
    for (const auto& c : cases) {
        Init(c.mask);
        EXPECT_EQ(Strip(), c.shown) << std::hex << c.mask;
        // On the narrowest strip no two shown tools overlap and all fit.
        EXPECT_EQ(Eval(R"JS((function () {
            var r = [], kids = document.getElementById('strip').children;
            for (var i = 0; i < kids.length; i++)
              if (!kids[i].hidden) r.push([kids[i].id, kids[i].getBoundingClientRect()]);
            for (var a = 0; a < r.length; a++) {
              if (r[a][1].left < 0 || r[a][1].right > innerWidth) return r[a][0] + ' outside';
              for (var b = a + 1; b < r.length; b++)
                if (r[a][1].right > r[b][1].left && r[b][1].right > r[a][1].left) return r[a][0] + '/' + r[b][0];
            }
            return 'ok';
          })())JS")
                      .toString()
                      .toStdString(),
                  "ok")
            << std::hex << c.mask;
    }
}

TEST_F(ToolsPageTest, TheProgramsCallsMarkTheTools) {
    Init(0xFFFFFFFFu);
    // The steps build on each other and can't be reordered: "localplay-" after the new masks comes
    // from the second step. The position slider runs from 1 at the start through 11 at 30 of 60 to
    // 20 at the end. SetSlider takes the speaker level first and the mic level second, with 0, 50
    // and 100 giving 1, 7 and 12.
    const struct {
        const char* fn;
        std::vector<std::string> args;
        const char* id;
        const char* token;  // "" when hidden
    } steps[] = {
        {"doCall", {"record", "clicked"}, "record", "record*"},
        {"doCall", {"local_file_play", "disable"}, "localplay", "localplay-"},
        {"doCall", {"play_button", "clicked"}, "play", "play*"},
        {"doCall", {"speaker", "clicked"}, "speaker", "speaker*"},
        {"doCall", {"mic", "clicked"}, "mic", "mic*"},
        {"doCall", {"camera", "clicked"}, "camera", "camera*"},
        {"doCall", {"camera", "normal"}, "camera", "camera"},
        {"doCall", {"playSlider", "30", "60", "0"}, "position", "position=11"},
        {"doCall", {"playSlider", "60", "60", "0"}, "position", "position=20"},
        {"doCall", {"playSlider", "0", "3725", "0"}, "position", "position=1"},
        {"doShowStaus", {"cut", "clicked"}, "cut", "cut*"},
        {"doShowStaus", {"ask", "disable"}, "ask", "ask-"},
        {"doPlaySliderStatus", {"disable"}, "position", "position-=1"},
        {"SetSlider", {"100", "0"}, "speakerLevel", "speakerLevel=12"},
        {"SetSlider", {"50", "0"}, "micLevel", "micLevel=1"},
        {"SetSlider", {"50", "100"}, "speakerLevel", "speakerLevel=7"},
        {"doShowStaus", {"ask", "none"}, "ask", ""},
        // A new mask sets record, pause and cut back; the program marks what
        // differs. The local play button and the ask button keep their state.
        {"initToolsShow", {"4095;4294967295"}, "record", "record"},
        {"initToolsShow", {"4095;4294967295"}, "play", "play"},
        {"initToolsShow", {"4095;4294967295"}, "cut", "cut"},
        {"initToolsShow", {"4095;4294967295"}, "localplay", "localplay-"},
        {"initToolsShow", {"4095;4294967295"}, "ask", ""},
        {"doShowStaus", {"ask", "normal"}, "ask", "ask"},
    };
    // Each step looks only at the tool it names; a side effect on another tool shows up only if a
    // later step names that one.
    for (const auto& s : steps) {
        Call(s.fn, s.args);
        EXPECT_EQ(Token(s.id), s.token) << s.fn << " " << s.args[0];
    }
    // 3725 seconds are 1 hour, 2 minutes and 5 seconds, from the last playSlider step. The hour
    // appears only in the part that needs it, and the text has outlived the new masks sent since.
    EXPECT_EQ(Eval("document.getElementById('time').textContent").toString().toStdString(), "00:00/1:02:05");
    Call("doCall", {"record", "clicked"});
    EXPECT_EQ(Eval("document.getElementById('record').textContent").toString().toStdString(), "录制中");
    // Five bars first, then none, so the test sees bars being turned off as well as on.
    Call("doSignalStrength", {"5"});
    EXPECT_EQ(Eval("document.querySelectorAll('#signal i.on').length").toInt(), 5);
    Call("doSignalStrength", {"0"});
    EXPECT_EQ(Eval("document.querySelectorAll('#signal i.on').length").toInt(), 0);
}

TEST_F(ToolsPageTest, BadCallsLeaveTheStripAndWriteOneLogLine) {
    Init(0x30003 | kDevicesOn);
    // The snapshot holds marks, disabled states and slider values, so a call that is refused after
    // it has already changed one of them is caught by the comparison at the end.
    const std::string before = Strip();
    // The rows cover missing and extra arguments, unknown words, text where a number belongs and
    // numbers out of range. "none" is refused for cut although the test above uses it to hide ask.
    ExpectRefused({
        {"initToolsShow", {}},
        {"initToolsShow", {"4095"}},
        {"initToolsShow", {"4095;x"}},
        {"initToolsShow", {"4095;15", "1"}},
        {"doCall", {"record"}},
        {"doCall", {"record", "pressed"}},
        {"doCall", {"nosuch", "clicked"}},
        {"doCall", {"playSlider", "ten", "60", "0"}},
        {"doCall", {"playSlider", "10", "60"}},
        {"doShowStaus", {"cut", "none"}},
        {"doPlaySliderStatus", {}},
        {"SetSlider", {"5"}},
        {"SetSlider", {"5", "-1"}},
        {"doSignalStrength", {"8"}},
    });
    EXPECT_EQ(Strip(), before);
}

TEST_F(ToolsPageTest, ButtonsAndSlidersSendWhatTheProgramReads) {
    // With every bit set the strip holds more tools at once than any row of the first test, so the
    // page is loaded again at 950 instead of kNarrow.
    ASSERT_TRUE(Load("Tools.html", 950, 38));
    Init(0xFFFFFFFFu);
    // A slider row must change the slider's value, since an unmoved slider sends nothing and the
    // wait would fail. The levels start at 6, so 12 and then 1 are both changes.
    const struct {
        const char* id;
        int dx;  // -1: the middle
        std::vector<std::string> params;
    } clicks[] = {
        {"record", -1, {"TB_Record"}},
        {"ask", -1, {"TB_Ask"}},
        {"localplay", -1, {"TB_LocalFilePlay"}},
        {"merge", -1, {"TB_Merge"}},
        {"cut", -1, {"TB_Cut"}},
        {"play", -1, {"TB_Play"}},
        {"speaker", -1, {"TB_Speaker"}},
        {"mic", -1, {"TB_Mic"}},
        {"camera", -1, {"TB_Camera"}},
        {"settings", -1, {"TB_Set"}},
        // A slider sends when it moves: to the far end, then back.
        {"position", 83, {"TS_Play", "20"}},
        {"position", 0, {"TS_Play", "1"}},
        {"speakerLevel", 49, {"TS_Speaker", "12"}},
        {"speakerLevel", 0, {"TS_Speaker", "1"}},
        {"micLevel", 49, {"TS_Mic", "12"}},
    };
    for (const auto& c : clicks) {
        // Waits for one message more than before the click, then compares the newest one.
        const size_t before = app->common.size();
        Click(c.id, c.dx);
        ASSERT_TRUE(WaitCommon(before + 1)) << c.id;
        EXPECT_EQ(app->common.back(), (Common{"Tools", c.params})) << c.id;
    }
    // Comparing only the newest message would miss a click that sends twice; the total shows that
    // each click sent exactly one.
    EXPECT_EQ(app->common.size(), std::size(clicks));
    // A disabled button sends nothing.
    Call("doCall", {"record", "disable"});
    // Silence can't be waited for, so a click on settings follows as a marker. Once its message
    // has arrived and the total has grown by just one, the click on the disabled button is known
    // to have sent nothing.
    Click("record");
    Click("settings");
    ASSERT_TRUE(WaitCommon(std::size(clicks) + 1));
    EXPECT_EQ(app->common.back(), (Common{"Tools", {"TB_Set"}}));
    EXPECT_EQ(app->common.size(), std::size(clicks) + 1);
}

}  // namespace
}  // namespace stagepage
