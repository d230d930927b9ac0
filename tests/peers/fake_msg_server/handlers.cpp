// Packet handlers of the fake message server. A request type without a
// handler is echoed back as its reply; protocols that need more (log-on,
// room requests, relayed peer messages) register their handlers here.

#include "fake_msg_server.h"

void RegisterHandlers(FakeMsgServer& server) {
    // Keep-alives from a client need no answer.
    server.AddHandler(9, [](FakeClient*, KRMsgPack*) {});
}
