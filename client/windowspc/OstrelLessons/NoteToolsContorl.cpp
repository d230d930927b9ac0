/*
 * Turns clicks on a sliding toolbar and its three drop-down panels into WM_NOTE_ messages for one
 * notice window. A button's WM_COMMAND reaches the WindowProc() of the toolbar or panel that holds
 * it; the toolbar goes on through OnCommand(), SelectToolButton() and SelectTool(). Create() must
 * run before SetNoticeWndHandle(), because the panels keep their own copy of the handle, and
 * without a handle messages are logged and dropped. Buttons look transparent by carrying a cut of
 * the background behind them, so the cuts are renewed after changes of layout, size or image. The
 * picture panel also listens for Win+Q and runs the screen shot.
 */
#include "NoteToolsContorl.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QResizeEvent>
#include <xcb/xcb.h>

#include "KRDlgItem.h"
#include "KREvent.h"
#include "KRFileDialog.h"
#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRSkin.h"
#include "KRWndMessages.h"
#include "KRX11HotKey.h"
#include "NoteRect.h"
#include "NoteScreenShot.h"
#include "NoteStaticButton.h"

namespace {

constexpr const char* kMod = "CNoteToolsContorl";
constexpr unsigned kToolStyle = 0x5400010F;
constexpr unsigned kPanelStyle = 0x5000010F;
constexpr unsigned kToolFlags = 6;
constexpr unsigned kPanelFlags = 2;
constexpr int kTool = 44;
// The modifier bit and key symbol of Win+Q. The symbol is turned into a key code at run time,
// since codes depend on the keyboard.
constexpr uint16_t kMod4 = 0x0040;
constexpr uint32_t kKeysymQ = 0x71;

// The panel that holds Win+Q: one per program, so that one press takes one
// shot (a second toolbar works without the key).
CNotePicturePanel* g_hotKeyOwner = nullptr;

// Null when there is no GUI application or Qt does not run on X11; GrabHotKey() then leaves the
// panel without its key.
xcb_connection_t* X11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// A button's eight state pictures cut from the skin; the button copies them.
void SetCuts(CNoteStaticButton* b, const int cuts[8][2], int w, int h) {
    std::unique_ptr<QImage> pics[8];
    const QImage* faces[8] = {};
    for (int i = 0; i < 8; ++i) {
        // A negative x marks a state without a picture: its entry in faces stays null. The picture
        // panel uses this for five of its eight states.
        if (cuts[i][0] < 0) continue;
        pics[i].reset(CutSkinPicture(g_pBitmapWidget, cuts[i][0], cuts[i][1], w, h));
        faces[i] = pics[i].get();
    }
    b->SetStateImages(faces);
}

}  // namespace

// The order matters: CNoteColorPanel pairs entry i with its own kX[i]. The id is the button's
// command id, and the colour goes out as 0xRRGGBB in the wParam of WM_NOTE_PEN_COLOR.
const NoteColorChoice kNoteColorChoices[10] = {
    {8224, "白", 0xFFFFFF},   {8225, "橙", 0xFF6600}, {8226, "紫", 0xFF00FF},   {8227, "红", 0xFF0000},
    {8228, "黄", 0xFFFF00},   {8229, "浅绿", 0x99FF00}, {8230, "绿", 0x00FF00}, {8231, "浅蓝", 0x00FFFF},
    {8232, "蓝", 0x0000FF},   {8233, "灰", 0x999999},
};

// ---- drop-down panels -------------------------------------------------------

CNoteToolPopupPanel::CNoteToolPopupPanel(QWidget* parent, const QString& title) : KRWnd<QWidget>(parent) {
    setWindowTitle(title);
    setAttribute(Qt::WA_NoSystemBackground);
    m_back = QImage(kWidth, kHeight, QImage::Format_ARGB32);
    m_back.fill(QColor::fromRgba(kFrame));
    {
        QPainter p(&m_back);
        // The whole image already has the frame colour, so filling the rectangle shrunk by
        // kFrameWidth leaves a border of that width on each side.
        p.fillRect(QRect(0, 0, kWidth, kHeight).adjusted(kFrameWidth, kFrameWidth, -kFrameWidth, -kFrameWidth),
                   QColor::fromRgba(kFill));
    }
    resize(kWidth, kHeight);
    hide();
}

CNoteToolPopupPanel::~CNoteToolPopupPanel() = default;

CNoteStaticButton* CNoteToolPopupPanel::Button(int id) const {
    for (CNoteStaticButton* b : m_buttons)
        if (krgui::GetDlgCtrlID(b) == id) return b;
    return nullptr;
}

CNoteStaticButton* CNoteToolPopupPanel::AddButton(int id, const char* title, const QRect& place, unsigned flags,
                                                  const int cuts[8][2], int w, int h) {
    auto* b = new CNoteStaticButton;
    b->Create(QString::fromUtf8(title), kPanelStyle, flags, place, this, id);
    SetCuts(b, cuts, w, h);
    // The list is what Button(), resizeEvent() and the subclasses' loops over check marks and
    // hover states go through; a button left out would miss its background.
    m_buttons.push_back(b);
    return b;
}

// The toolbar's rectangle can be used as it is because Create() gives the panels the same parent
// as the toolbar. With the toolbar's top at 500, the panel covers the kHeight rows that end just
// above 496.
void CNoteToolPopupPanel::PlaceAbove(const QRect& toolbar) {
    setGeometry(toolbar.left(), toolbar.top() - 4 - kHeight, kWidth, kHeight);
}

bool CNoteToolPopupPanel::Send(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!m_hNotice) {
        KRLOG(kMod, 6, "%s: no notice window, message 0x%04X dropped\n", qPrintable(windowTitle()), message);
        return false;
    }
    krgui::SendMessage(m_hNotice, message, wParam, lParam);
    return true;
}

void CNoteToolPopupPanel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The image is stretched to the widget here, while resizeEvent() cuts it unscaled. The two
    // match as long as the panel stays kWidth by kHeight, the size PlaceAbove() sets again each
    // time.
    p.drawImage(rect(), m_back);
}

void CNoteToolPopupPanel::resizeEvent(QResizeEvent*) {
    // The buttons look transparent: each stands on its part of the panel.
    for (CNoteStaticButton* b : m_buttons) {
        const QImage part = m_back.copy(b->geometry());
        b->SetBackImage(&part);
    }
}

CNoteColorPanel::CNoteColorPanel(QWidget* parent) : CNoteToolPopupPanel(parent, QStringLiteral("颜色选择器")) {
    // Skin columns in the order of kNoteColorChoices; the last entry, 181, lies left of the first.
    // The buttons themselves stand 40 pixels apart, from x 20 to x 380.
    static const int kX[10] = {218, 255, 292, 329, 366, 403, 440, 477, 515, 181};
    for (int i = 0; i < 10; ++i) {
        const int x = kX[i];
        // The first four states are unchecked and the last four checked, so the row at 270 marks
        // the chosen colour and hover or press changes nothing.
        const int cuts[8][2] = {{x, 223}, {x, 223}, {x, 223}, {x, 223}, {x, 270}, {x, 270}, {x, 270}, {x, 270}};
        AddButton(kNoteColorChoices[i].id, kNoteColorChoices[i].title, QRect(20 + 40 * i, 5, 36, 36), kPanelFlags,
                  cuts, 36, 36);
    }
    // Called by hand since Qt holds back the resize event of a hidden widget until it is shown,
    // and the base constructor sized the panel before it had buttons. The argument is not read, so
    // null will do.
    resizeEvent(nullptr);
}

LRESULT CNoteColorPanel::WindowProc(UINT message, WPARAM wParam, LPARAM) {
    if (message != WM_COMMAND) return 0;
    const int id = static_cast<int>(wParam & 0xFFFF);
    for (const NoteColorChoice& c : kNoteColorChoices) {
        if (c.id != id) continue;
        Send(WM_NOTE_PEN_COLOR, c.rgb, 0);
        // Clearing all marks before setting one leaves a single colour checked. An id outside the
        // table never gets here, so it keeps the old mark and returns 0.
        for (CNoteStaticButton* b : m_buttons) b->SetCheck(0);
        if (CNoteStaticButton* b = Button(id)) b->SetCheck(1);
        return 1;
    }
    return 0;
}

CNoteShapePanel::CNoteShapePanel(QWidget* parent) : CNoteToolPopupPanel(parent, QStringLiteral("图形形状选择器")) {
    static const char* const kTitles[6] = {"直线", "虚线", "箭头", "圆形", "矩形", "备注"};
    static const int kPlaceX[6] = {30, 93, 151, 209, 267, 325};
    for (int i = 0; i < 6; ++i) {
        const int x = 213 + 44 * i;
        // Columns run from 213 to 433 in steps of 44. The row at 349 serves hover, pressed and the
        // checked states; normal and both disabled states use the row at 306.
        const int cuts[8][2] = {{x, 306}, {x, 349}, {x, 349}, {x, 306}, {x, 349}, {x, 349}, {x, 349}, {x, 306}};
        AddButton(8272 + i, kTitles[i], QRect(kPlaceX[i], 0, 43, 43), kPanelFlags, cuts, 43, 43);
    }
    resizeEvent(nullptr);
}

LRESULT CNoteShapePanel::WindowProc(UINT message, WPARAM wParam, LPARAM) {
    if (message != WM_COMMAND) return 0;
    const int id = static_cast<int>(wParam & 0xFFFF);
    if (id < 8272 || id > 8277) return 0;
    // Shape types count from 1: id 8274, the third button, is sent as 3. The range test above
    // keeps the value within 1 to 6.
    Send(WM_NOTE_GRAPH_TYPE, static_cast<WPARAM>(id - 8272 + 1), 0);
    for (CNoteStaticButton* b : m_buttons) b->SetCheck(0);
    if (parentWidget()) parentWidget()->update(geometry());
    if (CNoteStaticButton* b = Button(id)) b->SetCheck(1);
    return 1;
}

CNotePicturePanel::CNotePicturePanel(QWidget* parent)
    : CNoteToolPopupPanel(parent, QStringLiteral("插图选择器")), m_cursor([] { return QCursor::pos(); }) {
    static const int kX[2] = {477, 521};
    static const char* const kTitles[2] = {"截屏", "来自文件"};
    for (int i = 0; i < 2; ++i) {
        const int x = kX[i];
        // Just normal, hover and pressed have pictures. These two buttons start an action, and the
        // panel never checks them.
        const int cuts[8][2] = {{x, 306}, {x, 349}, {x, 349}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}};
        AddButton(kShotButton + i, kTitles[i], QRect(97 + 63 * i, 0, 43, 43), kPanelFlags, cuts, 43, 43);
    }
    resizeEvent(nullptr);
    GrabHotKey();
}

CNotePicturePanel::~CNotePicturePanel() {
    KillTimer(kShotTimer);
    // Gives up the grab and clears g_hotKeyOwner, so that a toolbar created later can take Win+Q.
    ReleaseHotKey();
}

void CNotePicturePanel::GrabHotKey() {
    xcb_connection_t* c = X11Connection();
    if (!c) {
        KRLOG(kMod, 0, "no X11 connection: Win+Q is not available\n");
        return;
    }
    if (g_hotKeyOwner) {
        KRLOG(kMod, 0, "Win+Q belongs to another toolbar of this program\n");
        return;
    }
    const uint8_t code = krx11::KeycodeOfKeysym(c, kKeysymQ);
    // Key code 0 means that no key gives this symbol; it counts as a failed grab without asking
    // the X server.
    switch (code ? krx11::GrabHotKey(c, kMod4, code) : krx11::GrabResult::kFailed) {
        case krx11::GrabResult::kGrabbed:
            // A nonzero code is also the sign that this panel holds the grab; nativeEventFilter()
            // and ReleaseHotKey() both test it, so it is set in this case alone.
            m_hotKeyCode = code;
            g_hotKeyOwner = this;
            QCoreApplication::instance()->installNativeEventFilter(this);
            return;
        case krx11::GrabResult::kHeldByOther:
            KRLOG(kMod, 6, "Win+Q is held by another program: the screen shot has no hot key\n");
            return;
        case krx11::GrabResult::kFailed:
            KRLOG(kMod, 6, "Win+Q cannot be grabbed (key code %u): the screen shot has no hot key\n", code);
            return;
    }
}

void CNotePicturePanel::ReleaseHotKey() {
    // A panel that never got the key stops here; otherwise it would ungrab the key that another
    // toolbar's panel holds.
    if (!m_hotKeyCode) return;
    // The application object may already be gone when a panel is destroyed late.
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
    krx11::UngrabHotKey(X11Connection(), kMod4, m_hotKeyCode);
    m_hotKeyCode = 0;
    if (g_hotKeyOwner == this) g_hotKeyOwner = nullptr;
}

bool CNotePicturePanel::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!m_hotKeyCode || eventType != "xcb_generic_event_t") return false;
    auto* ev = static_cast<xcb_generic_event_t*>(message);
    // The top bit of response_type only tells that an event came through SendEvent. The mask drops
    // it, so 0x82 and 2 both read as a key press.
    if ((ev->response_type & 0x7F) != XCB_KEY_PRESS) return false;
    auto* key = reinterpret_cast<xcb_key_press_event_t*>(ev);
    if (!krx11::IsHotKeyPress(key->detail, key->state, kMod4, m_hotKeyCode)) return false;
    StartShot();
    // True ends the handling of this key press, so Qt does not pass it to a widget as well.
    return true;
}

void CNotePicturePanel::StartShot() {
    // The hot key can still arrive while the shot dialog runs its own loop; this keeps it from
    // starting a second shot.
    if (m_bShooting) return;
    Send(WM_NOTE_CHANGE_LAYOUT, 1, 0);
    // The strip gets out of the way before the screen is captured.
    SetTimer(kShotTimer, kShotDelayMs);
}

void CNotePicturePanel::OnTimer(unsigned id) {
    if (id != kShotTimer) return;
    // Stopped before the shot: TakeShot() stays in a modal dialog, during which a running timer
    // would fire again.
    KillTimer(kShotTimer);
    TakeShot();
}

void CNotePicturePanel::TakeShot() {
    if (m_bShooting) return;
    m_bShooting = true;
    QWidget* main = dynamic_cast<QWidget*>(krgui::FromHandle(g_hMainWnd.load()));
    std::unique_ptr<QImage> picture;
    {
        // The inner scope destroys the dialog before the flag is cleared and the picture is sent.
        // The result image is taken over by the unique_ptr; after a cancel that stays null and
        // nothing is sent.
        CNoteScreenShot dlg;
        dlg.SetShotMode(CNoteScreenShot::kShotMode);
        dlg.SetNoticeWndHandle(main, 1);
        if (dlg.DoModal()) picture.reset(dlg.GetResultImage());
    }
    m_bShooting = false;
    // The receiver copies the picture; it is ours to delete after the send.
    if (picture) Send(WM_NOTE_INSERT_BITMAP, reinterpret_cast<WPARAM>(picture.get()), 0);
}

void CNotePicturePanel::ChooseFiles() {
    CKRFileDialog dlg(true, nullptr, nullptr, 0,
                      "图片文件|(*.gif;*.ico;*.icon;*.cur;*.jpg;*.jpeg;*.jpe;*.png;*.bmp)||");
    dlg.setWindowTitle(QStringLiteral("图片文件可以直接拖放到黑板区域！"));
    if (dlg.DoModal() == 1) {
        for (const KRFileDialogItem& item : dlg.Items()) {
            const std::string path = item.strFullPath;
            // One message per chosen file. The pointer is good for this send only, because path
            // dies at the end of the loop turn; a receiver that needs the name later must copy it.
            Send(WM_NOTE_INSERT_FILE, reinterpret_cast<WPARAM>(path.c_str()), 0);
        }
    }
    // Sent after a cancel too, so the layout changes whether or not files were chosen.
    Send(WM_NOTE_CHANGE_LAYOUT, 1, 0);
}

LRESULT CNotePicturePanel::WindowProc(UINT message, WPARAM wParam, LPARAM) {
    if (message == WM_NOTE_BUTTON_HOVER) {
        // Only the button under the cursor keeps its hover look.
        const QPoint at = m_cursor ? m_cursor() : QCursor::pos();
        for (CNoteStaticButton* b : m_buttons)
            if (b->GetState() != CNoteStaticButton::kNormal && !b->rect().contains(b->mapFromGlobal(at)))
                b->OnMouseLeave();
        return 1;
    }
    if (message != WM_COMMAND) return 0;
    switch (static_cast<int>(wParam & 0xFFFF)) {
        case kShotButton:
            StartShot();
            return 1;
        case kFileButton:
            ChooseFiles();
            return 1;
        default:
            return 0;
    }
}

// ---- the toolbar ------------------------------------------------------------

CNoteToolsContorl::CNoteToolsContorl(QWidget* parent)
    : CNoteSlidePanel(parent), m_cursor([] { return QCursor::pos(); }) {}

CNoteToolsContorl::~CNoteToolsContorl() {
    // The panels live on the parent; they go with the toolbar (the picture
    // panel's hot key with them).
    delete m_colorPanel.data();
    // The guarded pointers read null if the parent has already deleted its children, which makes
    // these deletes harmless; the raw m_pShapePanel and its like would still hold the old address.
    delete m_shapePanel.data();
    delete m_picturePanel.data();
}

bool CNoteToolsContorl::Create(const QString& text, unsigned style, const RECT& rcHidden, const RECT& rcShown,
                               const RECT& rcTab, QWidget* parent, int id) {
    CNoteSlidePanel::Create(text, style, rcHidden, rcShown, rcTab, parent, id);
    auto make = [this](int bid, const char* title, unsigned flags) {
        auto* b = new CNoteStaticButton;
        // The button gets no place yet; the layout functions set it. The move button waits for the
        // office layout, as the blackboard layout hides it.
        b->Create(QString::fromUtf8(title), kToolStyle, flags, QRect(), this, bid);
        return b;
    };
    m_pMoveButton = make(kMove, "移动", kToolFlags);
    m_pChilkButton = make(kChalk, "粉笔", kToolFlags);
    m_pEraserButton = make(kEraser, "黑板擦", kToolFlags);
    m_pClearButton = make(kClear, "清屏", kToolFlags);
    m_pTextAButton = make(kText, "创建键盘输入", kToolFlags);
    m_pPresButton = make(kPressure, "压感开启", kPanelFlags);
    m_pGraphButton = make(kShape, "形状", kToolFlags);
    m_pColorButton = make(kColor, "颜色选择", kToolFlags);
    m_pIllustationButton = make(kPicture, "插入图形", kToolFlags);
    m_pMenuButton = make(kMenu, "菜单", kToolFlags);

    // The panels are children of the toolbar's parent because they stand above the toolbar: as its
    // own children they would be clipped to its strip.
    m_pColorPanel = new CNoteColorPanel(parent);
    m_pShapePanel = new CNoteShapePanel(parent);
    m_pPicturePanel = new CNotePicturePanel(parent);
    m_colorPanel = m_pColorPanel;
    m_shapePanel = m_pShapePanel;
    m_picturePanel = m_pPicturePanel;

    // Needs all the buttons made above, since HasAllTools() would otherwise refuse the layout.
    ChangeToolsStaticToBlackBroad();

    // Tool rows: normal, hover, pressed, disabled; checked: pressed, pressed,
    // normal, disabled (a selected tool looks pressed).
    struct Row {
        CNoteStaticButton* button;
        int y;
        int hoverX;
    };
    const Row rows[] = {{m_pColorButton, 83, 44},  {m_pGraphButton, 128, 44},      {m_pChilkButton, 172, 44},
                        {m_pEraserButton, 216, 44}, {m_pTextAButton, 260, 44},      {m_pClearButton, 304, 44},
                        {m_pIllustationButton, 347, 45}, {m_pMoveButton, 544, 44}};
    for (const Row& r : rows) {
        // For the chalk row, y 172, this gives x 0 normal, 44 hover, 89 pressed and 133 disabled.
        // Once checked, the button shows 89, and pressing it shows 0.
        const int cuts[8][2] = {{0, r.y},  {r.hoverX, r.y}, {89, r.y}, {133, r.y},
                                {89, r.y}, {89, r.y},       {0, r.y},  {133, r.y}};
        SetCuts(r.button, cuts, kTool, kTool);
    }
    // The picture tells the pressure state alone: y 127 when off, 105 when on, 149 when disabled.
    // Hover and press look the same as the state they start from.
    const int pressure[8][2] = {{465, 127}, {465, 127}, {465, 127}, {465, 149},
                                {465, 105}, {465, 105}, {465, 105}, {465, 149}};
    SetCuts(m_pPresButton, pressure, 94, 22);
    const int menu[8][2] = {{0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}, {0, 3}};
    SetCuts(m_pMenuButton, menu, 45, 39);
    m_pMenuBack.reset(CutSkinPicture(g_pBitmapWidget, 0, 3, 45, 35));
    GiveButtonsBackground();
    return true;
}

CNoteStaticButton* CNoteToolsContorl::Button(int id) const {
    for (CNoteStaticButton* b : {m_pMoveButton, m_pChilkButton, m_pEraserButton, m_pClearButton, m_pTextAButton,
                                 m_pPresButton, m_pGraphButton, m_pColorButton, m_pIllustationButton, m_pMenuButton})
        if (b && krgui::GetDlgCtrlID(b) == id) return b;
    return nullptr;
}

// Deletes the button and clears its member, which the null tests in this class rely on. Both
// layouts work without the move or menu button; without one of the other eight, HasAllTools()
// makes them return early.
void CNoteToolsContorl::ForgetButton(int id) {
    for (CNoteStaticButton** b : {&m_pMoveButton, &m_pChilkButton, &m_pEraserButton, &m_pClearButton, &m_pTextAButton,
                                  &m_pPresButton, &m_pGraphButton, &m_pColorButton, &m_pIllustationButton,
                                  &m_pMenuButton})
        if (*b && krgui::GetDlgCtrlID(*b) == id) {
            delete *b;
            *b = nullptr;
        }
}

void CNoteToolsContorl::SetNoticeWndHandle(HWND wnd) {
    m_hNotice = wnd;
    if (ColorPanel()) m_pColorPanel->SetNoticeWnd(wnd);
    if (ShapePanel()) m_pShapePanel->SetNoticeWnd(wnd);
    if (PicturePanel()) m_pPicturePanel->SetNoticeWnd(wnd);
}

void CNoteToolsContorl::SetCursorSource(NoteCursorSource source) {
    // Copied here first and moved into the panel afterwards; the other order would leave the
    // toolbar with an emptied source.
    m_cursor = source;
    if (PicturePanel()) m_pPicturePanel->SetCursorSource(std::move(source));
}

bool CNoteToolsContorl::Send(UINT message, WPARAM wParam, LPARAM lParam) {
    if (!m_hNotice) {
        KRLOG(kMod, 6, "no notice window, message 0x%04X dropped\n", message);
        return false;
    }
    krgui::SendMessage(m_hNotice, message, wParam, lParam);
    return true;
}

void CNoteToolsContorl::RepaintParent() {
    if (parentWidget()) parentWidget()->update();
}

// Sends the tool code and leaves the check marks to SelectToolButton(). The codes here are 1
// chalk, 2 eraser, 6 shape and 8 move; text (4) is sent by SelectToolButton(), clear (3) and
// pressure (5) by OnCommand().
void CNoteToolsContorl::SelectTool(int tool) {
    if (!m_hNotice) {
        KRLOG(kMod, 6, "SelectTool %d: m_hNoticeWnd is NULL\n", tool);
        return;
    }
    switch (tool) {
        case kToolChalk:
            // Chalk carries the pressure switch in lParam, so the window learns the setting again
            // each time chalk is chosen.
            Send(WM_NOTE_SELECT_TOOL, 1, m_pPresButton ? m_pPresButton->GetCheck() : 0);
            if (m_pPresButton) m_pPresButton->setEnabled(true);
            RepaintParent();
            return;
        case kToolEraser:
            Send(WM_NOTE_SELECT_TOOL, 2, 0);
            return;
        case kToolShape:
            Send(WM_NOTE_SELECT_TOOL, 6, 0);
            return;
        case kToolMove:
            Send(WM_NOTE_SELECT_TOOL, 8, 0);
            return;
        default:
            return;
    }
}

void CNoteToolsContorl::HidePanels() {
    for (CNoteToolPopupPanel* p : {static_cast<CNoteToolPopupPanel*>(ColorPanel()),
                                   static_cast<CNoteToolPopupPanel*>(ShapePanel()),
                                   static_cast<CNoteToolPopupPanel*>(PicturePanel())})
        if (p) p->hide();
}

void CNoteToolsContorl::HidePopupPanels() {
    // Hidden first because CursorStillInside() counts visible panels: an open one under the cursor
    // would keep the toolbar out.
    HidePanels();
    OnLeave();
}

void CNoteToolsContorl::ShowPanel(CNoteToolPopupPanel* panel) {
    if (!panel) return;
    // Placed anew at each showing, since the toolbar may have moved since the last one.
    panel->PlaceAbove(geometry());
    panel->raise();
    panel->show();
}

void CNoteToolsContorl::SelectToolButton(int id) {
    // These five exclude one another. Colour and pressure are not in the list, as they modify the
    // current tool instead of replacing it.
    for (CNoteStaticButton* b : {m_pMoveButton, m_pGraphButton, m_pEraserButton, m_pChilkButton, m_pTextAButton})
        if (b) b->SetCheck(0);
    HidePanels();
    // Layout 2 goes out for each button handled here, and those that open a panel follow it with
    // 3. A click on shape thus sends layout 2, layout 3 and then tool 6.
    Send(WM_NOTE_CHANGE_LAYOUT, 2, 0);
    CNoteStaticButton* clicked = Button(id);
    if (clicked) clicked->SetCheck(1);
    switch (id) {
        case kMove:
            SelectTool(kToolMove);
            return;
        case kChalk:
            SelectTool(kToolChalk);
            return;
        case kEraser:
            SelectTool(kToolEraser);
            return;
        case kText:
            Send(WM_NOTE_SELECT_TOOL, 4, 0);
            if (m_pTextAButton) m_pTextAButton->SetCheck(1);
            if (m_pEraserButton) m_pEraserButton->SetCheck(0);
            if (m_pChilkButton) m_pChilkButton->SetCheck(0);
            // Stays disabled through eraser, shape and move, until chalk is selected or the
            // blackboard layout is set again.
            if (m_pPresButton) m_pPresButton->setEnabled(false);
            RepaintParent();
            return;
        case kShape:
            HidePanels();
            if (m_pGraphButton && m_pGraphButton->GetCheck()) {
                Send(WM_NOTE_CHANGE_LAYOUT, 3, 0);
                ShowPanel(ShapePanel());
            }
            SelectTool(kToolShape);
            return;
        case kPicture:
            HidePanels();
            Send(WM_NOTE_CHANGE_LAYOUT, 3, 0);
            ShowPanel(PicturePanel());
            return;
        default:
            return;
    }
}

void CNoteToolsContorl::OnCommand(int id) {
    // Returns before a check mark is changed here, so the toolbar does not show a tool that the
    // window was never told about.
    if (!m_hNotice) {
        KRLOG(kMod, 6, "button %d: m_hNoticeWnd is NULL\n", id);
        return;
    }
    switch (id) {
        case kMove:
        case kChalk:
        case kEraser:
        case kText:
        case kShape:
        case kPicture:
            SelectToolButton(id);
            return;
        case kClear:
            HidePanels();
            Send(WM_NOTE_CHANGE_LAYOUT, 2, 0);
            Send(WM_NOTE_SELECT_TOOL, 3, 0);
            HidePanels();
            return;
        case kPressure: {
            HidePanels();
            Send(WM_NOTE_CHANGE_LAYOUT, 2, 0);
            // The new state is the opposite of the current mark: checked gives 0, unchecked or no
            // button gives 1. It is sent first and shown on the button afterwards.
            const int state = m_pPresButton && m_pPresButton->GetCheck() ? 0 : 1;
            Send(WM_NOTE_SELECT_TOOL, 5, state);
            if (m_pPresButton) m_pPresButton->SetCheck(state);
            if (ColorPanel()) m_pColorPanel->hide();
            RepaintParent();
            return;
        }
        case kColor:
            // Does not go through SelectToolButton(), so the current tool keeps its check mark
            // while a colour is picked.
            HidePanels();
            Send(WM_NOTE_CHANGE_LAYOUT, 3, 0);
            ShowPanel(ColorPanel());
            return;
        default:
            return;  // the menu does nothing
    }
}

// Lets the layout functions use these eight pointers without further tests. All the missing names
// go into one log line, joined by commas; the move and menu buttons are not covered, so callers
// test them separately.
bool CNoteToolsContorl::HasAllTools(const char* what) const {
    const std::pair<const char*, CNoteStaticButton*> tools[] = {
        {"m_pChilkButton", m_pChilkButton}, {"m_pEraserButton", m_pEraserButton},
        {"m_pClearButton", m_pClearButton}, {"m_pTextAButton", m_pTextAButton},
        {"m_pPresButton", m_pPresButton},   {"m_pGraphButton", m_pGraphButton},
        {"m_pColorButton", m_pColorButton}, {"m_pIllustationButton", m_pIllustationButton}};
    std::string missing;
    for (const auto& [name, b] : tools)
        if (!b) missing += std::string(missing.empty() ? "" : ", ") + name;
    if (missing.empty()) return true;
    KRLOG(kMod, 6, "%s: missing %s\n", what, missing.c_str());
    return false;
}

void CNoteToolsContorl::ChangeToolsStaticToBlackBroad() {
    if (!HasAllTools("ChangeToolsStaticToBlackBroad")) return;
    // Steps of 52 leave 8 pixels between buttons 44 wide. The last one ends at 432, and the
    // pressure button follows at 442.
    const int x[7] = {76, 128, 180, 232, 284, 336, 388};
    CNoteStaticButton* order[7] = {m_pColorButton, m_pIllustationButton, m_pGraphButton, m_pChilkButton,
                                   m_pEraserButton,  m_pTextAButton,       m_pClearButton};
    for (int i = 0; i < 7; ++i) {
        order[i]->setGeometry(x[i], 3, kTool, kTool);
        order[i]->show();
        order[i]->setEnabled(true);
    }
    m_pPresButton->setGeometry(442, 10, 100, 25);
    m_pPresButton->show();
    m_pPresButton->setEnabled(true);
    if (m_pMenuButton) {
        m_pMenuButton->setGeometry(6, 4, 47, 36);
        m_pMenuButton->show();
        m_pMenuButton->setEnabled(true);
    }
    if (m_pMoveButton) {
        // Unchecked as well as hidden, so a mark set by the office layout does not come back with
        // the button.
        m_pMoveButton->SetCheck(0);
        m_pMoveButton->hide();
    }
    GiveButtonsBackground();
    update();
}

void CNoteToolsContorl::ChangeToolsStaticToOfficeView() {
    if (!HasAllTools("ChangeToolsStaticToOfficeView")) return;
    HidePanels();
    const int x[5] = {76, 128, 180, 232, 284};
    CNoteStaticButton* order[5] = {m_pMoveButton, m_pChilkButton, m_pEraserButton, m_pClearButton, m_pColorButton};
    for (int i = 0; i < 5; ++i) {
        // Only the move button can be null here; HasAllTools() has vouched for the other four.
        if (!order[i]) continue;
        order[i]->setGeometry(x[i], 3, kTool, kTool);
        order[i]->show();
        order[i]->setEnabled(true);
    }
    for (CNoteStaticButton* b : {m_pTextAButton, m_pPresButton, m_pGraphButton, m_pIllustationButton, m_pMenuButton})
        if (b) {
            b->setEnabled(false);
            b->hide();
        }
    for (CNoteStaticButton* b : {m_pChilkButton, m_pEraserButton, m_pGraphButton, m_pTextAButton})
        b->SetCheck(0);
    // Sets the mark alone: no WM_NOTE_SELECT_TOOL goes out from this function.
    if (m_pMoveButton) m_pMoveButton->SetCheck(1);
    GiveButtonsBackground();
    update();
}

void CNoteToolsContorl::SetToolsMode(uint32_t high, uint32_t low) {
    // One nonzero half is enough for the office layout: (0, 5) and (5, 0) both select it, and only
    // (0, 0) gives the blackboard layout.
    if (high || low)
        ChangeToolsStaticToOfficeView();
    else
        ChangeToolsStaticToBlackBroad();
}

void CNoteToolsContorl::GiveButtonsBackground() {
    if (!HasBackImage()) return;
    for (CNoteStaticButton* b : {m_pMoveButton, m_pChilkButton, m_pEraserButton, m_pClearButton, m_pTextAButton,
                                 m_pPresButton, m_pGraphButton, m_pColorButton, m_pIllustationButton, m_pMenuButton}) {
        // A button without an area has nothing behind it to cut; it gets its piece when a layout
        // places it and calls this again.
        if (!b || b->geometry().isEmpty()) continue;
        const QRect g = b->geometry();
        std::unique_ptr<QImage> part(CloneBackImageRect(g.x(), g.y(), g.width(), g.height()));
        if (part) b->SetBackImage(part.get());
    }
}

void CNoteToolsContorl::paintEvent(QPaintEvent* e) {
    CNoteSlidePanel::paintEvent(e);
    // The menu picture, cut at 45 by 35, is stretched onto the menu button's own rectangle. The
    // office layout hides that button, and the picture goes with it.
    if (m_pMenuBack && m_pMenuButton && m_pMenuButton->isVisible()) {
        QPainter p(this);
        p.drawImage(QRect(6, 4, 47, 36), *m_pMenuBack);
    }
}

void CNoteToolsContorl::SetSlideImage(const QImage* image) {
    if (!image) return;
    // Keeps the image at its original size as the source for resizeEvent(). A null image is
    // ignored and the old one stays.
    m_pSlideBack = std::make_unique<QImage>(*image);
    SetImages(image, image, image);
    GiveButtonsBackground();
}

void CNoteToolsContorl::resizeEvent(QResizeEvent* e) {
    if (m_pSlideBack && width() > 0 && height() > 0) {
        // Drawn anew at the new size rather than rescaling the last one.
        {
            // The lock covers just the delete and the reset, and is released before SetBackImage()
            // runs. Clearing the pointer keeps the freed image from being used or deleted again.
            CKRAutoLock lock(m_pLock);
            delete m_pBackImage;
            m_pBackImage = nullptr;
        }
        SetBackImage(m_pSlideBack.get());
    } else {
        CNoteSlidePanel::resizeEvent(e);
    }
    GiveButtonsBackground();
}

bool CNoteToolsContorl::CursorStillInside() const {
    const QPoint at = m_cursor ? m_cursor() : QCursor::pos();
    auto inside = [&](const QWidget* w) {
        return w && w->isVisible() && QRect(w->mapToGlobal(QPoint(0, 0)), w->size()).contains(at);
    };
    // The parent's whole rectangle counts, so moving from the toolbar onto the area around it is
    // not a leave. All tests use global coordinates, and hidden widgets do not count.
    return inside(parentWidget()) || inside(this) || inside(ColorPanel()) || inside(ShapePanel()) ||
           inside(PicturePanel());
}

void CNoteToolsContorl::OnLeave() {
    // leaveEvent(), WM_MOUSELEAVE and HidePopupPanels() all come through here, so this one test
    // decides whether the base class hears of a leave.
    if (CursorStillInside()) return;
    CNoteSlidePanel::OnMouseLeave(false);
}

void CNoteToolsContorl::leaveEvent(QEvent*) {
    OnLeave();
}

LRESULT CNoteToolsContorl::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            OnCommand(static_cast<int>(wParam & 0xFFFF));
            return 1;
        case WM_MOUSEMOVE:
            OnMouseMove();
            return 1;
        case WM_MOUSELEAVE:
            OnLeave();
            return 1;
        case WM_NOTE_BUTTON_HOVER:
            // Answered here so that it does not reach the base class; the picture panel handles
            // the same message from its own buttons.
            return 1;
        default:
            return CNoteSlidePanel::WindowProc(message, wParam, lParam);
    }
}
