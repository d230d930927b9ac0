#pragma once
// The lesson-information base: what every kind of room keeps (room, status,
// the logged-in user, members and seats, media lists, ads, the web service's
// resource URLs, the logo) and its three kinds of worker: the media-file
// download thread, the web-access thread and up to two FTP threads.
//
// Everything but the queues belongs to the GUI thread. Workers never touch
// the object itself: each queue keeps its state in a block shared with its
// thread, so a thread that does not stop in time can be let go without
// using freed memory. Queued items are shared, so clearing a list never
// frees an item a worker still uses; results are posted as owned copies.
// Texts are UTF-8.

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "HttpJsonReader.h"
#include "KRTermAVControl.h"  // the controls of AudioVideoControl and SwitchAVControl
#include "KRWindow.h"
#include "RoomMember.h"
#include "VentrelSeat.h"

class FtpTransferClient;
struct LocalUserRecord;

// One entry of the web service's resource-URL configuration.
struct ResourceUrlItem {
    int32_t key = 0;  // "mediaType": a media kind, or a page number
    std::string name;
    std::string value;  // a base URL, an absolute URL or a path below "html"
    uint16_t version = 0;
    uint16_t localVersion = 0;  // the version last used (section ResVer)
};

// An FTP server of the server configuration.
struct FtpServerInfo {
    std::string pszIp;
    uint32_t nPort = 21;
    std::string pszUser;
    std::string pszPassword;
    std::string pszPath;
    std::string pszIp2;   // second address, used on network type 2
    uint32_t nLimit = 0;  // upload size limit in bytes; 0 none
    std::string pszHttpUrl;
};

// One FTP job. Reports go to `hWnd` with `message`; wParam names the step:
// 0 queued (flag bit 2 only), 1 taken, 2 total size, 3 bytes done, 4 all
// done, 5 an error text (krgui heap text), 6 finished or cancelled. Steps
// 0, 1 and 6 carry an owned copy of the item (free with
// krgui::FreeDelete<FtpItem>).
struct FtpItem {
    enum Kind : uint8_t { KIND_UPLOAD = 1, KIND_DOWNLOAD = 2, KIND_DELETE = 3 };
    enum Flag : uint8_t {
        FLAG_SUCCEEDED = 0x01,
        FLAG_CANCELLED = 0x02,
        FLAG_REPORT = 0x04,  // report the queueing and the errors
    };
    const FtpServerInfo* server = nullptr;  // not owned; outlives the FTP threads
    std::string localPath;
    std::string remotePath;
    std::string url;  // "ftp://" URL: built by an upload, given for downloads and deletes
    uint32_t message = 0;
    HWND hWnd = 0;
    int32_t key = 0;
    int64_t fileSize = 0;  // written by the size check
    int32_t progress = 0;  // bytes done as last reported (kept at 2^31 - 1)
    uint8_t kind = 0;
    uint8_t mediaKind = 255;  // 255: none
    uint8_t flags = 0;
    uint32_t spare = 0;
};

// Reports of an FTP job.
enum : WPARAM {
    FTP_REPORT_QUEUED = 0,
    FTP_REPORT_TAKEN = 1,
    FTP_REPORT_SIZE = 2,
    FTP_REPORT_PROGRESS = 3,
    FTP_REPORT_DONE = 4,
    FTP_REPORT_ERROR = 5,
    FTP_REPORT_FINISHED = 6,
};

// The guest status bits of SetMemberStatus and SetSeatControlStatus.
enum : uint8_t {
    GUEST_AUDIO_STATUS = 0x01,
    GUEST_AUDIO_SELF = 0x02,
    GUEST_VIDEO_STATUS = 0x04,
    GUEST_VIDEO_SELF = 0x08,
    GUEST_SEAT_FLAG = 0x10,
};

// What a log-in through the web service reports; owned by the caller.
struct WebLoginResult {
    uint8_t bSucceeded = 0;
    int32_t nError = 0;
    uint32_t unCaptionId = 0;
    uint32_t unMessageId = 0;
    const char* pszLoginJson = nullptr;  // a handed-over login reply, or null
    std::string strErrorText;            // the web service's own words for a refusal, if any
};

class CVentrelInfoBase {
public:
    using MemberList = std::vector<std::unique_ptr<CRoomMember>>;
    using ItemList = std::vector<std::shared_ptr<CRoomResItem>>;

    CVentrelInfoBase(uint32_t roomId, int32_t roomParam);
    virtual ~CVentrelInfoBase();
    CVentrelInfoBase(const CVentrelInfoBase&) = delete;
    CVentrelInfoBase& operator=(const CVentrelInfoBase&) = delete;

    // Overridable behaviour ----------------------------------------------------
    virtual void OnSetGuestLoginInfo();
    // Before each new room: the web queue, recordings, members, seats.
    virtual void ClearAll();
    virtual void OnSetRealStartTime() {}
    virtual void OnSetRealEndTime() {}
    virtual void OnInsertMemberSucceed(CRoomMember* member) = 0;
    virtual void OnRemoveMemberSucceed(CRoomMember* member) = 0;
    // Reads one ad list into `items` (at most `maximum`, 0 none); the number read.
    virtual int ReadAdListFromWeb(const char* path, ItemList& items, int maximum, uint8_t kind);
    // The main web site's root without a trailing '/' or '\'; false (and a
    // log line) without a record or reader.
    virtual bool GetMainWebRootUrl(std::string* out) const;
    virtual bool AcceptSeatFlag(int value, CVentrelSeat* seat);
    virtual void OnMfiDownloadCompleted(CRoomResItem* item, int result);
    virtual void ShowWebAccessError(const JsonReaderParam* request, const std::string& text, int code,
                                    const std::string& errorText);
    // Every box of the object goes through here (GUI thread); the pressed button.
    virtual int ShowMsgBox(const std::string& text, const std::string& caption, unsigned type);
    // `user` is the account typed, or `result->pszLoginJson` a reply handed over.
    virtual bool LoginToWeb(LocalUserRecord* user, WebLoginResult* result) = 0;
    virtual void OnRoomNotice(uint8_t notice) = 0;
    // `record`: the server's 200-byte seat-status record.
    virtual void InitAllVentrelSeatStatus(const uint8_t* record) = 0;
    virtual CVentrelSeat* GetVentrelSeatByRole(int role) = 0;
    virtual bool BindWaitSeatMember(CRoomMember* member) = 0;
    // With `notify` the message server is told about the move as well.
    virtual bool BindSeatMember(CVentrelSeat* seat, CRoomMember* member, bool notify) = 0;
    virtual bool EnterSeat(CRoomMember* member, CVentrelSeat* seat, bool notify) = 0;
    virtual bool LeaveSeat(CRoomMember* member, int reason, bool notify) = 0;
    virtual int OnReadVentrelInfoFromWeb() = 0;
    virtual bool ReadActiveActionFromWeb() = 0;
    virtual std::unique_ptr<CRoomMember> NewMemberForUid(uint32_t uid) = 0;
    virtual bool FillNewMember(CRoomMember* member) = 0;
    // The number of items read, or -1.
    virtual int ReadMusicListFromWeb() = 0;
    virtual bool CreateVentrelSeats() = 0;
    virtual bool CreateAndBindVentrelSeats() = 0;
    virtual int GetCloseLampControlId() = 0;
    virtual int RoomStatusNoticeValue() = 0;
    virtual void ForgetAllMembers() = 0;
    // Takes `member` when it returns true.
    virtual bool InsertMemberInfoIntoDirectorCtrlList(CRoomMember* member, int index) = 0;
    virtual const char* GetMediaKindName(uint8_t kind) = 0;
    virtual void OnWebAccessResult(JsonReaderParam* request) = 0;

    // Accessors (GUI thread) ---------------------------------------------------------
    void SetRoomId(uint32_t id) { m_unRoomId = id; }
    uint32_t GetRoomId() const { return m_unRoomId; }
    const std::string& GetLessonTitle() const { return m_pszTitle; }
    void SetRoomParam(int32_t v) { m_nRoomParam = v; }
    int32_t GetRoomParam() const { return m_nRoomParam; }
    void SetRealStartTime(uint32_t t);
    void SetRealEndTime(uint32_t t);
    uint8_t GetRoomStatus() const { return m_byRoomStatus & 0x0F; }
    bool IsRoomInClass() const;
    void SetRoomStatus(uint8_t status);
    uint8_t GetTeacherSendMode() const { return m_byTeacherSendMode; }
    void SetTeacherSendMode(uint8_t mode) { m_byTeacherSendMode = mode; }
    void SetHttpJsonReader(CHttpJsonReader* reader) { m_pHttpJsonReader = reader; }
    CHttpJsonReader* GetHttpJsonReader() const { return m_pHttpJsonReader; }
    const char* GetWebServer() const { return m_pHttpJsonReader ? m_pHttpJsonReader->GetServer() : ""; }
    void SetGuestLoginInfo(MemberRecord* record);
    MemberRecord* GetGuestLoginInfo() const { return m_pGuestLoginInfo; }
    uint32_t GetLoginUserUid() const;
    uint8_t GetLoginUserType() const;
    void SetLoginUserType(uint8_t type);
    std::string GetLoginUserNickName() const;
    std::string GetLoginUserPsw() const;
    uint8_t GetLoginUserPosiType() const;
    uint8_t GetLoginUserSeatValue() const;
    bool IsLoginUserLogined() const;
    std::string GetLoginUserWebRoot() const;
    int GetLoginUserSeatGuestPosi() const;
    bool LoginGuestIsSpectator() const;
    bool LoginGuestInScene() const;
    bool IsInTestArea() const;
    void SetInTestArea(bool b);
    void ChangeLoginUserType(uint8_t type);
    CRoomMember* GetMemberMyself() const { return m_pMemberMyself; }
    void SetMemberMyself(CRoomMember* member) { m_pMemberMyself = member; }
    CVentrelSeat* GetVentrelSeatByPosition(size_t position) const;
    CVentrelSeat* GetVentrelSeatMyself() const;
    CRoomMember* GetDirector() const;
    CRoomMember* GetSecondMember() const;
    CRoomMember* GetMemberInfoByIndex(size_t index) const;
    size_t GetMemberCount() const { return m_members.size(); }
    bool IsOnlineDirctor() const;
    const std::string& GetWebUpdateUrlPrefix() const { return m_pszWebUpdateUrlPrefix; }
    void SetWebUpdateUrlPrefix(const char* url);
    const std::string& GetWebDownloadNewUrl() const { return m_pszWebDownloadNewUrl; }
    void SetWebDownloadNewUrl(const char* url);
    // The list of an ad position; null (and an empty entry made) when missing.
    ItemList* GetAdList(int position);
    // The logo's pixels: 3 bytes a pixel in B, G, R order (the system's
    // 24-bit frame layout), rows without padding; null when there is none.
    const uint8_t* GetBitmapLogoData(uint32_t* width, uint32_t* height);
    int ReadVentrelInfoFromWeb() { return OnReadVentrelInfoFromWeb(); }
    MemberList& Members() { return m_members; }
    std::vector<std::unique_ptr<CVentrelSeat>>& Seats() { return m_seats; }
    ItemList& SoundItems() { return m_vecSoundItems; }
    ItemList& VcrItems() { return m_vecVcrItems; }
    CRoomResItem* GetGifItem(size_t index) const;
    const std::string& GetWebErrInfo() const { return m_pszWebErrInfo; }
    const std::vector<ResourceUrlItem>& ResourceUrls() const { return m_vecResourceUrls; }

    // Members and seats --------------------------------------------------------------
    CRoomMember* GetMemberInfoByUid(uint32_t uid, bool create);
    // Takes the member only when it answers true.
    bool InsertMember(std::unique_ptr<CRoomMember>& member);
    bool RemoveMember(uint32_t uid);
    void ClearMembers();
    void UnbindAllSeats();
    void ClearSeats();
    std::vector<uint32_t> GetActiveMemberUids() const;
    void MarkActiveMembers(const std::vector<uint32_t>& uids);
    bool SetMemberStatus(uint32_t uid, const uint8_t* status);
    bool SetSeatControlStatus(CVentrelSeat* seat, const uint8_t* status);
    bool SwitchSeat(CVentrelSeat* seat1, CVentrelSeat* seat2);
    void AudioVideoControl(CRoomMember* member, uint8_t control, bool byPerson, bool self);
    void OuterControlAV(CRoomMember* member, uint8_t control);
    // `target` is a CVentrelSeat when `isSeat`, else a CRoomMember; `which`
    // 1 audio, 2 video.
    void SwitchAVControl(void* target, bool isSeat, int which);
    int ControlAVOfGuests(uint8_t control);
    void RefreshSeatPictures();
    void RepaintAllSeats();
    void DisplayGuestIcon(CRoomMember* member);

    // Media-file lists, resources and ads ------------------------------------------------
    CRoomResItem* FindVcrItem(int32_t id, int32_t owner) const;
    CRoomResItem* FindSoundItem(uint8_t kind, int32_t id) const;
    void ClearMediaFileLists(int which);
    void ClearMediaFileItemList(ItemList* list);
    bool ReadResourceUrlConfig(const char* path);
    // The URL of a resource with "?_tv=N" (or "&_tv=N"); false (and `out`
    // empty) without an entry. `changed` is set when the version moved on.
    bool GetResourceUrl(int key, std::string* out, bool* changed);
    const char* GetResourceUrlValue(int key) const;
    // "file://" + the program folder + "/html/" + the path with '/' separators.
    void GetLocalPageUrl(std::string* out, const char* relPath);
    const ResourceUrlItem* GetResUrlByMFI(const CRoomResItem* item) const;
    int ReadAdListsFromWeb(const char* format, const std::vector<int>& positions, int appCode);
    int ReadAnimationGifListFromWeb(const char* format, const std::vector<uint32_t>& types);
    void ClearAdMap();
    void ClearResourceUrls() { m_vecResourceUrls.clear(); }

    // Download queue ---------------------------------------------------------------------
    // `item` may be a member's or a list's item (it stays theirs too). Starts
    // the download worker when it is not running; a test object may keep
    // the items instead.
    virtual void AddDownloadMediaFileItem(std::shared_ptr<CRoomResItem> item, bool atFront);
    void ClearDownloadQueue();
    void RemoveDownloadItemsOfKinds(const std::vector<uint8_t>& kinds);
    bool StartDownloadThread();
    void StopDownloadThread();
    static bool FileExistsNonEmpty(const std::string& path);
    // Deletes the other versions "<text up to the first '_'>_*.<ext>" of a
    // cache file in its folder; the number deleted.
    static int DeleteOtherCachedVersions(const std::string& path);
    // Whether a queued item's copy is present, and its cache path, read under
    // the queue's lock (the download thread changes both).
    bool GetItemLocalPath(const CRoomResItem* item, std::string* path) const;
    // The item's HTTP address without encoding; empty when its copy is local.
    std::string GetMediaFileUrl(const CRoomResItem* item) const;
    // The folder the cache lives in (the data root).
    static std::string CacheRoot();

    // Web access ---------------------------------------------------------------------------
    void AddWebAccessItem(std::unique_ptr<JsonReaderParam> request);
    void DoWebAccessNow(std::unique_ptr<JsonReaderParam> request);
    static bool RunJsonReaderThread(JsonReaderParam* request);
    void ClearWebAccessQueue();
    bool StartWebAccessThread();
    void StopWebAccessThread();
    // 0 for success; else the code (-1 where it has no number other than 0,
    // and for a reply that is not an object).
    int GetReplyError(const Json::Value& reply);
    bool CheckWebAccessResultAndDisplayError(const JsonReaderParam* request, const char* action);

    // FTP queue -------------------------------------------------------------------------------
    void AddFtpItem(std::shared_ptr<FtpItem> item, bool atFront);
    bool CheckFtpItemSizeLimit(FtpItem* item);
    // False when the file is larger than `limit`: the text of the box (markup,
    // the path escaped) goes to `message`, or into a box without one.
    bool CheckSizeLimit(const std::string& path, uint32_t limit, uint8_t mediaKind, std::string* message,
                        int64_t* size);
    int32_t GetFtpTransferProgress(int32_t key, uint8_t kind);
    bool CancelFtpTransfer(int32_t key, uint8_t kind);
    void ClearFtpQueue();
    bool StartFtpThread();
    void StopFtpThreads(bool atOnce);
    // The second address on network type 2 when set, else the first.
    static std::string GetFtpServerAddress(const FtpItem* item);
    // Where the own network type comes from: by default (and after a null
    // source) the one the terminal (g_TermManger) learned at log-on.
    static void SetNetworkTypeSource(std::function<int()> source);
    // The own network type the terminal learned at log-on; 0 without one.
    static int TerminalNetworkType();
    // Threads that run, and jobs being transferred (tests).
    int FtpThreadCount() const;
    int FtpActiveCount() const;

    // The texts the FTP threads and the size check show.
    static std::string FtpErrorText(const FtpTransferClient& client, const FtpItem& item, const char* action);

    // The blocks each worker shares with its threads.
    struct DownloadQueue;
    struct WebQueue;
    struct FtpQueue;

protected:
    // Sends one audio/video control of a member through the terminal
    // (g_TermManger): 1 when handed to it, 0 without a terminal.
    virtual int SendControlAV(uint32_t uid, uint8_t control);
    // Sends one control for several members through the terminal; the
    // request's result, 0 without a terminal.
    virtual int SendControlAVs(uint8_t control, const std::vector<uint32_t>& uids);

    // Field order as the room keeps them.
    uint32_t m_unStartTime = 0;
    uint32_t m_unEndTime = 0;
    uint32_t m_unRealStartTime = 0;
    uint32_t m_unRealEndTime = 0;
    std::string m_pszWebErrInfo;
    uint32_t m_unRoomId = 0;
    std::string m_pszTitle;
    int32_t m_nRoomParam = 0;
    uint8_t m_byStudentSeatCount = 0;
    uint8_t m_byRoomStatus = 15;
    MemberList m_members;
    std::vector<std::unique_ptr<CVentrelSeat>> m_seats;
    ItemList m_vecSoundItems;
    ItemList m_vecVcrItems;
    ItemList m_vecGifItems;
    CHttpJsonReader* m_pHttpJsonReader = nullptr;  // not owned
    MemberRecord* m_pGuestLoginInfo = nullptr;     // not owned
    CRoomMember* m_pMemberMyself = nullptr;        // not owned
    std::map<int, std::unique_ptr<ItemList>> m_mapAdLists;
    std::vector<ResourceUrlItem> m_vecResourceUrls;
    std::string m_pszHtmlRootUrl;
    std::string m_pszWebUpdateUrlPrefix;
    std::string m_pszWebDownloadNewUrl;
    uint8_t m_byTeacherSendMode = 0;
    std::vector<uint8_t> m_pBitmapLogoData;
    uint32_t m_logoWidth = 0;
    uint32_t m_logoHeight = 0;
    bool m_logoTried = false;
    // Where the read-only "html" pages and the skin are (the program folder).
    std::string m_programFolder;

private:
    std::shared_ptr<DownloadQueue> m_download;
    std::shared_ptr<WebQueue> m_web;
    std::shared_ptr<FtpQueue> m_ftp;

    // What the download thread needs of the object, copied under its lock.
    void RefreshDownloadBases();
    void PanelUpdate(CVentrelSeat* seat);
};

// The one lesson-information object, null before it is made.
extern CVentrelInfoBase* g_pVentrel;
