#pragma once
// An flock on a file of the runtime folder, named like the system's named
// event; held until released or destroyed.

#include <string>

namespace krupdate {

// The updater's own single-instance lock; whoever holds it owns the program
// folder's install (and its journal).
extern const char* const kUpdaterLockName;  // "Pellmark_KRUpdate"

class NamedLock {
public:
    NamedLock() = default;
    ~NamedLock() { Release(); }
    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;
    // False when another process holds it (or the name is not a plain name).
    bool Take(const std::string& name);
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

}  // namespace krupdate
