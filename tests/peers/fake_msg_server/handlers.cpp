// Packet handlers of the fake message server. A request type without a
// handler is echoed back as its reply; protocols that need more register
// their handlers here.
//
// Terminal requests (module 24) go to one lesson room server: log-on and
// log-off with room notifications, synchronous requests with scripted
// answers, relayed notifications, peer messages and media control. Every
// terminal request is printed as "RAW <client> <hex>" (its exact bytes);
// requests that the real server leaves unanswered get no answer here either.
//
// Control datagrams (UDP, port in the READY line), each acknowledged with
// "CTL <word>" on the output:
//   push <uid> <hex>          the bytes as one packet to that member's connection
//   answer <type> <sub> <p1> <p2> <hex|-> [<reply type>]   scripted answer
//   silent <type>             no answer to that request (0: every scripted answer forgotten)
//   logon-result <code>       result of the next log-ons (0 accepts)
//   room-status-unknown <n>   the next n room-status reads answer 255
//   members <uid,uid,...|none>  active members sent at log-on (default: the room's others)
//   mediafile <id>            media-file id sent at log-on
//   play-end <uid> <74|98> <value>  notification after a remote lesson-file request
//   drop <uid>                reset that member's connection

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "KRCommon.h"
#include "fake_msg_server.h"

namespace {

// A logged-on terminal. Logon adds it, a log-off or lost connection removes it, and a connection
// without an entry gets nothing relayed to or from the room.
struct Member {
    uint32_t uid = 0;
    uint32_t room = 0;
    uint8_t type = 0;
};

// Filled by the control port as a scripted answer, or by Sync itself from the room's state; Sync
// builds its reply from either in the same way.
struct Answer {
    int sub = 0;
    uint32_t p1 = 0, p2 = 0;
    std::vector<uint8_t> payload;
    int replyType = 0;  // 0: request + 10000
    bool silent = false;
};

std::string Hex(const void* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        s += d[b[i] >> 4];
        s += d[b[i] & 15];
    }
    return s;
}

// "0a1f" gives the bytes 10 and 31. "-" stands for no bytes, because a control line is read word
// by word and can't hold an empty word. An odd last digit is ignored, and text that isn't
// hexadecimal makes stoul throw.
std::vector<uint8_t> Unhex(const std::string& s) {
    std::vector<uint8_t> out;
    if (s == "-") return out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}

// Keeps who is logged on and answers or relays their requests. m_lock isn't recursive, so methods
// collect client indexes under it, release it and only then send. ClientOf, Notify, ToRoom and
// OnGone take the lock themselves and must be called without it; IsOnline expects it to be held.
class Room {
public:
    Room(FakeMsgServer& server, const FakeRoomOptions& o) : m_server(server), m_opt(o), m_nextGuest(o.guestUid) {}

    void Handle(FakeClient* c, KRMsgPack* p) {
        const int type = p->shCmdMessage;
        // Printed before the switch, so requests that are ignored or left unanswered show up in
        // the output as well.
        FakeMsgServer::Event("RAW %d %s", c->GetClientIndex(), Hex(p, p->PackLen()).c_str());
        switch (type) {
            case 1:
                Logon(c, p);
                return;
            case 2:
                Logoff(c);
                return;
            case 4:
            case 6:
            case 8:
            case 16:
            case 60:
            case 78:
            case 82:
            case 83:
                Sync(c, p);
                return;
            case 81: {
                std::lock_guard<std::mutex> lk(m_lock);
                // Stored without a reply; a later request 82 gets these bytes back as its payload.
                // Each new 81 replaces them.
                m_append.assign(p->Data(), p->Data() + p->unDataLen);
                return;
            }
            case 17:
            case 43:
                Peer(c, p);
                return;
            case 71:
                // Relayed under its own type, 71, with shReqWord untouched, unlike the
                // notifications below, which go out as type 30.
                ToRoom(c, p, p->shCmdMessage, false);
                return;
            case 84:
                RemoteEdu(c, p);
                return;
            case 26:
            case 27:
            case 28: {
                // Works on a copy, so the caller's packet stays as received. A request with
                // unParam1 5 and unParam2 3 goes out with unDstId 5 and unParam1 3, as type 30
                // with the request's type in shReqWord.
                KRMsgPack* n = CopyPack(p);
                n->unDstId = p->unParam1;  // the room
                n->unParam1 = p->unParam2 & 0xFF;
                // The status set by 26 is what a later request 78 reads. The lock ends with this
                // block because ToRoom takes it again.
                if (type == 26) {
                    std::lock_guard<std::mutex> lk(m_lock);
                    m_roomStatus = static_cast<uint8_t>(p->unParam2);
                }
                ToRoom(c, n, 30, true);
                FreePack(n);
                return;
            }
            case 5:
            case 7:
            case 12:
            case 13:
            case 14:
            case 15:
            case 20:
            case 21:
            case 22:
            case 23:
            case 24:
            case 25:
            case 39:
            case 70:
                // Updates the stored type as well, so a later request 6 from that uid reports the
                // new value. The member is found by the uid in the packet, not by the connection
                // it came on.
                if (type == 5) {
                    std::lock_guard<std::mutex> lk(m_lock);
                    for (auto& kv : m_members)
                        if (kv.second.uid == p->unSrcId) kv.second.type = static_cast<uint8_t>(p->unParam1);
                }
                ToRoom(c, p, 30, true);
                return;
            default:
                return;  // recorded, never answered
        }
    }

    // Reached both from a log-off request and from the end of the connection. Whichever comes
    // second finds no entry and returns, so the room hears of the departure once.
    void OnGone(int client) {
        Member m;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            auto it = m_members.find(client);
            if (it == m_members.end()) return;
            // Copied before the erase, because Notify needs the room and uid after the entry is
            // gone.
            m = it->second;
            m_members.erase(it);
        }
        Notify(m.room, 2, m.uid, client);
    }

    std::string Control(const std::string& line) {
        std::istringstream in(line);
        std::string word;
        in >> word;
        if (word == "push") {
            uint32_t uid = 0;
            std::string hex;
            in >> uid >> hex;
            const std::vector<uint8_t> b = Unhex(hex);
            const int idx = ClientOf(uid);
            // Sent with krsend and not SendPack, so a test can push bytes that don't form a proper
            // packet. For an unknown uid the index is -1, which is not given to any client, as
            // indexes start at 1.
            if (auto cl = m_server.FindClient(idx)) cl->krsend(static_cast<uint32_t>(b.size()), b.data());
        } else if (word == "answer" || word == "silent") {
            int type = 0;
            // "answer 4 0 0 1 -" makes request 4 get a reply of type 10004 with unParam2 1 and no
            // payload; leaving out the last word keeps replyType at 0. A script stays in force for
            // every request of its type until it is replaced or cleared.
            Answer a;
            in >> type;
            if (word == "silent") {
                a.silent = true;
            } else {
                std::string hex;
                in >> a.sub >> a.p1 >> a.p2 >> hex;
                a.payload = Unhex(hex);
                in >> a.replyType;
            }
            std::lock_guard<std::mutex> lk(m_lock);
            if (type == 0)
                m_answers.clear();
            else
                m_answers[type] = a;
        } else if (word == "logon-result") {
            std::lock_guard<std::mutex> lk(m_lock);
            in >> m_opt.logonResult;
        } else if (word == "room-status-unknown") {
            std::lock_guard<std::mutex> lk(m_lock);
            in >> m_unknownStatusReads;
        } else if (word == "members") {
            std::string list;
            in >> list;
            std::lock_guard<std::mutex> lk(m_lock);
            // The flag tells "none" from a list that was not set: with it, an empty list still
            // replaces the room's real members at log-on. No command turns it off again.
            m_fixedMembers = true;
            m_memberList.clear();
            if (list != "none") {
                std::istringstream l(list);
                std::string u;
                while (std::getline(l, u, ',')) m_memberList.push_back(static_cast<uint32_t>(std::stoul(u)));
            }
        } else if (word == "mediafile") {
            std::lock_guard<std::mutex> lk(m_lock);
            in >> m_opt.mediaFile;
        } else if (word == "play-end") {
            // Handled without m_lock, since ClientOf takes it. The notification goes to the named
            // member alone, not to the room.
            uint32_t uid = 0, value = 0;
            int n = 0;
            in >> uid >> n >> value;
            KRMsgPack* p = NewPackWithLen(0, 24, 30);
            p->shReqWord = static_cast<uint16_t>(n);
            p->unParam2 = value;
            p->unSrcId = uid;
            SendTo(ClientOf(uid), p);
            FreePack(p);
        } else if (word == "drop") {
            uint32_t uid = 0;
            in >> uid;
            // The cast holds because CreateClient makes nothing but FakeClient objects.
            if (auto cl = m_server.FindClient(ClientOf(uid))) static_cast<FakeClient*>(cl.get())->ResetConnection();
        }
        return word;
    }

private:
    // The map is keyed by client index, so finding a uid takes a scan. Nobody with that uid gives
    // -1, which the callers pass on to FindClient.
    int ClientOf(uint32_t uid) {
        std::lock_guard<std::mutex> lk(m_lock);
        for (auto& kv : m_members)
            if (kv.second.uid == uid) return kv.first;
        return -1;
    }

    void SendTo(int client, KRMsgPack* p) {
        // A client may have gone between the collecting of indexes and this send; it is then
        // skipped.
        if (auto cl = m_server.FindClient(client)) cl->SendPack(p);
    }

    // A notification or relayed packet to every member of the room.
    void ToRoom(FakeClient* c, const KRMsgPack* p, int type, bool notify) {
        Member from;
        std::vector<int> to;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            auto it = m_members.find(c->GetClientIndex());
            if (it == m_members.end()) return;
            from = it->second;
            // The sender is a member of its own room, so it gets the packet back too.
            for (auto& kv : m_members)
                if (kv.second.room == from.room) to.push_back(kv.first);
        }
        KRMsgPack* n = CopyPack(p);
        // The old type must be saved before the next statement overwrites it: request 12 goes out
        // as type 30 with shReqWord 12.
        if (notify) n->shReqWord = n->shCmdMessage;
        n->shCmdMessage = static_cast<uint16_t>(type);
        for (int idx : to) SendTo(idx, n);
        FreePack(n);
    }

    // Tells a room that uid arrived (n is 1) or left (n is 2). Logon calls it when the newcomer is
    // already a member, so except keeps the newcomer from being told of its own arrival.
    void Notify(uint32_t room, int n, uint32_t uid, int except) {
        std::vector<int> to;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            for (auto& kv : m_members)
                if (kv.second.room == room && kv.first != except) to.push_back(kv.first);
        }
        KRMsgPack* p = NewPackWithLen(0, 24, 30);
        p->shReqWord = static_cast<uint16_t>(n);
        p->unSrcId = uid;
        p->unDstId = room;
        for (int idx : to) SendTo(idx, p);
        FreePack(p);
    }

    void Logon(FakeClient* c, KRMsgPack* p) {
        {
            // A scripted or silent log-on ends here without adding a member, so the connection
            // stays outside the room for whatever it sends next.
            std::lock_guard<std::mutex> lk(m_lock);
            auto it = m_answers.find(1);
            if (it != m_answers.end()) {
                if (it->second.silent) return;
                KRMsgPack* r = NewPackWithLen(0, 24, it->second.replyType);
                r->shSubType = static_cast<int16_t>(it->second.sub);
                c->SendPack(r);
                FreePack(r);
                return;
            }
        }
        uint32_t uid, room;
        // The log-on payload holds the uid at byte 0, the room at byte 4 and the member type at
        // byte 10. memcpy reads the numbers whatever the alignment of the data.
        std::memcpy(&uid, p->Data(), 4);
        std::memcpy(&room, p->Data() + 4, 4);
        const uint8_t type = p->Data()[10];
        const bool force = p->shReqWord == 1;
        int result;
        std::vector<uint32_t> others;
        int oldClient = -1;
        uint16_t port;
        uint32_t access, mediaFile, frameRate;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            result = m_opt.logonResult;
            mediaFile = m_opt.mediaFile;
            frameRate = m_opt.frameRate;
            // A guest gets its uid before the search for an earlier log-on, so the search and the
            // reply use the final number. With the default options the first guests are 900001 and
            // 900002.
            if (uid == 0) uid = m_nextGuest++;
            for (auto& kv : m_members)
                if (kv.second.uid == uid && kv.first != c->GetClientIndex()) oldClient = kv.first;
            // A uid already logged on over another connection is refused with -81 unless the
            // request forces it. Logging on again over the same connection isn't a conflict.
            if (result == 0 && oldClient >= 0 && !force) result = -81;
            // With the defaults, slot 0 gives port 40000 and access 5000, slot 15 gives 40060 and
            // 5015, and the next log-on starts again at slot 0. Refused log-ons use up a slot too.
            // A count of zero or less is taken as 1 to avoid dividing by zero.
            const int slot = m_nextPort++ % (m_opt.mediaPortCount > 0 ? m_opt.mediaPortCount : 1);
            port = static_cast<uint16_t>(m_opt.mediaPortBase + 2 * 2 * slot);
            access = m_opt.accessBase + static_cast<uint32_t>(slot);
            if (result == 0) {
                // Removing the old connection's entry first keeps the uid out of its own member
                // list. It also makes OnGone find nothing when that connection ends, so the room
                // isn't told that the uid has left while it is still logged on.
                if (oldClient >= 0) m_members.erase(oldClient);
                for (auto& kv : m_members)
                    if (kv.second.room == room) others.push_back(kv.second.uid);
                if (m_fixedMembers) others = m_memberList;
                // Added after the list is collected, so the newcomer doesn't appear among the
                // others.
                m_members[c->GetClientIndex()] = Member{uid, room, type};
            }
        }
        if (result == 0 && oldClient >= 0) {
            // Reason 0: the account logged on elsewhere (1, the server's own
            // forced log-off, goes through the control port).
            KRMsgPack* f = NewPackWithLen(0, 24, 92);
            f->unParam1 = 0;
            f->unSrcId = uid;
            SendTo(oldClient, f);
            FreePack(f);
        }
        // The member uids come first and two 4-byte values close the body. With two others it is
        // 16 bytes: uids at 0 and 4, roomValue at 8, the media file at 12. A refusal has no body.
        const uint32_t n = result == 0 ? static_cast<uint32_t>(others.size() * 4 + 8) : 0;
        KRMsgPack* r = NewRespondPack(n, 24, 1);
        r->shSubType = static_cast<int16_t>(result);
        if (result == 0) {
            r->unParam1 = port;
            r->unParam2 = access;
            r->unSrcId = uid;
            r->unDstId = frameRate;
            if (!others.empty()) std::memcpy(r->Data(), others.data(), others.size() * 4);
            const uint32_t roomValue = 7;
            std::memcpy(r->Data() + n - 8, &roomValue, 4);
            std::memcpy(r->Data() + n - 4, &mediaFile, 4);
        }
        c->SendPack(r);
        FreePack(r);
        FakeMsgServer::Event("LOGON %u %u %d", uid, room, result);
        // Sent after the reply, and only for an accepted log-on.
        if (result == 0) Notify(room, 1, uid, c->GetClientIndex());
    }

    void Logoff(FakeClient* c) {
        FakeMsgServer::Event("LOGOFF %d", c->GetClientIndex());
        OnGone(c->GetClientIndex());
    }

    // Doesn't lock: Sync calls it with m_lock held, and locking again would deadlock.
    bool IsOnline(uint32_t uid, uint8_t* type) {
        for (auto& kv : m_members)
            if (kv.second.uid == uid) {
                if (type) *type = kv.second.type;
                return true;
            }
        return false;
    }

    // Replies with the scripted answer for the type if there is one, otherwise with one worked out
    // from the members. All of that happens under one lock, so the answer shows a single moment of
    // the room; the sending comes after it.
    void Sync(FakeClient* c, KRMsgPack* p) {
        const int type = p->shCmdMessage;
        Answer a;
        bool scripted = false;
        std::vector<uint8_t> payload;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            auto it = m_answers.find(type);
            if (it != m_answers.end()) {
                a = it->second;
                scripted = true;
            } else {
                const auto* uids = reinterpret_cast<const uint32_t*>(p->Data());
                // Counts whole 4-byte uids and ignores a remainder. Requests 16 and 60 both ask
                // who is online, but 16 answers with four bytes per uid and the count in unParam1,
                // 60 with one byte per uid: for 7 and 9 with only 7 online, 60 gives the bytes 1
                // and 0.
                const uint32_t count = p->unDataLen / 4;
                uint8_t t = 0;
                switch (type) {
                    case 4:
                        a.p2 = IsOnline(p->unSrcId, nullptr) ? 1 : 0;
                        break;
                    case 6:
                        a.p2 = IsOnline(p->unSrcId, &t) ? t : 0;
                        break;
                    case 8:
                        a.sub = static_cast<int>(count);
                        break;
                    case 16:
                        a.p1 = count;
                        for (uint32_t i = 0; i < count; ++i) {
                            const uint32_t v = IsOnline(uids[i], nullptr) ? 1 : 0;
                            a.payload.insert(a.payload.end(), reinterpret_cast<const uint8_t*>(&v),
                                             reinterpret_cast<const uint8_t*>(&v) + 4);
                        }
                        break;
                    case 60:
                        for (uint32_t i = 0; i < count; ++i) a.payload.push_back(IsOnline(uids[i], nullptr) ? 1 : 0);
                        break;
                    case 78:
                        a.p2 = m_roomStatus;
                        // Each such read uses up one of the reads set by room-status-unknown;
                        // after the last one the stored status is reported again.
                        if (m_unknownStatusReads > 0) {
                            --m_unknownStatusReads;
                            a.p2 = 255;
                        }
                        break;
                    case 82:
                        a.payload = m_append;
                        break;
                    default:
                        break;
                }
            }
        }
        (void)scripted;
        if (a.silent) return;
        KRMsgPack* r = NewPackWithLen(static_cast<unsigned>(a.payload.size()), 24, 0);
        // Starts from the request's header, so fields not set below, such as the source and
        // destination ids, come back as they were sent. It also brings in the request's data
        // length, which is why unDataLen has to be set again afterwards.
        std::memcpy(r, p, KR_PACK_HEAD_LEN);
        r->shCmdMessage = static_cast<uint16_t>(a.replyType ? a.replyType : type + 10000);
        r->shSubType = static_cast<int16_t>(a.sub);
        r->unParam1 = a.p1;
        r->unParam2 = a.p2;
        r->unDataLen = static_cast<uint32_t>(a.payload.size());
        if (!a.payload.empty()) std::memcpy(r->Data(), a.payload.data(), a.payload.size());
        c->SendPack(r);
        FreePack(r);
    }

    void Peer(FakeClient* c, KRMsgPack* p) {
        Member from;
        std::vector<int> to;
        {
            std::lock_guard<std::mutex> lk(m_lock);
            auto it = m_members.find(c->GetClientIndex());
            if (it == m_members.end()) return;
            from = it->second;
            for (auto& kv : m_members) {
                // Kind 1 reaches the connection of one uid, whichever room it is in; kind 2
                // reaches everyone in the sender's room, the sender included. With another kind
                // the list stays empty and nothing is sent.
                if (p->byDestKind == 1 && kv.second.uid == p->unDstId) to.push_back(kv.first);
                if (p->byDestKind == 2 && kv.second.room == from.room) to.push_back(kv.first);
            }
        }
        KRMsgPack* n = CopyPack(p);
        n->unSrcId = from.uid;  // the sender as the server knows it
        for (int idx : to) SendTo(idx, n);
        FreePack(n);
    }

    void RemoteEdu(FakeClient* c, KRMsgPack* p) {
        // Only the acknowledgement, sent to the asking client. The notification that playing has
        // ended comes when a test sends play-end.
        KRMsgPack* r = NewPackWithLen(0, 24, 58);
        r->unSrcId = p->unSrcId;
        c->SendPack(r);
        FreePack(r);
    }

    FakeMsgServer& m_server;
    FakeRoomOptions m_opt;
    std::mutex m_lock;
    std::map<int, Member> m_members;  // by client index
    std::map<int, Answer> m_answers;
    std::vector<uint8_t> m_append;
    // One value for the server, not one per room: a status set in one room is also read from
    // another.
    uint8_t m_roomStatus = 0;
    int m_unknownStatusReads = 0;
    uint32_t m_nextGuest;
    // Counts log-ons and isn't lowered when a member leaves, so a freed port slot comes round
    // again only in turn.
    int m_nextPort = 0;
    bool m_fixedMembers = false;
    std::vector<uint32_t> m_memberList;
};

// One room object per process, which the callbacks and the control port both reach through this
// pointer.
std::unique_ptr<Room> g_room;

}  // namespace

void RegisterHandlers(FakeMsgServer& server, const FakeRoomOptions& options) {
    // Keep-alives from a client need no answer.
    server.AddHandler(9, [](FakeClient*, KRMsgPack*) {});
    // Created before the callbacks are installed, since they use g_room without checking it.
    g_room = std::make_unique<Room>(server, options);
    server.SetTermHandler([](FakeClient* c, KRMsgPack* p) { g_room->Handle(c, p); },
                          [](int client) { g_room->OnGone(client); });
}

std::string HandleControl(const std::string& line) {
    // Gives an empty word until RegisterHandlers has made the room.
    return g_room ? g_room->Control(line) : std::string();
}
