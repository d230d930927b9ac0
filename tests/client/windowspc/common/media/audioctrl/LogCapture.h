#pragma once
// Collects the logger's lines for the duration of a test, at every level and
// without the log file.
#include "KRTestLogCapture.h"

class LogCapture : public KRStdoutLogCapture {
public:
    LogCapture() : KRStdoutLogCapture(0xFFu) {}
};
