/*
 * Builds each pack as one heap block, head and payload together, so a single FreePack releases it
 * whichever function made it.
 */
#include "KRMsgPack.h"

#include <cstdlib>
#include <cstring>

namespace {
// dataRoom sizes the block while dataLen is what the head reports, which lets NewPack reserve room
// yet start at length 0.
KRMsgPack* MakePack(size_t dataRoom, unsigned int dataLen, int modelCmd, int cmd) {
    // calloc: blocks are freed with free() by the queues.
    auto* p = static_cast<KRMsgPack*>(std::calloc(1, KR_PACK_HEAD_LEN + dataRoom));
    if (!p) return nullptr;
    p->byModelCmd = static_cast<uint16_t>(modelCmd & 0x7F);
    p->shCmdMessage = static_cast<uint16_t>(cmd);
    p->unPriority = 2;
    p->unDataLen = dataLen;
    return p;
}
}  // namespace

KRMsgPack* NewPack(int modelCmd, int cmd) {
    return MakePack(KR_PACK_FULL_DATA_LEN, 0, modelCmd, cmd);
}

KRMsgPack* NewPackWithLen(unsigned int len, int modelCmd, int cmd) {
    if (len > KR_PACK_MAX_DATA_LEN) return nullptr;
    return MakePack(len, len, modelCmd, cmd);
}

KRMsgPack* NewRespondPack(unsigned int len, int modelCmd, int cmd) {
    return NewPackWithLen(len, modelCmd, cmd + 10000);
}

KRMsgPack* NewRespondPackFull(int modelCmd, int cmd) {
    return NewPack(modelCmd, cmd + 10000);
}

// Only the used payload is copied: a NewPack block with unDataLen 100 yields 132 bytes, leaving no
// spare room to grow into.
KRMsgPack* CopyPack(const KRMsgPack* pack) {
    if (!pack) return nullptr;
    const size_t n = pack->PackLen();
    auto* p = static_cast<KRMsgPack*>(std::malloc(n));
    if (!p) return nullptr;
    std::memcpy(p, pack, n);
    return p;
}

void FreePack(KRMsgPack* pack) {
    std::free(pack);
}
