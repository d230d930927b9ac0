#pragma once
// The document list beside the board: the board's entry, one entry per
// open document and the open button, which turns an office file into page
// pictures through the converter, with progress in the processing window,
// Esc to cancel, a limit for a print that never starts, and the room
// notice a while after the last page was uploaded.
//
// Timers (the layer's): 100 the conversion's limit, 101 the repeat of a
// cancel, 102 the uploaded notice.

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>

#include "NoteGraphChoosePanal.h"
#include "NoteGsid.h"
#include "NoteOfficeSync.h"
#include "NoteOfficeViewManager.h"
#include "NotePrinterOperate.h"

// wParam of WM_NOTE_OFFICE_VIEW_INIT. Paths in UTF-8.
struct OfficeViewInitRecord {
    int32_t nFresh = 0;
    int32_t nPresentation = 0;
    uint32_t uGSIDLow = 0;
    uint32_t uGSIDHigh = 0;
    int32_t nPageCount = 0;
    char szName[260] = {};
    char szFolder[260] = {};
};

class CNoteFileListPanel : public CNoteGraphChoosePanal {
public:
    using FileChooser = std::function<QString()>;
    using OfficeSink = std::function<bool(const OfficeWireMessage&)>;

    static constexpr unsigned kConvertTimer = 100;
    static constexpr unsigned kCancelTimer = 101;
    static constexpr unsigned kUploadedTimer = 102;
    static constexpr int kMaxDocuments = 5;
    // The open button's picture in the skin bitmap.
    static constexpr int kOpenPictureX = 208, kOpenPictureY = 438, kOpenPictureW = 142, kOpenPictureH = 71;

    CNoteFileListPanel();
    ~CNoteFileListPanel() override;

    // The file dialog (a QFileDialog with the office filters by default).
    void SetFileChooser(FileChooser chooser) { m_chooser = std::move(chooser); }
    void SetSink(OfficeSink sink) { m_sink = std::move(sink); }
    CNotePrinterOperate& Converter() { return *m_converter; }
    CNoteOfficeViewManager& Register() { return m_register; }
    int IsConverterBusy() const { return m_converter->GetPrinterUsedStatic(); }
    CNoteFileItemButton* OpenButton() const { return m_open.get(); }

    int AddDocumentEntry(GSID id, const QString& caption);
    // Drops the entry and the document's register entry.
    void RemoveDocumentEntry(GSID id);
    // Open documents; the board's entry is not one.
    int DocumentCount() const;
    // Opens the register and sends WM_NOTE_OFFICE_VIEW_INIT (show 0) for
    // each document in it; the number of documents.
    int RestoreFromRegister();

    void OnOpenDocument();
    void OnConvertProgress(int kind, int value);
    void OnConvertCancel();
    void OnOfficeUploaded(GSID id);
    void OnTimer(unsigned id) override;
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

    // Accepted types, without regard to case.
    static bool IsAcceptedDocument(const QString& path);

protected:
    void resizeEvent(QResizeEvent* e) override;
    void PlaceOpenButton();
    int Box(const char* text, const char* caption);

    CNoteOfficeViewManager m_register;
    std::unique_ptr<CNotePrinterOperate> m_converter;
    std::unique_ptr<CNoteFileItemButton> m_open;
    FileChooser m_chooser;
    OfficeSink m_sink;
    GSID m_uploaded;
};
