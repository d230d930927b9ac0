// The update dialog against the fake web service as update server, on the
// offscreen platform, driven by button presses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTreeWidget>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FakeWeb.h"
#include "KRTestCA.h"
#include "KRTestChild.h"
#include "KRTestGui.h"
#include "UpdateDialog.h"
#include "UpdateTestKit.h"
#include "UpdaterApp.h"

using namespace krupdate;
using namespace updtest;

namespace {

// Drives the update dialog from the version check to the restart data, with signed lists and files
// served over TLS. A test puts files into the server folder, then the list, whose digests are
// taken from those files, and makes a dialog on the program folder. InitDialog runs the check and
// fills the rows, Finish moves through the pages and starts the transfers, and the outcome is read
// from control texts, the program folder and the server's requests. This local list is the
// yardstick: a server entry is due when its number is higher, when it is not listed here, or when
// its file is missing from the program folder.
const char* const kLocalList = "[Version:1.0.0.1]\r\nTavren=1\r\nlib\\b.so=1\r\n";

// Dialogs are locals of the test bodies, so they are gone before TearDown stops the server and
// deletes the folders they work in.
class UpdateDialogTest : public KRGuiTest {
protected:
    void SetUp() override {
        KRGuiTest::SetUp();
        prog = MakeTempDir("upd_prog");
        srv = MakeTempDir("upd_srv");
        runtime = MakeTempDir("upd_run");
        ASSERT_FALSE(prog.empty() || srv.empty() || runtime.empty());
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // Updates come over https only, signed with the test key.
        ASSERT_EQ(mkdir((runtime + "/ca").c_str(), 0700), 0);
        // Has to come before AddTlsListener, which takes the server certificate and key made here.
        ASSERT_TRUE(ca.Make(runtime + "/ca"));
        setenv("TAVREN_CA_FILE", ca.caFile.c_str(), 1);
        web.ServeFiles("/upd", srv);
        web.SignServedFiles("/upd", kTestSeedHex);
        // The port is known at run time alone, which is why Url() puts the address together
        // afresh.
        port = web.AddTlsListener(ca.serverCert, ca.serverKey);
        ASSERT_GT(port, 0);
        // The public half of the seed given to SignServedFiles. Without this file the check does
        // not start, as the "no key in the program folder" case shows.
        WriteFile(prog + "/KRUpdate.pub", std::string(kTestPublicHex) + "\n");
        WriteFile(prog + "/version.ini", kLocalList);
        // Tavren exists here but lib/b.so does not, although the local list names both. A test
        // that wants lib/b.so to count as up to date must write it first.
        WriteFile(prog + "/Tavren", "old main");
        WriteFile(srv + "/verLog.txt", "line one\r\nline two\r\n");
    }
    void TearDown() override {
        web.Stop();
        unsetenv("TAVREN_CA_FILE");
        RemoveTree(prog);
        RemoveTree(srv);
        RemoveTree(runtime);
    }

    std::string Url() const { return "https://127.0.0.1:" + std::to_string(port) + "/upd"; }
    // The server's version list, each file line with the digest of its file
    // (written before) or of the body given.
    void WriteListAs(const std::string& name, const std::string& list,
                     const std::map<std::string, std::string>& bodies = {}) {
        // Digests are worked out at this moment, so a server file changed later no longer matches
        // its line. An entry in bodies wins over the file in srv, which lets a test list a file
        // that is not served or give a wrong digest.
        WriteFile(srv + "/" + name, WithDigests(list, srv, bodies));
    }
    void WriteList(const std::string& list, const std::map<std::string, std::string>& bodies = {}) {
        WriteListAs("version.ini", list, bodies);
    }
    // With force set, InitDialog does not ask whether to start. A test that passes false needs a
    // ModalWatcher in place to answer that question.
    UpdaterArgs Args(bool force = true, std::vector<std::string> param = {}) const {
        UpdaterArgs a;
        a.appExe = "Tavren";
        a.url = Url();
        a.force = force;
        a.paramTokens = param;
        // Joins the tokens with single spaces, so {"a", "b"} becomes "a b", with no space in front
        // of the first.
        for (const auto& t : param) a.param += (a.param.empty() ? "" : " ") + t;
        return a;
    }
    std::unique_ptr<UpdateDialog> Make(const UpdaterArgs& a) {
        auto d = std::make_unique<UpdateDialog>(a, prog);
        // Generous enough for a local server. CheckResults lowers it again to provoke a timeout.
        d->SetWaitLimit(5000);
        return d;
    }
    static QString Text(UpdateDialog& d, int id) { return d.ControlText(id); }
    static QString U(const char* s) { return QString::fromUtf8(s); }
    // Through both pages and the start; true when the dialog reached its end
    // ("完成" or "退出").
    static bool RunToEnd(UpdateDialog& d) {
        // The first press turns from page 0 to page 1, the second starts the update.
        d.Finish();
        d.Finish();
        // Waits for either ending, so true does not mean success: a failed update ends with "退出"
        // and returns true as well. Callers must look at the status or the button text to know
        // which it was.
        return krtest::WaitFor(
            [&] { return Text(d, IDC_NEXT) == U("完成") || Text(d, IDC_CLOSE) == U("退出"); },
            std::chrono::seconds(20));
    }
    // Column 0 holds the entry's name, column 1 its state, in the order of the rows.
    std::vector<std::string> RowTexts(UpdateDialog& d, int column) {
        std::vector<std::string> out;
        for (int i = 0; i < d.List()->topLevelItemCount(); ++i)
            out.push_back(d.List()->topLevelItem(i)->text(column).toStdString());
        return out;
    }

    KRTestCA ca;
    fakeweb::FakeWeb web;
    int port = 0;
    std::string prog, srv, runtime;
};

TEST_F(UpdateDialogTest, CheckResults) {
    // The explicit length of 10 keeps the two NUL bytes behind the eight characters of "Tavren=2".
    // Built from the literal alone, the string would end at the first NUL and be an ordinary list.
    WriteFile(srv + "/bad.ini", std::string("Tavren=2\0\0", 10));
    WriteFile(srv + "/slow.ini", "Tavren=2\n");
    fakeweb::Reply slow;
    slow.body = "Tavren=2\n";
    slow.contentType = "text/plain";
    // Far beyond the limit of 400 set in the loop, so the reply comes too late even on a fast
    // machine.
    slow.delayMs = 1500;
    web.SetPath("/upd/slow.ini", slow);
    WriteListAs("two.ini", "[Version:2.0]\nTavren=2\nlib\\b.so=1\nnew.txt=1\n",
              {{"Tavren", "t"}, {"lib\\b.so", "b"}, {"new.txt", "n"}});
    WriteFile(prog + "/two.ini", kLocalList);  // the local copy takes the same name
    const struct {
        std::string url;
        int result;
    } cases[] = {
        {"ftp://127.0.0.1/upd", kCheckNotStarted},
        {Url() + "/..", kCheckNotStarted},
        {Url() + "/missing.ini", kCheckNotArrived},
        {Url() + "/slow.ini", kCheckNotArrived},
        {Url() + "/bad.ini", kCheckUnreadable},
        // Tavren is newer; lib/b.so is equal but missing here; new.txt is new.
        {Url() + "/two.ini", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        UpdaterArgs a = Args();
        // A url ending in a file name is taken as the list itself, while the plain folder address
        // makes the dialog ask for version.ini in it.
        a.url = c.url;
        auto d = Make(a);
        d->SetWaitLimit(400);
        const int r = d->CheckVersion();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(d->CheckResult(), r);
        // A positive result is the number of entries due, 3 for two.ini. The failures are named
        // codes, and the version texts are looked at just for a check that succeeded.
        if (r > 0) {
            EXPECT_EQ(d->LocalVersionText(), "本地版本：V1.0.0.1");
            EXPECT_EQ(d->ServerVersionText(), "服务器版本：2.0");
        }
    }
}

TEST_F(UpdateDialogTest, QuietUpToDateOpensNoWindow) {
    WriteList("[Version]\nTavren=1\n", {{"Tavren", "t"}});
    // Same number as on the server, and SetUp has put the Tavren file in place, so nothing is due.
    WriteFile(prog + "/version.ini", "Tavren=1\n");
    // Must exist before UpdaterMain runs, because a modal box holds the call until a button is
    // pressed.
    krtest::ModalWatcher watch(QMessageBox::Ok);
    const int rc = UpdaterMain({"Tavren", Url(), "/quiet"}, prog);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(watch.Seen().empty());
    EXPECT_FALSE(Exists(prog + "/_upd"));
    // Without "/quiet" the box says so.
    EXPECT_EQ(UpdaterMain({"Tavren", Url()}, prog), 0);
    // The watcher spans both calls, so a count of 1 also confirms that the quiet one added no box.
    ASSERT_EQ(watch.Seen().size(), 1u);
    EXPECT_EQ(watch.Seen()[0].title, U("无需更新"));
    EXPECT_EQ(watch.Seen()[0].text, U("是最新版本，无需更新。"));
}

TEST_F(UpdateDialogTest, DownloadsThenInstallsInOrder) {
    WriteFile(srv + "/Tavren", "new main");
    WriteFile(srv + "/lib/b.so", "new lib");
    // The old name contains a space, so the script line cannot simply be cut at the first blank:
    // "old name.txt" has to end up as new.txt.
    WriteList("[Version:2.0.0.1]\nTavren=2\nlib\\b.so=2\n[Script1]\nrename old name.txt new.txt=1\n");
    // WriteList has added digests, so the text is read back for the comparison with the installed
    // list.
    const std::string list = ReadFile(srv + "/version.ini");
    WriteFile(prog + "/old name.txt", "renamed");
    std::vector<std::string> order;
    {
        auto d = Make(Args());
        d->SetInstallHook([&](const std::string& n) { order.push_back(n); });
        ASSERT_TRUE(d->InitDialog());
        d->show();
        // The script line gets a numbered row instead of its text, and version.ini has no row
        // though it is installed too.
        EXPECT_EQ(RowTexts(*d, 0), (std::vector<std::string>{"Tavren", "lib\\b.so", "升级脚本1"}));
        EXPECT_EQ(Text(*d, IDC_VERLOG), U("line one\nline two\n"));
        ASSERT_TRUE(RunToEnd(*d));
        EXPECT_EQ(Text(*d, IDC_STATUS), U("自动更新成功，点击〖完成〗开始新的体验吧！"));
        EXPECT_EQ(RowTexts(*d, 1), (std::vector<std::string>{"√", "√", "√"}));
        EXPECT_FALSE(d->Control(IDC_CLOSE)->isEnabled());
        // The work folder lives as long as the dialog, even after success. The check behind this
        // block, once d is destroyed, finds it gone.
        EXPECT_TRUE(Exists(prog + "/_upd"));
        d->Finish();
        EXPECT_EQ(d->RestartPath(), prog + "/Tavren");
        EXPECT_TRUE(d->RestartArguments().empty());
    }
    // The change log is only shown: what the signed list does not name is
    // never installed.
    EXPECT_EQ(order, (std::vector<std::string>{"Tavren", "lib\\b.so", "rename old name.txt new.txt", "version.ini"}));
    EXPECT_FALSE(Exists(prog + "/verLog.txt"));
    std::vector<std::string> fetched;
    for (const auto& r : web.Requests()) fetched.push_back(r.path);
    // The signature is fetched right after the list and before any file. A backslash in a list
    // name turns into a slash in the request, so lib\b.so is asked for as lib/b.so.
    EXPECT_EQ(fetched, (std::vector<std::string>{"/upd/version.ini", "/upd/version.ini.sig", "/upd/verLog.txt",
                                                  "/upd/Tavren", "/upd/lib/b.so"}));
    EXPECT_EQ(ReadFile(prog + "/Tavren"), "new main");
    EXPECT_EQ(ReadFile(prog + "/lib/b.so"), "new lib");
    EXPECT_EQ(ReadFile(prog + "/new.txt"), "renamed");
    EXPECT_EQ(ReadFile(prog + "/version.ini"), list);
    EXPECT_FALSE(Exists(prog + "/_upd"));  // gone with the dialog
    const std::string log = ReadFile(prog + "/KRUpdate.log");
    EXPECT_NE(log.find("文件lib\\b.so下载完成."), std::string::npos);
    EXPECT_NE(log.find("执行脚本 rename old name.txt new.txt 成功."), std::string::npos);
}

TEST_F(UpdateDialogTest, ScriptsOnlyInstallWithoutDownloadOrEnding) {
    // Lines ahead of the first section header count as script lines. WithDigests likewise starts
    // outside a file section and gives them no digest.
    WriteList("del gone.txt=1\nrename a.txt b.txt=1\n[Version:2]\nTavren=1\nlib\\b.so=1\n",
              {{"Tavren", "t"}, {"lib\\b.so", "lib"}});
    const std::string list = ReadFile(srv + "/version.ini");
    WriteFile(prog + "/gone.txt", "x");
    WriteFile(prog + "/a.txt", "a");
    WriteFile(prog + "/lib/b.so", "lib");
    // A running main program of this folder is left alone.
    ASSERT_EQ(std::system(("install -m 0755 '" KR_STANDIN "' '" + prog + "/Tavren'").c_str()), 0);
    KRChildProcess mainProgram;
    ASSERT_TRUE(mainProgram.Start({prog + "/Tavren", "--wait"}, nullptr));
    // Answers the question that InitDialog asks because force is false here.
    krtest::ModalWatcher watch(QMessageBox::Yes);
    auto d = Make(Args(false));
    ASSERT_TRUE(d->InitDialog());
    EXPECT_EQ(watch.Seen().size(), 1u);  // the question to start
    EXPECT_EQ(RowTexts(*d, 0), (std::vector<std::string>{"升级脚本1", "升级脚本2"}));
    ASSERT_TRUE(RunToEnd(*d));
    EXPECT_EQ(Text(*d, IDC_NEXT), U("完成"));
    EXPECT_FALSE(Exists(prog + "/gone.txt"));
    EXPECT_EQ(ReadFile(prog + "/b.txt"), "a");
    EXPECT_EQ(ReadFile(prog + "/version.ini"), list);
    // Tavren and lib/b.so carry the same numbers as locally and both exist, so the two scripts are
    // the whole update and no file is requested.
    EXPECT_EQ(web.Count("/upd/Tavren"), 0);
    EXPECT_EQ(mainProgram.Wait(std::chrono::milliseconds(200)), -1);  // still running
}

TEST_F(UpdateDialogTest, FilesBehindScriptsAreFetchedAndScriptRowsNumbered) {
    WriteFile(srv + "/a.txt", "A");
    WriteFile(srv + "/b.txt", "B");
    WriteList("[Version:2]\na.txt=2\n[Script]\ndel x=1\n[Version]\nb.txt=2\n[Script]\ndel y=1\n");
    auto d = Make(Args());
    ASSERT_TRUE(d->InitDialog());
    // Rows keep the order of the list, and the script number runs on across sections: the second
    // [Script] section continues with 2 instead of starting over.
    EXPECT_EQ(RowTexts(*d, 0), (std::vector<std::string>{"a.txt", "升级脚本1", "b.txt", "升级脚本2"}));
    ASSERT_TRUE(RunToEnd(*d));
    EXPECT_EQ(Text(*d, IDC_NEXT), U("完成"));
    EXPECT_EQ(ReadFile(prog + "/b.txt"), "B");
    // Deleting a missing file fails and is marked, the update goes on.
    EXPECT_EQ(RowTexts(*d, 1), (std::vector<std::string>{"√", "失败", "√", "失败"}));
}

TEST_F(UpdateDialogTest, RestartArgumentsAndProgramName) {
    // With KRUpdate in the list, the restarted program is told to rename KRUpdate_upg. Otherwise
    // the caller's own arguments are passed on with "/updated" behind them, or nothing if there
    // were none. Main2, listed ahead of Tavren, is restarted in its place, but lib\Main3 in the
    // same position is not.
    const struct {
        const char* list;
        std::vector<std::string> param;
        const char* exe;
        std::vector<std::string> args;
        bool waiting;
    } cases[] = {
        {"Tavren=2\nKRUpdate=2\n", {}, "Tavren", {"rename", "KRUpdate_upg", "KRUpdate"}, true},
        {"Tavren=2\n", {"quorveltavren:user=a;ec=9", "b"}, "Tavren", {"quorveltavren:user=a;ec=9", "b", "/updated"},
         false},
        {"Main2=1\nTavren=2\n", {}, "Main2", {}, false},
        {"lib\\Main3=1\nTavren=2\n", {}, "Tavren", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        // The round before has installed its own version.ini, so the old list is put back to make
        // the entries due again.
        WriteFile(prog + "/version.ini", kLocalList);
        // Written before the list so that whichever of these a case names gets its digest.
        for (const char* f : {"Tavren", "KRUpdate", "Main2", "lib/Main3"}) WriteFile(srv + "/" + f, f);
        WriteList(std::string("[Version:2]\n") + c.list);
        WriteFile(prog + "/KRUpdate", "running updater");
        ::unlink((prog + "/KRUpdate_upg").c_str());
        auto d = Make(Args(true, c.param));
        ASSERT_TRUE(d->InitDialog());
        ASSERT_TRUE(RunToEnd(*d));
        d->Finish();
        EXPECT_EQ(d->RestartPath(), prog + "/" + c.exe);
        EXPECT_EQ(d->RestartArguments(), c.args);
        // The round removes any KRUpdate_upg at its start, so one found here was installed by this
        // update.
        EXPECT_EQ(Exists(prog + "/KRUpdate_upg"), c.waiting);
        // The running updater's file stays as it was even when the list brings a new one.
        EXPECT_EQ(ReadFile(prog + "/KRUpdate"), "running updater");
    }
}

TEST_F(UpdateDialogTest, FailedInstallKeepsOldFilesAndList) {
    // In these cases the failing entry stands first, so an untouched a.txt shows that nothing
    // behind a failure is installed. The refused script line ends the update as failed, unlike the
    // deletion of a missing file, which is marked and passed over.
    const struct {
        const char* list;
        const char* failedRow;
    } cases[] = {
        {"[Version:2]\nb.txt=2\na.txt=2\n", "安装失败."},  // b.txt is a folder here
        // Refused before its transfer starts: a failed transfer, given up.
        {"[Version:2]\n..\\evil.txt=2\na.txt=2\n", "下载失败."},
        // A script line through a link to outside the folder.
        {"del link\\keep.txt=1\n[Version:2]\na.txt=2\n", "失败"},
    };
    const std::string outside = MakeTempDir("upd_out");
    WriteFile(outside + "/keep.txt", "keep");
    // Makes link\keep.txt look like a path inside the program folder although the file lies
    // outside it.
    ASSERT_EQ(symlink(outside.c_str(), (prog + "/link").c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        WriteFile(srv + "/a.txt", "new a");
        WriteFile(srv + "/b.txt", "new b");
        // Gives the name outside the folder a valid digest, so that the list passes the check and
        // the refusal is due to the name.
        WriteList(c.list, {{"..\\evil.txt", "evil"}});
        WriteFile(prog + "/a.txt", "old a");
        // WriteFile creates the parent folders, so b.txt becomes a folder with something in it and
        // no file can take its place.
        WriteFile(prog + "/b.txt/inside", "x");
        // Declines the retry offered in the case of a failed transfer.
        krtest::ModalWatcher watch(QMessageBox::Cancel);
        auto d = Make(Args());
        ASSERT_TRUE(d->InitDialog());
        ASSERT_TRUE(RunToEnd(*d));
        EXPECT_EQ(Text(*d, IDC_STATUS), U("自动更新失败!"));
        EXPECT_EQ(RowTexts(*d, 1)[0], c.failedRow);
        EXPECT_EQ(Text(*d, IDC_CLOSE), U("退出"));
        EXPECT_TRUE(d->Control(IDC_CLOSE)->isEnabled());
        EXPECT_EQ(ReadFile(prog + "/a.txt"), "old a");
        EXPECT_EQ(ReadFile(prog + "/version.ini"), kLocalList);
        EXPECT_EQ(ReadFile(outside + "/keep.txt"), "keep");
    }
    RemoveTree(outside);
}

TEST_F(UpdateDialogTest, FailedTransferAsksToRetry) {
    // The digest is given by hand because a.bin is not on the server yet, which makes the first
    // transfer fail.
    WriteList("[Version:2]\na.bin=2\n", {{"a.bin", "bin"}});
    {
        // Retry fetches the same file again until it is there.
        krtest::ModalWatcher watch(QMessageBox::Retry);
        auto d = Make(Args());
        ASSERT_TRUE(d->InitDialog());
        d->Finish();
        d->Finish();
        ASSERT_TRUE(watch.WaitForBoxes(1));
        EXPECT_EQ(watch.Seen()[0].title, U("重试下载"));
        EXPECT_EQ(watch.Seen()[0].text, U("下载更新a.bin文件失败, 是否重试?"));
        // The content must be the "bin" whose digest was listed, or the retries would go on
        // failing.
        WriteFile(srv + "/a.bin", "bin");
        ASSERT_TRUE(krtest::WaitFor([&] { return Text(*d, IDC_NEXT) == U("完成"); }, std::chrono::seconds(20)));
        // Retry may be pressed several times before the file appears, so the number of requests
        // has no fixed upper value.
        EXPECT_GE(web.Count("/upd/a.bin"), 2);
        EXPECT_EQ(ReadFile(prog + "/a.bin"), "bin");
    }
    // A 404 and a body cut short, given up: nothing is installed.
    ::unlink((prog + "/a.bin").c_str());
    ::unlink((srv + "/a.bin").c_str());
    // The digest in the list covers the full 200000 bytes, while the server breaks off after 1000.
    WriteFile(srv + "/c.bin", std::string(200000, 'c'));
    fakeweb::FileKnobs cut;
    cut.cutAfter = 1000;
    web.SetFileKnobs("/upd/c.bin", cut);
    for (const char* list : {"[Version:3]\na.bin=2\n", "[Version:3]\nc.bin=2\n"}) {
        SCOPED_TRACE(list);
        // The successful retry above has installed a new list, and the comparison at the end of
        // the round needs the old one.
        WriteFile(prog + "/version.ini", kLocalList);
        WriteList(list, {{"a.bin", "bin"}});
        krtest::ModalWatcher watch(QMessageBox::Cancel);
        auto d = Make(Args());
        ASSERT_TRUE(d->InitDialog());
        ASSERT_TRUE(RunToEnd(*d));
        // One box per round: Cancel gives up at once instead of trying again.
        EXPECT_EQ(watch.Seen().size(), 1u);
        EXPECT_EQ(Text(*d, IDC_STATUS), U("自动更新失败!"));
        EXPECT_EQ(RowTexts(*d, 1)[0], "下载失败.");
        EXPECT_EQ(Text(*d, IDC_CLOSE), U("退出"));
        EXPECT_FALSE(Exists(prog + "/a.bin") || Exists(prog + "/c.bin"));
        EXPECT_EQ(ReadFile(prog + "/version.ini"), kLocalList);
        // After the failure the close button closes at once.
        d->show();
        d->OnCancel();
        EXPECT_FALSE(d->isVisible());
    }
}

TEST_F(UpdateDialogTest, ConfirmedAbortInstallsNothing) {
    WriteFile(srv + "/big.bin", std::string(300000, 'b'));
    WriteList("[Version:2]\nbig.bin=2\n");
    fakeweb::FileKnobs pause;
    // Holds the transfer after 1000 of 300000 bytes until Release, so the dialog is sure to be in
    // the middle of the file when OnCancel is called.
    pause.pauseAfter = 1000;
    web.SetFileKnobs("/upd/big.bin", pause);
    auto d = Make(Args(false));
    krtest::ModalWatcher watch(QMessageBox::Yes);
    ASSERT_TRUE(d->InitDialog());
    d->show();
    d->Finish();
    d->Finish();
    EXPECT_EQ(Text(*d, IDC_STATUS), U("正在下载文件：big.bin"));
    EXPECT_TRUE(d->Updating());
    d->OnCancel();  // asks, and Yes aborts
    // The first box was the question to start, asked since force is false. The second is the abort
    // question.
    ASSERT_EQ(watch.Seen().size(), 2u);
    EXPECT_EQ(watch.Seen()[1].text, U("程序已经开始更新，确定要中止本次更新吗?"));
    EXPECT_EQ(Text(*d, IDC_CLOSE), U("退出"));
    web.Release();
    // The button changes as soon as the abort is confirmed, but this status needs the event loop
    // to run on, hence the wait.
    ASSERT_TRUE(krtest::WaitFor([&] { return Text(*d, IDC_STATUS) == U("已取消更新big.bin."); }));
    EXPECT_FALSE(Exists(prog + "/big.bin"));
    EXPECT_EQ(ReadFile(prog + "/version.ini"), kLocalList);
    // With the update stopped, the same call closes the window.
    d->OnCancel();
    EXPECT_FALSE(d->isVisible());
}

TEST_F(UpdateDialogTest, UntrustedListsAndFilesInstallNothing) {
    WriteFile(srv + "/Tavren", "new main");
    WriteFile(prog + "/Tavren", "old main");
    // Certificate from the same CA but for another name, so the name check is what has to turn it
    // down.
    const int other = web.AddTlsListener(ca.otherNameCert, ca.otherNameKey);
    const int plain = web.AddListener();
    ASSERT_GT(other, 0);
    ASSERT_GT(plain, 0);
    const std::string good = "[Version:2]\nTavren=2\n";
    const std::string anotherKey = "1111111111111111111111111111111111111111111111111111111111111111";
    enum Fault { kNone, kPlainHttp, kOtherName, kNoSignature, kOtherKey, kEditedList, kNoDigest, kWrongDigest,
                 kKeyEntry, kNoKeyHere };
    const struct {
        const char* what;
        Fault fault;
        int result;  // of the check
    } cases[] = {
        {"http prefix", kPlainHttp, kCheckNotStarted},
        {"certificate for another name", kOtherName, kCheckNotArrived},
        {"no signature", kNoSignature, kCheckNotArrived},
        {"signed with another key", kOtherKey, kCheckUnreadable},
        {"list changed after signing", kEditedList, kCheckUnreadable},
        {"file line without digest", kNoDigest, kCheckUnreadable},
        {"list names the key file", kKeyEntry, kCheckUnreadable},
        {"no key in the program folder", kNoKeyHere, kCheckNotStarted},
        // Signed and well-formed, but the file served is not the one listed.
        {"digest mismatch", kWrongDigest, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The rounds share one server and one program folder, so key, stored signature, public key
        // and list are restored before the next fault is put in.
        web.SignServedFiles("/upd", kTestSeedHex);
        ::unlink((srv + "/version.ini.sig").c_str());
        WriteFile(prog + "/KRUpdate.pub", std::string(kTestPublicHex) + "\n");
        WriteList(good);
        UpdaterArgs a = Args();
        switch (c.fault) {
        case kNone:
            break;
        case kPlainHttp:
            a.url = "http://127.0.0.1:" + std::to_string(plain) + "/upd";
            break;
        case kOtherName:
            a.url = "https://127.0.0.1:" + std::to_string(other) + "/upd";
            break;
        case kNoSignature:
            web.SignServedFiles("/upd", "");
            break;
        case kOtherKey:
            web.SignServedFiles("/upd", anotherKey);
            break;
        case kEditedList: {
            // The signature of the list as published, then one byte changed.
            std::string list = ReadFile(srv + "/version.ini");
            // Stored as a file because the server would otherwise sign the list as it stands when
            // asked, changed byte included.
            WriteFile(srv + "/version.ini.sig", fakeweb::Ed25519SignHex(kTestSeedHex, list));
            // "Tavren=" is 7 characters long, so this hits the 2 and the list still reads well:
            // the signature alone gives the change away.
            list[list.find("Tavren=2") + 7] = '3';
            WriteFile(srv + "/version.ini", list);
            break;
        }
        case kNoDigest:
            // Written without WithDigests. The server still signs it, so the missing digest is the
            // one thing wrong.
            WriteFile(srv + "/version.ini", good);
            break;
        case kKeyEntry:
            // The key file's entry has a digest like any other, which leaves its name as the
            // reason for refusal.
            WriteList("[Version:2]\nTavren=2\nKRUpdate.pub=2\n", {{"KRUpdate.pub", "evil key"}});
            break;
        case kNoKeyHere:
            ::unlink((prog + "/KRUpdate.pub").c_str());
            break;
        case kWrongDigest:
            // The server goes on sending "new main", so the check finds one entry due and the
            // mismatch shows up at the transfer.
            WriteList(good, {{"Tavren", "something else"}});
            break;
        }
        // A file that does not match is a failed transfer: its retry is declined.
        krtest::ModalWatcher watch(c.result > 0 ? QMessageBox::Cancel : QMessageBox::Ok);
        auto d = Make(a);
        EXPECT_EQ(d->CheckVersion(), c.result);
        if (c.result > 0) {
            ASSERT_TRUE(d->InitDialog());
            ASSERT_TRUE(RunToEnd(*d));
            EXPECT_EQ(Text(*d, IDC_STATUS), U("自动更新失败!"));
            EXPECT_EQ(RowTexts(*d, 1)[0], "下载失败.");
        } else {
            // The check's failure box, and no window beyond it.
            EXPECT_FALSE(d->InitDialog());
            // Counted over CheckVersion and InitDialog together, so the failure is reported to the
            // user once.
            ASSERT_EQ(watch.Seen().size(), 1u);
            EXPECT_EQ(watch.Seen()[0].title, U("更新失败"));
        }
        EXPECT_EQ(ReadFile(prog + "/Tavren"), "old main");
        EXPECT_EQ(ReadFile(prog + "/version.ini"), kLocalList);
        // ReadFile gives an empty string for a missing file, which is what the case without a key
        // expects.
        EXPECT_EQ(ReadFile(prog + "/KRUpdate.pub"), c.fault == kNoKeyHere ? "" : std::string(kTestPublicHex) + "\n");
    }
}

TEST_F(UpdateDialogTest, PagesAndControls) {
    WriteFile(srv + "/Tavren", "new");
    WriteList("[Version:2.1.0.5]\nTavren=2\n[Script]\ndel a=1\n");
    // A change log in GBK with a line longer than 255 characters.
    WriteFile(srv + "/verLog.txt", "\xd0\xde\xb8\xb4" + std::string(300, 'x') + "\r\n");
    for (const char* link : {"", "http://example.invalid/full"}) {
        SCOPED_TRACE(link);
        UpdaterArgs a = Args();
        a.downloadLink = link;
        auto d = Make(a);
        ASSERT_TRUE(d->InitDialog());
        // Qt reports a child of a hidden window as not visible, so the window must be shown before
        // the isVisible checks mean anything.
        d->show();
        EXPECT_EQ(d->Control(IDC_DOWNLOAD_LINK)->isVisible(), *link != '\0');
        EXPECT_EQ(Text(*d, IDC_LOCAL_VERSION), U("本地版本：V1.0.0.1"));
        EXPECT_EQ(Text(*d, IDC_SERVER_VERSION), U("服务器版本：2.1.0.5"));
        EXPECT_TRUE(d->windowTitle().startsWith(U("Dravik在线更新 V")));
        // A line is split after 255 characters, counted after decoding: the two GBK characters
        // take four bytes but count as 2, which leaves 253 of the x on the first line and 47 on
        // the second.
        EXPECT_EQ(Text(*d, IDC_VERLOG),
                  U("修复") + QString(253, QLatin1Char('x')) + U("\n") + QString(47, QLatin1Char('x')) + U("\n"));
        const int page0[] = {IDC_PIC_PAGE0, IDC_HEADING, IDC_LOCAL_VERSION, IDC_SERVER_VERSION, IDC_CONTENT_LABEL,
                             IDC_VERLOG};
        const int page1[] = {IDC_PIC_PAGE1, IDC_STATUS, IDC_FILE_LIST, IDC_PROGRESS, IDC_SPEED, IDC_TIME_LEFT};
        for (int id : page0) EXPECT_TRUE(d->Control(id)->isVisible()) << id;
        for (int id : page1) EXPECT_FALSE(d->Control(id)->isVisible()) << id;
        // Shown because Args() sets force by default.
        EXPECT_TRUE(d->Control(IDC_FORCE_NOTE)->isVisible());
        EXPECT_FALSE(d->Control(IDC_PREV)->isEnabled());
        EXPECT_EQ(Text(*d, IDC_NEXT), U("下一步(N)"));
        d->Finish();
        EXPECT_EQ(d->Page(), 1);
        for (int id : page0) EXPECT_FALSE(d->Control(id)->isVisible()) << id;
        for (int id : page1) EXPECT_TRUE(d->Control(id)->isVisible()) << id;
        // The count covers rows, so the script adds one to the single file Tavren.
        EXPECT_EQ(Text(*d, IDC_STATUS), U("共有2个文件需要更新."));
        EXPECT_TRUE(d->Control(IDC_PREV)->isEnabled());
        EXPECT_EQ(Text(*d, IDC_NEXT), U("开始更新(N)"));
        // Going back before the start leaves the program folder as it was, so the second round
        // meets the same versions again.
        d->OnPrev();
        EXPECT_EQ(d->Page(), 0);
        EXPECT_EQ(Text(*d, IDC_NEXT), U("下一步(N)"));
    }
}

}  // namespace
