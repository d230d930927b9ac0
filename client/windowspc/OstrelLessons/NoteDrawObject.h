#pragma once
// The board's drawing tools: chalk, eraser, text and picture. A tool gets
// pen points in the board window's client coordinates and draws each
// segment into the page at once, asking the window to repaint the
// segment's rectangle, so a stroke shows without a full repaint.

#include <QBrush>
#include <QImage>
#include <QPoint>
#include <QRect>
#include <cstdint>
#include <memory>
#include <vector>

#include "NoteCursorFile.h"
#include "NoteTabletManager.h"
#include "NoteUtility.h"

class QWidget;
struct KRCriticalSection;

// The board page's size; every place that makes a page-sized picture first
// sets both back to 960 x 592 when either is 0 (EnsureBoardPageSize).
extern int BOARD_PAGE_WIDTH;
extern int BOARD_PAGE_HEIGHT;
void EnsureBoardPageSize();

// The colour of chalk strokes and new texts (ARGB); opaque white at start.
extern uint32_t g_CurrentPenColor;
// The chalk's width at full pressure.
constexpr float CHALK_BASE_WIDTH = 15.0f;
// The eraser's width, whatever the pressure.
constexpr float ERASER_WIDTH = 15.0f;

// The texts of a board page, owned.
using NoteTextList = std::vector<std::unique_ptr<CNoteTextItem>>;

class CNoteDrawObject {
public:
    enum ToolType { kChalk = 1, kEraser = 2, kText = 4, kPicture = 8 };

    CNoteDrawObject(QImage* target, KRCriticalSection* pageLock, QWidget* window, int extX, int extY);
    virtual ~CNoteDrawObject();
    CNoteDrawObject(const CNoteDrawObject&) = delete;
    CNoteDrawObject& operator=(const CNoteDrawObject&) = delete;

    // From the last point to this one.
    virtual void DrawPoint(const TABLET_POINT& pt) = 0;
    // A text at a window rectangle (left, top, right, bottom).
    virtual void PutText(const char16_t* text, int left, int top, int right, int bottom) = 0;
    // A picture stretched over a window rectangle.
    virtual void PutImage(const QImage* image, int left, int top, int right, int bottom) = 0;
    virtual int GetToolType() const = 0;
    // The cursor over the board; a null picture is the arrow.
    virtual NoteCursorFile GetToolCursor() const = 0;
    virtual void SetTextList(NoteTextList* list) = 0;

    void SetTarget(QImage* target) { m_pTarget = target; }
    QImage* GetTarget() const { return m_pTarget; }
    void SetPressureFlag(int flag) { m_bPressure = flag; }
    int GetPressureFlag() const { return m_bPressure; }
    // g_CurrentPenColor becomes the colour.
    void SetToolColor(uint32_t argb);
    // The texture: 20 x 12 pixels of the background at (10, 10); none
    // without a background (the eraser then draws nothing).
    void SetEraserTexture(const QImage* background);
    const QImage* GetEraserTexture() const { return m_pAuxImage.get(); }
    // Ends the open segment; -1 (no point list).
    int PenUp();
    void ForgetLastPoint() { m_ptLast = QPoint(-1, -1); }
    QPoint GetLastPoint() const { return m_ptLast; }
    void ReadClientRect();
    QRect GetClientRect() const { return m_rcClient; }
    // Window to page coordinates (whole-number division); false without a
    // target or while the client area is empty.
    bool WindowToPage(QPoint* pt);
    bool WindowToPage(QRect* rect);
    // The larger of the two scale factors applied to a width.
    double WidthToPage(double width);
    // The picture stretched into the target at a window rectangle.
    void DrawImageAt(const QImage* image, const QRect& windowRect);

    // The chalk's width for a pressure (0..2047) with the pressure flag.
    static float ChalkWidth(int32_t pressure, int pressureFlag);

protected:
    // A segment drawn with `pen` into the target and its window rectangle
    // marked for repainting.
    void DrawSegment(const QPoint& from, const QPoint& to, float width, const QBrush& brush);

    std::unique_ptr<QImage> m_pAuxImage;
    QImage* m_pTarget;
    KRCriticalSection* m_pPageLock;
    int m_bColorChanged = 1;
    int m_bPressure = 0;
    QPoint m_ptLast{-1, -1};
    int m_bPressed = 0;
    QWidget* m_pWnd;
    QRect m_rcClient;
    int m_nExtX, m_nExtY;
};

class CNoteChalkObject : public CNoteDrawObject {
public:
    using CNoteDrawObject::CNoteDrawObject;
    void DrawPoint(const TABLET_POINT& pt) override;
    void PutText(const char16_t*, int, int, int, int) override {}
    void PutImage(const QImage*, int, int, int, int) override {}
    int GetToolType() const override { return kChalk; }
    NoteCursorFile GetToolCursor() const override;
    void SetTextList(NoteTextList*) override {}
};

class CNoteEraserObject : public CNoteDrawObject {
public:
    using CNoteDrawObject::CNoteDrawObject;
    void DrawPoint(const TABLET_POINT& pt) override;
    void PutText(const char16_t*, int, int, int, int) override {}
    void PutImage(const QImage*, int, int, int, int) override {}
    int GetToolType() const override { return kEraser; }
    NoteCursorFile GetToolCursor() const override;
    void SetTextList(NoteTextList*) override {}
};

class CNoteTextObject : public CNoteDrawObject {
public:
    CNoteTextObject(NoteTextList* textList, QWidget* window, int extX, int extY);
    void DrawPoint(const TABLET_POINT&) override {}
    void PutText(const char16_t* text, int left, int top, int right, int bottom) override;
    void PutImage(const QImage*, int, int, int, int) override {}
    int GetToolType() const override { return kText; }
    NoteCursorFile GetToolCursor() const override { return {}; }
    void SetTextList(NoteTextList* list) override { m_pTextList = list; }
    NoteTextList* GetTextList() const { return m_pTextList; }

private:
    NoteTextList* m_pTextList;
};

class CNoteImageObject : public CNoteDrawObject {
public:
    using CNoteDrawObject::CNoteDrawObject;
    void DrawPoint(const TABLET_POINT&) override {}
    void PutText(const char16_t*, int, int, int, int) override {}
    void PutImage(const QImage* image, int left, int top, int right, int bottom) override;
    int GetToolType() const override { return kPicture; }
    NoteCursorFile GetToolCursor() const override { return {}; }
    void SetTextList(NoteTextList*) override {}
};
