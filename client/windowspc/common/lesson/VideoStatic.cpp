/*
 * Implements a panel widget with a video area above a title strip, showing live frames, a picture,
 * a details text, a loading image or a GIF. Content is composed in message handlers, not in
 * paintEvent: requests are posted to the panel's window, WindowProc dispatches them, and the
 * handler fills m_content and has it painted. A paint without fresh content posts a request for
 * the current display mode, and m_bContentFresh stops that loop from running on. The geometry is
 * set by paintEvent, so frames posted before the first paint are dropped. Style and shared
 * pictures are common to the panels.
 */
#include "VideoStatic.h"

#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QHelpEvent>
#include <QImageReader>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <cmath>
#include <cstring>
#include <memory>

#include "AppConfig.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRPlatform.h"
#include "KRVideoList.h"
#include "RoomMember.h"
#include "VentrelSeat.h"

// While this is nonzero, PostFrame frees frames instead of queueing them, and OnFrameMessage drops
// those already queued.
std::atomic<uint8_t> g_bMinimized{0};
std::atomic<uint8_t> g_bInLayout{0};
// A second name for the same atomic, not a second flag: a write through either name is seen
// through both.
std::atomic<uint8_t>& g_bLayoutBusy = g_bInLayout;

namespace {

// One style for all panels. Borders, background and title height are read from it at each paint,
// but the title colours are copied into a panel when it is constructed.
VideoStaticStyle g_style;

// The shared pictures (GUI thread).
struct SharedImages {
    std::unique_ptr<QImage> logo;
    std::unique_ptr<QImage> loading;
    std::unique_ptr<QImage> frame;
    // Read once in LoadSharedImages and then cached; when false, OnPictureMessage skips the
    // member's own picture and falls back to the logo.
    bool displayMemberPicture = true;
};
SharedImages g_shared;

// Takes 0xAARRGGBB, the byte order of the constants below, while QColor wants alpha last. For
// example 0xA06464F6 becomes red 100, green 100, blue 246 with alpha 160.
QColor Argb(uint32_t argb) {
    return QColor(static_cast<int>((argb >> 16) & 0xFF), static_cast<int>((argb >> 8) & 0xFF),
                  static_cast<int>(argb & 0xFF), static_cast<int>(argb >> 24));
}

// COLORREF to opaque ARGB.
uint32_t RefToArgb(COLORREF c) { return 0xFF000000u | ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }

QFont PanelFont() {
    QFont f(QStringLiteral("Arial"));
    f.setPointSize(8);
    return f;
}

// Returns null for an empty path as well as for a file that does not load, so callers have one
// failure case to test before they draw.
std::unique_ptr<QImage> LoadImageFile(const std::string& path) {
    if (path.empty()) return nullptr;
    auto img = std::make_unique<QImage>();
    if (!img->load(QString::fromStdString(path)) || img->isNull()) return nullptr;
    return img;
}

const QColor kHoverColour(0xDF, 0xEC, 0xF6);
// The same colour as kHoverColour but with alpha 0x78 (120 of 255), so the picture shows through
// the hover bar, whereas over video the bar is opaque.
constexpr uint32_t kHoverArgbPicture = 0x78DFECF6;
constexpr uint32_t kCaptionBarArgb = 0xA06464F6;
constexpr uint32_t kDetailsFillArgb = 0xFFD8D8D8;
constexpr uint32_t kDetailsTextArgb = 0xFF000078;

}  // namespace

VideoStaticStyle& GetVideoStaticStyle() { return g_style; }

// Gives both border lines the same pen colour and leaves the title and lamp colours alone. Nothing
// is repainted here; panels pick the values up at their next paint.
void SetVideoStaticStageStyle(int borderWidth, COLORREF penColour, COLORREF backColour, double aspect) {
    g_style.nBorderWidth = borderWidth;
    g_style.crOuterPen = penColour;
    g_style.crInnerPen = penColour;
    g_style.crBackground = backColour;
    g_style.dVideoAspect = aspect;
}

void ResetVideoStaticStyle() { g_style = VideoStaticStyle(); }

// Splits the panel into borders, video area and title strip; right and bottom are exclusive. For
// 200 x 170 with border 3, title height 20 and no skin: outer is the whole panel, inner is {2, 2,
// 198, 149}, video is {3, 3, 197, 148} and title is {1, 149, 199, 169}. It reads no widget state,
// so paintEvent can compare its result with the geometry already in use.
VideoStaticLayout ComputeVideoStaticLayout(int width, int height, int borderWidth, int titleHeight, bool skinned) {
    VideoStaticLayout l;
    VSRect c{0, 0, width, height};
    l.title = c;
    int b = borderWidth;
    // A skinned panel without a border gives the video everything above the title, and the
    // gradient fills just the title strip: 200 x 170 with title height 20 yields video {0, 0, 200,
    // 150} and fill {0, 150, 200, 170}.
    if (skinned && b == 0) {
        l.fill = {0, c.bottom - titleHeight, c.right, c.bottom};
        l.video = {c.left, c.top, c.right, c.bottom - titleHeight};
        l.title.top = l.title.bottom - titleHeight;
        return l;
    }
    if (b > 0) {
        l.outerLine = true;
        l.outer = c;
        c = {c.left + 1, c.top + 1, c.right - 1, c.bottom - 1};
        // The outer line uses up one pixel of the border, so b now holds what is left. A border of
        // 1 therefore has no inner line and takes the first branch below.
        --b;
    }
    l.fill = skinned ? VSRect{0, 0, c.Width() + 1, c.Height() + 1} : c;
    if (b < 1) {
        c.bottom -= titleHeight;
    } else {
        const int bottom = c.bottom;
        // The inner line sits on the last pixel of the border, hence b - 1. With border 3, b is 2
        // here and left goes from 1 to 2; the later inset by one puts the video at 3, the full
        // border width.
        c.left += b - 1;
        c.top += b - 1;
        c.right -= b - 1;
        c.bottom = bottom - titleHeight;
        l.innerLine = true;
        l.inner = c;
        c = {c.left + 1, c.top + 1, c.right - 1, c.bottom - 1};
    }
    l.video = c;
    if (borderWidth > 0) l.title = {l.title.left + 1, l.title.top + 1, l.title.right - 1, l.title.bottom - 1};
    l.title.top = l.title.bottom - titleHeight;
    return l;
}

// Without a border the lamp fills the whole title. Otherwise it reaches one pixel past the video
// on both sides and stays two pixels inside the title: video 3 to 197 and title 149 to 169 give
// {2, 151, 198, 167}.
VSRect ComputeLampRect(const VSRect& video, const VSRect& title, int borderWidth) {
    if (borderWidth == 0) return title;
    return {video.left - 1, title.top + 2, video.right + 1, title.bottom - 2};
}

// The caption decides the form: with caption and member the two are joined and titleExtra is
// appended if given; without a member the caption stands alone and titleExtra is ignored; without
// a caption the nickname is used, or an empty text.
std::string ComposeVideoStaticTitle(const char* caption, const CRoomMember* member, const char* titleExtra) {
    if (caption) {
        if (!member) return caption;
        if (titleExtra) return std::string(caption) + "：" + member->strNickName + "   " + titleExtra;
        return std::string(caption) + "：" + member->strNickName;
    }
    return member ? member->strNickName : std::string();
}

// CVideoStatic -------------------------------------------------------------------

CVideoStatic::CVideoStatic(QWidget* parent)
    : krgui::KRWnd<QWidget>(parent), m_crTitle(g_style.crTitle), m_crMediaTitle(g_style.crMediaTitle) {
    // Mouse tracking delivers moves with no button pressed, which the hover row and the hand
    // cursor depend on. The opaque paint attribute stops Qt from clearing the background first, so
    // paintEvent has to cover the whole widget itself.
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

CVideoStatic::~CVideoStatic() {
    // The seat keeps a raw pointer back to its panel. It is cleared only if it still names this
    // panel, because BindSeat on another panel may have taken the seat over since.
    if (m_pSeat && m_pSeat->pStatic == this) m_pSeat->pStatic = nullptr;
    // The panel owns both the frame still waiting for its message and the last one shown, so both
    // are released here.
    FreeVideoListItem(m_pPendingFrame.exchange(nullptr));
    FreeVideoListItem(m_pLastFrame);
}

// An empty folder means the program folder. Pictures that fail to load stay null, and the drawing
// code tests for that. The frame picture is loaded only when member pictures are to be displayed.
void CVideoStatic::LoadSharedImages(const std::string& folder) {
    bool show = true;
    IsDisplayMemberPicture(&show);
    g_shared.displayMemberPicture = show;
    const std::string base = (folder.empty() ? krplat::ProgramFolder() : folder) + "/skin/default/";
    g_shared.logo = LoadImageFile(base + "logo.jpg");
    g_shared.loading = LoadImageFile(base + "loading.jpg");
    g_shared.frame = show ? LoadImageFile(base + "frame.png") : nullptr;
}

void CVideoStatic::FreeSharedImages() { g_shared = SharedImages(); }

// Keeps the three pointers without copying, so the skin, the gradient's two colours and the slices
// must outlive their use by the panel. DrawTitleStrip indexes slices 0 to 5: three for the unlit
// state, then three for the lit one.
void CVideoStatic::SetSkin(const QImage* skin, const uint32_t* gradient, const VSSlice* slices) {
    m_pTitleSkin = skin;
    m_pGradient = gradient;
    m_pSlices = slices;
}

void CVideoStatic::SetTitleBitmap(const QImage* bitmap) { m_pTitleBitmap = bitmap; }
void CVideoStatic::SetTitleColor(COLORREF c) { m_crTitle = c; }
void CVideoStatic::SetMediaTitleColor(COLORREF c) { m_crMediaTitle = c; }

void CVideoStatic::SetCallbacks(ButtonStateFn buttonState, CanToggleFn canToggle, ToggledFn toggled,
                                ButtonTextFn buttonText) {
    m_pfnButtonState = std::move(buttonState);
    m_pfnCanToggle = std::move(canToggle);
    m_pfnToggled = std::move(toggled);
    m_pfnButtonText = std::move(buttonText);
}

// Takes the first slot whose flags are 0 and returns false when none is left. The icons are kept
// as pointers, not copied, so the caller must keep them alive.
bool CVideoStatic::AddButton(int kind, uint8_t flags, uint8_t value, const QImage* icon0, const QImage* icon1) {
    for (int i = 0; i < kMaxButtons; ++i) {
        if (m_byFlags[i] != 0) continue;
        m_byKind[i] = static_cast<uint8_t>(kind);
        // BTN_USED is added so that a button passed with flags 0 still marks its slot as taken;
        // without it the next AddButton would overwrite it.
        m_byFlags[i] = static_cast<uint8_t>(flags | BTN_USED);
        m_byValue[i] = value;
        m_hIcons[i][0] = icon0;
        m_hIcons[i][1] = icon1;
        // Blinking buttons share one timer id and one m_bBlinkOn, so they blink in step.
        if (flags & BTN_BLINK) SetTimer(kTimerBlink, 600);
        // Remembers the slot so that painting and clicks can reach the lamp directly. The value
        // 255 elsewhere means that there is no lamp.
        if (kind == kLampKind) m_byLampSlot = static_cast<uint8_t>(i);
        return true;
    }
    return false;
}

// Changes the first button of that kind only. The repaint is requested even if no button matched,
// which RefreshSeatButtons relies on for its own repaint.
void CVideoStatic::SetButtonValue(int kind, uint8_t value) {
    for (int i = 0; i < kMaxButtons; ++i) {
        if (m_byFlags[i] && m_byKind[i] == kind) {
            m_byValue[i] = value;
            break;
        }
    }
    update();
}

// Null and an empty text differ: m_bHasCaption records whether a caption was given at all, and
// with it whether the name gets a tooltip area. The flag and the text are stored without asking
// for a repaint.
void CVideoStatic::SetMemberName(const char* text) {
    m_bHasCaption = text != nullptr;
    m_strCaption = text ? text : "";
}

void CVideoStatic::SetDetailsText(const char* text) {
    m_bHasDetails = text != nullptr;
    m_strDetails = text ? QString::fromUtf8(text) : QString();
}

void CVideoStatic::SetPicture(const char* path, const char* caption) {
    m_strPicture = path ? path : "";
    m_strPictureCaption = caption ? caption : "";
}

void CVideoStatic::SetPictureAndRefresh(const char* path, const char* caption) {
    SetPicture(path, caption);
    PostRefresh();
}

// Null removes the extra text. The suffix counts only together with a prefix: text "x" with prefix
// "(" and suffix ")" gives "(x)", but with a null prefix the suffix is dropped and the result is
// "x".
void CVideoStatic::SetTitleExtra(const char* text, const char* prefix, const char* suffix) {
    if (!text) {
        m_bHasTitleExtra = false;
        m_strTitleExtra.clear();
        return;
    }
    m_bHasTitleExtra = true;
    m_strTitleExtra = prefix ? std::string(prefix) + text + (suffix ? suffix : "") : std::string(text);
}

std::string CVideoStatic::GetMemberNickname() const {
    const CRoomMember* m = SeatMember();
    return m ? m->strNickName : std::string("未知");
}

// Derives the height from the width by the video aspect; a width of 0 or less means the current
// one. For width 200, border 3, aspect 0.75 and title height 20, the video part is (200 - 6 - 4) *
// 0.75 = 142 after truncation, and the height is 3 + 142 + 20 + 4 = 169.
int CVideoStatic::FitHeightToWidth(int width) {
    if (width <= 0) width = this->width();
    const int b = g_style.nBorderWidth;
    const int height = b + static_cast<int>((width - 2 * b - 4) * g_style.dVideoAspect) + g_style.nTitleHeight + 4;
    resize(width, height);
    return height;
}

// Keeps the link between panel and seat in both directions. The old seat is released first, and
// only if it still points here, so a panel that has since taken that seat keeps its link. A null
// seat leaves the panel unbound and zeroes its button values.
void CVideoStatic::BindSeat(CVentrelSeat* seat) {
    if (m_pSeat && m_pSeat->pStatic == this) m_pSeat->pStatic = nullptr;
    m_pSeat = seat;
    if (seat) seat->pStatic = this;
    RefreshSeatButtons();
}

void CVideoStatic::RefreshSeatButtons() {
    if (!m_pSeat) {
        RefreshButtonTips();
        for (uint8_t& v : m_byValue) v = 0;
        update();
        return;
    }
    const CRoomMember* m = m_pSeat->pMemberInfo;
    // The video and audio buttons count as on only if both the seat and its member report it, so
    // an empty seat shows them off whatever its own flags say.
    SetButtonValue(2, m_pSeat->IsVideoOn() && m && m->IsVideoOn());
    SetButtonValue(3, m_pSeat->IsAudioOn() && m && m->IsAudioOn());
    SetButtonValue(7, (m_pSeat->byFlags & CVentrelSeat::FLAG_CONTROLLED) != 0);
    SetButtonValue(5, (m_pSeat->byFlags & CVentrelSeat::FLAG_STATUS0) != 0);
    RefreshButtonTips();
}

void CVideoStatic::RefreshButtonTips() {
    // Tips are posted rather than computed here, so the text callback runs later from WindowProc,
    // after the button values of the current call have settled.
    for (int i = 0; i < kMaxButtons; ++i)
        if (m_byFlags[i]) krgui::PostMessage(GetSafeHwnd(), WM_VIDEO_STATIC_BUTTON_TIP, static_cast<WPARAM>(i), 0);
}

void CVideoStatic::InvalidateTitle() {
    // Before the first paint the lamp and title rectangles are not set yet, and that paint draws
    // the title anyway.
    if (!m_bPainted) return;
    update(m_byLampSlot != 255 ? m_rcLamp.ToQRect() : m_rcTitle.ToQRect());
}

void CVideoStatic::SetDisplayMode(uint8_t mode) {
    m_byDisplayMode = mode;
    // Before the first paint it is enough to store the mode, since that paint asks for its
    // content. Later, clearing m_bContentFresh makes the coming paint end in PostRepaintByMode,
    // which fetches content for the new mode.
    if (m_bPainted) {
        m_bContentFresh = false;
        update();
    }
}

// Posting -----------------------------------------------------------------------

void CVideoStatic::PostFrame(VideoListItem* item) {
    // Takes ownership of the item on every path: it is freed here or handed to m_pPendingFrame.
    // The atomic exchange lets producer and handler swap the pointer without a lock, and neither
    // can see a frame the other has already taken.
    if (!m_bPainted.load() || g_bMinimized.load()) {
        FreeVideoListItem(item);
        return;
    }
    // A null item asks for the last frame to be drawn again, as the mouse handlers do. The wParam
    // 0 tells WindowProc to leave a waiting frame in place for its own message.
    if (!item) {
        krgui::PostMessage(GetSafeHwnd(), WM_VIDEO_STATIC_FRAME, 0, 0);
        return;
    }
    // One frame waits at most: the newest replaces an unhandled one, whose
    // message is already on its way.
    VideoListItem* older = m_pPendingFrame.exchange(item);
    if (older) {
        FreeVideoListItem(older);
        return;
    }
    // If the message cannot be posted, nobody would collect the frame, so it is taken back and
    // released.
    if (!krgui::PostMessage(GetSafeHwnd(), WM_VIDEO_STATIC_FRAME, 1, 0))
        FreeVideoListItem(m_pPendingFrame.exchange(nullptr));
}

void CVideoStatic::PostRefresh() { krgui::PostMessage(GetSafeHwnd(), WM_VIDEO_STATIC_PICTURE, 0, 0); }

void CVideoStatic::PostDetails(int force) {
    krgui::PostMessage(GetSafeHwnd(), WM_VIDEO_STATIC_DETAILS, force ? 1 : 0, 0);
}

void CVideoStatic::PostLoading() { krgui::PostMessage(GetSafeHwnd(), WM_VIDEO_STATIC_LOADING, 0, 0); }

// Messages ------------------------------------------------------------------------

LRESULT CVideoStatic::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    // wParam 1 on the frame message means that a frame is waiting; the exchange moves its
    // ownership to OnFrameMessage and empties the slot, so that the next PostFrame posts a message
    // again.
    switch (message) {
        case WM_VIDEO_STATIC_BUTTON_TIP: OnButtonTipMessage(static_cast<int>(wParam)); return 0;
        case WM_VIDEO_STATIC_FRAME:
            OnFrameMessage(wParam == 1 ? m_pPendingFrame.exchange(nullptr) : nullptr);
            return 0;
        case WM_VIDEO_STATIC_DETAILS: OnDetailsMessage(static_cast<int>(wParam)); return 0;
        case WM_VIDEO_STATIC_PICTURE: OnPictureMessage(); return 0;
        case WM_VIDEO_STATIC_LOADING: OnLoadingMessage(); return 0;
        default: return 0;
    }
}

// Looks the member up through the seat at each call instead of keeping a pointer, so a change of
// occupant is seen at once.
CRoomMember* CVideoStatic::SeatMember() const { return m_pSeat ? m_pSeat->pMemberInfo : nullptr; }

bool CVideoStatic::SeatMemberActive() const {
    const CRoomMember* m = SeatMember();
    return m && m->IsActive();
}

// Owns the item it receives. A frame is either released or becomes m_pLastFrame, which stays alive
// so that hover changes and repaints can redraw it without a new frame.
void CVideoStatic::OnFrameMessage(VideoListItem* item) {
    // With no seat or no member the member counts as inactive.
    if (item && item->byKind != VIDEO_ITEM_PRIVATE && !SeatMemberActive()) {
        FreeVideoListItem(item);
        return;
    }
    m_bPictureClickable = false;
    // Without a usable video area, or during minimizing or layout, there is nothing to draw into,
    // so the frame is dropped and m_pLastFrame stays as it was.
    if (g_bMinimized.load() || g_bInLayout.load() || m_rcVideo.Width() <= 0) {
        FreeVideoListItem(item);
        return;
    }
    if (item) {
        FreeVideoListItem(m_pLastFrame);
        m_pLastFrame = item;
        // The scaled copy is recognised by the item's address, and a new item may reuse the
        // address of the one just released. Without this reset DrawFrame could take the old pixels
        // for the new frame.
        m_pScaledFrame = nullptr;
        m_dwFrameUid = item->unUid;
    } else if (!m_pLastFrame || m_pLastFrame->unUid != m_dwFrameUid) {
        return;
    }
    // The frame has already been stored, so while a GIF plays the newest frame is kept and can be
    // shown as soon as the animation ends.
    if (m_byDisplayMode == MODE_ANIMATION) return;
    const VideoListItem* f = m_pLastFrame;
    // Three bytes per pixel are needed, so 320 x 240 requires at least 230400 bytes. A shorter
    // buffer counts as no data, as DrawFrame reads the full width x height x 3 through the raw
    // pointer.
    const bool hasData = f->pData && f->shWidth > 0 && f->shHeight > 0 &&
                         f->unSize >= static_cast<uint32_t>(f->shWidth) * f->shHeight * 3;
    if (!hasData) {
        if (m_byDisplayMode != MODE_LOADING) OnLoadingMessage();
        return;
    }
    // TitleText may show the bound view's name in picture mode but not in video mode, so the title
    // needs a repaint of its own; DrawFrame only requests the video area.
    if (m_byDisplayMode == MODE_PICTURE && m_pSeat && m_pSeat->HasBoundView()) InvalidateTitle();
    m_byDisplayMode = MODE_VIDEO;
    DrawFrame(f);
}

void CVideoStatic::DrawFrame(const VideoListItem* item) {
    const int w = m_rcVideo.Width(), h = m_rcVideo.Height();
    // Buttons are drawn in the top rows only. The strip keeps those rows as they were before any
    // button was painted, limited to the panel height if the video is very low.
    const int stripRows = std::min(h, kButtonStripRows);
    const bool reuse = m_content.size() == QSize(w, h) && m_content.format() == QImage::Format_RGB32;
    if (reuse && item == m_pScaledFrame && m_scaledStrip.height() == stripRows) {
        // The same frame again (the mouse, a button): only the strip the
        // buttons cover goes back to the scaled frame's own pixels.
        for (int y = 0; y < stripRows; ++y)
            std::memcpy(m_content.scanLine(y), m_scaledStrip.constScanLine(y), static_cast<size_t>(w) * 4);
    } else {
        // The frame's image is drawn over completely: its buffer is used
        // again rather than faulted in anew for every frame.
        if (!reuse) m_content = QImage(w, h, QImage::Format_RGB32);
        QPainter p(&m_content);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // Decoder rows are packed: the stride is width x 3, first row on top.
        const QImage src(item->pData, item->shWidth, item->shHeight, item->shWidth * 3, QImage::Format_BGR888);
        p.drawImage(QRect(0, 0, w, h), src);
        p.end();
        // Copied before the buttons are drawn: the cheap path above needs clean pixels to put
        // back, or old icons and hover bars would pile up.
        m_scaledStrip = m_content.copy(0, 0, w, stripRows);
        m_pScaledFrame = item;
    }
    QPainter p(&m_content);
    // The clip keeps button drawing within the rows that m_scaledStrip can restore. Drawing below
    // them would stay in m_content until the next new frame.
    p.setClipRect(0, 0, w, stripRows);
    DrawButtons(&p, w + 1, false);
    p.end();
    ShowComposed();
}

bool CVideoStatic::AnyButtonUsed() const {
    for (uint8_t f : m_byFlags)
        if (f) return true;
    return false;
}

// Without a state callback the stored value is returned as it is, otherwise the answer is reduced
// to 0 or 1. For a row button the result selects one of the two icons, so its stored value has to
// be 0 or 1.
int CVideoStatic::ButtonState(int slot) {
    if (!m_pfnButtonState) return m_byValue[slot];
    return m_pfnButtonState(m_byKind[slot], this) > 0 ? 1 : 0;
}

void CVideoStatic::DrawButtons(QPainter* p, int wPrime, bool gdiPlusForm) {
    if (!AnyButtonUsed()) return;
    DrawButtonRow(p, true, wPrime);
    // The left row and its bar appear only while the pointer is over the video area, which is why
    // mouse moves and leaving ask for a redraw.
    if (m_bMouseIn && m_bOverPicture) {
        p->fillRect(QRect(0, 0, wPrime, 18), gdiPlusForm ? Argb(kHoverArgbPicture) : kHoverColour);
        DrawButtonRow(p, false, wPrime);
    }
}

// Draws one row and records where each icon landed, for clicks in m_wButtonX and for tooltips in
// the tool rectangle. Coordinates in p are relative to the video area, the recorded ones to the
// widget, hence the added m_rcVideo offset.
void CVideoStatic::DrawButtonRow(QPainter* p, bool rightEdge, int wPrime) {
    int n = 0;
    for (int i = 0; i < kMaxButtons; ++i) {
        if (!m_byFlags[i] || m_byKind[i] == kLampKind) continue;
        if (((m_byFlags[i] & BTN_RIGHT_EDGE) != 0) != rightEdge) continue;
        const QImage* icon = m_hIcons[i][ButtonState(i)];
        // Tools are keyed by kind, not by slot, so two buttons of one kind would share a tooltip
        // and its rectangle.
        Tool& tool = m_tools[m_byKind[i]];
        if (!icon || icon->isNull()) {
            // Position 0 marks a button that is not on screen; mouseReleaseEvent skips it. It
            // takes no place in the row either, because n is not advanced.
            m_wButtonX[i] = 0;
            tool.rect = QRect();
            continue;
        }
        // Each icon takes 16 pixels plus a gap of 3. With a video width of 194, wPrime is 195 and
        // the right row runs inwards at 176, 157, 138; the left row runs at 3, 22, 41.
        const int x = rightEdge ? wPrime - 19 * (n + 1) : 3 + 19 * n;
        ++n;
        // In the dark phase of a blink only the drawing is left out; the place, the click position
        // and the tooltip stay.
        if (!(m_byFlags[i] & BTN_BLINK) || m_bBlinkOn) p->drawImage(QRect(x, 1, 16, 16), *icon);
        m_wButtonX[i] = static_cast<uint16_t>(m_rcVideo.left + x);
        tool.rect = QRect(m_rcVideo.left + x, m_rcVideo.top + 1, 16, 16);
    }
}

void CVideoStatic::ShowContent(QImage img) {
    m_content = std::move(img);
    // m_content no longer holds the scaled frame, so DrawFrame must scale again instead of
    // restoring just the top strip.
    m_pScaledFrame = nullptr;
    ShowComposed();
}

void CVideoStatic::ShowComposed() {
    // Must be set before the paint: it tells paintEvent that this content is the answer to a
    // request. Otherwise the paint would post another request, whose handler would paint again
    // without end.
    m_bContentFresh = true;
    if (isVisible())
        repaint(m_rcVideo.ToQRect());
    else
        update(m_rcVideo.ToQRect());
}

// Emptied rectangles keep ToolTipAt from answering for buttons that the new content does not show.
// DrawButtonRow fills them in again when it draws the icons.
void CVideoStatic::EmptyButtonTools() {
    for (int i = 0; i < kMaxButtons; ++i) {
        if (!m_byFlags[i] || m_byKind[i] == kLampKind) continue;
        auto it = m_tools.find(m_byKind[i]);
        if (it != m_tools.end()) it->second.rect = QRect();
    }
}

void CVideoStatic::OnLoadingMessage() {
    m_byDisplayMode = MODE_PICTURE;
    m_dwFrameUid = 0;
    EmptyButtonTools();
    // At least 1 x 1, because a QImage with a zero side is null and cannot be painted on.
    QImage img(std::max(m_rcVideo.Width(), 1), std::max(m_rcVideo.Height(), 1), QImage::Format_RGB32);
    img.fill(ColorFromRef(g_style.crBackground));
    if (g_shared.loading) {
        QPainter p(&img);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(img.rect(), *g_shared.loading);
    }
    ShowContent(std::move(img));
}

void CVideoStatic::OnDetailsMessage(int force) {
    m_bPictureClickable = false;
    // Repeated requests are ignored while the details are already up. A caller whose text or size
    // has changed must pass 1.
    if (force != 1 && m_byDisplayMode == MODE_DETAILS) return;
    m_byDisplayMode = MODE_DETAILS;
    EmptyButtonTools();
    QString text;
    const CRoomMember* m = SeatMember();
    // A text set through SetDetailsText wins over the member's tip text, even if it is empty,
    // since the flag is tested and not the length.
    if (m_bHasDetails)
        text = m_strDetails;
    else if (m_pSeat && m)
        text = QString::fromStdString(m->GetTipText());
    else
        text = QStringLiteral("无详细资料");
    QImage img(std::max(m_rcVideo.Width(), 1), std::max(m_rcVideo.Height(), 1), QImage::Format_RGB32);
    img.fill(Argb(kDetailsFillArgb));
    QPainter p(&img);
    p.setFont(PanelFont());
    p.setPen(Argb(kDetailsTextArgb));
    p.drawText(img.rect().adjusted(1, 1, -1, -1), Qt::AlignVCenter | Qt::AlignLeft, text);
    p.end();
    ShowContent(std::move(img));
}

void CVideoStatic::OnPictureMessage() {
    m_byDisplayMode = MODE_PICTURE;
    // With the uid at 0, later redraw requests for the last video frame are turned away by
    // OnFrameMessage.
    m_dwFrameUid = 0;
    EmptyButtonTools();
    m_bPictureClickable = false;
    std::unique_ptr<QImage> own;
    const QImage* pic = nullptr;
    bool framed = false;
    QString caption;
    const CRoomMember* m = SeatMember();
    // The first source that applies wins: a path set through SetPicture, the logo for a panel
    // without a seat, the seat's bound view, then the member's local avatar. If nothing was
    // loaded, the logo is used without a frame.
    if (!m_strPicture.empty()) {
        own = LoadImageFile(m_strPicture);
        caption = QString::fromStdString(m_strPictureCaption);
    } else if (!m_pSeat) {
        pic = g_shared.logo.get();
    } else if (m_pSeat->HasBoundView()) {
        const char* name = m_pSeat->GetBoundViewName();
        own = LoadImageFile(name ? name : "");
        framed = true;
        m_bPictureClickable = m_pSeat->GetBoundViewFlag() != 0;
        const char* value = m_pSeat->GetBoundViewValue();
        caption = value ? QString::fromUtf8(value) : QString();
    } else if (g_shared.displayMemberPicture && m && m->IsAvatarLocal()) {
        own = LoadImageFile(m->GetAvatarPath());
        framed = true;
    }
    if (own) pic = own.get();
    if (!pic) {
        // An empty path or a picture that does not load shows the logo.
        pic = g_shared.logo.get();
        framed = false;
    }
    const int w = std::max(m_rcVideo.Width(), 1), h = std::max(m_rcVideo.Height(), 1);
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(Qt::black);
    QPainter p(&img);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (framed) {
        if (g_shared.frame) p.drawImage(img.rect(), *g_shared.frame);
        // Leaves a margin for the frame picture: a width of 194 gives a picture of 181 pixels from
        // x = 6, with 6 free on the left and 7 on the right.
        if (pic) p.drawImage(QRect(6, 6, w - 13, h - 13), *pic);
    } else if (pic) {
        p.drawImage(img.rect(), *pic);
    }
    DrawButtons(&p, w + 1, true);
    if (!caption.isEmpty()) {
        const QRect bar(5, h - 20, w - 10, 16);
        p.fillRect(bar, Argb(kCaptionBarArgb));
        p.setFont(PanelFont());
        p.setPen(Qt::white);
        p.drawText(bar.adjusted(0, 1, 0, -1), Qt::AlignHCenter | Qt::AlignVCenter, caption);
    }
    p.end();
    ShowContent(std::move(img));
}

void CVideoStatic::OnButtonTipMessage(int slot) {
    // The slot arrives through a posted message, so it is checked again here. The text is stored
    // only for a kind that already has a tool.
    if (slot < 0 || slot >= kMaxButtons || !m_byFlags[slot]) return;
    const std::string text = m_pfnButtonText ? m_pfnButtonText(m_byKind[slot], this) : std::string();
    if (!m_bToolsAdded || m_tools.empty()) return;
    auto it = m_tools.find(m_byKind[slot]);
    if (it != m_tools.end()) it->second.text = QString::fromStdString(text);
}

// Painting ------------------------------------------------------------------------

void CVideoStatic::resizeEvent(QResizeEvent* e) {
    // Content composed for the old size no longer answers the request, so the next paint asks for
    // it in the new size.
    m_bContentFresh = false;
    QWidget::resizeEvent(e);
}

void CVideoStatic::showEvent(QShowEvent* e) {
    EnsureTools();
    QWidget::showEvent(e);
}

void CVideoStatic::paintEvent(QPaintEvent* e) {
    // Done before the title and lamp are drawn, because EnsureTools assigns whole entries and
    // would overwrite rectangles set later in this paint.
    EnsureTools();
    QPainter p(this);
    const bool skinned = m_pTitleSkin && m_pGradient;
    const VideoStaticLayout l =
        ComputeVideoStaticLayout(width(), height(), g_style.nBorderWidth, g_style.nTitleHeight, skinned);
    uint32_t titleArgb = 0;
    const std::string title = TitleText(&titleArgb);
    // A handler's new video area alone: everything else would be drawn only
    // to be clipped away or covered by the opaque picture, and the
    // geometry and name area it would set are the ones already set.
    if (m_bContentFresh && l.video == m_rcVideo && l.title == m_rcTitle && !m_content.isNull() &&
        !m_content.hasAlphaChannel() && m_rcVideo.ToQRect().contains(e->rect()) && title == m_strPaintedTitle &&
        m_bNameClickable == m_bPaintedNameClickable && m_bHasCaption == m_bPaintedCaption) {
        p.drawImage(m_rcVideo.ToQRect(), m_content);
        p.end();
        // Content counts as fresh for one paint. The next paint without new content takes the long
        // way and asks the display mode again.
        m_bContentFresh = false;
        m_bPainted = true;
        return;
    }
    if (l.outerLine) {
        p.setPen(ColorFromRef(g_style.crOuterPen));
        p.setBrush(Qt::NoBrush);
        p.drawRect(l.outer.left, l.outer.top, l.outer.Width() - 1, l.outer.Height() - 1);
    }
    if (skinned) {
        QLinearGradient g(0, l.fill.top, 0, l.fill.bottom);
        g.setColorAt(0, Argb(m_pGradient[0]));
        g.setColorAt(1, Argb(m_pGradient[1]));
        p.fillRect(l.fill.ToQRect(), g);
    } else {
        p.fillRect(l.fill.ToQRect(), ColorFromRef(g_style.crBackground));
    }
    if (l.innerLine) {
        p.setPen(ColorFromRef(g_style.crInnerPen));
        p.drawRect(l.inner.left, l.inner.top, l.inner.Width() - 1, l.inner.Height() - 1);
    }
    // The video area moved or changed size. The old content is still stretched into it below for
    // the moment, and the cleared flag makes this paint request a proper redraw.
    if (!(l.video == m_rcVideo)) m_bContentFresh = false;
    m_rcVideo = l.video;
    m_rcTitle = l.title;
    if (m_byLampSlot != 255) {
        m_rcLamp = ComputeLampRect(m_rcVideo, m_rcTitle, g_style.nBorderWidth);
        DrawTitleStrip(&p, ButtonState(m_byLampSlot));
        m_tools[kLampKind].rect = m_rcLamp.ToQRect();
    } else {
        m_rcLamp = VSRect();
    }
    // Drawn after the lamp strip, which would otherwise cover the text.
    DrawTitleText(&p, title, titleArgb);
    if (!m_content.isNull() && m_rcVideo.Width() > 0 && m_rcVideo.Height() > 0)
        p.drawImage(m_rcVideo.ToQRect(), m_content);
    p.end();
    // A paint that only shows what a handler drew asks for nothing more;
    // any other one asks the display mode for its content.
    if (m_bContentFresh)
        m_bContentFresh = false;
    else
        PostRepaintByMode();
    m_bPainted = true;
}

void CVideoStatic::PostRepaintByMode() {
    // The member can leave while video is shown. With nobody to send frames the panel falls back
    // to picture mode instead of asking for a frame again.
    if (m_byDisplayMode == MODE_VIDEO && !SeatMember()) m_byDisplayMode = MODE_PICTURE;
    switch (m_byDisplayMode) {
        case MODE_PICTURE: PostRefresh(); break;
        // Forced, since the mode is already MODE_DETAILS and an unforced request would return
        // without drawing.
        case MODE_DETAILS: PostDetails(1); break;
        case MODE_LOADING: PostLoading(); break;
        // Posted directly: PostFrame would drop the request during the first paint, because
        // m_bPainted is set only after this call.
        case MODE_VIDEO: krgui::PostMessage(GetSafeHwnd(), WM_VIDEO_STATIC_FRAME, 0, 0); break;
        case MODE_ANIMATION:  // the paint showed the current animation image
            break;
        default: break;
    }
}

// Tries three ways in order: skin slices, the title bitmap, then a plain colour. The first two
// keep the end pieces at their own width and repeat the middle piece between them, so the strip
// fits any panel width.
void CVideoStatic::DrawTitleStrip(QPainter* p, int state) {
    const QRect lamp = m_rcLamp.ToQRect();
    if (m_pTitleSkin && m_pSlices) {
        const int r = state == 1 ? 3 : 0;
        const VSSlice& left = m_pSlices[r];
        const VSSlice& mid = m_pSlices[r + 1];
        const VSSlice& right = m_pSlices[r + 2];
        const int h = lamp.height() + 1;
        const int srcH = left.height;
        int x = lamp.left();
        p->drawImage(QRect(x, lamp.top(), left.width, h), *m_pTitleSkin, QRect(left.x, left.y, left.width, srcH));
        x += left.width;
        const int end = m_rcLamp.right - right.width;
        // The last middle piece is cut to what remains: 172 pixels with a 9-pixel slice take 19
        // whole pieces and one of 1 pixel. A middle width of 0 would never advance x, so it ends
        // the loop at once.
        while (x < end && mid.width > 0) {
            const int piece = std::min(mid.width, end - x);
            p->drawImage(QRect(x, lamp.top(), piece, h), *m_pTitleSkin, QRect(mid.x, mid.y, piece, srcH));
            x += piece;
        }
        p->drawImage(QRect(end, lamp.top(), right.width, h), *m_pTitleSkin, QRect(right.x, right.y, right.width, srcH));
        return;
    }
    if (m_pTitleBitmap) {
        if (state == 0 || state == 1) {
            // Inclusive corners of the fixed slices, per state.
            static const int kSlices[2][3][4] = {
                {{1, 1, 12, 20}, {15, 1, 23, 20}, {26, 1, 37, 20}},
                {{1, 23, 12, 42}, {15, 23, 23, 42}, {26, 23, 37, 42}},
            };
            const auto& s = kSlices[state];
            // The bitmap strip reaches two pixels past the lamp on both sides. A lamp 196 wide
            // gives 200; the two 12-pixel ends leave 176, filled by 19 pieces of 9 and one of 5.
            const QRect area = lamp.adjusted(-2, 0, 2, 0);
            auto src = [](const int* c) { return QRect(c[0], c[1], c[2] - c[0] + 1, c[3] - c[1] + 1); };
            const QRect l = src(s[0]), m = src(s[1]), r = src(s[2]);
            int x = area.left();
            p->drawImage(QPoint(x, area.top()), *m_pTitleBitmap, l);
            x += l.width();
            const int end = area.right() + 1 - r.width();
            while (x < end) {
                const int piece = std::min(m.width(), end - x);
                p->drawImage(QPoint(x, area.top()), *m_pTitleBitmap, QRect(m.x(), m.y(), piece, m.height()));
                x += piece;
            }
            p->drawImage(QPoint(end, area.top()), *m_pTitleBitmap, r);
        } else {
            p->fillRect(lamp, ColorFromRef(g_style.crLampOff));
        }
        return;
    }
    const COLORREF c = state == 1 ? g_style.crLampOn : g_style.crLampOff;
    // If the lamp colour equals the background nothing is drawn, so the fill already there,
    // possibly the skin gradient, stays visible.
    if (c != g_style.crBackground) p->fillRect(lamp, ColorFromRef(c));
}

// The bound member's name replaces the usual title only in picture mode, and only if
// SelectBoundMember succeeds. The colour is returned along with the text because the two cases
// differ in both.
std::string CVideoStatic::TitleText(uint32_t* argb) {
    std::string bound;
    if (m_byDisplayMode == MODE_PICTURE && m_pSeat && m_pSeat->HasBoundView() && m_pSeat->SelectBoundMember(&bound)) {
        *argb = RefToArgb(m_crMediaTitle);
        return bound;
    }
    *argb = RefToArgb(m_crTitle);
    return ComposeVideoStaticTitle(GetMemberName(), SeatMember(), GetTitleExtra());
}

void CVideoStatic::DrawTitleText(QPainter* p, const std::string& text, uint32_t argb) {
    // These three values record what is on screen. paintEvent compares them to decide whether it
    // may paint the video area alone.
    m_strPaintedTitle = text;
    m_bPaintedNameClickable = m_bNameClickable;
    m_bPaintedCaption = m_bHasCaption;
    // With no name to point at, the click area and the tooltip area must go too, or the old ones
    // would stay active.
    if (text.empty()) {
        m_rcNameHot = VSRect();
        m_tools[8].rect = QRect();
        return;
    }
    const QString qtext = QString::fromStdString(text);
    const QFont font = PanelFont();
    p->setFont(font);
    p->setPen(Argb(argb));
    const QRect area = m_rcTitle.ToQRect().adjusted(1, 1, -1, -1);
    p->drawText(area, Qt::AlignHCenter | Qt::AlignVCenter, qtext);
    if (m_bNameClickable) {
        const QSize sz = QFontMetrics(font).size(Qt::TextSingleLine, qtext);
        // The click area is the measured text centred in the title: a title from 1 to 199 and a
        // text 60 wide give dx = 69 and an area from 70 to 130. For a text wider than the title dx
        // is negative and the area reaches past both edges.
        const int dx = (m_rcTitle.Width() - sz.width()) / 2;
        const int dy = (m_rcTitle.Height() - sz.height()) / 2;
        m_rcNameHot = {m_rcTitle.left + dx, m_rcTitle.top + dy, m_rcTitle.right - dx, m_rcTitle.bottom - dy};
    } else {
        m_rcNameHot = VSRect();
    }
    if (m_bHasCaption) m_tools[8].rect = m_rcNameHot.ToQRect();
}

// Tooltips ----------------------------------------------------------------------

void CVideoStatic::EnsureTools() {
    // Runs once, at the first show or paint. Set up the lamp, the caption and the buttons before
    // that, because only those present now get their starting text or tip request here.
    if (m_bToolsAdded) return;
    m_bToolsAdded = true;
    if (m_byLampSlot != 255) {
        m_tools[kLampKind] = {m_rcLamp.ToQRect(), QStringLiteral("灯状态")};
        krgui::PostMessage(GetSafeHwnd(), WM_VIDEO_STATIC_BUTTON_TIP, m_byLampSlot, 0);
    }
    if (m_bHasCaption) m_tools[8] = {m_rcVideo.ToQRect(), QStringLiteral("点击查看详情")};
    for (int i = 0; i < kMaxButtons; ++i) {
        if (!m_byFlags[i] || m_byKind[i] == kLampKind) continue;
        m_tools[m_byKind[i]].rect = QRect();
        krgui::PostMessage(GetSafeHwnd(), WM_VIDEO_STATIC_BUTTON_TIP, static_cast<WPARAM>(i), 0);
    }
}

QString CVideoStatic::ToolTipAt(const QPoint& pt) const {
    // The buttons lie over the video and the lamp under it; the name last.
    for (const auto& [id, tool] : m_tools) {
        if (id == 8 || id == kLampKind) continue;
        if (!tool.rect.isEmpty() && tool.rect.contains(pt)) return tool.text;
    }
    for (int id : {kLampKind, 8}) {
        auto it = m_tools.find(id);
        if (it != m_tools.end() && !it->second.rect.isEmpty() && it->second.rect.contains(pt)) return it->second.text;
    }
    return QString();
}

bool CVideoStatic::event(QEvent* e) {
    // The hit test uses widget coordinates, the display global ones. Where no tool answers, a tip
    // still showing is hidden.
    if (e->type() == QEvent::ToolTip) {
        auto* he = static_cast<QHelpEvent*>(e);
        const QString text = ToolTipAt(he->pos());
        if (text.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(he->globalPos(), text, this);
        return true;
    }
    return QWidget::event(e);
}

// Mouse ------------------------------------------------------------------------------

HWND CVideoStatic::ParentHwnd() const {
    // Yields 0 if the parent widget is not a krgui window; the mouse handlers then skip the
    // notification.
    auto* wnd = dynamic_cast<krgui::KRWndBase*>(parentWidget());
    return wnd ? wnd->GetSafeHwnd() : 0;
}

void CVideoStatic::mouseMoveEvent(QMouseEvent* e) {
    if (const HWND parent = ParentHwnd()) krgui::SendMessage(parent, WM_VIDEO_STATIC_MOUSEMOVE, 0, 0);
    m_bMouseIn = true;
    const QPoint pt = e->position().toPoint();
    m_bOverPicture = m_rcVideo.Contains(pt.x(), pt.y());
    // The hand cursor is more than decoration: mouseReleaseEvent uses m_bHandCursor to decide
    // whether a click goes to the picture and the name or to the buttons.
    const bool hot = (m_bPictureClickable && m_bOverPicture) || m_rcNameHot.Contains(pt.x(), pt.y());
    if (hot && !m_bHandCursor) {
        m_bHandCursor = true;
        setCursor(Qt::PointingHandCursor);
    } else if (!hot && m_bHandCursor) {
        m_bHandCursor = false;
        unsetCursor();
    }
    // The hover row is part of the composed content, so the content has to be composed again as
    // the pointer moves. In video mode the null frame leads to the cheap strip restore in
    // DrawFrame.
    if (SeatMemberActive()) {
        if (m_byDisplayMode == MODE_PICTURE)
            PostRefresh();
        else if (m_byDisplayMode == MODE_VIDEO)
            PostFrame(nullptr);
    }
    QWidget::mouseMoveEvent(e);
}

void CVideoStatic::leaveEvent(QEvent* e) {
    // Cleared before the redraw is requested, so that the redraw leaves out the hover bar and its
    // buttons.
    m_bMouseIn = false;
    m_bOverPicture = false;
    if (const HWND parent = ParentHwnd()) krgui::SendMessage(parent, WM_VIDEO_STATIC_MOUSELEAVE, 0, 0);
    if (SeatMemberActive()) {
        if (m_byDisplayMode == MODE_PICTURE)
            PostRefresh();
        else if (m_byDisplayMode == MODE_VIDEO)
            PostFrame(nullptr);
    }
    QWidget::leaveEvent(e);
}

void CVideoStatic::ToggleSlot(int slot) {
    const int kind = m_byKind[slot];
    // The permission is asked with the old value, then the value is flipped, then the callback is
    // told. The callback can therefore already read the new state from the panel, and the tip is
    // requested last so that its text matches.
    if (!CanToggleButton(this, kind, m_byValue[slot])) return;
    m_byValue[slot] = m_byValue[slot] ? 0 : 1;
    OnButtonToggled(this, kind, m_byValue[slot]);
    krgui::PostMessage(GetSafeHwnd(), WM_VIDEO_STATIC_BUTTON_TIP, static_cast<WPARAM>(slot), 0);
}

void CVideoStatic::mouseReleaseEvent(QMouseEvent* e) {
    if (e->button() != Qt::LeftButton) {
        QWidget::mouseReleaseEvent(e);
        return;
    }
    const QPoint pt = e->position().toPoint();
    // A click takes one of three ways: under the hand cursor it goes to the picture, the name or
    // the panel; outside the lamp it can hit a button; on the lamp it toggles, but only while the
    // lamp is lit.
    if (m_bHandCursor) {
        if (m_bPictureClickable && m_rcVideo.Contains(pt.x(), pt.y()))
            OnPictureClicked(this, pt);
        else if (m_rcNameHot.Contains(pt.x(), pt.y()))
            OnNameClicked(this, pt);
        else if (m_bPanelClickable)
            OnPanelClicked(this, pt);
    } else if (m_byLampSlot == 255 || !m_rcLamp.Contains(pt.x(), pt.y())) {
        const bool strip = m_byDisplayMode == MODE_VIDEO ||
                           (m_byDisplayMode == MODE_PICTURE && m_bMouseIn && m_bOverPicture);
        // Buttons respond in a band along the top of the video: with m_rcVideo.top at 3 that is y
        // from 4 to 20, both included. Horizontally the recorded position and the 16 pixels after
        // it count.
        if (strip && pt.y() >= m_rcVideo.top + 1 && pt.y() <= m_rcVideo.top + 17) {
            for (int i = 0; i < kMaxButtons; ++i) {
                if (!m_byFlags[i] || !m_wButtonX[i] || !(m_byFlags[i] & BTN_TOGGLE)) continue;
                if (pt.x() < m_wButtonX[i] || pt.x() > m_wButtonX[i] + 16) continue;
                ToggleSlot(i);
                break;
            }
        }
    } else if (ButtonState(m_byLampSlot) == 1) {
        ToggleSlot(m_byLampSlot);
    }
    QWidget::mouseReleaseEvent(e);
}

void CVideoStatic::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) {
        // The panel and the seat travel as raw pointers in posted messages, so both must still
        // exist when the receiver handles them.
        if (const HWND parent = ParentHwnd())
            krgui::PostMessage(parent, WM_VIDEO_STATIC_DBCLICK, reinterpret_cast<WPARAM>(this), 0);
        PostMsgWndMessage(WM_VIDEO_STATIC_ACTIVATE, reinterpret_cast<WPARAM>(this), reinterpret_cast<LPARAM>(m_pSeat));
    }
    QWidget::mouseDoubleClickEvent(e);
}

int CVideoStatic::CanToggleButton(CVideoStatic* panel, int kind, int value) {
    (void)value;
    // Without a callback every toggle is allowed.
    return m_pfnCanToggle ? m_pfnCanToggle(kind, panel) : 1;
}

void CVideoStatic::OnButtonToggled(CVideoStatic* panel, int kind, int newValue) {
    (void)newValue;
    if (m_pfnToggled) m_pfnToggled(kind, panel);
}

void CVideoStatic::OnNameClicked(CVideoStatic* panel, const QPoint&) {
    PostMainWndMessage(WM_VIDEO_STATIC_NAME_CLICK, reinterpret_cast<WPARAM>(panel),
                       reinterpret_cast<LPARAM>(m_pSeat));
}

void CVideoStatic::OnPanelClicked(CVideoStatic* panel, const QPoint&) {
    PostMainWndMessage(WM_VIDEO_STATIC_CLICK, reinterpret_cast<WPARAM>(panel), reinterpret_cast<LPARAM>(m_pSeat));
}

void CVideoStatic::OnPictureClicked(CVideoStatic* panel, const QPoint&) {
    PostMainWndMessage(WM_VIDEO_STATIC_PICTURE_CLICK, reinterpret_cast<WPARAM>(panel),
                       reinterpret_cast<LPARAM>(m_pSeat));
}

// Timers and animation -------------------------------------------------------------

void CVideoStatic::OnTimer(unsigned id) {
    // Flips the phase for all blinking buttons; the change shows when they are next drawn.
    if (id == kTimerBlink) {
        m_bBlinkOn = !m_bBlinkOn;
    } else if (id == kTimerGifFrame) {
        // Killed before drawing, because DrawGifFrame sets the timer for the next frame; the other
        // order could cancel it.
        KillTimer(kTimerGifFrame);
        DrawGifFrame();
    } else if (id == kTimerGifEnd) {
        KillTimer(kTimerGifEnd);
        EndGif();
    }
}

// Decodes the whole animation in advance and changes the panel only if at least one frame was
// read. On failure it returns false and whatever was showing or playing goes on.
bool CVideoStatic::PlayGif(const char* path, int seconds) {
    if (!path) return false;
    QImageReader reader(QString::fromUtf8(path));
    std::vector<QImage> frames;
    std::vector<int> delays;
    // A small file can name a large canvas and many frames, each decoded to
    // the whole canvas: the frames kept are bounded in number and in pixels.
    int64_t pixels = 0;
    const int count = reader.imageCount();
    // An imageCount of 0 means that the reader cannot tell, so one read is tried anyway; a still
    // image then plays as a single frame.
    for (int i = 0; i < std::max(count, 1) && frames.size() < kGifMaxFrames; ++i) {
        const QSize next = reader.size();
        // The announced size is tested before decoding, so an oversized frame is never allocated.
        // The total is tested again after the read, as the announced size may be missing or
        // differ.
        if (next.isValid() && pixels + int64_t{next.width()} * next.height() > kGifMaxPixels) break;
        QImage img = reader.read();
        if (img.isNull()) break;
        pixels += int64_t{img.width()} * img.height();
        if (pixels > kGifMaxPixels) break;
        frames.push_back(std::move(img));
        delays.push_back(std::max(reader.nextImageDelay(), 0));
    }
    if (frames.empty()) return false;
    KillTimer(kTimerGifFrame);
    KillTimer(kTimerGifEnd);
    // Starting a GIF while another plays must keep the mode saved first; saving MODE_ANIMATION
    // would leave EndGif nothing to return to.
    if (m_byDisplayMode != MODE_ANIMATION) m_byGifSavedMode = m_byDisplayMode;
    m_gifFrames = std::move(frames);
    m_gifDelays = std::move(delays);
    m_byDisplayMode = MODE_ANIMATION;
    m_dwFrameUid = 0;
    m_nGifRemainMs = seconds * 1000;
    m_nGifFrame = 0;
    DrawGifFrame();
    return true;
}

// Shows one frame and schedules the next step, so the frames run through once without looping.
// With three frames of 100 ms and 2 seconds, the first two leave 1800 ms, for which the last frame
// stays.
void CVideoStatic::DrawGifFrame() {
    if (m_nGifFrame >= m_gifFrames.size()) return;
    const int w = std::max(m_rcVideo.Width(), 1), h = std::max(m_rcVideo.Height(), 1);
    QImage img(w, h, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(img.rect(), m_gifFrames[m_nGifFrame]);
    p.end();
    ShowContent(std::move(img));
    const int delay = m_gifDelays[m_nGifFrame];
    ++m_nGifFrame;
    if (m_nGifFrame < m_gifFrames.size()) {
        m_nGifRemainMs -= delay;
        // A delay of 0 is raised to 1 ms. It is still counted as 0 in the remaining time.
        SetTimer(kTimerGifFrame, std::max(delay, 1));
    } else {
        // The last frame stays for the rest of the play time.
        SetTimer(kTimerGifEnd, m_nGifRemainMs > 0 ? m_nGifRemainMs : 1000);
    }
}

void CVideoStatic::EndGif() {
    m_gifFrames.clear();
    m_gifDelays.clear();
    m_nGifFrame = 0;
    uint8_t mode = m_byGifSavedMode;
    // The member may have left during the animation, and video mode without a member would have
    // nothing to show.
    if (mode == MODE_VIDEO && !SeatMember()) mode = MODE_PICTURE;
    m_byDisplayMode = mode;
    // Makes the coming paint request content for the restored mode; otherwise the last GIF image
    // could stay on screen.
    m_bContentFresh = false;
    update();
}

