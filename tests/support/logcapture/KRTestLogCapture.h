#pragma once
// Collects the logger's console lines while it lives: standard output goes
// to a temporary file meanwhile and is handed on to the real one afterwards
// (test failure messages included).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "KRLog.h"

class KRStdoutLogCapture {
public:
    // Clears `clearBits` of the logger settings (level 0 and console output
    // when they hold 0x7F; 0xFF also stops the log file).
    explicit KRStdoutLogCapture(uint32_t clearBits) {
        std::fflush(stdout);
        m_saved = g_KRLog.Settings();
        g_KRLog.SetSettings(m_saved & ~clearBits);
        m_file = std::tmpfile();
        m_oldFd = dup(1);
        if (m_file && m_oldFd >= 0) dup2(fileno(m_file), 1);
    }
    ~KRStdoutLogCapture() {
        const std::string all = All();
        if (m_oldFd >= 0) {
            dup2(m_oldFd, 1);
            close(m_oldFd);
        }
        g_KRLog.SetSettings(m_saved);
        if (!all.empty()) (void)!write(1, all.data(), all.size());
        if (m_file) std::fclose(m_file);
    }
    KRStdoutLogCapture(const KRStdoutLogCapture&) = delete;
    KRStdoutLogCapture& operator=(const KRStdoutLogCapture&) = delete;

    // Everything caught so far.
    std::string All() const {
        std::fflush(stdout);
        std::string out;
        if (!m_file) return out;
        char buf[4096];
        off_t off = 0;
        for (ssize_t r; (r = pread(fileno(m_file), buf, sizeof(buf), off)) > 0; off += r)
            out.append(buf, static_cast<size_t>(r));
        return out;
    }
    // How often `text` stands in what was caught.
    int Count(const char* text) const {
        const std::string all = All();
        int n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
        return n;
    }
    // True when some line names the module and holds the text.
    bool Has(const std::string& module, const std::string& text) const {
        const std::string all = All();
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            if (end == std::string::npos) end = all.size();
            const std::string line = all.substr(start, end - start);
            if (line.find("[" + module + "]") != std::string::npos && line.find(text) != std::string::npos)
                return true;
            start = end + 1;
        }
        return false;
    }

private:
    uint32_t m_saved;
    FILE* m_file = nullptr;
    int m_oldFd = -1;
};
