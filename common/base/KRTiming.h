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
    // Close: pause between the close block and closing the socket.
    int closeLingerMs = 50;

    // Synchronous requests of the terminal.
    int replyWaitMs = 3000;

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
    // the request's own pause.
    int webConnectMs = 10000;
    int webStallMs = 30000;
    int webRetryPausePercent = 100;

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
};

// The profile in force (a copy).
KRTimingProfile KRGetTiming();
// Puts a profile in force, including the thread stop timing.
void KRSetTiming(const KRTimingProfile& p);
// The system's profile with every wait multiplied by `factor` (at least 1 ms each).
KRTimingProfile KRScaledTiming(double factor);
