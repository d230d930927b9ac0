#pragma once
// Speed test of candidate message servers over UDP, and the ranking that
// picks the best of them.

#include <atomic>
#include <cstdint>
#include <netinet/in.h>

#include "KREvent.h"
#include "KRThread.h"

class CKRIPPreference {
public:
    explicit CKRIPPreference(int instance);
    virtual ~CKRIPPreference();
    CKRIPPreference(const CKRIPPreference&) = delete;
    CKRIPPreference& operator=(const CKRIPPreference&) = delete;

    // 1 when the worker runs.
    int StartTest(uint32_t port, const uint32_t* ips, uint32_t count, uint32_t timeoutMs);
    // 1 when the worker ended in time; copies `count` entries of each array.
    int WaitPreferenceEnd(uint32_t* answers, uint32_t* outOfOrder, uint32_t* timeSums, uint32_t count,
                          uint32_t* lastTime);

private:
    static int ThreadProc(void* user);
    static void CloseProc(void* user);
    void Run();
    void Cleanup();

    bool m_bConstructorSuccess = false;
    std::atomic<bool> m_bIPPreferenceSuccess{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_fdSocket{0};
    uint32_t m_unPort = 0;
    uint32_t* m_punIPS = nullptr;
    uint32_t* m_punRecCount = nullptr;
    uint32_t* m_punRecOOOE = nullptr;
    uint32_t* m_punTimeSum = nullptr;
    uint32_t m_unSize = 0;
    uint32_t m_unTimeOut = 0;
    uint32_t m_unFailLimit = 3;
    uint32_t m_unLastTime = 0;
    sockaddr_in m_peer{};
    CKREvent m_krEvent;
    CKRThread m_thread;
    char m_szName[32];
};

// Ranks the candidates with two speed tests (test port and test port + 1).
// 0 and the best address; -1 otherwise (then the average time is 32768
// when a ranking ran).
int single_OptimizeChooseIp(const uint32_t* addrs, const uint32_t* netTypes, const uint32_t* areaIds,
                            uint8_t count, uint32_t* bestIp, uint32_t* avgTime, uint32_t ownNetType,
                            uint32_t ownAreaId, uint32_t testPort, uint8_t fromDomain);
