/*
 * Stores each message in arrival order before it calls the optional onMessage hook, so the hook
 * already finds it in got, and answers 1 to every message without passing it to the base class.
 */
#pragma once
// A window of the layer that records the messages it gets.
#include <QWidget>
#include <vector>

#include "KRWindow.h"

struct NoteMsg {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

class NoteRecordWnd : public krgui::KRWnd<QWidget> {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        got.push_back({message, wParam, lParam});
        if (onMessage) onMessage(message, wParam, lParam);
        return 1;
    }
    int Count(UINT message) const {
        int n = 0;
        for (const NoteMsg& m : got) n += m.message == message;
        return n;
    }
    std::vector<NoteMsg> got;
    std::function<void(UINT, WPARAM, LPARAM)> onMessage;
};
