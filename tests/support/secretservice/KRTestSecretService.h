#pragma once
// A private D-Bus session with a secret service for one test program.
//
//   KRTestSecretService keyring;
//   if (!keyring.Start()) FAIL() << keyring.Error();
//   ... libsecret calls of this process now reach it ...
//   keyring.LockDefault();    // the "login" collection becomes locked
//   keyring.Stop();           // also in the destructor
//
// Start() makes a temporary folder, runs /usr/bin/dbus-daemon there with a
// configuration of its own (a socket in the folder, no service activation)
// and /usr/bin/gnome-keyring-daemon --foreground --components=secrets with
// HOME and XDG_* pointed into the folder; with `unlocked` it is given a
// test password on --unlock, which makes the "login" collection the
// unlocked default. This process gets DBUS_SESSION_BUS_ADDRESS. Start()
// waits (bounded) until the service owns its bus name.
//
// Both daemons die with the process that started them (parent-death
// signal); Stop() ends them (SIGTERM, SIGKILL after a grace period), reaps
// them, removes the folder and unsets DBUS_SESSION_BUS_ADDRESS.
//
// Link the target kr_test_secretservice; run such tests with LABELS e2e.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

class KRTestSecretService {
public:
    KRTestSecretService() = default;
    ~KRTestSecretService() { Stop(); }
    KRTestSecretService(const KRTestSecretService&) = delete;
    KRTestSecretService& operator=(const KRTestSecretService&) = delete;

    bool Start(bool unlocked = true, int timeoutMs = 15000);
    void Stop();

    const std::string& Error() const { return m_error; }
    const std::string& Folder() const { return m_dir; }
    const std::string& Address() const { return m_address; }

    // Locks the "login" collection through the service; true when it did.
    bool LockDefault();
    // Runs /usr/bin/dbus-send on the private bus; its output, or empty.
    std::string DbusSend(const std::vector<std::string>& args, int* exitCode = nullptr) const;

private:
    pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int stdinFd);
    static void End(pid_t& pid);

    std::string m_dir;
    std::string m_address;
    std::string m_error;
    pid_t m_bus = -1;
    pid_t m_keyring = -1;
};

// An unlocked private keyring for a whole test program, there before any
// test asks for one:
//   const auto* const g_env = ::testing::AddGlobalTestEnvironment(new KRKeyringEnvironment);
class KRKeyringEnvironment : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_TRUE(m_keyring.Start(true)) << m_keyring.Error(); }
    void TearDown() override { m_keyring.Stop(); }

private:
    KRTestSecretService m_keyring;
};
