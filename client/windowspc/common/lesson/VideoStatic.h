#pragma once
// The seat video panel: one seat's live video, or a picture, a loading
// picture or a text of details, under a title strip with the member's name,
// a lamp and up to eight small state buttons.
//
// Frames arrive from the stage's display thread through PostFrame; every
// other operation runs on the GUI thread. The message handlers compose the
// video area into an image of its own, and the paint handler draws the frame,
// the title strip and that image, so a frame and its buttons appear in one
// piece.

#include <QImage>
#include <QRect>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "KRColorRef.h"
#include "KRWindow.h"
#include "KRWndMessages.h"

struct VideoListItem;
class CVentrelSeat;
class CRoomMember;

// Set by the stage window: 1 while it is minimised, 1 while it lays out its
// panels. The display thread reads them.
extern std::atomic<uint8_t> g_bMinimized;
extern std::atomic<uint8_t> g_bInLayout;
// Another name of g_bInLayout.
extern std::atomic<uint8_t>& g_bLayoutBusy;

// The style values all panels share (GUI thread).
struct VideoStaticStyle {
    int nBorderWidth = 5;
    int nTitleHeight = 20;
    double dVideoAspect = 10.0 / 9.0;  // video height per unit of width
    COLORREF crOuterPen = 0xF7C3A0;
    COLORREF crInnerPen = 0xE68E64;
    COLORREF crBackground = 0xFFDBC3;
    COLORREF crLampOn = 0x6625E9;
    COLORREF crLampOff = 0x2FC702;
    COLORREF crTitle = 0xFFFFFF;
    COLORREF crMediaTitle = 0x7B6EF8;
};
VideoStaticStyle& GetVideoStaticStyle();
// What the stage window sets when it opens: border width, both pen colours,
// background colour and video aspect.
void SetVideoStaticStageStyle(int borderWidth, COLORREF penColour, COLORREF backColour, double aspect);
// Back to the initial values (tests).
void ResetVideoStaticStyle();

// A rectangle as the panel keeps them: right and bottom lie just outside.
struct VSRect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
    bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
    QRect ToQRect() const { return QRect(left, top, Width(), Height()); }
    bool operator==(const VSRect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};

// The frame geometry of a client area of `width` x `height`.
struct VideoStaticLayout {
    VSRect video;
    VSRect title;
    bool outerLine = false;
    VSRect outer;  // the 1-pixel outer line's rectangle
    bool innerLine = false;
    VSRect inner;
    VSRect fill;  // the background (or gradient) fill
};
VideoStaticLayout ComputeVideoStaticLayout(int width, int height, int borderWidth, int titleHeight, bool skinned);
// The lamp area for a title strip and video rectangle.
VSRect ComputeLampRect(const VSRect& video, const VSRect& title, int borderWidth);
// The title text: "caption：nick   extra", "caption：nick", the caption alone
// without a member, else the nickname; empty without any of them.
std::string ComposeVideoStaticTitle(const char* caption, const CRoomMember* member, const char* titleExtra);

// A part of the title-strip skin image.
struct VSSlice {
    int32_t x, y, width, height;
};

class CVideoStatic : public krgui::KRWnd<QWidget> {
    Q_OBJECT
public:
    enum DisplayMode : uint8_t {
        MODE_PICTURE = 1,
        MODE_DETAILS = 2,
        MODE_LOADING = 3,
        MODE_VIDEO = 4,
        MODE_ANIMATION = 5,
    };
    enum ButtonFlag : uint8_t {
        BTN_RIGHT_EDGE = 0x01,
        BTN_TOGGLE = 0x02,
        BTN_BLINK = 0x04,
        BTN_USED = 0x80,
    };
    static constexpr int kMaxButtons = 8;
    // The buttons and the hover strip lie within these top rows of the video.
    static constexpr int kButtonStripRows = 18;
    static constexpr int kLampKind = 7;
    static constexpr unsigned kTimerBlink = 120;
    static constexpr unsigned kTimerGifFrame = 121;
    static constexpr unsigned kTimerGifEnd = 122;
    // Bounds of the frames an animation keeps: count, and pixels of all of
    // them together (128 MiB of ARGB).
    static constexpr size_t kGifMaxFrames = 1000;
    static constexpr int64_t kGifMaxPixels = int64_t{1} << 25;

    // Owner callbacks, each called with (kind, panel).
    using ButtonStateFn = std::function<int(int, CVideoStatic*)>;
    using CanToggleFn = std::function<int(int, CVideoStatic*)>;
    using ToggledFn = std::function<void(int, CVideoStatic*)>;
    using ButtonTextFn = std::function<std::string(int, CVideoStatic*)>;

    explicit CVideoStatic(QWidget* parent = nullptr);
    // Frees the waiting and the last frame. Every thread that posts frames
    // must have stopped posting before.
    ~CVideoStatic() override;

    // Reads the DisplayMemberPicture setting and loads the shared logo,
    // loading picture and (with the setting on) member frame from
    // "skin/default" below `folder` (the program folder when empty).
    static void LoadSharedImages(const std::string& folder = std::string());
    static void FreeSharedImages();

    // Set-up (GUI thread) ------------------------------------------------------
    // Caller-owned: the skin image, two ARGB gradient colours, six slices.
    void SetSkin(const QImage* skin, const uint32_t* gradient, const VSSlice* slices);
    void SetTitleBitmap(const QImage* bitmap);
    void SetTitleColor(COLORREF c);
    void SetMediaTitleColor(COLORREF c);
    void SetCallbacks(ButtonStateFn buttonState, CanToggleFn canToggle, ToggledFn toggled, ButtonTextFn buttonText);
    // Icons are the caller's. False when all eight slots are used.
    bool AddButton(int kind, uint8_t flags, uint8_t value, const QImage* icon0, const QImage* icon1);
    void SetButtonValue(int kind, uint8_t value);
    void SetMemberName(const char* text);
    const char* GetMemberName() const { return m_bHasCaption ? m_strCaption.c_str() : nullptr; }
    void SetNameClickable(bool b) { m_bNameClickable = b; }
    void SetPanelClickable(bool b) { m_bPanelClickable = b; }
    void SetDetailsText(const char* text);
    void SetPicture(const char* path, const char* caption);
    void SetPictureAndRefresh(const char* path, const char* caption);
    void SetTitleExtra(const char* text, const char* prefix, const char* suffix);
    const char* GetTitleExtra() const { return m_bHasTitleExtra ? m_strTitleExtra.c_str() : nullptr; }
    void ClearTitleExtra() { SetTitleExtra(nullptr, nullptr, nullptr); }
    std::string GetMemberNickname() const;
    int FitHeightToWidth(int width);
    void BindSeat(CVentrelSeat* seat);
    CVentrelSeat* GetSeat() const { return m_pSeat; }
    // Forgets `seat` when it is the bound one (the seat goes away).
    void UnbindSeat(const CVentrelSeat* seat) {
        if (m_pSeat == seat) m_pSeat = nullptr;
    }
    void RefreshSeatButtons();
    void RefreshButtonTips();
    bool IsMouseOverPicture() const { return m_bOverPicture; }
    void InvalidateTitle();
    void SetDisplayMode(uint8_t mode);
    uint8_t GetDisplayMode() const { return m_byDisplayMode; }
    // Plays an animated image for `seconds`, then restores the mode. Frames
    // past the bounds above are left out.
    bool PlayGif(const char* path, int seconds);
    size_t GifFrameCount() const { return m_gifFrames.size(); }

    // Any thread ------------------------------------------------------------------
    // The panel owns the item from here on (null asks for a redraw of the
    // last frame). Before the first paint or while the stage is minimised the
    // item is freed at once. At most one frame waits: a newer one replaces
    // (and frees) the one not yet handled.
    void PostFrame(VideoListItem* item);
    void PostRefresh();
    void PostDetails(int force);
    void PostLoading();

    // What tests and the stage may read --------------------------------------------
    const VSRect& VideoRect() const { return m_rcVideo; }
    const VSRect& TitleRect() const { return m_rcTitle; }
    const VSRect& LampRect() const { return m_rcLamp; }
    const VSRect& NameHotRect() const { return m_rcNameHot; }
    int LampSlot() const { return m_byLampSlot == 255 ? -1 : m_byLampSlot; }
    int ButtonX(int slot) const { return m_wButtonX[slot]; }
    uint8_t ButtonValue(int slot) const { return m_byValue[slot]; }
    bool IsPainted() const { return m_bPainted.load(); }
    const VideoListItem* LastFrame() const { return m_pLastFrame; }
    // The composed video area, as last drawn.
    const QImage& VideoImage() const { return m_content; }
    // The tooltip text under a client point, empty when none.
    QString ToolTipAt(const QPoint& pt) const;

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    void OnTimer(unsigned id) override;

protected:
    virtual int CanToggleButton(CVideoStatic* panel, int kind, int value);
    virtual void OnButtonToggled(CVideoStatic* panel, int kind, int newValue);
    virtual void OnNameClicked(CVideoStatic* panel, const QPoint& pt);
    virtual void OnPanelClicked(CVideoStatic* panel, const QPoint& pt);
    virtual void OnPictureClicked(CVideoStatic* panel, const QPoint& pt);

    bool event(QEvent* e) override;
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void leaveEvent(QEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    struct Tool {
        QRect rect;
        QString text;
    };

    void OnFrameMessage(VideoListItem* item);
    void OnDetailsMessage(int force);
    void OnPictureMessage();
    void OnLoadingMessage();
    void OnButtonTipMessage(int slot);
    void DrawFrame(const VideoListItem* item);
    void DrawButtons(QPainter* p, int wPrime, bool gdiPlusForm);
    void DrawButtonRow(QPainter* p, bool rightEdge, int wPrime);
    void DrawTitleStrip(QPainter* p, int state);
    // The title strip's text and its colour (ARGB).
    std::string TitleText(uint32_t* argb);
    void DrawTitleText(QPainter* p, const std::string& text, uint32_t argb);
    void ShowContent(QImage img);
    // Shows m_content as composed in place.
    void ShowComposed();
    void EmptyButtonTools();
    void EnsureTools();
    void PostRepaintByMode();
    void DrawGifFrame();
    void EndGif();
    bool SeatMemberActive() const;
    CRoomMember* SeatMember() const;
    int ButtonState(int slot);
    void ToggleSlot(int slot);
    bool AnyButtonUsed() const;
    HWND ParentHwnd() const;

    COLORREF m_crTitle;
    COLORREF m_crMediaTitle;
    bool m_bHasCaption = false;
    std::string m_strCaption;
    uint8_t m_byLampSlot = 255;
    uint8_t m_byKind[kMaxButtons] = {};
    uint8_t m_byFlags[kMaxButtons] = {};
    uint8_t m_byValue[kMaxButtons] = {};
    const QImage* m_hIcons[kMaxButtons][2] = {};
    uint16_t m_wButtonX[kMaxButtons] = {};
    ButtonStateFn m_pfnButtonState;
    CanToggleFn m_pfnCanToggle;
    ToggledFn m_pfnToggled;
    ButtonTextFn m_pfnButtonText;
    VideoListItem* m_pLastFrame = nullptr;
    // The newest frame not yet handled; a message is on its way for it.
    std::atomic<VideoListItem*> m_pPendingFrame{nullptr};
    std::atomic<bool> m_bPainted{false};
    bool m_bMouseIn = false;
    bool m_bOverPicture = false;
    bool m_bPictureClickable = false;
    VSRect m_rcVideo;
    VSRect m_rcNameHot;
    VSRect m_rcTitle;
    VSRect m_rcLamp;
    bool m_bHandCursor = false;
    uint8_t m_byDisplayMode = MODE_PICTURE;
    bool m_bBlinkOn = true;
    bool m_bToolsAdded = false;
    std::map<int, Tool> m_tools;  // id 7 the lamp, 8 the name, else a button's kind
    CVentrelSeat* m_pSeat = nullptr;
    const QImage* m_pTitleSkin = nullptr;
    const uint32_t* m_pGradient = nullptr;
    const VSSlice* m_pSlices = nullptr;
    const QImage* m_pTitleBitmap = nullptr;
    bool m_bPanelClickable = true;
    bool m_bHasTitleExtra = false;
    std::string m_strTitleExtra;
    bool m_bNameClickable = true;
    uint32_t m_dwFrameUid = 0;
    bool m_bHasDetails = false;
    QString m_strDetails;
    std::string m_strPicture;
    std::string m_strPictureCaption;
    // The composed video area and whether the next paint just shows it (a
    // handler drew it) or asks the display mode for new content.
    QImage m_content;
    bool m_bContentFresh = false;
    // The frame whose scaled picture m_content holds (null: none), and the
    // top rows of that picture as scaled, before the buttons went on them.
    const VideoListItem* m_pScaledFrame = nullptr;
    QImage m_scaledStrip;
    // What the name area was last worked out from.
    std::string m_strPaintedTitle;
    bool m_bPaintedNameClickable = false;
    bool m_bPaintedCaption = false;
    // Animation.
    std::vector<QImage> m_gifFrames;
    std::vector<int> m_gifDelays;  // milliseconds
    int m_nGifRemainMs = 0;
    uint8_t m_byGifSavedMode = MODE_PICTURE;
    size_t m_nGifFrame = 0;
};
