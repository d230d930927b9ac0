// One resize of the lesson stage's widget tree (two seat panels, the four
// browser panels on "about:blank", the advertisement and the local video
// window): from the resize event through the layout pass to the teacher's
// seat panel painted into an image. Beside it, in the same run, a bare
// QWidget whose resize handler moves as many plain children to the same
// rectangles, and the layout's pure function alone.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QResizeEvent>
#include <cstdlib>
#include <memory>
#include <vector>

#include "DialogStageEdu.h"
#include "KRTestWeb.h"
#include "StageRules.h"
#include "VentrelInfoEducation.h"
#include "VideoStatic.h"

namespace {

// Two client sizes the window alternates between.
const QSize kSizes[2] = {QSize(1000, 600), QSize(1280, 760)};

StageLayoutInput Input(const QSize& s) {
    StageLayoutInput in;
    in.width = s.width();
    in.height = s.height();
    return in;
}

// As many plain children as the stage has, moved where the stage's go.
class BareStage : public QWidget {
public:
    BareStage() {
        for (int i = 0; i < 8; ++i) m_children.push_back(new QWidget(this));
    }
    QWidget* Seat() const { return m_children[0]; }

protected:
    void resizeEvent(QResizeEvent* e) override {
        const StageFullLayout l = ComputeStageLayout(Input(e->size()));
        const StageRect rects[8] = {l.teacherVideo, l.studentVideo, l.memberList, l.tools,
                                    l.bulletin,     l.mainPanel,    l.ad,         l.board};
        for (int i = 0; i < 8; ++i) m_children[i]->setGeometry(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    }

private:
    std::vector<QWidget*> m_children;
};

void BM_StageResize(benchmark::State& state) {
    CVentrelInfoEducation lesson;  // a student's lesson: the advertisement is made
    g_pVentrel = &lesson;
    {
        CDialogStageEdu stage(nullptr, &ProgramStagePanelFactory());
        for (int id : {CDialogStageEdu::kPanelMain, CDialogStageEdu::kPanelBulletin, CDialogStageEdu::kPanelMemberList,
                       CDialogStageEdu::kPanelTools})
            stage.Panel(id)->Navigate("about:blank");
        stage.CreateAdvertisement();
        stage.resize(kSizes[0]);
        stage.show();
        stage.ApplyLayout();
        QApplication::processEvents();
        QImage seat(stage.TeacherPanel()->size(), QImage::Format_ARGB32_Premultiplied);
        int n = 0;
        for (auto _ : state) {
            stage.resize(kSizes[++n & 1]);
            stage.ApplyLayout();
            if (seat.size() != stage.TeacherPanel()->size())
                seat = QImage(stage.TeacherPanel()->size(), QImage::Format_ARGB32_Premultiplied);
            stage.TeacherPanel()->render(&seat);
            benchmark::DoNotOptimize(seat.constBits());
        }
        stage.hide();
    }
    g_pVentrel = nullptr;
}
BENCHMARK(BM_StageResize)->Unit(benchmark::kMicrosecond);

void BM_BareWidgetResize(benchmark::State& state) {
    BareStage bare;
    bare.resize(kSizes[0]);
    bare.show();
    QApplication::processEvents();
    QImage seat;
    int n = 0;
    for (auto _ : state) {
        bare.resize(kSizes[++n & 1]);
        if (seat.size() != bare.Seat()->size())
            seat = QImage(bare.Seat()->size(), QImage::Format_ARGB32_Premultiplied);
        bare.Seat()->render(&seat);
        benchmark::DoNotOptimize(seat.constBits());
    }
}
BENCHMARK(BM_BareWidgetResize)->Unit(benchmark::kMicrosecond);

void BM_LayoutFunction(benchmark::State& state) {
    int n = 0;
    for (auto _ : state) {
        StageFullLayout l = ComputeStageLayout(Input(kSizes[++n & 1]));
        benchmark::DoNotOptimize(l);
    }
}
BENCHMARK(BM_LayoutFunction);

}  // namespace

int main(int argc, char** argv) {
    krtest::PrepareWebEngine();
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
