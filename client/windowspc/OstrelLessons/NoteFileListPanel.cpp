/*
 * Takes an office document from the file dialog to page pictures and lists each one as an entry,
 * with the open button in the slot after the last. A click on that button checks the limits, asks
 * for a file and starts the converter, whose reports come back as window messages. The converter's
 * used flag ties this together: it is set before a start, reports arriving while it is clear are
 * dropped, and a done report, a failure, a refused start and the time limit all clear it. The
 * register remembers converted files, so a known path is selected again instead of converted.
 */
#include "NoteFileListPanel.h"

#include <QFileDialog>
#include <QFileInfo>
#include <cstring>
#include <vector>

#include "KRLog.h"
#include "KRSkin.h"
#include "KRTiming.h"
#include "KRWndMessages.h"
#include "VentrelInfoEducation.h"

namespace {

const char kModule[] = "CNoteFileListPanel";
const char kErrorCaption[] = "OFFICE展示错误";
const char kTipCaption[] = "小贴士@5";

// Null without a lesson or when g_pVentrel is of another class, so each caller tests the result
// before using the processing window.
CVentrelInfoEducation* Lesson() { return dynamic_cast<CVentrelInfoEducation*>(g_pVentrel); }

// An unlisted step gives null, and OnConvertProgress then leaves the last text standing. Step 8 is
// also passed in by OnConvertCancel, to show at once that a cancel is under way.
const char* StepText(int step) {
    switch (step) {
        case 1: return "启动安装虚拟打印机<br>ESC取消";
        case 2: return "安装虚拟打印机完成<br>ESC取消";
        case 3: return "启动虚拟转换<br>ESC取消";
        case 4: return "虚拟转换完成<br>ESC取消";
        case 5: return "分析转换文件<br>ESC取消";
        case 6: return "转储图像格式<br>ESC取消";
        case 7: return "处理完成，准备展示<br>ESC取消";
        case 8: return "用户正在取消";
        default: return nullptr;
    }
}

// Codes without a case of their own, 5 among them, share the general text. Code 6 is what OnTimer
// reports when the time limit runs out.
const char* ErrorText(int code) {
    switch (code) {
        case 1: return "OFFICE 展示失败";
        case 2: return "未知文件类型";
        case 3: return "文件展示失败";
        case 4: return "未安装相关软件";
        case 6: return "转换超时";
        case 7: return "用户取消";
        default: return "文档展示失败";
    }
}

// An owner that is no QWidget leaves the dialog without a parent. A cancelled dialog gives an
// empty string, which OnOpenDocument takes as nothing chosen.
QString DefaultChooser(HWND owner) {
    QWidget* parent = nullptr;
    if (auto* w = dynamic_cast<QWidget*>(krgui::FromHandle(owner))) parent = w;
    return QFileDialog::getOpenFileName(parent, QString(), QString(),
                                        "Microsoft Office(*.doc *.ppt *.docx *.pptx);;WPS File(*.wps)");
}

}  // namespace

// The open button gets this window as its notice window, while document entries report to
// m_notify. Its click therefore arrives in this class's WindowProc as WM_NOTE_SELECT_ITEM and
// starts OnOpenDocument.
CNoteFileListPanel::CNoteFileListPanel()
    : CNoteGraphChoosePanal(kDocumentList),
      m_converter(std::make_unique<CNotePrinterOperate>()),
      m_open(std::make_unique<CNoteFileItemButton>(GetSafeHwnd(), 0xFFFFFFFFu, 0xFFFFFFFFu)),
      m_sink([](const OfficeWireMessage& m) { return SendOfficeMessage(m); }) {
    m_open->Create(QString::fromUtf8("打开文档"), 0, QRect(kEntryX, 0, kEntryW, kEntryH), this, 153);
    m_open->DisableMenu();
    // Its picture is the skin's, dressed as any entry's.
    if (!g_pBitmapWidget) {
        KRLOG(kModule, 6, "g_pBitmapWidget is nil\n");
    } else if (std::unique_ptr<QImage> picture(CutSkinPicture(g_pBitmapWidget, kOpenPictureX, kOpenPictureY,
                                                                kOpenPictureW, kOpenPictureH));
               !picture) {
        KRLOG(kModule, 6, "Clone Back Ground Error.\n");
    } else {
        m_open->SetEntryPicture(*picture);
    }
    m_open->show();
    PlaceOpenButton();
}

CNoteFileListPanel::~CNoteFileListPanel() {
    // The timers stop first because OnTimer goes through m_converter without a null test, and
    // m_converter is null after the last line here.
    KillTimer(kConvertTimer);
    KillTimer(kCancelTimer);
    KillTimer(kUploadedTimer);
    m_open.reset();
    // The converter's worker ends at its flag and is joined; its reports
    // posted to this window are dropped with the window.
    m_converter.reset();
}

bool CNoteFileListPanel::IsAcceptedDocument(const QString& path) {
    // Only the part after the last dot counts: "a.b.PPTX" gives "pptx" and passes, a name without
    // a dot gives an empty suffix and fails.
    const QString ext = QFileInfo(path).suffix().toLower();
    return ext == "doc" || ext == "docx" || ext == "ppt" || ext == "pptx" || ext == "wps";
}

int CNoteFileListPanel::Box(const char* text, const char* caption) {
    if (!g_pVentrel) return 0;
    return g_pVentrel->ShowMsgBox(text, caption ? caption : "", 0);
}

void CNoteFileListPanel::resizeEvent(QResizeEvent* e) {
    CNoteGraphChoosePanal::resizeEvent(e);
    PlaceOpenButton();
}

void CNoteFileListPanel::PlaceOpenButton() {
    // Slots count from 1, so with three entries the button takes slot 4. Adding or removing an
    // entry must be finished before this runs, since the slot comes from the current count.
    if (m_open) m_open->setGeometry(SlotRect(static_cast<int>(EntryCount()) + 1));
}

int CNoteFileListPanel::AddDocumentEntry(GSID id, const QString& caption) {
    const int r = AddEntry(id.Low, id.High, caption);
    PlaceOpenButton();
    return r;
}

void CNoteFileListPanel::RemoveDocumentEntry(GSID id) {
    RemoveEntry(id.Low, id.High);
    // With the register entry gone, choosing the same file again converts it afresh instead of
    // selecting an entry that no longer exists.
    m_register.DeleteEntry(id.Low, id.High);
    PlaceOpenButton();
}

int CNoteFileListPanel::DocumentCount() const {
    int n = 0;
    // The board's entry has id 0 and adds nothing: the board plus five documents gives 5, which
    // reaches kMaxDocuments and makes OnOpenDocument refuse a sixth.
    for (size_t i = 0; i < EntryCount(); ++i) n += Entry(i)->GetItemId() != 0;
    return n;
}

int CNoteFileListPanel::RestoreFromRegister() {
    m_register.OpenRegister();
    std::vector<OfficeIndexRecord> records(m_register.EntryCount());
    if (records.empty() || !m_register.CopyEntries(records.data(), records.size())) return 0;
    for (const OfficeIndexRecord& r : records) {
        // Lives for one pass of the loop and is sent by address, so the receiver must copy what it
        // wants to keep. Longer names are cut to 259 bytes and a terminator.
        OfficeViewInitRecord init;
        init.nFresh = 0;
        init.nPresentation = r.presentation;
        init.uGSIDLow = r.id.Low;
        init.uGSIDHigh = r.id.High;
        init.nPageCount = r.pageCount;
        snprintf(init.szName, sizeof init.szName, "%s", r.name.c_str());
        snprintf(init.szFolder, sizeof init.szFolder, "%s", r.folder.c_str());
        krgui::SendMessage(m_notify, WM_NOTE_OFFICE_VIEW_INIT, reinterpret_cast<WPARAM>(&init), 0);
    }
    return static_cast<int>(records.size());
}

void CNoteFileListPanel::OnOpenDocument() {
    if (g_pVentrel) {
        const int status = g_pVentrel->GetRoomStatus();
        // Only a reminder: the box's result is ignored and opening goes on.
        if (status >= 2 && status <= 4)
            Box("在上课前预先准备上课用的文档，能提高课堂效率<br/>点击确定继续", kTipCaption);
    }
    if (DocumentCount() >= kMaxDocuments) {
        Box("文档展示数目已达到上限，请关闭暂不使用的文档", nullptr);
        return;
    }
    if (m_converter->GetPrinterUsedStatic()) {
        Box("设备使用中", nullptr);
        return;
    }
    const QString chosen = m_chooser ? m_chooser() : DefaultChooser(m_notify);
    m_open->SetCheck(0);
    m_open->update();
    if (chosen.isEmpty()) {
        KRLOG(kModule, 0, "GetOpenFileName ErrCode:%d\n", 0);
        return;
    }
    // Tested again because the dialog's filter does not cover a chooser set through
    // SetFileChooser.
    if (!IsAcceptedDocument(chosen)) {
        Box("当前版本仅支持Word、ppt、wps文档的展示", kTipCaption);
        return;
    }
    // UTF-8, so the length test below counts bytes, not characters: 100 Chinese characters of
    // three bytes each count as 300.
    const std::string path = chosen.toStdString();
    // The register keeps no longer path, so such a file could never be
    // found again: refused before anything is converted.
    if (path.size() >= kRegisterPathField) {
        Box(ErrorText(3), kErrorCaption);
        return;
    }
    CVentrelInfoEducation* lesson = Lesson();
    if (lesson) lesson->OpenWebDialog(GetSafeHwnd(), "初始化office共享。");
    m_converter->SetNotifyWnd(GetSafeHwnd());
    OfficeIndexRecord known;
    // A file converted before is only selected and checked. The processing window opened above
    // must be hidden on this path too, as no report will follow to do it.
    if (m_register.FindEntryByName(path.c_str(), &known)) {
        KRLOG(kModule, 0, "Find FileList In Recordlist.FileName:%s\n", path.c_str());
        krgui::SendMessage(m_notify, WM_NOTE_SELECT_ITEM, known.id.WParam(), known.id.LParam());
        CheckOnly(known.id.Low, known.id.High);
        if (lesson) lesson->HideWebDialog();
        return;
    }
    m_converter->SetDocumentName(path.c_str());
    // Set before the start, because OnConvertProgress ignores reports while the flag is 0. The
    // time limit is armed first as well, so it covers the start itself.
    m_converter->SetPrinterUsedStatic(1);
    KillTimer(kConvertTimer);
    SetTimer(kConvertTimer, KRGetTiming().docConvertLimitMs);
    if (!m_converter->PrinterDocument(path, m_register.StoreFolder())) {
        KRLOG(kModule, 0, "PrinterDocument Invalid.ErrCode:%d\n", 0);
        // No conversion is running, so the timer, the flag and the processing window are all put
        // back; otherwise the next open would be refused as busy.
        KillTimer(kConvertTimer);
        m_converter->SetPrinterUsedStatic(0);
        if (lesson) lesson->HideWebDialog();
    }
}

void CNoteFileListPanel::OnConvertProgress(int kind, int value) {
    // Drops what arrives after the end, such as a done report from a conversion that has already
    // been failed by the time limit.
    if (!m_converter->GetPrinterUsedStatic()) return;
    CVentrelInfoEducation* lesson = Lesson();
    switch (kind) {
        case CNotePrinterOperate::kStep:
            if (const char* text = StepText(value)) {
                KRLOG(kModule, 0, "Update Process Msg:%s\n", text);
                if (lesson) lesson->SendTextToWebDialog(text);
            }
            return;
        case 5:
        case CNotePrinterOperate::kPage: {
            // For kind 5 the value packs two numbers, the first in the low 16 bits and the second
            // in the high 16: 0x000C0003 shows as 3/12. A page report uses the low half only.
            char text[128];
            if (kind == 5)
                snprintf(text, sizeof text, "文档同步到网络:%d/%d<br>ESC取消", value & 0xFFFF, (value >> 16) & 0xFFFF);
            else
                snprintf(text, sizeof text, "文档格式转换:第%d页<br>ESC取消", value & 0xFFFF);
            if (lesson) lesson->SendTextToWebDialog(text);
            return;
        }
        case CNotePrinterOperate::kDone: {
            KillTimer(kConvertTimer);
            const GSID id = GSID::FromValue(m_converter->GetDocumentGSID());
            m_converter->SetPrinterUsedStatic(0);
            if (lesson) lesson->HideWebDialog();
            const std::string name = m_converter->GetDocumentName();
            const std::string folder = m_converter->GetPageFolder();
            OfficeViewInitRecord r;
            r.nFresh = 1;
            r.nPresentation = CNotePrinterOperate::IsPresentationName(name);
            r.uGSIDLow = id.Low;
            r.uGSIDHigh = id.High;
            r.nPageCount = value;
            snprintf(r.szName, sizeof r.szName, "%s", name.c_str());
            snprintf(r.szFolder, sizeof r.szFolder, "%s", folder.c_str());
            krgui::SendMessage(m_notify, WM_NOTE_OFFICE_VIEW_INIT, reinterpret_cast<WPARAM>(&r), 1);
            m_register.AddEntry(id.Low, id.High, name.c_str(), folder.c_str(), value, r.nPresentation);
            return;
        }
        case CNotePrinterOperate::kFailed:
            KillTimer(kConvertTimer);
            m_converter->SetPrinterUsedStatic(0);
            if (lesson) lesson->HideWebDialog();
            // Code 7 is the user's own cancel and needs no error box.
            if (value != 7) Box(ErrorText(value), kErrorCaption);
            return;
        default:
            return;
    }
}

void CNoteFileListPanel::OnConvertCancel() {
    OnConvertProgress(CNotePrinterOperate::kStep, 8);
    m_converter->CancelPrinter();
    // The cancel is repeated by timer until the used flag clears. If nothing is running, the first
    // tick finds the flag clear and stops the timer.
    SetTimer(kCancelTimer, KRGetTiming().docCancelRepeatMs);
}

void CNoteFileListPanel::OnOfficeUploaded(GSID id) {
    KillTimer(kUploadedTimer);
    // One id is held at a time: a second upload within the delay replaces the first and starts the
    // wait again.
    m_uploaded = id;
    SetTimer(kUploadedTimer, KRGetTiming().docUploadedNoticeMs);
}

void CNoteFileListPanel::OnTimer(unsigned id) {
    switch (id) {
        case kConvertTimer:
            // Timers repeat until killed, so this one is stopped at its first tick to act once per
            // conversion.
            KillTimer(kConvertTimer);
            if (!m_converter->GetPrinterUsedStatic()) return;
            // A print that has produced its job goes on without limit.
            if (!m_converter->CheckDocumentPrintSuccessOrExit())
                OnConvertProgress(CNotePrinterOperate::kFailed, 6);
            return;
        case kCancelTimer:
            if (m_converter->GetPrinterUsedStatic())
                m_converter->CancelPrinter();
            else
                KillTimer(kCancelTimer);
            return;
        case kUploadedTimer:
            KillTimer(kUploadedTimer);
            if (m_sink) m_sink(MakeOfficeUploaded(m_uploaded));
            return;
        default:
            return;
    }
}

LRESULT CNoteFileListPanel::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_NOTE_SELECT_ITEM:
            // Only the open button names this window as its notice window.
            OnOpenDocument();
            return 1;
        case WM_NOTE_CONVERT_PROGRESS:
            OnConvertProgress(static_cast<int>(wParam), static_cast<int>(lParam));
            return 1;
        case WM_WEB_ESC_KEY:
            OnConvertCancel();
            return 1;
        case WM_NOTE_OFFICE_UPLOADED:
            OnOfficeUploaded(GSID::FromParams(wParam, lParam));
            return 1;
        default:
            return CNoteGraphChoosePanal::WindowProc(message, wParam, lParam);
    }
}
