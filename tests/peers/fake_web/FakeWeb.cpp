/*
 * Runs an in-process HTTP and HTTPS server that answers as tests tell it to and keeps a record of
 * the requests it gets. Each listener runs httplib on a thread of its own, and the listeners share
 * one Impl, whose mutex guards the replies, mounts, knobs and record. A request is recorded first,
 * then checked against the guards, then answered from an action, a set path, a computed signature
 * or a mounted file; uploads take a separate route that can store the file. Delayed replies and
 * paused files wait on one condition variable, which Release() and Stop() wake. Stop() must be
 * able to take the lock while handlers still run, so handlers never hold it while they send.
 */
#include "FakeWeb.h"

#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifndef FAKE_WEB_FIXTURES
// Without a folder from the build, fixtures are looked up in the working directory until
// SetFixtureDir() names another.
#define FAKE_WEB_FIXTURES "."
#endif

namespace fakeweb {

// A missing parameter and an empty one both give an empty string, so callers cannot tell them
// apart here.
std::string RecordedRequest::Param(const std::string& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

// The name must be given in lower case, because Record() lowers the header names before it stores
// them.
std::string RecordedRequest::Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
}

namespace {


// Requests to this path are told apart by their "a" parameter, not by the path; Action() and
// Matches() both rely on that.
const char kActionPath[] = "/pc/index.php";

// Turns three bytes into four characters of six bits each, and pads a shorter tail with "=". So
// "a:b" gives "YTpi", "ab" gives "YWI=" and "a" gives "YQ==".
std::string Base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // The casts to uint8_t matter: a plain char above 127 may be negative, and its sign bits
        // would spill into the other bytes.
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += t[v & 63];
    }
    if (i + 1 == in.size()) {
        const uint32_t v = uint8_t(in[i]) << 16;
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += t[v >> 18];
        out += t[(v >> 12) & 63];
        out += t[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(time_t t) {
    // The names are spelled out rather than taken from strftime, since HTTP dates are English
    // whatever the locale.
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm g;
    gmtime_r(&t, &g);
    char buf[64];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[g.tm_wday], g.tm_mday,
             kMonths[g.tm_mon], g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
    return buf;
}

// False only when the file cannot be opened; `out` is then left as it was.
bool ReadWhole(const std::string& path, std::string& out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    std::stringstream ss;
    ss << f.rdbuf();
    out = ss.str();
    return true;
}

}  // namespace

// All state and request handling, kept out of the header together with httplib. The mutex is not
// recursive: a method that takes it, such as Wait() or DocAction(), must be called without it.
struct FakeWeb::Impl {
    // One bound port with its server and accept thread. It lives on the heap and keeps its
    // address, because the thread holds a raw pointer to it until Stop() has joined.
    struct Listener {
        std::unique_ptr<httplib::Server> server;
        std::thread thread;
        // Set once the accept loop has returned, so that Stop() does not wait for a loop that has
        // already ended or never came up.
        std::atomic<bool> done{false};
        int port = 0;
    };
    struct Guard {
        std::string prefix;
        std::string expected;  // "Basic <base64>"
    };

    mutable std::mutex lock;
    mutable std::condition_variable cv;  // record grows, release, stop
    // Set by Stop() and not reset, so a wait started later also ends at once.
    bool stopping = false;
    // Counts the calls of Release(). A waiter compares it with the value it read earlier, so a
    // release that comes before the wait starts is not lost.
    uint64_t releaseGen = 0;
    std::string fixtureDir = FAKE_WEB_FIXTURES;
    std::map<std::string, Reply> actions;
    std::map<std::string, ActionHandler> handlers;
    std::map<std::string, Reply> paths;
    // URL prefix and folder, in the order they were added. Lookups run through the whole list and
    // keep the last match, so a later mount overrides an earlier one.
    std::vector<std::pair<std::string, std::string>> mounts;
    std::map<std::string, FileKnobs> fileKnobs;
    std::map<std::string, std::string> signers;  // mount -> seed (hex)
    std::vector<Guard> guards;
    std::vector<RecordedRequest> record;
    std::function<void(const RecordedRequest&)> listener;
    std::vector<std::unique_ptr<Listener>> listeners;

    // Document server (EnableDocuments).
    struct DocRecord {
        std::string room, count, isppt;
    };
    bool docs = false;
    std::string store;
    DocKnobs docKnobs;
    std::vector<std::pair<std::string, DocRecord>> docRecords;     // gsid, in insertion order
    std::map<std::string, std::map<int, std::string>> cacheInfo;  // "room/gsid" -> seq -> name
    std::map<std::string, std::string> shown;                     // room -> gsid

    // Waits up to ms; false when the fake is stopping.
    bool Wait(int ms) {
        // wait_for gives the predicate's value, so a full wait without a stop gives false, which
        // is turned into true here.
        std::unique_lock<std::mutex> lk(lock);
        return !cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping; });
    }
    // Waits for Release(); false when stopping.
    bool WaitRelease(uint64_t gen) {
        // There is no time limit: only Release() or Stop() ends this wait.
        std::unique_lock<std::mutex> lk(lock);
        cv.wait(lk, [&] { return stopping || releaseGen != gen; });
        return !stopping;
    }

    // `parts` (in arrival order) and `body` stand in for the request's own
    // when the body was read through a content reader.
    RecordedRequest Record(const httplib::Request& req, const std::vector<Part>* parts = nullptr,
                           const std::string* body = nullptr) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        r.target = req.target;
        for (const auto& [k, v] : req.params) r.query.emplace(k, v);
        for (const auto& [k, v] : req.headers) {
            std::string name = k;
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            r.headers.emplace(name, v);
        }
        // These three are also in the headers; the copies let tests read them without a lookup,
        // and are empty when the header is absent.
        r.range = req.get_header_value("Range");
        r.authorization = req.get_header_value("Authorization");
        r.contentType = req.get_header_value("Content-Type");
        if (parts) {
            r.parts = *parts;
        } else if (body) {
            r.body = *body;
        } else if (req.is_multipart_form_data()) {
            for (const auto& [name, f] : req.files)
                r.parts.push_back({f.name, f.filename, f.content_type, f.content});
        } else {
            r.body = req.body;
        }
        r.listenerPort = req.local_port;
        // The listener is copied under the lock and called after it is dropped, so it may itself
        // call methods that lock, such as Requests() or SetPath().
        std::function<void(const RecordedRequest&)> fn;
        {
            std::lock_guard<std::mutex> lk(lock);
            record.push_back(r);
            fn = listener;
        }
        // Wakes WaitCount(), which counts again. The request is in the record before any reply is
        // sent, so a client that has its reply can be sure the request is counted.
        cv.notify_all();
        if (fn) fn(r);
        return r;
    }

    // Turns a Reply into an httplib response: the delay first, then one of three body forms, which
    // are chunked, whole, or split in the middle to pause or break off. Chunked is tested first,
    // so cutShort and midBodyDelayMs have no effect on a chunked reply.
    void Send(const Reply& rep, httplib::Response& res) {
        if (rep.delayMs > 0 && !Wait(rep.delayMs)) {
            res.status = 503;
            return;
        }
        res.status = rep.status;
        for (const auto& [k, v] : rep.headers) res.set_header(k, v);
        if (rep.chunked) {
            // The provider runs after Send() has returned, so it shares ownership of the body
            // instead of pointing into `rep`.
            auto body = std::make_shared<std::string>(rep.body);
            res.set_chunked_content_provider(
                rep.contentType.c_str(), [body](size_t offset, httplib::DataSink& sink) {
                    if (offset >= body->size()) {
                        sink.done();
                        return true;
                    }
                    // Sends about half the body per chunk, so the client has to join several. A
                    // body of 5 bytes goes out as 2, 2 and 1; the minimum of 1 keeps a one-byte
                    // body moving.
                    const size_t n = std::max<size_t>(1, body->size() / 2);
                    return sink.write(body->data() + offset, std::min(n, body->size() - offset));
                });
            return;
        }
        if (!rep.cutShort && rep.midBodyDelayMs <= 0) {
            res.set_content(rep.body, rep.contentType.c_str());
            return;
        }
        auto body = std::make_shared<std::string>(rep.body);
        const size_t half = body->size() / 2;
        const bool cut = rep.cutShort;
        const int pause = rep.midBodyDelayMs;
        // The full length is announced before anything is sent, so a cut reply is visibly short.
        // With 10 bytes the first call sends 5; at offset 5 a cut reply returns false, which
        // breaks the connection, while a paused one waits and sends the other 5.
        res.set_content_provider(
            body->size(), rep.contentType.c_str(),
            [this, body, half, cut, pause](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset < half) return sink.write(body->data() + offset, half - offset);
                if (cut) return false;
                if (pause > 0 && offset == half && !Wait(pause)) return false;
                return sink.write(body->data() + offset, body->size() - offset);
            });
    }

    // True when the request may go on; otherwise the 401 is already filled in and the caller just
    // returns.
    bool Authorized(const httplib::Request& req, httplib::Response& res) {
        std::string expected;
        {
            std::lock_guard<std::mutex> lk(lock);
            // The prefix is compared as plain text, so "/a" also covers "/ab". When several guards
            // match, the one added last decides.
            for (const auto& g : guards)
                if (req.path.compare(0, g.prefix.size(), g.prefix) == 0) expected = g.expected;
        }
        if (expected.empty() || req.get_header_value("Authorization") == expected) return true;
        res.status = 401;
        res.set_header("WWW-Authenticate", "Basic realm=\"fake\"");
        res.set_content("unauthorized", "text/plain");
        return false;
    }

    // Looks for a reply in a fixed order: the set reply, the handler, the document store, then the
    // fixture file named after the action. The first that has one wins, and 404 is left when none
    // does.
    void Action(const httplib::Request& req, httplib::Response& res, const RecordedRequest& r) {
        const std::string name = r.Param("a");
        Reply rep;
        ActionHandler handler;
        bool have = false;
        {
            std::lock_guard<std::mutex> lk(lock);
            auto it = actions.find(name);
            if (it != actions.end()) {
                rep = it->second;
                have = true;
            } else {
                auto h = handlers.find(name);
                if (h != handlers.end()) handler = h->second;
            }
        }
        // Called without the lock, so a handler may change replies or read the record while it
        // works out its own.
        if (!have && handler) {
            rep = handler(r);
            have = true;
        }
        if (!have) have = DocAction(name, r, rep);
        // A name with a slash, backslash or dot is not tried as a fixture, which keeps the lookup
        // to files directly in the fixture folder.
        if (!have && name.find_first_of("/.\\") == std::string::npos && !name.empty() &&
            ReadWhole(fixtureDir + "/" + name + ".json", rep.body)) {
            have = true;
        }
        if (!have) {
            res.status = 404;
            return;
        }
        (void)req;
        Send(rep, res);
    }

    // The reply of a document action from the store's state; false when
    // documents are off or the action is not one of them.
    bool DocAction(const std::string& name, const RecordedRequest& r, Reply& rep) {
        // Held for the whole action, so a list is built from one state of the store even when
        // requests come in on several threads.
        std::lock_guard<std::mutex> lk(lock);
        if (!docs) return false;
        const DocKnobs& k = docKnobs;
        const std::string room = r.Param("roomid");
        const std::string gsid = r.Param("gsid");
        const std::string plain = "{\"error\":" + std::to_string(k.error) + "}";
        // The default answer, which the actions that only change state leave as it is. The error
        // knob changes what they report, not what they do: an insert with an error set still
        // stores its record.
        rep = Reply::Json(plain);
        rep.status = k.status;
        rep.delayMs = k.stallMs;
        auto text = [](const std::string& v) { return "\"" + v + "\""; };
        if (name == "InsertDocumentRecord") {
            const std::string id = r.Param("file_gsid");
            // A gsid has one record. Inserting it again replaces the old one, whichever room it
            // was in, and moves it to the end of the list.
            std::erase_if(docRecords, [&](const auto& d) { return d.first == id; });
            docRecords.push_back({id, {room, r.Param("count"), r.Param("isppt")}});
        } else if (name == "ReceiveRecordList") {
            // With an error set, the reply stays the plain error object instead of a list.
            if (k.error != 0) return true;
            std::string out = "[";
            for (const auto& [id, d] : docRecords) {
                if (d.room != room) continue;
                if (out.size() > 1) out += ",";
                // An isppt goes out as a bare number and a pageCount as a string. A record "77"
                // with count 3, no isppt and no knobs gives
                // {"isppt":0,"fileGSID":"77","pageCount":"3","storePath":"/docs/77","fileName":"77.doc"}.
                // The default storePath matches the mount of EnableDocuments() and the folder
                // Keep() writes to.
                out += "{\"isppt\":" + (d.isppt.empty() ? std::string("0") : d.isppt) +
                       ",\"fileGSID\":" + text(id) +
                       ",\"pageCount\":" + text(k.pageCount.empty() ? d.count : k.pageCount) +
                       ",\"storePath\":" + text(k.storePath.empty() ? "/docs/" + id : k.storePath) +
                       ",\"fileName\":" + text(id + ".doc") + "}";
            }
            rep.body = out + "]";
        } else if (name == "SaveCacheInfo") {
            // A seq that is not a number becomes 0, and a second save of the same seq replaces the
            // name.
            cacheInfo[room + "/" + gsid][std::atoi(r.Param("seq").c_str())] = r.Param("cachefile");
        } else if (name == "DownLoadCacheFile") {
            if (k.error != 0) return true;
            std::string out = "[";
            // The map is keyed by number, so pages come out in ascending seq whatever order they
            // were saved in. An unknown document gives "[]".
            for (const auto& [seq, file] : cacheInfo[room + "/" + gsid]) {
                if (out.size() > 1) out += ",";
                out += "{\"seq\":" + text(std::to_string(seq)) +
                       ",\"path\":" + text(k.cachePath.empty() ? "/cache/" + file : k.cachePath) + "}";
            }
            rep.body = out + "]";
        } else if (name == "DownloadCacheFileSimplePage") {
            const auto& pages = cacheInfo[room + "/" + gsid];
            auto it = pages.find(std::atoi(r.Param("seq").c_str()));
            if (k.error != 0 || it == pages.end()) {
                // A page that is not there must not look like success, so error 1 stands in when
                // the knob is 0.
                rep.body = "{\"error\":" + std::to_string(k.error ? k.error : 1) + "}";
                return true;
            }
            rep.body = "{\"error\":0,\"path\":" + text(k.cachePath.empty() ? "/cache/" + it->second : k.cachePath) + "}";
        } else if (name == "SetShellOfficeGSID") {
            shown[room] = gsid;
        } else if (name == "GetShellOfficeGSID") {
            auto it = shown.find(room);
            // A room where nothing has been shown yet answers with the value "0".
            rep.body = "{\"error\":" + std::to_string(k.error) + ",\"value\":" +
                       text(it == shown.end() ? "0" : it->second) + "}";
        } else if (name == "DeleteTempFileByGSID") {
            // Drops the record only; the uploaded files stay in the store folder.
            std::erase_if(docRecords, [&](const auto& d) { return d.first == gsid; });
        } else if (name == "DeleteCacheFile") {
            cacheInfo[room + "/" + gsid].erase(std::atoi(r.Param("seq").c_str()));
        } else {
            return false;
        }
        return true;
    }

    // A multipart post to kUploadPath: its parts are recorded in order, and a
    // document server keeps the file.
    void Upload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        // The reader calls back as data arrives: once for the header of a part, then any number of
        // times for its content, which belongs to the part started last.
        std::vector<Part> parts;
        std::string body;
        if (req.is_multipart_form_data()) {
            reader(
                [&](const httplib::MultipartFormData& f) {
                    parts.push_back({f.name, f.filename, f.content_type, {}});
                    return true;
                },
                [&](const char* data, size_t n) {
                    if (!parts.empty()) parts.back().content.append(data, n);
                    return true;
                });
        } else {
            reader([&](const char* data, size_t n) {
                body.append(data, n);
                return true;
            });
        }
        // Recorded before the outcome is known, so uploads that are refused or made to fail are
        // counted too.
        const RecordedRequest r = Record(req, req.is_multipart_form_data() ? &parts : nullptr, &body);
        Reply rep;
        {
            std::lock_guard<std::mutex> lk(lock);
            // A reply set for the path comes before the document server's own answer and its
            // knobs.
            auto it = paths.find(req.path);
            if (it != paths.end()) {
                rep = it->second;
            } else if (!docs) {
                res.status = 404;
                return;
            } else {
                rep = Reply::Json("{\"error\":" + std::to_string(docKnobs.error) + "}");
                rep.status = docKnobs.status;
                rep.delayMs = docKnobs.stallMs;
                // Counted down under the lock, so parallel uploads share the budget: with
                // failUploads 2, the first two get 500 and the third goes through.
                if (docKnobs.failUploads > 0) {
                    --docKnobs.failUploads;
                    rep.status = 500;
                }
            }
        }
        // The stall comes before Keep(), so the file appears in the store only after it. The delay
        // is then cleared, or Send() would wait a second time.
        if (rep.delayMs > 0 && !Wait(rep.delayMs)) {
            res.status = 503;
            return;
        }
        rep.delayMs = 0;
        // Only an upload that would succeed is stored, and Keep() may still turn the 200 into 400
        // or 500.
        if (rep.status == 200 && docs) rep.status = Keep(r);
        Send(rep, res);
    }

    // Writes the uploaded file into the store; the HTTP status.
    int Keep(const RecordedRequest& r) {
        std::string type, gsid;
        const Part* file = nullptr;
        // The parts may come in any order; if a name is repeated, the last one counts.
        for (const auto& p : r.parts) {
            if (p.name == "type") type = p.content;
            if (p.name == "gsid") gsid = p.content;
            if (p.name == "file") file = &p;
        }
        // The file name becomes part of a path on disk, so it has to be a single name without
        // separators.
        if (!file || file->filename.empty() || file->filename.find_first_of("/\\") != std::string::npos ||
            file->filename == "." || file->filename == "..")
            return 400;
        std::string dir;
        {
            std::lock_guard<std::mutex> lk(lock);
            dir = store;
        }
        // The "type" part picks the folder: "file" goes to docs/<gsid>, where the gsid must be
        // digits only, and "cache" goes to the one cache folder shared by all documents.
        if (type == "file") {
            if (gsid.empty() || gsid.find_first_not_of("0123456789") != std::string::npos) return 400;
            dir += "/docs/" + gsid;
        } else if (type == "cache") {
            dir += "/cache";
        } else {
            return 400;
        }
        std::error_code ec;
        // An error here needs no check of its own: without the folder the stream does not open,
        // and the result is 500.
        std::filesystem::create_directories(dir, ec);
        std::ofstream out(dir + "/" + file->filename, std::ios::binary | std::ios::trunc);
        out.write(file->content.data(), static_cast<std::streamsize>(file->content.size()));
        return out ? 200 : 500;
    }

    // The signature of a served file, when its mount signs and no real
    // signature file stands beside it.
    bool ServeSignature(const httplib::Request& req, httplib::Response& res) {
        // Only a path with something before the suffix qualifies; the others fall through to
        // ServeFile().
        static const std::string kSuffix = ".sig";
        if (req.path.size() <= kSuffix.size() ||
            req.path.compare(req.path.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
            return false;
        std::string file, seed;
        {
            std::lock_guard<std::mutex> lk(lock);
            for (const auto& [mount, dir] : mounts) {
                const auto signer = signers.find(mount);
                if (signer != signers.end() && req.path.size() > mount.size() + 1 &&
                    req.path.compare(0, mount.size(), mount) == 0 && req.path[mount.size()] == '/') {
                    // With mount "/up" on folder "/tmp/u", a request for "/up/a.zip.sig" gives
                    // "/tmp/u/a.zip.sig". Cutting off the suffix then gives "/tmp/u/a.zip", whose
                    // content is signed. The slash check keeps "/upper/x" out of the mount "/up".
                    file = dir + req.path.substr(mount.size());
                    seed = signer->second;
                }
            }
        }
        if (file.empty() || file.find("/../") != std::string::npos) return false;
        struct stat st;
        if (::stat(file.c_str(), &st) == 0) return false;  // a real one is served as it is
        std::ifstream in(file.substr(0, file.size() - kSuffix.size()), std::ios::binary);
        if (!in) return false;
        std::stringstream body;
        body << in.rdbuf();
        // Signed anew for each request, so the signature follows the file when a test rewrites it.
        const std::string sig = Ed25519SignHex(seed, body.str());
        if (sig.empty()) return false;
        res.status = 200;
        res.set_content(sig + "\n", "application/octet-stream");
        return true;
    }

    // Sends a regular file from a mount, piece by piece as its knobs say. False, with nothing
    // sent, when no mount matches or the file cannot be opened, so that Route() can answer 404.
    bool ServeFile(const httplib::Request& req, httplib::Response& res) {
        std::string file;
        FileKnobs knobs;
        {
            std::lock_guard<std::mutex> lk(lock);
            for (const auto& [mount, dir] : mounts) {
                if (req.path.size() > mount.size() + 1 && req.path.compare(0, mount.size(), mount) == 0 &&
                    req.path[mount.size()] == '/') {
                    file = dir + req.path.substr(mount.size());
                }
            }
            // The knobs are copied at the start of the request; a later SetFileKnobs() affects
            // only later requests.
            auto k = fileKnobs.find(req.path);
            if (k != fileKnobs.end()) knobs = k->second;
        }
        if (file.empty() || file.find("/../") != std::string::npos) return false;
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        struct stat st;
        // Opening a folder for reading succeeds, so folders have to be turned away here.
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            return false;
        }
        // The provider outlives this call, so the descriptor is closed when its last copy goes,
        // also when the client leaves early.
        auto holder = std::shared_ptr<int>(new int(fd), [](int* p) {
            ::close(*p);
            delete p;
        });
        uint64_t gen;
        {
            std::lock_guard<std::mutex> lk(lock);
            // Read before any content is sent: a Release() from here on counts, even if it comes
            // before the transfer reaches its pause.
            gen = releaseGen;
        }
        const size_t size = static_cast<size_t>(st.st_size);
        // Validators of this version of the file; a range guarded by another
        // version's (If-Range) gets the whole file.
        const std::string etag = "\"" + std::to_string(st.st_size) + "-" + std::to_string(st.st_mtim.tv_sec) +
                                 "." + std::to_string(st.st_mtim.tv_nsec) + "\"";
        const std::string modified = HttpDate(st.st_mtime);
        // Built from size and modification time, so rewriting the file gives it a new tag and a
        // client can notice that its partial copy is out of date.
        res.set_header("ETag", etag);
        res.set_header("Last-Modified", modified);
        const std::string ifRange = req.get_header_value("If-Range");
        if (!ifRange.empty() && ifRange != etag && ifRange != modified)
            const_cast<httplib::Request&>(req).ranges.clear();
        auto paused = std::make_shared<bool>(false);
        // Pages are shown, everything else is data.
        const bool page = file.size() > 5 && file.compare(file.size() - 5, 5, ".html") == 0;
        res.set_content_provider(
            size, page ? "text/html; charset=utf-8" : "application/octet-stream",
            [this, holder, knobs, gen, paused](size_t offset, size_t length, httplib::DataSink& sink) {
                // Offsets count from the start of the file, not of the response. With cutAfter
                // 1000, a client that resumes with a range from byte 1000 gets no content either.
                if (knobs.cutAfter && offset >= knobs.cutAfter) return false;
                if (knobs.pauseAfter && offset >= knobs.pauseAfter && !*paused) {
                    *paused = true;
                    if (!WaitRelease(gen)) return false;
                }
                size_t n = std::min(length, knobs.chunk);
                // Pieces are trimmed to end exactly at the limits, so that the tests above see
                // them. With chunk 600 and pauseAfter 1000 the pieces are 600 and 400, and the
                // third call finds offset 1000 and waits.
                if (knobs.cutAfter && offset < knobs.cutAfter) n = std::min(n, knobs.cutAfter - offset);
                if (knobs.pauseAfter && offset < knobs.pauseAfter) n = std::min(n, knobs.pauseAfter - offset);
                std::string buf(n, '\0');
                // pread leaves the file position alone and reads at the offset httplib asks for,
                // which a range request needs. Zero bytes mean the file has shrunk since its size
                // was announced, so the transfer is broken off.
                const ssize_t got = ::pread(*holder, buf.data(), n, static_cast<off_t>(offset));
                if (got <= 0) return false;
                return sink.write(buf.data(), static_cast<size_t>(got));
            });
        return true;
    }

    // Takes every request except posts to kUploadPath. Recording comes before the guard check, so
    // refused requests show up in the record as well.
    void Route(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r = Record(req);
        if (!Authorized(req, res)) return;
        if (req.path == kActionPath) {
            Action(req, res, r);
            return;
        }
        Reply rep;
        bool have = false;
        {
            std::lock_guard<std::mutex> lk(lock);
            auto it = paths.find(req.path);
            if (it != paths.end()) {
                rep = it->second;
                have = true;
            }
        }
        if (have) {
            Send(rep, res);
            return;
        }
        // The signature goes first, but it steps aside when a real signature file exists, which
        // ServeFile() then sends.
        if (!ServeSignature(req, res) && !ServeFile(req, res)) res.status = 404;
    }

    // Binds a free port, starts its thread and gives the port number, or 0 on failure. It may be
    // called several times; all listeners serve the same state.
    int Start(std::unique_ptr<httplib::Server> server, const char* address = "127.0.0.1") {
        // An SSL server whose certificate or key did not load is not valid, and this is where that
        // becomes a 0.
        if (!server->is_valid()) return 0;
        // An idle kept-open connection is dropped after a second, so it does not hold up a worker
        // for long when the server stops.
        server->set_keep_alive_timeout(1);
        auto route = [this](const httplib::Request& req, httplib::Response& res) { Route(req, res); };
        // The reader form hands over the body as it arrives. The request's own file collection is
        // keyed by name and would lose the order of the parts.
        server->Post(kUploadPath, [this](const httplib::Request& req, httplib::Response& res,
                                         const httplib::ContentReader& reader) { Upload(req, res, reader); });
        server->Get(".*", route);
        server->Post(".*", route);
        server->Put(".*", route);
        server->Delete(".*", route);
        // Bound here rather than on the thread, so the port is known when Start() returns.
        const int port = server->bind_to_any_port(address);
        if (port <= 0) return 0;
        auto l = std::make_unique<Listener>();
        l->port = port;
        l->server = std::move(server);
        Listener* raw = l.get();
        l->thread = std::thread([raw] {
            raw->server->listen_after_bind();
            raw->done = true;
        });
        std::lock_guard<std::mutex> lk(lock);
        listeners.push_back(std::move(l));
        return port;
    }
};

FakeWeb::FakeWeb() : m(std::make_unique<Impl>()) {}

FakeWeb::~FakeWeb() {
    Stop();
}

void FakeWeb::SetFixtureDir(const std::string& dir) {
    std::lock_guard<std::mutex> lk(m->lock);
    m->fixtureDir = dir;
}

int FakeWeb::AddListener() {
    return m->Start(std::make_unique<httplib::Server>());
}

int FakeWeb::AddListenerOn(const std::string& address) {
    return m->Start(std::make_unique<httplib::Server>(), address.c_str());
}

int FakeWeb::AddTlsListener(const std::string& certFile, const std::string& keyFile) {
    return m->Start(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str()));
}

// Ends the waits, then stops and joins each server. May be called again: the list is emptied under
// the lock, so a second call, such as the destructor's, finds nothing to do.
void FakeWeb::Stop() {
    std::vector<std::unique_ptr<Impl::Listener>> all;
    {
        std::lock_guard<std::mutex> lk(m->lock);
        m->stopping = true;
        all.swap(m->listeners);
    }
    // Must come before the joins: a handler paused in WaitRelease() would otherwise keep its
    // server from finishing. The joins run without the lock because handlers still need it.
    m->cv.notify_all();
    for (auto& l : all) {
        // stop() does nothing before the accept loop runs: wait for it.
        while (!l->done && !l->server->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        l->server->stop();
        l->thread.join();
    }
}

// A fixed reply wins over a handler for the same action, even one set later, until ClearAction()
// removes both.
void FakeWeb::SetAction(const std::string& action, const Reply& reply) {
    std::lock_guard<std::mutex> lk(m->lock);
    m->actions[action] = reply;
}

void FakeWeb::SetActionHandler(const std::string& action, ActionHandler handler) {
    std::lock_guard<std::mutex> lk(m->lock);
    m->handlers[action] = std::move(handler);
}

void FakeWeb::ClearAction(const std::string& action) {
    std::lock_guard<std::mutex> lk(m->lock);
    m->actions.erase(action);
    m->handlers.erase(action);
}

// The path is compared whole and without the query; a set reply hides a mounted file of the same
// path.
void FakeWeb::SetPath(const std::string& path, const Reply& reply) {
    std::lock_guard<std::mutex> lk(m->lock);
    m->paths[path] = reply;
}

// The update server's own signer, not the program's code: the fake is the
// oracle.
std::string Ed25519SignHex(const std::string& seedHex, const std::string& message) {
    // The private key is the 32-byte seed, given as 64 hex digits. A wrong length, or a pair that
    // does not parse, gives an empty string, which ServeSignature() takes as no signature.
    unsigned char seed[32];
    if (seedHex.size() != 64) return std::string();
    for (size_t i = 0; i < 32; ++i) {
        unsigned v = 0;
        if (sscanf(seedHex.c_str() + 2 * i, "%2x", &v) != 1) return std::string();
        seed[i] = static_cast<unsigned char>(v);
    }
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    // Ed25519 hashes the message itself, so no digest is named, and OpenSSL signs it only in one
    // call. The result is 64 bytes, or 128 hex digits.
    const bool ok = key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                    EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
    // Freed before the result is looked at, so both outcomes release them; OpenSSL accepts null
    // here.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    if (!ok) return std::string();
    std::string hex;
    char two[3];
    for (size_t i = 0; i < len; ++i) {
        snprintf(two, sizeof two, "%02x", sig[i]);
        hex += two;
    }
    return hex;
}

// The mount must be spelled exactly as it was given to ServeFiles(), since signers are looked up
// by that string. An empty seed turns signing off.
void FakeWeb::SignServedFiles(const std::string& mount, const std::string& seedHex) {
    std::lock_guard<std::mutex> lk(m->lock);
    if (seedHex.empty())
        m->signers.erase(mount);
    else
        m->signers[mount] = seedHex;
}

// Give the mount without a slash at its end: the lookup expects the slash right after it.
void FakeWeb::ServeFiles(const std::string& mount, const std::string& dir) {
    std::lock_guard<std::mutex> lk(m->lock);
    m->mounts.emplace_back(mount, dir);
}

// Keyed by the full request path, mount included, not by the file on disk.
void FakeWeb::SetFileKnobs(const std::string& path, const FileKnobs& knobs) {
    std::lock_guard<std::mutex> lk(m->lock);
    m->fileKnobs[path] = knobs;
}

void FakeWeb::Release() {
    {
        std::lock_guard<std::mutex> lk(m->lock);
        // Changed under the lock, so a waiter cannot miss it between its check and its sleep. It
        // frees all paused transfers at once.
        ++m->releaseGen;
    }
    m->cv.notify_all();
}

void FakeWeb::Protect(const std::string& prefix, const std::string& user, const std::string& password) {
    std::lock_guard<std::mutex> lk(m->lock);
    // Stores the complete header value expected from the client, so that Authorized() needs only a
    // string comparison.
    m->guards.push_back({prefix, "Basic " + Base64(user + ":" + password)});
}

// Gives a copy, which stays as it is while further requests come in.
std::vector<RecordedRequest> FakeWeb::Requests() const {
    std::lock_guard<std::mutex> lk(m->lock);
    return m->record;
}

void FakeWeb::ClearRequests() {
    std::lock_guard<std::mutex> lk(m->lock);
    m->record.clear();
}

namespace {
// A leading slash means a path, anything else an action name. "/x" matches requests for that path
// with any method; "login" matches requests to the action path with a=login.
bool Matches(const RecordedRequest& r, const std::string& actionOrPath) {
    if (!actionOrPath.empty() && actionOrPath[0] == '/') return r.path == actionOrPath;
    return r.path == kActionPath && r.Param("a") == actionOrPath;
}
}  // namespace

int FakeWeb::Count(const std::string& actionOrPath) const {
    std::lock_guard<std::mutex> lk(m->lock);
    int n = 0;
    for (const auto& r : m->record) n += Matches(r, actionOrPath) ? 1 : 0;
    return n;
}

// Counts from the whole record, so earlier requests count too and the call returns at once when
// there are already n. Call ClearRequests() first to wait for new ones only. False when the time
// runs out.
bool FakeWeb::WaitCount(const std::string& actionOrPath, int n, int ms) const {
    std::unique_lock<std::mutex> lk(m->lock);
    return m->cv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        int c = 0;
        for (const auto& r : m->record) c += Matches(r, actionOrPath) ? 1 : 0;
        return c >= n;
    });
}

// Makes uploads land in `storeDir` and mounts its two folders, so that the paths in document
// replies can be downloaded. The names "/docs" and "/cache" must agree with DocAction() and
// Keep().
void FakeWeb::EnableDocuments(const std::string& storeDir) {
    std::error_code ec;
    std::filesystem::create_directories(storeDir + "/docs", ec);
    std::filesystem::create_directories(storeDir + "/cache", ec);
    std::lock_guard<std::mutex> lk(m->lock);
    m->docs = true;
    m->store = storeDir;
    m->mounts.emplace_back("/docs", storeDir + "/docs");
    m->mounts.emplace_back("/cache", storeDir + "/cache");
}

void FakeWeb::SetDocKnobs(const DocKnobs& knobs) {
    std::lock_guard<std::mutex> lk(m->lock);
    m->docKnobs = knobs;
}

namespace {
// Names only, without subfolders. A missing folder gives an empty list.
std::vector<std::string> FilesOf(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.is_regular_file()) out.push_back(e.path().filename().string());
    // Folder order is not defined, so the names are sorted for stable comparisons. It is text
    // order: "10.png" comes before "2.png".
    std::sort(out.begin(), out.end());
    return out;
}
}  // namespace

std::vector<std::string> FakeWeb::StoredPages(const std::string& gsid) const {
    std::string dir;
    {
        // The lock covers only the store path; the folder is read without it, so an upload still
        // being written may already be listed.
        std::lock_guard<std::mutex> lk(m->lock);
        dir = m->store + "/docs/" + gsid;
    }
    return FilesOf(dir);
}

std::vector<std::string> FakeWeb::StoredCache() const {
    std::string dir;
    {
        std::lock_guard<std::mutex> lk(m->lock);
        dir = m->store + "/cache";
    }
    return FilesOf(dir);
}

// Replaces the earlier listener; an empty function turns it off. It runs on the server's thread
// before the reply is sent, so a slow one holds back that reply.
void FakeWeb::SetRequestListener(std::function<void(const RecordedRequest&)> fn) {
    std::lock_guard<std::mutex> lk(m->lock);
    m->listener = std::move(fn);
}

}  // namespace fakeweb
