#pragma once
// Collects the logger's lines while it lives.
#include <mutex>
#include <string>
#include <vector>

#include "KRLog.h"

class LogCapture {
public:
    LogCapture() {
        m_saved = g_KRLog.Settings();
        g_KRLog.SetReceivePort(0);  // leave the log port to others
        g_KRLog.Start(&LogCapture::Collect, this);
        g_KRLog.SetSettings((m_saved & ~0x7Fu) | (3u << 5));  // every level, to us
    }
    ~LogCapture() {
        g_KRLog.SetSettings(m_saved);
        g_KRLog.Start(nullptr, nullptr);
        // Stopped here rather than by the logger's own destructor, which runs
        // after the console command list is gone.
        g_KRLog.Stop();
    }
    // Lines of the module (and level name, when given) that hold the text.
    int Count(const std::string& module, const std::string& text, const std::string& level = "") const {
        std::lock_guard<std::mutex> g(m_lock);
        int n = 0;
        for (const auto& l : m_lines)
            if (l.find("[" + module + "]") != std::string::npos && l.find(text) != std::string::npos &&
                (level.empty() || l.find("[" + level + "]") != std::string::npos))
                ++n;
        return n;
    }
    bool Has(const std::string& module, const std::string& text, const std::string& level = "") const {
        return Count(module, text, level) > 0;
    }
    void Clear() {
        std::lock_guard<std::mutex> g(m_lock);
        m_lines.clear();
    }
    std::string All() const {
        std::lock_guard<std::mutex> g(m_lock);
        std::string s;
        for (const auto& l : m_lines) s += l;
        return s;
    }

private:
    static int Collect(const char* line, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> g(self->m_lock);
        self->m_lines.emplace_back(line);
        return 0;
    }
    mutable std::mutex m_lock;
    std::vector<std::string> m_lines;
    uint32_t m_saved;
};
