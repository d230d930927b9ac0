#pragma once
// What the stand-in audio control library records and answers with; the
// stand-in and the test that loads it share this layout.

struct FakeAudioState {
    float boost = 0;
    float micMute = 0;
    int micVolume = 0;
    int setResult = 1;       // what the setters return
    int boostGetResult = 1;  // what GetMicrophoneStrengthenControl returns
    int calls = 0;
    float lastBoostSet = -1;
    float lastMicMuteSet = -1;
    int lastMicVolumeSet = -1;
    float lastSpeakerMuteSet = -1;
    int boostSets = 0;
};
