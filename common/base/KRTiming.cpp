/*
 * Keeps one process-wide set of timing values behind a mutex and hands it out by copy, so a caller
 * works on its own snapshot and sees a later change when it asks again. Putting a profile in force
 * also passes the stop polling values on to CKRThread, which is told of them separately. A scaled
 * profile is built from the header's defaults, not from the profile in force, and has no effect
 * until it is given to KRSetTiming.
 */
#include "KRTiming.h"

#include <mutex>

#include "KRThread.h"

namespace {
std::mutex g_timingLock;
KRTimingProfile g_timing;
}  // namespace

KRTimingProfile KRGetTiming() {
    std::lock_guard<std::mutex> lk(g_timingLock);
    return g_timing;
}

void KRSetTiming(const KRTimingProfile& p) {
    {
        std::lock_guard<std::mutex> lk(g_timingLock);
        g_timing = p;
    }
    // Runs after the inner block has released g_timingLock, so that lock is not held during the
    // call into CKRThread.
    CKRThread::SetCloseTiming(p.threadStopPolls, p.threadStopIntervalMs);
}

KRTimingProfile KRScaledTiming(double factor) {
    KRTimingProfile p;
    auto s = [factor](int& v) {
        // For a positive factor this rounds to the nearest whole number: with 0.01, 200 becomes
        // 2.5 and is cut to 2, while 30 becomes 0.8, is cut to 0 and then raised to 1.
        int n = static_cast<int>(v * factor + 0.5);
        v = n < 1 ? 1 : n;
    };
    // threadStopPolls is a count and keeps its default, so a stop's limit shrinks through the
    // interval alone: 8 x 200 ms becomes 8 x 20 ms at factor 0.1.
    s(p.threadStopIntervalMs);
    s(p.domainSendGapMs);
    s(p.domainRecvTimeoutMs);
    s(p.rankRecvTimeoutMs);
    s(p.rankWaitSlackMs);
    s(p.reconnectProbeWaitMs);
    s(p.reconnectRetryWaitMs);
    s(p.resumeSettleMs);
    s(p.resumeLookMs);
    s(p.serverWaitStepMs);
    s(p.sendWaitStepMs);
    s(p.msgBoxSecondMs);
    s(p.closeLingerMs);
    s(p.replyWaitMs);
    s(p.lateReplyKeepMs);
    s(p.termConnectRetryMs);
    s(p.termAfterConnectMs);
    s(p.termPlayRecordWaitMs);
    s(p.termViceIntraGapMs);
    s(p.keepAliveFastMs);
    s(p.keepAliveSlowMs);
    s(p.probeAnswerLingerMs);
    s(p.stopClientStepMs);
    s(p.whoisTotalMs);
    s(p.webConnectMs);
    s(p.webStallMs);
    s(p.webRetryPausePercent);
    s(p.webTotalMs);
    s(p.playerReadWaitMs);
    s(p.ftpConnectMs);
    s(p.ftpReplyMs);
    s(p.lessonFileRecvMs);
    s(p.lessonFileStartWaitMs);
    s(p.avUdpCheckMs);
    s(p.avTcpReopenMs);
    s(p.avViceUnitGapMs);
    s(p.printSettleMs);
    s(p.infoDownloadTakeMs);
    s(p.infoWebTakeMs);
    s(p.infoFtpTakeMs);
    s(p.infoStopJoinMs);
    s(p.infoFtpStopJoinMs);
    s(p.infoResConfigTimeoutMs);
    s(p.infoResConfigRetryMs);
    s(p.lessonSeatGuardMs);
    s(p.docServerGapMs);
    s(p.docRetryPauseMs);
    s(p.transcodeTakeMs);
    s(p.transcodeKillGraceMs);
    s(p.lessonFileStopGraceMs);
    s(p.stageFlushChatMs);
    s(p.stagePagesLateMs);
    s(p.stageClose30Ms);
    s(p.stageHideWindowMs);
    s(p.stageMemberListTeacherMs);
    s(p.stageMemberListStudentMs);
    s(p.stageStudentListGapMs);
    s(p.stageLoadHtmlMs);
    s(p.stageReconnectFirstMs);
    s(p.stageReconnectRetryMs);
    s(p.stageLogoffPauseMs);
    s(p.stageSwitchRetryMs);
    s(p.stageNotifySwitchOkMs);
    s(p.stageRoomInfoStepMs);
    s(p.stageRestartCameraAfterLogonMs);
    s(p.stageCameraRetryMs);
    s(p.stageCameraOpenFailedMs);
    s(p.stageRestartCameraMs);
    s(p.stageQuizFinishFirstMs);
    s(p.stageQuizFinishMs);
    s(p.stageAvLinkTimeoutMs);
    s(p.stagePlayFileWaitMs);
    s(p.stageShareRegionPauseMs);
    s(p.stageRemoteControlTimeoutMs);
    s(p.stageAddLessonMs);
    s(p.teachAreaListsMs);
    s(p.teachAreaShownDocMs);
    s(p.teachAreaSyncMs);
    s(p.docConvertLimitMs);
    s(p.docCancelRepeatMs);
    s(p.docUploadedNoticeMs);
    s(p.boardDownloadStepMs);
    return p;
}
