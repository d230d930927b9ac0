#pragma once
// A print server of the test's own: cupsd with its configuration, spool and
// logs in a temporary folder, listening on 127.0.0.1 and on a local socket
// in that folder (where it knows its clients by their peer credentials),
// with one queue "KRTestQ" (the default) whose device is a file. Backends of
// ours can be put beside the system's own, and policies added.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

class PrivateCups {
public:
    ~PrivateCups() { Stop(); }
    // False with Error() when the server cannot be run here.
    bool Start();
    void Stop();
    const std::string& Error() const { return m_error; }
    // What CUPS_SERVER is set to: the local socket's path.
    const std::string& Server() const { return m_server; }
    std::string Socket() const { return m_dir + "/cups.sock"; }
    const std::string& Folder() const { return m_dir; }
    // The file the queue writes each job into.
    std::string OutputFile() const { return m_dir + "/out/job.out"; }
    std::string ErrorLog() const;
    // Before Start: the server also runs the backend `program` for device
    // URIs of the scheme `name` (as root when the server runs as root).
    void AddBackend(const std::string& name, const std::string& program) { m_backends.emplace_back(name, program); }
    // Before Start: text appended to cupsd.conf (a <Policy> block, say).
    void AddConfig(const std::string& text) { m_config += text + "\n"; }
    // Adds (or changes) a queue with this description, PPD file and device.
    bool AddQueue(const std::string& name, const std::string& info, const std::string& ppd, const std::string& uri);
    bool RemoveQueue(const std::string& name);
    // Lets the queue accept new jobs or refuse them (cupsaccept/cupsreject).
    bool SetAccepting(bool accept);

    static const char* const kQueue;

private:
    bool RunAdmin(const std::string& what, std::initializer_list<std::string> args);
    bool MakeServerBin(const std::string& dir);
    std::vector<std::pair<std::string, std::string>> m_backends;
    std::string m_config;
    std::string m_dir;
    std::string m_server;
    std::string m_error;
    int m_pid = -1;
};
