#pragma once
// The virtual printer's spool file (a PDF) to page pictures: every page in
// order becomes "%04d.jpg", its longer side 1400 pixels, in a new page folder
// below the store folder.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace poppler {
class document;
}

// Called after each page: (object, 6, pages written before this one, 0).
typedef int (*NotePageCallback)(void* object, int kind, int low, int high);

// The picture size of a page of `width` x `height` points: the longer side
// 1400 pixels, the other by the page's proportions, truncated.
void NotePageFit(double width, double height, int* pictureWidth, int* pictureHeight);

// Creates a new page folder below `store`, named by the UTC time `when`
// ("%04d%02d%02d%02d%02d%02d%03d"), with "-2", "-3", ... on a clash. Its
// name, or "" when none could be made.
std::string MakeNotePageFolder(const std::string& store, std::chrono::system_clock::time_point when);

class CNoteSpoolFileOp {
public:
    // Opens the spool file; the document id is kept for the caller.
    CNoteSpoolFileOp(const std::string& spoolPath, uint32_t idLow, uint32_t idHigh);
    ~CNoteSpoolFileOp();
    CNoteSpoolFileOp(const CNoteSpoolFileOp&) = delete;
    CNoteSpoolFileOp& operator=(const CNoteSpoolFileOp&) = delete;

    bool IsOpen() const { return m_doc != nullptr; }
    // The document's title, else the spool file's name, into `name` (cut to
    // size - 1 bytes at a character boundary). 1, or 0 when not open.
    int ReadSpoolHeader(char* name, size_t size);
    // Writes every page into a new page folder below `folder` and then
    // replaces `folder` (of `size` bytes) by that page folder. 1 done; 0 when
    // the running flag cleared (the pages written stay), or the file cannot
    // be read or has no page.
    int SplitSpoolFile(char* folder, size_t size, const std::atomic<int>* running, NotePageCallback callback,
                       void* object);
    int GetPageCount() const { return m_pageCount; }
    uint32_t IdLow() const { return m_idLow; }
    uint32_t IdHigh() const { return m_idHigh; }
    // Renders page `page` into "%04d.jpg" of `folder` (or of its sub-folder
    // `pageFolder` when given). A page that cannot be rendered becomes a white
    // page of its size. 1 written, 0 not.
    int WriteSpoolPage(const std::string& folder, int page, const std::string& pageFolder);

private:
    std::string m_path;
    std::unique_ptr<poppler::document> m_doc;
    int m_pageCount = 0;
    uint32_t m_idLow;
    uint32_t m_idHigh;
    // The size of the last page that could be read, for one that cannot.
    double m_lastWidth = 595.0;
    double m_lastHeight = 842.0;
};
