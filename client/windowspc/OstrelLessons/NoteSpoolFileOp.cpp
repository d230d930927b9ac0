/*
 * Turns a PDF into numbered JPEG pages with poppler. The constructor opens the document, and a
 * null m_doc afterwards makes the reading and writing methods return 0. SplitSpoolFile creates a
 * page folder, lets WriteSpoolPage render page after page into it, reports progress through the
 * callback and finally hands the folder's path back in the caller's buffer. The last readable page
 * size is kept between pages, so an unreadable page still gets a plausible picture.
 */
#include "NoteSpoolFileOp.h"

#include <sys/stat.h>
#include <time.h>

#include <QImage>
#include <QImageWriter>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <poppler-document.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "KRLog.h"
#include "KRPlatform.h"

namespace {

const char* const kModule = "CNoteSpoolFileOp";
constexpr int kFitSide = 1400;
constexpr int kJpegQuality = 75;

void PopplerMessage(const std::string& msg, void*) {
    KRLOG(kModule, 1, "poppler: %s\n", msg.c_str());
}

// "/spool/job7.pdf" gives "job7.pdf"; a path without a slash comes back whole.
std::string BaseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Cuts UTF-8 text to at most `room` bytes without splitting a character.
std::string CutUtf8(const std::string& s, size_t room) {
    if (s.size() <= room) return s;
    // s[n] is the first byte left out. If it is a continuation byte (10xxxxxx), the cut lies
    // inside a character and moves back: two three-byte characters with room 4 are cut to 3 bytes.
    size_t n = room;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
}

bool SaveJpeg(const QImage& img, const std::string& path) {
    QImageWriter w(QString::fromStdString(path), "jpeg");
    w.setQuality(kJpegQuality);
    if (w.write(img)) return true;
    KRLOG(kModule, 6, "Bitmap Save To Jpg Error.ErrCode:%d %s\n", static_cast<int>(w.error()),
          w.errorString().toStdString().c_str());
    return false;
}

}  // namespace

void NotePageFit(double width, double height, int* pictureWidth, int* pictureHeight) {
    width = std::fabs(width);
    height = std::fabs(height);
    // Without a usable size the picture becomes a square, which also avoids dividing by zero.
    if (width <= 0 || height <= 0) {
        *pictureWidth = *pictureHeight = kFitSide;
        return;
    }
    // 595 x 842 points has the ratio 0.7067 and gives 989 x 1400; 842 x 595 gives 1400 x 989. A
    // very thin strip keeps at least one pixel.
    const double ratio = width / height;
    if (ratio > 1) {
        *pictureWidth = kFitSide;
        *pictureHeight = std::max(1, static_cast<int>(kFitSide / ratio));
    } else {
        *pictureWidth = std::max(1, static_cast<int>(ratio * kFitSide));
        *pictureHeight = kFitSide;
    }
}

std::string MakeNotePageFolder(const std::string& store, std::chrono::system_clock::time_point when) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const time_t secs = static_cast<time_t>(ms / 1000);
    // The time is split in UTC, so a change of the local clock to or from summer time does not
    // disturb the order of the names.
    tm t{};
    gmtime_r(&secs, &t);
    char name[64];
    snprintf(name, sizeof(name), "%04d%02d%02d%02d%02d%02d%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
    // mkdir below creates a single level, so the store itself has to exist first.
    if (!krplat::MakeDirs(store)) {
        KRLOG(kModule, 6, "CreateDirectory Error.[Path]%s,[ErrCode]%d\n", store.c_str(), errno);
        return {};
    }
    // Created exclusively: two splits in one millisecond get two folders.
    for (int i = 1; i < 1000; ++i) {
        const std::string candidate = i == 1 ? std::string(name) : std::string(name) + "-" + std::to_string(i);
        if (mkdir((store + "/" + candidate).c_str(), 0700) == 0) return candidate;
        // Only a name already taken leads to the next suffix; another error would meet the next
        // name as well.
        if (errno != EEXIST) {
            KRLOG(kModule, 6, "CreateDirectory Error.[Path]%s/%s,[ErrCode]%d\n", store.c_str(), candidate.c_str(),
                  errno);
            return {};
        }
    }
    return {};
}

CNoteSpoolFileOp::CNoteSpoolFileOp(const std::string& spoolPath, uint32_t idLow, uint32_t idHigh)
    : m_path(spoolPath), m_idLow(idLow), m_idHigh(idHigh) {
    // This handler is set for the whole library, not for this document alone.
    poppler::set_debug_error_function(PopplerMessage, nullptr);
    m_doc.reset(poppler::document::load_from_file(spoolPath));
    // A locked document needs a password. It is dropped like an unreadable one, so IsOpen() is
    // false for both.
    if (!m_doc || m_doc->is_locked()) {
        KRLOG(kModule, 6, "CreateFile Invalid.ErrCode:%d SpoolFileName:%s\n", m_doc ? EACCES : EINVAL,
              spoolPath.c_str());
        m_doc.reset();
    }
}

// Defined here because the header only forward-declares poppler::document, and deleting it needs
// the full type.
CNoteSpoolFileOp::~CNoteSpoolFileOp() = default;

int CNoteSpoolFileOp::ReadSpoolHeader(char* name, size_t size) {
    if (!m_doc || !name || size == 0) return 0;
    std::string title;
    const poppler::byte_array utf8 = m_doc->get_title().to_utf8();
    title.assign(utf8.begin(), utf8.end());
    // The result is a C string, so the title ends at its first zero byte. If nothing is left, the
    // file name takes its place.
    const size_t zero = title.find('\0');
    if (zero != std::string::npos) title.resize(zero);
    if (title.empty()) title = BaseName(m_path);
    // One byte is kept for the terminator, which the copy below includes; a size of 1 gives an
    // empty string.
    const std::string cut = CutUtf8(title, size - 1);
    memcpy(name, cut.c_str(), cut.size() + 1);
    return 1;
}

// `folder` is input and output: the store on entry, the new page folder on success. When 0 is
// returned it still holds the store. One object serves one split, since m_pageCount is the page
// index and is not reset here.
int CNoteSpoolFileOp::SplitSpoolFile(char* folder, size_t size, const std::atomic<int>* running,
                                     NotePageCallback callback, void* object) {
    if (!folder || !m_doc) return 0;
    const int pages = m_doc->pages();
    if (pages <= 0) {
        KRLOG(kModule, 6, "no page in %s\n", m_path.c_str());
        return 0;
    }
    char title[260];
    ReadSpoolHeader(title, sizeof(title));
    const std::string store = folder;
    const std::string pageFolder = MakeNotePageFolder(store, std::chrono::system_clock::now());
    if (pageFolder.empty()) return 0;
    for (int i = 0; i < pages; ++i) {
        // Checked before each page, so a page already begun is finished. A null flag means the
        // split cannot be stopped.
        if (running && !running->load()) return 0;
        // A page that fails still counts: it is written white, so names and
        // count agree.
        WriteSpoolPage(store, m_pageCount, pageFolder);
        if (callback) callback(object, 6, m_pageCount, 0);
        ++m_pageCount;
    }
    const std::string result = store + "/" + pageFolder;
    // The terminator counts too: a buffer of 260 bytes takes a path of up to 259.
    if (result.size() + 1 > size) {
        KRLOG(kModule, 6, "page folder too long: %s\n", result.c_str());
        return 0;
    }
    memcpy(folder, result.c_str(), result.size() + 1);
    return 1;
}

int CNoteSpoolFileOp::WriteSpoolPage(const std::string& folder, int page, const std::string& pageFolder) {
    if (!m_doc) return 0;
    const std::string target = pageFolder.empty() ? folder : folder + "/" + pageFolder;
    // A failure here is only logged; the return value depends on whether the JPEG is saved.
    if (!krplat::MakeDirs(target))
        KRLOG(kModule, 6, "CreateDirectory Error.[Path]%s,[ErrCode]%d\n", target.c_str(), errno);
    char name[32];
    // Page indexes start at 0, so the first file is "0000.jpg".
    snprintf(name, sizeof(name), "/%04d.jpg", page);
    const std::string jpg = target + name;

    std::unique_ptr<poppler::page> p(m_doc->create_page(page));
    double w = m_lastWidth, h = m_lastHeight;
    if (p) {
        const poppler::rectf r = p->page_rect(poppler::crop_box);
        if (r.width() > 0 && r.height() > 0) {
            w = r.width();
            h = r.height();
            const auto o = p->orientation();
            // A page turned by a quarter is shown with its sides exchanged, and the picture has to
            // follow the shown shape.
            if (o == poppler::page::landscape || o == poppler::page::seascape) std::swap(w, h);
            m_lastWidth = w;
            m_lastHeight = h;
        }
    }
    int pw = 0, ph = 0;
    // The fitted size also sets the resolution. A point is 1/72 inch, so 595 points rendered at
    // 989 * 72 / 595, about 119.7 dpi, become 989 pixels.
    NotePageFit(w, h, &pw, &ph);
    if (p) {
        poppler::page_renderer renderer;
        renderer.set_paper_color(0xffffffff);
        renderer.set_image_format(poppler::image::format_argb32);
        renderer.set_render_hints(poppler::page_renderer::antialiasing | poppler::page_renderer::text_antialiasing);
        // One render at the resolution that gives the picture's size.
        const poppler::image pic = renderer.render_page(p.get(), pw * 72.0 / w, ph * 72.0 / h, 0, 0, pw, ph);
        // The QImage below borrows the pixels of `pic` without copying them, so it must not
        // outlive this block.
        if (pic.is_valid() && pic.width() > 0 && pic.height() > 0) {
            // Opaque on white paper: the pixels are written as they are.
            QImage view(reinterpret_cast<const uchar*>(pic.const_data()), pic.width(), pic.height(),
                        pic.bytes_per_row(), QImage::Format_RGB32);
            // Rounding in the renderer must not change the size that NotePageFit promised.
            if (view.width() != pw || view.height() != ph) view = view.copy(0, 0, pw, ph);
            return SaveJpeg(view, jpg) ? 1 : 0;
        }
    }
    KRLOG(kModule, 6, "Create bmp File Error.FileName:%s: page %d cannot be rendered, written white\n", jpg.c_str(),
          page);
    // A page that opened but did not render keeps its own size here; one that did not open has the
    // last readable size.
    QImage img(pw, ph, QImage::Format_RGB32);
    // A new QImage has undefined pixels until it is filled.
    img.fill(Qt::white);
    return SaveJpeg(img, jpg) ? 1 : 0;
}
