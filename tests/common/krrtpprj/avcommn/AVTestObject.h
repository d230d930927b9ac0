/*
 * Stands in for a real CKRAVCommn user by copying the blocks it is handed into two lists behind
 * one mutex, so a test thread can count or compare them while delivery goes on.
 */
#pragma once
#include <mutex>
#include <vector>

#include "../RtpTestUtil.h"
#include "KRAVCommn.h"

// Collects what the queue threads hand over.
class TestAV : public CKRAVCommn {
public:
    // Closing here ends delivery while the overrides and the lists still exist; the base
    // destructor runs after both are gone.
    ~TestAV() override { Close(); }
    void OnReciveAudioData(int len, char* data) override {
        std::lock_guard<std::mutex> g(m);
        audio.emplace_back(data, data + len);
    }
    void OnReciveVideoData(int len, char* data) override {
        std::lock_guard<std::mutex> g(m);
        video.emplace_back(data, data + len);
    }
    void OnAudioEvent() override {}
    void OnVideoEvent() override {}
    size_t Audio() {
        std::lock_guard<std::mutex> g(m);
        return audio.size();
    }
    size_t Video() {
        std::lock_guard<std::mutex> g(m);
        return video.size();
    }
    std::mutex m;
    std::vector<rtptest::Bytes> audio, video;
};
