#pragma once
// A print server of the test's own: cupsd with its configuration, spool and
// logs in a temporary folder, listening on 127.0.0.1 only, with one queue
// "KRTestQ" (the default) whose device is a file.
#include <string>

class PrivateCups {
public:
    ~PrivateCups() { Stop(); }
    // False with Error() when the server cannot be run here.
    bool Start();
    void Stop();
    const std::string& Error() const { return m_error; }
    // "127.0.0.1:PORT", for CUPS_SERVER.
    const std::string& Server() const { return m_server; }
    const std::string& Folder() const { return m_dir; }
    // The file the queue writes each job into.
    std::string OutputFile() const { return m_dir + "/out/job.out"; }
    std::string ErrorLog() const;
    // Lets the queue accept new jobs or refuse them (cupsaccept/cupsreject).
    bool SetAccepting(bool accept);

    static const char* const kQueue;

private:
    bool RunAdmin(const std::string& what, std::initializer_list<std::string> args);
    std::string m_dir;
    std::string m_server;
    std::string m_error;
    int m_pid = -1;
};
