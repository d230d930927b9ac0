/*
 * Shows a student the documents a teacher presents: it keeps one page model per document, applies
 * the room's messages to the models and paints the current one with the teacher's pointer on top.
 * One worker thread brings the page files to disk and collects saved annotations; a second fetches
 * single annotated pages from a queue. Both hand results to the GUI thread as posted messages that
 * end in WindowProc. m_lock guards the annotation sets, the page queue and the last pointer point.
 * When a document cannot be shown, Fallback has the parent switch the display and clears the
 * current id.
 */
#include "NoteOfficeStudent.h"

#include <sys/stat.h>

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <filesystem>

#include "KRLog.h"
#include "KRMainWndMsg.h"
#include "KRPlatform.h"
#include "NoteCursorFile.h"
#include "NoteOfficeSend.h"
#include "KRWndMessages.h"
#include "NoteRect.h"
#include "NoteUtility.h"
#include "VentrelInfoBase.h"
#include "WinUtility.h"

namespace {

const char kModule[] = "CNoteOfficeStudent";
namespace fs = std::filesystem;

// The replacement works in place on a zero-terminated buffer, hence the copy with a zero appended.
std::string FileNamePart(const std::string& text) {
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    ReplaceInvalidFileNameChars(buf.data());
    return buf.data();
}

// Carries its own leading slash, to be appended straight to a folder: page 12 gives "/0012.jpg".
std::string PageName(int page) {
    char name[16];
    snprintf(name, sizeof name, "/%04d.jpg", page);
    return name;
}

}  // namespace

CNoteOfficeStudent::CNoteOfficeStudent(QWidget* parent)
    : KRWnd(parent),
      m_exchange(g_DocumentUpdate),
      m_fallbackMessage(krgui::RegisterWindowMessage("NoteOfficeStudentFallback")),
      m_pageOutMessage(krgui::RegisterWindowMessage("NoteOfficeStudentPageOut")) {
    // Every pixel is painted here: no background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // A timer 101 that would tick without doing anything is not started.
    SetTimer(kPointerTimer, kPointerMs);
    // PaintLive picks these pictures by index, so the order must stay: open hand, closed hand,
    // chalk, eraser. Only the last two are converted to ARGB, and only when they loaded.
    static const char* const kFiles[] = {"openhand.cur", "closedhand.cur", "chalk.ani", "Eraser.ani"};
    for (int i = 0; i < 4; ++i) {
        const QImage picture = LoadCursorFile(SkinFilePath(kFiles[i])).picture;
        m_pointerPictures[i] = i < 2 || picture.isNull() ? picture : IconToArgbBitmap(picture);
    }
    // Started in the constructor's body, when the queue, lock and flag that the thread uses are
    // already constructed.
    m_pageOutThread = std::thread([this] { PageOutThread(); });
}

// Both threads use this object's members, so they are joined before any member is destroyed.
CNoteOfficeStudent::~CNoteOfficeStudent() {
    KRLOG(kModule, 0, "CNoteOfficeStudent ~OnDestroy Start\n");
    StopImageSynchron();
    StopPageOut();
    KRLOG(kModule, 0, "CNoteOfficeStudent ~OnDestroy End\n");
    KillTimer(kPointerTimer);
}

// A set m_ask takes the request in place of the message server.
void CNoteOfficeStudent::Ask(bool stream, uint64_t id) {
    if (m_ask) {
        m_ask(stream, id);
        return;
    }
    AskServerOffice(stream, id);
}

// Folders ------------------------------------------------------------------------------

std::string CNoteOfficeStudent::StudentRoot() const {
    // A set cache root is used as it is. Otherwise the path is built from the lesson: room 7,
    // title A and nickname B end in "room7_A_B". Without a lesson, title or nickname the result is
    // empty, which callers must check before they append to it.
    if (!m_cacheRoot.empty()) return m_cacheRoot;
    const std::string title = g_pVentrel ? g_pVentrel->GetLessonTitle() : std::string();
    const std::string nick = g_pVentrel ? g_pVentrel->GetLoginUserNickName() : std::string();
    if (!g_pVentrel || title.empty() || nick.empty()) {
        KRLOG(kModule, 6, "Point is NULL.%d, %d, %d\n", g_pVentrel ? 1 : 0, title.empty() ? 0 : 1, nick.empty() ? 0 : 1);
        return {};
    }
    char room[32];
    snprintf(room, sizeof room, "room%u_", g_pVentrel->GetRoomId());
    const std::string path =
        krplat::DataRoot() + "/DOCV/student/" + room + FileNamePart(title) + "_" + FileNamePart(nick);
    krplat::MakeDirs(path);
    return path;
}

std::string CNoteOfficeStudent::DocumentFolder(GSID id) const {
    const std::string root = StudentRoot();
    return root.empty() ? root : root + "/" + GsidText(id);
}

// Workers ------------------------------------------------------------------------------

int CNoteOfficeStudent::StartImageSynchron() {
    // A login user of type 1 gets no synchronisation. For others the old worker is joined first,
    // because assigning to a std::thread that is still joinable ends the program.
    if (g_pVentrel && g_pVentrel->GetLoginUserType() == 1) return 0;
    StopImageSynchron();
    m_running.store(1);
    m_worker = std::thread([this] { ImageSynchronThread(); });
    return 1;
}

void CNoteOfficeStudent::StopImageSynchron() {
    // The flag aborts the transfer in flight; no lock is held for the join.
    m_running.store(0);
    if (m_worker.joinable()) m_worker.join();
}

// Works through the room's list one document at a time: find the unreadable pages, fetch them,
// fetch the saved annotations, then notify the GUI thread. m_running is checked between the steps,
// so a stop takes effect without finishing the list.
void CNoteOfficeStudent::ImageSynchronThread() {
    CNoteDocimgUpdata* ex = m_exchange;
    const HWND self = GetSafeHwnd();
    if (!ex) return;
    const std::vector<DocumentListRecord> list = ex->GetDocFileList(g_pVentrel ? g_pVentrel->GetRoomId() : 0, &m_running);
    if (list.empty()) {
        KRLOG(kModule, 6, "DocumentUpdataThead GetDocFileList Invalid.pDocumentRecord:%d, dwCounte:%d\n", 0, 0);
        return;
    }
    const std::string root = StudentRoot();
    for (size_t i = 0; i < list.size(); ++i) {
        const DocumentListRecord& rec = list[i];
        const std::string gsid = GsidText(rec.id);
        KRLOG(kModule, 0, "(%d/%d)Room Doc List[FileGSID:%s, pageCounte:%d]\n", static_cast<int>(i + 1),
              static_cast<int>(list.size()), gsid.c_str(), rec.nPageCount);
        if (!m_running.load()) {
            KRLOG(kModule, 0, "ImageSynchronThread by user stop\n");
            return;
        }
        // Without a cache root, or with a page count out of range, the document is skipped and the
        // rest of the list goes on.
        if (root.empty() || rec.nPageCount < 0 || rec.nPageCount > kMaxDocumentPages) continue;
        const std::string folder = root + "/" + gsid;
        // Every page by its name: a missing or damaged one is fetched again.
        std::vector<int> missing;
        struct stat st;
        // A new folder has no pages to test, so the whole range is fetched. In an existing one,
        // only pages that fail to read are.
        if (::stat(folder.c_str(), &st) != 0) {
            krplat::MakeDirs(folder);
            for (int p = 0; p < rec.nPageCount; ++p) missing.push_back(p);
        } else {
            for (int p = 0; p < rec.nPageCount; ++p) {
                QImage img;
                if (!ReadPagePicture(folder + PageName(p), &img)) {
                    KRLOG(kModule, 1, "Image Test Invalid.Path:%s\n", (folder + PageName(p)).c_str());
                    missing.push_back(p);
                }
            }
            if (missing.empty()) KRLOG(kModule, 0, "GSID[%s] Check OK, Download Pass\n", gsid.c_str());
        }
        for (int p : missing) {
            // A failed page is only logged, and the document is still announced;
            // OnDocumentDownloaded reads all pages again before it counts the document as ready.
            if (!ex->DownLoadSpcifyFile(&rec, p, folder, &m_running))
                KRLOG(kModule, 6, "DownLoad Image File Error.GSID:%s, page:%d\n", gsid.c_str(), p);
            if (!m_running.load()) break;
        }
        if (!m_running.load()) {
            KRLOG(kModule, 0, "ImageSynchronThread return by user stop\n");
            return;
        }
        std::vector<CachePageRecord> cache = ex->DownLoadCacheFile(rec.id, &m_running);
        {
            KRLockGuard<KRMutex> lk(m_lock);
            // The old set goes first, so a repeated synchronisation leaves one set per document.
            // SetOfficeViewParam reads the sets under the same lock.
            std::erase_if(m_sets, [&](const AnnotationSet& s) { return s.id == rec.id; });
            m_sets.push_back({rec.id, std::move(cache)});
        }
        if (!m_running.load()) return;
        // Posted, never sent: the GUI thread may be waiting for this thread.
        auto* copy = new DocumentListRecord(rec);
        // The message carries a heap copy, since the list dies with this function. Once posted,
        // the copy belongs to the message and WindowProc frees it; when posting fails it is
        // deleted here.
        if (!krgui::PostMessage(self, WM_NOTE_DOCUMENT_DOWNLOADED, 0, reinterpret_cast<LPARAM>(copy),
                                &krgui::FreeDelete<DocumentListRecord>))
            delete copy;
    }
}

void CNoteOfficeStudent::StopPageOut() {
    {
        // Cleared under the lock that PageOutThread holds while it tests the flag. Otherwise the
        // change could fall between its test and its wait, the wake-up would be lost, and the join
        // would hang.
        KRLockGuard<KRMutex> lk(m_lock);
        m_pageOutRunning.store(0);
    }
    m_pageOutCv.notify_all();
    if (m_pageOutThread.joinable()) m_pageOutThread.join();
}

// Takes one job at a time and releases the lock before the download, so the GUI thread can add
// jobs meanwhile. A failed download is dropped without a retry.
void CNoteOfficeStudent::PageOutThread() {
    const HWND self = GetSafeHwnd();
    for (;;) {
        std::pair<GSID, int> job;
        {
            // The condition is tested again after each wake-up, as a wait may return without
            // cause. On a stop, jobs still queued are left undone.
            KRUniqueLock lk(m_lock);
            while (m_pageOutRunning.load() && m_pageOuts.empty()) m_pageOutCv.wait(lk.get());
            if (!m_pageOutRunning.load()) return;
            job = m_pageOuts.front();
            m_pageOuts.pop_front();
        }
        CNoteDocimgUpdata* ex = m_exchange;
        if (!ex) continue;
        std::unique_ptr<CachePageRecord> rec = ex->DownloadCacheFileSimplePage(job.first, job.second, &m_pageOutRunning);
        if (!rec || !rec->picture || !m_pageOutRunning.load()) continue;
        // Ownership passes only when posting succeeds. The GUI thread may already have deleted the
        // record by the time release() runs, which is harmless because release() only forgets the
        // pointer.
        if (krgui::PostMessage(self, m_pageOutMessage, 0, reinterpret_cast<LPARAM>(rec.get()),
                               &krgui::FreeDelete<CachePageRecord>))
            rec.release();
    }
}

// Makes a document ready only when each of its pages reads back from disk. One bad page ends the
// check with no report to the server.
void CNoteOfficeStudent::OnDocumentDownloaded(const DocumentListRecord* record) {
    if (!record) {
        KRLOG(kModule, 6, "student report office download finish but pDocumentRecord is NULL\n");
        return;
    }
    if (record->nPageCount <= 0) return;
    const std::string folder = DocumentFolder(record->id);
    if (folder.empty()) return;
    for (int p = 0; p < record->nPageCount; ++p) {
        QImage img;
        if (!ReadPagePicture(folder + PageName(p), &img)) return;
    }
    KRLOG(kModule, 0, "GSID:%s Check OK.\n", GsidText(record->id).c_str());
    Ask(false, record->id.Value());
    // The server is told at each successful check, but the id is kept once, so that erasing it in
    // Fallback leaves no duplicate.
    if (std::find(m_ready.begin(), m_ready.end(), record->id.Value()) == m_ready.end())
        m_ready.push_back(record->id.Value());
}

// Room messages ------------------------------------------------------------------------

CNoteImageToShow* CNoteOfficeStudent::FindModel(GSID id) const {
    // The pointer belongs to m_models and is valid until OnOfficeDelete erases that model.
    for (const auto& m : m_models)
        if (m->GetGsid() == id) return m.get();
    return nullptr;
}

// The board id stands for no document, so it gives null without a search.
CNoteImageToShow* CNoteOfficeStudent::CurrentModel() const {
    return m_current.IsBoard() ? nullptr : FindModel(m_current);
}

// Makes the record's document the current one. A known document keeps its model, with the loaded
// pages and marks, and only takes the new view settings; an unknown one gets a new model from its
// folder.
void CNoteOfficeStudent::SetOfficeViewParam(const OFFICE_SYNC_PARAM* record) {
    if (!record) {
        KRLOG(kModule, 6, "[ERROR]SetOfficeViewParam Param Is nil.\n");
        Fallback(__LINE__);
        return;
    }
    // A size out of bounds counts as none.
    if (!TeacherViewSizeAccepted(record->uTeacherViewWidth, record->uTeacherViewHeight)) {
        KRLOG(kModule, 6, "[ERROR]SetOfficeViewParam Teacher Area is nil.\n");
        Fallback(__LINE__);
        return;
    }
    const GSID id = record->Id();
    const uint32_t colorRef = ArgbToColorRef(record->uPenColor);
    // The settings shared by both paths. A negative seek becomes 0, since -1 cast to unsigned
    // would be 4294967295.
    auto take = [&](CNoteImageToShow& m) {
        m.SetTeacherViewSize(record->uTeacherViewWidth, record->uTeacherViewHeight);
        m.SetSeek(static_cast<uint32_t>(std::max(0, record->nSeek)));
        m.SetPenColor(record->uPenColor);
        m.SetDisplayMode(record->nDisplayMode);
        m.SetLocalViewSize(static_cast<uint32_t>(width()), static_cast<uint32_t>(height()));
    };
    if (CNoteImageToShow* m = FindModel(id)) {
        m_current = id;
        take(*m);
        m_nTool = record->nTool;
        KRLOG(kModule, 0, "1:color:%u, TeacherWidth:%d, TeacherHeight:%d\n", colorRef, record->uTeacherViewWidth,
              record->uTeacherViewHeight);
        update();
        return;
    }
    auto m = std::make_unique<CNoteImageToShow>();
    const std::string folder = DocumentFolder(id);
    KRLOG(kModule, 0, "SetOfficeViewParam:StorePath=%s\n", folder.c_str());
    const int ok = m->InitPageImageCountAndPath(record, folder);
    KRLOG(kModule, 0, "Check ImageToShow Init result %d\n", ok);
    take(*m);
    KRLOG(kModule, 0, "2:color:%u, TeacherWidth:%d, TeacherHeight:%d\n", colorRef, record->uTeacherViewWidth,
          record->uTeacherViewHeight);
    {
        // The synchronisation worker replaces m_sets from its own thread, so the lock is held
        // while the saved marks are copied into the new model.
        KRLockGuard<KRMutex> lk(m_lock);
        for (const AnnotationSet& s : m_sets)
            if (s.id == id) m->ApplyAnnotatedPages(s.pages.data(), s.pages.size());
    }
    // The model is stored even when its setup failed. The current id is set before Fallback runs,
    // so Fallback checks this document's readiness and not the previous one's.
    m_models.push_back(std::move(m));
    m_current = id;
    m_nTool = record->nTool;
    m_nState = 1;
    if (!ok) Fallback(__LINE__);
    update();
}

// Joins each point to the one before it, with (0, 0) as the mark for no point. In state 0 with the
// chalk, (10,10), (20,15), (0,0), (50,50) draw one line, from (10,10) to (20,15): the zero point
// breaks the stroke and (50,50) begins a new one.
void CNoteOfficeStudent::OnOfficeDraw(int32_t x, int32_t y) {
    QPoint last;
    {
        KRLockGuard<KRMutex> lk(m_lock);
        // The point is stored even when nothing is drawn, because OnTimer moves the teacher's
        // pointer by it.
        last = m_lastPoint;
        m_lastPoint = QPoint(x, y);
    }
    CNoteImageToShow* m = CurrentModel();
    if (m_nState != 0 || !m || (x == 0 && y == 0) || last == QPoint(0, 0)) return;
    if (m_nTool == OFFICE_TOOL_CHALK) {
        m->DrawChalkLine(last.x(), last.y(), x, y);
        update();
    } else if (m_nTool == OFFICE_TOOL_ERASER) {
        m->DrawEraserBitmapLine(last.x(), last.y(), x, y);
        update();
    }
}

// Clear and colour are commands that leave the current tool as it is; another code becomes the
// tool. The colour arrives as a COLORREF and is turned into the model's ARGB.
void CNoteOfficeStudent::OnOfficeTools(uint32_t code, uint32_t value) {
    CNoteImageToShow* m = CurrentModel();
    if (code == OFFICE_TOOL_CLEAR) {
        if (m) m->ClearMarks();
        update();
    } else if (code == OFFICE_TOOL_COLOR) {
        if (m) m->SetPenColor(ColorRefToArgb(value));
    } else {
        m_nTool = static_cast<int>(code);
    }
    // Forgets the last point after each tool message, so that the next stroke is not joined to the
    // previous one.
    KRLockGuard<KRMutex> lk(m_lock);
    m_lastPoint = QPoint(0, 0);
}

// A zero side is ignored, while a size out of bounds leads to the fallback. An accepted size goes
// to all models, not just the current one.
void CNoteOfficeStudent::OnOfficeViewChange(uint32_t w, uint32_t h) {
    if (w == 0 || h == 0) return;
    if (!TeacherViewSizeAccepted(w, h)) {
        KRLOG(kModule, 6, "Teacher view size refused:(%u, %u)\n", w, h);
        Fallback(__LINE__);
        return;
    }
    for (auto& m : m_models) m->SetTeacherViewSize(w, h);
    update();
}

// Without a current document the event is dropped and the state stays. State 1 also forgets the
// last point, which separates the strokes before and after it.
void CNoteOfficeStudent::OnOfficeViewEvent(uint32_t state, int32_t seek) {
    CNoteImageToShow* m = CurrentModel();
    if (!m) return;
    m_nState = static_cast<int>(state);
    m->SetSeek(static_cast<uint32_t>(std::max(0, seek)));
    if (state == 1) {
        KRLockGuard<KRMutex> lk(m_lock);
        m_lastPoint = QPoint(0, 0);
    }
    update();
}

// Removes the document's model and then its cache folder. The folder goes even when no model was
// found, as pages may have been downloaded without being shown.
void CNoteOfficeStudent::OnOfficeDelete(uint32_t low, uint32_t high) {
    const GSID id{low, high};
    KRLOG(kModule, 0, "student CUSTOM_MSG_OFFICEDELETE:[GSID:%s]\n", GsidText(id).c_str());
    bool found = false;
    for (auto it = m_models.begin(); it != m_models.end(); ++it) {
        KRLOG(kModule, 0, "student enum vector:[%s]\n", GsidText((*it)->GetGsid()).c_str());
        if ((*it)->GetGsid() == id) {
            m_models.erase(it);
            found = true;
            break;
        }
    }
    // The id is cleared first, so Fallback does not ask for a stream of the deleted document.
    if (found && m_current == id) {
        m_current = GSID{};
        Fallback(__LINE__);
    }
    const std::string root = StudentRoot();
    // With an empty root the path below would start at the file system's root, so nothing is
    // removed.
    if (root.empty() || id.IsBoard()) return;
    const std::string folder = root + "/" + GsidText(id);
    KRLOG(kModule, 0, "student Delete cache path:[%s]\n", folder.c_str());
    // Links inside are removed as links; their targets stay.
    std::error_code ec;
    if (!fs::is_symlink(folder, ec)) fs::remove_all(folder, ec);
    else fs::remove(folder, ec);
    // The student's root goes with its last document. When the test itself fails, is_empty gives
    // false and the root stays.
    if (fs::is_empty(root, ec)) fs::remove(root, ec);
}

// Only queues the page, so the GUI thread does not wait for the download. PageOutThread fetches it
// and WindowProc puts it into the document's model.
void CNoteOfficeStudent::OnRecvPageOut(uint32_t low, uint32_t high, int page) {
    const GSID id{low, high};
    const std::string folder = DocumentFolder(id);
    if (!folder.empty()) krplat::MakeDirs(folder);
    {
        KRLockGuard<KRMutex> lk(m_lock);
        m_pageOuts.emplace_back(id, page);
    }
    m_pageOutCv.notify_all();
}

// Sent, not posted: the parent receives the caller's own pointer, which has to last only for the
// call.
void CNoteOfficeStudent::ForwardViewParam(const OFFICE_SYNC_PARAM* record) {
    if (!record) return;
    if (HWND parent = HwndOf(parentWidget()))
        krgui::SendMessage(parent, WM_NOTE_OFFICE_START, reinterpret_cast<WPARAM>(record), 0);
}

// An id of 0 does not count as ready, whatever the list holds.
bool CNoteOfficeStudent::IsDocumentReady(uint32_t low, uint32_t high) const {
    const uint64_t id = GSID{low, high}.Value();
    return id != 0 && std::find(m_ready.begin(), m_ready.end(), id) != m_ready.end();
}

// History ------------------------------------------------------------------------------

void CNoteOfficeStudent::ShowFirstHistoryPage() {
    m_bHistory = true;
    m_nHistoryIndex = 0;
    update();
}

// Switches history on and works out the page the teacher is on, from the seek and the page height:
// 2800 / 1400 is page 2. A height of 0 gives page 0 instead of a division by zero.
CNoteImageToShow* CNoteOfficeStudent::HistoryModel(uint32_t* teacherPage) {
    CNoteImageToShow* m = CurrentModel();
    if (!m) {
        KRLOG(kModule, 6, "GSID:%s class not found\n", GsidText(m_current).c_str());
        return nullptr;
    }
    m_bHistory = true;
    const uint32_t h = m->GetPageHeight();
    *teacherPage = h ? m->GetSeek() / h : 0;
    return m;
}

// An index of -1 means that no history page is chosen yet. Cast to unsigned it lies above the last
// page, so the first step back starts from the teacher's page: with 10 pages and the teacher on
// page 4 it shows page 3. Later steps go down by one and stop at page 0.
int CNoteOfficeStudent::ShowPrevHistoryPage() {
    uint32_t t = 0;
    CNoteImageToShow* m = HistoryModel(&t);
    if (!m) return 0;
    const uint32_t n = m->GetPageCount();
    const auto index = static_cast<uint32_t>(m_nHistoryIndex);
    if (index > n - 1) {
        if (t > 0) m_nHistoryIndex = static_cast<int>(t - 1);
        else ShowCurrentPage(__FILE__, __LINE__);  // the teacher's first page: nothing before it
    } else if (index != 0) {
        --m_nHistoryIndex;
    }
    update();
    return 1;
}

// Steps forward until the teacher's page is reached, where history ends: with the teacher on page
// 4, index 2 becomes 3, and the next step returns to the live view.
int CNoteOfficeStudent::ShowNextHistoryPage() {
    uint32_t t = 0;
    CNoteImageToShow* m = HistoryModel(&t);
    if (!m) return 0;
    if (static_cast<uint32_t>(m_nHistoryIndex) <= m->GetPageCount() - 1) {
        ++m_nHistoryIndex;
        if (static_cast<uint32_t>(m_nHistoryIndex) == t) ShowCurrentPage(__FILE__, __LINE__);
    }
    update();
    return 1;
}

// Resetting the index to -1 makes the next step back start from the teacher's page again. File and
// line serve only the log entry.
void CNoteOfficeStudent::ShowCurrentPage(const char* file, int line) {
    m_bHistory = false;
    m_nHistoryIndex = -1;
    const char* slash = file ? strrchr(file, '/') : nullptr;
    KRLOG(kModule, 6, "display history error.to current.[%s, %d]\n", slash ? slash + 1 : file ? file : "", line);
    update();
}

// Painting -----------------------------------------------------------------------------

void CNoteOfficeStudent::Fallback(int line) {
    // A hidden view changes nothing, so the current id is kept.
    if (!isVisible()) return;
    KRLOG(kModule, 0, "Check Invalid to Stream Mode, nLine = %d\n", line);
    // A document that was reported complete but cannot be shown is requested as a stream. Erasing
    // its id keeps later fallbacks from asking again until OnDocumentDownloaded has checked it
    // anew.
    if (IsDocumentReady(m_current.Low, m_current.High)) {
        KRLOG(kModule, 6, "Pass Page But Paint Error.GSID:%s, bug line:%d\n", GsidText(m_current).c_str(), line);
        Ask(true, m_current.Value());
        std::erase(m_ready, m_current.Value());
    }
    if (HWND parent = HwndOf(parentWidget())) krgui::SendMessage(parent, WM_NOTE_DISPLAY_SWITCH, 1, 0);
    m_current = GSID{};
}

// Painting must not switch the display while its QPainter is active, so the fallback is posted and
// runs after the paint event. Until WindowProc handles it, further failures are ignored and the
// first line number is kept.
void CNoteOfficeStudent::FallbackAfterPaint(int line) {
    if (m_pendingFallbackLine) return;
    m_pendingFallbackLine = line;
    krgui::PostMessage(GetSafeHwnd(), m_fallbackMessage, 0, 0);
}

// Centres the fitted page in the widget: a fit of 450 x 600 in 800 x 600 starts at left 175, top
// 0. False when the fit is larger than the widget.
bool CNoteOfficeStudent::DisplayRect(const CNoteImageToShow& m, QRect* out) {
    const QRect client = rect();
    QRect fit;
    const_cast<CNoteImageToShow&>(m).GetWholePageDisplaySeek(&client, &fit);
    if (fit.width() > client.width() || fit.height() > client.height()) {
        KRLOG(kModule, 6, "Display area larger than client area[%d, %d][%d, %d]\n", fit.width(), fit.height(),
              client.width(), client.height());
        return false;
    }
    *out = QRect((client.width() - fit.width()) / 2, (client.height() - fit.height()) / 2, fit.width(), fit.height());
    return true;
}

// Turns a teacher-view point into a widget point, on the same area that PaintLive draws to. With a
// teacher view of 1000 x 500 and a widget of 800 x 400, (500, 250) becomes (400, 200) in stacked
// display; in slide display the point is scaled into the centred page instead.
bool CNoteOfficeStudent::MapPointer(QPoint t, QPointF* out) {
    CNoteImageToShow* m = CurrentModel();
    uint32_t tw = 0, th = 0;
    if (m) m->GetTeacherViewSize(&tw, &th);
    if (!m || tw == 0 || th == 0) {
        KRLOG(kModule, 6, "pt:%d.uTeacherViewHeight:%u  uTeacherViewWidth:%u\n", m ? 1 : 0, th, tw);
        return false;
    }
    if (m->GetDisplayMode() == 1) {
        QRect r;
        if (!DisplayRect(*m, &r)) return false;
        *out = QPointF(r.left() + double(t.x()) * r.width() / tw, r.top() + double(t.y()) * r.height() / th);
    } else {
        *out = QPointF(double(t.x()) * width() / tw, double(t.y()) * height() / th);
    }
    return true;
}

// Since the widget has no background drawn for it, the failing paths with a visible area fill it
// too before they ask for the fallback.
void CNoteOfficeStudent::PaintLive(QPainter& p) {
    CNoteImageToShow* m = CurrentModel();
    if (!m) {
        p.fillRect(rect(), Qt::white);
        KRLOG(kModule, 1, "[INVALID]OnPaint but m_CurrentImageToShow\n");
        FallbackAfterPaint(__LINE__);
        return;
    }
    if (width() <= 0 || height() <= 0) {
        KRLOG(kModule, 1, "[INVALID]OnPaint but Client is Empty\n");
        FallbackAfterPaint(__LINE__);
        return;
    }
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (m->GetDisplayMode() == 1) {
        // Black covers the borders that the centred page leaves free.
        p.fillRect(rect(), Qt::black);
        const QImage* page = m->GetCurrentPageBitmap();
        QRect r;
        if (!page) {
            KRLOG(kModule, 1, "Paint ImageToShow Get current Bitmap is nil[%u/%u]\n", m->GetSeek(), m->GetPageCount());
            FallbackAfterPaint(__LINE__);
            return;
        }
        if (!DisplayRect(*m, &r)) {
            FallbackAfterPaint(__LINE__);
            return;
        }
        p.drawImage(r, *page);
    } else {
        const QImage* band = m->GetPaintBitmap();
        if (!band) {
            KRLOG(kModule, 1, "Paint ImageToShow Get Paint Bitmap is nil\n");
            p.fillRect(rect(), Qt::white);
            FallbackAfterPaint(__LINE__);
            return;
        }
        // The band is stretched over the whole widget, the same scaling MapPointer uses, so the
        // pointer stays on the spot the teacher points at.
        p.drawImage(rect(), *band);
    }
    // The teacher's pointer: its tool's picture in its own size, and a
    // circle, red while static, blue while moving.
    if (m_pointerToPaint.x() >= 0) {
        // A tool without a picture still gets the circle.
        const QImage* tool = nullptr;
        if (m_nTool == OFFICE_TOOL_MOVE)
            tool = &m_pointerPictures[m_nState == 1 ? 0 : 1];
        else if (m_nTool == OFFICE_TOOL_CHALK)
            tool = &m_pointerPictures[2];
        else if (m_nTool == OFFICE_TOOL_ERASER)
            tool = &m_pointerPictures[3];
        if (tool && !tool->isNull()) p.drawImage(m_pointerToPaint, *tool);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(QColor::fromRgba(m_nState == 1 ? 0xFFFF0000 : 0xFF0000FF), 1.0));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(m_pointerToPaint.x() - 5, m_pointerToPaint.y() - 5, 10, 10));
        // Remembered so that OnTimer asks for a new paint only when the pointer has moved.
        m_pointerPainted = m_pointerToPaint;
    }
}

// When the page cannot be shown, history ends and the live view is painted with the same painter,
// so this paint event still fills the widget.
void CNoteOfficeStudent::PaintHistory(QPainter& p) {
    CNoteImageToShow* m = CurrentModel();
    if (!m) {
        ShowCurrentPage(__FILE__, __LINE__);
        PaintLive(p);
        return;
    }
    // Takes the page from the model's memory or loads it, so a history page shows the marks held
    // for it.
    const QImage* page = m->PagePicture(m_nHistoryIndex);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (m->GetDisplayMode() == 1) {
        QRect r;
        if (!page || !DisplayRect(*m, &r)) {
            ShowCurrentPage(__FILE__, __LINE__);
            PaintLive(p);
            return;
        }
        p.fillRect(rect(), Qt::black);
        p.drawImage(r, *page);
        QFont font("Arial");
        font.setPixelSize(13);  // 10 points at 96 dpi
        p.setFont(font);
        p.setPen(QColor::fromRgba(0xFFFF0000));
        // Pages count from 0 inside and from 1 in the label.
        p.drawText(QRect(width() - 200, 20, 200, 50), Qt::AlignCenter,
                   QString::fromUtf8("回看：第%1页").arg(m_nHistoryIndex + 1));
    } else {
        if (!page) {
            ShowCurrentPage(__FILE__, __LINE__);
            PaintLive(p);
            return;
        }
        p.drawImage(rect(), *page);
    }
}

void CNoteOfficeStudent::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (m_bHistory) PaintHistory(p);
    else PaintLive(p);
}

void CNoteOfficeStudent::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    KRLOG(kModule, 0, "CNoteOfficeStudent OnSize\n");
    // Models that miss a resize here receive the size when SetOfficeViewParam selects them.
    if (width() <= 0 || height() <= 0 || !CurrentModel()) return;
    for (auto& m : m_models) m->SetLocalViewSize(static_cast<uint32_t>(width()), static_cast<uint32_t>(height()));
}

void CNoteOfficeStudent::mouseDoubleClickEvent(QMouseEvent* e) {
    if (e->button() == Qt::LeftButton) SendMainWndMessage(WM_TOGGLE_TEACH_AREA_FULL, 0, 0);
}

// Moves the pointer at the timer's pace, not per message: only the latest point counts, and points
// between two ticks are skipped. The point is copied under the lock and mapped outside it.
void CNoteOfficeStudent::OnTimer(unsigned id) {
    if (id != kPointerTimer) return;
    QPoint last;
    {
        KRLockGuard<KRMutex> lk(m_lock);
        last = m_lastPoint;
    }
    if (last == QPoint(0, 0)) return;
    QPointF mapped;
    if (!MapPointer(last, &mapped)) return;
    m_pointerToPaint = mapped;
    if (mapped != m_pointerPainted) update();
}

// Returns 1 for the messages handled here and 0 for others. The two that carry a record own it,
// and it is freed here even when no model takes it.
LRESULT CNoteOfficeStudent::WindowProc(UINT message, WPARAM, LPARAM lParam) {
    if (message == m_fallbackMessage) {
        // Cleared before Fallback runs, so a paint that fails from then on can post a new
        // fallback.
        const int line = m_pendingFallbackLine;
        m_pendingFallbackLine = 0;
        if (line) Fallback(line);
        return 1;
    }
    if (message == m_pageOutMessage) {
        auto* rec = reinterpret_cast<CachePageRecord*>(lParam);
        if (rec) {
            // To that document's model, if it still exists.
            if (CNoteImageToShow* m = FindModel(rec->id)) m->ApplyAnnotatedPages(rec, 1);
            update();
        }
        delete rec;
        return 1;
    }
    if (message == WM_NOTE_DOCUMENT_DOWNLOADED) {
        std::unique_ptr<DocumentListRecord> rec(reinterpret_cast<DocumentListRecord*>(lParam));
        OnDocumentDownloaded(rec.get());
        return 1;
    }
    return 0;
}
