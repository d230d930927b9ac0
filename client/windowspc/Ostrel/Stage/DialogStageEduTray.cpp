// Where the stage meets the desktop: its notification-area icon with the
// balloons and the menu, the commands of that menu, the restore or
// minimise from the icon, and the four global hot keys.
#include "KRTermCmdIFace.h"

#include <QAbstractNativeEventFilter>
#include <QGuiApplication>
#include <QKeySequence>
#include <QShortcut>
#include <QScreen>
#include <algorithm>
#include <cstring>
#include <map>

#include <xcb/xcb.h>

#include "AppConfig.h"
#include "PlaybackBar.h"
#include "AutoUpdate.h"
#include "DialogStageEdu.h"
#include "FloatShareToolbar.h"
#include "KRTermMsgRecord.h"
#include "NoteRemoteMessage.h"
#include "NoteVideoTape.h"
#include "RoomMember.h"
#include "KRLog.h"
#include "KRPlatform.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "KRX11HotKey.h"
#include "KrWinApp.h"
#include "StageTray.h"
#include "VentrelInfoEducation.h"
#include "VideoStatic.h"
#include "WinUtility.h"

namespace {

constexpr uint8_t kToRoom = 2;
// Both limits count bytes, not characters: a Chinese character takes three bytes in UTF-8, so 63
// bytes hold at most 21 of them in a title and 255 hold 85 in the text.
constexpr size_t kBalloonTitleBytes = 63;
constexpr size_t kBalloonTextBytes = 255;
constexpr int kBalloonShowMs = 10000;  // the desktop decides; a hint only
// SC_MINIMIZE and SC_RESTORE of WM_SYSCOMMAND.
constexpr WPARAM kScMinimize = 0xF020, kScRestore = 0xF120;

// Hot keys -------------------------------------------------------------------------------------

struct HotKeyDef {
    // Travels as the wParam of WM_HOTKEY, is the key of HotKeyTable and is the value OnHotKey
    // switches on, so it must agree in all three places.
    int id;
    Qt::Key key;
    // Used for the X grab, while key serves the Qt shortcut, so both must name the same letter.
    // Lower case also matters to the log in RegisterHotKeys, which subtracts 32 to print a
    // capital: 'q' is 113, and 81 is 'Q'.
    uint32_t keysym;  // lower-case letter
};
// RegisterHotKeys looks up its own list of ids here and uses the row at once, so an id added there
// needs a row here first.
constexpr HotKeyDef kHotKeys[] = {
    {0, Qt::Key_Q, 'q'}, {1, Qt::Key_W, 'w'}, {2, Qt::Key_M, 'm'}, {129, Qt::Key_R, 'r'}};
// The grab, the comparison in the event filter and the ungrab must all use this one mask; a grab
// made with another mask would neither match a press nor be released.
constexpr uint16_t kHotKeyMods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;  // Ctrl+Alt

const HotKeyDef* FindHotKey(int id) {
    for (const HotKeyDef& d : kHotKeys)
        if (d.id == id) return &d;
    return nullptr;
}

// Null when there is no application object or Qt does not run on X11, so callers test it before
// use.
xcb_connection_t* XConnection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The process's grabbed keys and the window each one is for; the filter
// turns their presses into WM_HOTKEY. GUI thread only.
class HotKeyTable : public QAbstractNativeEventFilter {
public:
    // Keeps the keycode that was really grabbed, so the ungrab names the same key without looking
    // the keysym up again.
    struct Grab {
        HWND owner;
        xcb_keycode_t keycode;
    };
    // One table for the whole process, because the event filter is installed on the application
    // and not on a window.
    static HotKeyTable& Get() {
        static HotKeyTable t;
        return t;
    }
    bool Has(int id) const { return m_grabs.count(id) != 0; }
    // The filter is installed with the first grab and only once; if there is no application yet,
    // the flag stays false and the next call tries again. An id already present is overwritten,
    // which is why RegisterHotKeys asks Has first.
    void Add(int id, Grab g) {
        if (!m_installed && qApp) {
            qApp->installNativeEventFilter(this);
            m_installed = true;
        }
        m_grabs[id] = g;
    }
    // A window can take out only its own entry. When the id is unknown or belongs to another
    // window, the result is false and out is left untouched.
    bool Remove(int id, HWND owner, Grab* out) {
        auto it = m_grabs.find(id);
        if (it == m_grabs.end() || it->second.owner != owner) return false;
        *out = it->second;
        m_grabs.erase(it);
        return true;
    }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        auto* e = static_cast<xcb_generic_event_t*>(message);
        // The top bit marks an event sent by another client through SendEvent; masking it off
        // makes 0x82 count as 2, a key press, like a real one.
        if ((e->response_type & 0x7F) != XCB_KEY_PRESS) return false;
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
        if (krx11::HotKeyModifiers(k->state) != kHotKeyMods) return false;
        for (const auto& [id, g] : m_grabs)
            if (g.keycode == k->detail) {
                // Posted, so the command runs later from the owner's queue and not inside Qt's
                // event dispatch. Returning true then keeps the press from Qt.
                krgui::PostMessage(g.owner, WM_HOTKEY, static_cast<WPARAM>(id), 0);
                return true;
            }
        return false;
    }

private:
    std::map<int, Grab> m_grabs;
    bool m_installed = false;
};

// Without X (a Wayland stage) the keys only work while the stage has the focus.
void AddWindowShortcuts(CDialogStageEdu* stage, HWND self) {
    for (const HotKeyDef& d : kHotKeys) {
        // The stage is the parent, so these shortcuts end with it; they never enter m_hotKeys and
        // UnregisterHotKeys does not touch them. They post the same WM_HOTKEY as the X filter, so
        // OnHotKey serves both ways.
        auto* s = new QShortcut(QKeySequence(Qt::CTRL | Qt::ALT | d.key), stage);
        const int id = d.id;
        QObject::connect(s, &QShortcut::activated, stage,
                         [self, id] { krgui::PostMessage(self, WM_HOTKEY, static_cast<WPARAM>(id), 0); });
    }
}

}  // namespace

// Each entry carries its ID_STAGE_ command as action data, which SetTrayIcon later posts as
// WM_SYSCOMMAND. The role is read only while building, so the teacher submenu does not follow a
// later change of role.
std::unique_ptr<QMenu> NewStageMenu(const std::string& product, bool teacher) {
    auto menu = std::make_unique<QMenu>();
    const QString name = QString::fromStdString(product);
    auto add = [](QMenu* m, const QString& text, unsigned id) { m->addAction(text)->setData(id); };
    QMenu* general = menu->addMenu(QStringLiteral("通用"));
    add(general, QStringLiteral("系统设置"), ID_STAGE_SETTINGS);
    add(general, QStringLiteral("检查更新"), ID_STAGE_CHECK_UPDATE);
    add(general, name + QStringLiteral("主页"), ID_STAGE_HOME_PAGE);
    add(general, QStringLiteral("关于") + name, ID_STAGE_ABOUT);
    if (teacher) {
        QMenu* t = menu->addMenu(QStringLiteral("教师功能"));
        add(t, QStringLiteral("全体报告旧版本号"), ID_STAGE_VERSION_REPORT);
        add(t, QStringLiteral("全体强制更新版本"), ID_STAGE_FORCE_UPDATE);
    }
    return menu;
}

// The icon ------------------------------------------------------------------------------------

bool CDialogStageEdu::SetTrayIcon(bool add) {
    if (!add) {
        if (m_pTray && m_pTray->icon) m_pTray->icon->hide();
        m_pTray.reset();
        Event("tray removed");
        return true;
    }
    if (!m_pTray) {
        m_pTray = std::make_unique<CStageTray>();
        m_pTray->menu = NewStageMenu(kProductName, IsTeacher());
        const HWND self = GetSafeHwnd();
        // The commands run from the stage's queue, after the menu closed.
        QObject::connect(m_pTray->menu.get(), &QMenu::triggered, this, [self](QAction* a) {
            if (a->data().isValid()) krgui::PostMessage(self, WM_SYSCOMMAND, a->data().toUInt(), 0);
        });
        for (auto key : {QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)}) {
            auto* s = new QShortcut(key, this);
            QObject::connect(s, &QShortcut::activated, this, [this] {
                // The shortcut belongs to the stage and outlives m_pTray, so the menu may be gone
                // when the key is pressed.
                if (m_pTray && m_pTray->menu) m_pTray->menu->popup(mapToGlobal(rect().center()));
            });
        }
        QIcon icon = windowIcon();
        // A tray icon without a picture would not be visible, so a plain 32 by 32 square stands in
        // when the window has no icon.
        if (icon.isNull()) {
            QPixmap p(32, 32);
            p.fill(QColor(0x54, 0x92, 0xC7));
            icon = QIcon(p);
        }
        m_pTray->icon = std::make_unique<QSystemTrayIcon>(icon);
        m_pTray->icon->setToolTip(QString::fromUtf8(kProductName));
        // setContextMenu takes no ownership; the menu stays with m_pTray and must live as long as
        // the icon uses it.
        m_pTray->icon->setContextMenu(m_pTray->menu.get());
        QObject::connect(m_pTray->icon.get(), &QSystemTrayIcon::activated, this,
                         [self](QSystemTrayIcon::ActivationReason r) {
                             // Both kinds of activation become one WM_TRAY_NOTIFY with the
                             // button-up in lParam, the only part HandleTrayMessage passes on to
                             // OnTrayNotify.
                             if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick)
                                 krgui::PostMessage(self, WM_TRAY_NOTIFY, 128, WM_LBUTTONUP);
                         });
    }
    // Only logged, with no early return: Qt adds a shown icon by itself once a notification area
    // appears.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        KRLOG("CDialogStageEdu", 1, "no notification area: the stage's icon waits for one\n");
    m_pTray->icon->show();
    std::string text = std::string("欢迎进入") + kProductName + "。";
    if (IsTeacher()) text += "\n学员有提问, 在这里提示哦。";
    ShowTrayBalloon("温馨提示", text);
    Event("tray added");
    return true;
}

void CDialogStageEdu::ShowTrayBalloon(const std::string& title, const std::string& text) {
    const std::string t = Utf8Prefix(title, kBalloonTitleBytes), b = Utf8Prefix(text, kBalloonTextBytes);
    // Recorded before the icon is checked, so the event appears, with the shortened texts, even
    // when no balloon can be shown.
    Event("balloon:" + t + "|" + b);
    if (!m_pTray || !m_pTray->icon) {
        KRLOG("CDialogStageEdu", 1, "balloon without an icon: %s\n", t.c_str());
        return;
    }
    m_pTray->icon->showMessage(QString::fromStdString(t), QString::fromStdString(b), QSystemTrayIcon::Information,
                               kBalloonShowMs);
}

void CDialogStageEdu::OnTrayNotify(UINT mouseMessage) {
    // Activation stands for the button-up; the right button opens the menu.
    if (mouseMessage != WM_LBUTTONUP) return;
    CVentrelInfoEducation* lesson = Lesson();
    // With this status a teacher's click is settled here and returns without the final event. A
    // student's click goes on to the common part below, which still restores the stage if it is
    // minimised.
    if (lesson && lesson->GetRemoteContorlStatus() == 1) {
        if (IsTeacher()) {
            if (isMinimized())
                RestoreOrMinimize();
            else
                activateWindow(), raise();
            return;
        }
        if (lesson->IsLoginUserInAsking()) StudentEndDesktopShow();
        activateWindow();
        raise();
    }
    // Either sign is enough: the window's own state or the flag, which the restore branch of
    // HandleTrayMessage clears.
    if (isMinimized() || g_bMinimized) {
        RestoreOrMinimize();
    } else {
        raise();
        activateWindow();
    }
    Event("tray notify");
}

// Only posts the request; the window changes state when HandleTrayMessage gets the WM_SYSCOMMAND,
// so callers must not expect the new state on return.
void CDialogStageEdu::RestoreOrMinimize() {
    const HWND self = GetSafeHwnd();
    if (g_bMinimized || isMinimized()) {
        raise();
        activateWindow();
        if (IsTeacher() && m_bDesktopShare) {
            // Back from the tray ends the share: the board is the video again.
            krgui::PostMessage(self, WM_TOGGLE_SCREEN_DRAW, 1, 0);
            krgui::PostMessage(self, WM_ACTIVATE_STAGE, 1, 0);
            // Cleared at once although the messages above are still queued, so a second call
            // before they are handled does not end the share twice.
            m_bDesktopShare = false;
            SetTapeBack();
            // A show command of 0 hides the bar, and false leaves its raise timer stopped.
            if (m_pDlgFloatTools) m_pDlgFloatTools->ShowBar(0, false);
        }
        krgui::PostMessage(self, WM_SYSCOMMAND, kScRestore, 0);
        return;
    }
    krgui::PostMessage(self, WM_SYSCOMMAND, kScMinimize, 0);
    if (m_floatTools) m_floatTools(false, false);
}

// Messages of the desktop side ---------------------------------------------------------------

bool CDialogStageEdu::HandleTrayMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TRAY_NOTIFY:
            OnTrayNotify(static_cast<UINT>(lParam));
            return true;
        case WM_TRAY_BALLOON:
            if (lParam) ShowTrayBalloon("温馨提示", reinterpret_cast<const char*>(lParam));
            // Called for a null lParam too, and only after the balloon has taken its text, because
            // the pointer must not be used once the payload is freed.
            FreePayload(message, wParam, lParam);
            return true;
        case WM_HOTKEY:
            OnHotKey(static_cast<int>(wParam));
            return true;
        case WM_COMMAND:
            // The low word holds the command id; the high word of a WM_COMMAND can carry a
            // notification code, so 0x00010005 gives command 5.
            OnStageCommand(static_cast<unsigned>(wParam & 0xFFFF));
            return true;
        case WM_SYSCOMMAND:
            // A student whose desktop is shown is asked first whether to end the show.
            if (wParam == kScRestore && !IsTeacher() && Lesson() && Lesson()->GetRemoteContorlStatus() == 1)
                StudentEndDesktopShow();
            // Menu commands and the window's own minimise and restore share this message. The
            // latter two fall into the default branch of OnStageCommand, so no ID_STAGE_ value may
            // equal 0xF020 or 0xF120.
            OnStageCommand(static_cast<unsigned>(wParam));
            if (wParam == kScMinimize) {
                OnSysMinimise();
            } else if (wParam == kScRestore) {
                g_bMinimized = 0;
                showNormal();
                raise();
                activateWindow();
            }
            return true;
        case WM_ACTIVATE_STAGE:
            // Any other value is consumed without effect. window() is the top-level widget, so
            // this also works when the stage sits inside another window.
            if (wParam == 1) {
                window()->raise();
                window()->activateWindow();
            }
            return true;
        default:
            return false;
    }
}

// Commands ----------------------------------------------------------------------------------------

void CDialogStageEdu::OnStageCommand(unsigned id) {
    switch (id) {
        case ID_STAGE_ABOUT_BOX:
        case ID_STAGE_ABOUT:
            Event("command:about");
            // A dialog function that has been set takes the place of the built-in dialog;
            // OpenSettings follows the same pattern.
            if (m_aboutDialog)
                m_aboutDialog();
            else
                RunAboutDialog();
            break;
        case ID_STAGE_SETTINGS:
            OpenSettings();
            break;
        case ID_STAGE_DESKTOP_SHARE:
            ToggleDesktopShare();
            break;
        case ID_STAGE_CHECK_UPDATE: {
            Event("command:update");
            if (!g_pVentrel) break;
            std::string root;
            g_pVentrel->GetMainWebRootUrl(&root);
            StartupAutoUpdate(kMainProgramName, g_pVentrel->GetWebUpdateUrlPrefix().c_str(),
                              g_pVentrel->GetWebDownloadNewUrl().c_str(), false, false, root.c_str(), nullptr);
            break;
        }
        case ID_STAGE_HOME_PAGE: {
            Event("command:home");
            if (!m_pHttpJsonReader || !g_pVentrel) break;
            std::string root;
            g_pVentrel->GetMainWebRootUrl(&root);
            // With an empty root there is no page to open, so the command ends after its event.
            if (!root.empty()) OpenUrlWithShell(root.c_str());
            break;
        }
        case ID_STAGE_VERSION_REPORT: {
            // The role is checked again because the id can also arrive through WM_COMMAND, not
            // only from the teacher submenu.
            if (!IsTeacher() || !g_pVentrel) break;
            // Starts as an empty string, so the text built from it stays valid if nothing is
            // written into the buffer.
            char version[64] = "";
            GetFileVersionString(version, sizeof version);
            // Texts travel in GBK: a student's program compares this with
            // its own title and version after decoding it so.
            const std::string payload = krplat::Utf8ToGbk(std::string(GetAppTitle()) + " " + version);
            // The length includes the closing zero: a payload of 7 bytes is sent as 8, so the
            // receiver gets a terminated string.
            SendCustom(kToRoom, g_pVentrel->GetRoomId(), CUSTOM_MSG_VERSION_CONTROL, 1, g_pVentrel->GetLoginUserUid(),
                       static_cast<uint32_t>(payload.size() + 1), reinterpret_cast<const uint8_t*>(payload.c_str()));
            AddSystemLine(std::string("已通知教室内的全体学员，检查客户端版本号，如果低于当前版本(") + version +
                          ")，则会回发报告。");
            break;
        }
        case ID_STAGE_FORCE_UPDATE:
            if (!IsTeacher() || !g_pVentrel) break;
            // The same message as the version report, told apart by 2 in place of 1; it carries no
            // text, hence length 0 and a null pointer.
            SendCustom(kToRoom, g_pVentrel->GetRoomId(), CUSTOM_MSG_VERSION_CONTROL, 2, 1, 0, nullptr);
            Event("command:force update");
            break;
        default:
            break;
    }
}

void CDialogStageEdu::OpenSettings() {
    std::string url;
    if (g_pVentrel) g_pVentrel->GetMainWebRootUrl(&url);
    // The empty test must come first, since back() on an empty string is undefined. The slash is
    // added once: "host" and "host/" both give "host/PersonalCenter/grxx", and an empty root gives
    // "/PersonalCenter/grxx".
    if (url.empty() || url.back() != '/') url += '/';
    url += "PersonalCenter/grxx";
    Event("settings:" + url);
    if (m_settingsDialog)
        m_settingsDialog(url);
    else
        RunSettingsDialog(url);
    CVentrelInfoEducation* lesson = Lesson();
    if (!IsTeacher() || !lesson || lesson->IsRoomInClass()) return;
    const bool playing = lesson->IsPlaybackActive();
    // Read after the dialog call, so a change made by the time it returns already decides which
    // tools are shown.
    const bool option = lesson->GetRecordVideoOption() != 0;
    InitToolsShow(SettingsToolsMask(playing, option));
    // Hiding comes before the visibility test below, so with recording off the cut tool is not
    // marked as clicked.
    if (!option && m_pPlayBar) m_pPlayBar->hide();
    if (m_pPlayBar && m_pPlayBar->isVisible()) SetToolsStatus("cut", "clicked");
}

// Hot keys ------------------------------------------------------------------------------------------

bool CDialogStageEdu::RegisterHotKeys() {
    const bool teacher = IsTeacher();
    const HWND self = GetSafeHwnd();
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    if (!x11) {
        KRLOG("CDialogStageEdu", 1, "no X11: the hot keys work while the stage has the focus\n");
        AddWindowShortcuts(this, self);
        return false;
    }
    bool all = true;
    xcb_connection_t* c = XConnection();
    for (int id : {1, 0, 2, 129}) {
        // Skipped without clearing the result, so a student with the other three keys still gets
        // true.
        if (id == 129 && !teacher) continue;
        const HotKeyDef* d = FindHotKey(id);
        // Ids are unique in the process: a second stage, or a second call, must not overwrite the
        // owner of a live grab, and it counts as a failure here.
        if (HotKeyTable::Get().Has(id)) {
            KRLOG("CDialogStageEdu", 1, "hot key %d is registered already\n", id);
            all = false;
            continue;
        }
        const xcb_keycode_t code = c ? krx11::KeycodeOfKeysym(c, d->keysym) : 0;
        // Code 0 stands for no connection or no such key, as X keycodes begin at 8. Testing it
        // first keeps GrabHotKey from being called with a null connection.
        if (!code || krx11::GrabHotKey(c, kHotKeyMods, code) != krx11::GrabResult::kGrabbed) {
            KRLOG("CDialogStageEdu", 1, "hot key %d (Ctrl+Alt+%c) is held by another program\n", id,
                  static_cast<char>(d->keysym - 32));
            all = false;
            continue;
        }
        HotKeyTable::Get().Add(id, {self, code});
        // The table serves the event filter; this list tells UnregisterHotKeys which keys are this
        // stage's own.
        m_hotKeys.push_back(id);
    }
    return all;
}

void CDialogStageEdu::UnregisterHotKeys() {
    xcb_connection_t* c = XConnection();
    // Every key this stage grabbed, Ctrl+Alt+M included.
    for (int id : m_hotKeys) {
        HotKeyTable::Grab g{};
        // Remove runs first, so the entry goes even when the connection is gone. It compares the
        // owner, so the stage must still have the handle it registered with.
        if (HotKeyTable::Get().Remove(id, GetSafeHwnd(), &g) && c) krx11::UngrabHotKey(c, kHotKeyMods, g.keycode);
    }
    m_hotKeys.clear();
}

void CDialogStageEdu::OnHotKey(int id) {
    Event("hotkey:" + std::to_string(id));
    CVentrelInfoEducation* lesson = Lesson();
    switch (id) {
        case 1:
            // Ignored while the stage is minimised or the display mode is not 0. Otherwise the
            // local video and the cut bar are placed anew after the teaching area has changed
            // size.
            if (isMinimized() || g_bMinimized || (lesson && lesson->GetDisplayMode() != 0)) break;
            ToggleTeachAreaFull();
            PlaceLocalVideoWindow(false);
            PlaceCutBar(false);
            break;
        case 2:
            m_bFrameLog = !m_bFrameLog;
            break;
        case 3:
            if (lesson && lesson->GetRemoteContorlStatus() == 1 && !IsTeacher()) {
                if (const CRoomMember* t = lesson->GetTeacherMember())
                    SendCustom(1, t->unUid, CUSTOM_MSG_SCREEN_CONTORL, 4, 0, 0, nullptr);
                m_pDesktopTape.reset();
                // Must come before the restore: the WM_SYSCOMMAND branch calls
                // StudentEndDesktopShow for a student as long as the status still reads 1.
                lesson->SetRemoteContorlEnd();
                if (m_pRemoteGate) m_pRemoteGate->Revoke();
                krgui::SendMessage(GetSafeHwnd(), WM_SYSCOMMAND, kScRestore, 0);
                activateWindow();
                break;
            }
            // Only a teacher with status 1 is held back; everybody else who gets here toggles the
            // share, also when there is no lesson.
            if (!(IsTeacher() && lesson && lesson->GetRemoteContorlStatus() == 1)) ToggleDesktopShare();
            break;
        case 129:
            ToggleDesktopShare();
            break;
        default:
            break;
    }
}
