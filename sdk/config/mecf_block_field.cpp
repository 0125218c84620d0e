// Field rules shared by every configuration block: the member readers
// (numbers, texts, the change counter "sign"), the output rules of the
// builders, the engine content of a peer command, the builder by engine type
// and the fuzz entry over all block parsers.
//
// Threads and locks: none of their own; callers hold what their record
// needs. Texts handed out by the builders are the caller's buffers or, for
// the adapter-built forms, freed by the caller with iTrd_Json_Free.
//
// Secrets: the value of "cpass", "user_pwd" and "token" is logged as "***".
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cos_log.h"
#include "cos_mem.h"
#include "fuzz/mecf_block_fuzz.h"
#include "mecf_block_int.h"

namespace {

// Logged in place of a too-long secret value.
constexpr const char *kSecret = "***";
// Exact, case-sensitive match against the member name.
constexpr std::string_view kSecretKeys[] = {"cpass", "user_pwd", "token"};
// Key id of the fuzz entry's scratch peer record.
constexpr uint64_t kFuzzPeer = 7;

bool IsSecretKey(const char *pucKey) {
    for (std::string_view k : kSecretKeys) {
        // A string_view compared with a C string compares contents; the caller has already checked
        // the key for null.
        if (k == pucKey) return true;
    }
    return false;
}

// The argument check of the three field readers.
bool ReaderArgs(const ITRD_JSON *hRoot, const char *pucKey, const void *pvOut, const char *pucOutName) {
    // The first missing argument decides the log line; pucOutName is logged for the output
    // pointer.
    if (hRoot == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(_hRoot)");
        return false;
    }
    if (pucKey == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(_pucCfgKeyStr)");
        return false;
    }
    if (pvOut == nullptr) {
        MECF_LOG_INPARAM(pucOutName);
        return false;
    }
    return true;
}

}  // namespace

// ---- tree and output helpers ----

std::string MecfJson::Print() const {
    // The adapter's text is copied and freed at once; a bad tree gives "", which Mecf_BuildOut
    // turns into 0 for every builder.
    std::string out;
    if (!ok()) return out;
    if (char *t = iTrd_Json_Print(p_)) {
        out = t;
        iTrd_Json_Free(t);
    }
    return out;
}

// The caller frees the text with iTrd_Json_Free.
char *MecfJson::PrintMalloc() const { return ok() ? iTrd_Json_Print(p_) : nullptr; }

// The name is printed inside a one-element array so the adapter escapes it like any string: name
// ab gives ["ab"], then "ab", then "ab":{"x":"1"} for the value {"x":"1"}.
std::string Mecf_JsonMember(const char *pucName, const MecfJson &value) {
    const std::string v = value.Print();
    if (v.empty()) return v;
    MecfJson holder = MecfJson::Array();
    holder.PushText(pucName);
    std::string name = holder.Print();  // ["name"]
    // Fewer than two characters means the holder failed and printed "".
    if (name.size() < 2) return {};
    return name.substr(1, name.size() - 2) + ":" + v;
}

bool Mecf_PieceFits(size_t len) {
    // Strictly below the limit: 4095 passes, 4096 fails.
    if (len < MECF_BUILD_PIECE_MAX) return true;
    COS_LOG_ERR(MECF_LOGSTR, "Build Json");
    return false;
}

bool Mecf_PiecesFit(const ITRD_JSON *pstTree) {
    // Only direct children are measured; a nested object counts as one piece with its whole
    // printed text.
    for (const ITRD_JSON *c = iTrd_Json_GetChild(pstTree); c != nullptr; c = iTrd_Json_GetNext(c)) {
        char *t = iTrd_Json_Print(c);
        if (t == nullptr) return false;
        const char *name = nullptr;
        iTrd_Json_GetName(c, &name);
        // A named member adds its name plus two quotes and a colon: "sign":"12" is 4 + 4 + 3 = 11.
        const size_t len = strlen(t) + (name != nullptr ? strlen(name) + 3 : 0);
        // Freed before the check, so the early return leaves nothing allocated.
        iTrd_Json_Free(t);
        if (!Mecf_PieceFits(len)) return false;
    }
    return true;
}

// The length is returned whether or not the text fits, so (0, NULL) measures it: a 20-character
// text is copied with its end mark when uiSize is 21, gives only an empty string at uiSize 20, and
// leaves the buffer untouched at uiSize 0.
uint32_t Mecf_BuildOut(const std::string &text, uint32_t uiSize, char *pucBuf) {
    // Empty text gives 0, which callers read as failure; the upper bound keeps the length
    // representable in the uint32 result.
    if (text.empty() || text.size() >= UINT32_MAX) return 0;
    const auto len = static_cast<uint32_t>(text.size());
    if (pucBuf != nullptr) {
        if (len < uiSize) {
            memcpy(pucBuf, text.c_str(), static_cast<size_t>(len) + 1);
        } else if (uiSize > 0) {
            pucBuf[0] = '\0';
        }
    }
    return len;
}

MecfRecordHold Mecf_BuildRecord(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId) {
    MecfRecordHold p(pstInfo, ullKeyId);
    // Logs only; the caller checks get() for NULL.
    if (!p) COS_LOG_ERR(MECF_LOGSTR, "Can't Get %llu Cfg ", Mecf_Ull(ullKeyId));
    return p;
}

// {"devinfo":{...}} with name "devinfo" gives the inner object, while {"sign":"1"} gives the node
// itself.
const ITRD_JSON *Mecf_BlockOf(const ITRD_JSON *hRoot, const char *pucName, uint64_t ullKeyId) {
    if (iTrd_Json_ItemType(hRoot) != EN_ITRD_JSON_OBJECT) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Block %s Not Object", Mecf_Ull(ullKeyId), pucName);
        return nullptr;
    }
    const ITRD_JSON *m = iTrd_Json_GetObjectItem(hRoot, pucName);
    if (m == nullptr) return hRoot;
    if (iTrd_Json_ItemType(m) != EN_ITRD_JSON_OBJECT) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Block %s Not Object", Mecf_Ull(ullKeyId), pucName);
        return nullptr;
    }
    return m;
}

const ITRD_JSON *Mecf_BlockParseText(const MecfJsonDoc &doc, uint64_t ullKeyId) {
    // Text that is not JSON logs the failed parse call with 0 as its result.
    if (doc.get() == nullptr) {
        COS_LOG_CALLERR(MECF_LOGSTR, "iTrd_Json_Parse", 0);
        return nullptr;
    }
    // A root such as [1] or "x" is refused.
    if (iTrd_Json_ItemType(doc.get()) != EN_ITRD_JSON_OBJECT) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Block Text Not Object", Mecf_Ull(ullKeyId));
        return nullptr;
    }
    return doc.get();
}

// ---- field readers ----

uint32_t Mecf_Parse_UI(const ITRD_JSON *hRoot, const char *pucCfgKeyStr, uint32_t *puiValue) {
    // The output is written only on success; a missing or unreadable member leaves it unchanged.
    if (!ReaderArgs(hRoot, pucCfgKeyStr, puiValue, "(_VOID *)(puiValue)")) return COS_ERR_PARAM;
    uint32_t v = 0;
    if (iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(hRoot, pucCfgKeyStr), &v) != 0) {
        // The log line prints 0, not the member's value.
        COS_LOG_WARN(MECF_LOGSTR, "Json GetIntegerEx %s, iValue %u", pucCfgKeyStr, 0u);
        return COS_ERR;
    }
    *puiValue = v;
    return COS_OK;
}

uint32_t Mecf_Parse_INT(const ITRD_JSON *hRoot, const char *pucCfgKeyStr, int32_t *piValue) {
    if (!ReaderArgs(hRoot, pucCfgKeyStr, piValue, "(_VOID *)(piValue)")) return COS_ERR_PARAM;
    uint32_t v = 0;
    if (iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(hRoot, pucCfgKeyStr), &v) != 0) {
        COS_LOG_WARN(MECF_LOGSTR, "Json GetIntegerEx %s, iValue %d", pucCfgKeyStr, 0);
        return COS_ERR;
    }
    *piValue = static_cast<int32_t>(v);
    return COS_OK;
}

// A missing, non-string or empty member gives COS_ERR and leaves the field unchanged, so an empty
// string never clears a field.
uint32_t Mecf_Parse_String(const ITRD_JSON *hRoot, const char *pucCfgKeyStr, char *pucStr, uint32_t uiSize) {
    if (!ReaderArgs(hRoot, pucCfgKeyStr, pucStr, "(_VOID *)(pucStr)")) return COS_ERR_PARAM;
    const ITRD_JSON *item = iTrd_Json_GetObjectItem(hRoot, pucCfgKeyStr);
    const char *s = "";
    if (iTrd_Json_ItemType(item) != EN_ITRD_JSON_STRING || iTrd_Json_GetString(item, &s) != 0 || s == nullptr ||
        s[0] == '\0') {
        COS_LOG_WARN(MECF_LOGSTR, "Json GetString %s", pucCfgKeyStr);
        return COS_ERR;
    }
    const size_t len = strlen(s);
    // uiSize counts the end mark, so a size of 32 takes at most 31 characters; a longer text
    // leaves the field unchanged yet returns COS_OK, with its value masked in the log for secret
    // keys.
    if (len >= uiSize) {
        COS_LOG_WARN(MECF_LOGSTR, "Json GetString %s Is %s Len:%d ", pucCfgKeyStr,
                     IsSecretKey(pucCfgKeyStr) ? kSecret : s, static_cast<int>(len));
        return COS_OK;
    }
    // Copies the end mark too.
    memcpy(pucStr, s, len + 1);
    return COS_OK;
}

uint32_t Mecf_Parse_Sign(const ITRD_JSON *hRoot, uint32_t *puiSign, uint32_t uiLoad, uint32_t uiPeer) {
    if (!ReaderArgs(hRoot, "sign", puiSign, "(_VOID *)(puiSign)")) return COS_ERR_PARAM;
    // Loaded or peer content takes the counter from the text, and a missing "sign" leaves it with
    // COS_ERR.
    if (uiLoad != 0 || uiPeer != 0) return Mecf_Parse_UI(hRoot, "sign", puiSign);
    // A local change ignores any "sign" in the text and raises the counter, which wraps from
    // 4294967295 to 0.
    ++*puiSign;
    return COS_OK;
}

// ---- engine content of a peer command ----

uint32_t Mecf_Parse_EngUnit(const ITRD_JSON *hRoot, uint32_t uiEngType, stru_MECF_KEYID_INF *pstInfo) {
    if (pstInfo == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pstInfo)");
        return COS_ERR_PARAM;
    }
    if (hRoot == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(hRoot)");
        return COS_ERR_PARAM;
    }
    const uint64_t key = pstInfo->ullKeyId;
    if (iTrd_Json_ItemType(hRoot) != EN_ITRD_JSON_OBJECT) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] EngType[%u] Content Not Object", Mecf_Ull(key), uiEngType);
        return COS_ERR;
    }
    // Each parser gets uiLoad 0 and the peer flag, so the change counter is read from the text for
    // peers and raised for the own record.
    const uint32_t peer = Mecf_IsPeer(pstInfo);
    uint32_t rc;
    uint32_t file;
    switch (uiEngType) {
    case EN_MECF_CFG_TYPE_AUTH:
        rc = Mecf_Parse_Certificate(hRoot, pstInfo, 0, peer);
        file = EN_MECF_FILE_CERT;
        break;
    case EN_MECF_CFG_TYPE_CAMINFO:
        rc = Mecf_Parse_AbiCam(hRoot, pstInfo, 0, peer);
        file = EN_MECF_FILE_ABILITY;
        break;
    case EN_MECF_CFG_TYPE_MICINFO:
        rc = Mecf_Parse_AbiMics(hRoot, pstInfo, 0, peer);
        file = EN_MECF_FILE_ABILITY;
        break;
    case EN_MECF_CFG_TYPE_STORAGE:
        rc = Mecf_Parse_AbiStorage(hRoot, pstInfo, 0, peer);
        file = EN_MECF_FILE_ABILITY;
        break;
    case EN_MECF_CFG_TYPE_WLAN:
        rc = Mecf_Parse_AbiWLAN(hRoot, pstInfo, 0, peer);
        file = EN_MECF_FILE_ABILITY;
        break;
    case EN_MECF_CFG_TYPE_DEVINFO:
        // uiCmd 1 keeps a bind_mid that the command omits.
        rc = Mecf_Parse_DeviceInfo(hRoot, pstInfo, 0, peer, 1);
        file = EN_MECF_FILE_DEVINF;
        break;
    case EN_MECF_CFG_TYPE_SERVICE:
        rc = Mecf_Parse_Service(hRoot, pstInfo, 0, peer);
        file = EN_MECF_FILE_SERVICE;
        break;
    default:
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Set EngType[%u]", Mecf_Ull(key), uiEngType);
        // Unknown types return before the record or any dirty count is touched.
        return COS_ERR;
    }
    // Counted only on success; the four ability types share one file counter, so each of them
    // raises the same entry.
    if (rc == COS_OK) ++pstInfo->auiDirty[file];
    return rc;
}

uint32_t Mecf_BuildEngPush(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiEngType, uint32_t uiSize,
                           char *pucBuf) {
    // Device information in its file form: all thirteen items.
    constexpr uint32_t kDevInfAll = 8191;
    switch (uiEngType) {
    case EN_MECF_CFG_TYPE_AUTH: return Mecf_Build_CertificatePush(pstInfo, ullKeyId, uiSize, pucBuf);
    case EN_MECF_CFG_TYPE_CAMINFO: return Mecf_Build_AbiCam(pstInfo, ullKeyId, 0, uiSize, pucBuf);
    case EN_MECF_CFG_TYPE_MICINFO: return Mecf_Build_AbiMic(pstInfo, ullKeyId, 0, uiSize, pucBuf);
    case EN_MECF_CFG_TYPE_STORAGE: return Mecf_Build_AbiStorage(pstInfo, ullKeyId, 0, uiSize, pucBuf);
    case EN_MECF_CFG_TYPE_WLAN: return Mecf_Build_AbiWLAN(pstInfo, ullKeyId, 0, uiSize, pucBuf);
    // 8191 is 2^13 - 1, bits 0 to 12; sign flag 1 writes the counter, and the file form adds no
    // CID members.
    case EN_MECF_CFG_TYPE_DEVINFO: return Mecf_Build_DeviceInfo(pstInfo, ullKeyId, 1, kDevInfAll, uiSize, pucBuf);
    case EN_MECF_CFG_TYPE_SERVICE:
        return Mecf_Build_Service(pstInfo, ullKeyId, 1, EN_MECF_SRV_CONTENT_ALL, uiSize, pucBuf);
    default: break;
    }
    // Unknown types give the same 0 as a failed build.
    COS_LOG_ERR(MECF_LOGSTR, "[%llu] Build EngType[%u]", Mecf_Ull(ullKeyId), uiEngType);
    return 0;
}

// ---- fuzz entry ----

namespace {

// A built text: measured, then built into a buffer of its length + 8.
std::string BuildText(const std::function<uint32_t(uint32_t, char *)> &build) {
    // The first call passes (0, NULL), which returns the length and writes nothing.
    const uint32_t len = build(0, nullptr);
    if (len == 0) return {};
    // Eight spare bytes keep the text and its end mark under the strict length-below-size rule.
    std::vector<char> buf(static_cast<size_t>(len) + 8);
    if (build(static_cast<uint32_t>(buf.size()), buf.data()) != len) return "\x01";  // unstable: never JSON
    // len excludes the end mark.
    return std::string(buf.data(), len);
}

// A fresh scratch record of the key id with one supported business unit;
// its lists are freed with it.
struct Scratch {
    // Starts zeroed before the key id and service type are set.
    stru_MECF_KEYID_INF inf{};
    explicit Scratch(uint64_t key) {
        inf.ullKeyId = key;
        Mecf_MemKeyIdInit(&inf, EN_MECF_SERVICE_TYPE_STREAMER);
        // On a failed allocation the record stays without the unit and the constructor ends.
        auto *unit = static_cast<stru_MECF_SUPPORT *>(COS_MALLOCCLR(sizeof(stru_MECF_SUPPORT)));
        if (unit == nullptr) return;
        snprintf(unit->aucName, sizeof(unit->aucName), "%s", "B_SENSOR");
        unit->ullSupport = 1;
        Cos_list_NodeInit(&unit->stNode, unit);
        Cos_List_NodeAddTail(&inf.stSupportList, &unit->stNode);
    }
    ~Scratch() {
        // The store lock is held while the record's lists are freed, including the unit added
        // above.
        MecfLockGuard lock;
        Mecf_MemFreeRecordLists(&inf);
    }
    // Copying is deleted so the lists are freed only once.
    Scratch(const Scratch &) = delete;
};

// The record's file forms built, read back into a copy and built again must
// give the same text; every other form must be JSON.
bool BuildsHold(stru_MECF_KEYID_INF *p) {
    const uint64_t k = p->ullKeyId;
    using F = std::function<uint32_t(uint32_t, char *)>;
    // Index i here must match parsers[i] and again[i].
    const F files[] = {
        [&](uint32_t n, char *b) { return Mecf_Build_Certificate(p, k, 1, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_Ability(p, k, 1, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_Service(p, k, 1, EN_MECF_SRV_CONTENT_ALL, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_DeviceInfo(p, k, 1, MECF_DEVINF_MASK_ALL, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_TsInf(p, k, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_AssistInf(p, k, n, b); },
    };
    uint32_t (*const parsers[])(const char *, stru_MECF_KEYID_INF *) = {
        Mecf_Parse_CertificateBuf, Mecf_Parse_AbilityBuf,   Mecf_Parse_ServiceBuf,
        Mecf_Parse_DeviceInfoBuf,  Mecf_Parse_TsInfBuf,     Mecf_Parse_AssistInfBuf};
    for (size_t i = 0; i < std::size(files); ++i) {
        const std::string t1 = BuildText(files[i]);
        if (t1.empty()) continue;
        // The copied list heads are reset, so parsing into the copy builds its own lists and
        // freeing them leaves p's nodes alone.
        auto copy = std::make_unique<stru_MECF_KEYID_INF>(*p);
        copy->stSupportList = stru_COS_LIST{};
        copy->stAssistInf.stChargeList = stru_COS_LIST{};
        stru_MECF_KEYID_INF *c = copy.get();
        const bool ok = parsers[i](t1.c_str(), c) == COS_OK;
        const F again[] = {
            [&](uint32_t n, char *b) { return Mecf_Build_Certificate(c, k, 1, n, b); },
            [&](uint32_t n, char *b) { return Mecf_Build_Ability(c, k, 1, n, b); },
            [&](uint32_t n, char *b) { return Mecf_Build_Service(c, k, 1, EN_MECF_SRV_CONTENT_ALL, n, b); },
            [&](uint32_t n, char *b) { return Mecf_Build_DeviceInfo(c, k, 1, MECF_DEVINF_MASK_ALL, n, b); },
            [&](uint32_t n, char *b) { return Mecf_Build_TsInf(c, k, n, b); },
            [&](uint32_t n, char *b) { return Mecf_Build_AssistInf(c, k, n, b); },
        };
        // Both a successful parse and an identical rebuilt text are required.
        const bool same = ok && BuildText(again[i]) == t1;
        // Freed before the early return so the copy's lists never outlive this iteration.
        Mecf_MemFreeRecordLists(c);
        if (!same) return false;
    }
    const F others[] = {
        [&](uint32_t n, char *b) { return Mecf_Build_Certificate(p, k, 0, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_CertificatePush(p, k, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_Ability(p, k, 0, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_EngStatus(p, k, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_ServiceWithCid(p, k, 0, EN_MECF_SRV_CONTENT_ALL, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_DeviceInfoWithCid(p, k, 0, MECF_DEVINF_MASK_ALL, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_DeviceInfoWithCmdSet(p, k, 0, MECF_DEVINF_MASK_ALL, n, b); },
    };
    // A form that builds to nothing is skipped; any other must parse as JSON.
    for (const F &f : others) {
        const std::string t = BuildText(f);
        if (t.empty()) continue;
        MecfJsonDoc doc(t.c_str());
        if (doc.get() == nullptr) return false;
    }
    // Members: valid inside an object.
    const F members[] = {
        [&](uint32_t n, char *b) { return Mecf_Build_AbiCamCmdBuf(p, k, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_SrvSupport(p, k, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_BusSupport(p, k, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_AbiCam(p, k, 0, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_ServicePush(p, k, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_ServiceEmail(p, k, n, b); },
        [&](uint32_t n, char *b) { return Mecf_Build_ServiceMessage(p, k, n, b); },
    };
    // A member text such as "a":"1" is wrapped to {"a":"1"} before the parse check.
    for (const F &f : members) {
        const std::string t = BuildText(f);
        if (t.empty()) continue;
        MecfJsonDoc doc(("{" + t + "}").c_str());
        if (doc.get() == nullptr) return false;
    }
    return true;
}

}  // namespace

int32_t Mecf_Block_FuzzOne(const uint8_t *pucData, size_t size) {
    // NULL with size 0 is taken as empty text.
    if (pucData == nullptr && size != 0) return -1;
    // Copied into a std::string so the parsers get an end mark; an embedded zero byte ends the
    // text for them.
    const std::string text(reinterpret_cast<const char *>(pucData), size);
    int32_t taken = 0;
    // The own record and a peer take different branches, such as the change counter being raised
    // or read and the location rules.
    for (uint64_t key : {MECF_KEYID_OWNER, kFuzzPeer}) {
        // A fresh record per key id, freed at the end of each pass, including the early return.
        auto s = std::make_unique<Scratch>(key);
        stru_MECF_KEYID_INF *p = &s->inf;
        // taken counts the parsers that accepted the text.
        taken += Mecf_Parse_CertificateBuf(text.c_str(), p) == COS_OK;
        taken += Mecf_Parse_AbilityBuf(text.c_str(), p) == COS_OK;
        taken += Mecf_Parse_ServiceBuf(text.c_str(), p) == COS_OK;
        taken += Mecf_Parse_EngStatusBuf(text.c_str(), p) == COS_OK;
        taken += Mecf_Parse_BusStatusBuf(text.c_str(), p) == COS_OK;
        taken += Mecf_Parse_DeviceInfoBuf(text.c_str(), p) == COS_OK;
        taken += Mecf_Parse_TsInfBuf(text.c_str(), p) == COS_OK;
        taken += Mecf_Parse_AssistInfBuf(text.c_str(), p) == COS_OK;
        taken += Mecf_Parse_Support(text.c_str(), p) == COS_OK;
        MecfJsonDoc doc(text.c_str());
        if (doc.get() != nullptr) {
            // Every type up to EN_MECF_CFG_TYPE_SUPPORT is tried; types outside the engine-content
            // switch are refused there.
            for (uint32_t type = 0; type <= EN_MECF_CFG_TYPE_SUPPORT; ++type) {
                taken += Mecf_Parse_EngUnit(doc.get(), type, p) == COS_OK;
            }
            Mecf_Parse_SrvSupport(doc.get(), p);
        }
        // The record the parsers changed must still rebuild to stable, valid text.
        if (!BuildsHold(p)) return -1;
    }
    // The attention reader enters into the store's list: emptied again.
    taken += Mecf_Parse_AttentionBuf(text.c_str()) == COS_OK;
    if (const uint32_t n = Mecf_Build_Attention(0, nullptr); n != 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 8);
        // The second build must give the measured length and parse as JSON.
        if (Mecf_Build_Attention(static_cast<uint32_t>(buf.size()), buf.data()) != n) return -1;
        MecfJsonDoc doc(buf.data());
        if (doc.get() == nullptr) return -1;
    }
    {
        MecfLockGuard lock;
        // Emptied under the lock so one input's CIDs never reach the next call's build.
        Mecf_MemFreeAttention(&g_stMecfMgr);
    }
    // The number of accepted parses; -1 means NULL data with a size or a failed build check.
    return taken;
}
