/*
 * Runs a student board inside a Qt application without a screen, so that a test program can feed
 * it messages and read back what it shows. Start builds the objects and Run enters the event loop.
 * Take, Quit and Report may come from other threads, so each posts a lambda to the application
 * object, which executes it on the GUI thread. Stop then tears everything down. All of them share
 * the file's global pointers, and only the GUI thread should touch the board.
 */
#include "term_driver_board.h"

#include <QApplication>
#include <QImage>
#include <QMetaObject>
#include <QWidget>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "KRTermMsgRecord.h"
#include "NoteBlackBroad.h"
#include "NoteBoardDisplay.h"
#include "NoteDocimgUpdata.h"
#include "NoteImageToShow.h"
#include "NoteOfficeStudent.h"
#include "VentrelInfoEducation.h"

namespace driverboard {
namespace {

class DriverLesson : public CVentrelInfoEducation {
public:
    DriverLesson(uint32_t uid, uint32_t teacher, uint32_t room) {
        m_record.sceneGuest.unUid = uid;
        m_record.sceneGuest.byType = 3;
        m_record.pszNickName = "student";
        SetGuestLoginInfo(&m_record);
        SetLoginUserType(3);
        SetRoomId(room);
        m_pszTitle = "lesson";
        AddMember(teacher, "teacher", 0);
    }
    // Answers 1 at once, so no modal box can halt the event loop.
    int ShowMsgBox(const std::string&, const std::string&, unsigned) override { return 1; }

private:
    MemberRecord m_record;
};

// Declared so that destruction in reverse order removes the window first and the application last,
// even without Stop.
std::unique_ptr<QApplication> g_app;
std::unique_ptr<DriverLesson> g_lesson;
std::unique_ptr<CNoteDocimgUpdata> g_exchange;
std::unique_ptr<QWidget> g_window;
// Not owned here: the parent g_window deletes the board.
CNoteBlackBroad* g_board = nullptr;

const char* Word(CNoteBlackBroad::Intake i) {
    switch (i) {
        case CNoteBlackBroad::Intake::Taken: return "taken";
        case CNoteBlackBroad::Intake::Ignored: return "ignored";
        case CNoteBlackBroad::Intake::Refused: return "refused";
        default: return "other";
    }
}

}  // namespace

void Start(int& argc, char** argv, uint32_t uid, uint32_t teacher, uint32_t room, const std::string& web) {
    // Qt picks its platform plugin while QApplication is constructed, so this must come first.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps the reference to argc, so the caller's argc and argv must outlive it.
    g_app = std::make_unique<QApplication>(argc, argv);
    g_lesson = std::make_unique<DriverLesson>(uid, teacher, room);
    g_pVentrel = g_lesson.get();
    DocExchangeContext c;
    c.roomId = room;
    c.teacherUid = teacher;
    c.loginUid = uid;
    g_exchange = std::make_unique<CNoteDocimgUpdata>(CHttpJsonReader(web.c_str()), c);
    g_DocumentUpdate = g_exchange.get();
    g_window = std::make_unique<QWidget>();
    g_window->resize(800, 560);
    g_board = new CNoteBlackBroad(g_window.get());
    g_board->setGeometry(0, 0, 800, 560);
    g_window->show();
    g_board->show();
    g_board->SetDisplayStaticShow(1);
}

void Run() { g_app->exec(); }

void Quit() { QMetaObject::invokeMethod(g_app.get(), [] { QApplication::quit(); }, Qt::QueuedConnection); }

void Stop() {
    // Each raw pointer is cleared before its object dies. Widgets must be gone before the
    // QApplication, hence g_app last.
    g_board = nullptr;
    g_window.reset();
    g_DocumentUpdate = nullptr;
    g_exchange.reset();
    g_pVentrel = nullptr;
    g_lesson.reset();
    g_app.reset();
}

void Take(uint32_t src, uint16_t type, uint32_t p1, uint32_t p2, const std::vector<uint8_t>& data) {
    QMetaObject::invokeMethod(
        g_app.get(),
        [=] {
            if (!g_board) return;
            // Captures are const here, so the record gets a writable copy that lasts until the
            // lambda returns.
            std::vector<uint8_t> bytes = data;
            CustomMsgRecord r{type, src, p1, p2, static_cast<uint32_t>(bytes.size()), bytes.empty() ? nullptr : bytes.data()};
            const CNoteBlackBroad::Intake i = g_board->TakeRoomMessage(r);
            std::printf("TAKE %u %u %s\n", static_cast<unsigned>(type), src, Word(i));
            std::fflush(stdout);
        },
        Qt::QueuedConnection);
}

// The blocking call makes capturing locals by reference sound. Without a board the result is an
// empty string.
std::string Report() {
    std::string out;
    QMetaObject::invokeMethod(
        g_app.get(),
        [&] {
            if (!g_board) return;
            QWidget* w = g_board->OfficeView() ? g_board->OfficeView()->Widget() : nullptr;
            auto* view = dynamic_cast<CNoteOfficeStudent*>(w);
            const CNoteImageToShow* m = view ? view->CurrentModel() : nullptr;
            const GSID id = view ? view->CurrentId() : GSID{};
            const bool folder = view && !id.IsBoard() && std::filesystem::exists(view->DocumentFolder(id));
            // Two six-digit colours, a space and the terminator take 14 bytes. A hidden or absent
            // view keeps the dashes, so the line still has both fields.
            char rgb[16] = "- -";
            if (w && !w->isHidden()) {
                QImage img(w->size(), QImage::Format_RGB32);
                // Pixels the view leaves unpainted read as ffffff.
                img.fill(Qt::white);
                w->render(&img);
                const QRgb c = img.pixel(img.width() / 2, img.height() / 2), e = img.pixel(2, img.height() / 2);
                std::snprintf(rgb, sizeof rgb, "%02x%02x%02x %02x%02x%02x", qRed(c), qGreen(c), qBlue(c), qRed(e),
                              qGreen(e), qBlue(e));
            }
            char line[256];
            std::snprintf(line, sizeof line, "VIEW %d %d %llu %u %u %u %d %s",
                          g_board->Display() && !g_board->Display()->isHidden() ? 1 : 0, w && !w->isHidden() ? 1 : 0,
                          static_cast<unsigned long long>(id.Value()), m ? m->GetSeek() : 0u,
                          m ? m->GetPageHeight() : 0u, m ? m->GetPageCount() : 0u, folder ? 1 : 0, rgb);
            out = line;
        },
        Qt::BlockingQueuedConnection);
    return out;
}

}  // namespace driverboard
