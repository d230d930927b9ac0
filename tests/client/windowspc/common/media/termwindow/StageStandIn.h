#pragma once
// Stands in for the lesson stage as the main window: records every message
// it gets, copies what a heap lParam holds and frees it by its record's
// rule, as the stage does.

#include <cstring>
#include <string>
#include <vector>

#include "KRMainWndMsg.h"
#include "KRTermMsgRecord.h"

struct StageMessage {
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;           // the value; for a record only whether one came
    std::vector<uint8_t> bytes;  // a fixed record's bytes, an id list, a custom payload
    CustomMsgRecord custom{};    // its pData is not kept
    TextMessageRecord textHead{};
    std::string text;
    std::string name;
    bool hasName = false;
};

class StageStandIn : public krgui::KRWnd<QObject> {
public:
    StageStandIn() { g_hMainWnd = GetSafeHwnd(); }
    ~StageStandIn() override {
        if (g_hMainWnd == GetSafeHwnd()) g_hMainWnd = 0;
    }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        StageMessage m;
        m.message = message;
        m.wParam = wParam;
        m.lParam = lParam;
        switch (message) {
            case IOM_MEMBER_CANVAS:
                Keep(&m, reinterpret_cast<MemberCanvasRecord*>(lParam), FreeMemberCanvasRecord);
                break;
            case IOM_ALL_SEAT_STATUS:
                Keep(&m, reinterpret_cast<RoomSeatRecord*>(lParam), FreeRoomSeatRecord);
                break;
            case IOM_MEDIA_CONTROL:
                Keep(&m, reinterpret_cast<MediaControlRecord*>(lParam), FreeMediaControlRecord);
                break;
            case IOM_ROOM_MEDIA_STATE:
                Keep(&m, reinterpret_cast<RoomMediaStateRecord*>(lParam), FreeRoomMediaStateRecord);
                break;
            case IOM_ACTIVE_MEMBERS: {
                auto* ids = reinterpret_cast<uint8_t*>(lParam);
                if (ids) m.bytes.assign(ids, ids + wParam);
                FreeActiveMemberIds(ids);
                break;
            }
            case IOM_CUSTOM_MESSAGE: {
                auto* r = reinterpret_cast<CustomMsgRecord*>(lParam);
                m.custom = *r;
                m.custom.pData = nullptr;
                if (r->pData) m.bytes.assign(r->pData, r->pData + r->unDataLen);
                FreeCustomMsgRecord(r);
                break;
            }
            case IOM_TEXT_MESSAGE: {
                auto* r = reinterpret_cast<TextMessageRecord*>(lParam);
                m.textHead = *r;
                m.textHead.pText = m.textHead.pName = nullptr;
                m.text = r->pText;
                m.hasName = r->pName != nullptr;
                if (r->pName) m.name = r->pName;
                FreeTextMessageRecord(r);
                break;
            }
            default:
                break;
        }
        got.push_back(std::move(m));
        return 0;
    }

    std::vector<StageMessage> got;

private:
    template <class T>
    static void Keep(StageMessage* m, T* record, void (*free)(T*)) {
        m->bytes.resize(sizeof(T));
        std::memcpy(m->bytes.data(), record, sizeof(T));
        free(record);
    }
};
