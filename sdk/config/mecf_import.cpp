// Imports of the older configuration layouts into a record, and their
// removal once the current block files exist.
//
//  - 3.20 and 3.00: three enciphered JSON files per key id ("common",
//    "ability", "extra"; each ".db" with ".tmp" as its fall-back), 3.20 in
//    the key id's folder under the digest folder, 3.00 in the key id's folder
//    directly under "conf".
//  - 2.00: the tag text "quelmostreamer.db" of the own streamer in the work
//    path ("quelmocamera.db" beside it is only removed).
//
// An import writes the record's fields in place: no sign, dirty counter or
// announcement moves; only the "uploadStatus" flags queue server uploads
// (Mecf_SyncAdd). It runs inside Mecf_Load on the caller's thread, under the
// file lock Mecf_Load holds; each parse into the record takes the store's
// mutex, so readers of a listed peer never see a half-written field.
// Loaded texts are freed before a reader returns. Paths are only the
// layouts' fixed names: nothing read from a file enters a path.
//
// Secrets (CID password, account password, push token) are never logged;
// the field readers log the key of a value they refuse, not the value.
#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "fuzz/mecf_import_fuzz.h"
#include "mecf_block_int.h"

namespace {

// Error types of the older files for the error listener, and its codes.
constexpr uint32_t kErrTypeCommon = 105;
constexpr uint32_t kErrTypeAbility = 106;
constexpr uint32_t kErrTypeExtra = 107;
constexpr uint32_t kErrType200 = 108;
constexpr uint32_t kErrLoad = 2;
constexpr uint32_t kErrParse = 4;

// Need bits of an imported upload: push to every peer and upload (own
// record), push to that peer (a peer's record).
constexpr uint32_t kNeedOwn = EN_MECF_SYNC_NEED_PUSH_ALL | EN_MECF_SYNC_NEED_UPLOAD;
constexpr uint32_t kNeedPeer = EN_MECF_SYNC_NEED_PUSH_PEER;

constexpr const char *kLegacyNames[] = {"common.db",  "common.tmp", "ability.db",
                                       "ability.tmp", "extra.db",  "extra.tmp"};
constexpr const char *k200Streamer = "quelmostreamer.db";
constexpr const char *k200Camera = "quelmocamera.db";

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The key id's folder of a layout ("%s/%s/%llu" for 3.20, "%s/%llu" for 3.00).
std::string Dir320(uint64_t ullKeyId) {
    return std::string(g_stMecfMgr.pucCfgPath) + "/" + g_stMecfMgr.aucDigestDir + "/" + std::to_string(ullKeyId);
}
std::string Dir300(uint64_t ullKeyId) {
    return std::string(g_stMecfMgr.pucCfgPath) + "/" + std::to_string(ullKeyId);
}

bool CommonExists(const std::string &dir) { return Cos_FileIsExist((dir + "/common.db").c_str()) != 0; }

// The work path, or NULL after the "inparam err" line of the 2.00 path.
const char *WorkPath200() {
    const char *p = Cos_GetWorkPath();
    if (p == nullptr) MECF_LOG_INPARAM("(_VOID *)(puc200Path)");
    return p;
}

// A CID text is taken only as 1 to 20 decimal digits that fit 64 bits and
// name a device (neither 0 nor the own record's all-ones key id); anything
// else keeps the stored CID.
void TakeCid(const char *pucText, stru_MECF_KEYID_INF *p) {
    const std::string_view t(pucText);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || t.size() > 20 || ec != std::errc() || end != t.data() + t.size() || v == 0 ||
        v == MECF_KEYID_OWNER) {
        COS_LOG_WARN(MECF_LOGSTR, "[%llu] Old Cfg Cid [%s] Not Taken", Ull(p->ullKeyId), pucText);
        return;
    }
    p->stCertificate.cid = v;
}

// "%d" of a word: its leading decimal number ("12ab" gives 12); a word that
// starts with no number, or one beyond 32 bits, keeps the field.
void TakeInt(const char *pucWord, uint32_t *puiField) {
    const char *b = pucWord;
    const char *e = pucWord + strlen(pucWord);
    if (*b == '+') ++b;
    int32_t v = 0;
    if (std::from_chars(b, e, v).ec != std::errc()) {
        COS_LOG_WARN(MECF_LOGSTR, "Old Cfg Number [%s] Not Taken", pucWord);
        return;
    }
    *puiField = static_cast<uint32_t>(v);
}

// A number member that counts as 0 when missing or unreadable (after the
// reader's WARN line).
uint32_t NumOr0(const ITRD_JSON *hObj, const char *pucKey) {
    uint32_t v = 0;
    if (Mecf_Parse_UI(hObj, pucKey, &v) != COS_OK) return 0;
    return v;
}

template <size_t N>
void Text(const ITRD_JSON *hObj, const char *pucKey, char (&field)[N]) {
    Mecf_Parse_String(hObj, pucKey, field, static_cast<uint32_t>(N));
}

// The object reader's argument check: "(_VOID *)(hRoot)" when its object is
// missing (or not an object), "(_VOID *)(pstInfo)" without a record.
bool ObjectArgs(const ITRD_JSON *hRoot, const stru_MECF_KEYID_INF *pstInfo) {
    return Mecf_ParserArgs(iTrd_Json_ItemType(hRoot) == EN_ITRD_JSON_OBJECT ? hRoot : nullptr, pstInfo);
}

// The elements of an array member (0 when it is missing or no array).
uint32_t ArrayCount(const ITRD_JSON *hArr) {
    return iTrd_Json_ItemType(hArr) == EN_ITRD_JSON_ARRAY ? iTrd_Json_GetArraySize(hArr) : 0;
}

// ---- file pairs ----

struct Pair {
    const char *db;
    const char *tmp;
    uint32_t errType;
    const char *parserName;
};
constexpr Pair kCommon{"common.db", "common.tmp", kErrTypeCommon, "Mecf_Parse300CommonCfg"};
constexpr Pair kAbility{"ability.db", "ability.tmp", kErrTypeAbility, "Mecf_Parse300AbilityCfg"};
constexpr Pair kExtra{"extra.db", "extra.tmp", kErrTypeExtra, "Mecf_Parse300ExtraCfg"};

// Loads the ".db" of the pair and parses it into the record; a ".db" that
// cannot be loaded, deciphered or parsed as JSON gives way to the ".tmp"
// (a text that is no JSON writes nothing, so the fall-back starts clean).
// Neither loaded: code 2; loaded but no JSON: code 4.
template <class Parse>
uint32_t LoadPair(uint64_t ullErrKey, const char *pucDir, stru_MECF_KEYID_INF *pstInfo, const Pair &f, Parse parse) {
    COS_CHECK_PTR(MECF_LOGSTR, pucDir);
    COS_CHECK_PTR(MECF_LOGSTR, pstInfo);
    uint32_t loadRc = COS_ERR;
    uint32_t parseRc = COS_OK;
    bool loaded = false;
    for (const char *name : {f.db, f.tmp}) {
        unsigned char *text = nullptr;
        loadRc = Cos_CfgFileLoadBuf(pucDir, name, &text);
        if (loadRc != COS_OK || text == nullptr) continue;
        loaded = true;
        {
            MecfLockGuard lock;
            parseRc = parse(reinterpret_cast<const char *>(text));
        }
        COS_FREE(text);
        if (parseRc == COS_OK) return COS_OK;
    }
    if (!loaded) {
        Mecf_EngCfgErrFun(ullErrKey, f.errType, kErrLoad);
        COS_LOG_CALLERR(MECF_LOGSTR, "Cos_CfgFileLoadBuf", loadRc);
        return COS_ERR;
    }
    Mecf_EngCfgErrFun(ullErrKey, f.errType, kErrParse);
    COS_LOG_CALLERR(MECF_LOGSTR, f.parserName, parseRc);
    return COS_ERR;
}

// The object readers run on the parsed text; 1 when it is no JSON object
// (nothing written), 2 for a NULL text.
template <class Fn>
uint32_t ParseLegacy(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo, Fn fn) {
    return Mecf_ParseBufWith(pucBuf, pstInfo, [&](const ITRD_JSON *root) {
        fn(root);
        return uint32_t{COS_OK};
    });
}

const ITRD_JSON *Member(const ITRD_JSON *hRoot, const char *pucName) { return iTrd_Json_GetObjectItem(hRoot, pucName); }

}  // namespace

// ---- presence ----

uint32_t Mecf_320CfgIsExist(uint64_t ullKeyId) {
    MECF_CHECK_MGR_RET(0);
    return CommonExists(Dir320(ullKeyId)) ? 1 : 0;
}

uint32_t Mecf_300CfgIsExist(uint64_t ullKeyId) {
    MECF_CHECK_MGR_RET(0);
    return CommonExists(Dir300(ullKeyId)) ? 1 : 0;
}

uint32_t Mecf_200CfgIsExist() {
    const char *work = WorkPath200();
    if (work == nullptr) return 0;
    return Cos_FileIsExist((std::string(work) + "/" + k200Streamer).c_str()) != 0 ? 1 : 0;
}

// ---- 3.00 and 3.20 object readers ----

uint32_t Mecf_Parse_300Device(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    if (!ObjectArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    auto &c = pstInfo->stCertificate;
    char cid[MECF_TEXT_LEN] = {};
    if (Mecf_Parse_String(hRoot, "cid", cid, sizeof(cid)) == COS_OK && cid[0] != '\0') TakeCid(cid, pstInfo);
    Text(hRoot, "cpass", c.cpass);
    Text(hRoot, "user", c.user);
    Text(hRoot, "user_pwd", c.user_pwd);
    Text(hRoot, "symbol", c.symbol);
    Text(hRoot, "token", pstInfo->stService.push_token);
    return COS_OK;
}

uint32_t Mecf_Parse_300UploadStatus(uint64_t ullKeyId, const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    struct Flag {
        const char *name;
        uint32_t type;
        uint32_t content;
    };
    // app_version and os_version; every device-information item.
    static constexpr Flag kFlags[] = {
        {"bBase", EN_MECF_CFG_TYPE_DEVINFO, 6},     {"bCam", EN_MECF_CFG_TYPE_CAMINFO, 0},
        {"bMic", EN_MECF_CFG_TYPE_MICINFO, 0},      {"bSupport", EN_MECF_CFG_TYPE_STORAGE, 0},
        {"bCommon", EN_MECF_CFG_TYPE_DEVINFO, MECF_DEVINF_MASK_ALL},
    };
    if (!ObjectArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    COS_LOG_INFO(MECF_LOGSTR, "Parse %llu UploadStatus Inf", Ull(ullKeyId));
    const uint32_t need = ullKeyId == MECF_KEYID_OWNER ? kNeedOwn : kNeedPeer;
    for (const Flag &f : kFlags) {
        if (NumOr0(hRoot, f.name) != 0) Mecf_SyncAdd(pstInfo, ullKeyId, f.type, f.content, need);
    }
    return COS_OK;
}

uint32_t Mecf_Parse_300LocalExtra(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    return ObjectArgs(hRoot, pstInfo) ? COS_OK : COS_ERR_PARAM;
}

uint32_t Mecf_Parse_300Global(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    return ObjectArgs(hRoot, pstInfo) ? COS_OK : COS_ERR_PARAM;
}

uint32_t Mecf_Parse_300Support(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    if (!ObjectArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    Mecf_Parse_UI(hRoot, "record_mode", &pstInfo->stAbility.storage_mode);
    return COS_OK;
}

uint32_t Mecf_Parse_300Cams(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    if (!ObjectArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    auto &ab = pstInfo->stAbility;
    const uint32_t count = NumOr0(hRoot, "count");
    ab.cam_count = count < MECF_CAM_MAX ? count : MECF_CAM_MAX;
    const ITRD_JSON *infos = Member(hRoot, "infos");
    const uint32_t n = std::min(ArrayCount(infos), ab.cam_count);
    for (uint32_t i = 0; i < n; ++i) {
        const ITRD_JSON *e = iTrd_Json_GetArrayItem(infos, static_cast<int32_t>(i));
        if (iTrd_Json_ItemType(e) != EN_ITRD_JSON_OBJECT) continue;
        stru_MECF_CAM_INF &cam = ab.astCam[i];
        Mecf_Parse_UI(e, "stream_count", &cam.stream_count);
        Mecf_Parse_UI(e, "ptzmove_mode", &cam.ptzmove_mode);
        Mecf_Parse_UI(e, "torch_mode", &cam.torch_mode);
        Mecf_Parse_UI(e, "rotate_mode", &cam.rotate_mode);
        Mecf_Parse_UI(e, "definition", &cam.definition);
    }
    return COS_OK;
}

uint32_t Mecf_Parse_300Mics(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    if (!ObjectArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    pstInfo->stAbility.mic_count = NumOr0(hRoot, "count") != 0 ? 1 : 0;
    return COS_OK;
}

uint32_t Mecf_Parse_300B_COMMON(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    if (!ObjectArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    auto &s = pstInfo->stService;
    // The push switch belongs to a streamer; a viewer keeps its own.
    if (pstInfo->stCertificate.service == EN_MECF_SERVICE_TYPE_STREAMER) {
        Mecf_Parse_UI(hRoot, "push_flag", &s.stPush.uiUser);
    }
    Mecf_Parse_UI(hRoot, "email_flag", &s.stEmail.uiUser);
    Text(hRoot, "email_addr", s.email);
    Text(hRoot, "name", pstInfo->stDevInf.name);
    const ITRD_JSON *infos = Member(hRoot, "infos");
    const uint32_t n = std::min(ArrayCount(infos), MECF_CAM_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        const ITRD_JSON *e = iTrd_Json_GetArrayItem(infos, static_cast<int32_t>(i));
        if (iTrd_Json_ItemType(e) != EN_ITRD_JSON_OBJECT) continue;
        Text(e, "name", pstInfo->stAbility.astCam[i].name);
    }
    return COS_OK;
}

uint32_t Mecf_Parse_300B_WLAN(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    if (!ObjectArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    Mecf_Parse_UI(hRoot, "mode", &pstInfo->stAbility.wlan_type);
    return COS_OK;
}

// ---- 3.00 and 3.20 text parsers ----

uint32_t Mecf_Parse300CommonCfg(uint64_t ullKeyId, const char *pucBuf, stru_MECF_KEYID_INF *pstInfo) {
    return ParseLegacy(pucBuf, pstInfo, [&](const ITRD_JSON *root) {
        Mecf_Parse_300Device(Member(root, "device"), pstInfo);
        Mecf_Parse_300UploadStatus(ullKeyId, Member(root, "uploadStatus"), pstInfo);
        Mecf_Parse_300LocalExtra(Member(root, "LocalExtra"), pstInfo);
        if (ullKeyId != MECF_KEYID_OWNER) {
            Mecf_Parse_300Cams(Member(root, "cams"), pstInfo);
            Mecf_Parse_300Mics(Member(root, "mics"), pstInfo);
        }
    });
}

uint32_t Mecf_Parse300AbilityCfg(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo) {
    return ParseLegacy(pucBuf, pstInfo, [&](const ITRD_JSON *root) {
        Mecf_Parse_300Cams(Member(root, "cams"), pstInfo);
        Mecf_Parse_300Mics(Member(root, "mics"), pstInfo);
    });
}

uint32_t Mecf_Parse300ExtraCfg(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo) {
    return ParseLegacy(pucBuf, pstInfo, [&](const ITRD_JSON *root) {
        Mecf_Parse_300B_COMMON(Member(root, "B_COMMON"), pstInfo);
        Mecf_Parse_300B_WLAN(Member(root, "B_WLAN"), pstInfo);
    });
}

// ---- 3.00 and 3.20 file pairs and layouts ----

uint32_t Mecf_Load300CommonCfg(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    return LoadPair(ullKeyId, pucDir, pstInfo, kCommon,
                    [&](const char *t) { return Mecf_Parse300CommonCfg(ullKeyId, t, pstInfo); });
}

// The ability and extra files belong to the own record: their errors name -1.
uint32_t Mecf_Load300AbilityCfg(const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    return LoadPair(MECF_KEYID_OWNER, pucDir, pstInfo, kAbility,
                    [&](const char *t) { return Mecf_Parse300AbilityCfg(t, pstInfo); });
}

uint32_t Mecf_Load300Extra(const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    return LoadPair(MECF_KEYID_OWNER, pucDir, pstInfo, kExtra,
                    [&](const char *t) { return Mecf_Parse300ExtraCfg(t, pstInfo); });
}

namespace {

// One layout's import into the record by its service type.
uint32_t LoadLayout(uint64_t ullKeyId, stru_MECF_KEYID_INF *pstInfo, const char *pucName, const std::string &dir) {
    COS_CHECK_PTR(MECF_LOGSTR, pstInfo);
    stru_MECF_KEYID_INF *p = pstInfo;
    uint32_t type;
    {
        MecfLockGuard lock;
        type = p->stCertificate.service;
    }
    COS_LOG_INFO(MECF_LOGSTR, "%llu [%u] Load %s Cfg", Ull(ullKeyId), type, pucName);
    if (type != EN_MECF_SERVICE_TYPE_STREAMER && type != EN_MECF_SERVICE_TYPE_VIEWER) {
        COS_LOG_ERR(MECF_LOGSTR, "%llu Unknow Service Type:%u ", Ull(ullKeyId), type);
        return COS_ERR;
    }
    if (Mecf_Load300CommonCfg(ullKeyId, dir.c_str(), p) != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_Load300CommonCfg", COS_ERR);
        return COS_ERR;
    }
    if (type == EN_MECF_SERVICE_TYPE_VIEWER || ullKeyId != MECF_KEYID_OWNER) return COS_OK;
    if (Mecf_Load300AbilityCfg(dir.c_str(), p) != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_Load300AbilityCfg", COS_ERR);
        return COS_ERR;
    }
    if (Mecf_Load300Extra(dir.c_str(), p) != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_Load300Extra", COS_ERR);
        return COS_ERR;
    }
    return COS_OK;
}

// Removes the six legacy names of a layout's key-id folder (the folder stays).
void RmvLayout(const std::string &dir) {
    for (const char *name : kLegacyNames) {
        const std::string path = dir + "/" + name;
        COS_LOG_INFO(MECF_LOGSTR, "Rmv %s", path.c_str());
        Cos_FileRmv(path.c_str());
    }
}

}  // namespace

uint32_t Mecf_Load320Cfg(uint64_t ullKeyId, stru_MECF_KEYID_INF *pstInf) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    return LoadLayout(ullKeyId, pstInf, "320", Dir320(ullKeyId));
}

uint32_t Mecf_Load300Cfg(uint64_t ullKeyId, stru_MECF_KEYID_INF *pstInf) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    return LoadLayout(ullKeyId, pstInf, "300", Dir300(ullKeyId));
}

uint32_t Mecf_Rmv300Cfg(uint64_t ullKeyId) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    if (Mecf_300CfgIsExist(ullKeyId) == 0) return COS_OK;
    RmvLayout(Dir300(ullKeyId));
    return COS_OK;
}

uint32_t Mecf_Rmv320Cfg(uint64_t ullKeyId) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    Mecf_Rmv300Cfg(ullKeyId);
    if (Mecf_320CfgIsExist(ullKeyId) == 1) RmvLayout(Dir320(ullKeyId));
    return COS_OK;
}

// ---- 2.00 tag texts ----

namespace {

// Buffers of the tag parse: a word, a value that is not stored, the
// closing word.
constexpr uint32_t kWordLen = 256;
constexpr uint32_t kDropLen = 256;
constexpr uint32_t kCloseLen = 128;

struct TagCtx {
    stru_MECF_KEYID_INF *p;
    uint32_t cam;  // current camera position of the camera file
};

enum class TagKind : uint8_t {
    Open,     // moves past itself
    End,      // ends the parse
    NextCam,  // moves past itself to the next camera position
    Word,     // value word, then the closing word
    Text,     // value up to the closing tag (may hold blanks)
};

using StoreFn = void (*)(TagCtx &, const char *);

struct Tag {
    const char *open;
    const char *close;
    TagKind kind;
    uint32_t size;  // value buffer: the field's width, or kDropLen
    StoreFn store;  // nullptr: not stored
};

template <size_t N>
void Copy(char (&field)[N], const char *v) {
    Mecf_TextCopy(field, static_cast<uint32_t>(N), v);
}

constexpr Tag kStreamerTags[] = {
    {"<streamer>", nullptr, TagKind::Open, 0, nullptr},
    {"</streamer>", nullptr, TagKind::End, 0, nullptr},
    {"<type>", "</type>", TagKind::Word, kDropLen,
     [](TagCtx &c, const char *v) { TakeInt(v, &c.p->stCertificate.os_type); }},
    {"<name>", "</name>", TagKind::Text, MECF_TEXT_LEN, [](TagCtx &c, const char *v) { Copy(c.p->stDevInf.name, v); }},
    {"<streamer_version>", "</streamer_version>", TagKind::Word, kDropLen, nullptr},
    {"<system_version>", "</system_version>", TagKind::Text, MECF_TEXT_LEN,
     [](TagCtx &c, const char *v) { Copy(c.p->stDevInf.os_version, v); }},
    {"<cid>", "</cid>", TagKind::Word, MECF_TEXT_LEN, [](TagCtx &c, const char *v) { TakeCid(v, c.p); }},
    {"<cpwd>", "</cpwd>", TagKind::Word, MECF_TEXT_LEN,
     [](TagCtx &c, const char *v) { Copy(c.p->stCertificate.cpass, v); }},
    {"<user>", "</user>", TagKind::Text, MECF_TEXT_LEN,
     [](TagCtx &c, const char *v) { Copy(c.p->stCertificate.user, v); }},
    {"<upwd>", "</upwd>", TagKind::Text, MECF_TEXT_LEN,
     [](TagCtx &c, const char *v) { Copy(c.p->stCertificate.user_pwd, v); }},
    {"<memins_id>", "</memins_id>", TagKind::Word, MECF_TEXT_LEN,
     [](TagCtx &c, const char *v) { Copy(c.p->stCertificate.symbol, v); }},
    {"<cid_bind>", "</cid_bind>", TagKind::Word, kDropLen, nullptr},
    {"<service_upload>", "</service_upload>", TagKind::Word, kDropLen, nullptr},
    {"<cam_upload>", "</cam_upload>", TagKind::Word, kDropLen, nullptr},
    {"<alertor_upload>", "</alertor_upload>", TagKind::Word, kDropLen, nullptr},
    {"<email_flag>", "</email_flag>", TagKind::Word, kDropLen,
     [](TagCtx &c, const char *v) { TakeInt(v, &c.p->stService.stEmail.uiUser); }},
    {"<email_addr>", "</email_addr>", TagKind::Word, MECF_ADDR_LEN,
     [](TagCtx &c, const char *v) { Copy(c.p->stService.email, v); }},
    {"<push_flag>", "</push_flag>", TagKind::Word, kDropLen,
     [](TagCtx &c, const char *v) { TakeInt(v, &c.p->stService.stPush.uiUser); }},
    {"<noticecb_flag>", "</noticecb_flag>", TagKind::Word, kDropLen, nullptr},
    {"<autodelflag>", "</autodelflag>", TagKind::Word, kDropLen, nullptr},
    {"<autodeldays>", "</autodeldays>", TagKind::Word, kDropLen, nullptr},
    {"<alarm_reserve>", "</alarm_reserve>", TagKind::Word, kDropLen, nullptr},
};

constexpr Tag kCameraTags[] = {
    {"<brisel_camera>", nullptr, TagKind::Open, 0, nullptr},
    {"</brisel_camera>", nullptr, TagKind::End, 0, nullptr},
    {"<camera>", nullptr, TagKind::Open, 0, nullptr},
    {"</camera>", nullptr, TagKind::NextCam, 0, nullptr},
    {"<camera_name>", "</camera_name>", TagKind::Word, MECF_TEXT_LEN,
     [](TagCtx &c, const char *v) {
         if (c.cam < MECF_CAM_MAX) Copy(c.p->stAbility.astCam[c.cam].name, v);
     }},
    {"<record_bopen_1>", "</record_bopen_1>", TagKind::Word, kDropLen, nullptr},
    {"<record_interval_1>", "</record_interval_1>", TagKind::Word, kDropLen, nullptr},
    {"<record_bopen_2>", "</record_bopen_2>", TagKind::Word, kDropLen, nullptr},
    {"<record_interval_2>", "</record_interval_2>", TagKind::Word, kDropLen, nullptr},
    {"<camera_enable>", "</camera_enable>", TagKind::Word, kDropLen, nullptr},
};

// Whether Cos_CfgFileGetText, which ended at the offset, read the closing
// tag itself as its closing word: the first occurrence of the tag in the
// text ends exactly there.
bool TextClosed(const char *pucText, int32_t iOff, const char *pucClose) {
    const size_t n = strlen(pucClose);
    const char *found = strstr(pucText, pucClose);
    return found != nullptr && iOff >= 0 && static_cast<size_t>(iOff) >= n &&
           found == pucText + static_cast<size_t>(iOff) - n;
}

// One value tag at the text behind its opening word: the offset past its
// closing word, or -1 when the closing word is not the tag's (the parse
// ends; what was stored stays).
int32_t ReadValue(const char *pucRest, const char *pucWord, const Tag &t, TagCtx &ctx) {
    char value[MECF_ADDR_LEN > kDropLen ? MECF_ADDR_LEN : kDropLen];
    char close[kCloseLen] = {};
    int32_t off;
    bool closed;
    if (t.kind == TagKind::Text) {
        off = Cos_CfgFileGetText(pucRest, t.open, pucWord, value, t.size, t.close);
        closed = off >= 0 && TextClosed(pucRest, off, t.close);
    } else {
        off = Cos_CfgFileGetItem(pucRest, t.open, pucWord, value, t.size, close, sizeof(close));
        closed = off >= 0 && strcmp(close, t.close) == 0;
    }
    if (!closed) return -1;
    if (t.store != nullptr) t.store(ctx, value);
    return off;
}

void ParseTags(const char *pucText, stru_MECF_KEYID_INF *p, const Tag *tags, size_t count) {
    TagCtx ctx{p, 0};
    const size_t len = strlen(pucText);
    size_t pos = 0;
    while (pos < len) {
        char word[kWordLen];
        const int32_t n = Cos_CfgFileGetWord(pucText + pos, word, sizeof(word));
        if (n <= 0) return;
        const size_t wordEnd = pos + static_cast<size_t>(n);
        const Tag *t = nullptr;
        for (size_t i = 0; i < count && t == nullptr; ++i) {
            if (strcmp(tags[i].open, word) == 0) t = &tags[i];
        }
        if (t == nullptr) {
            // An unknown word: its line is skipped; on the last line word by word.
            const int32_t skip = Cos_CfgFileSkipLine(pucText + wordEnd);
            pos = skip >= 0 ? wordEnd + static_cast<size_t>(skip) : wordEnd;
            continue;
        }
        switch (t->kind) {
        case TagKind::End: return;
        case TagKind::NextCam: ++ctx.cam; [[fallthrough]];
        case TagKind::Open: pos = wordEnd; break;
        case TagKind::Word:
        case TagKind::Text: {
            const int32_t off = ReadValue(pucText + wordEnd, word, *t, ctx);
            if (off < 0) return;
            pos = wordEnd + static_cast<size_t>(off);
            break;
        }
        }
    }
}

}  // namespace

uint32_t Mecf_Parse200Streamer(const char *pucText, stru_MECF_KEYID_INF *pstInfo) {
    COS_CHECK_PTR(MECF_LOGSTR, pucText);
    COS_CHECK_PTR(MECF_LOGSTR, pstInfo);
    ParseTags(pucText, pstInfo, kStreamerTags, std::size(kStreamerTags));
    return COS_OK;
}

uint32_t Mecf_Parse200Camera(const char *pucText, stru_MECF_KEYID_INF *pstInfo) {
    COS_CHECK_PTR(MECF_LOGSTR, pucText);
    COS_CHECK_PTR(MECF_LOGSTR, pstInfo);
    ParseTags(pucText, pstInfo, kCameraTags, std::size(kCameraTags));
    return COS_OK;
}

namespace {

// Loads a 2.00 file of the folder and parses it into the record (under the
// store's mutex); the load's result when it fails.
uint32_t Load200(const char *pucDir, const char *pucName, stru_MECF_KEYID_INF *pstInfo,
                 uint32_t (*parse)(const char *, stru_MECF_KEYID_INF *)) {
    COS_CHECK_PTR(MECF_LOGSTR, pucDir);
    COS_CHECK_PTR(MECF_LOGSTR, pstInfo);
    unsigned char *text = nullptr;
    const uint32_t rc = Cos_CfgFileLoadBuf(pucDir, pucName, &text);
    if (rc != COS_OK || text == nullptr) return rc != COS_OK ? rc : COS_ERR;
    {
        MecfLockGuard lock;
        parse(reinterpret_cast<const char *>(text), pstInfo);
    }
    COS_FREE(text);
    return COS_OK;
}

}  // namespace

uint32_t Mecf_Load200StreamerFile(const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    const uint32_t rc = Load200(pucDir, k200Streamer, pstInfo, Mecf_Parse200Streamer);
    if (rc != COS_OK && rc != COS_ERR_PARAM) Mecf_EngCfgErrFun(MECF_KEYID_OWNER, kErrType200, kErrLoad);
    return rc;
}

uint32_t Mecf_Load200CameraFile(const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    return Load200(pucDir, k200Camera, pstInfo, Mecf_Parse200Camera);
}

uint32_t Mecf_Load200Cfg(uint64_t ullKeyId, stru_MECF_KEYID_INF *pstInf) {
    const char *work = WorkPath200();
    if (work == nullptr) return COS_ERR_PARAM;
    COS_CHECK_PTR(MECF_LOGSTR, pstInf);
    uint32_t type;
    {
        MecfLockGuard lock;
        type = pstInf->stCertificate.service;
    }
    // Peers and viewers have no 2.00 configuration.
    if (ullKeyId != MECF_KEYID_OWNER || type != EN_MECF_SERVICE_TYPE_STREAMER) return COS_ERR;
    COS_LOG_INFO(MECF_LOGSTR, "Streamer Load 200 Cfg");
    const uint32_t rc = Mecf_Load200StreamerFile(work, pstInf);
    if (rc != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_Load200StreamerFile", rc);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Mecf_Rmv200Cfg(uint64_t ullKeyId) {
    const char *work = WorkPath200();
    if (work == nullptr) return COS_ERR_PARAM;
    if (ullKeyId != MECF_KEYID_OWNER || Mecf_200CfgIsExist() == 0) return COS_OK;
    const std::string streamer = std::string(work) + "/" + k200Streamer;
    COS_LOG_INFO(MECF_LOGSTR, "Rmv %s", streamer.c_str());
    Cos_FileRmv(streamer.c_str());
    Cos_FileRmv((std::string(work) + "/" + k200Camera).c_str());
    return COS_OK;
}

// ---- fuzz entry ----

namespace {

// Key id of the fuzz entry's scratch peer record.
constexpr uint64_t kFuzzPeer = 7;

struct FuzzRecord {
    stru_MECF_KEYID_INF inf{};
    FuzzRecord(uint64_t key, uint32_t type) {
        inf.ullKeyId = key;
        Mecf_MemKeyIdInit(&inf, type);
    }
    // Every bound the readers must keep.
    bool Sane() const {
        const auto &a = inf.stAbility;
        if (a.cam_count > MECF_CAM_MAX || a.mic_count > 1 || inf.stCertificate.cid == MECF_KEYID_OWNER) return false;
        for (const auto &cam : a.astCam) {
            if (strnlen(cam.name, sizeof(cam.name)) == sizeof(cam.name)) return false;
        }
        const auto &c = inf.stCertificate;
        const auto &s = inf.stService;
        for (const char *f : {c.cpass, c.user, c.user_pwd, c.symbol, inf.stDevInf.name, inf.stDevInf.os_version}) {
            if (strnlen(f, MECF_TEXT_LEN) == MECF_TEXT_LEN) return false;
        }
        return strnlen(s.email, MECF_ADDR_LEN) < MECF_ADDR_LEN && strnlen(s.push_token, MECF_ADDR_LEN) < MECF_ADDR_LEN;
    }
};

}  // namespace

int32_t Mecf_Import_FuzzOne(const uint8_t *pucData, size_t size) {
    const std::string text = pucData != nullptr ? std::string(reinterpret_cast<const char *>(pucData), size) : "";
    const char *t = text.c_str();
    FuzzRecord own(MECF_KEYID_OWNER, EN_MECF_SERVICE_TYPE_STREAMER);
    FuzzRecord peer(kFuzzPeer, EN_MECF_SERVICE_TYPE_VIEWER);
    int32_t taken = 0;
    taken += Mecf_Parse300CommonCfg(MECF_KEYID_OWNER, t, &own.inf) == COS_OK ? 1 : 0;
    taken += Mecf_Parse300CommonCfg(kFuzzPeer, t, &peer.inf) == COS_OK ? 1 : 0;
    taken += Mecf_Parse300AbilityCfg(t, &own.inf) == COS_OK ? 1 : 0;
    taken += Mecf_Parse300ExtraCfg(t, &own.inf) == COS_OK ? 1 : 0;
    if (Mecf_Parse200Streamer(t, &own.inf) != COS_OK || Mecf_Parse200Camera(t, &own.inf) != COS_OK) return -1;
    return own.Sane() && peer.Sane() ? taken : -1;
}
