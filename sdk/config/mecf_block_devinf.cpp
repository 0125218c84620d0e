// Device-information block (thirteen items chosen by a content mask, in
// its file, upload and peer-command forms), the timestamp block and the
// store's attention list, with their readers.
//
// No lock of its own, except the attention writer, which holds the store's
// recursive mutex while it walks the attention list (the attention reader
// enters each CID through Mecf_MemAttentionAdd, which takes it itself).
// Change notices go out in the caller's thread.
#include <algorithm>
#include <charconv>
#include <cstddef>

#include "cos_log.h"
#include "cos_thread.h"
#include "mecf_block_int.h"

namespace {

// One device-information item; the index in kItems is its mask bit.
struct Item {
    // Member name under which the item is written by the builders and read by the parser.
    const char *key;
    size_t off;  // text field in stru_MECF_DEVINF (unused for the language)
};

// Pairs a member name with the byte offset of its text field; TextAt adds that offset to the
// record's address.
#define TXT(k, f) Item{k, offsetof(stru_MECF_DEVINF, f)}
// The position in this table is the item's mask bit, so "language" is mask 1 and "ip" is mask
// 4096; reordering entries changes what every stored or sent mask selects.
constexpr Item kItems[] = {
    Item{"language", 0},         TXT("app_version", app_version), TXT("os_version", os_version),
    TXT("name", name),           TXT("deviceid", deviceid),       TXT("bind_mid", bind_mid),
    TXT("country_id", country_id), TXT("area_id", area_id),     TXT("region_id", region_id),
    TXT("city_id", city_id),     TXT("county_id", county_id),     TXT("isp_id", isp_id),
    TXT("ip", ip),
};
#undef TXT
// Thirteen items, so a valid mask uses bits 0 to 12 and the item builder refuses any index of 13
// or more.
constexpr uint32_t kItemCount = std::size(kItems);
// Positions in kItems, which must follow its order: 0 is "language", 3 is "name", 5 is "bind_mid".
constexpr uint32_t kLanguage = 0, kName = 3, kBindMid = 5;
// Items only the own file may set, and the location group.
constexpr uint32_t kVersionItems[] = {1, 2, 4};
// Positions 6 to 12, "country_id" through "ip"; with kVersionItems (app_version, os_version,
// deviceid) and the three single items this covers all thirteen.
constexpr uint32_t kLocationItems[] = {6, 7, 8, 9, 10, 11, 12};

// The attention reader enters at most this many CIDs of one text.
constexpr uint32_t kAttentionReadMax = 256;

// Only meaningful for items other than kLanguage, whose offset 0 does not name a text field.
char *TextAt(stru_MECF_DEVINF &d, uint32_t i) { return reinterpret_cast<char *>(&d) + kItems[i].off; }

void AddItem(MecfJson &o, stru_MECF_DEVINF &d, uint32_t i) {
    // The language is written as a decimal string (U32 gives "language":"2"); every other item is
    // text cut at MECF_TEXT_LEN, so a field without an end mark is never read past its size.
    if (i == kLanguage) {
        o.U32(kItems[i].key, d.language);
    } else {
        const char *t = TextAt(d, i);
        o.Str(kItems[i].key, std::string(t, strnlen(t, MECF_TEXT_LEN)));
    }
}

// File writes only the items; WithCid and CmdSet both add "operator" (the own CID from the
// parameters) and "cid" (the record certificate's CID); CmdSet also narrows the items to language
// and name.
enum class Head : uint8_t { File, WithCid, CmdSet };

// Builds from the held record; 0 when there is no record or a member piece is too long, otherwise
// the Mecf_BuildOut result: the text length, copied only when it is shorter than uiSize.
uint32_t BuildDevInf(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiMask, Head head,
                     uint32_t uiSize, char *pucBuf) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return 0;
    MecfJson o = MecfJson::Object();
    if (head != Head::File) o.U64("operator", Mecf_ParamGet_Cid()).U64("cid", p->stCertificate.cid);
    // The change counter is added on request and always for the own record.
    if (uiSign != 0 || ullKeyId == MECF_KEYID_OWNER) o.U32("sign", p->stDevInf.sign);
    for (uint32_t i = 0; i < kItemCount; ++i) {
        // Mask 0x9 has bits 0 and 3 set and selects "language" and "name".
        if ((uiMask & (1u << i)) == 0) continue;
        // With CmdSet, mask 0x21 (language, bind_mid) yields only "language".
        if (head == Head::CmdSet && i != kLanguage && i != kName) continue;
        AddItem(o, p->stDevInf, i);
    }
    if (!Mecf_PiecesFit(o.get())) return 0;
    return Mecf_BuildOut(o.Print(), uiSize, pucBuf);
}

// A missing, non-string or empty member leaves the field as it was.
void ReadText(const ITRD_JSON *hRoot, stru_MECF_DEVINF &d, uint32_t i) {
    Mecf_Parse_String(hRoot, kItems[i].key, TextAt(d, i), MECF_TEXT_LEN);
}

// A decimal CID of the attention file; 0 and anything else refused.
bool ReadCid(const char *pucText, uint64_t *pullCid) {
    // The whole text must be digits: "12a" stops at 'a' and is refused, "+5" and "-5" are refused
    // because no sign is accepted for this type, and a value past the uint64 range fails with an
    // out-of-range error.
    const char *end = pucText + strlen(pucText);
    uint64_t v = 0;
    const auto r = std::from_chars(pucText, end, v);
    if (r.ec != std::errc() || r.ptr != end || v == 0) return false;
    *pullCid = v;
    return true;
}

// Timestamp members in their order: five server stamps, seven local times.
constexpr size_t kStamps[] = {offsetof(stru_MECF_TSINF, s_spt), offsetof(stru_MECF_TSINF, s_dev),
                              offsetof(stru_MECF_TSINF, s_abi), offsetof(stru_MECF_TSINF, s_srv),
                              offsetof(stru_MECF_TSINF, s_bus)};
// Index i pairs with kStamps[i]; both arrays must keep the same order.
constexpr const char *kStampKeys[] = {"s_spt", "s_dev", "s_abi", "s_srv", "s_bus"};
// Pointers to the uint32 members, paired by index with kTimeKeys.
constexpr uint32_t stru_MECF_TSINF::*kTimes[] = {&stru_MECF_TSINF::l_spt, &stru_MECF_TSINF::l_srvspt,
                                                &stru_MECF_TSINF::l_dev, &stru_MECF_TSINF::l_abi,
                                                &stru_MECF_TSINF::l_srv, &stru_MECF_TSINF::l_bus,
                                                &stru_MECF_TSINF::m_dev};
constexpr const char *kTimeKeys[] = {"l_spt", "l_srvspt", "l_dev", "l_abi", "l_srv", "l_bus", "m_dev"};

// Stamp text fields are found by byte offset, as TextAt does for device items.
char *StampAt(stru_MECF_TSINF &t, size_t i) { return reinterpret_cast<char *>(&t) + kStamps[i]; }

}  // namespace

// ---- device information ----

uint32_t Mecf_Build_DeviceInfoItem(stru_MECF_KEYID_INF *pstInfo, uint32_t uiIndex, char *pucBuf) {
    // Uses pstInfo directly with no record lookup, and writes into a buffer taken to be
    // MECF_DEVINF_ITEM_BUF_LEN bytes.
    if (pstInfo == nullptr || pucBuf == nullptr || uiIndex >= kItemCount) return 0;
    MecfJson o = MecfJson::Object();
    AddItem(o, pstInfo->stDevInf, uiIndex);
    // The single-member object is printed and its braces removed: a language of 2 prints
    // {"language":"2"} and gives "language":"2", 14 characters.
    const std::string t = o.Print();
    // A bad tree prints "", which is refused here before substr could be given a negative length.
    if (t.size() < 2) return 0;
    return Mecf_BuildOut(t.substr(1, t.size() - 2), MECF_DEVINF_ITEM_BUF_LEN, pucBuf);
}

uint32_t Mecf_Build_DeviceInfo(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiMask,
                               uint32_t uiSize, char *pucBuf) {
    // File form: the items of the mask, with no CID members.
    return BuildDevInf(pstInfo, ullKeyId, uiSign, uiMask, Head::File, uiSize, pucBuf);
}

uint32_t Mecf_Build_DeviceInfoWithCid(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign,
                                      uint32_t uiMask, uint32_t uiSize, char *pucBuf) {
    // Upload form: the items of the mask, headed by "operator" and "cid".
    return BuildDevInf(pstInfo, ullKeyId, uiSign, uiMask, Head::WithCid, uiSize, pucBuf);
}

uint32_t Mecf_Build_DeviceInfoWithCmdSet(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign,
                                         uint32_t uiMask, uint32_t uiSize, char *pucBuf) {
    // Peer-command form: "operator", "cid" and only language and name from the mask.
    return BuildDevInf(pstInfo, ullKeyId, uiSign, uiMask, Head::CmdSet, uiSize, pucBuf);
}

// uiLoad nonzero reads the text as stored content (counter taken from "sign"); uiPeer nonzero does
// the same for a peer; uiCmd nonzero keeps a bind_mid that the text omits.
uint32_t Mecf_Parse_DeviceInfo(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad, uint32_t uiPeer,
                               uint32_t uiCmd) {
    if (!Mecf_ParserArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    const uint64_t key = pstInfo->ullKeyId;
    if (iTrd_Json_ItemType(hRoot) != EN_ITRD_JSON_OBJECT) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Block %s Not Object", Mecf_Ull(key), "deviceinfo");
        return COS_ERR;
    }
    stru_MECF_DEVINF &d = pstInfo->stDevInf;
    // Loaded or peer content takes "sign" from the text; any other content raises the counter by
    // one.
    Mecf_Parse_Sign(hRoot, &d.sign, uiLoad, uiPeer);
    const bool own = key == MECF_KEYID_OWNER;
    // The device's own versions and id come only from its own file; its
    // location from the file or until a server first gave one.
    if (!own || uiLoad != 0) {
        // Peers always read these; the own record reads them only from its loaded file.
        for (uint32_t i : kVersionItems) ReadText(hRoot, d, i);
    }
    // For the own record with uiLoad 0, the seven location items are read only while country_id is
    // empty; once one arrives, later texts of that kind leave all seven unchanged.
    if (!own || uiLoad != 0 || d.country_id[0] == '\0') {
        for (uint32_t i : kLocationItems) ReadText(hRoot, d, i);
    }
    Mecf_Parse_UI(hRoot, "language", &d.language);
    ReadText(hRoot, d, kName);
    // Mecf_Parse_String also returns COS_OK for a text too long for the field, without copying it,
    // so that case counts as received and the old mid stays.
    const bool gotMid = Mecf_Parse_String(hRoot, "bind_mid", d.bind_mid, MECF_TEXT_LEN) == COS_OK;
    // A missing mid means the account no longer owns the device, unless the
    // content came from a peer or this is a viewer's own record.
    const bool viewerOwn = own && pstInfo->stCertificate.service == EN_MECF_SERVICE_TYPE_VIEWER;
    // The last condition keeps the clear and its log line to records that still have a mid.
    if (!gotMid && uiCmd == 0 && !viewerOwn && d.bind_mid[0] != '\0') {
        COS_LOG_INFO(MECF_LOGSTR, "[%llu] Bind Mid Cleared", Mecf_Ull(key));
        memset(d.bind_mid, 0, sizeof(d.bind_mid));
    }
    // Sent for every accepted object, whether or not any field changed.
    Mecf_CfgChangeFun(key, EN_MECF_CFG_TYPE_DEVINFO);
    return COS_OK;
}

uint32_t Mecf_Parse_DeviceInfoBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo) {
    return Mecf_ParseBufWith(pucBuf, pstInfo, [&](const ITRD_JSON *root) {
        // A stored text: uiLoad 1, peer flag from the key id, uiCmd 0.
        return Mecf_Parse_DeviceInfo(root, pstInfo, 1, Mecf_IsPeer(pstInfo), 0);
    });
}

// ---- timestamps ----

uint32_t Mecf_Build_TsInf(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf) {
    // All five stamps and seven times are always written; 0 when there is no record or a piece is
    // too long.
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return 0;
    stru_MECF_TSINF &t = p->stTsInf;
    MecfJson o = MecfJson::Object();
    for (size_t i = 0; i < std::size(kStamps); ++i) {
        const char *s = StampAt(t, i);
        o.Str(kStampKeys[i], std::string(s, strnlen(s, MECF_TEXT_LEN)));
    }
    for (size_t i = 0; i < std::size(kTimes); ++i) o.U32(kTimeKeys[i], t.*kTimes[i]);
    if (!Mecf_PiecesFit(o.get())) return 0;
    return Mecf_BuildOut(o.Print(), uiSize, pucBuf);
}

// Every member is optional and a missing one keeps its old value; this reader neither counts a
// change nor sends a notice.
uint32_t Mecf_Parse_TsInf(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    if (!Mecf_ParserArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    if (iTrd_Json_ItemType(hRoot) != EN_ITRD_JSON_OBJECT) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Block %s Not Object", Mecf_Ull(pstInfo->ullKeyId), "tsinf");
        return COS_ERR;
    }
    stru_MECF_TSINF &t = pstInfo->stTsInf;
    for (size_t i = 0; i < std::size(kStamps); ++i) Mecf_Parse_String(hRoot, kStampKeys[i], StampAt(t, i), MECF_TEXT_LEN);
    for (size_t i = 0; i < std::size(kTimes); ++i) Mecf_Parse_UI(hRoot, kTimeKeys[i], &(t.*kTimes[i]));
    return COS_OK;
}

uint32_t Mecf_Parse_TsInfBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo) {
    // Same sequence as the device-information buffer reader, with the timestamp parser on the root
    // object.
    return Mecf_ParseBufWith(pucBuf, pstInfo, [&](const ITRD_JSON *root) { return Mecf_Parse_TsInf(root, pstInfo); });
}

// ---- attention list ----

uint32_t Mecf_Build_Attention(uint32_t uiSize, char *pucBuf) {
    // Checked before the lock is taken, since the list lives in the global store.
    if (!Mecf_IsStarted()) {
        COS_LOG_WARN(MECF_LOGSTR, "Can't Get Mgr Buf Maybe Not Init");
        return 0;
    }
    MecfJson list = MecfJson::Array();
    {
        // The lock is held while the list is walked and released before the size check and print.
        MecfLockGuard lock;
        // An empty list gives 0, the same value a failure gives, rather than an empty "cidlist".
        if (g_stMecfMgr.stAttentionList.uiCount == 0) {
            COS_LOG_INFO(MECF_LOGSTR, "Attention List Is Empty");
            return 0;
        }
        Mecf_ListEach<stru_MECF_ATTENTION>(&g_stMecfMgr.stAttentionList, [&](stru_MECF_ATTENTION *a) {
            MecfJson o = MecfJson::Object();
            // Written as a decimal string, the only form ReadCid accepts on the way back.
            o.U64("cid", a->ullKeyId);
            list.Push(std::move(o));
        });
    }
    if (!Mecf_PiecesFit(list.get())) return 0;
    MecfJson o = MecfJson::Object();
    o.Add("cidlist", std::move(list));
    // Text shape: {"cidlist":[{"cid":"123"},...]}.
    return Mecf_BuildOut(o.Print(), uiSize, pucBuf);
}

uint32_t Mecf_Parse_AttentionBuf(const char *pucBuf) {
    if (pucBuf == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pucBuf)");
        return COS_ERR_PARAM;
    }
    // One time value for every CID entered from this text.
    const auto now = static_cast<uint32_t>(Cos_Time());
    MecfJsonDoc doc(pucBuf);
    // The owner key id is used only in the log lines.
    const ITRD_JSON *root = Mecf_BlockParseText(doc, MECF_KEYID_OWNER);
    if (root == nullptr) return COS_ERR;
    const ITRD_JSON *list = iTrd_Json_GetObjectItem(root, "cidlist");
    if (iTrd_Json_ItemType(list) != EN_ITRD_JSON_ARRAY) {
        COS_LOG_ERR(MECF_LOGSTR, "Attention cidlist Not Array");
        return COS_ERR;
    }
    // A list of 300 entries enters its first 256 and ignores the rest.
    const uint32_t n = std::min(iTrd_Json_GetArraySize(list), kAttentionReadMax);
    for (uint32_t i = 0; i < n; ++i) {
        const ITRD_JSON *item = iTrd_Json_GetArrayItem(list, static_cast<int32_t>(i));
        const ITRD_JSON *cid = iTrd_Json_GetObjectItem(item, "cid");
        const char *text = nullptr;
        uint64_t key = 0;
        // Entries that are not objects with a non-empty string "cid" (a numeric cid, for example)
        // are skipped without a log line.
        if (iTrd_Json_ItemType(cid) != EN_ITRD_JSON_STRING || iTrd_Json_GetString(cid, &text) != 0 ||
            text == nullptr || text[0] == '\0') {
            continue;
        }
        if (!ReadCid(text, &key)) {
            COS_LOG_WARN(MECF_LOGSTR, "Attention Cid %s Not Number", text);
            continue;
        }
        // Entries are entered one at a time; nothing is undone when a later entry is skipped, and
        // the result is COS_OK even when none was entered.
        Mecf_MemAttentionAdd(key, now, 1);
    }
    return COS_OK;
}
