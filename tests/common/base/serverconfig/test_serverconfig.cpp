/*
 * Checks how a server address is picked for a client's network operator, and how a console dialog
 * fills in missing server settings. The first tests pass address tables straight to the choosing
 * and collecting functions. The console tests feed prepared answers through a memory stream and
 * give each test an INI file in its own temporary folder. The dialog consumes one line per
 * question and asks again after a bad answer, so the order of the lines in a script must match the
 * order of the questions.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "KRCommon.h"
#include "KRDomainServer.h"
#include "KRIniFile.h"
#include "KRServerConfig.h"
#include "KRSocketAddr.h"

namespace {

uint32_t Ip(const char* t) {
    uint32_t n = 0;
    IPStrToNum(t, &n);
    return n;
}

// An address of 0 means that operator is not configured. The area fields start at 0 too and are
// set by the tests that need them.
ServerAddressConfig Config(uint32_t tel, uint32_t uni, uint32_t mob, uint32_t cnnic, uint16_t qos = 0) {
    ServerAddressConfig c{};
    c.unTelecomIp = tel;
    c.unUnicomIp = uni;
    c.unMobileIp = mob;
    c.unCnnicIp = cnnic;
    c.usQos = qos;
    return c;
}

TEST(ChooseServer, ByClientNetType) {
    // Small numbers serve as addresses and equal the operator's type code, so a wrong pick is easy
    // to read. In the second row a type 1 client has no telecom address and gets unicom: address
    // 2, type 2, not direct. The two-lane row is the exception, with type 6 for the telecom
    // address.
    const uint32_t T = 1, U = 2, M = 3, C = 4;
    const struct {
        ServerAddressConfig cfg;
        uint8_t client;
        int result;
        uint32_t ip;
        uint8_t type, direct;
    } cases[] = {
        {Config(T, U, M, C), 3, 1, M, 3, 1},  // own operator: direct
        {Config(0, U, M, C), 1, 1, U, 2, 0},  // telecom client: unicom, CNNIC, mobile
        {Config(0, 0, M, C), 1, 1, C, 4, 0},
        {Config(0, U, M, 0), 2, 1, U, 2, 1},
        {Config(T, 0, M, 0), 2, 1, T, 1, 0},  // unicom client: CNNIC, telecom, mobile
        {Config(0, U, 0, C), 3, 1, U, 2, 0},  // mobile client: telecom, unicom, CNNIC
        {Config(0, 0, M, 0), 4, 1, M, 3, 0},  // CNNIC client: unicom, telecom, mobile
        {Config(T, U, 0, 0), 0, 1, T, 1, 0},  // no operator: telecom
        {Config(0, 0, M, C), 5, 1, M, 3, 0},  // no telecom configured: the first configured one
        {Config(0, 0, 0, 0), 0, 0, 0, 0, 0},  // nothing configured
        {Config(0, 0, 0, 0), 2, 0, 0, 0, 0},
        {Config(T, U, M, C), 6, 0, 0, 0, 0},  // invalid client type
        {Config(T, U, M, C, KR_QOS_TWO_LANE), 1, 1, T, 6, 0},
    };
    for (const auto& c : cases) {
        uint8_t type = 0, direct = 0;
        uint32_t ip = 0;
        // The lists are optional: null pointers with size 0 ask for the single choice alone.
        EXPECT_EQ(single_ChooseServerIpByNetType(&c.cfg, c.client, &type, &ip, &direct, nullptr, nullptr, 0),
                  c.result)
            << int(c.client);
        // After a refusal the output values are not compared.
        if (!c.result) continue;
        EXPECT_EQ(ip, c.ip) << int(c.client);
        EXPECT_EQ(type, c.type) << int(c.client);
        EXPECT_EQ(direct, c.direct) << int(c.client);
    }
}

TEST(ChooseServer, ListsAndCollection) {
    ServerAddressConfig cfg = Config(11, 0, 33, 44);
    cfg.unTelecomArea = 100;
    cfg.unMobileArea = 300;
    cfg.unCnnicArea = 400;
    uint32_t ips[4] = {0};
    uint8_t types[4] = {0};
    uint8_t t, d;
    uint32_t ip;
    // The size passed is 2 although the arrays hold 4, so a write past the limit would show up in
    // ips[2].
    ASSERT_EQ(single_ChooseServerIpByNetType(&cfg, 1, &t, &ip, &d, ips, types, 2), 1);
    EXPECT_EQ(ips[0], 11u);
    EXPECT_EQ(ips[1], 33u);  // telecom, unicom, mobile, CNNIC order; list size 2
    EXPECT_EQ(ips[2], 0u);
    EXPECT_EQ(types[1], 3);

    uint32_t a[5] = {0}, areas[5] = {0};
    uint8_t ty[5] = {0};
    // Collecting appends from this index, and the capacity counts from the start of the array.
    // Starting at 1 with capacity 3 leaves slots 1 and 2, which take 11 and 44; the mobile address
    // 33 comes last and no longer fits.
    int index = 1;
    CollectServerIps(&cfg, a, ty, areas, &index, 3);  // telecom, unicom, CNNIC, mobile; capacity 3
    EXPECT_EQ(index, 3);
    EXPECT_EQ(a[1], 11u);
    EXPECT_EQ(ty[1], 1);
    EXPECT_EQ(a[2], 44u);
    EXPECT_EQ(ty[2], 4);
    EXPECT_EQ(areas[2], 400u);
}

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetWhoisServer("127.0.0.1", 1);  // never a real whois server
        // In a folder of its own, which takes the INI's lock file too.
        char tmpl[] = "/tmp/srvcfgXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        iniDir = tmpl;
        iniPath = iniDir + "/server.ini";
        // An empty file: loading finds no keys, so the dialog has to ask for them.
        FILE* f = std::fopen(iniPath.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    void TearDown() override {
        // Detached before the stream is closed, so the console code is not left with a dead
        // pointer.
        SetConsoleConfigInput(nullptr);
        if (in) std::fclose(in);
        if (!iniDir.empty()) std::filesystem::remove_all(iniDir);
    }
    void Input(const std::string& text) {
        // The memory stream reads from this buffer without copying it, so the text must live in
        // the fixture as long as the stream does. Call this once per test, as a second call would
        // overwrite the stream pointer.
        script = text;
        in = fmemopen(script.data(), script.size(), "r");
        SetConsoleConfigInput(in);
    }
    std::string iniDir, iniPath;
    std::string script;
    FILE* in = nullptr;
};

TEST_F(ConsoleTest, OperatorAddressInput) {
    // An over-long line is consumed whole and its digits are cut to 63 characters.
    Input("n\n1.2.3.4\n1.2.3\n192.168.1.1\n" + std::string(5000, '7') + "\n11.0.0.1junk\n");
    char out[64] = {0};
    // Three results are possible: 1 for the answer "n", 0 for an address that was taken and -1 for
    // a refused line. Each call reads one line of the script.
    EXPECT_EQ(ConsoleInputOperatorIp(out, 1), 1);
    EXPECT_EQ(ConsoleInputOperatorIp(out, 2), 0);  // unknown public address: assumed to be the expected type
    EXPECT_STREQ(out, "1.2.3.4");
    EXPECT_EQ(ConsoleInputOperatorIp(out, 1), -1);
    EXPECT_EQ(ConsoleInputOperatorIp(out, 1), -1);  // private address: wrong network type
    EXPECT_EQ(ConsoleInputOperatorIp(out, 1), -1);
    EXPECT_EQ(ConsoleInputOperatorIp(out, 3), 0);  // the answer's leading address part
    EXPECT_STREQ(out, "11.0.0.1");
    EXPECT_EQ(ConsoleInputOperatorIp(out, 1), -1);  // end of input
}

TEST_F(ConsoleTest, ConfigAsksForMissingKeysAndSavesThem) {
    SetBuiltinDomainServers("127.0.0.9", "127.0.0.8");
    Input("abc\n0\n2048\n31\n5\n1.2.3.4\nn\nx\nn\n9.9.9.9\nmaybe\ny\nn\n");
    KRIniFile ini;
    ini.Load(iniPath.c_str());
    ServerAddressConfig cfg{};
    cfg.usQos = KR_QOS_ASK_FORCE;
    char d1[128], web[128], d2[128];
    ConsoleConfigServer(&ini, &cfg, d1, web, sizeof(d1), d2);
    EXPECT_STREQ(d1, "127.0.0.9");
    EXPECT_STREQ(d2, "127.0.0.8");
    EXPECT_EQ(cfg.usBandwidth, 2048);
    EXPECT_EQ(cfg.usDoubleBandwidth, 32);  // forced ventrel type
    // The field holds a number in its masked bits and flags beside it, so the two are tested
    // apart.
    EXPECT_EQ(cfg.usQos & KR_QOS_MASK, 5);
    EXPECT_TRUE(cfg.usQos & KR_QOS_FORCE_VENTREL);
    EXPECT_FALSE(cfg.usQos & KR_QOS_TWO_LANE);
    EXPECT_EQ(cfg.unTelecomIp, Ip("1.2.3.4"));
    EXPECT_EQ(cfg.unUnicomIp, 0u);
    EXPECT_EQ(cfg.unMobileIp, 0u);
    EXPECT_EQ(cfg.unCnnicIp, Ip("9.9.9.9"));

    // A second object loads the file again, so the values below come from disk and not from the
    // first object's memory.
    KRIniFile back;
    ASSERT_EQ(back.Load(iniPath.c_str()), 0);
    char buf[64];
    EXPECT_EQ(back.KRGetProfileInt("Config", "SerEnthPortRate", 0), 2048);
    EXPECT_EQ(back.KRGetProfileInt("Config", "SerEnthPortQos", 0), 5);
    // A declined operator is saved as the text "n", which tells it apart from a key that was never
    // answered.
    back.KRGetProfileString("Config", "ChinaUnicomIp", buf, sizeof(buf));
    EXPECT_STREQ(buf, "n");
    back.KRGetProfileString("Config", "ForceVentrel", buf, sizeof(buf));
    EXPECT_STREQ(buf, "y");
    back.KRGetProfileString("Config", "TwolaneServer", buf, sizeof(buf));
    EXPECT_STREQ(buf, "n");

    uint32_t ip1 = 0, ip2 = 0;
    uint8_t t1 = 0, t2 = 0;
    // Returns the first two configured operators in the order telecom, unicom, mobile, CNNIC. The
    // two saved as "n" are passed over, so CNNIC, type 4, comes second.
    ReadOperatorIps(&back, &ip1, &t1, &ip2, &t2);
    EXPECT_EQ(ip1, Ip("1.2.3.4"));
    EXPECT_EQ(t1, 1);
    EXPECT_EQ(ip2, Ip("9.9.9.9"));
    EXPECT_EQ(t2, 4);
}

TEST_F(ConsoleTest, EndOfInputStopsAsking) {
    Input("");
    KRIniFile ini;
    ini.Load(iniPath.c_str());
    ServerAddressConfig cfg{};
    char d1[128], web[128];
    // The last argument may be null when the second domain name is not wanted.
    ConsoleConfigServer(&ini, &cfg, d1, web, sizeof(d1), nullptr);  // returns, no endless questions
    // Questions without an answer leave their fields at the 0 they started with.
    EXPECT_EQ(cfg.usBandwidth, 0);
    EXPECT_EQ(cfg.unTelecomIp, 0u);
}

}  // namespace
