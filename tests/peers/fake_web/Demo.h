#pragma once
// A demo school for the fake web service: accounts with passwords, live and
// recorded lessons, and the pages of the room choice, read from a folder
// (tools/demo) so that `scripts/run.sh` can open a working room without a
// real web service.
//
// The folder holds school.json (accounts, lessons, servers), pages/ (served
// below /demo) and fixtures/ (other actions' replies). "{{base}}" in a served
// page or fixture stands for the service's own "http://127.0.0.1:PORT".

#include <cstdint>
#include <string>
#include <vector>

#include "FakeWeb.h"

namespace fakeweb {

struct DemoAccount {
    std::string email;
    std::string password;  // plain: the service compares the digest the client sends
    uint32_t id = 0;
    std::string nickname;
    std::string sex;
};

struct DemoLesson {
    uint32_t cid = 0;
    uint32_t lid = 0;
    std::string course;
    std::string title;
    uint32_t teacher = 0;
    bool recorded = false;
    std::string path;  // the recorded lesson's file
    int state = 1;     // a live lesson's state at the start: 0 not begun, 1 trial, 2 in class
    std::vector<uint32_t> students;
};

struct DemoSchool {
    std::string name;
    std::vector<DemoAccount> accounts;
    std::vector<DemoLesson> lessons;
    std::string domainServer;  // what getServerConfig names
    uint32_t domainId = 1;     // the server configuration's id: the message server's domain
    std::string ftpServer;

    const DemoAccount* Account(const std::string& email) const;
    const DemoAccount* AccountById(uint32_t id) const;
    const DemoLesson* LiveLesson(uint32_t cid) const;
    const DemoLesson* RecordedLesson(uint32_t lid) const;
};

// Reads school.json of `dir`; false with `error` set when it cannot.
bool LoadDemoSchool(const std::string& dir, DemoSchool* school, std::string* error);

// The lower-case hex MD5 of `text`, as the client sends passwords.
std::string DemoDigest(const std::string& text);

// Serves the school on `web`: log-in, the lesson actions (a teacher's
// "lessonState" changes the lesson's state with its real start and end,
// "lessonManager" VupStart/VupEnd records the uploaded lesson video, which
// "getLessonEduPath" then names), the pages below
// /demo and the folder's fixtures, with "{{base}}" replaced by `base`.
void ServeDemoSchool(FakeWeb& web, const std::string& dir, const DemoSchool& school, const std::string& base);

}  // namespace fakeweb
