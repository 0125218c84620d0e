// Ability block (the members "camera_info", "mic_info", "storage" and
// "wlan_info", signed and unsigned, the names-only camera member and the
// ability file) and the two status blocks that keep pending synchronisations
// across a restart: engine status (need bits per engine type) and business
// status (need bits per business unit).
//
// No lock of its own, except the business-status reader, which holds the
// store's recursive mutex while it searches the support list and re-queues.
// Builders never change the record.
#include <algorithm>

#include "cos_log.h"
#include "mecf_block_int.h"

namespace {

constexpr const char *kCam = "camera_info";
constexpr const char *kMic = "mic_info";
constexpr const char *kStorage = "storage";
constexpr const char *kWlan = "wlan_info";

// Engine-status member names of engine types 1 to 6.
struct StatusName {
    uint32_t type;
    const char *name;
};
constexpr StatusName kStatusNames[] = {
    {EN_MECF_CFG_TYPE_CAMINFO, kCam},     {EN_MECF_CFG_TYPE_MICINFO, kMic},   {EN_MECF_CFG_TYPE_STORAGE, kStorage},
    {EN_MECF_CFG_TYPE_WLAN, kWlan},       {EN_MECF_CFG_TYPE_DEVINFO, "deviceinfo"},
    {EN_MECF_CFG_TYPE_SERVICE, "service"},
};

// True when the caller asks for the sign or when the record is the owner's, so uiSign 0 with
// MECF_KEYID_OWNER still writes "sign".
bool Signed(uint64_t ullKeyId, uint32_t uiSign) { return uiSign != 0 || ullKeyId == MECF_KEYID_OWNER; }

// "count" is the stored cam_count, but the loop stops at MECF_CAM_MAX. If cam_count were above
// MECF_CAM_MAX, "count" would keep the larger value while only MECF_CAM_MAX entries follow in
// "infos".
MecfJson CamTree(const stru_MECF_ABILITY &a, bool sign) {
    MecfJson o = MecfJson::Object();
    if (sign) o.U32("sign", a.cam_sign);
    o.U32("count", a.cam_count);
    MecfJson infos = MecfJson::Array();
    for (uint32_t i = 0; i < std::min(a.cam_count, MECF_CAM_MAX); ++i) {
        const stru_MECF_CAM_INF &c = a.astCam[i];
        MecfJson cam = MecfJson::Object();
        // "index" is the camera's position in astCam, not a stored field.
        cam.U32("index", i)
            .U32("stream_count", c.stream_count)
            .U32("stream_type", c.stream_type)
            .U32("yuv_mode", c.yuv_mode)
            .U32("ptzmove_mode", c.ptzmove_mode)
            .U32("torch_mode", c.torch_mode)
            .U32("rotate_mode", c.rotate_mode)
            .U32("definition", c.definition)
            .Text("name", c.name);
        infos.Push(std::move(cam));
    }
    o.Add("infos", std::move(infos));
    return o;
}

MecfJson MicTree(const stru_MECF_ABILITY &a, bool sign) {
    MecfJson o = MecfJson::Object();
    if (sign) o.U32("sign", a.mic_sign);
    o.U32("count", a.mic_count);
    return o;
}

MecfJson StorageTree(const stru_MECF_ABILITY &a, bool sign) {
    MecfJson o = MecfJson::Object();
    if (sign) o.U32("sign", a.storage_sign);
    o.U32("record_mode", a.storage_mode);
    return o;
}

MecfJson WlanTree(const stru_MECF_ABILITY &a, bool sign) {
    MecfJson o = MecfJson::Object();
    if (sign) o.U32("sign", a.wlan_sign);
    o.U32("type", a.wlan_type);
    return o;
}

using TreeFn = MecfJson (*)(const stru_MECF_ABILITY &, bool);

// "name":{...}; "" when a piece is too long. The cameras are the pieces of
// the camera member; any other member is one piece.
std::string MemberText(const char *name, const MecfJson &tree) {
    // The test is whether the tree has "infos", so the names-only tree from
    // Mecf_Build_AbiCamCmdBuf also has each camera checked on its own.
    if (const ITRD_JSON *infos = iTrd_Json_GetObjectItem(tree.get(), "infos")) {
        return Mecf_PiecesFit(infos) ? Mecf_JsonMember(name, tree) : std::string();
    }
    // Every other member is measured as one whole text.
    std::string t = Mecf_JsonMember(name, tree);
    return Mecf_PieceFits(t.size()) ? t : std::string();
}

// Returns 0 when Mecf_BuildRecord finds no record for ullKeyId. Otherwise it returns what
// Mecf_BuildOut gives for the member text, which is empty when a piece was too long.
uint32_t BuildMember(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, const char *name, TreeFn fn,
                     uint32_t uiSize, char *pucBuf) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return 0;
    return Mecf_BuildOut(MemberText(name, fn(p->stAbility, Signed(ullKeyId, uiSign))), uiSize, pucBuf);
}

// Unlike BuildMember, there is no piece-length check here. The text is wrapped in an outer object,
// {"name":{...}}, and the caller receives the buffer from PrintMalloc.
char *MemberMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, const char *name, TreeFn fn) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return nullptr;
    MecfJson o = MecfJson::Object();
    o.Add(name, fn(p->stAbility, Signed(ullKeyId, uiSign)));
    return o.PrintMalloc();
}

// The argument checks of the member parsers; the block object or NULL.
const ITRD_JSON *MemberBlock(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, const char *name, uint32_t *rc) {
    *rc = COS_ERR_PARAM;
    // rc is set before each step, so a null return leaves COS_ERR_PARAM for bad arguments and
    // COS_ERR for a missing block.
    if (!Mecf_ParserArgs(hRoot, pstInfo)) return nullptr;
    *rc = COS_ERR;
    return Mecf_BlockOf(hRoot, name, pstInfo->ullKeyId);
}

// The members holding one number besides their sign.
struct NumMember {
    const char *name;
    const char *key;
    // Pointers to member let ParseNumMember serve the microphone, storage and WLAN members with
    // one body.
    uint32_t stru_MECF_ABILITY::*sign;
    uint32_t stru_MECF_ABILITY::*field;
    bool present;  // the field is 1 for any non-zero value, 0 also when the key is missing
    uint32_t type;
};
// The microphone count is stored as MECF_MIC_MAX or 0, never as the number received.
constexpr NumMember kMicRow{kMic, "count", &stru_MECF_ABILITY::mic_sign, &stru_MECF_ABILITY::mic_count, true,
                            EN_MECF_CFG_TYPE_MICINFO};
// Storage and WLAN store the received number as it stands.
constexpr NumMember kStorageRow{kStorage, "record_mode", &stru_MECF_ABILITY::storage_sign,
                                &stru_MECF_ABILITY::storage_mode, false, EN_MECF_CFG_TYPE_STORAGE};
constexpr NumMember kWlanRow{kWlan, "type", &stru_MECF_ABILITY::wlan_sign, &stru_MECF_ABILITY::wlan_type, false,
                             EN_MECF_CFG_TYPE_WLAN};

uint32_t ParseNumMember(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad, uint32_t uiPeer,
                        const NumMember &m) {
    uint32_t rc;
    const ITRD_JSON *b = MemberBlock(hRoot, pstInfo, m.name, &rc);
    if (b == nullptr) return rc;
    stru_MECF_ABILITY &a = pstInfo->stAbility;
    // The sign is read first, with the load and peer flags passed through unchanged.
    Mecf_Parse_Sign(b, &(a.*m.sign), uiLoad, uiPeer);
    if (m.present) {
        uint32_t v = 0;
        Mecf_Parse_UI(b, m.key, &v);
        // v starts at 0, so "count":3 stores MECF_MIC_MAX, while "count":0, or a v that
        // Mecf_Parse_UI leaves unwritten, stores 0.
        a.*m.field = v != 0 ? MECF_MIC_MAX : 0;
    } else {
        Mecf_Parse_UI(b, m.key, &(a.*m.field));
    }
    // The change notice goes out after the record is updated, once per member parsed.
    Mecf_CfgChangeFun(pstInfo->ullKeyId, m.type);
    return COS_OK;
}

}  // namespace

// ---- parsers ----

uint32_t Mecf_Parse_AbiCam(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad, uint32_t uiPeer) {
    uint32_t rc;
    const ITRD_JSON *b = MemberBlock(hRoot, pstInfo, kCam, &rc);
    if (b == nullptr) return rc;
    stru_MECF_ABILITY &a = pstInfo->stAbility;
    Mecf_Parse_Sign(b, &a.cam_sign, uiLoad, uiPeer);
    uint32_t count = 0;
    Mecf_Parse_UI(b, "count", &count);
    // The stored count becomes cap, not the received count; a count above MECF_CAM_MAX is stored
    // as MECF_CAM_MAX, which keeps every later astCam index in range.
    const uint32_t cap = std::min(count, MECF_CAM_MAX);
    const ITRD_JSON *infos = iTrd_Json_GetObjectItem(b, "infos");
    // A missing or non-array "infos" gives zero items, so no camera is read, yet cam_count is
    // still set to cap.
    const uint32_t items = iTrd_Json_ItemType(infos) == EN_ITRD_JSON_ARRAY ? iTrd_Json_GetArraySize(infos) : 0;
    // Reading is also limited by the array length: "count":3 with two array entries reads two
    // cameras and stores a count of 3.
    const uint32_t n = std::min(cap, items);
    bool failed = false;
    for (uint32_t i = 0; i < n; ++i) {
        const ITRD_JSON *o = iTrd_Json_GetArrayItem(infos, static_cast<int32_t>(i));
        stru_MECF_CAM_INF &c = a.astCam[i];
        // A null item ends the loop; cameras already read keep their new values.
        if (o == nullptr) break;
        // The name is read before the failure test, so names keep being updated for every camera
        // after a failure.
        Mecf_Parse_String(o, "name", c.name, sizeof(c.name));
        if (failed) continue;
        // A camera without its stream count stops the reading of the others'
        // properties: only their names are taken.
        if (Mecf_Parse_UI(o, "stream_count", &c.stream_count) != COS_OK) {
            failed = true;
            continue;
        }
        Mecf_Parse_UI(o, "stream_type", &c.stream_type);
        Mecf_Parse_UI(o, "yuv_mode", &c.yuv_mode);
        Mecf_Parse_UI(o, "ptzmove_mode", &c.ptzmove_mode);
        Mecf_Parse_UI(o, "torch_mode", &c.torch_mode);
        Mecf_Parse_UI(o, "rotate_mode", &c.rotate_mode);
        Mecf_Parse_UI(o, "definition", &c.definition);
    }
    // After a failure, cam_count keeps its previous value, although the cameras before the failure
    // and all names up to n have already changed.
    if (!failed) a.cam_count = cap;
    // The notice is sent whether or not a stream count was missing.
    Mecf_CfgChangeFun(pstInfo->ullKeyId, EN_MECF_CFG_TYPE_CAMINFO);
    return COS_OK;
}

uint32_t Mecf_Parse_AbiMics(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad, uint32_t uiPeer) {
    return ParseNumMember(hRoot, pstInfo, uiLoad, uiPeer, kMicRow);
}

uint32_t Mecf_Parse_AbiStorage(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad,
                               uint32_t uiPeer) {
    return ParseNumMember(hRoot, pstInfo, uiLoad, uiPeer, kStorageRow);
}

uint32_t Mecf_Parse_AbiWLAN(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad, uint32_t uiPeer) {
    return ParseNumMember(hRoot, pstInfo, uiLoad, uiPeer, kWlanRow);
}

uint32_t Mecf_Parse_Ability(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad) {
    if (!Mecf_ParserArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    // The peer flag is taken once from the record and given to all four sign parses.
    const uint32_t peer = Mecf_IsPeer(pstInfo);
    // Each member parser gets its own sub-object, and their results are ignored, so one absent or
    // bad member does not stop the others; COS_OK is returned once the root arguments pass.
    Mecf_Parse_AbiCam(iTrd_Json_GetObjectItem(hRoot, kCam), pstInfo, uiLoad, peer);
    Mecf_Parse_AbiMics(iTrd_Json_GetObjectItem(hRoot, kMic), pstInfo, uiLoad, peer);
    Mecf_Parse_AbiStorage(iTrd_Json_GetObjectItem(hRoot, kStorage), pstInfo, uiLoad, peer);
    Mecf_Parse_AbiWLAN(iTrd_Json_GetObjectItem(hRoot, kWlan), pstInfo, uiLoad, peer);
    return COS_OK;
}

uint32_t Mecf_Parse_AbilityBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo) {
    // uiLoad is 1 for a parse from a buffer.
    return Mecf_ParseBufWith(pucBuf, pstInfo, [&](const ITRD_JSON *root) { return Mecf_Parse_Ability(root, pstInfo, 1); });
}

uint32_t Mecf_Parse_EngStatus(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    if (!Mecf_ParserArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    // All six types are reported on every parse. need starts at 0, so a member that is not filled
    // is reported as 0 rather than skipped.
    for (const StatusName &s : kStatusNames) {
        uint32_t need = 0;
        Mecf_Parse_UI(hRoot, s.name, &need);
        Mecf_Nty_EngStatus(pstInfo, s.type, need);
    }
    return COS_OK;
}

uint32_t Mecf_Parse_EngStatusBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo) {
    return Mecf_ParseBufWith(pucBuf, pstInfo, [&](const ITRD_JSON *root) { return Mecf_Parse_EngStatus(root, pstInfo); });
}

uint32_t Mecf_Parse_BusStatusUnit(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo) {
    if (!Mecf_ParserArgs(hItem, pstInfo)) return COS_ERR_PARAM;
    const uint64_t key = pstInfo->ullKeyId;
    const char *name = nullptr;
    // The item's name is the business unit's name in the support list. A nameless child fails
    // alone, as Mecf_Parse_BusStatus ignores the result.
    if (iTrd_Json_GetName(hItem, &name) != 0 || name == nullptr) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Parse Support Error ", Mecf_Ull(key));
        return COS_ERR;
    }
    uint32_t need = 0;
    // An unreadable or zero need returns COS_OK before the mutex is taken, so nothing is queued.
    if (iTrd_Json_GetIntEx(hItem, &need) != 0 || need == 0) return COS_OK;
    MecfLockGuard lock;  // kept across the re-queue
    // e points into stSupportList, so both the search and Mecf_Nty_BusStatus must stay inside the
    // guard's scope.
    stru_MECF_SUPPORT *e = Mecf_ListFind<stru_MECF_SUPPORT>(
        &pstInfo->stSupportList, [&](stru_MECF_SUPPORT *s) { return strcmp(s->aucName, name) == 0; });
    // An unknown name, a unit with ullSupport 0 and a queued need all return COS_OK; only the log
    // line differs.
    if (e == nullptr) {
        COS_LOG_WARN(MECF_LOGSTR, "[%llu] Query BUS[%s] Cant Find ", Mecf_Ull(key), name);
    } else if (e->ullSupport == 0) {
        COS_LOG_INFO(MECF_LOGSTR, "[%llu] BUS[%s] Not Support ", Mecf_Ull(key), name);
    } else {
        Mecf_Nty_BusStatus(pstInfo, e, need, e->uiModuleId);
        COS_LOG_INFO(MECF_LOGSTR, "[%llu] BUS[%s] Need Sync :%u", Mecf_Ull(key), name, need);
    }
    return COS_OK;
}

uint32_t Mecf_Parse_BusStatus(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    if (!Mecf_ParserArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    // Only direct children are visited. Each child's result is ignored, so one bad unit does not
    // stop the rest.
    for (const ITRD_JSON *c = iTrd_Json_GetChild(hRoot); c != nullptr; c = iTrd_Json_GetNext(c)) {
        Mecf_Parse_BusStatusUnit(c, pstInfo);
    }
    return COS_OK;
}

uint32_t Mecf_Parse_BusStatusBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo) {
    return Mecf_ParseBufWith(pucBuf, pstInfo, [&](const ITRD_JSON *root) { return Mecf_Parse_BusStatus(root, pstInfo); });
}

// ---- builders ----

uint32_t Mecf_Build_AbiCam(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiSize,
                           char *pucBuf) {
    // The four buffer writers differ only in member name and tree function; all go through the
    // piece check in MemberText.
    return BuildMember(pstInfo, ullKeyId, uiSign, kCam, CamTree, uiSize, pucBuf);
}
uint32_t Mecf_Build_AbiMic(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiSize,
                           char *pucBuf) {
    return BuildMember(pstInfo, ullKeyId, uiSign, kMic, MicTree, uiSize, pucBuf);
}
uint32_t Mecf_Build_AbiStorage(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiSize,
                               char *pucBuf) {
    return BuildMember(pstInfo, ullKeyId, uiSign, kStorage, StorageTree, uiSize, pucBuf);
}
uint32_t Mecf_Build_AbiWLAN(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiSize,
                            char *pucBuf) {
    return BuildMember(pstInfo, ullKeyId, uiSign, kWlan, WlanTree, uiSize, pucBuf);
}

// The malloc forms skip the piece check and return the object wrapped in an outer object.
char *Mecf_Build_AbiCamMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign) {
    return MemberMalloc(pstInfo, ullKeyId, uiSign, kCam, CamTree);
}
char *Mecf_Build_AbiMicMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign) {
    return MemberMalloc(pstInfo, ullKeyId, uiSign, kMic, MicTree);
}
char *Mecf_Build_AbiStorageMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign) {
    return MemberMalloc(pstInfo, ullKeyId, uiSign, kStorage, StorageTree);
}
char *Mecf_Build_AbiWLANMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign) {
    return MemberMalloc(pstInfo, ullKeyId, uiSign, kWlan, WlanTree);
}

// Writes only camera names, never a sign, whatever the key.
uint32_t Mecf_Build_AbiCamCmdBuf(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return 0;
    uint32_t count = p->stAbility.cam_count;
    // For example, a count of 0, or one above MECF_CAM_MAX, writes one camera, taken from
    // astCam[0].
    if (count < 1 || count > MECF_CAM_MAX) {
        // Written as one camera; the record keeps its count (a builder runs
        // without the store's mutex on a sender's thread).
        COS_LOG_ERR(MECF_LOGSTR, "Can't Get %llu Cam Count:%u ", Mecf_Ull(ullKeyId), count);
        count = 1;
    }
    MecfJson o = MecfJson::Object();
    o.U32("count", count);
    MecfJson infos = MecfJson::Array();
    for (uint32_t i = 0; i < count; ++i) {
        MecfJson cam = MecfJson::Object();
        cam.Text("name", p->stAbility.astCam[i].name);
        infos.Push(std::move(cam));
    }
    o.Add("infos", std::move(infos));
    // The tree has "infos", so MemberText checks each camera name element as its own piece.
    return Mecf_BuildOut(MemberText(kCam, o), uiSize, pucBuf);
}

// The members are joined by hand rather than built as one tree, so each one can be dropped alone.
uint32_t Mecf_Build_Ability(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiSize,
                            char *pucBuf) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return 0;
    const bool sign = Signed(ullKeyId, uiSign);
    const std::pair<const char *, TreeFn> members[] = {
        {kCam, CamTree}, {kMic, MicTree}, {kStorage, StorageTree}, {kWlan, WlanTree}};
    std::string text = "{";
    for (const auto &[name, fn] : members) {
        const std::string m = Mecf_JsonMember(name, fn(p->stAbility, sign));
        // A member is one piece of the file: one too long is left out.
        if (m.empty() || m.size() >= MECF_BUILD_PIECE_MAX) continue;
        // A comma is added only once a member is already in the text; with every member dropped,
        // the result is "{}".
        if (text.size() > 1) text += ',';
        text += m;
    }
    text += '}';
    return Mecf_BuildOut(text, uiSize, pucBuf);
}

namespace {
// *any reports whether at least one need is non-zero; types with need 0 are left out of the
// object.
MecfJson EngStatusTree(const stru_MECF_KEYID_INF *p, bool *any) {
    MecfJson o = MecfJson::Object();
    *any = false;
    for (const StatusName &s : kStatusNames) {
        // s.type indexes astEngStatus directly, so each type in kStatusNames must be within that
        // array.
        const uint32_t need = p->astEngStatus[s.type].uiNeed;
        if (need == 0) continue;
        o.U32(s.name, need);
        *any = true;
    }
    return o;
}
}  // namespace

uint32_t Mecf_Build_EngStatus(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return 0;
    bool any;
    MecfJson o = EngStatusTree(p, &any);
    // With every need at 0, it returns 0 without calling Mecf_BuildOut, the same value as a
    // missing record.
    return any ? Mecf_BuildOut(o.Print(), uiSize, pucBuf) : 0;
}

char *Mecf_Build_EngStatusMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return nullptr;
    bool any;
    MecfJson o = EngStatusTree(p, &any);
    // Returns null both when nothing is pending and when no record is found.
    return any ? o.PrintMalloc() : nullptr;
}
