#pragma once
// Collects the logger's lines for the duration of a test: the logger writes
// to standard output, which goes to a temporary file meanwhile and is copied
// back afterwards (test failure messages included).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "KRLog.h"

class LogCapture {
public:
    LogCapture() {
        m_saved = g_KRLog.Settings();
        // Every level, to standard output, no log file.
        g_KRLog.SetSettings(m_saved & ~0xFFu);
        fflush(stdout);
        m_file = tmpfile();
        m_stdout = dup(1);
        if (m_file && m_stdout >= 0) dup2(fileno(m_file), 1);
    }
    ~LogCapture() {
        fflush(stdout);
        if (m_stdout >= 0) {
            dup2(m_stdout, 1);
            close(m_stdout);
        }
        const std::string text = All();
        if (!text.empty()) (void)!write(1, text.data(), text.size());
        if (m_file) fclose(m_file);
        g_KRLog.SetSettings(m_saved);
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
    std::string All() const {
        fflush(stdout);
        std::string s;
        if (!m_file) return s;
        const int fd = fileno(m_file);
        char buf[4096];
        off_t off = 0;
        ssize_t n;
        while ((n = pread(fd, buf, sizeof(buf), off)) > 0) {
            s.append(buf, static_cast<size_t>(n));
            off += n;
        }
        return s;
    }

private:
    uint32_t m_saved;
    FILE* m_file = nullptr;
    int m_stdout = -1;
};
