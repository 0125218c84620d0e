// The peer command handlers: the fixed command table, one handler per
// request type, their content parsers, the messages they send to the object
// interface (module 3) and to the recording service (module 4), the bind and
// unbind through the account service, and the PTZ hook's use.
//
// Threads: handlers and parsers run on "COS_PID_MGR", one command at a time.
// The bind answer handlers run on "HttpClientThread"; the bind context
// passes to them with the request and they free it.
//
// Outside input: every value a peer sends is checked before a message is
// built. Numbers are JSON numbers, integral and not negative (the signed
// values, time zone and PTZ amounts, within 32 bits); cameras and streams
// exist in the store; frame rate and key-frame interval are not 0; time
// texts name a real calendar second; a file to delete has the form of a
// recording name. Anything else is refused with 30001 and no message.
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "cbcd.h"
#include "cbcd_int.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "meau.h"
#include "meau_req.h"
#include "mecf.h"

// BLK values are added as sizeof(stru_COS_SYSTIME) bytes, so the receiver relies on this exact
// size.
static_assert(sizeof(stru_COS_SYSTIME) == 16, "time blocks travel as 16 bytes");

// Searched in order by Cbcd_TP_FindCmd. The last row, with no handler, ends the search, so new
// rows must come before it. Each handler gets (type, peer, message id, text).
const stru_CBCD_TP_ITEM g_astCbcdTpCmdTable[CBCD_TP_ROWS] = {
    {EN_CBCD_CMD_SETLOGININFO, 6, &Cbcd_TP_SetLoginInfo},
    {EN_CBCD_CMD_DELRECORDFILE, 8, &Cbcd_TP_DelRecordFile},
    {EN_CBCD_CMD_GETRECORDFILELIST, 10, &Cbcd_TP_GetRecordFileList},
    {EN_CBCD_CMD_SETSTREAMQUALITY, 12, &Cbcd_TP_SetStreamQuality},
    {EN_CBCD_CMD_REQUESTIFRAME, 14, &Cbcd_TP_RequestIframe},
    {EN_CBCD_CMD_GETTIME, 16, &Cbcd_TP_GetTime},
    {EN_CBCD_CMD_SETTIME, 18, &Cbcd_TP_SetTime},
    {EN_CBCD_CMD_SWITCHCAMTORCH, 20, &Cbcd_TP_SwitchCamTorch},
    {EN_CBCD_CMD_CAMERAROTATE, 22, &Cbcd_TP_CameraRotate},
    {EN_CBCD_CMD_SWITCHCAMERA, 24, &Cbcd_TP_SwitchCamera},
    {EN_CBCD_CMD_GETSDCARDINFO, 26, &Cbcd_TP_GetSDCardInfo},
    {EN_CBCD_CMD_FORMATSDCARD, 28, &Cbcd_TP_FormatSDCard},
    {EN_CBCD_CMD_SETWIFICONFIG, 30, &Cbcd_TP_SetWifiConfig},
    {EN_CBCD_CMD_GETWIFISTATUS, 32, &Cbcd_TP_GetWifiStatus},
    {EN_CBCD_CMD_PTZMOVE, 38, &Cbcd_TP_PtzMove},
    {EN_CBCD_CMD_UNSUPPORTED, 40, &Cbcd_TP_Unsupported},
    {EN_CBCD_CMD_SETCOLMODE, 42, &Cbcd_TP_SetColMode},
    {EN_CBCD_CMD_BINDSET, 44, &Cbcd_TP_BindSet},
    {0, 0, nullptr},
};

namespace {

// Destination pids for SendMsg: the object interface and the recording service.
constexpr uint32_t kPidSa = 3;
constexpr uint32_t kPidCbrd = 4;
constexpr uint32_t kPtzBits = 0x07;   // camera-0 PTZ flags of move type 0
constexpr uint32_t kMoveBits = 0x38;  // ... of move type 1

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

struct JsonDel {
    void operator()(ITRD_JSON *j) const { iTrd_Json_Delete(j); }
};
using Json = std::unique_ptr<ITRD_JSON, JsonDel>;

// The "c" object of a command and its members under the reading rules.
class Content {
public:
    // Parses once; c_ points into the tree that root_ owns, so c_ is valid only while this object
    // lives.
    explicit Content(const char *text) : root_(iTrd_Json_Parse(text)) {
        if (!root_) COS_LOG_CALLERR(CBCD_LOGSTR, "iTrd_Json_Parse", COS_ERR);
        c_ = iTrd_Json_GetObjectItem(root_.get(), "c");
    }
    // Whether the text parsed as JSON at all, whether or not it has a "c" object.
    bool Json() const { return root_ != nullptr; }
    bool HasC() const { return c_ != nullptr; }
    // Presence only: a member of any type counts.
    bool Has(const char *name) const { return iTrd_Json_GetObjectItem(c_, name) != nullptr; }
    // A missing member or one of another type reads 0; a number must be
    // integral and within range (unsigned, or signed 32-bit when bSigned).
    bool Num(const char *name, uint32_t *out, bool bSigned = false) const {
        *out = 0;
        const ITRD_JSON *item = iTrd_Json_GetObjectItem(c_, name);
        double d = 0;
        // A missing member or one of another type reads 0 and counts as success; only a number out
        // of range or with a fraction fails.
        if (iTrd_Json_ItemType(item) != EN_ITRD_JSON_NUMBER || iTrd_Json_GetDouble(item, &d) != COS_OK) return true;
        const double lo = bSigned ? -2147483648.0 : 0.0;
        const double hi = bSigned ? 2147483647.0 : 4294967295.0;
        // The negated range test also rejects NaN. Examples: 3.0 gives 3; 3.5 fails; -1 fails when
        // unsigned and passes when signed.
        if (!(d >= lo && d <= hi) || d != static_cast<double>(static_cast<int64_t>(d))) {
            COS_LOG_ERR(CBCD_LOGSTR, "invalid number: %s", name);
            return false;
        }
        *out = static_cast<uint32_t>(static_cast<int64_t>(d));
        return true;
    }
    // A camera number: as Num, and -1 too, which reads as its unsigned form
    // (CBCD_ALL_CAMERAS, every camera).
    bool Camera(const char *name, uint32_t *out) const {
        double d = 0;
        // -1 is tested before Num because Num's unsigned range would refuse it.
        if (iTrd_Json_GetDouble(iTrd_Json_GetObjectItem(c_, name), &d) == COS_OK && d == -1.0) {
            *out = CBCD_ALL_CAMERAS;
            return true;
        }
        return Num(name, out);
    }
    // A text member, cut to size - 1 characters; "" for anything else.
    void Str(const char *name, char *out, size_t size) const {
        // A missing member or one of another type gives "". A string longer than size - 1 is cut.
        const ITRD_JSON *item = iTrd_Json_GetObjectItem(c_, name);
        const char *s = "";
        if (iTrd_Json_ItemType(item) == EN_ITRD_JSON_STRING) iTrd_Json_GetString(item, &s);
        Cos_Vsnprintf(out, size, "%s", s != nullptr ? s : "");
    }

private:
    ::Json root_;
    // Stays pointing into root_'s tree; a missing "c" leaves every member read on the empty side
    // (0 or "").
    const ITRD_JSON *c_ = nullptr;
};

// One message value, added in list order.
struct MsgVal {
    // UI and XXL values use num, and STR and BLK values use ptr. A ptr is read only while SendMsg
    // runs, so it must stay valid for the call.
    enum Kind { UI, XXL, STR, BLK } kind;
    uint32_t key;
    uint64_t num = 0;
    const void *ptr = nullptr;
    static MsgVal Ui(uint32_t k, uint32_t v) { return {UI, k, v, nullptr}; }
    static MsgVal Xxl(uint32_t k, uint64_t v) { return {XXL, k, v, nullptr}; }
    static MsgVal Str(uint32_t k, const char *v) { return {STR, k, 0, v}; }
    static MsgVal Blk(uint32_t k, const stru_COS_SYSTIME *v) { return {BLK, k, 0, v}; }
};

// Allocates a message from CBCD_PID to uiDst and adds the values in list order. On the first
// failed add it frees the message and returns COS_ERR; otherwise it returns the send result.
uint32_t SendMsg(uint32_t uiDst, uint32_t uiMsgId, const std::vector<MsgVal> &vals) {
    stru_COS_MSG *msg = Cos_MsgAlloc(CBCD_PID, uiDst, 0, 0, uiMsgId);
    if (msg == nullptr) {
        COS_LOG_CALLERR(CBCD_LOGSTR, "Cos_MsgAlloc", COS_ERR);
        return COS_ERR;
    }
    for (const MsgVal &v : vals) {
        uint32_t r = COS_OK;
        const char *adder = "";
        switch (v.kind) {
            case MsgVal::UI:
                adder = "Cos_MsgAddUI";
                r = Cos_MsgAddUI(msg, v.key, static_cast<uint32_t>(v.num));
                break;
            case MsgVal::XXL:
                adder = "Cos_MsgAddXXLSize";
                r = Cos_MsgAddXXLSize(msg, v.key, v.num);
                break;
            case MsgVal::STR:
                adder = "Cos_MsgAddStr";
                r = Cos_MsgAddStr(msg, v.key, static_cast<const char *>(v.ptr));
                break;
            case MsgVal::BLK:
                adder = "Cos_MsgAddStruct";
                r = Cos_MsgAddStruct(msg, v.key, v.ptr, sizeof(stru_COS_SYSTIME));
                break;
        }
        if (r != COS_OK) {
            Cos_MsgFree(msg);
            COS_LOG_CALLERR(CBCD_LOGSTR, adder, r);
            return COS_ERR;
        }
    }
    const uint32_t ret = Cos_MsgSend(msg);
    if (ret != COS_OK) COS_LOG_CALLERR(CBCD_LOGSTR, "Cos_MsgSend", ret);
    return ret;
}

// A message to the object interface with the common keys first.
uint32_t SendSa(uint32_t uiMsgId, uint64_t peer, uint32_t req, uint64_t id, std::initializer_list<MsgVal> more = {}) {
    // Peer, request type and message id go first, so the object interface can build the answer to
    // the peer; the handler's own values follow.
    std::vector<MsgVal> vals = {MsgVal::Xxl(EN_CBCD_SAMSG_KEY_PEERCID, peer), MsgVal::Ui(EN_CBCD_SAMSG_KEY_REQID, req),
                                MsgVal::Xxl(EN_CBCD_SAMSG_KEY_MSGID, id)};
    vals.insert(vals.end(), more.begin(), more.end());
    return SendMsg(kPidSa, uiMsgId, vals);
}

// A failing step of a handler: logged with its name; the handler answers 1.
uint32_t Failed(const char *name, uint32_t ret) {
    COS_LOG_CALLERR(CBCD_LOGSTR, name, ret);
    return COS_ERR;
}

// Camera-0 properties of the own device: the capability tests read them
// whatever camera a command names (the application has one camera).
struct CamProps {
    uint32_t ptz = 0, torch = 0, rotate = 0, streamType = 0, yuv = 0;
};
// On a failed read every property is reset to 0, so each capability test then reports the feature
// as unsupported.
CamProps Cam0() {
    CamProps p;
    if (Mecf_ParamGet_CamProperty(MECF_KEYID_OWNER, 0, &p.ptz, &p.torch, &p.rotate, &p.streamType, &p.yuv) != COS_OK) {
        p = CamProps{};
    }
    return p;
}

// The camera exists in the store (and, when given, its stream).
bool CameraOk(uint32_t cam, const uint32_t *stream = nullptr) {
    uint32_t count = 0;
    if (Mecf_ParamGet_CamCount(MECF_KEYID_OWNER, &count) != COS_OK || cam >= count) {
        COS_LOG_ERR(CBCD_LOGSTR, "invalid camera: %u (of %u)", cam, count);
        return false;
    }
    if (stream == nullptr) return true;
    uint32_t streams = 0;
    if (Mecf_ParamGet_CamStreamCount(MECF_KEYID_OWNER, cam, &streams) != COS_OK || *stream >= streams) {
        COS_LOG_ERR(CBCD_LOGSTR, "invalid stream: %u (of %u)", *stream, streams);
        return false;
    }
    return true;
}

// The message id is sent to the recording service as decimal text.
std::string IdText(uint64_t id) {
    char buf[24];
    Cos_Vsnprintf(buf, sizeof(buf), "%llu", Ull(id));
    return buf;
}

// False for an empty range, for one longer than maxLen, or for any character that is not a digit.
bool AllDigits(const char *b, const char *e, size_t maxLen) {
    if (b == e || static_cast<size_t>(e - b) > maxLen) return false;
    for (const char *p = b; p < e; ++p) {
        if (*p < '0' || *p > '9') return false;
    }
    return true;
}

}  // namespace

// ---- checks ----
uint32_t Cbcd_IsRecordName(const char *pucName) {
    // Accepts only "<digits>-<digits>-<digits>-<digits>-<name>.event", with digit fields of at
    // most 20, 20, 10 and 10 characters. Example: "1-2-3-4-a.event" gives 1, and "../x.event"
    // gives 0 because it has no dash.
    if (pucName == nullptr) return 0;
    constexpr size_t kNameMax = 255;
    constexpr const char *kExt = ".event";
    // Reading at most 256 bytes is enough to tell an over-long name from a valid one.
    const size_t n = strnlen(pucName, kNameMax + 1);
    const size_t extLen = std::strlen(kExt);
    // A name of exactly ".event", or one shorter, is refused: there must be something before the
    // extension.
    if (n > kNameMax || n <= extLen || std::strcmp(pucName + n - extLen, kExt) != 0) return 0;
    const char *p = pucName;
    const char *end = pucName + n - extLen;
    // Four numbers (event id, data position: 20 digits; camera, number: 10).
    const size_t widths[] = {20, 20, 10, 10};
    for (size_t w : widths) {
        // The search stops at the extension, so a dash inside ".event" cannot end a field.
        const char *dash = static_cast<const char *>(std::memchr(p, '-', static_cast<size_t>(end - p)));
        if (dash == nullptr || !AllDigits(p, dash, w)) return 0;
        p = dash + 1;
    }
    // The name: 1 to 23 letters, digits or "_" (24 characters with its zero).
    if (p == end || end - p > 23) return 0;
    for (const char *q = p; q < end; ++q) {
        const char c = *q;
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_')) return 0;
    }
    return 1;
}

// Reads "year-month-day hour:minute:second" with a 4-digit year and 2-digit fields. The output is
// zeroed first, so a failure leaves a zero time.
uint32_t Cbcd_ParseTimeText(const char *pucText, stru_COS_SYSTIME *pstTime) {
    COS_CHECK_PTR(CBCD_LOGSTR, pstTime);
    *pstTime = stru_COS_SYSTIME{};
    if (pucText == nullptr) return COS_ERR;
    stru_COS_SYSTIME t{};
    int used = 0;
    // %n records how far the scan reached; a text with anything after the seconds is refused by
    // the zero-byte test that follows.
    if (std::sscanf(pucText, "%4hu-%2hu-%2hu %2hu:%2hu:%2hu%n", &t.usYear, &t.usMonth, &t.usDay, &t.usHour,
                    &t.usMinute, &t.usSecond, &used) != 6 ||
        pucText[used] != '\0') {
        return COS_ERR;
    }
    static constexpr uint16_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.usMonth < 1 || t.usMonth > 12) return COS_ERR;
    // Gregorian leap rule: a year divisible by 4 but not by 100, or divisible by 400. Only then
    // does February accept day 29.
    const bool leap = (t.usYear % 4 == 0 && t.usYear % 100 != 0) || t.usYear % 400 == 0;
    const uint16_t days = static_cast<uint16_t>(kDays[t.usMonth - 1] + (t.usMonth == 2 && leap ? 1 : 0));
    // The second is 0 to 59, so a leap second is refused.
    if (t.usDay < 1 || t.usDay > days || t.usHour >= 24 || t.usMinute >= 60 || t.usSecond >= 60) return COS_ERR;
    *pstTime = t;
    return COS_OK;
}

// ---- parsers ----
uint32_t Cbcd_Parse_LoginInfo(const char *pucCmdStr, char *pucUser, char *pucPwd) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    COS_CHECK_PTR(CBCD_LOGSTR, pucUser);
    COS_CHECK_PTR(CBCD_LOGSTR, pucPwd);
    Content c(pucCmdStr);
    if (!c.HasC() || !c.Has("un") || !c.Has("pw")) return COS_ERR;
    c.Str("un", pucUser, CBCD_USER_LEN);
    c.Str("pw", pucPwd, CBCD_PWD_LEN);
    return COS_OK;
}

// "ft" must be present. At least one of the name and the two times must be non-empty, and which
// one decides how the handler deletes.
uint32_t Cbcd_Parse_DelRecordFile(const char *pucCmdStr, char *pucFileName, uint32_t *puiFileType, char *pucBegin,
                                  char *pucEnd) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    COS_CHECK_PTR(CBCD_LOGSTR, pucFileName);
    COS_CHECK_PTR(CBCD_LOGSTR, puiFileType);
    COS_CHECK_PTR(CBCD_LOGSTR, pucBegin);
    COS_CHECK_PTR(CBCD_LOGSTR, pucEnd);
    Content c(pucCmdStr);
    if (!c.HasC() || !c.Has("ft")) return COS_ERR;
    c.Str("fn", pucFileName, CBCD_FILENAME_LEN);
    c.Str("bt", pucBegin, CBCD_TIME_LEN);
    c.Str("et", pucEnd, CBCD_TIME_LEN);
    if (!c.Num("ft", puiFileType)) return COS_ERR;
    // Example: a "c" with only "ft" fails here, as do "fn", "bt" and "et" that are all "" or not
    // strings.
    if (pucFileName[0] == '\0' && pucBegin[0] == '\0' && pucEnd[0] == '\0') return COS_ERR;
    return COS_OK;
}

// Missing members read 0, and a camera of -1 becomes CBCD_ALL_CAMERAS. The time texts are not
// checked here; the handler parses them.
uint32_t Cbcd_Parse_GetRecordVideoList(const char *pucCmdStr, uint32_t *puiCamera, uint32_t *puiPage,
                                       uint32_t *puiPerPage, uint32_t *puiFileType, char *pucBegin, char *pucEnd) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    COS_CHECK_PTR(CBCD_LOGSTR, puiCamera);
    COS_CHECK_PTR(CBCD_LOGSTR, puiPage);
    COS_CHECK_PTR(CBCD_LOGSTR, puiPerPage);
    COS_CHECK_PTR(CBCD_LOGSTR, puiFileType);
    COS_CHECK_PTR(CBCD_LOGSTR, pucBegin);
    COS_CHECK_PTR(CBCD_LOGSTR, pucEnd);
    Content c(pucCmdStr);
    if (!c.HasC()) return COS_ERR;
    if (!c.Camera("ci", puiCamera) || !c.Num("pi", puiPage) || !c.Num("np", puiPerPage) ||
        !c.Num("ft", puiFileType)) {
        return COS_ERR;
    }
    c.Str("bt", pucBegin, CBCD_TIME_LEN);
    c.Str("et", pucEnd, CBCD_TIME_LEN);
    return COS_OK;
}

// All six members must be present and must be valid unsigned numbers; a member that is not a
// number still reads 0 and is caught by the handler's checks.
uint32_t Cbcd_Parse_SetStreamQuality(const char *pucCmdStr, uint32_t *puiCamera, uint32_t *puiStream,
                                     uint32_t *puiBitRate, uint32_t *puiFrameRate, uint32_t *puiIFrame,
                                     uint32_t *puiQuality) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    COS_CHECK_PTR(CBCD_LOGSTR, puiCamera);
    COS_CHECK_PTR(CBCD_LOGSTR, puiStream);
    COS_CHECK_PTR(CBCD_LOGSTR, puiBitRate);
    COS_CHECK_PTR(CBCD_LOGSTR, puiFrameRate);
    COS_CHECK_PTR(CBCD_LOGSTR, puiIFrame);
    COS_CHECK_PTR(CBCD_LOGSTR, puiQuality);
    Content c(pucCmdStr);
    if (!c.HasC()) return COS_ERR;
    const struct {
        const char *name;
        uint32_t *out;
    } members[] = {{"br", puiBitRate}, {"fr", puiFrameRate}, {"fi", puiIFrame},
                   {"ci", puiCamera},  {"si", puiStream},    {"sq", puiQuality}};
    for (const auto &m : members) {
        if (!c.Has(m.name)) {
            COS_LOG_ERR(CBCD_LOGSTR, "no item: '%s'", m.name);
            return COS_ERR;
        }
        if (!c.Num(m.name, m.out)) return COS_ERR;
    }
    return COS_OK;
}

uint32_t Cbcd_Parse_RequestIFrame(const char *pucCmdStr, uint32_t *puiCamera, uint32_t *puiStream) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    COS_CHECK_PTR(CBCD_LOGSTR, puiCamera);
    COS_CHECK_PTR(CBCD_LOGSTR, puiStream);
    Content c(pucCmdStr);
    // Missing members read 0, so {"c":{}} asks for camera 0, stream 0.
    if (!c.HasC() || !c.Num("ci", puiCamera) || !c.Num("si", puiStream)) return COS_ERR;
    return COS_OK;
}

uint32_t Cbcd_Parse_SetTime(const char *pucCmdStr, char *pucTime, uint32_t *puiTimeZone, uint32_t *puiSyncFlag) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    COS_CHECK_PTR(CBCD_LOGSTR, pucTime);
    COS_CHECK_PTR(CBCD_LOGSTR, puiTimeZone);
    COS_CHECK_PTR(CBCD_LOGSTR, puiSyncFlag);
    Content c(pucCmdStr);
    if (!c.HasC()) return COS_ERR;
    c.Str("tm", pucTime, CBCD_TIME_LEN);
    // The time zone is signed, so a negative offset passes as its 32-bit pattern; the sync flag is
    // unsigned.
    if (!c.Num("tz", puiTimeZone, true) || !c.Num("sf", puiSyncFlag)) return COS_ERR;
    return COS_OK;
}

uint32_t Cbcd_Parse_CameraRotate(const char *pucCmdStr, uint32_t *puiCamera, uint32_t *puiRotate) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    COS_CHECK_PTR(CBCD_LOGSTR, puiCamera);
    COS_CHECK_PTR(CBCD_LOGSTR, puiRotate);
    Content c(pucCmdStr);
    // Missing members read 0, so an empty "c" rotates camera 0 with value 0.
    if (!c.HasC() || !c.Num("ci", puiCamera) || !c.Num("rt", puiRotate)) return COS_ERR;
    return COS_OK;
}

uint32_t Cbcd_Parse_SetWifi(const char *pucCmdStr, char *pucSsid, char *pucPassword, uint32_t *puiMode,
                            uint32_t *puiEncType) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    COS_CHECK_PTR(CBCD_LOGSTR, pucSsid);
    COS_CHECK_PTR(CBCD_LOGSTR, pucPassword);
    COS_CHECK_PTR(CBCD_LOGSTR, puiMode);
    COS_CHECK_PTR(CBCD_LOGSTR, puiEncType);
    Content c(pucCmdStr);
    if (!c.HasC()) return COS_ERR;
    c.Str("id", pucSsid, CBCD_SSID_LEN);
    c.Str("pw", pucPassword, CBCD_PWD_LEN);
    // SSID and password may be missing and read "". Mode and encryption must be valid unsigned
    // numbers when present.
    if (!c.Num("md", puiMode) || !c.Num("et", puiEncType)) return COS_ERR;
    return COS_OK;
}

uint32_t Cbcd_Parse_PtzMove(const char *pucCmdStr, uint32_t *puiCamera, uint32_t *puiMoveType, uint32_t *puiX,
                            uint32_t *puiY, uint32_t *puiZ) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    COS_CHECK_PTR(CBCD_LOGSTR, puiCamera);
    COS_CHECK_PTR(CBCD_LOGSTR, puiMoveType);
    COS_CHECK_PTR(CBCD_LOGSTR, puiX);
    COS_CHECK_PTR(CBCD_LOGSTR, puiY);
    COS_CHECK_PTR(CBCD_LOGSTR, puiZ);
    Content c(pucCmdStr);
    // PTZ amounts are signed steps; they travel as their 32-bit pattern.
    if (!c.HasC() || !c.Num("ci", puiCamera) || !c.Num("tp", puiMoveType) || !c.Num("xv", puiX, true) ||
        !c.Num("yv", puiY, true) || !c.Num("zv", puiZ, true)) {
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Cbcd_Parse_BindSet(const char *pucCmdStr, uint32_t *puiSet, uint32_t *puiAllow, char *pucMid) {
    // The outs are checked too: a NULL one would be written through.
    COS_CHECK_PTR(CBCD_LOGSTR, puiSet);
    COS_CHECK_PTR(CBCD_LOGSTR, puiAllow);
    COS_CHECK_PTR(CBCD_LOGSTR, pucMid);
    Content c(pucCmdStr);
    // Only text that is not JSON fails; a missing "c" leaves every value at 0 or "".
    if (!c.Json()) return COS_ERR;
    // Only a text that is not JSON fails here: odd numbers read as 0.
    if (!c.Num("s", puiSet)) *puiSet = 0;
    if (!c.Num("l", puiAllow)) *puiAllow = 0;
    c.Str("mid", pucMid, CBCD_MID_LEN);
    return COS_OK;
}

uint32_t Cbcd_Parse_GetCameraSettings(const char *pucCmdStr, uint32_t *puiCamera) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    COS_CHECK_PTR(CBCD_LOGSTR, puiCamera);
    Content c(pucCmdStr);
    // Unlike the other camera readers, this one requires "ci" to be present.
    if (!c.HasC() || !c.Has("ci") || !c.Num("ci", puiCamera)) return COS_ERR;
    return COS_OK;
}

uint32_t Cbcd_Parse_RmtCfgSet(const char *pucCmdStr, uint32_t *puiCfgType) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    COS_CHECK_PTR(CBCD_LOGSTR, puiCfgType);
    return COS_ERR;
}

// ---- senders to the object interface ----
uint32_t Cbcd_SAMsg_UserInfo(const char *pucUser, const char *pucPwd) {
    // Carries no peer or message id, so the object interface cannot answer the peer; the handler
    // answers itself.
    return SendMsg(kPidSa, EN_CBCD_SAMSG_USERINFO,
                   {MsgVal::Str(EN_CBCD_SAMSG_KEY_USER, pucUser), MsgVal::Str(EN_CBCD_SAMSG_KEY_PASSWORD, pucPwd)});
}
// No peer keys here either, which is why Cbcd_TP_RequestIframe sends its own answer.
uint32_t Cbcd_SAMsg_RequestIFrame(uint32_t uiCamera, uint32_t uiStream) {
    return SendMsg(kPidSa, EN_CBCD_SAMSG_REQUESTIFRAME,
                   {MsgVal::Ui(EN_CBCD_SAMSG_KEY_CAMERA, uiCamera), MsgVal::Ui(EN_CBCD_SAMSG_KEY_STREAM, uiStream)});
}
uint32_t Cbcd_SAMsg_SetStreamQuality(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID, uint32_t uiCamera,
                                     uint32_t uiStream, uint32_t uiBitRate, uint32_t uiFrameRate,
                                     uint32_t uiQuality, uint32_t uiIFrame) {
    // Note the order: quality is passed before the key-frame interval here, which differs from the
    // parser's output order.
    return SendSa(EN_CBCD_SAMSG_SETSTREAMQUALITY, llidPeerCid, uiReqId, xxlMsgID,
                  {MsgVal::Ui(EN_CBCD_SAMSG_KEY_CAMERA, uiCamera), MsgVal::Ui(EN_CBCD_SAMSG_KEY_STREAM, uiStream),
                   MsgVal::Ui(EN_CBCD_SAMSG_KEY_BITRATE, uiBitRate),
                   MsgVal::Ui(EN_CBCD_SAMSG_KEY_FRAMERATE, uiFrameRate),
                   MsgVal::Ui(EN_CBCD_SAMSG_KEY_QUALITY, uiQuality), MsgVal::Ui(EN_CBCD_SAMSG_KEY_IFRAME, uiIFrame)});
}
uint32_t Cbcd_SAMsg_SetTime(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID, uint32_t uiSyncFlag,
                            uint32_t uiTimeZone, const char *pucTime) {
    return SendSa(EN_CBCD_SAMSG_SETTIME, llidPeerCid, uiReqId, xxlMsgID,
                  {MsgVal::Ui(EN_CBCD_SAMSG_KEY_SYNCFLAG, uiSyncFlag),
                   MsgVal::Ui(EN_CBCD_SAMSG_KEY_TIMEZONE, uiTimeZone), MsgVal::Str(EN_CBCD_SAMSG_KEY_TIME, pucTime)});
}
uint32_t Cbcd_SAMsg_GetTime(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID) {
    // Content is not read; the common keys are enough for the object interface to reply later.
    return SendSa(EN_CBCD_SAMSG_GETTIME, llidPeerCid, uiReqId, xxlMsgID);
}
uint32_t Cbcd_SAMsg_SwitchCamera(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID) {
    return SendSa(EN_CBCD_SAMSG_SWITCHCAMERA, llidPeerCid, uiReqId, xxlMsgID);
}
uint32_t Cbcd_SAMsg_CameraRotate(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID, uint32_t uiCamera,
                                 uint32_t uiRotate) {
    return SendSa(EN_CBCD_SAMSG_CAMERAROTATE, llidPeerCid, uiReqId, xxlMsgID,
                  {MsgVal::Ui(EN_CBCD_SAMSG_KEY_CAMERA, uiCamera), MsgVal::Ui(EN_CBCD_SAMSG_KEY_ROTATE, uiRotate)});
}
uint32_t Cbcd_SAMsg_SwitchCameraTorch(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID) {
    return SendSa(EN_CBCD_SAMSG_SWITCHCAMERATORCH, llidPeerCid, uiReqId, xxlMsgID);
}
uint32_t Cbcd_SAMsg_GetSDCardInfo(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID) {
    return SendSa(EN_CBCD_SAMSG_GETSDCARDINFO, llidPeerCid, uiReqId, xxlMsgID);
}
uint32_t Cbcd_SAMsg_FormatSDCard(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID) {
    return SendSa(EN_CBCD_SAMSG_FORMATSDCARD, llidPeerCid, uiReqId, xxlMsgID);
}
uint32_t Cbcd_SAMsg_SetWifi(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID, const char *pucSsid,
                            const char *pucPassword, uint32_t uiMode, uint32_t uiEncType) {
    // Only these two senders check their string arguments before building a message.
    COS_CHECK_PTR(CBCD_LOGSTR, pucSsid);
    COS_CHECK_PTR(CBCD_LOGSTR, pucPassword);
    return SendSa(EN_CBCD_SAMSG_SETWIFI, llidPeerCid, uiReqId, xxlMsgID,
                  {MsgVal::Str(EN_CBCD_SAMSG_KEY_SSID, pucSsid), MsgVal::Str(EN_CBCD_SAMSG_KEY_WIFIPWD, pucPassword),
                   MsgVal::Ui(EN_CBCD_SAMSG_KEY_WIFIMODE, uiMode), MsgVal::Ui(EN_CBCD_SAMSG_KEY_WIFIENC, uiEncType)});
}
uint32_t Cbcd_SAMsg_GetWifiStatus(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID) {
    return SendSa(EN_CBCD_SAMSG_GETWIFISTATUS, llidPeerCid, uiReqId, xxlMsgID);
}
uint32_t Cbcd_SAMsg_PtzMove(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID, uint32_t uiCamera,
                            uint32_t uiMoveType, uint32_t uiX, uint32_t uiY, uint32_t uiZ) {
    return SendSa(EN_CBCD_SAMSG_PTZMOVE, llidPeerCid, uiReqId, xxlMsgID,
                  {MsgVal::Ui(EN_CBCD_SAMSG_KEY_CAMERA, uiCamera), MsgVal::Ui(EN_CBCD_SAMSG_KEY_PTZTYPE, uiMoveType),
                   MsgVal::Ui(EN_CBCD_SAMSG_KEY_PTZX, uiX), MsgVal::Ui(EN_CBCD_SAMSG_KEY_PTZY, uiY),
                   MsgVal::Ui(EN_CBCD_SAMSG_KEY_PTZZ, uiZ)});
}
uint32_t Cbcd_SAMsg_SetColMode(uint64_t llidPeerCid, uint32_t uiReqId, uint64_t xxlMsgID) {
    return SendSa(EN_CBCD_SAMSG_SETCOLMODE, llidPeerCid, uiReqId, xxlMsgID);
}

// ---- handlers ----
uint32_t Cbcd_TP_SetLoginInfo(uint32_t, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr) {
    // Writes the store first and then tells the object interface. A failure at either step returns
    // COS_ERR, so exactly one answer goes out per command.
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    char user[CBCD_USER_LEN] = {};
    char pwd[CBCD_PWD_LEN] = {};
    // Clears the password buffer on every return path, including the early ones.
    struct Wipe {
        char *p;
        ~Wipe() { std::memset(p, 0, CBCD_PWD_LEN); }
    } wipe{pwd};
    uint32_t ret = Cbcd_Parse_LoginInfo(pucCmdStr, user, pwd);
    if (ret != COS_OK) return Failed("Cbcd_Parse_LoginInfo", ret);
    // One answer, after the store and the message: 0, or 30001 (by the
    // dispatcher) when either failed.
    ret = Mecf_ParamSet_User(user, pwd);
    if (ret != COS_OK) return Failed("Mecf_ParamSet_User", ret);
    ret = Cbcd_SAMsg_UserInfo(user, pwd);
    if (ret != COS_OK) return Failed("Cbcd_SAMsg_UserInfo", ret);
    Cbcd_Rsp_ResultCode(llidPeerCid, EN_CBCD_CMD_SETLOGININFO + 1, xxlMsgID, CBCD_STATUS_OK);
    return COS_OK;
}

// No answer is sent here on success. The recording service gets the answer type and the message id
// text, and whatever answer follows is built from those.
uint32_t Cbcd_TP_DelRecordFile(uint32_t, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr) {
    char name[CBCD_FILENAME_LEN] = {};
    char begin[CBCD_TIME_LEN] = {};
    char end[CBCD_TIME_LEN] = {};
    uint32_t type = 0;
    uint32_t ret = Cbcd_Parse_DelRecordFile(pucCmdStr, name, &type, begin, end);
    if (ret != COS_OK) return Failed("Cbcd_Parse_DelRecordFile", ret);
    stru_COS_SYSTIME bt{};
    stru_COS_SYSTIME et{};
    // A name wins over the times: the times are then not parsed and travel as zero blocks.
    if (name[0] != '\0') {
        // A peer's text becomes a path at the recording service: only a
        // recording name passes.
        if (Cbcd_IsRecordName(name) == 0) {
            COS_LOG_ERR(CBCD_LOGSTR, "invalid record name from %llu", Ull(llidPeerCid));
            return COS_ERR;
        }
    } else if (Cbcd_ParseTimeText(begin, &bt) != COS_OK || Cbcd_ParseTimeText(end, &et) != COS_OK) {
        return Failed("COS_SSCANF", COS_ERR);
    }
    const std::string id = IdText(xxlMsgID);
    ret = SendMsg(kPidCbrd, EN_CBCD_CBRDMSG_DELFILE,
                  {MsgVal::Xxl(EN_CBCD_CBRDMSG_KEY_PEERCID, llidPeerCid),
                   MsgVal::Str(EN_CBCD_CBRDMSG_KEY_MSGID, id.c_str()),
                   MsgVal::Str(EN_CBCD_CBRDMSG_KEY_FILENAME, name), MsgVal::Blk(EN_CBCD_CBRDMSG_KEY_BEGIN, &bt),
                   MsgVal::Blk(EN_CBCD_CBRDMSG_KEY_END, &et), MsgVal::Ui(EN_CBCD_CBRDMSG_KEY_FILETYPE, type),
                   MsgVal::Ui(EN_CBCD_CBRDMSG_KEY_RSPTYPE, EN_CBCD_CMD_DELRECORDFILE + 1)});
    return ret == COS_OK ? COS_OK : Failed("Cos_MsgSend", ret);
}

// Both "bt" and "et" are required in practice, because an empty time text fails the parse below.
uint32_t Cbcd_TP_GetRecordFileList(uint32_t, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    uint32_t cam = 0, page = 0, perPage = 0, type = 0;
    char begin[CBCD_TIME_LEN] = {};
    char end[CBCD_TIME_LEN] = {};
    uint32_t ret = Cbcd_Parse_GetRecordVideoList(pucCmdStr, &cam, &page, &perPage, &type, begin, end);
    if (ret != COS_OK) return Failed("Cbcd_Parse_GetRecordVideoList", ret);
    // Every camera is the recording module's merged list; any other camera must exist.
    if (cam != CBCD_ALL_CAMERAS && !CameraOk(cam)) return COS_ERR;
    // Example: page 1 is sent as 0 and page 3 as 2; page 0 also stays 0.
    if (page != 0) --page;  // the peer counts pages from 1
    stru_COS_SYSTIME bt{};
    stru_COS_SYSTIME et{};
    if (Cbcd_ParseTimeText(begin, &bt) != COS_OK || Cbcd_ParseTimeText(end, &et) != COS_OK) {
        return Failed("COS_SSCANF", COS_ERR);
    }
    const std::string id = IdText(xxlMsgID);
    ret = SendMsg(kPidCbrd, EN_CBCD_CBRDMSG_SELECTFILE,
                  {MsgVal::Xxl(EN_CBCD_CBRDMSG_KEY_PEERCID, llidPeerCid),
                   MsgVal::Str(EN_CBCD_CBRDMSG_KEY_MSGID, id.c_str()),
                   MsgVal::Ui(EN_CBCD_CBRDMSG_KEY_CAMERA, cam), MsgVal::Ui(EN_CBCD_CBRDMSG_KEY_FILETYPE, type),
                   MsgVal::Ui(EN_CBCD_CBRDMSG_KEY_RSPTYPE, EN_CBCD_CMD_GETRECORDFILELIST + 1),
                   MsgVal::Ui(EN_CBCD_CBRDMSG_KEY_PAGE, page), MsgVal::Ui(EN_CBCD_CBRDMSG_KEY_PERPAGE, perPage),
                   MsgVal::Blk(EN_CBCD_CBRDMSG_KEY_BEGIN, &bt), MsgVal::Blk(EN_CBCD_CBRDMSG_KEY_END, &et)});
    return ret == COS_OK ? COS_OK : Failed("Cos_MsgSend", ret);
}

// Frame rate and key-frame interval are refused at 0 before the camera and stream are checked, so
// those failures log no camera error.
uint32_t Cbcd_TP_SetStreamQuality(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    uint32_t cam = 0, stream = 0, br = 0, fr = 0, fi = 0, sq = 0;
    uint32_t ret = Cbcd_Parse_SetStreamQuality(pucCmdStr, &cam, &stream, &br, &fr, &fi, &sq);
    if (ret != COS_OK) return Failed("Cbcd_Parse_SetStreamQuality", ret);
    if (fr == 0 || fi == 0) {
        COS_LOG_ERR(CBCD_LOGSTR, "invalid frame rate or key-frame interval: %u %u", fr, fi);
        return COS_ERR;
    }
    if (!CameraOk(cam, &stream)) return COS_ERR;
    // br, fr, sq and fi are passed in the sender's parameter order, with quality before the
    // key-frame interval.
    ret = Cbcd_SAMsg_SetStreamQuality(llidPeerCid, uiReqId, xxlMsgID, cam, stream, br, fr, sq, fi);
    return ret == COS_OK ? COS_OK : Failed("Cbcd_SAMsg_SetStreamQuality", ret);
}

// Answers COS_OK itself after the message goes out, because the key-frame message carries no peer
// keys to answer with.
uint32_t Cbcd_TP_RequestIframe(uint32_t, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr) {
    uint32_t cam = 0, stream = 0;
    uint32_t ret = Cbcd_Parse_RequestIFrame(pucCmdStr, &cam, &stream);
    if (ret != COS_OK) return Failed("Cbcd_Parse_RequestIFrame", ret);
    if (!CameraOk(cam, &stream)) return COS_ERR;
    ret = Cbcd_SAMsg_RequestIFrame(cam, stream);
    if (ret != COS_OK) return Failed("Cbcd_SAMsg_RequestIFrame", ret);
    Cbcd_Rsp_ResultCode(llidPeerCid, EN_CBCD_CMD_REQUESTIFRAME + 1, xxlMsgID, CBCD_STATUS_OK);
    return COS_OK;
}

// Sends no answer; the object interface gets peer, type and id for the reply.
uint32_t Cbcd_TP_GetTime(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *) {
    const uint32_t ret = Cbcd_SAMsg_GetTime(llidPeerCid, uiReqId, xxlMsgID);
    return ret == COS_OK ? COS_OK : Failed("Cbcd_SAMsg_GetTime", ret);
}

uint32_t Cbcd_TP_SetTime(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr) {
    char tm[CBCD_TIME_LEN] = {};
    uint32_t tz = 0, sf = 0;
    uint32_t ret = Cbcd_Parse_SetTime(pucCmdStr, tm, &tz, &sf);
    if (ret != COS_OK) return Failed("Cbcd_Parse_SetTime", ret);
    stru_COS_SYSTIME t{};
    // An empty time is allowed and sent as ""; a non-empty one must be a real calendar second. The
    // parsed value serves only as this check.
    if (tm[0] != '\0' && Cbcd_ParseTimeText(tm, &t) != COS_OK) return Failed("COS_SSCANF", COS_ERR);
    ret = Cbcd_SAMsg_SetTime(llidPeerCid, uiReqId, xxlMsgID, sf, tz, tm);
    return ret == COS_OK ? COS_OK : Failed("Cbcd_SAMsg_SetTime", ret);
}

uint32_t Cbcd_TP_SwitchCamTorch(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *) {
    // The return value is not COS_ERR, so the dispatcher sends it as the status instead of the
    // failure status.
    if (Cam0().torch == 0) return CBCD_STATUS_UNSUPPORTED;
    const uint32_t ret = Cbcd_SAMsg_SwitchCameraTorch(llidPeerCid, uiReqId, xxlMsgID);
    return ret == COS_OK ? COS_OK : Failed("Cbcd_SAMsg_SwitchCameraTorch", ret);
}

uint32_t Cbcd_TP_CameraRotate(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr) {
    // The capability is tested before parsing, so a device without rotation answers unsupported
    // even to malformed content.
    if (Cam0().rotate == 0) return CBCD_STATUS_UNSUPPORTED;
    uint32_t cam = 0, rotate = 0;
    uint32_t ret = Cbcd_Parse_CameraRotate(pucCmdStr, &cam, &rotate);
    if (ret != COS_OK) return Failed("Cbcd_Parse_CameraRotate", ret);
    if (!CameraOk(cam)) return COS_ERR;
    ret = Cbcd_SAMsg_CameraRotate(llidPeerCid, uiReqId, xxlMsgID, cam, rotate);
    return ret == COS_OK ? COS_OK : Failed("Cbcd_SAMsg_CameraRotate", ret);
}

uint32_t Cbcd_TP_SwitchCamera(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr) {
    // The content is not read; this check only refuses a null text.
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    const uint32_t ret = Cbcd_SAMsg_SwitchCamera(llidPeerCid, uiReqId, xxlMsgID);
    return ret == COS_OK ? COS_OK : Failed("Cbcd_SAMsg_SwitchCamera", ret);
}

uint32_t Cbcd_TP_GetSDCardInfo(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *) {
    const uint32_t ret = Cbcd_SAMsg_GetSDCardInfo(llidPeerCid, uiReqId, xxlMsgID);
    return ret == COS_OK ? COS_OK : Failed("Cbcd_SAMsg_GetSDCardInfo", ret);
}

uint32_t Cbcd_TP_FormatSDCard(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *) {
    const uint32_t ret = Cbcd_SAMsg_FormatSDCard(llidPeerCid, uiReqId, xxlMsgID);
    return ret == COS_OK ? COS_OK : Failed("Cbcd_SAMsg_FormatSDCard", ret);
}

uint32_t Cbcd_TP_SetWifiConfig(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr) {
    char ssid[CBCD_SSID_LEN] = {};
    char pwd[CBCD_PWD_LEN] = {};
    // Clears the Wi-Fi password on every return path.
    struct Wipe {
        char *p;
        ~Wipe() { std::memset(p, 0, CBCD_PWD_LEN); }
    } wipe{pwd};
    uint32_t mode = 0, enc = 0;
    uint32_t ret = Cbcd_Parse_SetWifi(pucCmdStr, ssid, pwd, &mode, &enc);
    if (ret != COS_OK) return Failed("Cbcd_Parse_SetWifi", ret);
    ret = Cbcd_SAMsg_SetWifi(llidPeerCid, uiReqId, xxlMsgID, ssid, pwd, mode, enc);
    return ret == COS_OK ? COS_OK : Failed("Cbcd_SAMsg_SetWifi", ret);
}

uint32_t Cbcd_TP_GetWifiStatus(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *) {
    const uint32_t ret = Cbcd_SAMsg_GetWifiStatus(llidPeerCid, uiReqId, xxlMsgID);
    return ret == COS_OK ? COS_OK : Failed("Cbcd_SAMsg_GetWifiStatus", ret);
}

// Move type 0 needs a bit of kPtzBits and type 1 a bit of kMoveBits in camera 0's flags. Example:
// flags 0x08 refuse type 0 (0x08 & 0x07 is 0) and allow type 1 (0x08 & 0x38 is 0x08).
uint32_t Cbcd_TP_PtzMove(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr) {
    uint32_t cam = 0, type = 0, x = 0, y = 0, z = 0;
    uint32_t ret = Cbcd_Parse_PtzMove(pucCmdStr, &cam, &type, &x, &y, &z);
    if (ret != COS_OK) return Failed("Cbcd_Parse_PtzMove", ret);
    const uint32_t flags = Cam0().ptz;
    if (type == 0) {
        if ((flags & kPtzBits) == 0) {
            COS_LOG_ERR(CBCD_LOGSTR, "ptz disabled: %x", flags);
            return CBCD_STATUS_UNSUPPORTED;
        }
    } else if (type == 1) {
        if ((flags & kMoveBits) == 0) {
            COS_LOG_ERR(CBCD_LOGSTR, "move disabled: %x", flags);
            return CBCD_STATUS_UNSUPPORTED;
        }
    } else {
        COS_LOG_ERR(CBCD_LOGSTR, "invalid parameter: iPtzMoveType");
        return COS_ERR;
    }
    if (!CameraOk(cam)) return COS_ERR;
    // A registered hook takes the move instead of the object interface. Because the hook gets no
    // message id, the handler answers here.
    if (Cbcd_CB_HasPtzMove() == 1) {
        ret = Cbcd_CB_PtzMove(llidPeerCid, cam, type, x, y, z);
        if (ret != COS_OK) return Failed("Cbcd_CB_PtzMove", ret);
        Cbcd_Rsp_ResultCode(llidPeerCid, EN_CBCD_CMD_PTZMOVE + 1, xxlMsgID, CBCD_STATUS_OK);
        return COS_OK;
    }
    // Without a hook, the message carries the peer keys and the handler sends no answer.
    ret = Cbcd_SAMsg_PtzMove(llidPeerCid, uiReqId, xxlMsgID, cam, type, x, y, z);
    return ret == COS_OK ? COS_OK : Failed("Cbcd_SAMsg_PtzMove", ret);
}

// Always fails, so the dispatcher answers with the failure status.
uint32_t Cbcd_TP_Unsupported(uint32_t, uint64_t, uint64_t, const char *) { return COS_ERR; }

uint32_t Cbcd_TP_SetColMode(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    const uint32_t ret = Cbcd_SAMsg_SetColMode(llidPeerCid, uiReqId, xxlMsgID);
    return ret == COS_OK ? COS_OK : Failed("Cbcd_SAMsg_SetColMode", ret);
}

// ---- bind ----
namespace {
// Zeroed allocation; the mid is cut to the buffer size. The context passes with the
// account-service request and is freed by ProcBindAnswer, or by the caller when the request cannot
// be made.
stru_CBCD_BIND_CTX *NewBindCtx(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucMid) {
    auto *ctx = static_cast<stru_CBCD_BIND_CTX *>(COS_MALLOCCLR(sizeof(stru_CBCD_BIND_CTX)));
    if (ctx == nullptr) return nullptr;
    ctx->llidPeerCid = llidPeerCid;
    ctx->xxlMsgID = xxlMsgID;
    ctx->uiReqId = uiReqId;
    Cos_Vsnprintf(ctx->aucMid, sizeof(ctx->aucMid), "%s", pucMid != nullptr ? pucMid : "");
    return ctx;
}

// The answer of a bind (bBind) or unbind request.
uint32_t ProcBindAnswer(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvCtx, bool bBind) {
    auto *ctx = static_cast<stru_CBCD_BIND_CTX *>(pvCtx);
    if (ctx == nullptr) {
        COS_LOG_ERR(CBCD_LOGSTR, "handle null");
        return COS_OK;
    }
    // With a body, the service code decides the status, and the answer is a bind-set answer
    // carrying "f".
    if (pucBody != nullptr && uiLen != 0) {
        // This status stays when the body is not JSON or has no readable "code".
        int32_t status = CBCD_STATUS_UNREADABLE;
        Json root(iTrd_Json_Parse(pucBody));
        uint32_t code = 0;
        if (root && iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(root.get(), "code"), &code) == COS_OK) {
            status = static_cast<int32_t>(Meau_ServerCodeToErrCode(code));
        }
        // Only a bind the service accepted changes the device.
        if (status == CBCD_STATUS_OK) {
            // A bind stores the requested mid; an unbind stores "", which the unbind path reads as
            // "not bound".
            Mecf_ParamSet_BindMid(MECF_KEYID_OWNER, bBind ? ctx->aucMid : "");
            Mecf_NtyPushDevInf();
        }
        COS_LOG_INFO(CBCD_LOGSTR, bBind ? "Bind by cid  %llu" : "Unbind by cid  %llu", Ull(ctx->llidPeerCid));
        Cbcd_Rsp_BindSet(ctx->llidPeerCid, bBind ? 1 : 0, ctx->xxlMsgID, status);
    } else {
        // Without a body, the status comes from the HTTP error recorded for this request, and the
        // answer is a plain result code.
        uint32_t http = 0;
        Meau_GetUsrNodeHttpErr(uiReqId, &http);
        const int32_t status = static_cast<int32_t>(Meau_HttpErrToErrCode(http));
        // Answered as the command type plus 1, the same as the dispatcher would.
        Cbcd_Rsp_ResultCode(ctx->llidPeerCid, ctx->uiReqId + 1, ctx->xxlMsgID, status);
    }
    COS_FREE(ctx);
    return COS_OK;
}
}  // namespace

uint32_t Cbcd_ProcBindRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvCtx) {
    return ProcBindAnswer(uiReqId, pucBody, uiLen, pvCtx, true);
}
uint32_t Cbcd_ProcUnBindRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvCtx) {
    return ProcBindAnswer(uiReqId, pucBody, uiLen, pvCtx, false);
}

// "s" 1 binds; any other value, including a missing one, unbinds. Both paths answer at once for
// the known cases and otherwise leave the answer to ProcBindAnswer.
uint32_t Cbcd_TP_BindSet(uint32_t uiReqId, uint64_t llidPeerCid, uint64_t xxlMsgID, const char *pucCmdStr) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucCmdStr);
    uint32_t set = 0, allow = 0;
    char mid[CBCD_MID_LEN] = {};
    uint32_t ret = Cbcd_Parse_BindSet(pucCmdStr, &set, &allow, mid);
    if (ret != COS_OK) return Failed("Cbcd_Parse_BindSet", ret);
    const uint64_t cid = Mecf_ParamGet_Cid();
    if (set == 1) {
        uint64_t bound = 0;
        uint32_t accounts = 0;
        ret = Mecf_CheckBind(&bound, &accounts);
        if (ret != COS_OK) return Failed("Mecf_CheckBind", ret);
        // A device already bound refuses a new bind without asking the service.
        if (bound != 0) {
            Cbcd_Rsp_BindSet(llidPeerCid, 1, xxlMsgID, CBCD_STATUS_BOUND);
            return COS_OK;
        }
        // Example: with 2 or more accounts, the bind goes ahead only when "l" is 1; otherwise the
        // answer is the multi-bind status.
        if (accounts >= 2 && allow != 1) {
            Cbcd_Rsp_BindSet(llidPeerCid, 1, xxlMsgID, CBCD_STATUS_MULTIBIND);
            return COS_OK;
        }
        stru_CBCD_BIND_CTX *ctx = NewBindCtx(uiReqId, llidPeerCid, xxlMsgID, mid);
        if (ctx == nullptr) return Failed("COS_MALLOCCLR", COS_ERR);
        // From here the answer comes only from Cbcd_ProcBindRsp.
        ret = Meau_INF_BindCid(Meau_GetOneEventId(), cid, ctx->aucMid, &Cbcd_ProcBindRsp, ctx);
        if (ret != COS_OK) {
            COS_FREE(ctx);  // no answer handler will run
            return Failed("Meau_INF_BindCid", ret);
        }
        return COS_OK;
    }
    // A local copy of the stored mid, so the comparison and the unbind request use one stable
    // value.
    char own[CBCD_MID_LEN] = {};
    {
        const char *p = Mecf_ParamGet_BindMid(MECF_KEYID_OWNER);
        Cos_Vsnprintf(own, sizeof(own), "%s", p != nullptr ? p : "");
    }
    // Nothing is bound, so the unbind counts as done without asking the service.
    if (own[0] == '\0') {
        Cbcd_Rsp_BindSet(llidPeerCid, 0, xxlMsgID, CBCD_STATUS_OK);
        return COS_OK;
    }
    // An unbind naming a mid other than the bound one is refused as already bound.
    if (std::strcmp(own, mid) != 0) {
        Cbcd_Rsp_BindSet(llidPeerCid, 0, xxlMsgID, CBCD_STATUS_BOUND);
        return COS_OK;
    }
    // The unbind context gets an empty mid; the stored mid is sent with the request instead.
    stru_CBCD_BIND_CTX *ctx = NewBindCtx(uiReqId, llidPeerCid, xxlMsgID, "");
    if (ctx == nullptr) return Failed("COS_MALLOCCLR", COS_ERR);
    ret = Meau_INF_UnBindCid(Meau_GetOneEventId(), cid, own, &Cbcd_ProcUnBindRsp, ctx);
    if (ret != COS_OK) {
        COS_FREE(ctx);
        return Failed("Meau_INF_UnBindCid", ret);
    }
    return COS_OK;
}
