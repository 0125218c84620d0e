// What the service allows a key id: support and cloud of its business units,
// the services of its support list, its paid-service packages (B_CHARGE),
// its bind mid against the peers', its authentication state, service type,
// version class and device-information time.
//
// Locking: every read of a support list, a charge list or the key-id list,
// and every copy handed out, is made under the store's mutex: the support
// parser changes these lists on the HTTP client's thread and peers are
// removed meanwhile. The BUS-SUPPORT query a package change asks for is made
// after the mutex is released.
//
// Memory: packages come from COS_MALLOCCLR with their node inside and are
// freed with their record. Mecf_GetBCharge hands out a list head and copies
// from COS_MALLOCCLR, which the caller returns with Mecf_FreeBChargeList.
// Date and bind-mid pointers handed out point into the store's records.
#include <cstring>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "mecf_int.h"

namespace {

// A package of this status keeps it whatever a later set says.
constexpr uint32_t kChargeStatusKept = 2;
// A package change is written sooner (assist dirty +5).
constexpr uint32_t kChargeDirty = 5;

// Widens a key id for the %llu conversions in this file's log lines.
unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// When a business unit has a service on.
bool CloudOn(const stru_MECF_SUPPORT_ITEM &i) { return i.stCloud.uiPresent != 0 && i.stCloud.iFlag >= 0; }
// Cloud view counts as on under the same test as cloud: the unit's item must have it present and
// its flag must be zero or more, so a negative flag turns it off even when present.
bool CloudViewOn(const stru_MECF_SUPPORT_ITEM &i) {
    return i.stCloudView.uiPresent != 0 && i.stCloudView.iFlag >= 0;
}
// Push and email count as on whenever they are present; their flag is not consulted.
bool PushOn(const stru_MECF_SUPPORT_ITEM &i) { return i.stPush.uiPresent != 0; }
bool EmailOn(const stru_MECF_SUPPORT_ITEM &i) { return i.stEmail.uiPresent != 0; }
// Message needs presence and a nonzero flag, so a negative flag counts as on here, unlike cloud
// and cloud view, where only a flag of zero or more does.
bool MessageOn(const stru_MECF_SUPPORT_ITEM &i) { return i.stMessage.uiPresent != 0 && i.stMessage.iFlag != 0; }

// The unit's entry in the key id's support list (mutex held by r).
stru_MECF_SUPPORT *Entry(const MecfRecordLock &r, uint32_t uiModuleId) {
    // Returns the first entry with the module id, or null; if a module id is listed twice, the
    // later entries are never reached. The pointer is valid only while r keeps the mutex.
    return Mecf_ListFind<stru_MECF_SUPPORT>(&r->stSupportList,
                                            [&](stru_MECF_SUPPORT *p) { return p->uiModuleId == uiModuleId; });
}

// fn(entry) of the key id's unit under the mutex; 0 when the store is
// stopped, the record missing or the unit not listed.
template <class T, class Fn>
T WithUnit(uint64_t ullKeyId, uint32_t uiModuleId, Fn fn) {
    // A stopped store gives T{0} before any lock is taken, so callers cannot tell it from a
    // missing record, an unlisted unit or a zero value.
    MECF_CHECK_MGR_RET(T{0});
    MecfRecordLock r(ullKeyId);
    if (!r) return T{0};
    // fn runs while r still holds the mutex; any pointer it hands out, such as an expire date,
    // points into the record and outlives the lock.
    const stru_MECF_SUPPORT *e = Entry(r, uiModuleId);
    return e != nullptr ? fn(*e) : T{0};
}

// 1 when a unit of the key id has the service on; the line names the first
// such unit in list order (0 when none).
uint32_t BusHave(const char *pucFn, uint64_t ullKeyId, bool (*on)(const stru_MECF_SUPPORT_ITEM &),
                 const char *pucService) {
    MECF_CHECK_MGR_RET(0);
    MecfRecordLock r(ullKeyId);
    if (!r) return 0;
    // The walk stops at the first unit whose item passes the predicate, which is the module id the
    // log line names.
    const stru_MECF_SUPPORT *e =
        Mecf_ListFind<stru_MECF_SUPPORT>(&r->stSupportList, [&](stru_MECF_SUPPORT *p) { return on(p->stItem); });
    const uint32_t have = e != nullptr ? 1 : 0;
    Cos_LogPrintf(pucFn, __LINE__, MECF_LOGSTR, EN_COS_LOG_LVL_INFO, "[%llu] Have[%u] %u %s", Ull(ullKeyId), have,
                  e != nullptr ? e->uiModuleId : 0, pucService);
    return have;
}

// With bInUse false, a node of that id matches whether or not it is in use; with true, only an
// in-use node matches.
stru_MECF_CHARGE *FindCharge(stru_MECF_KEYID_INF *p, uint32_t uiPackageId, bool bInUse) {
    return Mecf_ListFind<stru_MECF_CHARGE>(&p->stAssistInf.stChargeList, [&](stru_MECF_CHARGE *c) {
        return c->package_id == uiPackageId && (!bInUse || c->uiInUse != 0);
    });
}

// A null value leaves the field as it was, whereas Mecf_SetBCharge clears the expire date on a
// null or empty one.
void CopyText(char *pucField, const char *pucValue) {
    if (pucValue != nullptr) Mecf_TextCopy(pucField, MECF_TEXT_LEN, pucValue);
}

// Copies field by field, so the output's own list node is left as it is; text fields are copied at
// the output's full size.
void CopyCharge(stru_MECF_CHARGE_INF *pstOut, const stru_MECF_CHARGE &c) {
    pstOut->flag = c.flag;
    pstOut->package_id = c.package_id;
    pstOut->status = c.status;
    memcpy(pstOut->expire_date, c.expire_date, sizeof(pstOut->expire_date));
    memcpy(pstOut->mid, c.mid, sizeof(pstOut->mid));
    memcpy(pstOut->pay_platform, c.pay_platform, sizeof(pstOut->pay_platform));
}

// Each taken node yields the copy it was initialised with; all copies are freed first, then the
// head itself.
void FreeChargeCopies(stru_COS_LIST *pstList) {
    while (void *p = Cos_list_NodeTakeHead(pstList)) COS_FREE(static_cast<stru_MECF_CHARGE_INF *>(p));
    COS_FREE(pstList);
}

// Expects a non-null pointer; it is given the bind-mid arrays of the records.
bool HasText(const char *pucText) { return pucText[0] != '\0'; }

}  // namespace

// ---- support and cloud of a business unit ----

uint64_t Mecf_ModuleIsSupport(uint32_t uiModuleId) {
    // Looks only at the owner's record; 0 means the unit is unlisted or its support mask is zero.
    return WithUnit<uint64_t>(MECF_KEYID_OWNER, uiModuleId, [](const stru_MECF_SUPPORT &e) { return e.ullSupport; });
}

uint32_t Mecf_ModuleIsSupportCloud(uint32_t uiModuleId) {
    return WithUnit<uint32_t>(MECF_KEYID_OWNER, uiModuleId,
                              [](const stru_MECF_SUPPORT &e) { return CloudOn(e.stItem) ? 1u : 0u; });
}

uint32_t Mecf_ModuleSupportCloudInf(uint64_t ullKeyId, uint32_t uiModuleId, int32_t *piFlag,
                                    const char **ppucExpireDate) {
    // The flag is cleared first so an unlisted unit reads as 0, but the expire-date pointer is
    // then left as the caller set it.
    if (piFlag != nullptr) *piFlag = 0;
    return WithUnit<uint32_t>(ullKeyId, uiModuleId, [&](const stru_MECF_SUPPORT &e) {
        const auto &cloud = e.stItem.stCloud;
        if (piFlag != nullptr) *piFlag = cloud.iFlag;
        // The date pointer points into the store's record and is used by the caller after the
        // mutex is released.
        if (ppucExpireDate != nullptr) *ppucExpireDate = cloud.expire_date;
        COS_LOG_INFO(MECF_LOGSTR, "[%llu] Json:%u Flag:%d ExpireDate:%s", Ull(ullKeyId), cloud.uiPresent,
                     cloud.iFlag, cloud.expire_date);
        // Returns 1 only when cloud is on, yet the flag and date are handed out even when it is
        // off.
        return CloudOn(e.stItem) ? 1u : 0u;
    });
}

uint32_t Mecf_ModuleIsSupportCloudView(uint32_t uiModuleId, uint32_t *puiViewDays, uint32_t *puiViewCount) {
    return WithUnit<uint32_t>(MECF_KEYID_OWNER, uiModuleId, [&](const stru_MECF_SUPPORT &e) {
        // Days and count are written only when cloud view is on; otherwise the outputs keep the
        // caller's values.
        if (!CloudViewOn(e.stItem)) return 0u;
        if (puiViewDays != nullptr) *puiViewDays = e.stItem.stCloudView.uiDays;
        if (puiViewCount != nullptr) *puiViewCount = e.stItem.stCloudView.uiCount;
        return 1u;
    });
}

uint32_t Mecf_ModuleSupportCloudViewInf(uint64_t ullKeyId, uint32_t uiModuleId, uint32_t *puiViewDays,
                                        uint32_t *puiViewCount, int32_t *piFlag, const char **ppucExpireDate) {
    // Unlike Mecf_ModuleIsSupportCloudView, all four outputs are written whenever the unit is
    // listed, on or off; only the flag is reset for an unlisted unit.
    if (piFlag != nullptr) *piFlag = 0;
    return WithUnit<uint32_t>(ullKeyId, uiModuleId, [&](const stru_MECF_SUPPORT &e) {
        const auto &view = e.stItem.stCloudView;
        if (puiViewDays != nullptr) *puiViewDays = view.uiDays;
        if (puiViewCount != nullptr) *puiViewCount = view.uiCount;
        if (piFlag != nullptr) *piFlag = view.iFlag;
        if (ppucExpireDate != nullptr) *ppucExpireDate = view.expire_date;
        COS_LOG_INFO(MECF_LOGSTR, "[%llu] Json:%u Flag:%d ExpireDate:%s ViewDays:%u ViewCount:%u", Ull(ullKeyId),
                     view.uiPresent, view.iFlag, view.expire_date, view.uiDays, view.uiCount);
        return CloudViewOn(e.stItem) ? 1u : 0u;
    });
}

// ---- services of a key id ----

uint32_t Mecf_BusBHaveCloud(uint64_t ullKeyId) { return BusHave(__FUNCTION__, ullKeyId, CloudOn, "Cloud"); }
uint32_t Mecf_BusBHaveCloudView(uint64_t ullKeyId) { return BusHave(__FUNCTION__, ullKeyId, CloudViewOn, "Cloud"); }
// Each of these returns 1 when any business unit of the key id passes the matching predicate
// above, and 0 when none does or the store is stopped.
uint32_t Mecf_BusBHavePush(uint64_t ullKeyId) { return BusHave(__FUNCTION__, ullKeyId, PushOn, "Push"); }
uint32_t Mecf_BusBHaveEmail(uint64_t ullKeyId) { return BusHave(__FUNCTION__, ullKeyId, EmailOn, "Email"); }
uint32_t Mecf_BusBHaveMessage(uint64_t ullKeyId) { return BusHave(__FUNCTION__, ullKeyId, MessageOn, "Message"); }

// ---- paid-service packages ----

uint32_t Mecf_SetBCharge(uint64_t ullKeyId, uint32_t uiPackageId, uint32_t uiStatus, int32_t iFlag,
                         const char *pucExpireDate, const char *pucMid, const char *pucPayPlatform) {
    {
        // The inner block scopes the record lock, so it is released before the BUS-SUPPORT query
        // is raised below.
        MecfRecordLock r(ullKeyId);
        if (!r) return COS_ERR_PARAM;
        // Any node of this id is reused whether or not it is in use, so a set never adds a second
        // node for one package.
        stru_MECF_CHARGE *c = FindCharge(r.get(), uiPackageId, false);
        const bool found = c != nullptr;
        if (!found) {
            // The zeroed allocation leaves every text field empty; once linked into the record's
            // charge list, the node is freed with the record.
            c = static_cast<stru_MECF_CHARGE *>(COS_MALLOCCLR(sizeof(stru_MECF_CHARGE)));
            if (c == nullptr) {
                MECF_LOG_INPARAM("(_VOID *)(pstData)");
                // A failed allocation returns COS_ERR_PARAM with nothing added and no query
                // raised.
                return COS_ERR_PARAM;
            }
            c->package_id = uiPackageId;
            c->status = uiStatus;
            Cos_list_NodeInit(&c->stNode, c);
            Cos_List_NodeAddTail(&r->stAssistInf.stChargeList, &c->stNode);
        } else if (c->status != kChargeStatusKept) {
            c->status = uiStatus;
        }
        // Every set marks the package in use, so Mecf_GetChargeById and Mecf_GetBCharge report it.
        c->uiInUse = 1;
        c->flag = iFlag;
        // A null or empty date clears the stored one, but a null mid or platform keeps the old
        // text.
        if (pucExpireDate != nullptr && pucExpireDate[0] != '\0') {
            Mecf_TextCopy(c->expire_date, MECF_TEXT_LEN, pucExpireDate);
        } else {
            c->expire_date[0] = '\0';
        }
        CopyText(c->mid, pucMid);
        CopyText(c->pay_platform, pucPayPlatform);
        // The assist file's dirty count grows by 5 on every set, even when no field changed.
        r->auiDirty[EN_MECF_FILE_ASSIST] += kChargeDirty;
        COS_LOG_INFO(MECF_LOGSTR, found ? "[%llu] [%p] Set Charge [%u] Flag[%d] Date:%s Mid:%s Platform:%s"
                                        : "[%llu] [%p] Add Charge [%u] Flag[%d] Date:%s Mid:%s Platform:%s",
                     Ull(ullKeyId), static_cast<void *>(c), uiPackageId, iFlag, c->expire_date, c->mid,
                     c->pay_platform);
    }
    // Raised with the mutex released, on every successful set, changed or not.
    Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_BUSSUPPORT);
    return COS_OK;
}

uint32_t Mecf_GetChargeById(uint64_t ullKeyId, uint32_t uiPackageId, stru_MECF_CHARGE_INF *pstInfo) {
    COS_CHECK_PTR(COS_LOGSTR, pstInfo);
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    uint32_t count = 0;
    const stru_MECF_CHARGE *hit = nullptr;
    // The whole list is walked to count in-use packages for the log line; the first in-use node
    // with the id is kept, and nodes not in use are neither counted nor found.
    Mecf_ListEach<stru_MECF_CHARGE>(&r->stAssistInf.stChargeList, [&](stru_MECF_CHARGE *c) {
        if (c->uiInUse == 0) return;
        ++count;
        if (hit == nullptr && c->package_id == uiPackageId) hit = c;
    });
    // The zeroed package gives the log line empty fields and zero numbers when nothing is found.
    static constexpr stru_MECF_CHARGE kNone{};
    const stru_MECF_CHARGE &c = hit != nullptr ? *hit : kNone;
    COS_LOG_INFO(MECF_LOGSTR,
                 "[%llu] [%p] Get %u Charge Count:[%u] Find[%u] Id:%u Date:%s Mid:%s PlatForm:%s Flag:%u Status:%u",
                 Ull(ullKeyId), static_cast<void *>(r.get()), uiPackageId, count, hit != nullptr ? 1u : 0u,
                 c.package_id, c.expire_date, c.mid, c.pay_platform, static_cast<uint32_t>(c.flag), c.status);
    if (hit == nullptr) return MECF_ERR_NO_CHARGE;
    // Only the fields CopyCharge copies reach pstInfo; a miss leaves it untouched.
    CopyCharge(pstInfo, *hit);
    return COS_OK;
}

stru_COS_LIST *Mecf_GetBCharge(uint64_t ullKeyId) {
    MecfRecordLock r(ullKeyId);
    if (!r) return nullptr;
    // The head is allocated only with the first copy, so no in-use package also gives null, just
    // as a failure does.
    stru_COS_LIST *pOutList = nullptr;
    bool failed = false;
    Mecf_ListEach<stru_MECF_CHARGE>(&r->stAssistInf.stChargeList, [&](stru_MECF_CHARGE *c) {
        // After a failure the remaining nodes are skipped, though the walk itself goes on to the
        // end.
        if (failed || c->uiInUse == 0) return;
        auto *copy = static_cast<stru_MECF_CHARGE_INF *>(COS_MALLOCCLR(sizeof(stru_MECF_CHARGE_INF)));
        if (copy == nullptr) {
            COS_LOG_ERR(MECF_LOGSTR, "[%llu] Get Charge No Mem", Ull(ullKeyId));
            failed = true;
            return;
        }
        if (pOutList == nullptr) {
            pOutList = static_cast<stru_COS_LIST *>(COS_MALLOCCLR(sizeof(stru_COS_LIST)));
            if (pOutList == nullptr) {
                MECF_LOG_INPARAM("(_VOID *)(pOutList)");
                COS_FREE(copy);
                failed = true;
                return;
            }
        }
        CopyCharge(copy, *c);
        Cos_list_NodeInit(&copy->stNode, copy);
        Cos_List_NodeAddTail(pOutList, &copy->stNode);
        COS_LOG_INFO(MECF_LOGSTR, "[%llu] [%u] Flag:%d Status:%u Id:%u Date:%s Mid:%s PlatForm:%s", Ull(ullKeyId),
                     pOutList->uiCount, copy->flag, copy->status, copy->package_id, copy->expire_date, copy->mid,
                     copy->pay_platform);
    });
    // On failure the copies made so far and the head are freed, so the caller receives nothing to
    // free.
    if (failed) {
        if (pOutList != nullptr) FreeChargeCopies(pOutList);
        return nullptr;
    }
    if (pOutList != nullptr) {
        COS_LOG_INFO(MECF_LOGSTR, "[%llu] Get Charge [%p] Count:[%u]", Ull(ullKeyId), static_cast<void *>(pOutList),
                     pOutList->uiCount);
    }
    return pOutList;
}

// Meant for lists from Mecf_GetBCharge: it frees every copy and then the head, so the list must
// not be used afterwards.
uint32_t Mecf_FreeBChargeList(stru_COS_LIST *pstList) {
    COS_CHECK_PTR(COS_LOGSTR, pstList);
    COS_LOG_INFO(MECF_LOGSTR, "Free Charge List[%p]", static_cast<void *>(pstList));
    FreeChargeCopies(pstList);
    return COS_OK;
}

// ---- status of a key id ----

uint32_t Mecf_SetAuthStatus(uint64_t ullKeyId, uint32_t uiStatus, uint32_t uiAuthTime) {
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    // A record with uiUnvouched set may only be set to status 0; any other status returns COS_ERR
    // and leaves status and time as they were.
    if (r->uiUnvouched != 0 && uiStatus != 0) {
        COS_LOG_WARN(MECF_LOGSTR, "Auth Status Of Unvouched Peer %llu Not Set", static_cast<unsigned long long>(ullKeyId));
        return COS_ERR;
    }
    auto &c = r->stCertificate;
    // Status and time are written, and the change logged, only when one of them differs; no dirty
    // count or announcement follows either way.
    if (c.auth_status != uiStatus || c.auth_time != uiAuthTime) {
        COS_LOG_INFO(MECF_LOGSTR, "Auth Status Change From %u To %u,Time[%u-%u]", c.auth_status, uiStatus,
                     c.auth_time, uiAuthTime);
        c.auth_status = uiStatus;
        c.auth_time = uiAuthTime;
    }
    return COS_OK;
}

uint32_t Mecf_GetAuthStatus(uint64_t ullKeyId, uint32_t *penStatus, uint32_t *puiAuthTime) {
    COS_CHECK_PTR(COS_LOGSTR, penStatus);
    COS_CHECK_PTR(COS_LOGSTR, puiAuthTime);
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    *penStatus = r->stCertificate.auth_status;
    *puiAuthTime = r->stCertificate.auth_time;
    return COS_OK;
}

uint32_t Mecf_GetServiceType(uint32_t *penType) {
    // Checks only that the store is started; the owner's type is read without a record lock.
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    COS_CHECK_PTR(COS_LOGSTR, penType);
    *penType = Mecf_OwnServiceType();
    return COS_OK;
}

uint32_t Mecf_GetServiceTypeByKey(uint64_t ullKeyId, uint32_t *penType) {
    COS_CHECK_PTR(COS_LOGSTR, penType);
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    *penType = r->stCertificate.service;
    return COS_OK;
}

uint32_t Mecf_GetSdkVersion(uint64_t ullKeyId, uint32_t *penVersion) {
    COS_CHECK_PTR(COS_LOGSTR, penVersion);
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    *penVersion = r->stCertificate.version_class;
    return COS_OK;
}

uint32_t Mecf_GetDeviceInfoTs(uint32_t *puiTs) {
    COS_CHECK_PTR(COS_LOGSTR, puiTs);
    MecfRecordLock r(MECF_KEYID_OWNER);
    if (!r) return COS_ERR_PARAM;
    *puiTs = r->stTsInf.m_dev;
    return COS_OK;
}

// ---- binding ----

uint32_t Mecf_CheckBind(uint64_t *pbBind, uint32_t *puiCount) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    COS_CHECK_PTR(COS_LOGSTR, puiCount);
    COS_CHECK_PTR(COS_LOGSTR, pbBind);
    uint32_t type = 0;
    // A failing Mecf_GetServiceType makes the whole check return COS_ERR with neither output
    // written.
    if (const uint32_t rc = Mecf_GetServiceType(&type); rc != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_GetServiceType", rc);
        return COS_ERR;
    }
    uint64_t bound = 0;
    uint32_t count = 0;
    {
        // One store-wide lock covers both the owner's bind mid and the key-id walk, so the list
        // cannot change under it.
        MecfLockGuard lock;
        bound = HasText(g_stMecfMgr.stOwnerInf.stDevInf.bind_mid) ? 1 : 0;
        const char *first = nullptr;
        // count is 0 when no record has a bind mid, 1 when all non-empty bind mids match, and 2 at
        // the first that differs; for example A, empty, A, B gives 2, ending at B.
        Mecf_ListFind<stru_MECF_KEYID_INF>(&g_stMecfMgr.stKeyIdList, [&](stru_MECF_KEYID_INF *p) {
            const char *mid = p->stDevInf.bind_mid;
            if (!HasText(mid)) return false;
            if (first == nullptr) {
                first = mid;
                count = 1;
                COS_LOG_INFO(MECF_LOGSTR, "Check 1st Bind:%llu [%s]", Ull(p->ullKeyId), mid);
                return false;
            }
            if (strcmp(first, mid) == 0) return false;
            count = 2;
            COS_LOG_INFO(MECF_LOGSTR, "Check 2th Bind:%llu [%s]", Ull(p->ullKeyId), mid);
            return true;  // two different accounts: the walk ends
        });
    }
    *pbBind = bound;
    *puiCount = count;
    COS_LOG_INFO(MECF_LOGSTR, "Bind:%u Count:%u", static_cast<uint32_t>(bound), count);
    return COS_OK;
}

uint32_t Mecf_GetDeviceBBind(uint64_t ullKeyId, uint64_t *pbBind, uint64_t *pbSelf, const char **ppucBindMid) {
    COS_CHECK_PTR(COS_LOGSTR, pbBind);
    COS_CHECK_PTR(COS_LOGSTR, pbSelf);
    COS_CHECK_PTR(COS_LOGSTR, ppucBindMid);
    // The started check is made before, and apart from, the record lock.
    if (!Mecf_IsStarted()) {
        MECF_LOG_INPARAM("(_VOID *)(pstOwnerInf)");
        return COS_ERR_PARAM;
    }
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    const char *mid = r->stDevInf.bind_mid;
    const char *own = g_stMecfMgr.stOwnerInf.stDevInf.bind_mid;
    COS_LOG_INFO(MECF_LOGSTR, "%llu Mid:%s  Owner:%s", Ull(ullKeyId), mid, own);
    *ppucBindMid = mid;
    *pbBind = HasText(mid) ? 1 : 0;
    *pbSelf = *pbBind != 0 && strcmp(mid, own) == 0 ? 1 : 0;
    return COS_OK;
}

uint32_t Mecf_SetGetMsgServAddr() { return Mecf_Ext_SetGetMsgServAddr(); }

// ---- stand-in for the support-list parsers ----

uint32_t Mecf_SupportItemPut(uint64_t ullKeyId, uint32_t uiModuleId, const stru_MECF_SUPPORT_ITEM &stItem) {
    // Replaces the item of a unit already in the key id's list; an unlisted unit is not added, and
    // COS_ERR_PARAM is returned.
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    stru_MECF_SUPPORT *e = Entry(r, uiModuleId);
    if (e == nullptr) return COS_ERR_PARAM;
    e->stItem = stItem;
    return COS_OK;
}
