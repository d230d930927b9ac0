#pragma once
// The lesson window's own pages (html/stage), each loaded alone into a real
// browser view from a temporary program folder, with an application object
// that records what the page sends and answers the "getPara" questions.

#include <gtest/gtest.h>

#include <QVariant>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "KRTestGui.h"
#include "KrWinApp.h"
#include "WebBrowser2.h"

namespace stagepage {

// One "CB_Common" call: the group and its texts (sub-command first).
struct Common {
    std::string group;
    std::vector<std::string> params;
    bool operator==(const Common& o) const { return group == o.group && params == o.params; }
};
void PrintTo(const Common& c, std::ostream* os);

struct RecordingApp : CKrWinApp {
    void SendTextMessage(const std::string& t, long n) override { sent.emplace_back(t, n); }
    void JsNotify(int a, int b) override { notified.emplace_back(a, b); }
    void JsCommonCall(const std::string& c, const std::vector<std::string>& p, std::string& r) override;

    // Answers by "group/sub-command".
    std::map<std::string, std::string> answers;
    std::vector<Common> common;
    std::vector<std::pair<std::string, long>> sent;
    std::vector<std::pair<int, int>> notified;
};

class StagePageTest : public KRGuiTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Shows html/stage/<page> (a page given with its folder: html/<page>),
    // with `query` after a '?', in a view of the given size and waits for
    // its load.
    bool Load(const std::string& page, int width, int height, const std::string& query = "");
    // Runs `src` in the page and returns its value.
    QVariant Eval(const std::string& src);
    // Calls a page function as the program does (CPageScript); `ok` is
    // whether it ran, the result its return value.
    struct Result {
        bool ok = false;
        QVariant value;
    };
    Result Call(const std::string& name, const std::vector<std::string>& args);
    // Clicks at the middle of the element (or at `dx` from its left edge
    // when dx >= 0) with the mouse.
    void Click(const std::string& id, int dx = -1);
    // The element's box in the view: x, y, width, height.
    std::vector<int> Box(const std::string& id);
    // Waits for `n` calls recorded.
    bool WaitCommon(size_t n);
    // Makes calls the page must refuse: each writes exactly one line,
    // naming its function, into the program's log.
    struct BadCall {
        const char* fn;
        std::vector<std::string> args;
    };
    void ExpectRefused(const std::vector<BadCall>& calls);

    std::string dir;  // the program folder
    std::unique_ptr<RecordingApp> app;
    std::unique_ptr<CWebBrowser2> view;
    int loads = 0;
    std::vector<std::string> appCommands;  // "app:" navigations
};

}  // namespace stagepage
