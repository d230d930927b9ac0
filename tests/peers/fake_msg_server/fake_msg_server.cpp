/*
 * Answers the packets of test clients and, at chosen request counts, breaks the conversation on
 * purpose. A packet enters at FakeClient::OnPackMessage and goes to HandleRequest, which picks a
 * handler or echoes the request. Bytes sent through krsend leave at once or, with a delay set,
 * wait in a queue that the DelayLine thread empties through SendNow. m_lock guards the handlers
 * and the client index, m_delayLock the queue; handlers and sends run with neither held. Event
 * reports each stage on standard output.
 */
#include "fake_msg_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "KRCommon.h"
#include "KRTcpFraming.h"

namespace {
// Event makes several stdio calls for one line and is called from the delay thread as well as from
// request handling; without one lock around them, lines could mix.
std::mutex g_eventLock;
}

void FakeMsgServer::Event(const char* fmt, ...) {
    std::lock_guard<std::mutex> lk(g_eventLock);
    va_list ap;
    va_start(ap, fmt);
    std::vprintf(fmt, ap);
    va_end(ap);
    std::printf("\n");
    // Output to a pipe is buffered in blocks, so without the flush a test waiting for an event
    // might not see it.
    std::fflush(stdout);
}

FakeClient::FakeClient(FakeMsgServer* server) : CKRSingleComSocket("FakeCli", server), m_server(server) {
    SetServerSide(true);
}

FakeClient::~FakeClient() {
    // Closes while the object is still a FakeClient; once the base destructor runs, virtual calls
    // no longer reach the overrides here.
    Close();
}

int FakeClient::OnPackMessage(KRMsgPack* pack) {
    return m_server->HandleRequest(this, pack);
}

int FakeClient::OnPackRespond(KRMsgPack* pack) {
    return PostPackMessage(pack);
}

int FakeClient::krsend(uint32_t len, const void* bytes) {
    // A queued send reports 1 before any byte has left, so the caller doesn't learn how the later
    // SendNow ends.
    if (m_server->Delay(GetClientIndex(), len, bytes)) return 1;
    return SendNow(len, bytes);
}

void FakeClient::OnErrorId(int id) {
    if (id == KR_CHANNEL_RECONNECTING) FakeMsgServer::Event("WAITING %d", GetChannelId());
    if (id == KR_CHANNEL_RECONNECTED) FakeMsgServer::Event("RESUMED %d", GetChannelId());
    CKRSingleComSocket::OnErrorId(id);
}

void FakeClient::ResetConnection() {
    const KRSOCKET fd = GetSocket();
    if (fd <= 0) return;
    // Linger 0 makes the close send a reset; an unconnected socket takes the
    // descriptor's place, so the receive thread fails on it and lets it go.
    linger lg{1, 0};
    // Must come before dup2, whose implicit close of the old connection is what sends the reset.
    // dup2 closes and replaces in one step, so no other socket can be given this number while the
    // receive thread still uses it.
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (spare >= 0) {
        ::dup2(spare, fd);
        ::close(spare);
    }
}

FakeMsgServer::FakeMsgServer(bool fastKeepAlive, const FakeKnobs& knobs)
    : CKRListenSerBase(fastKeepAlive), m_knobs(knobs), m_lateLeft(knobs.lateCount) {
    if (m_knobs.delayMs > 0) m_delayThread = std::thread(&FakeMsgServer::DelayLine, this);
}

FakeMsgServer::~FakeMsgServer() {
    {
        // The flag is set under the lock so DelayLine can't miss it between its check and its
        // wait. The thread is joined before Stop because it still looks up clients and sends to
        // them; bytes left in the queue are dropped.
        std::lock_guard<std::mutex> lk(m_delayLock);
        m_delayStop = true;
    }
    m_delayCv.notify_all();
    if (m_delayThread.joinable()) m_delayThread.join();
    Stop();
}

bool FakeMsgServer::Delay(int client, uint32_t len, const void* bytes) {
    if (m_knobs.delayMs <= 0) return false;
    const auto* b = static_cast<const uint8_t*>(bytes);
    {
        std::lock_guard<std::mutex> lk(m_delayLock);
        // Keeps a copy, since callers pass buffers on their own stack, and the client's index
        // instead of a pointer: if the client has gone by the due time, FindClient gives nothing
        // and the bytes are dropped.
        m_delayed.push_back(Delayed{client, GetMsTick() + static_cast<uint32_t>(m_knobs.delayMs),
                                    std::vector<uint8_t>(b, b + len)});
    }
    m_delayCv.notify_all();
    return true;
}

// Sends what is due, in the order it was written: a line that holds every
// byte for the same time, so later requests are read while earlier replies
// are still on their way.
void FakeMsgServer::DelayLine() {
    std::unique_lock<std::mutex> lk(m_delayLock);
    while (!m_delayStop) {
        if (m_delayed.empty()) {
            m_delayCv.wait(lk);
            continue;
        }
        // The signed difference survives the wrap of the 32-bit millisecond counter: due at 5 with
        // the clock at 0xFFFFFFFB gives 10. Looking at the front is enough, because every entry
        // waits equally long and the queue is therefore in due order.
        const int32_t wait = static_cast<int32_t>(m_delayed.front().dueMs - GetMsTick());
        if (wait > 0) {
            m_delayCv.wait_for(lk, std::chrono::milliseconds(wait));
            continue;
        }
        Delayed d = std::move(m_delayed.front());
        m_delayed.pop_front();
        // Released for the send, so other threads can go on queueing while it blocks. Order holds
        // because this thread alone takes entries out.
        lk.unlock();
        if (auto c = FindClient(d.client)) {
            Event("DELAYED %d %u", d.client, static_cast<unsigned>(d.bytes.size()));
            static_cast<FakeClient*>(c.get())->SendNow(static_cast<uint32_t>(d.bytes.size()), d.bytes.data());
        }
        lk.lock();
    }
}

void FakeMsgServer::AddHandler(int type, Handler h) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_handlers[type] = std::move(h);
}

void FakeMsgServer::Reply(FakeClient* client, const KRMsgPack* request) {
    KRMsgPack* r = CopyPack(request);
    if (!r) return;
    r->shCmdMessage = static_cast<uint16_t>(request->shCmdMessage + 10000);
    client->SendPack(r);
    FreePack(r);
}

void FakeMsgServer::SetTermHandler(Handler h, std::function<void(int client)> gone) {
    std::lock_guard<std::mutex> lk(m_lock);
    m_term = std::move(h);
    m_termGone = std::move(gone);
}

int FakeMsgServer::HandleRequest(FakeClient* client, KRMsgPack* pack) {
    const int type = pack->shCmdMessage;
    // Counts requests of all clients together. The knobs compare with ==, so each fires once: with
    // dropAfter 3, two requests are answered and the third is printed, then reset without a reply.
    const int n = ++m_requests;
    Event("REQUEST %d %u", type, pack->unParam3);
    Handler h;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        auto it = m_handlers.find(type);
        // The terminal handler goes before one registered for the same type. The handler is copied
        // here and called after the lock is released.
        if (pack->byModelCmd == 24 && m_term)
            h = m_term;
        else if (it != m_handlers.end())
            h = it->second;
    }
    if (m_knobs.dropAfter && n == m_knobs.dropAfter) {
        if (m_knobs.awayMs) {
            // The time is stored before the flag, so whoever sees m_away set also reads the new
            // time; both are set before the reset, so a client that reconnects at once is already
            // turned away.
            m_awayUntil = GetMsTick() + static_cast<uint32_t>(m_knobs.awayMs);
            m_away = true;
        }
        Event("DROP %d", client->GetChannelId());
        client->ResetConnection();
        return 0;
    }
    if (m_lateLeft > 0) {
        --m_lateLeft;
        PreciseSleep(static_cast<unsigned>(m_knobs.lateMs));
    }
    if (h)
        h(client, pack);
    else
        Reply(client, pack);
    if (m_knobs.closeAfter && n == m_knobs.closeAfter) {
        Event("CLOSEBLOCK %d", client->GetChannelId());
        // Written straight to the socket and not through krsend, so it can overtake replies still
        // in the delay line.
        single_SendCloseBlock(client->GetSocket());
    }
    if (m_knobs.garbageAfter && n == m_knobs.garbageAfter) {
        Event("GARBAGE %s", m_knobs.garbage.c_str());
        if (m_knobs.garbage == "short") {
            const char bytes[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
            client->krsend(sizeof(bytes), bytes);
        } else if (m_knobs.garbage == "len") {
            KRMsgPack* p = NewPackWithLen(8, 0, 33);
            p->unDataLen = 500;  // announces more than the message holds
            char buf[40];
            std::memcpy(buf, p, sizeof(buf));
            client->krsend(sizeof(buf), buf);
            FreePack(p);
        } else {
            // A middle block with no first block: the framing breaks.
            KRSendBlock blk{};
            blk.unHeadFlags = KR_SENDBLOCK_MIDDLE;
            blk.unPackLen = 5000;
            blk.nLen = 10;
            blk.nIndex = 3;
            single_send(client->GetSocket(), &blk, sizeof(blk));
        }
    }
    return 0;
}

bool FakeMsgServer::IsAcceptingClients() {
    if (!m_away) return true;
    // Signed for the same wrap as in DelayLine. Clearing the flag ends the away time for good, so
    // a later wrap can't bring it back.
    if (static_cast<int32_t>(GetMsTick() - m_awayUntil.load()) >= 0) {
        m_away = false;
        return true;
    }
    return false;
}

int FakeMsgServer::AllocClientIndex() {
    std::lock_guard<std::mutex> lk(m_lock);
    return m_nextIndex++;
}

CKRSingleComSocket* FakeMsgServer::CreateClient() {
    return new FakeClient(this);
}

// Nothing is given back: indexes only count up, so one kept in the delay queue or in a room can't
// come to mean a newer client.
void FakeMsgServer::FreeClientIndex(int) {}

void FakeMsgServer::OnClientCreated(CKRSingleComSocket* client, uint32_t, KRInitBlock* block) {
    Event("CREATED %d %d %u", client->GetClientIndex(), block->nChannelId, block->unInitVal1);
}

void FakeMsgServer::OnClientDeleted(CKRSingleComSocket* client, uint32_t) {
    Event("DELETED %d", client->GetClientIndex());
    std::function<void(int)> gone;
    {
        std::lock_guard<std::mutex> lk(m_lock);
        gone = m_termGone;
    }
    if (gone) gone(client->GetClientIndex());
}

int FakeMsgServer::OnNewClient(KRSOCKET sock, uint32_t peerIp, KRInitBlock* block) {
    if (block->byCmd == SOCKET_INIT_TYPE_RECONNECT && m_knobs.refuseResume) {
        Event("REFUSED %d", block->nChannelId);
        KRInitBlock a{};
        a.byCmd = SOCKET_INIT_TYPE_RECNT_RESPOND;
        a.unReciveStatus = SOCKET_INIT_RECNT_REFUSED;
        single_send(sock, &a, sizeof(a));
        return 0;
    }
    return CKRListenSerBase::OnNewClient(sock, peerIp, block);
}
