#pragma once
// Stands for the teaching area: a layer window that parents the board, is
// the tablet's notice window, routes the board's messages to it as the
// teaching area does, collapses the tool strip when the board asks, and
// records everything it gets.
#include "KRWndMessages.h"
#include "NoteStatic.h"
#include "NoteTestWnd.h"

class NoteBoardHost : public NoteRecordWnd {
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        NoteRecordWnd::WindowProc(message, wParam, lParam);
        if (!board) return 0;
        switch (message) {
            case WM_NOTE_PEN_POINTS:
                return routePoints ? krgui::SendMessage(board->GetSafeHwnd(), message, wParam, lParam) : 1;
            case WM_NOTE_SELECT_TOOL:
            case WM_NOTE_PEN_COLOR:
            case WM_NOTE_GRAPH_TYPE:
            case WM_NOTE_HISTORY_PAGE:
            case WM_NOTE_GET_TAPE_IMAGE:
            case WM_NOTE_GET_GSID:
            case WM_NOTE_GET_DIRTY_RECT:
            case WM_NOTE_INSERT_FILE:
            case WM_NOTE_INSERT_BITMAP:
                return krgui::SendMessage(board->GetSafeHwnd(), message, wParam, lParam);
            case WM_NOTE_CHANGE_LAYOUT:
                if (collapseOnRequest) board->SetLayoutState(static_cast<int>(wParam));
                return 1;
            case WM_NOTE_TABLET_RESET:
                board->ReopenTablet(static_cast<int>(wParam));
                return 1;
            default:
                return 1;
        }
    }
    LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) {
        return krgui::SendMessage(GetSafeHwnd(), message, wParam, lParam);
    }
    CNoteStatic* board = nullptr;
    bool collapseOnRequest = true;
    bool routePoints = true;
};
