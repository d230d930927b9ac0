// The fake web service as a program (as tests of whole programs run it):
// it announces its ports, serves fixture actions and files, and prints each
// request.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "DownloadKit.h"
#include "HttpJsonReader.h"
#include "KRPlatform.h"
#include "PeerProcess.h"
#include "WebTestKit.h"

using FakeWebProgramTest = WebTest;

TEST_F(FakeWebProgramTest, ServesFixturesAndFilesAndPrintsRequests) {
    const std::string files = dir + "/served";
    ASSERT_TRUE(krplat::MakeDirs(files));
    std::ofstream(files + "/v.txt", std::ios::binary) << "version 7\n";
    PeerProcess peer;
    ASSERT_TRUE(peer.Start("fake_web", {"--files", "/upd", files}));
    std::istringstream ready(peer.ReadyLine());
    std::string word;
    int programPort = 0;
    ready >> word >> programPort;
    ASSERT_GT(programPort, 0);
    const std::string base = "127.0.0.1:" + std::to_string(programPort);

    {
        CHttpJsonReader reader(base.c_str());
        Json::Value v;
        ASSERT_TRUE(reader.ReadJson("/pc/index.php?a=getLessonInfo&lid=101", v));  // the fixture file
        EXPECT_EQ(v["error"].asInt(), 0);
        EXPECT_EQ(v["lesson"]["id"].asInt(), 101);
    }
    auto rec = std::make_shared<ReportRecorder>();
    HttpFileDownloader dl;
    HttpDownloadInit init;
    init.owner = rec;
    init.url = "http://" + base + "/upd/v.txt";
    init.localPath = dir + "/v.txt";
    EXPECT_EQ(RunDownload(dl, init).completed, 1);
    EXPECT_EQ(krtest::ReadFile(dir + "/v.txt"), "version 7\n");
    EXPECT_TRUE(peer.WaitLine("REQ GET /pc/index.php?a=getLessonInfo&lid=101", 5000));
    EXPECT_TRUE(peer.WaitLine("REQ GET /upd/v.txt", 5000));
}
