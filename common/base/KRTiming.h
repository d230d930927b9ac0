#pragma once
// The waits and periods of the network code in one place. The defaults are
// the system's values; tests scale them down to run quickly.

struct KRTimingProfile {
    // Stop protocol of every worker: polls x interval before giving up.
    int threadStopPolls = 8;
    int threadStopIntervalMs = 200;

    // Domain query: pause after each datagram, wait for a reply per pass.
    int domainSendGapMs = 30;
    int domainRecvTimeoutMs = 400;

    // Server ranking: wait per receive, and the slack on top of
    // fail limit x wait for the worker to end.
    int rankRecvTimeoutMs = 200;
    int rankWaitSlackMs = 2000;

    // Client reconnect: pause between probes of a lost server, pause after
    // a failed resume try.
    int reconnectProbeWaitMs = 1500;
    int reconnectRetryWaitMs = 50;
    // A resume that finds the old socket still held: pause after closing it,
    // then the look-again step (50 looks).
    int resumeSettleMs = 200;
    int resumeLookMs = 100;
    // Server side: one step of the wait for a client to come back (200 steps).
    int serverWaitStepMs = 100;
    // A send during a reconnect: one step of the wait for the new socket (10 steps).
    int sendWaitStepMs = 100;
    // One second of a box that closes itself ("caption@seconds").
    int msgBoxSecondMs = 1000;
    // Close: pause between the close block and closing the socket.
    int closeLingerMs = 50;

    // Synchronous requests of the terminal, and how long the reply of one
    // that timed out is still looked for (to be dropped) before it counts
    // as lost.
    int replyWaitMs = 3000;
    int lateReplyKeepMs = 30000;
    // Terminal: pause between connect tries, pause after connecting, the
    // wait before a recorded-lesson file is played, and the least gap
    // between two vice-video intra frames the server asks for.
    int termConnectRetryMs = 300;
    int termAfterConnectMs = 500;
    int termPlayRecordWaitMs = 1000;
    int termViceIntraGapMs = 2000;

    // Listening server: keep-alive periods, the pause before closing a
    // probe, and one step of the wait for a client's thread at stop (10 steps).
    int keepAliveFastMs = 6000;
    int keepAliveSlowMs = 13000;
    int probeAnswerLingerMs = 20;
    int stopClientStepMs = 20;

    // Whois: the whole query (connect, send, answer) must end within this.
    int whoisTotalMs = 5000;

    // Web requests and downloads: the connect limit, the stall limit (no
    // byte for this long ends a transfer) and the retry pauses in percent of
    // the request's own pause. A web request, and all tries of one call
    // together, end after the total limit (the INI's WebRequestSeconds).
    int webConnectMs = 10000;
    int webStallMs = 30000;
    int webRetryPausePercent = 100;
    int webTotalMs = 60000;

    // Recorded-lesson player: how long a read waits for enough chunks (in
    // 10 ms steps) before it ends the stream.
    int playerReadWaitMs = 3000;

    // FTP transfers: connect, and the wait for each reply of the server
    // (which also ends a command the server stopped reading).
    int ftpConnectMs = 10000;
    int ftpReplyMs = 15000;

    // Lesson-file service link: the receive time-out of its socket, and the
    // pause after starting the service before connecting again.
    int lessonFileRecvMs = 1000;
    int lessonFileStartWaitMs = 500;

    // Media client: how long after the first sent block the UDP check
    // looks for feedback, the pause between tries to open a TCP media
    // channel again, and the gap between the NAL units of a vice frame.
    int avUdpCheckMs = 8000;
    int avTcpReopenMs = 100;
    int avViceUnitGapMs = 20;

    // Virtual printer: the pause after a document was handed to the printer
    // before its queue is watched.
    int printSettleMs = 5000;

    // Lesson-information workers: how long a take waits for work (downloads,
    // web requests, FTP jobs), the empty takes after which an FTP thread
    // ends, the bound of a stop's join (downloads and web requests, FTP), and
    // the resource configuration's time-out and pause between tries.
    int infoDownloadTakeMs = 2000;
    int infoWebTakeMs = 200;
    int infoFtpTakeMs = 2000;
    int infoFtpEmptyTakes = 50;
    int infoStopJoinMs = 20000;
    int infoFtpStopJoinMs = 2000;
    int infoResConfigTimeoutMs = 4500;
    int infoResConfigRetryMs = 100;

    // The lesson room: how long a member who left the student or a waiting
    // seat is not put back by a server event.
    int lessonSeatGuardMs = 5000;

    // Document servers: the pause between two servers (and two queued
    // calls), and between the tries of a failed call or upload.
    int docServerGapMs = 100;
    int docRetryPauseMs = 1000;

    // Courseware transcoding: the wait for a job, the empty waits after
    // which the worker ends, and the grace a converter gets between SIGTERM
    // and SIGKILL.
    int transcodeTakeMs = 2000;
    int transcodeIdleTurns = 50;
    int transcodeKillGraceMs = 2000;

    // The lesson-file service: the grace between SIGTERM and SIGKILL when
    // the program ends the service it started.
    int lessonFileStopGraceMs = 2000;

    // The lesson stage's timers: the chat flush, the late start when pages
    // do not load, the room page's "close30", hiding the window after
    // "closeMainWin", the member-list ticks (teacher, student) and the
    // least gap between two student lists of a student, and the step from
    // one panel's load to the next.
    int stageFlushChatMs = 300;
    int stagePagesLateMs = 8000;
    int stageClose30Ms = 500;
    int stageHideWindowMs = 1000;
    int stageMemberListTeacherMs = 15000;
    int stageMemberListStudentMs = 17000;
    int stageStudentListGapMs = 16000;
    int stageLoadHtmlMs = 5;
    // Connection loss: the first reconnection by hand after a forced
    // disconnection and its retries, the pause between log-off and log-on,
    // the switch's retries, the ready notice after a switch, the seats'
    // status after a reconnection, and the camera restart after either.
    int stageReconnectFirstMs = 1000;
    int stageReconnectRetryMs = 3000;
    int stageLogoffPauseMs = 500;
    int stageSwitchRetryMs = 3000;
    int stageNotifySwitchOkMs = 1500;
    int stageRoomInfoStepMs = 2000;
    int stageRestartCameraAfterLogonMs = 1000;
    // The stage's own devices: the pause between camera open attempts, the
    // box after the last failed one, the reopen after a camera went away,
    // and the notification area's refresh after the pages loaded.
    int stageCameraRetryMs = 100;
    int stageCameraOpenFailedMs = 1500;
    int stageRestartCameraMs = 100;
    int stageRefreshTrayMs = 3000;
    // Started once the stage's pages have loaded: the tray icon's refresh,
    // the lesson banner, a guest's end of visit, the line quality and the
    // remaining-time check.
    int stageLessonBannerMs = 2000;
    int stageGuestCloseMs = 1800000;
    int stageSignalStrengthMs = 4000;
    int stageRemainTimeMs = 60000;
    // The quiz: showing a held quiz on a loaded main page, the teacher's
    // result after the start and after each answer; the answer link's
    // time-out.
    int stageQuizShowMs = 10;
    int stageQuizFinishFirstMs = 6000;
    int stageQuizFinishMs = 3000;
    int stageAvLinkTimeoutMs = 20000;
    // Local lesson-file playback: the pause between the terminal's playback
    // request and the service's play.
    int stagePlayFileWaitMs = 500;
    // Desktop sharing: the pause between hiding the stage and freezing the
    // screen for the region choice, and the wait for a student's answer to
    // a desktop-show request.
    int stageShareRegionPauseMs = 200;
    int stageRemoteControlTimeoutMs = 22000;
    // The toolbox page's "addLesson" after its own command asked for it.
    int stageAddLessonMs = 300;
    // The teacher's time reminder again while the lesson runs.
    int stageTimeReminderRepeatMs = 600000;

    // The teacher's teaching area: showing the lists after the cursor left,
    // asking the web service for the room's shown document once after
    // creation, and the room's document synchronisation.
    int teachAreaListsMs = 300;
    int teachAreaShownDocMs = 3000;
    int teachAreaSyncMs = 5000;
    // The document list: the limit of a conversion that has printed
    // nothing, the repeat of a cancel, and the room notice after the last
    // page was uploaded.
    int docConvertLimitMs = 120000;
    int docCancelRepeatMs = 7000;
    int docUploadedNoticeMs = 5000;
    // A student's page downloads start a random 0 to 29 of these steps after
    // the teacher's uploaded notice, so that a class does not fetch at once.
    int boardDownloadStepMs = 1000;
};

// The profile in force (a copy).
KRTimingProfile KRGetTiming();
// Puts a profile in force, including the thread stop timing.
void KRSetTiming(const KRTimingProfile& p);
// The system's profile with every wait multiplied by `factor` (at least 1 ms each).
KRTimingProfile KRScaledTiming(double factor);
