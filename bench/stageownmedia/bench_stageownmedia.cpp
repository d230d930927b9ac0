// The own camera frame from the capture callback through the stage's gate
// to the media client's main-video send path, in the teacher's two sending
// cases (the frame itself; the logo sent and the frame kept), beside the
// same frame handed to the send path directly. And one microphone block
// through the callback (gain and gate) beside the gain alone on the same
// block. A teacher's stage in class on the stage fixture (fake services on
// loopback).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "KRAudioIFace.h"
#include "KRDXCamera.h"
#include "KRStageFixture.h"
#include "StageTerm.h"
#include "VentrelSeat.h"

namespace {

CDialogStageEdu* g_stage = nullptr;

std::vector<unsigned char> Frame(int w, int h) {
    std::vector<unsigned char> f(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<unsigned char>(i * 7);
    return f;
}

void CameraThroughGate(benchmark::State& state, uint8_t sendMode) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    g_pVentrel->SetTeacherSendMode(sendMode);
    g_stage->RebuildGate();
    const auto pixels = Frame(w, h);
    CameraFrame frame{static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(pixels.size()),
                      pixels.data(), 0};
    CameraParam param;
    param.user = g_stage;
    const uint64_t sent0 = g_stage->SentCameraFrames() + g_stage->SentLogoFrames();
    for (auto _ : state) CDialogStageEdu::CameraFrameArrived(&frame, &param);
    if (g_stage->SentCameraFrames() + g_stage->SentLogoFrames() == sent0 && sendMode != 2)
        state.SkipWithError("the gate sent nothing");
    state.SetItemsProcessed(state.iterations());
    g_pVentrel->SetTeacherSendMode(0);
}

void BM_OwnCameraThroughGate(benchmark::State& state) { CameraThroughGate(state, 0); }
void BM_OwnCameraLogoKeepFrame(benchmark::State& state) { CameraThroughGate(state, 2); }

void BM_CameraSendPathDirect(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const auto pixels = Frame(w, h);
    const uint32_t uid = g_pVentrel->GetLoginUserUid(), room = g_pVentrel->GetRoomId();
    for (auto _ : state)
        StageTermSendVideo(uid, 2, room, static_cast<uint32_t>(w), static_cast<uint32_t>(h),
                           static_cast<uint32_t>(pixels.size()), pixels.data());
    state.SetItemsProcessed(state.iterations());
}

constexpr int kBlockBytes = 4096;  // one capture block of 16-bit stereo

void BM_MicThroughGate(benchmark::State& state) {
    std::vector<int16_t> pcm(kBlockBytes / 2, 100);
    KRWaveHdr hdr;
    hdr.lpData = reinterpret_cast<char*>(pcm.data());
    hdr.dwBufferLength = hdr.dwBytesRecorded = kBlockBytes;
    for (auto _ : state) {
        pcm[0] = 100;
        CDialogStageEdu::MicBlockArrived(&hdr, g_stage);
    }
    if (g_stage->SentAudioBlocks() == 0) state.SkipWithError("the gate sent nothing");
    state.SetBytesProcessed(state.iterations() * kBlockBytes);
}

void BM_MicGainAlone(benchmark::State& state) {
    std::vector<int16_t> pcm(kBlockBytes / 2, 100);
    for (auto _ : state) {
        pcm[0] = 100;
        AdjustAudioVolume(reinterpret_cast<unsigned char*>(pcm.data()), kBlockBytes, 4.0f, 16);
        benchmark::DoNotOptimize(pcm.data());
    }
    state.SetBytesProcessed(state.iterations() * kBlockBytes);
}

BENCHMARK(BM_OwnCameraThroughGate)->Args({352, 288})->Args({640, 480});
BENCHMARK(BM_OwnCameraLogoKeepFrame)->Args({352, 288})->Args({640, 480});
BENCHMARK(BM_CameraSendPathDirect)->Args({352, 288})->Args({640, 480});
BENCHMARK(BM_MicThroughGate);
BENCHMARK(BM_MicGainAlone);

class StageOwnMedia : public StageTest {};

TEST_F(StageOwnMedia, Run) {
    member.sceneGuest.byPosiType = 9;
    OpenAs(kTeacher, 2);
    info->answers.push_back({"确定要离开本课时", 6});
    info->answers.push_back({"您想怎样退出呢", 7});
    RunStarted(
        [&](CDialogStageEdu& s) {
            g_stage = &s;
            s.WindowProc(IOM_ROOM_STATUS, 0, 2);
            if (CRoomMember* me = g_pVentrel->GetMemberInfoByUid(kTeacher, false); me && me->pSeat)
                me->pSeat->byFlags |= CVentrelSeat::FLAG_VIDEO_ON | CVentrelSeat::FLAG_AUDIO_ON;
            s.RebuildGate();
            benchmark::RunSpecifiedBenchmarks();
        },
        600000);
    g_stage = nullptr;
}

}  // namespace
