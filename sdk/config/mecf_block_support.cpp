// Business support list (units, their service items, generations) and the
// paid-service packages (B_CHARGE) of a record, their assist file, the
// request member naming the supported units and the SUPPORT content sent to
// peers (the own support file as received).
//
// Locks: every walk of a record's support or charge list holds the store's
// recursive mutex; the notices a walk decides (support changes of the own
// units, charge changes, the support refresh) are made after it with the
// mutex released, in list order. The record pointer stays usable across
// that release: the caller holds the record (MecfRecordHold, the file lock)
// or the mutex.
//
// Bounds: a record keeps at most kUnitsMax units and kChargesMax packages,
// since servers and peers send fresh lists again and again; a new one beyond
// that first frees the earliest that nothing uses, and is refused when none
// can go.
#include <algorithm>
#include <vector>

#include "cos_cfgfile.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "mecf_block_int.h"

namespace {

// Caps on list length; NewEntry frees an entry that may go before adding past these.
constexpr uint32_t kUnitsMax = 64;
constexpr uint32_t kChargesMax = 64;
// Status of a package the store keeps (Mecf_SetBCharge's "kept").
constexpr uint32_t kChargeStatusKept = 2;
// The assist array must stay below this many characters.
constexpr size_t kAssistArrayMax = 4096;
// Member name of the package list, both in a support list's business object and in the assist
// file.
constexpr const char *kCharge = "B_CHARGE";
// Base name of the own support file; Mecf_Build_PushBusSupport adds ".db" or ".bak".
constexpr const char *kSupportFile = "cfg_eng_support";

// ---- service items ----

void ReadExpire(const ITRD_JSON *n, char (&field)[MECF_TEXT_LEN]) {
    // A missing "expire_date" leaves the field unchanged, which is empty after
    // Mecf_Parse_SupportItem resets the items.
    Mecf_Parse_String(n, "expire_date", field, MECF_TEXT_LEN);
}

// Push and email count as present when their member exists at all; cloud, cloud view and message
// decide presence in their own parsers.
void ReadItems(const ITRD_JSON *hUnit, stru_MECF_SUPPORT_ITEM *o) {
    if (const ITRD_JSON *n = iTrd_Json_GetObjectItem(hUnit, "S_PUSH")) {
        o->stPush.uiPresent = 1;
        Mecf_Parse_UI(n, "interval", &o->stPush.uiInterval);
    }
    if (const ITRD_JSON *n = iTrd_Json_GetObjectItem(hUnit, "S_EMAIL")) {
        o->stEmail.uiPresent = 1;
        Mecf_Parse_UI(n, "interval", &o->stEmail.uiInterval);
    }
    if (const ITRD_JSON *n = iTrd_Json_GetObjectItem(hUnit, "S_CLOUD")) Mecf_Parse_SupportCloud(n, o);
    if (const ITRD_JSON *n = iTrd_Json_GetObjectItem(hUnit, "S_CLOUD_VIEW")) Mecf_Parse_SupportCloudView(n, o);
    if (const ITRD_JSON *n = iTrd_Json_GetObjectItem(hUnit, "S_MESSAGE")) Mecf_Parse_SupportMessage(n, o);
}

// ---- bounded lists ----

// A new zeroed entry for the list, after freeing the first entry that may
// go when the list is full; NULL (logged) when none may or memory is out.
// The caller appends it.
template <class T, class MayGo>
T *NewEntry(stru_COS_LIST *pstList, uint32_t uiMax, MayGo mayGo, uint64_t ullKeyId, const char *pucWhat) {
    // Eviction happens only at the cap; below it the new entry is simply added.
    if (pstList->uiCount >= uiMax) {
        T *victim = Mecf_ListFind<T>(pstList, mayGo);
        if (victim == nullptr) {
            COS_LOG_ERR(MECF_LOGSTR, "[%llu] %s List Full", Mecf_Ull(ullKeyId), pucWhat);
            return nullptr;
        }
        // The victim is unlinked and freed before the allocation, so a failed allocation still
        // leaves the list one entry shorter.
        Cos_list_NodeRmv(pstList, &victim->stNode);
        COS_FREE(victim);
    }
    // Zeroed so that names, flags, generation and use marks all start empty or 0.
    auto *e = static_cast<T *>(COS_MALLOCCLR(sizeof(T)));
    if (e == nullptr) {
        COS_LOG_ERR(MECF_LOGSTR, "No Mem");
        return nullptr;
    }
    Cos_list_NodeInit(&e->stNode, e);
    return e;
}

// A unit neither supported nor registered may go.
stru_MECF_SUPPORT *NewUnit(stru_MECF_KEYID_INF *p) {
    return NewEntry<stru_MECF_SUPPORT>(
        &p->stSupportList, kUnitsMax,
        [](stru_MECF_SUPPORT *s) {
            // Only a unit with no support, no module id and neither config callback may be
            // evicted.
            return s->ullSupport == 0 && s->uiModuleId == 0 && s->pfunCfgDl == nullptr && s->pfunCfgUl == nullptr;
        },
        p->ullKeyId, "Support");
}

// A package that is out of use and not of the running parse may go.
stru_MECF_CHARGE *NewCharge(stru_MECF_KEYID_INF *p, uint32_t uiGen) {
    return NewEntry<stru_MECF_CHARGE>(
        &p->stAssistInf.stChargeList, kChargesMax,
        [&](stru_MECF_CHARGE *c) { return c->uiInUse == 0 && (uiGen == 0 || c->generation != uiGen); }, p->ullKeyId,
        "Charge");
}

// Finds a package by its id, or returns nullptr.
stru_MECF_CHARGE *FindCharge(stru_MECF_KEYID_INF *p, uint32_t uiId) {
    return Mecf_ListFind<stru_MECF_CHARGE>(&p->stAssistInf.stChargeList,
                                           [&](stru_MECF_CHARGE *c) { return c->package_id == uiId; });
}

// A package object as read; texts empty and numbers 0 when missing.
struct Package {
    uint32_t id = 0;
    int32_t flag = 0;
    uint32_t status = 0;
    char expire_date[MECF_TEXT_LEN] = {};
    char mid[MECF_TEXT_LEN] = {};
    char pay_platform[MECF_TEXT_LEN] = {};
};

bool ReadPackage(const ITRD_JSON *hItem, uint64_t ullKeyId, Package *o) {
    // Only an object with a readable package_id counts; anything else is logged and skipped by the
    // caller.
    if (iTrd_Json_ItemType(hItem) != EN_ITRD_JSON_OBJECT || Mecf_Parse_UI(hItem, "package_id", &o->id) != COS_OK) {
        COS_LOG_WARN(MECF_LOGSTR, "[%llu] Charge Item Without package_id", Mecf_Ull(ullKeyId));
        return false;
    }
    Mecf_Parse_String(hItem, "expire_date", o->expire_date, MECF_TEXT_LEN);
    Mecf_Parse_String(hItem, "mid", o->mid, MECF_TEXT_LEN);
    Mecf_Parse_String(hItem, "pay_platform", o->pay_platform, MECF_TEXT_LEN);
    Mecf_Parse_INT(hItem, "flag", &o->flag);
    return true;
}

// Copies whole fixed buffers, so every text keeps the terminator ReadPackage left within
// MECF_TEXT_LEN.
void PutTexts(stru_MECF_CHARGE *c, const Package &pk) {
    memcpy(c->expire_date, pk.expire_date, MECF_TEXT_LEN);
    memcpy(c->mid, pk.mid, MECF_TEXT_LEN);
    memcpy(c->pay_platform, pk.pay_platform, MECF_TEXT_LEN);
}

// A support-change notice decided under the mutex.
struct SupportNotice {
    uint32_t uiModuleId;
    uint64_t ullSupport;
    char aucName[MECF_TEXT_LEN];
};

// A unit with module id 0 has no one to tell; its change is only logged.
void TellSupport(const SupportNotice &n) {
    if (n.uiModuleId != 0) {
        COS_LOG_INFO(MECF_LOGSTR, "SUPPORT-INF BUSS:%s PID:%u [%s]", n.aucName, n.uiModuleId,
                     Mecf_SupportName(n.ullSupport));
        Mecf_SupportChangeFun(n.uiModuleId, n.ullSupport);
    } else {
        COS_LOG_INFO(MECF_LOGSTR, "SUPPORT-INF BUSS:%s [%s] But Have No PID Info", n.aucName,
                     Mecf_SupportName(n.ullSupport));
    }
}

// Charge notices compare only the sign: flag -1 to 3 notifies, 2 to 5 does not.
bool NegativeFlag(int32_t f) { return f < 0; }

}  // namespace

// ---- support list ----

uint32_t Mecf_Parse_SupportCloud(const ITRD_JSON *hItem, stru_MECF_SUPPORT_ITEM *pstItem) {
    COS_CHECK_PTR(COS_LOGSTR, hItem);
    COS_CHECK_PTR(COS_LOGSTR, pstItem);
    // Cloud counts as present only when its "flag" parses; expire_date is read either way.
    if (Mecf_Parse_INT(hItem, "flag", &pstItem->stCloud.iFlag) == COS_OK) pstItem->stCloud.uiPresent = 1;
    ReadExpire(hItem, pstItem->stCloud.expire_date);
    return COS_OK;
}

uint32_t Mecf_Parse_SupportCloudView(const ITRD_JSON *hItem, stru_MECF_SUPPORT_ITEM *pstItem) {
    COS_CHECK_PTR(COS_LOGSTR, hItem);
    COS_CHECK_PTR(COS_LOGSTR, pstItem);
    auto &v = pstItem->stCloudView;
    if (Mecf_Parse_INT(hItem, "flag", &v.iFlag) == COS_OK) v.uiPresent = 1;
    Mecf_Parse_UI(hItem, "days", &v.uiDays);
    Mecf_Parse_UI(hItem, "count", &v.uiCount);
    ReadExpire(hItem, v.expire_date);
    return COS_OK;
}

uint32_t Mecf_Parse_SupportMessage(const ITRD_JSON *hItem, stru_MECF_SUPPORT_ITEM *pstItem) {
    COS_CHECK_PTR(COS_LOGSTR, hItem);
    COS_CHECK_PTR(COS_LOGSTR, pstItem);
    auto &m = pstItem->stMessage;
    // Message counts as present whenever its member exists, whatever it holds.
    m.uiPresent = 1;
    Mecf_Parse_INT(hItem, "flag", &m.iFlag);
    Mecf_Parse_UI(hItem, "interval", &m.uiInterval);
    ReadExpire(hItem, m.expire_date);
    return COS_OK;
}

uint32_t Mecf_Parse_SupportItem(const ITRD_JSON *hUnit, stru_MECF_SUPPORT_ITEM *pstItem) {
    COS_CHECK_PTR(COS_LOGSTR, hUnit);
    COS_CHECK_PTR(COS_LOGSTR, pstItem);
    *pstItem = stru_MECF_SUPPORT_ITEM{};
    if (iTrd_Json_ItemType(hUnit) == EN_ITRD_JSON_OBJECT) ReadItems(hUnit, pstItem);
    return COS_OK;
}

uint32_t Mecf_Parse_SupportUnit(const ITRD_JSON *hMember, stru_MECF_KEYID_INF *pstInfo, uint32_t uiGen,
                                uint32_t *puiHasCharge) {
    if (!Mecf_ParserArgs(hMember, pstInfo)) return COS_ERR_PARAM;
    const uint64_t key = pstInfo->ullKeyId;
    const char *name = nullptr;
    // A member with no name cannot be matched to a unit and is refused.
    if (iTrd_Json_GetName(hMember, &name) != 0 || name == nullptr || name[0] == '\0') {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Parse Support Error ", Mecf_Ull(key));
        return COS_ERR;
    }
    // The package list travels among the units; it is routed to the charge parser, and the caller
    // is told so it skips the no-package cleanup.
    if (strcmp(name, kCharge) == 0) {
        if (puiHasCharge != nullptr) *puiHasCharge = 1;
        Mecf_Parse_SupportCharge(hMember, pstInfo, uiGen);
        return COS_OK;
    }
    stru_MECF_SUPPORT_ITEM items{};
    Mecf_Parse_SupportItem(hMember, &items);
    char cut[MECF_TEXT_LEN];
    // Names are cut to MECF_TEXT_LEN - 1 characters, so the lookup and the stored name use the
    // same cut form.
    Cos_Vsnprintf(cut, sizeof(cut), "%s", name);
    const bool own = key == MECF_KEYID_OWNER;
    MecfLockGuard lock;
    stru_MECF_SUPPORT *e = Mecf_ListFind<stru_MECF_SUPPORT>(
        &pstInfo->stSupportList, [&](stru_MECF_SUPPORT *s) { return strncmp(s->aucName, cut, MECF_TEXT_LEN) == 0; });
    if (e == nullptr) {
        e = NewUnit(pstInfo);
        // A full list with no unit that may go drops this unit; the guard releases the mutex on
        // return.
        if (e == nullptr) return COS_ERR;
        memcpy(e->aucName, cut, sizeof(cut));
        Cos_List_NodeAddTail(&pstInfo->stSupportList, &e->stNode);
    }
    // The generation stamp is what Mecf_Flush_SupportUnit uses to switch the unit on.
    e->uiSupportGen = uiGen;
    // Peer units find their module id by name; own units keep the id they were registered with.
    if (!own) Mecf_GetPidByName(cut, &e->uiModuleId);
    // The service items are replaced whole by this list's items.
    e->stItem = items;
    return COS_OK;
}

uint32_t Mecf_Flush_SupportUnit(stru_MECF_KEYID_INF *pstInfo, uint32_t uiGen) {
    // Own record: a cloud business seen after a user change renews the
    // cloud secret once the cloud service is listed.
    COS_CHECK_PTR(COS_LOGSTR, pstInfo);
    const uint64_t key = pstInfo->ullKeyId;
    const bool own = key == MECF_KEYID_OWNER;
    std::vector<SupportNotice> notices;
    bool cloud = false;
    uint32_t larger = 0, lastLarger = 0;
    {
        MecfLockGuard lock;
        Mecf_ListEach<stru_MECF_SUPPORT>(&pstInfo->stSupportList, [&](stru_MECF_SUPPORT *s) {
            // A unit is on only when this parse stamped it; a unit stamped by an earlier parse
            // goes off, and a larger stamp is counted for the warning.
            const uint64_t on = s->uiSupportGen == uiGen ? 1 : 0;
            if (s->uiSupportGen > uiGen) {
                ++larger;
                lastLarger = s->uiSupportGen;
            }
            // Only transitions are logged, and only those of the own record are queued for notice.
            if (s->ullSupport != on) {
                s->ullSupport = on;
                COS_LOG_INFO(MECF_LOGSTR, "%llu [%p] Mode:%s[%u] Support:%u", Mecf_Ull(key), static_cast<void *>(s),
                             s->aucName, s->uiModuleId, static_cast<uint32_t>(on));
                if (own) {
                    SupportNotice n{s->uiModuleId, on, {}};
                    memcpy(n.aucName, s->aucName, MECF_TEXT_LEN);
                    notices.push_back(n);
                }
            }
            // Cloud is seen when an on unit has a cloud item whose flag is not negative.
            if (on != 0 && s->stItem.stCloud.uiPresent != 0 && s->stItem.stCloud.iFlag >= 0) cloud = true;
        });
    }
    // Notices go out in list order after the mutex is released.
    for (const SupportNotice &n : notices) TellSupport(n);
    // Peer records pass their unit list to Mecf_PeerSetRegCfgFun once the walk is done.
    if (!own) Mecf_PeerSetRegCfgFun(&pstInfo->stSupportList);
    bool renew = false;
    if (own && cloud) {
        MecfLockGuard lock;
        // With a pending user change the secret is renewed if the cloud service is listed;
        // otherwise the count grows, so a count of 1 becomes 2 and Mecf_Parse_SrvSupport renews
        // once it later sees S_CLOUD.
        if (pstInfo->uiUserChangeCnt != 0) {
            if (pstInfo->stService.stCloud.uiSupport != 0) {
                pstInfo->uiUserChangeCnt = 0;
                renew = true;
            } else {
                ++pstInfo->uiUserChangeCnt;
                COS_LOG_INFO(MECF_LOGSTR, "User Changed And Have Support Cloud Bus,But Not Support Cloud Service :%u ",
                             pstInfo->uiUserChangeCnt);
            }
        }
    }
    // The renewal runs after the mutex is released.
    if (renew) Mecf_Ext_SetUpdateSecret();
    if (larger != 0) {
        COS_LOG_WARN(MECF_LOGSTR, "Original Support Have %u Larger CheckValue,Last:%u, New:%u", larger, lastLarger,
                     uiGen);
    }
    return COS_OK;
}

uint32_t Mecf_ApplySupportTree(uint64_t ullKeyId, const ITRD_JSON *hList, stru_MECF_KEYID_INF *pstHeld) {
    // Held across the parse, which walks the record with the mutex released.
    const MecfRecordHold r(pstHeld, ullKeyId);
    if (!r) return COS_ERR_PARAM;
    // The printed text is both parsed and, on success, written to the support file, then freed.
    char *text = iTrd_Json_Print(hList);
    if (text == nullptr) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Query Support Error", Mecf_Ull(ullKeyId));
        return COS_ERR;
    }
    const uint32_t rc = Mecf_Parse_Support(text, r.get());
    // Judged on the record parsed: a made-up peer's stays in memory even if
    // the key id has another record by now.
    if (rc == COS_OK && r->uiUnvouched == 0) Mecf_SyncFileEngSupport(ullKeyId, text);
    iTrd_Json_Free(text);
    return rc;
}

uint32_t Mecf_Parse_Support(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo) {
    return Mecf_ParseBufWith(pucBuf, pstInfo, [&](const ITRD_JSON *root) -> uint32_t {
        const uint64_t key = pstInfo->ullKeyId;
        // A list without its units object is refused whole: applying it
        // would take every unit's support away.
        const ITRD_JSON *business = iTrd_Json_GetObjectItem(root, "business");
        if (iTrd_Json_ItemType(business) != EN_ITRD_JSON_OBJECT) {
            COS_LOG_ERR(MECF_LOGSTR, "[%llu] Support business Not Object", Mecf_Ull(key));
            return COS_ERR;
        }
        // A fresh generation for each list: units named here are stamped with it, and the flush
        // switches off all others.
        const uint32_t gen = Mecf_NewSupportGen();
        uint32_t hasCharge = 0;
        for (const ITRD_JSON *m = iTrd_Json_GetChild(business); m != nullptr; m = iTrd_Json_GetNext(m)) {
            // A unit that fails is skipped; the rest of the list still applies.
            Mecf_Parse_SupportUnit(m, pstInfo, gen, &hasCharge);
        }
        // Runs even for an empty business object, which switches every unit off.
        Mecf_Flush_SupportUnit(pstInfo, gen);
        {
            MecfLockGuard lock;
            ++pstInfo->uiSupportParseCnt;
        }
        // A list without B_CHARGE takes every package out of use.
        if (hasCharge == 0) Mecf_SupportCharge_NoJsonClean(pstInfo);
        Mecf_CfgChangeFun(key, EN_MECF_CFG_TYPE_SUPPORT);
        return COS_OK;
    });
}

// ---- packages of a support list ----

uint32_t Mecf_Parse_SupportChargeUnit(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo, uint32_t uiGen) {
    if (!Mecf_ParserArgs(hItem, pstInfo)) return COS_ERR_PARAM;
    const uint64_t key = pstInfo->ullKeyId;
    Package pk;
    // An item without package_id is dropped before the mutex is taken.
    if (!ReadPackage(hItem, key, &pk)) return COS_ERR;
    bool tell = false;
    {
        MecfLockGuard lock;
        // Charge changes of the own device are held back while its base
        // information is being replaced.
        const bool mayTell = key == MECF_KEYID_OWNER && pstInfo->uiBaseInfChanged == 0;
        // A known package is restamped and its texts replaced; a notice is due only when its flag
        // changes sign.
        if (stru_MECF_CHARGE *c = FindCharge(pstInfo, pk.id)) {
            c->generation = uiGen;
            PutTexts(c, pk);
            tell = mayTell && NegativeFlag(c->flag) != NegativeFlag(pk.flag);
            c->flag = pk.flag;
            // A flag that is not negative makes the package kept, and the assist file is marked to
            // be written again.
            if (pk.flag >= 0 && c->status != kChargeStatusKept) {
                c->status = kChargeStatusKept;
                ++pstInfo->auiDirty[EN_MECF_FILE_ASSIST];
            }
        } else {
            // A new package starts kept and marks the assist file; it is announced only when its
            // flag is not negative.
            stru_MECF_CHARGE *n = NewCharge(pstInfo, uiGen);
            if (n == nullptr) return COS_ERR;
            n->package_id = pk.id;
            n->flag = pk.flag;
            n->generation = uiGen;
            n->status = kChargeStatusKept;
            PutTexts(n, pk);
            Cos_List_NodeAddTail(&pstInfo->stAssistInf.stChargeList, &n->stNode);
            ++pstInfo->auiDirty[EN_MECF_FILE_ASSIST];
            tell = mayTell && pk.flag >= 0;
        }
    }
    // The notice goes out after the mutex is released, always under the owner key.
    if (tell) Mecf_CfgChargeChange(MECF_KEYID_OWNER, pk.id);
    return COS_OK;
}

uint32_t Mecf_Parse_SupportCharge(const ITRD_JSON *hArray, stru_MECF_KEYID_INF *pstInfo, uint32_t uiGen) {
    if (!Mecf_ParserArgs(hArray, pstInfo)) return COS_ERR_PARAM;
    if (iTrd_Json_ItemType(hArray) != EN_ITRD_JSON_ARRAY) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] B_CHARGE Not Array", Mecf_Ull(pstInfo->ullKeyId));
        return COS_ERR;
    }
    for (const ITRD_JSON *i = iTrd_Json_GetChild(hArray); i != nullptr; i = iTrd_Json_GetNext(i)) {
        // Items that fail are skipped; the flush still judges the whole list.
        Mecf_Parse_SupportChargeUnit(i, pstInfo, uiGen);
    }
    return Mecf_Flush_SupportCharge(pstInfo, uiGen);
}

uint32_t Mecf_Flush_SupportCharge(stru_MECF_KEYID_INF *pstInfo, uint32_t uiGen) {
    COS_CHECK_PTR(COS_LOGSTR, pstInfo);
    uint32_t stopped = 0;
    {
        MecfLockGuard lock;
        Mecf_ListEach<stru_MECF_CHARGE>(&pstInfo->stAssistInf.stChargeList, [&](stru_MECF_CHARGE *c) {
            // Packages of this generation come into use; one in use from an earlier list stops and
            // is counted.
            if (c->generation == uiGen) {
                c->uiInUse = 1;
            } else if (c->uiInUse != 0) {
                c->uiInUse = 0;
                ++stopped;
            }
        });
        // The assist file lists only packages in use.
        if (stopped != 0) ++pstInfo->auiDirty[EN_MECF_FILE_ASSIST];
    }
    // Any stopped package asks for the support list to be fetched again, after the mutex is
    // released.
    if (stopped != 0) {
        COS_LOG_INFO(MECF_LOGSTR, "%llu Support Charge Not Match Need Refresh Support", Mecf_Ull(pstInfo->ullKeyId));
        Mecf_RefreshSupport(pstInfo->ullKeyId);
    }
    return COS_OK;
}

uint32_t Mecf_SupportCharge_NoJsonClean(stru_MECF_KEYID_INF *pstInfo) {
    COS_CHECK_PTR(COS_LOGSTR, pstInfo);
    uint32_t stopped = 0;
    {
        MecfLockGuard lock;
        Mecf_ListEach<stru_MECF_CHARGE>(&pstInfo->stAssistInf.stChargeList, [&](stru_MECF_CHARGE *c) {
            // Every package in use is counted and every package is taken out of use.
            stopped += c->uiInUse != 0 ? 1 : 0;
            c->uiInUse = 0;
        });
        if (stopped != 0) ++pstInfo->auiDirty[EN_MECF_FILE_ASSIST];
    }
    if (stopped != 0) {
        COS_LOG_INFO(MECF_LOGSTR, "%llu Support Charge Have No Json Need Clean May Be Service migration ",
                     Mecf_Ull(pstInfo->ullKeyId));
    }
    return COS_OK;
}

// ---- assist file ----

uint32_t Mecf_Parse_AssistChargeUnit(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo) {
    if (!Mecf_ParserArgs(hItem, pstInfo)) return COS_ERR_PARAM;
    Package pk;
    // Unlike a support list, the assist file carries each package's "status".
    if (!ReadPackage(hItem, pstInfo->ullKeyId, &pk)) return COS_ERR;
    Mecf_Parse_UI(hItem, "status", &pk.status);
    MecfLockGuard lock;
    // A package listed twice is one package: the later object wins.
    stru_MECF_CHARGE *c = FindCharge(pstInfo, pk.id);
    if (c == nullptr) {
        // Generation 0 lets NewCharge evict any package out of use, since no parse of a support
        // list is running.
        c = NewCharge(pstInfo, 0);
        if (c == nullptr) return COS_ERR;
        c->package_id = pk.id;
        Cos_List_NodeAddTail(&pstInfo->stAssistInf.stChargeList, &c->stNode);
    }
    // Packages read from the file are in use until a support list's flush decides otherwise.
    c->uiInUse = 1;
    c->flag = pk.flag;
    c->status = pk.status;
    PutTexts(c, pk);
    return COS_OK;
}

uint32_t Mecf_Parse_AssistChargeInf(const ITRD_JSON *hArray, stru_MECF_KEYID_INF *pstInfo) {
    if (!Mecf_ParserArgs(hArray, pstInfo)) return COS_ERR_PARAM;
    if (iTrd_Json_ItemType(hArray) != EN_ITRD_JSON_ARRAY) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] B_CHARGE Not Array", Mecf_Ull(pstInfo->ullKeyId));
        return COS_ERR;
    }
    for (const ITRD_JSON *i = iTrd_Json_GetChild(hArray); i != nullptr; i = iTrd_Json_GetNext(i)) {
        // Items that fail are skipped; the loop always returns COS_OK once the array is valid.
        Mecf_Parse_AssistChargeUnit(i, pstInfo);
    }
    return COS_OK;
}

uint32_t Mecf_Parse_AssistInf(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    if (!Mecf_ParserArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    if (iTrd_Json_ItemType(hRoot) != EN_ITRD_JSON_OBJECT) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Block %s Not Object", Mecf_Ull(pstInfo->ullKeyId), "assistinf");
        return COS_ERR;
    }
    const ITRD_JSON *list = iTrd_Json_GetObjectItem(hRoot, kCharge);
    // B_CHARGE may be missing; present with the wrong type, the whole block is refused before
    // cfgbready is read.
    if (list != nullptr && iTrd_Json_ItemType(list) != EN_ITRD_JSON_ARRAY) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] B_CHARGE Not Array", Mecf_Ull(pstInfo->ullKeyId));
        return COS_ERR;
    }
    {
        MecfLockGuard lock;
        Mecf_Parse_UI(hRoot, "cfgbready", &pstInfo->stAssistInf.cfgbready);
    }
    // Packages are read only after the cfgbready lock is released; each unit takes the mutex
    // again.
    if (list != nullptr) Mecf_Parse_AssistChargeInf(list, pstInfo);
    return COS_OK;
}

uint32_t Mecf_Parse_AssistInfBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo) {
    return Mecf_ParseBufWith(pucBuf, pstInfo,
                             [&](const ITRD_JSON *root) { return Mecf_Parse_AssistInf(root, pstInfo); });
}

uint32_t Mecf_Build_AssistInf(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    // The parsers change the list on other threads: walk it under the mutex.
    MecfLockGuard lock;
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return 0;
    MecfJson o = MecfJson::Object();
    o.U32("cfgbready", p->stAssistInf.cfgbready);
    MecfJson list = MecfJson::Array();
    bool any = false;
    Mecf_ListEach<stru_MECF_CHARGE>(&p->stAssistInf.stChargeList, [&](stru_MECF_CHARGE *c) {
        // Packages out of use are left out, so the file lists only those in use.
        if (c->uiInUse == 0) return;
        MecfJson pk = MecfJson::Object();
        pk.U32("package_id", c->package_id)
            .Text("expire_date", c->expire_date)
            .Text("mid", c->mid)
            .Text("pay_platform", c->pay_platform)
            .I32("flag", c->flag)
            .U32("status", c->status);
        list.Push(std::move(pk));
        any = true;
    });
    if (any) {
        const std::string arr = list.Print();
        // The whole build fails when the array prints empty or reaches 4096 characters; 4095 still
        // fits.
        if (arr.empty() || arr.size() >= kAssistArrayMax) {
            COS_LOG_ERR(MECF_LOGSTR, "Build Json");
            return 0;
        }
        o.Add(kCharge, std::move(list));
    }
    return Mecf_BuildOut(o.Print(), uiSize, pucBuf);
}

// ---- request member and peer content ----

uint32_t Mecf_Build_BusSupport(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf) {
    // The record hold is taken before the mutex, and the unit list is walked under it.
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    MecfLockGuard lock;
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return 0;
    MecfJson names = MecfJson::Array();
    bool any = false;
    Mecf_ListEach<stru_MECF_SUPPORT>(&p->stSupportList, [&](stru_MECF_SUPPORT *s) {
        // Only units switched on by the last flush are named.
        if (s->ullSupport != 1) return;
        char cut[MECF_TEXT_LEN];
        // Names are cut to MECF_TEXT_LEN - 1 characters.
        Cos_Vsnprintf(cut, sizeof(cut), "%s", s->aucName);
        names.PushText(cut);
        any = true;
    });
    if (!any) {
        COS_LOG_ERR(MECF_LOGSTR, "%llu No Support Inf:%u", Mecf_Ull(ullKeyId), p->stSupportList.uiCount);
        return 0;
    }
    const std::string t = Mecf_JsonMember("business", names);
    // A member text too long for Mecf_PieceFits builds nothing.
    return Mecf_PieceFits(t.size()) ? Mecf_BuildOut(t, uiSize, pucBuf) : 0;
}

// Only the owner key has a support file to send; any other key returns 0.
uint32_t Mecf_Build_PushBusSupport(uint64_t ullKeyId, uint32_t uiSize, char *pucBuf) {
    char dir[MECF_PATH_LEN];
    unsigned char *text = nullptr;
    if (ullKeyId == MECF_KEYID_OWNER && Mecf_GetPath(ullKeyId, EN_MECF_CFG_KIND_ENG, dir) == COS_OK) {
        // The ".db" file is tried first, then ".bak".
        for (const char *ext : {"db", "bak"}) {
            char name[MECF_TEXT_LEN];
            Cos_Vsnprintf(name, sizeof(name), "%s.%s", kSupportFile, ext);
            if (Cos_CfgFileLoadBuf(dir, name, &text) == COS_OK) break;
            // Cleared after a failed load so a partly set pointer is never used.
            text = nullptr;
        }
    }
    if (text == nullptr) {
        COS_LOG_ERR(MECF_LOGSTR, "%llu No Support", Mecf_Ull(ullKeyId));
        return 0;
    }
    // The cipher pads the text with spaces to whole blocks.
    std::string t(reinterpret_cast<char *>(text));
    COS_FREE(text);
    while (!t.empty() && t.back() == ' ') t.pop_back();
    return Mecf_BuildOut(t, uiSize, pucBuf);
}
