// Sending chat: the record of request 17 in GBK, private messages shown at
// once, messages with pasted pictures sent once their uploads ended; and the
// chat window docked into the stage or floating as a tool window.
#include "StageTerm.h"
#include "DialogStageEdu.h"

#include <sys/stat.h>

#include <QGuiApplication>
#include <QScreen>
#include <ctime>

#include "KRLog.h"
#include "KRPlatform.h"
#include "KRWndMessages.h"
#include "StagePageRules.h"
#include "VentrelInfoEducation.h"
#include "WinUtility.h"

// Sends the text at once when it names no pictures or none of them can be uploaded. Otherwise it
// queues one upload for each accepted picture and parks the text in a PendingChatSend that all
// these transfers share. Number 0 addresses the room, another number a single user.
void CDialogStageEdu::SendTextMessage(const std::string& text, long number, int flag) {
    const uint32_t receiver = static_cast<uint32_t>(number);
    if (text.empty()) {
        m_ask("请输入消息内容.", "提示@10", KR_MB_OK);
        return;
    }
    const std::vector<std::string> names = ChatPictureNames(text);
    CVentrelInfoEducation* lesson = Lesson();
    if (names.empty() || !lesson) {
        SendChatText(text, receiver, flag != 0);
        return;
    }
    // May be null; then the loop below skips each picture and the text goes out without uploads.
    const FtpServerInfo* image = lesson->GetFtpServerInfo(FTP_SERVER_IMAGE);
    const std::string temp = krplat::DataRoot() + "/temp";
    ::mkdir(temp.c_str(), 0755);
    // Made once per message from the time and the sender's uid, so all its pictures land in the
    // same remote folder.
    const std::string folder = ChatPictureRemoteFolder(static_cast<long>(time(nullptr)), lesson->GetLoginUserUid());
    std::vector<std::shared_ptr<FtpItem>> items;
    for (const std::string& name : names) {
        struct stat st {};
        const std::string local = temp + "/" + name;
        // Only a plain name of a file in "temp" leaves the machine.
        if (!image || !IsPlainPictureName(name) || ::stat(local.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            KRLOG("CDialogStageEdu", 1, "chat picture \"%s\" skipped\n", name.c_str());
            continue;
        }
        auto item = std::make_shared<FtpItem>();
        item->server = image;
        item->localPath = local;
        bool absolute = false;
        FtpRemotePath(image->pszPath, folder + name, false, &item->remotePath, &absolute);
        item->message = WM_FTP_PROGRESS;
        item->hWnd = GetSafeHwnd();
        // The key ties the transfer to its entry in m_pendingSends, so it must be set before the
        // item is queued.
        item->key = NextTransferKey();
        item->kind = FtpItem::KIND_UPLOAD;
        item->mediaKind = FTP_SERVER_IMAGE;
        item->fileSize = st.st_size;
        // An empty file is refused as well as one over the limit.
        if (!lesson->CheckFtpItemSizeLimit(item.get()) || item->fileSize <= 0) {
            KRLOG("CDialogStageEdu", 1, "chat picture \"%s\" refused by its size\n", name.c_str());
            continue;
        }
        items.push_back(std::move(item));
    }
    if (items.empty()) {
        SendChatText(text, receiver, flag != 0);
        return;
    }
    auto pending = std::make_shared<PendingChatSend>();
    // Counts the accepted uploads, not the names in the text: three names with one skipped give
    // remaining = total = 2. Counting the skipped one would leave the message waiting for an
    // upload that never ends.
    pending->remaining = pending->total = static_cast<uint16_t>(items.size());
    pending->text = text;
    pending->receiverId = receiver;
    pending->showLocally = flag != 0;
    // All keys are registered before the first upload is handed over, so that progress of a quick
    // transfer finds its entry. The items are moved away only in the second loop, after their keys
    // were read.
    for (const auto& item : items) m_pendingSends[item->key] = pending;
    for (auto& item : items) lesson->AddFtpItem(std::move(item), true);
}

void CDialogStageEdu::SendChatText(const std::string& text, uint32_t receiverId, bool showLocally) {
    CVentrelInfoEducation* lesson = Lesson();
    if (!lesson) return;
    const uint32_t own = lesson->GetLoginUserUid();
    const std::string record = ChatWireRecord(lesson->GetLoginUserNickName(), text);
    // Receiver 0 in room 12 gives kind 2 and destination 12; receiver 7 gives kind 1 and
    // destination 7.
    const uint8_t kind = receiverId == 0 ? 2 : 1;
    const uint32_t dst = receiverId == 0 ? lesson->GetRoomId() : receiverId;
    StageTermSendWhiteboard(own, kind, dst, 0, record);
    Event("chat sent:" + std::to_string(record.size()));
    // Room messages come back from the server and are shown then.
    if (receiverId != 0 && showLocally) AddChatLine(text, own, nullptr, nullptr, receiverId, 0);
}

// The chat window -----------------------------------------------------------------------------

namespace {
StageRect ToStageRect(const QRect& r) { return StageRect{r.x(), r.y(), r.width(), r.height()}; }
QRect ToQRect(const StageRect& r) { return QRect(r.x, r.y, r.width, r.height); }
}  // namespace

void CDialogStageEdu::FloatChatWindow() {
    QWidget* w = m_pChat ? m_pChat->Widget() : nullptr;
    if (!w) return;
    // Saved while the window is still a child: the geometry is relative to the stage now and to
    // the screen once it floats. DockChatWindow puts it back.
    m_rcDockChat = ToStageRect(w->geometry());
    w->hide();
    // A tool window above the stage; the stage stays its owner, so that it
    // goes with the stage, and its page stays loaded.
    w->setParent(this, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    // Changing the parent leaves a Qt widget hidden; PlaceFloatingChat shows it again.
    w->setWindowTitle(QStringLiteral("消息窗口"));
    m_bChatFloating = true;
    PlaceFloatingChat(m_rcFloatChat, true);
}

void CDialogStageEdu::PlaceFloatingChat(const StageRect& rect, bool moveAndSize) {
    QWidget* w = m_pChat ? m_pChat->Widget() : nullptr;
    if (!w) return;
    // Stands in for the work area when Qt reports no primary screen.
    StageRect work{0, 0, 1366, 768};
    if (QScreen* screen = QGuiApplication::primaryScreen()) work = ToStageRect(screen->availableGeometry());
    bool usable = false;
    const StageRect r = FloatingChatRect(rect, work, &usable);
    // With moveAndSize false, a window whose place is still usable stays where the user put it and
    // is only shown and raised; an unusable place is corrected in either case.
    if (!usable || moveAndSize) w->setGeometry(ToQRect(r));
    w->show();
    w->raise();
}

// Mode 1 docks the window. Other modes float a docked one; if it floats already, mode 2 toggles it
// and the rest leave it where it is.
void CDialogStageEdu::DockChatWindow(int mode) {
    QWidget* w = m_pChat ? m_pChat->Widget() : nullptr;
    if (!w) return;
    if (mode == 1) {
        if (m_bChatFloating) {
            // Read before the window is hidden and given back to the stage, so that the next
            // FloatChatWindow opens it at this place.
            m_rcFloatChat = ToStageRect(w->geometry());
            w->hide();
            w->setParent(this, Qt::Widget);
            m_bChatFloating = false;
            w->setGeometry(ToQRect(m_rcDockChat));
        }
        CVentrelInfoEducation* lesson = Lesson();
        // The docked window shows only in display mode 0; without a lesson it is shown too.
        w->setVisible(!lesson || lesson->GetDisplayMode() == 0);
    } else if (!m_bChatFloating) {
        FloatChatWindow();
    } else if (mode == 2) {
        // A floating window the user can see is hidden; one that is hidden or covered by others is
        // brought to the front instead.
        if (w->isVisible() && !IsWindowCovered(w, true, nullptr))
            w->hide();
        else
            PlaceFloatingChat(ToStageRect(w->geometry()), false);
    }
    if (m_pChat->HasDocument()) m_pChat->Call("dispZoom", {m_bChatFloating ? "none" : ""});
}
