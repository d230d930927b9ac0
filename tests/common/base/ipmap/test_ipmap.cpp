/*
 * Exercises the address-to-owner table, the whois answer parser and the export address lookup
 * without needing an outside server. The fixture points whois at a closed loopback port, so a
 * public address missing from the table ends in the assumed type. Table tests fill a CKRIpFile by
 * AddRange, a binary file or a text import, then call GetIPOwnerInfor and check its return value
 * together with the type, name and area it wrote. The file tests give each test its own temporary
 * file. The parser and export tests use no map at all.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "KRCommon.h"
#include "KRFile.h"
#include "KRSocketAddr.h"

namespace {

// The result of IPStrToNum is dropped, so pass only well-formed literals. The value is in whatever
// order IPStrToNum produces, which is what the numeric overloads here are given.
uint32_t Ip(const char* t) {
    uint32_t n = 0;
    IPStrToNum(t, &n);
    return n;
}

// No test may reach a real whois server: point lookups at a closed local port.
class IpMapTest : public ::testing::Test {
protected:
    // SetWhoisServer takes no map, so the setting is shared by all maps and outlives a test. It is
    // made again before each one so that a server chosen elsewhere cannot leak in.
    void SetUp() override { SetWhoisServer("127.0.0.1", 1); }
};

TEST_F(IpMapTest, PublicAddressTest) {
    const struct {
        const char* ip;
        int pub;
    } cases[] = {{"10.1.2.3", 0},    {"127.0.0.1", 0},   {"172.20.0.1", 0}, {"192.168.1.1", 0},
                 {"168.192.1.1", 0}, {"169.254.0.1", 0}, {"172.16.0.1", 0}, {"172.31.255.255", 0},
                 {"172.32.0.1", 1},  {"172.15.0.1", 1},  {"11.0.0.1", 1},   {"192.169.0.1", 1}};
    for (const auto& c : cases) EXPECT_EQ(single_IsPublicIP(c.ip), c.pub) << c.ip;
    // Null gives the same 0 as a private address, so a caller cannot tell the two apart by the
    // result.
    EXPECT_EQ(single_IsPublicIP(nullptr), 0);
}

TEST_F(IpMapTest, PrivateAddressIsTypeFiveWithoutLookup) {
    CKRIpFile map;
    // A marker value. This path returns 1 without writing the area, so a caller that reads it must
    // have set it beforehand.
    uint32_t area = 77;
    uint8_t type = 0;
    char name[64];
    const uint8_t assumed = 1;
    EXPECT_EQ(map.GetIPOwnerInfor("192.168.1.1", &area, &type, name, &assumed), 1);
    EXPECT_EQ(type, 5);
    EXPECT_STREQ(name, "私IP地址");
    EXPECT_EQ(area, 77u);  // left as it was
}

TEST_F(IpMapTest, RangesAnswerFromTheTableAndOperatorsKeepTheirType) {
    CKRIpFile map;
    map.AddRange("1.2.3.0", "1.2.3.255", "Area A", "MAINT-CN-CMCC", 3);
    map.AddRange("5.0.0.0", "5.0.255.255", "Area B", "MAINT-CNNIC", 4);
    map.AddRange("3.0.0.0", "3.0.0.255", "Area A", "MAINT-CNNIC", 9);  // existing operator keeps type 4
    map.AddRange("1.2.3.9", "1.2.3.20", "Area C", "X", 0);             // start inside a range: ignored
    EXPECT_EQ(map.GetRangeCount(), 3u);
    EXPECT_EQ(map.GetOperatorCount(), 2u);
    EXPECT_EQ(map.GetAreaCount(), 2u);

    uint32_t area = 0;
    uint8_t type = 0;
    char name[64];
    const uint8_t assumed = 1;
    EXPECT_EQ(map.GetIPOwnerInfor(Ip("1.2.3.200"), &area, &type, name, &assumed), 1);
    EXPECT_EQ(type, 3);
    EXPECT_STREQ(name, "MAINT-CN-CMCC");
    const uint32_t areaA = area;
    EXPECT_EQ(map.GetIPOwnerInfor(Ip("3.0.0.1"), &area, &type, name, &assumed), 1);
    EXPECT_EQ(type, 4);
    EXPECT_STREQ(name, "MAINT-CNNIC");
    EXPECT_EQ(area, areaA);
    // The end address belongs to the range, so a search that stopped one short of it would fail
    // here.
    EXPECT_EQ(map.GetIPOwnerInfor(Ip("5.0.255.255"), &area, &type, name, &assumed), 1);
    EXPECT_EQ(type, 4);
}

TEST_F(IpMapTest, UnknownPublicAddressWithoutWhoisIsTheAssumedType) {
    CKRIpFile map;
    // Starts nonzero to show that the failed lookup overwrites it with 0, unlike the private
    // address path.
    uint32_t area = 5;
    uint8_t type = 0;
    char name[64];
    const uint8_t assumed = 2;
    // A return of 0 still fills the outputs: the type comes from the assumed value and the name is
    // the default one. Callers can use them without checking the result first.
    EXPECT_EQ(map.GetIPOwnerInfor("11.0.0.1", &area, &type, name, &assumed), 0);
    EXPECT_EQ(type, 2);
    EXPECT_STREQ(name, "默认网络");
    EXPECT_EQ(area, 0u);
    // A failed query leaves no entry behind, so the assumed type is not remembered as if it were
    // an answer.
    EXPECT_EQ(map.GetRangeCount(), 0u);
}

class IpMapFileTest : public IpMapTest {
protected:
    // The base SetUp must run first, or the file tests would look up addresses at whatever server
    // was set last.
    void SetUp() override {
        IpMapTest::SetUp();
        // mkstemp overwrites the six X characters with the chosen name, so this has to be a
        // writable array and not a string literal. It also creates the file, which is why a test
        // that writes nothing starts from an empty one.
        char tmpl[] = "/tmp/kripmapXXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
    }
    void TearDown() override { unlink(path.c_str()); }
    // Mode "wb" truncates, so a second call in the same test replaces the contents and does not
    // append.
    void WriteFile(const std::string& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::string path;
};

TEST_F(IpMapFileTest, SaveAndLoadKeepTheTables) {
    {
        // The inner scope ends this map before the second one loads. Without it the second would
        // read the file while it is still empty.
        CKRIpFile map;
        map.SetFilePath(path);
        ASSERT_EQ(map.LoadFile(), 1);  // empty file: empty tables, loaded
        map.AddRange("8.8.0.0", "8.8.255.255", "Here", "MAINT-CHINANET", 1);
        map.AddRange("9.0.0.0", "9.0.0.255", "There", "NET-X", 0);
    }  // the destructor writes the file back
    CKRIpFile map;
    map.SetFilePath(path);
    ASSERT_EQ(map.LoadFile(), 1);
    EXPECT_EQ(map.GetRangeCount(), 2u);
    uint32_t area = 0;
    // Starts at 9 because the stored type is 0: a lookup that failed to write the type would
    // otherwise pass.
    uint8_t type = 9;
    char name[64];
    const uint8_t assumed = 1;
    EXPECT_EQ(map.GetIPOwnerInfor("9.0.0.7", &area, &type, name, &assumed), 1);
    EXPECT_EQ(type, 0);
    EXPECT_STREQ(name, "NET-X");
}

TEST_F(IpMapFileTest, CountsBeyondTheFileSizeAreRefused) {
    // Head claims a million ranges but the file holds one of each record.
    std::string bytes(16 + 16 + 56 + 52, '\0');
    // The first word is the range count. A million ranges cannot fit in these 16 + 16 + 56 + 52 =
    // 140 bytes, so the loader has to compare the counts with the file size before it uses them.
    const uint32_t head[4] = {1000000, 1, 1, 2};
    std::memcpy(&bytes[0], head, sizeof(head));
    WriteFile(bytes);
    CKRIpFile map;
    map.SetFilePath(path);
    EXPECT_EQ(map.LoadFile(), 0);
    EXPECT_EQ(map.GetRangeCount(), 0u);

    // The same 140 bytes with a range count of 1 load, which shows that the refusal came from the
    // count and not from the zeroed records.
    const uint32_t ok[4] = {1, 1, 1, 2};
    std::memcpy(&bytes[0], ok, sizeof(ok));
    WriteFile(bytes);
    CKRIpFile map2;
    map2.SetFilePath(path);
    EXPECT_EQ(map2.LoadFile(), 1);
    EXPECT_EQ(map2.GetRangeCount(), 1u);
}

TEST_F(IpMapFileTest, TextImportAndRemoval) {
    // The malformed line comes last: it adds nothing, and the row read before it stays in the
    // table.
    WriteFile("# start,end,area,operator,type\n2.0.0.0,2.0.0.255,North,MAINT-CNCGROUP,2\nbad line\n");
    CKRIpFile map;
    EXPECT_EQ(map.ImportText(path.c_str()), 1);
    EXPECT_EQ(map.GetRangeCount(), 1u);
    // The range is not added again, yet the lookup below returns the new name, so ranges pick up a
    // rename of their operator.
    EXPECT_EQ(map.RenameOperator("MAINT-CNCGROUP", "Unicom"), 1);
    uint32_t area = 0;
    uint8_t type = 0;
    char name[64];
    const uint8_t assumed = 1;
    EXPECT_EQ(map.GetIPOwnerInfor("2.0.0.1", &area, &type, name, &assumed), 1);
    EXPECT_STREQ(name, "Unicom");
    EXPECT_EQ(map.RemoveRange(Ip("2.0.0.9")), 1);
    EXPECT_EQ(map.GetRangeCount(), 0u);
    EXPECT_EQ(map.ImportText("/nonexistent/file"), 0);
}

TEST(WhoisParse, Answers) {
    const std::string longName(300, 'N');
    // The accepted rows fix the precedence: the first mnt-by wins over netname and over later
    // mnt-by lines, and the first address line becomes the area. The type follows the operator
    // name, as in 1 for MAINT-CHINANET and 4 for MAINT-CNNIC, and is 0 for a plain netname.
    const struct {
        std::string text;
        int ok;
        const char *start, *end, *name, *area;
        int type;
    } cases[] = {
        {"inetnum:        1.2.3.0 - 1.2.3.255\nnetname: X\naddress: Beijing\naddress: Road 1\nmnt-by: "
         "MAINT-CHINANET\n",
         1, "1.2.3.0", "1.2.3.255", "MAINT-CHINANET", "Beijing", 1},
        {"inetnum: 1.2.3.0 - 1.2.3.255\nmnt-by: MAINT-CN-CMCC\nmnt-by: MAINT-CNNIC\n", 1, "1.2.3.0",
         "1.2.3.255", "MAINT-CN-CMCC", "", 3},
        {"inetnum: 1.2.3.0 - 1.2.3.255\r\nmnt-by: MAINT-CNNIC\r\n", 1, "1.2.3.0", "1.2.3.255", "MAINT-CNNIC",
         "", 4},
        {"inetnum:\t9.9.0.0-9.9.255.255\nnetname:   SOME-NET\ndescr: x\n", 1, "9.9.0.0", "9.9.255.255",
         "SOME-NET", "", 0},
        {"inetnum: 9.9.0.0 - 9.9.255.255\nnetname: " + longName + "\n", 1, "9.9.0.0", "9.9.255.255", nullptr,
         "", 0},
        // Truncated, malformed or missing fields are refused.
        {"inetnum: 1.2.3.0", 0, "", "", "", "", 0},
        {"inetnum: 1.2.3.0 - ", 0, "", "", "", "", 0},
        {"inetnum: 1.2.3.0 x 1.2.3.9\nnetname: A\n", 0, "", "", "", "", 0},
        {"inetnum: 1.2.3.999 - 1.2.4.0\nnetname: A\n", 0, "", "", "", "", 0},
        {"inetnum: 1.2.3.9 - 1.2.3.0\nnetname: A\n", 0, "", "", "", "", 0},
        {"inetnum: 1.2.3.0 - 1.2.3.9\n", 0, "", "", "", "", 0},
        {"no fields at all", 0, "", "", "", "", 0},
        {"", 0, "", "", "", "", 0},
    };
    for (const auto& c : cases) {
        // The parser is given no sizes, so these must match what it writes: 16 holds the longest
        // dotted address, 15 characters and the terminator, and 48 holds a name or area cut to 47.
        char start[16], end[16], name[48], area[48];
        uint8_t type = 99;
        int r = ParseWhoisText(c.text.c_str(), start, end, &type, name, area);
        ASSERT_EQ(r, c.ok) << c.text;
        // After a refusal the outputs are not looked at, as nothing here promises their contents.
        if (!r) continue;
        EXPECT_STREQ(start, c.start);
        EXPECT_STREQ(end, c.end);
        // A null expected name marks the row with the 300-character netname, where only the cut to
        // 47 characters is checked.
        if (c.name)
            EXPECT_STREQ(name, c.name);
        else
            EXPECT_EQ(std::strlen(name), 47u);
        EXPECT_STREQ(area, c.area);
        EXPECT_EQ(type, c.type);
    }
}

}  // namespace

namespace {

TEST(ExportIp, RouteTowardsTheProbeHost) {
    // Resolved from the hosts file; the datagram socket only picks a route.
    SetExportProbeHost("localhost");
    EXPECT_EQ(single_GetExportIp(), "127.0.0.1");
}

TEST(ExportIp, EnvironmentOverridesTheRoute) {
    SetExportProbeHost("localhost");
    setenv("TAVREN_EXPORT_IP", "127.0.0.2", 1);
    EXPECT_EQ(single_GetExportIp(), "127.0.0.2");
    setenv("TAVREN_EXPORT_IP", "127.0.0.300", 1);  // not an address: the route decides
    EXPECT_EQ(single_GetExportIp(), "127.0.0.1");
    // The environment belongs to the whole process; left set, the variable would override the
    // route in later tests.
    unsetenv("TAVREN_EXPORT_IP");
}

}  // namespace
