/*
 * Runs a TCP server whose accept thread shakes hands with each new connection and posts it, with
 * its init block, to the message queue. OnMessage takes it from there: OnNewClient creates a
 * client or resumes one, and removals asked for through RemoveClient arrive by the same queue. A
 * second thread sends keep-alives to the clients in m_clients, which is guarded by m_pClientsLock.
 * Clients are reference-counted, so one taken out of the map lives until its last user lets go.
 * Stop ends the threads and the queue before it closes the remaining clients.
 */
#include "KRListenSerBase.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "KRCommon.h"
#include "KRLog.h"
#include "KRTiming.h"

CKRListenSerBase::CKRListenSerBase(bool fastKeepAlive)
    : CKRMessage("CKRListenSerBase"),
      m_pClientsLock(NewCriticalSection()),
      m_keepAliveThread("handle"),
      m_acceptThread("CLtBase"),
      m_bFastKeepAlive(fastKeepAlive) {
    m_stopEvent.create();
}

CKRListenSerBase::~CKRListenSerBase() {
    Stop();
    FreeCriticalSection(m_pClientsLock);
    m_stopEvent.close();
}

// Null or empty means every interface. AcceptLoop reads the address once, while it sets up the
// socket, so it must be set before Start.
void CKRListenSerBase::SetListenAddress(const char* ip) {
    m_listenAddr = ip ? ip : "";
}

// Clients are shared with senders; the last holder deletes. A client is
// never deleted on its own receive thread, which still unwinds through it:
// such a client waits for the server's worker (or its stop) to delete it.
std::shared_ptr<CKRSingleComSocket> CKRListenSerBase::Own(CKRSingleComSocket* client) {
    // The deleter captures the server, so a reference that may be dropped on a receive thread must
    // not outlive the server object.
    return std::shared_ptr<CKRSingleComSocket>(client, [this](CKRSingleComSocket* c) {
        if (!c->IsOnReceiveThread()) {
            delete c;
            return;
        }
        c->Close();  // signals only: its routine ends on the way back
        {
            std::lock_guard<std::mutex> g(m_deadLock);
            m_dead.push_back(c);
        }
        // Posted for the sake of ReapDead, which OnMessage runs after the removal. The -1 passes
        // through unParam1 as 0xFFFFFFFF and comes back as -1, an index that is not meant to match
        // a client.
        RemoveClient(-1);
    });
}

// The list is swapped out so that the deletes run without m_deadLock: each one joins a receive
// thread, and a receive thread may itself need that lock in the deleter from Own.
void CKRListenSerBase::ReapDead() {
    std::vector<CKRSingleComSocket*> dead;
    {
        std::lock_guard<std::mutex> g(m_deadLock);
        dead.swap(m_dead);
    }
    for (CKRSingleComSocket* c : dead) delete c;  // its Close joins the receive thread
}

// A listener that failed to open its socket, or whose accept loop has ended, counts as over even
// while the message queue still works. Before the first Start only the base class decides.
bool CKRListenSerBase::IsThreadOver() {
    if (m_bAcceptStarted && !m_bAcceptRunning) return true;
    return CKRMessage::IsThreadOver();
}

// A result of 1 means that the queue and both threads started, not that the port is bound: socket,
// bind and listen run on the accept thread, and their failure shows through IsThreadOver.
int CKRListenSerBase::Start(unsigned short port) {
    if (!CKRMessage::Create(500)) {
        KRLOG("CKRListenSerBase", 6, "CKRListenSerBase create msg queue failed!");
        return 0;
    }
    m_unPort = port;
    m_bStopping = false;
    // An earlier Stop leaves the event posted; without the reset the keep-alive loop could end at
    // its first wait.
    m_stopEvent.reset();
    // Set here, not by the thread, and before m_bAcceptStarted: otherwise IsThreadOver could see a
    // started but not running listener and report it over before the thread got its turn.
    m_bAcceptRunning = true;
    m_bAcceptStarted = true;
    if (!m_acceptThread.Start(&CKRListenSerBase::AcceptProc, &CKRListenSerBase::AcceptClose, this)) {
        m_bAcceptRunning = false;
        KRLOG("CKRListenSerBase", 6, "CKRListenSerBase create thread for client' connect failed!");
        m_unPort = 0;
        CKRMessage::Stop();
        return 0;
    }
    if (!m_keepAliveThread.Start(&CKRListenSerBase::KeepAliveProc, &CKRListenSerBase::KeepAliveClose, this)) {
        KRLOG("CKRListenSerBase", 6, "CKRListenSerBase create thread for client' hand msg failed!");
        m_unPort = 0;
        CKRMessage::Stop();
        StopAcceptThread();
        return 0;
    }
    return 1;
}

int CKRListenSerBase::AcceptProc(void* user) {
    static_cast<CKRListenSerBase*>(user)->AcceptLoop();
    return 0;
}

void CKRListenSerBase::AcceptClose(void* user) {
    auto* self = static_cast<CKRListenSerBase*>(user);
    // The flag is set before the socket is read, while AcceptLoop publishes the socket before it
    // reads the flag. Whichever comes first, one of the two shuts the socket down. It is not
    // closed here: AcceptLoop still uses the descriptor and closes it itself.
    self->m_bStopping = true;
    const KRSOCKET fd = self->m_listenSock;
    if (fd > 0) ::shutdown(fd, SHUT_RDWR);  // wakes a blocked accept
}

void CKRListenSerBase::AcceptLoop() {
    KRSOCKET ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ls < 0) {
        KRLOG("CKRListenSerBase", 7, "Socket error:%s\n\a", std::strerror(errno));
        m_bAcceptRunning = false;
        return;
    }
    int on = 1;
    // Lets a restarted server bind its port while connections of the previous run are still in
    // TIME_WAIT.
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(m_unPort.load()));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!m_listenAddr.empty()) inet_pton(AF_INET, m_listenAddr.c_str(), &sa.sin_addr);
    if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
        KRLOG("CKRListenSerBase", 7, "Bind error:%s with port:%d\n\a", std::strerror(errno), m_unPort.load());
        ::close(ls);
        m_bAcceptRunning = false;
        return;
    }
    if (::listen(ls, 5) != 0) {
        KRLOG("CKRListenSerBase", 7, "Listen error:%s\n\a", std::strerror(errno));
        ::close(ls);
        m_bAcceptRunning = false;
        return;
    }
    // Port 0 lets the system choose: keep the one it gave, before the
    // socket is published, so GetPort is right once IsListening is.
    sockaddr_in bound{};
    socklen_t bl = sizeof(bound);
    if (::getsockname(ls, reinterpret_cast<sockaddr*>(&bound), &bl) == 0) m_unPort = ntohs(bound.sin_port);
    m_listenSock = ls;
    if (m_bStopping) ::shutdown(ls, SHUT_RDWR);

    while ((IsSysInit() || IsSysRunning()) && !m_bStopping) {
        sockaddr_in peer{};
        socklen_t pl = sizeof(peer);
        KRSOCKET c = ::accept4(ls, reinterpret_cast<sockaddr*>(&peer), &pl, SOCK_CLOEXEC);
        if (c < 0) {
            if (m_bStopping) break;
            KRLOG("CKRListenSerBase", 1, "Accept error:%s\n", std::strerror(errno));
            // Some errors, such as running out of descriptors, make accept fail at once every
            // time; the pause keeps the loop from spinning.
            PreciseSleep(10);
            continue;
        }
        if (!IsAcceptingClients()) {
            ::close(c);
            continue;
        }
        if (!single_SetDefaultOption(c)) {
            ::close(c);
            continue;
        }
        // Kept in host byte order from here on; the address checks in OnNewClient compare this
        // form.
        const uint32_t peerIp = ntohl(peer.sin_addr.s_addr);
        KRLOG("CKRListenSerBase", 0, "server new client %d", c);
        KRInitBlock b{};
        const int r = single_recive_init(c, &b, 1);
        if (!r || b.byCmd == SOCKET_INIT_TYPE_INVALID) {
            KRLOG("CKRListenSerBase", 6, "recive init parameter error, nRet=%d, byCmd=%d!!!\n", r, b.byCmd);
            ::close(c);
            continue;
        }
        // A probe is answered and closed on this thread; it never reaches the queue or becomes a
        // client. The pause before the close holds up the accept loop for its length.
        if (b.byCmd == SOCKET_INIT_TYPE_PROBE) {
            KRInitBlock a{};
            a.byCmd = SOCKET_INIT_TYPE_PROBE_RESPOND;
            single_send_init(c, a);
            PreciseSleep(static_cast<unsigned>(KRGetTiming().probeAnswerLingerMs));
            ::close(c);
            continue;
        }
        // The peer gets its answer before the server has made a client for it, so a connection can
        // still be refused by OnNewClient after this reply.
        KRInitBlock a{};
        a.byCmd = SOCKET_INIT_TYPE_RESPOND;
        if (!single_send_init(c, a)) {
            KRLOG("CKRListenSerBase", 7, "send respond data parameter error!!!\n");
            ::close(c);
            continue;
        }
        // The pack carries all that OnNewClient needs: the socket in unParam1, the peer address in
        // unParam2 and the init block as data. Once it is posted the socket belongs to the message
        // side, and this loop must not touch it again.
        KRMsgPack* p = NewPackWithLen(sizeof(KRInitBlock), 0, KR_LISTEN_MSG_NEW_CLIENT);
        if (!p) {
            ::close(c);
            continue;
        }
        p->unPriority = 0;
        p->unParam1 = static_cast<uint32_t>(c);
        p->unParam2 = peerIp;
        std::memcpy(p->Data(), &b, sizeof(b));
        // A connection the queue cannot take would have no owner.
        if (!PostPackMessage(p)) ::close(c);
        FreePack(p);
    }
    // Withdrawn before the close, so that a later AcceptClose finds 0 and does not shut down a
    // descriptor number the system has handed out again.
    m_listenSock = 0;
    ::close(ls);
    KRLOG("CKRListenSerBase", 4, "CKRListenSerBase::ThreadProc exit...");
    m_bAcceptRunning = false;
}

int CKRListenSerBase::OnMessage(KRMsgPack* pack) {
    if (!pack) return 0;
    if (pack->shCmdMessage == KR_LISTEN_MSG_REMOVE_CLIENT) {
        RemoveClientNow(static_cast<int>(pack->unParam1));
        ReapDead();
    } else if (pack->shCmdMessage == KR_LISTEN_MSG_NEW_CLIENT && pack->unDataLen >= sizeof(KRInitBlock)) {
        const KRSOCKET sock = static_cast<KRSOCKET>(pack->unParam1);
        KRInitBlock b;
        std::memcpy(&b, pack->Data(), sizeof(b));
        // A result of 0 from OnNewClient leaves the socket with this caller, 1 means that a client
        // has taken it over.
        if (!OnNewClient(sock, pack->unParam2, &b)) ::close(sock);
    }
    return 0;
}

// An INIT block makes a new client and first displaces the one on the same channel; a RECONNECT
// block gives the new socket to the existing client, which keeps its index. Both accept a channel
// already in use only from the address that holds it. Other commands return 0.
int CKRListenSerBase::OnNewClient(KRSOCKET sock, uint32_t peerIp, KRInitBlock* block) {
    char peerText[16];
    IPNumToStr(peerIp, peerText);
    if (block->byCmd == SOCKET_INIT_TYPE_INIT) {
        std::shared_ptr<CKRSingleComSocket> old;
        {
            CKRAutoLock lk(m_pClientsLock);
            for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
                if (it->second->GetChannelId() != block->nChannelId) continue;
                // Only the same peer may take over its channel.
                if (it->second->GetServerIp() != peerIp) {
                    KRLOG("CKRListenSerBase", 6, "channel %d belongs to another address, %s refused\n",
                          block->nChannelId, peerText);
                    return 0;
                }
                old = it->second;
                // The index is released before the erase, which invalidates the iterator it is
                // read from.
                FreeClientIndex(it->first);
                m_clients.erase(it);
                break;
            }
        }
        // Closed after the lock is released, since the closing client's thread may want it, and
        // before the new client is set up, so that the channel has one working client at a time.
        if (old) old->Close();
        old.reset();

        const int index = AllocClientIndex();
        CKRSingleComSocket* raw = CreateClient();
        if (!raw) {
            FreeClientIndex(index);
            return 0;
        }
        std::shared_ptr<CKRSingleComSocket> client = Own(raw);
        if (!client->InitSocketChannel(sock, peerIp, index, block)) {
            FreeClientIndex(index);
            return 0;
        }
        if (!client->IsWork()) {
            // The socket is the client's now; its close releases it.
            FreeClientIndex(index);
            client->Close();
            return 1;
        }
        {
            CKRAutoLock lk(m_pClientsLock);
            m_clients[index] = client;
        }
        // Called once the client is in the map and the lock is free, so the handler can already
        // reach it through FindClient or SendToClient. The local shared pointer keeps `raw` valid
        // during the call.
        OnClientCreated(raw, peerIp, block);
        return 1;
    }
    if (block->byCmd == SOCKET_INIT_TYPE_RECONNECT) {
        KRLOG("RECONNECT", 0, "server recv client's reconnect msg!\n");
        std::shared_ptr<CKRSingleComSocket> client;
        {
            CKRAutoLock lk(m_pClientsLock);
            for (auto& kv : m_clients)
                if (kv.second->GetChannelId() == block->nChannelId) {
                    client = kv.second;
                    break;
                }
        }
        if (!client) {
            KRLOG("RECONNECT", 0, "server has delete client resource, reconnect from client is reject!\n");
            return 0;
        }
        if (client->GetServerIp() != peerIp) {
            KRLOG("RECONNECT", 6, "channel %d belongs to another address, resume from %s refused\n",
                  block->nChannelId, peerText);
            return 0;
        }
        KRLOG("RECONNECT", 0, "server found the client who want to reconnect!\n");
        if (client->InitSocketChannel(sock, peerIp, client->GetClientIndex(), block)) {
            KRLOG("RECONNECT", 0, "server reInit the client success!\n");
            return 1;
        }
        KRLOG("RECONNECT", 6, "server Init the client failed, type:%d!\n", block->byCmd);
        {
            CKRAutoLock lk(m_pClientsLock);
            for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
                if (it->second == client) {
                    m_clients.erase(it);
                    break;
                }
        }
        client->Close();
        return 0;
    }
    return 0;
}

// Only queues the request, so it can be called from a client's own thread; the removal happens
// later in OnMessage. If no pack can be made, nothing is removed.
void CKRListenSerBase::RemoveClient(int index) {
    KRMsgPack* p = NewPackWithLen(0, 20, KR_LISTEN_MSG_REMOVE_CLIENT);
    if (!p) return;
    p->unPriority = 0;
    p->unParam1 = static_cast<uint32_t>(index);
    PostPackMessage(p);
    FreePack(p);
}

void CKRListenSerBase::RemoveClientNow(int index) {
    std::shared_ptr<CKRSingleComSocket> client;
    {
        CKRAutoLock lk(m_pClientsLock);
        auto it = m_clients.find(index);
        if (it == m_clients.end()) return;
        // This reference keeps the client alive through the callback and Close, after the map has
        // dropped its own. An index already removed returns above, so a repeated request does not
        // report the deletion twice.
        client = it->second;
        m_clients.erase(it);
    }
    OnClientDeleted(client.get(), client->GetServerIp());
    client->Close();
}

std::shared_ptr<CKRSingleComSocket> CKRListenSerBase::FindClient(int index) {
    CKRAutoLock lk(m_pClientsLock);
    auto it = m_clients.find(index);
    return it == m_clients.end() ? nullptr : it->second;
}

int CKRListenSerBase::GetClientCount() {
    CKRAutoLock lk(m_pClientsLock);
    return static_cast<int>(m_clients.size());
}

// The client is looked up under the lock but sent to without it, so a slow send does not hold up
// the map. The shared pointer keeps the client in existence if it is removed meanwhile.
int CKRListenSerBase::SendToClient(int index, KRMsgPack* pack) {
    std::shared_ptr<CKRSingleComSocket> client = FindClient(index);
    if (!client || !client->IsWork()) return 0;
    return client->SendPack(pack);
}

int CKRListenSerBase::KeepAliveProc(void* user) {
    static_cast<CKRListenSerBase*>(user)->KeepAliveLoop();
    return 0;
}

void CKRListenSerBase::KeepAliveClose(void* user) {
    static_cast<CKRListenSerBase*>(user)->m_stopEvent.post();
}

void CKRListenSerBase::KeepAliveLoop() {
    KRMsgPack* p = NewPackWithLen(0, 0, KR_KEEP_ALIVE_MSG);
    for (;;) {
        // Read anew each round, so a changed timing profile applies from the next wait.
        const KRTimingProfile tp = KRGetTiming();
        const unsigned period =
            static_cast<unsigned>(m_bFastKeepAlive ? tp.keepAliveFastMs : tp.keepAliveSlowMs);
        // Waiting on the event instead of sleeping lets KeepAliveClose or Stop end the loop at
        // once, not after a full period.
        if (m_stopEvent.waittime(period) || m_bStopping) break;
        CKRAutoLock lk(m_pClientsLock);
        for (auto& kv : m_clients) {
            // An exception from one client's send must not end the thread or cost the remaining
            // clients their keep-alive.
            try {
                if (p) kv.second->SendPackWithTime(p);
            } catch (...) {
            }
        }
    }
    FreePack(p);
}

void CKRListenSerBase::StopAcceptThread() {
    m_acceptThread.Close();
}

// The order matters: with the accept thread and the queue stopped first, nothing can add a client
// after the map is emptied. A second call, such as the destructor's after an explicit Stop, finds
// the map empty and reports no client again.
void CKRListenSerBase::Stop() {
    m_bStopping = true;
    m_stopEvent.post();
    m_keepAliveThread.Close();
    StopAcceptThread();
    m_unPort = 0;
    // No new clients from here on: the queue's pending work is dropped.
    CKRMessage::Stop();
    std::map<int, std::shared_ptr<CKRSingleComSocket>> clients;
    {
        CKRAutoLock lk(m_pClientsLock);
        clients.swap(m_clients);
    }
    // Closed without the lock: a client's thread may want it meanwhile.
    for (auto& kv : clients) {
        OnClientDeleted(kv.second.get(), kv.second->GetServerIp());
        kv.second->Close();
    }
    // Dropping the last references may park clients in m_dead. The queue no longer runs to reap
    // them, so ReapDead is called directly and must come after this.
    clients.clear();
    ReapDead();
}

void ListenSerBaseConsole() {
    std::printf("This command only debug version!!!\n");
}
