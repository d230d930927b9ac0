/*
 * Registers a set of "rig" actions on a FakeWeb, through which a test and the pages it drives talk
 * over plain requests. Pages report their calls and fetch queued commands, while the test reads
 * the calls back, pushes commands, sets button answers for message texts and releases held
 * scripts. The handlers share one state object behind one lock, and the map keys "who/page" keep
 * the command queues of different pages apart.
 */
#include "Rig.h"

#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace fakeweb {

namespace {

std::string JsonText(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// The headers let a page of another origin read the answer and keep browsers from reusing an old
// one, which would break repeated requests such as rigNext.
Reply Open(const std::string& body) {
    Reply r = Reply::Json(body);
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

struct Call {
    std::string who, page, fn, args;
};

// The lock guards every field here; hold it for any access.
struct RigState {
    std::mutex lock;
    std::condition_variable released;
    std::map<std::string, bool> holds;  // key -> released
    std::vector<Call> calls;
    std::map<std::string, std::deque<std::string>> queues;    // "who/page" -> commands
    std::vector<std::pair<std::string, int>> boxAnswers;      // pattern -> button, newest last
};

}  // namespace

void ServeRig(FakeWeb& web, std::function<void(const std::string&)> onCall) {
    // Each handler holds a copy of this pointer, so the state outlives this function.
    auto s = std::make_shared<RigState>();
    web.SetActionHandler("rigCall", [s, onCall](const RecordedRequest& r) {
        Call c{r.Param("who"), r.Param("page"), r.Param("fn"), r.Param("args")};
        if (c.args.empty()) c.args = "[]";
        {
            std::lock_guard<std::mutex> lk(s->lock);
            s->calls.push_back(c);
        }
        // Runs after the lock is dropped, so a slow callback does not hold up the other actions.
        if (onCall) onCall(c.who + " " + c.page + " " + c.fn + " " + c.args);
        return Open("{\"error\":0}");
    });
    web.SetActionHandler("rigCalls", [s](const RecordedRequest& r) {
        const std::string who = r.Param("who"), page = r.Param("page");
        std::string out = "[";
        std::lock_guard<std::mutex> lk(s->lock);
        for (const Call& c : s->calls) {
            // An empty filter matches everything, so a request without who and page lists all
            // calls in order of arrival.
            if ((!who.empty() && c.who != who) || (!page.empty() && c.page != page)) continue;
            if (out.size() > 1) out += ",";
            out += "{\"who\":" + JsonText(c.who) + ",\"page\":" + JsonText(c.page) + ",\"fn\":" + JsonText(c.fn) +
                   ",\"args\":" + c.args + "}";
        }
        return Open(out + "]");
    });
    web.SetActionHandler("rigPush", [s](const RecordedRequest& r) {
        std::lock_guard<std::mutex> lk(s->lock);
        s->queues[r.Param("who") + "/" + r.Param("page")].push_back(r.Param("cmd"));
        return Open("{\"error\":0}");
    });
    // Takes the oldest command off the page's queue, so each one is handed out once. An empty
    // queue gives an empty cmd at once, without waiting.
    web.SetActionHandler("rigNext", [s](const RecordedRequest& r) {
        std::string cmd;
        {
            std::lock_guard<std::mutex> lk(s->lock);
            auto& q = s->queues[r.Param("who") + "/" + r.Param("page")];
            if (!q.empty()) {
                cmd = q.front();
                q.pop_front();
            }
        }
        return Open("{\"cmd\":" + JsonText(cmd) + "}");
    });
    web.SetActionHandler("rigBoxAnswer", [s](const RecordedRequest& r) {
        std::lock_guard<std::mutex> lk(s->lock);
        // A missing or non-numeric button becomes 0. An empty pattern is found in any text, so it
        // acts as a catch-all for the answers set before it.
        s->boxAnswers.emplace_back(r.Param("pattern"), std::atoi(r.Param("button").c_str()));
        return Open("{\"error\":0}");
    });
    // A page's load waits on this script until the test lets it go (at
    // most 20 s), so that a test sees the program while a page still loads.
    web.SetActionHandler("rigHold", [s](const RecordedRequest& r) {
        std::unique_lock<std::mutex> lk(s->lock);
        const std::string key = r.Param("key");
        // The wait gives up the lock, so rigRelease can get in. A key released earlier passes at
        // once and stays released; after a timeout the same script is sent.
        s->released.wait_for(lk, std::chrono::seconds(20), [&] { return s->holds[key]; });
        Reply rep = Open("/* released */");
        rep.contentType = "text/javascript; charset=utf-8";
        return rep;
    });
    web.SetActionHandler("rigRelease", [s](const RecordedRequest& r) {
        {
            std::lock_guard<std::mutex> lk(s->lock);
            s->holds[r.Param("key")] = true;
        }
        // Holds on different keys share this condition, so all must wake and check their own key;
        // waking just one could pick the wrong one.
        s->released.notify_all();
        return Open("{\"error\":0}");
    });
    // Looks for each pattern as a plain substring, and answers button 0 when none fits. With
    // "save" set to 1 and then "save all" to 2, the text "save all?" gives 2 and "save?" gives 1.
    web.SetActionHandler("rigBox", [s](const RecordedRequest& r) {
        const std::string text = r.Param("text");
        int button = 0;
        std::lock_guard<std::mutex> lk(s->lock);
        // The newest pattern that matches wins, so a test can change its mind.
        for (auto it = s->boxAnswers.rbegin(); it != s->boxAnswers.rend(); ++it)
            if (text.find(it->first) != std::string::npos) {
                button = it->second;
                break;
            }
        return Open("{\"button\":" + std::to_string(button) + "}");
    });
}

}  // namespace fakeweb
