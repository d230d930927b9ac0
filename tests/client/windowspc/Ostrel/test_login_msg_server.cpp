// The log-on to the message server with the logged-in user's record against
// the fake domain and message servers: success, each refusal's text, a
// server that does not answer, and the missing arguments.
#include "LoginMsgServer.h"
#include "RoomMember.h"
#include "TermFixture.h"

namespace {

constexpr int kDomain = 147;

class LoginMsgServerTest : public TermTest {
protected:
    void SetUp() override {
        TermTest::SetUp();
        ASSERT_TRUE(StartPeers(kDomain));
    }
    void TearDown() override {
        g_TermManger = nullptr;
        TermTest::TearDown();
    }
};

TEST_F(LoginMsgServerTest, LogOnAndTheTextOfEachRefusal) {
    TestTerminal t(&rec);
    g_TermManger = &t;
    // A guest is logged on with the id the server gives and his default nickname.
    MemberRecord guest;
    guest.sceneGuest.byType = 9;
    std::string text = "old";
    int code = 1;
    ASSERT_TRUE(LoginMsgServer(31, &guest, &text, 3, &code, 0, kDomain));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(text, "");
    EXPECT_NE(guest.sceneGuest.unUid, 0u);
    EXPECT_EQ(guest.pszNickName, std::to_string(guest.sceneGuest.unUid) + "(未注册)");
    // A registered user keeps his.
    MemberRecord user;
    user.sceneGuest.unUid = 1001;
    user.sceneGuest.byType = 9;
    user.sceneGuest.bLogined = 1;
    user.SetNickName("小王");
    ASSERT_TRUE(LoginMsgServer(31, &user, &text, 3, &code, 0, kDomain));
    EXPECT_EQ(user.pszNickName, "小王");

    const struct {
        int code;
        const char* text;
    } refusals[] = {
        {-140, "客户端版本过低!"},
        {-120, "命令包的格式不对!"},
        {-96, "演播室房间已锁定!"},
        {-95, "演播室房间类型错误!"},
        {-94, "创建演播室房间失败!"},
        {-93, "用户已经进入房间!"},
        {-92, "演播室房间不存在!"},
        {-91, "演播室房间已经满了!"},
        {-81, "账号已在别处登录，您是否要强制登录？"},
        {-63, "用户类型参数错误或无效!"},
        {-62, "用户ID参数错误或无效!"},
        {-55, "客户端版本与服务器不兼容，更新客户端或者重新下载安装!"},
        {-54, "从域服务器取得消息服务器IP地址时错误!"},
        {-53, "网络发送错误!"},
        {-51, "登录媒体服务器失败!"},
        {-77, "错误码: -77."},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.code);
        ASSERT_TRUE(Control("logon-result " + std::to_string(r.code)));
        EXPECT_FALSE(LoginMsgServer(31, &user, &text, 3, &code, 0, kDomain));
        EXPECT_EQ(code, r.code);
        EXPECT_EQ(text, r.text);
    }
    // A server that does not answer.
    ASSERT_TRUE(Control("logon-result 0"));
    ASSERT_TRUE(Control("silent 1"));
    ShortReplyWait();
    EXPECT_FALSE(LoginMsgServer(31, &user, &text, 3, &code, 0, kDomain));
    EXPECT_EQ(code, -52);
    EXPECT_EQ(text, "登录服务器时网络等待超时!");
}

TEST_F(LoginMsgServerTest, MissingRoomTerminalOrRecordFailAtOnce) {
    TestTerminal t(&rec);
    MemberRecord user;
    user.sceneGuest.byType = 9;
    std::string text = "old";
    int code = 5;
    g_TermManger = &t;
    EXPECT_FALSE(LoginMsgServer(0, &user, &text, 3, &code, 0, kDomain));
    EXPECT_EQ(text, "");
    EXPECT_EQ(code, 5);  // nothing was tried
    EXPECT_FALSE(LoginMsgServer(31, nullptr, &text, 3, &code, 0, kDomain));
    g_TermManger = nullptr;
    EXPECT_FALSE(LoginMsgServer(31, &user, &text, 3, &code, 0, kDomain));
    EXPECT_EQ(code, 5);
    EXPECT_FALSE(srv.WaitLine("RAW ", 200));  // no request reached the server
}

}  // namespace
