// The updater's decisions without a window: command line, URL, version
// list, comparison, script lines and the confined file operations.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ConfinedFolder.h"
#include "UpdateLogic.h"
#include "UpdateTestKit.h"

using namespace krupdate;

namespace {

struct ArgCase {
    std::vector<std::string> tokens;
    bool ok;
    std::string app, url, link, param;
    bool quiet, force;
    std::string suffix;
};

TEST(UpdaterArgs, Table) {
    const std::string u = "http://h/upd";
    const ArgCase cases[] = {
        {{"Tavren", u, "/quiet", "/force:vnEduStage", "/param", "a", "b"}, true, "Tavren", u, "", "a b", true, true,
         "vnEduStage"},
        {{"Tavren", u, "/force"}, true, "Tavren", u, "", "", false, true, ""},
        {{"Tavren", u, "/force:"}, true, "Tavren", u, "", "", false, true, ""},
        {{"Tavren", u, "/forceXY"}, true, "Tavren", u, "", "", false, true, "Y"},
        {{"Tavren", u, "/FORCE:s"}, true, "Tavren", u, "", "", false, true, "s"},
        {{"Tavren", u, "/QUIET"}, true, "Tavren", u, "", "", true, false, ""},
        // A longer word is no switch: it stays as the download link.
        {{"Tavren", u, "/quietX"}, true, "Tavren", u, "/quietX", "", false, false, ""},
        {{"Tavren", u, "http://link", "/param"}, true, "Tavren", u, "http://link", "", false, false, ""},
        // Behind "/param" everything is text handed back.
        {{"Tavren", u, "/param", "/force", "/quiet", "x"}, true, "Tavren", u, "", "/force /quiet x", false, false,
         ""},
        {{"Tavren"}, false, "", "", "", "", false, false, ""},
        {{}, false, "", "", "", "", false, false, ""},
        {{"Tavren", "/quiet"}, false, "", "", "", "", false, false, ""},
    };
    for (const ArgCase& c : cases) {
        std::string all;
        for (const auto& t : c.tokens) all += t + " ";
        SCOPED_TRACE(all);
        UpdaterArgs a;
        ASSERT_EQ(ParseUpdaterArgs(c.tokens, a), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(a.appExe, c.app);
        EXPECT_EQ(a.url, c.url);
        EXPECT_EQ(a.downloadLink, c.link);
        EXPECT_EQ(a.param, c.param);
        EXPECT_EQ(a.quiet, c.quiet);
        EXPECT_EQ(a.force, c.force);
        EXPECT_EQ(a.eventSuffix, c.suffix);
    }
    UpdaterArgs a;
    ASSERT_TRUE(ParseUpdaterArgs({"Tavren", u, "/param", "x y", "/force"}, a));
    EXPECT_EQ(a.paramTokens, (std::vector<std::string>{"x y", "/force"}));
}

TEST(UpdaterArgs, UrlSplit) {
    struct {
        const char* url;
        const char* base;
        const char* name;
    } cases[] = {
        {"http://h:1/upd", "http://h:1/upd/", "version.ini"},
        {"http://h:1/upd/", "http://h:1/upd/", "version.ini"},
        {"http://h:1/upd/list.txt", "http://h:1/upd/", "list.txt"},
        {"https://h.example.com", "https://h.example.com/", "version.ini"},
        {"h/upd", "h/upd/", "version.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::string base, name = "version.ini";
        SplitUpdateUrl(c.url, base, name);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(name, c.name);
    }
}

TEST(VersionList, ServerCopy) {
    const std::string text =
        "early=5\r\n"
        "[Version:2.1.0.5]\r\n"
        "Tavren=1005\r\n"
        "\r\n"
        "no equals sign\r\n"
        "[Other]\r\n"
        "lib/a=b.so=7 notCheckExist\r\n"
        "big=268435461\r\n"
        "neg=-1\r\n"
        "words=abc\r\n"
        "Tavren=1006\n"
        "[Script1]\n"
        "del old.txt=3\n";
    std::vector<std::shared_ptr<UpdateEntry>> e;
    std::string version;
    ParseServerList(text, e, version);
    EXPECT_EQ(version, "2.1.0.5");
    ASSERT_EQ(e.size(), 8u);
    struct {
        const char* name;
        uint32_t version;
        bool script, check;
    } want[] = {
        {"early", 5, true, true},          {"Tavren", 1005, false, true},
        {"lib/a=b.so", 7, false, false},   {"big", 5, false, true},  // 0x10000005 in 28 bits
        {"neg", 0x0FFFFFFF, false, true}, {"words", 0, false, true},
        {"Tavren", 1006, false, true},     {"del old.txt", 3, true, true},
    };
    for (size_t i = 0; i < e.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(e[i]->name, want[i].name);
        EXPECT_EQ(e[i]->version, want[i].version);
        EXPECT_EQ(e[i]->bScript, want[i].script);
        EXPECT_EQ(e[i]->bCheckExist, want[i].check);
        EXPECT_FALSE(e[i]->bPlanned);
    }
    // Only "[Version" before the last ':' carries a version.
    ParseServerList("[VERSION:3.0]\n", e, version);
    EXPECT_EQ(version, "3.0");
    ParseServerList("[Versions:3.0]\n", e, version);
    EXPECT_EQ(version, "");
}

TEST(VersionList, LocalCopyAndCaption) {
    std::map<std::string, uint32_t> t;
    std::string header;
    ParseLocalList("[Version:1.1.12.3]\na=1\nb=268435461\na=2\n[Script]\ndel x=4\n", t, header);
    EXPECT_EQ(header, "1.1.12.3");
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t["a"], 2u);
    EXPECT_EQ(t["b"], 5u);  // masked like the server side
    EXPECT_EQ(t["del x"], 4u);
    EXPECT_EQ(VersionCaption("1.1.12.3"), "V1.1.12.3");
    EXPECT_EQ(VersionCaption("2.1"), "V2.1.0.0");
    EXPECT_EQ(VersionCaption(""), "V0.0.0.0");
}

TEST(VersionList, PlanUpdate) {
    std::vector<std::shared_ptr<UpdateEntry>> server;
    std::string v;
    ParseServerList(
        "[Version:2]\n"
        "Same=1005\n"        // equal, present
        "Missing=1005\n"     // equal, absent
        "NoCheck=1005 notCheckExist\n"
        "Higher=1006\n"
        "Lower=1004\n"
        "Masked=268436461\n"  // 0x10000000 + 1005 against a local 1005 | 0x10000000
        "New=1\n"
        "Twice=1\n"
        "Twice=2\n"
        "[Script]\n"
        "del a=1\n"
        "del b=2\n",
        server, v);
    const std::map<std::string, uint32_t> local{{"Same", 1005},   {"Missing", 1005}, {"NoCheck", 1005},
                                                {"Higher", 1005}, {"Lower", 1005},   {"Masked", 1005},
                                                {"Twice", 1},     {"del a", 1}};
    auto planned = PlanUpdate(server, local, [](const std::string& n) { return n != "Missing" && n != "NoCheck"; });
    std::vector<std::string> names;
    for (const auto& e : planned) names.push_back(e->name);
    EXPECT_EQ(names, (std::vector<std::string>{"Missing", "Higher", "Lower", "New", "Twice", "del b"}));
    EXPECT_TRUE(server[1]->bPlanned);
    EXPECT_FALSE(server[0]->bPlanned);
    EXPECT_EQ(planned[0].get(), server[1].get());  // the same records

    // The first entry may name the main program only as a plain file name.
    EXPECT_EQ(ServerAppExe(server), "Same");
    ParseServerList("[Version:2]\nbin/Tavren=1\n", server, v);
    EXPECT_EQ(ServerAppExe(server), "");
    ParseServerList("del x=1\n[Version:2]\nTavren=1\n", server, v);
    EXPECT_EQ(ServerAppExe(server), "");
}

TEST(ScriptLines, ParseAndConfine) {
    struct {
        const char* line;
        bool ok;
        ScriptLine::Kind kind;
        const char* a;
        const char* b;
        bool refused;
    } cases[] = {
        {"del old.txt", true, ScriptLine::kDel, "old.txt", "", false},
        {"DEL  two blanks.txt", true, ScriptLine::kDel, "blanks.txt", "", false},
        {"del sub\\x.dll", true, ScriptLine::kDel, "sub/x.dll", "", false},
        {"ReName my file.txt new.txt", true, ScriptLine::kRename, "my file.txt", "new.txt", false},
        {"rename   a.txt    b.txt", true, ScriptLine::kRename, "a.txt", "b.txt", false},
        {"del", false, ScriptLine::kNone, "", "", false},
        {"renameonly", false, ScriptLine::kNone, "", "", false},
        {"copy a b", false, ScriptLine::kNone, "", "", false},
        {"del ../outside", false, ScriptLine::kNone, "", "", true},
        {"del /etc/passwd", false, ScriptLine::kNone, "", "", true},
        {"del \\etc\\passwd", false, ScriptLine::kNone, "", "", true},
        {"rename a.txt ..\\b.txt", false, ScriptLine::kNone, "", "", true},
        {"rename a//b c", false, ScriptLine::kNone, "", "", true},
        {"del a/./b", false, ScriptLine::kNone, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ScriptLine s;
        EXPECT_EQ(ParseScriptLine(c.line, s), c.ok);
        EXPECT_EQ(s.refused, c.refused);
        if (!c.ok) continue;
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_EQ(s.oldName, c.a);
        EXPECT_EQ(s.newName, c.b);
    }
    std::string out;
    EXPECT_FALSE(ConfineName(std::string("a\0b", 3), out));
    EXPECT_FALSE(ConfineName("", out));
    EXPECT_TRUE(ConfineName("lib\\x\\y.so", out));
    EXPECT_EQ(out, "lib/x/y.so");
}

TEST(UpdaterArgs, RestartArguments) {
    EXPECT_EQ(RestartArgs(false, {}), std::vector<std::string>{});
    EXPECT_EQ(RestartArgs(true, {}), (std::vector<std::string>{"rename", "KRUpdate_upg", "KRUpdate"}));
    EXPECT_EQ(RestartArgs(true, {"quorveltavren:user=a;ec=1", "x"}),
              (std::vector<std::string>{"rename", "KRUpdate_upg", "KRUpdate", "quorveltavren:user=a;ec=1", "x",
                                        "/updated"}));
}

class ConfinedFolderTest : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/kr_upd_folder_XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        root = t;
        ASSERT_EQ(mkdir((root + "/prog").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root + "/prog/_upd").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root + "/outside").c_str(), 0700), 0);
        Write(root + "/outside/keep.txt", "keep");
    }
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }
    static void Write(const std::string& p, const std::string& s) { updtest::WriteFile(p, s); }
    static std::string Read(const std::string& p) { return updtest::ReadFile(p); }
    static int Mode(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    std::string root;
};

TEST_F(ConfinedFolderTest, LinksOutAreNotFollowed) {
    const std::string prog = root + "/prog";
    ASSERT_EQ(symlink((root + "/outside").c_str(), (prog + "/link").c_str()), 0);
    Write(prog + "/_upd/keep.txt", "new");
    ConfinedFolder folder(prog);
    ConfinedFolder work(prog + "/_upd");
    EXPECT_FALSE(folder.Unlink("link/keep.txt"));
    EXPECT_TRUE(folder.LastRefused());
    EXPECT_FALSE(folder.Unlink("missing.txt"));
    EXPECT_FALSE(folder.LastRefused());
    EXPECT_FALSE(folder.Rename("link/keep.txt", "got.txt"));
    EXPECT_FALSE(folder.IsFile("link/keep.txt"));
    EXPECT_FALSE(folder.InstallFrom(work, "keep.txt", "link/keep.txt"));
    EXPECT_FALSE(folder.Unlink("../outside/keep.txt"));
    EXPECT_EQ(Read(root + "/outside/keep.txt"), "keep");
    // The link itself lies inside and may go.
    EXPECT_TRUE(folder.Unlink("link"));
    EXPECT_EQ(Read(root + "/outside/keep.txt"), "keep");
}

TEST_F(ConfinedFolderTest, InstallKeepsOrGivesExecBits) {
    const std::string prog = root + "/prog";
    ConfinedFolder folder(prog);
    ConfinedFolder work(prog + "/_upd");
    Write(prog + "/tool", "old");
    ASSERT_EQ(chmod((prog + "/tool").c_str(), 0750), 0);
    const struct {
        const char* name;
        std::string body;
        int mode;
    } cases[] = {
        {"tool", "new", 0750},  // the replaced file's mode
        {"elf", std::string("\x7f" "ELF\x02\x01", 6), 0755},
        {"sub/dir/run.sh", "#!/bin/sh\n", 0755},
        {"data.txt", "text", 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(work.MakeParents(c.name));
        Write(prog + "/_upd/" + c.name, c.body);
        ASSERT_TRUE(folder.InstallFrom(work, c.name, c.name));
        EXPECT_EQ(Read(prog + "/" + c.name), c.body);
        EXPECT_EQ(Mode(prog + "/" + c.name), c.mode);
        EXPECT_FALSE(work.IsFile(c.name));
    }
    // A missing source leaves the target as it was.
    EXPECT_FALSE(folder.InstallFrom(work, "tool", "tool"));
    EXPECT_EQ(Read(prog + "/tool"), "new");
}

TEST_F(ConfinedFolderTest, ReaderSeesOldOrNewWhole) {
    const std::string prog = root + "/prog";
    const std::string oldBody(1 << 20, 'o'), newBody(1 << 20, 'n');
    Write(prog + "/big.dat", oldBody);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, reads{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string s = Read(prog + "/big.dat");
            if (s != oldBody && s != newBody) ++mixed;
            ++reads;
        }
    });
    ConfinedFolder folder(prog);
    ConfinedFolder work(prog + "/_upd");
    for (int i = 0; i < 20; ++i) {
        Write(prog + "/_upd/big.dat", i % 2 ? oldBody : newBody);
        ASSERT_TRUE(folder.InstallFrom(work, "big.dat", "big.dat"));
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
