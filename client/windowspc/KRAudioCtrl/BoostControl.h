#pragma once
// The microphone boost as one control with several channels (a stereo
// boost has a left and a right level). Reading and setting go over every
// channel the control has, never the first alone.

class CBoostControl {
public:
    // Channel ids run from 0 to kMaxChannel; a control has some of them.
    static constexpr int kMaxChannel = 31;

    virtual ~CBoostControl() = default;
    virtual bool HasChannel(int channel) = 0;
    // Levels in hundredths of a dB.
    virtual bool Range(long* lo, long* hi) = 0;
    virtual bool Get(int channel, long* level) = 0;
    virtual bool Set(int channel, long level) = 0;
};

// Range and level in dB. The level is the highest of the channels, so a
// control still boosted on one side reads as boosted. False when the control
// has no channel or one cannot be read.
bool ReadBoost(CBoostControl& control, float* minDb, float* maxDb, float* levelDb);
// Sets every channel to `dB`; false when the value is not a level or a
// channel refused it.
bool WriteBoost(CBoostControl& control, float dB);
