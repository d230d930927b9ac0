#pragma once
// The terminal: the framed TCP channel to the message server ("Term",
// module 24) joined to the protocol part. One per process: Close sets the
// process status to exit.

#include <atomic>

#include "ClientCommon.h"
#include "KRTermCommand.h"

class CKRTerminal : public CKRSingleComSocket, public CKRTermCommand {
public:
    CKRTerminal(CKRTermCmdIFace* iface, uint8_t avOption, uint8_t tcpOption);
    ~CKRTerminal() override;

    bool IsClosing() override { return m_byClosing != 0; }
    int Close() override;
    int SendPack(KRMsgPack* pack) override;
    int SendAsync(KRMsgPack* pack) override;
    int krsend(uint32_t len, const void* bytes) override;
    int Connect(const char* ip, unsigned short port, uint32_t initValue) override;
    int CloseChannel() override;
    int SendAndWait(int type, KRMsgPack* pack) override;
    int Reconnect(const char* ip, unsigned short port, uint32_t initValue) override;
    bool IsWork() override;

    int OnPackMessage(KRMsgPack* pack) override;
    int OnPackRespond(KRMsgPack* pack) override;
    void OnErrorId(int id) override;

    // Both bases own a worker; the channel's answers for the object.
    bool IsThreadOver() override { return CKRSingleComSocket::IsThreadOver(); }
    void Stop() override { Close(); }

private:
    std::atomic<uint8_t> m_byClosing{1};
    std::atomic<uint8_t> m_byConnected{0};
    KRCriticalSection* m_csChannel;
};
