#pragma once
// The fake web service of the tests: an HTTP (and HTTPS) server on
// 127.0.0.1 that answers the web service's actions from fixture files or
// from what a test sets, serves files with ranges, guards paths with basic
// authentication, and records every request in order. It runs inside a
// test (which sets its knobs and reads the record directly) or as the
// program fake_web (see main.cpp).
//
// Actions: "/pc/index.php?a=<action>" (GET or POST) answers with the reply
// set for the action, else with the action handler, else with
// fixtures/<action>.json, else 404.
//
// Document server: EnableDocuments makes one fake a web server or an
// office-cache server of the document pipeline, with a store folder of its
// own (three fakes stand for the web server and two cache servers). Posts to
// kUploadPath keep their multipart parts in arrival order.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fakeweb {

struct Part {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
};

// One request as it arrived.
struct RecordedRequest {
    std::string method;
    std::string path;                                 // without the query
    std::string target;                               // as sent
    std::multimap<std::string, std::string> query;    // decoded
    std::multimap<std::string, std::string> headers;  // names lower-cased
    std::string range;                                // "Range" header or empty
    std::string authorization;
    std::string contentType;
    std::string body;         // raw body (empty for multipart)
    std::vector<Part> parts;  // multipart form parts
    int listenerPort = 0;

    // The decoded query value, empty when absent.
    std::string Param(const std::string& name) const;
    // A header's value by its lower-case name, empty when absent.
    std::string Header(const std::string& lowerName) const;
};

// An answer and its faults.
struct Reply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers
    int delayMs = 0;                                           // wait before answering
    int midBodyDelayMs = 0;                                    // wait after half of the body
    bool cutShort = false;  // send half the body, then close (the length promises all)
    bool chunked = false;   // no Content-Length: chunked transfer in two halves

    static Reply Json(const std::string& body) {
        Reply r;
        r.body = body;
        return r;
    }
    static Reply Redirect(const std::string& location, int status = 302) {
        Reply r;
        r.status = status;
        r.body.clear();
        r.contentType = "text/plain";
        r.headers.emplace_back("Location", location);
        return r;
    }
};

// Faults of a served file.
struct FileKnobs {
    size_t pauseAfter = 0;     // stop sending after this many bytes until Release() or Stop()
    size_t cutAfter = 0;       // close after this many bytes (the length promises all)
    size_t chunk = 64 * 1024;  // bytes per write
};

// The update server's Ed25519 signature of `message` with the key of the
// seed (64 hex digits) as 128 hex digits; empty on a bad seed.
std::string Ed25519SignHex(const std::string& seedHex, const std::string& message);

using ActionHandler = std::function<Reply(const RecordedRequest&)>;

// The multipart upload path of the document servers.
inline constexpr const char kUploadPath[] = "/pc/Public/teacherTools/document/upload_doc.php";

// Faults of a document server (EnableDocuments).
struct DocKnobs {
    int error = 0;        // "error" of every document action's reply
    int status = 200;     // HTTP status of document actions and uploads
    int stallMs = 0;      // document actions and uploads wait this long first (Stop ends the wait)
    int failUploads = 0;  // this many next uploads answer 500
    // Written in place of the real values when not empty: "storePath" of
    // ReceiveRecordList, "path" of the cache replies, "pageCount".
    std::string storePath;
    std::string cachePath;
    std::string pageCount;
};

class FakeWeb {
public:
    FakeWeb();
    ~FakeWeb();
    FakeWeb(const FakeWeb&) = delete;
    FakeWeb& operator=(const FakeWeb&) = delete;

    // Where fixtures/<action>.json are read (defaults to the source folder's).
    void SetFixtureDir(const std::string& dir);

    // Opens a listener on 127.0.0.1 with a port of its own and starts it;
    // with a certificate and key it speaks TLS. Returns the port, 0 on failure.
    int AddListener();
    int AddTlsListener(const std::string& certFile, const std::string& keyFile);
    // A plain listener on another loopback address (127.0.0.2: a second origin).
    int AddListenerOn(const std::string& address);
    // Ends every listener; waits in handlers end at once. Safe to repeat.
    void Stop();

    // Answers of actions and paths (an exact path, query excluded).
    void SetAction(const std::string& action, const Reply& reply);
    void SetActionHandler(const std::string& action, ActionHandler handler);
    void ClearAction(const std::string& action);
    void SetPath(const std::string& path, const Reply& reply);

    // Files of `dir` below `mount` ("/files" serves dir/x as /files/x), with
    // Range answers (206).
    void ServeFiles(const std::string& mount, const std::string& dir);
    void SetFileKnobs(const std::string& path, const FileKnobs& knobs);
    // The update server's signatures: "X.sig" below `mount` answers the
    // Ed25519 signature (128 hex digits) of the served file X, made with the
    // key of this 32-byte seed (64 hex digits), unless a file "X.sig" exists.
    // An empty seed stops the signing.
    void SignServedFiles(const std::string& mount, const std::string& seedHex);
    // Lets paused files go on.
    void Release();
    // Requests below `prefix` need basic authentication with these.
    void Protect(const std::string& prefix, const std::string& user, const std::string& password);

    // The record, in arrival order.
    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();
    // Requests of an action, or of a path when `action` begins with '/'.
    int Count(const std::string& actionOrPath) const;
    // Waits (bounded) until Count reaches n.
    bool WaitCount(const std::string& actionOrPath, int n, int ms) const;
    // Document server with its store in `storeDir`: "InsertDocumentRecord"
    // ties a gsid to its room; an upload (type "file") is kept as
    // /docs/<gsid>/<name>, a "cache" upload as /cache/<name>, both served by
    // path; "ReceiveRecordList", "SaveCacheInfo", "DownLoadCacheFile",
    // "DownloadCacheFileSimplePage", "SetShellOfficeGSID",
    // "GetShellOfficeGSID", "DeleteTempFileByGSID" and "DeleteCacheFile"
    // answer from that state. SetAction still overrides any of them.
    void EnableDocuments(const std::string& storeDir);
    void SetDocKnobs(const DocKnobs& knobs);
    // Names stored so far below /docs/<gsid> (sorted), and the cache names.
    std::vector<std::string> StoredPages(const std::string& gsid) const;
    std::vector<std::string> StoredCache() const;

    // Called with each request as it arrives (the program prints them).
    void SetRequestListener(std::function<void(const RecordedRequest&)> fn);

private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

}  // namespace fakeweb
