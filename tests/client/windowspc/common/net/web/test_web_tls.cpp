// Requests and downloads over HTTPS against the fake web service's TLS
// listeners, with certificates of a CA made for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "DownloadKit.h"
#include "HttpJsonReader.h"
#include "KRPlatform.h"
#include "KRTestCA.h"
#include "KRTiming.h"
#include "WebTestKit.h"

using ::testing::HasSubstr;

// Drives the JSON reader and the file downloader against listeners that differ in their
// certificate, and checks that a client either gets the full content or fails with a certificate
// error and leaves no data. SetUp starts four such listeners on the base fixture's web service,
// next to one ping action and one served file. The tests choose the CA a client is to trust
// through the TAVREN_CA_FILE environment variable, which they set before they make the client.
// That variable and the timing profile belong to the whole process, so TearDown resets both for
// the tests that follow.
class WebTlsTest : public WebTest {
protected:
    void SetUp() override {
        WebTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so its result has to be
        // checked here before web and dir are used.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(ca.Make(dir));
        good = web.AddTlsListener(ca.serverCert, ca.serverKey);
        expired = web.AddTlsListener(ca.expiredCert, ca.expiredKey);
        otherName = web.AddTlsListener(ca.otherNameCert, ca.otherNameKey);
        selfSigned = web.AddTlsListener(ca.selfSignedCert, ca.selfSignedKey);
        // The tests put these numbers into URLs, so a listener that did not start has to stop the
        // test here, not show up later as a failed connection.
        ASSERT_GT(good, 0);
        ASSERT_GT(expired, 0);
        ASSERT_GT(otherName, 0);
        ASSERT_GT(selfSigned, 0);
        files = dir + "/served";
        ASSERT_TRUE(krplat::MakeDirs(files));
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the service can hand it out.
        std::ofstream(files + "/f.bin", std::ios::binary) << content;
        web.ServeFiles("/files", files);
        web.SetAction("ping", fakeweb::Reply::Json(R"({"error":0,"n":5})"));
        // The handshake counts against the connect time-out; under a
        // sanitizer on a loaded machine it can pass the 10 s default, which
        // would end the case as a time-out instead of a refused certificate.
        KRTimingProfile t = KRGetTiming();
        t.webConnectMs = 60000;
        KRSetTiming(t);
    }
    void TearDown() override {
        // A default-constructed profile puts back the default times, including the connect
        // time-out that SetUp raised.
        KRSetTiming(KRTimingProfile{});
        unsetenv("TAVREN_CA_FILE");
        WebTest::TearDown();
    }
    static std::string Https(const std::string& host, int port) {
        return "https://" + host + ":" + std::to_string(port);
    }

    KRTestCA ca;
    int good = 0, expired = 0, otherName = 0, selfSigned = 0;
    std::string files;
    // 100003 bytes; the tail differs from the filler, so a download that loses its last bytes
    // cannot compare equal.
    const std::string content = std::string(100000, 'z') + "end";
};

TEST_F(WebTlsTest, TrustedCertificateServesRequestsAndDownloads) {
    setenv("TAVREN_CA_FILE", ca.caFile.c_str(), 1);
    // Both names lead to the same listener, so its certificate has to match the IP address as well
    // as the host name.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        CHttpJsonReader reader(Https(host, good).c_str());
        Json::Value v;
        ASSERT_TRUE(reader.ReadJson("/pc/index.php?a=ping", v)) << host;
        EXPECT_EQ(v["n"].asInt(), 5);
        EXPECT_TRUE(reader.PostJson("/pc/index.php?a=ping", v, "x=1")) << host;
    }
    auto rec = std::make_shared<ReportRecorder>();
    HttpFileDownloader dl;
    HttpDownloadInit init;
    init.owner = rec;
    init.url = Https("127.0.0.1", good) + "/files/f.bin";
    init.localPath = dir + "/got.bin";
    const DownloadRun run = RunDownload(dl, init);
    EXPECT_EQ(run.completed, 1) << run.error;
    EXPECT_EQ(krtest::ReadFile(dir + "/got.bin"), content);
}

// The first two cases keep the good certificate and vary what the client trusts; the last three
// trust the test's CA, so only the certificate itself can be the cause of the refusal.
TEST_F(WebTlsTest, UntrustedCertificatesFailAndWriteNothing) {
    struct Case {
        const char* what;
        int port;
        std::string caFile;  // empty: the system's CAs only
    } cases[] = {
        {"unknown CA", good, ""},
        {"another CA", good, ca.otherCaFile},
        {"expired", expired, ca.caFile},
        {"other host name", otherName, ca.caFile},
        {"self-signed", selfSigned, ca.caFile},
    };
    for (const auto& c : cases) {
        // The variable is removed, not set to an empty string, so the clients find no CA file
        // named at all.
        if (c.caFile.empty()) {
            unsetenv("TAVREN_CA_FILE");
        } else {
            setenv("TAVREN_CA_FILE", c.caFile.c_str(), 1);
        }
        CHttpJsonReader reader(Https("127.0.0.1", c.port).c_str());
        Json::Value v;
        std::string raw;
        EXPECT_FALSE(reader.ReadJson("/pc/index.php?a=ping", v, 0, nullptr, &raw)) << c.what;
        // Read straight after ReadJson, before the download below does network work of its own.
        EXPECT_EQ(KRNetGetLastError(), KRNET_ERR_CERT_ERRORS) << c.what;
        EXPECT_TRUE(raw.empty()) << c.what;

        auto rec = std::make_shared<ReportRecorder>();
        HttpFileDownloader dl;
        HttpDownloadInit init;
        init.owner = rec;
        init.url = Https("127.0.0.1", c.port) + "/files/f.bin";
        init.localPath = dir + "/got.bin";
        const DownloadRun run = RunDownload(dl, init);
        EXPECT_EQ(run.completed, 0) << c.what;
        EXPECT_EQ(rec->FinishedWParam(), 1) << c.what;
        EXPECT_THAT(run.error, HasSubstr("Error:12055")) << c.what;
        // The cases share one target path, so bytes left behind by one of them would also show in
        // those after it.
        EXPECT_EQ(krtest::ReadFile(dir + "/got.bin"), "") << c.what;
    }
    EXPECT_TRUE(web.Requests().empty());  // no request got past the handshake
}

TEST_F(WebTlsTest, RedirectsFromHttpsStayOnHttps) {
    setenv("TAVREN_CA_FILE", ca.caFile.c_str(), 1);
    const int plain = web.AddListener();
    ASSERT_GT(plain, 0);
    const std::string plainBase = "http://127.0.0.1:" + std::to_string(plain);
    // The absolute targets name http and the plain port, while the two below give only a path,
    // which is resolved against the request's URL and so keeps https and the same port.
    web.SetPath("/to-plain-action", fakeweb::Reply::Redirect(plainBase + "/pc/index.php?a=ping"));
    web.SetPath("/to-plain-file", fakeweb::Reply::Redirect(plainBase + "/files/f.bin"));
    web.SetPath("/to-tls-action", fakeweb::Reply::Redirect("/pc/index.php?a=ping"));
    web.SetPath("/to-tls-file", fakeweb::Reply::Redirect("/files/f.bin"));

    CHttpJsonReader reader(Https("127.0.0.1", good).c_str());
    Json::Value v;
    std::string raw;
    EXPECT_FALSE(reader.ReadJson("/to-plain-action", v, 0, nullptr, &raw));
    // The error names the scheme, which shows that the redirect was refused for leaving https and
    // not because a connection failed.
    EXPECT_EQ(KRNetGetLastError(), KRNET_ERR_UNRECOGNIZED_SCHEME);
    EXPECT_TRUE(raw.empty());
    // The same reader is used again, so a refused redirect must not spoil its next request.
    ASSERT_TRUE(reader.ReadJson("/to-tls-action", v));
    EXPECT_EQ(v["n"].asInt(), 5);

    const struct {
        const char* path;
        int completed;
        std::string body;
    } cases[] = {
        {"/to-plain-file", 0, ""},
        {"/to-tls-file", 1, content},
    };
    for (const auto& c : cases) {
        auto rec = std::make_shared<ReportRecorder>();
        HttpFileDownloader dl;
        HttpDownloadInit init;
        init.owner = rec;
        init.url = Https("127.0.0.1", good) + c.path;
        init.localPath = dir + "/got.bin";
        // Removes what an earlier case may have left, so the content check speaks for this case
        // alone; on the first pass there may be nothing to remove, and the result is ignored.
        unlink(init.localPath.c_str());
        const DownloadRun run = RunDownload(dl, init);
        EXPECT_EQ(run.completed, c.completed) << c.path << " " << run.error;
        EXPECT_EQ(krtest::ReadFile(dir + "/got.bin"), c.body) << c.path;
    }
    // Nothing ever reached the plain listener.
    for (const auto& r : web.Requests()) EXPECT_NE(r.listenerPort, plain) << r.target;
}
