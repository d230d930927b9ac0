// The version list's wait at its real limit: a list that arrives after
// 10 s counts as not arrived, and the check ends then, not at the reply.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "FakeWeb.h"
#include "KRTestCA.h"
#include "KRTestGui.h"
#include "UpdateDialog.h"
#include "UpdateTestKit.h"

using namespace krupdate;

TEST(UpdateSlow, VersionListPastTenSeconds) {
    ASSERT_NE(krtest::GuiApp(), nullptr);
    const std::string prog = updtest::MakeTempDir("upd_slow");
    ASSERT_FALSE(prog.empty());
    // The log's named mutex goes into this folder, not a shared one.
    const char* oldRuntime = getenv("XDG_RUNTIME_DIR");
    const std::string savedRuntime = oldRuntime ? oldRuntime : "";
    setenv("XDG_RUNTIME_DIR", prog.c_str(), 1);
    fakeweb::FakeWeb web;
    fakeweb::Reply late;
    late.body = "Tavren=2\n";
    late.contentType = "text/plain";
    late.delayMs = 20000;
    web.SetPath("/upd/version.ini", late);
    KRTestCA ca;
    ASSERT_TRUE(ca.Make(prog));
    setenv("TAVREN_CA_FILE", ca.caFile.c_str(), 1);
    const int port = web.AddTlsListener(ca.serverCert, ca.serverKey);
    ASSERT_GT(port, 0);
    updtest::WriteFile(prog + "/KRUpdate.pub", updtest::kTestPublicHex);
    UpdaterArgs a;
    a.appExe = "Tavren";
    a.url = "https://127.0.0.1:" + std::to_string(port) + "/upd";
    {
        UpdateDialog d(a, prog);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(d.CheckVersion(), kCheckNotArrived);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(9900));
        EXPECT_LT(took, std::chrono::milliseconds(15000));  // not held until the reply
    }
    web.Stop();
    unsetenv("TAVREN_CA_FILE");
    if (oldRuntime)
        setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    else
        unsetenv("XDG_RUNTIME_DIR");
    updtest::RemoveTree(prog);
}
