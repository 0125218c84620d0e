// Typed accessors of the ability block: cameras (count, per camera stream
// count, definition, name and five modes), microphone count, storage record
// mode and WLAN mode. Same family rules and locking as the certificate
// accessors (mecf_param.cpp): the store's mutex around each lookup, compare,
// copy and raise; announcements after it is released.
#include <algorithm>
#include <cstring>

#include "cos_log.h"
#include "mecf_int.h"

namespace {

// The storage record mode of a device that keeps no local recordings.
constexpr uint32_t kStorageNone = 1;

using S = MecfScope;
// Own-only ability setters announce for -1; keyed ones raise the camera
// sign only in the own record.
constexpr stru_MECF_RULE kCamRule{EN_MECF_FILE_ABILITY, 1, MecfSign::Cam, S::Own, S::Own, EN_MECF_CFG_TYPE_CAMINFO,
                                  0, S::None, 0};
constexpr stru_MECF_RULE kCamNameRule{EN_MECF_FILE_ABILITY, 1, MecfSign::Cam, S::Own, S::Any,
                                      EN_MECF_CFG_TYPE_CAMINFO, 0, S::None, 0};
constexpr stru_MECF_RULE kCam200Rule{EN_MECF_FILE_ABILITY, 1, MecfSign::Cam, S::Own, S::None, 0, 0, S::None, 0};
constexpr stru_MECF_RULE kMicRule{EN_MECF_FILE_ABILITY, 1, MecfSign::Mic, S::Own, S::Own, EN_MECF_CFG_TYPE_MICINFO,
                                  0, S::None, 0};
constexpr stru_MECF_RULE kStorageRule{EN_MECF_FILE_ABILITY, 1, MecfSign::Storage, S::Own, S::Own,
                                      EN_MECF_CFG_TYPE_STORAGE, 0, S::None, 0};
constexpr stru_MECF_RULE kWlanRule{EN_MECF_FILE_ABILITY, 1, MecfSign::Wlan, S::Own, S::Own, EN_MECF_CFG_TYPE_WLAN, 0,
                                   S::None, 0};

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

stru_MECF_CAM_INF &Cam(stru_MECF_KEYID_INF *p, uint32_t i) { return p->stAbility.astCam[i]; }

// A camera position outside the fixed table: ERR "CFG_OP Cam Index:%u "
// (setters, with a trailing blank) or "CFG_OP Cam Index:%u" (getters).
bool CamIndexBad(uint32_t uiIndex, bool setter) {
    // A position is valid only below MECF_CAM_MAX, so MECF_CAM_MAX itself is rejected; the count
    // setters instead accept a count equal to their maximum.
    if (uiIndex < MECF_CAM_MAX) return false;
    if (setter) {
        COS_LOG_ERR(MECF_LOGSTR, "CFG_OP Cam Index:%u ", uiIndex);
    } else {
        COS_LOG_ERR(MECF_LOGSTR, "CFG_OP Cam Index:%u", uiIndex);
    }
    return true;
}

// One mode of one camera of the own record.
uint32_t SetCamMode(const char *pucFn, uint32_t uiIndex, uint32_t stru_MECF_CAM_INF::*field, uint32_t uiMode,
                    const stru_MECF_NUM_TEXT &stText) {
    // The index is checked before Mecf_ParamSetNum is called, so a bad position returns
    // COS_ERR_PARAM without reaching the record. The pointer-to-member lets this one helper serve
    // the definition and each of the single modes; the target is always the own record, and
    // uiIndex is passed on for the index-style log text.
    if (CamIndexBad(uiIndex, true)) return COS_ERR_PARAM;
    return Mecf_ParamSetNum(
        pucFn, MECF_KEYID_OWNER, uiIndex,
        [&](stru_MECF_KEYID_INF *p) -> uint32_t & { return Cam(p, uiIndex).*field; }, uiMode, kCamRule, stText);
}

// Shared by the keyed and 200 name setters; they differ only in the rule passed in, which decides
// what is raised after a change.
uint32_t SetCamName(const char *pucFn, uint64_t ullKeyId, uint32_t uiIndex, const char *pucCamName,
                    const stru_MECF_RULE &stRule) {
    // Declared outside the locked block so that a.Run() happens after MecfRecordLock is destroyed,
    // with the mutex already released.
    stru_MECF_ANNOUNCE a;
    {
        MecfRecordLock r(ullKeyId);
        // An unknown key id ends here with COS_ERR_PARAM, before the name pointer is checked.
        if (!r) return COS_ERR_PARAM;
        COS_CHECK_PTR(COS_LOGSTR, pucCamName);
        const uint32_t count = r->stAbility.cam_count;
        // The position must be below both the stored camera count and the table size; for example,
        // with cam_count 2, index 2 is refused with a warning and COS_ERR, not COS_ERR_PARAM.
        if (uiIndex >= count || uiIndex >= MECF_CAM_MAX) {
            Cos_LogPrintf(pucFn, __LINE__, MECF_LOGSTR, EN_COS_LOG_LVL_WARN,
                          "CFG_OP [%llu] Set Cam[%u] Name:%s. But Cam Count is %u ", Ull(ullKeyId), uiIndex,
                          pucCamName, count);
            return COS_ERR;
        }
        char *name = Cam(r.get(), uiIndex).name;
        // An identical name returns COS_OK without raising, so nothing is announced.
        if (Mecf_TextSame(name, MECF_TEXT_LEN, pucCamName)) {
            Cos_LogPrintf(pucFn, __LINE__, MECF_LOGSTR, EN_COS_LOG_LVL_INFO,
                          "CFG_OP [%llu] Set The Same Cam[%u] Name:%s. ", Ull(ullKeyId), uiIndex, pucCamName);
            return COS_OK;
        }
        // Logged before the copy, because the copy overwrites the old name shown here.
        Cos_LogPrintf(pucFn, __LINE__, MECF_LOGSTR, EN_COS_LOG_LVL_INFO,
                      "CFG_OP [%llu] Cam[%u] Name Change From %s To %s", Ull(ullKeyId), uiIndex, name, pucCamName);
        Mecf_TextCopy(name, MECF_TEXT_LEN, pucCamName);
        // Only a real change raises; the returned announcement is run once the lock scope ends.
        a = Mecf_ParamRaise(r.get(), stRule);
    }
    a.Run();
    return COS_OK;
}

// Position 0 is passed because the count is a record-wide field, not a per-camera one.
uint32_t SetCamCount(const char *pucFn, uint64_t ullKeyId, uint32_t uiCount, const stru_MECF_RULE &stRule) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP Cam Count Change From %u To %u",
                                              "CFG_OP Set The Same Cam Count:%u ", MecfLogArgs::Plain};
    // A count equal to MECF_CAM_MAX is accepted; only larger counts are refused.
    if (uiCount > MECF_CAM_MAX) {
        COS_LOG_ERR(MECF_LOGSTR, "CFG_OP Cam Count:%u ", uiCount);
        return COS_ERR_PARAM;
    }
    return Mecf_ParamSetNum(
        pucFn, ullKeyId, 0, [](stru_MECF_KEYID_INF *p) -> uint32_t & { return p->stAbility.cam_count; }, uiCount,
        stRule, kText);
}

uint32_t SetStreamCount(const char *pucFn, uint64_t ullKeyId, uint32_t uiIndex, uint32_t uiCount,
                        const stru_MECF_RULE &stRule) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP Cam[%u] Stream Count Change From %u To %u",
                                              "CFG_OP Set The Same Cam[%u] Stream Count:%u ", MecfLogArgs::Index};
    // Both bounds are checked before any lookup and are reported in one log. The index is not
    // compared with the stored camera count, unlike in the name setter.
    if (uiIndex >= MECF_CAM_MAX || uiCount > MECF_STREAM_MAX) {
        COS_LOG_ERR(MECF_LOGSTR, "CFG_OP Cam Index:%u StreamCount:%u", uiIndex, uiCount);
        return COS_ERR_PARAM;
    }
    return Mecf_ParamSetNum(
        pucFn, ullKeyId, uiIndex,
        [&](stru_MECF_KEYID_INF *p) -> uint32_t & { return Cam(p, uiIndex).stream_count; }, uiCount, stRule, kText);
}

// Reads one u32 through an out pointer: record, pointer, then camera index.
template <class Pick>
uint32_t GetCamNum(uint64_t ullKeyId, uint32_t uiIndex, uint32_t *puiOut, const char *pucExpr, Pick pick) {
    // The camera check runs through the lambda, so getters log the variant of the message without
    // the trailing blank.
    return Mecf_ParamGetNum(ullKeyId, puiOut, pucExpr, pick, [&] { return CamIndexBad(uiIndex, false); });
}

}  // namespace

// Own-record form: it uses kCamRule, whose camera config type the 200 rule leaves at 0.
uint32_t Mecf_ParamSet_CamCount(uint32_t uiCount) {
    return SetCamCount(__FUNCTION__, MECF_KEYID_OWNER, uiCount, kCamRule);
}

uint32_t Mecf_ParamSet200_CamCount(uint64_t ullKeyId, uint32_t uiCount) {
    return SetCamCount(__FUNCTION__, ullKeyId, uiCount, kCam200Rule);
}

// The stored count is clamped on read: if MECF_CAM_MAX were 4 and the record held 6, the caller
// would get 4.
uint32_t Mecf_ParamGet_CamCount(uint64_t ullKeyId, uint32_t *puiCount) {
    return GetCamNum(ullKeyId, 0, puiCount, "(_VOID *)(puiCount)",
                     [](stru_MECF_KEYID_INF *p) { return std::min(p->stAbility.cam_count, MECF_CAM_MAX); });
}

uint32_t Mecf_ParamSet_CamName(uint64_t ullKeyId, uint32_t uiIndex, const char *pucCamName) {
    return SetCamName(__FUNCTION__, ullKeyId, uiIndex, pucCamName, kCamNameRule);
}

uint32_t Mecf_ParamSet200_CamName(uint64_t ullKeyId, uint32_t uiIndex, const char *pucCamName) {
    return SetCamName(__FUNCTION__, ullKeyId, uiIndex, pucCamName, kCam200Rule);
}

// Returns nullptr for an unknown key or a position at or beyond the stored count. Otherwise it
// returns a pointer to the name inside the record itself.
const char *Mecf_ParamGet_CamName(uint64_t ullKeyId, uint32_t uiIndex) {
    MecfRecordLock r(ullKeyId);
    if (!r) return nullptr;
    const uint32_t count = r->stAbility.cam_count;
    // The same two bounds as SetCamName, so any position that can be named can also be read.
    if (uiIndex >= count || uiIndex >= MECF_CAM_MAX) {
        COS_LOG_WARN(MECF_LOGSTR, "CFG_OP [%llu] Get Cam[%u] Name But Cam Count is %u ", Ull(ullKeyId), uiIndex,
                     count);
        return nullptr;
    }
    const char *name = Cam(r.get(), uiIndex).name;
    COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Get Cam[%u] Name:%s ", Ull(ullKeyId), uiIndex, name);
    return name;
}

// Uses kCamRule on the own record, the same rule as the own camera count.
uint32_t Mecf_ParamSet_CamStreamCount(uint32_t uiIndex, uint32_t uiCount) {
    return SetStreamCount(__FUNCTION__, MECF_KEYID_OWNER, uiIndex, uiCount, kCamRule);
}

uint32_t Mecf_ParamSet200_CamStreamCount(uint64_t ullKeyId, uint32_t uiIndex, uint32_t uiCount) {
    return SetStreamCount(__FUNCTION__, ullKeyId, uiIndex, uiCount, kCam200Rule);
}

uint32_t Mecf_ParamGet_CamStreamCount(uint64_t ullKeyId, uint32_t uiIndex, uint32_t *puiCount) {
    return GetCamNum(ullKeyId, uiIndex, puiCount, "(_VOID *)(puiCount)",
                     [&](stru_MECF_KEYID_INF *p) { return Cam(p, uiIndex).stream_count; });
}

uint32_t Mecf_ParamSet_CamDefinition(uint32_t uiIndex, uint32_t uiDefinition) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP Cam[%u] Definition Change From %u To %u",
                                              "CFG_OP Set The Same Cam[%u] Definition:%u ", MecfLogArgs::Index};
    return SetCamMode(__FUNCTION__, uiIndex, &stru_MECF_CAM_INF::definition, uiDefinition, kText);
}

// The value is logged only when rc is COS_OK, because on failure *puiDefinition may not have been
// written.
uint32_t Mecf_ParamGet_CamDefinition(uint64_t ullKeyId, uint32_t uiIndex, uint32_t *puiDefinition) {
    const uint32_t rc = GetCamNum(ullKeyId, uiIndex, puiDefinition, "(_VOID *)(puiDefinition)",
                                  [&](stru_MECF_KEYID_INF *p) { return Cam(p, uiIndex).definition; });
    if (rc == COS_OK) {
        COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Get Cam %u Definition:%u ", Ull(ullKeyId), uiIndex, *puiDefinition);
    }
    return rc;
}

// All five modes are compared and written under a single lock with one raise. If any one of them
// differs, all five are stored, and one announcement follows instead of five.
uint32_t Mecf_ParamSet_CamProperty(uint32_t uiIndex, uint32_t uiPtzMove, uint32_t uiTorch, uint32_t uiRotate,
                                   uint32_t uiStreamType, uint32_t uiYUV420Mode) {
    // The index is checked before locking, so a bad position never takes the mutex.
    if (CamIndexBad(uiIndex, true)) return COS_ERR_PARAM;
    stru_MECF_ANNOUNCE a;
    {
        MecfRecordLock r(MECF_KEYID_OWNER);
        if (!r) return COS_ERR_PARAM;
        stru_MECF_CAM_INF &c = Cam(r.get(), uiIndex);
        // Only when every field matches is the call a no-op; for example, a change of torch mode
        // alone still rewrites all five.
        if (c.ptzmove_mode == uiPtzMove && c.torch_mode == uiTorch && c.rotate_mode == uiRotate &&
            c.stream_type == uiStreamType && c.yuv_mode == uiYUV420Mode) {
            COS_LOG_INFO(MECF_LOGSTR, "CFG_OP Set The Same Cam[%u] PTZMOVE:%u TORCH:%u ROTATE:%u STREAM:%u YUV:%u",
                         uiIndex, uiPtzMove, uiTorch, uiRotate, uiStreamType, uiYUV420Mode);
            return COS_OK;
        }
        COS_LOG_INFO(MECF_LOGSTR,
                     "CFG_OP Cam[%u] PTZMOVE:[%u->%u] TORCH:[%u->%u] ROTATE:[%u->%u] STREAM:[%u->%u] YUV:[%u->%u]",
                     uiIndex, c.ptzmove_mode, uiPtzMove, c.torch_mode, uiTorch, c.rotate_mode, uiRotate,
                     c.stream_type, uiStreamType, c.yuv_mode, uiYUV420Mode);
        c.ptzmove_mode = uiPtzMove;
        c.torch_mode = uiTorch;
        c.rotate_mode = uiRotate;
        c.stream_type = uiStreamType;
        c.yuv_mode = uiYUV420Mode;
        // kCamRule again, so this raises just as the single-mode setters do.
        a = Mecf_ParamRaise(r.get(), kCamRule);
    }
    // Runs after the lock scope has closed, following the same pattern as SetCamName.
    a.Run();
    return COS_OK;
}

uint32_t Mecf_ParamSet_CamPtzMove(uint32_t uiIndex, uint32_t uiMode) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP Cam[%u] PTZMOVE:[%u->%u]", "CFG_OP Set The Same Cam[%u] PTZMOVE:%u",
                                              MecfLogArgs::Index};
    return SetCamMode(__FUNCTION__, uiIndex, &stru_MECF_CAM_INF::ptzmove_mode, uiMode, kText);
}

uint32_t Mecf_ParamSet_CamTorchMode(uint32_t uiIndex, uint32_t uiMode) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP Cam[%u] TORCH:[%u->%u]", "CFG_OP Set The Same Cam[%u] TORCH:%u",
                                              MecfLogArgs::Index};
    return SetCamMode(__FUNCTION__, uiIndex, &stru_MECF_CAM_INF::torch_mode, uiMode, kText);
}

uint32_t Mecf_ParamSet_CamRotateMode(uint32_t uiIndex, uint32_t uiMode) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP Cam[%u] ROTATE:[%u->%u]", "CFG_OP Set The Same Cam[%u] ROTATE:%u",
                                              MecfLogArgs::Index};
    return SetCamMode(__FUNCTION__, uiIndex, &stru_MECF_CAM_INF::rotate_mode, uiMode, kText);
}

uint32_t Mecf_ParamSet_CamStreamType(uint32_t uiIndex, uint32_t uiType) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP Cam[%u] STREAM:[%u->%u]", "CFG_OP Set The Same Cam[%u] STREAM:%u",
                                              MecfLogArgs::Index};
    return SetCamMode(__FUNCTION__, uiIndex, &stru_MECF_CAM_INF::stream_type, uiType, kText);
}

uint32_t Mecf_ParamSet_CamYUV420Mode(uint32_t uiIndex, uint32_t uiMode) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP Cam[%u] YUV:[%u->%u]", "CFG_OP Set The Same Cam[%u] YUV:%u",
                                              MecfLogArgs::Index};
    return SetCamMode(__FUNCTION__, uiIndex, &stru_MECF_CAM_INF::yuv_mode, uiMode, kText);
}

// Reads the five modes of any record. The position is bounded only by MECF_CAM_MAX, not by the
// stored camera count.
uint32_t Mecf_ParamGet_CamProperty(uint64_t ullKeyId, uint32_t uiIndex, uint32_t *puiPtzMove, uint32_t *puiTotch,
                                   uint32_t *puiRotate, uint32_t *puiStreamType, uint32_t *puiYUV420Mode) {
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    // The output pointers are checked after the record lock is taken, and an unknown key is
    // reported before any null pointer.
    COS_CHECK_PTR(COS_LOGSTR, puiPtzMove);
    COS_CHECK_PTR(COS_LOGSTR, puiTotch);
    COS_CHECK_PTR(COS_LOGSTR, puiRotate);
    COS_CHECK_PTR(COS_LOGSTR, puiStreamType);
    COS_CHECK_PTR(COS_LOGSTR, puiYUV420Mode);
    // The index check follows the pointer checks, so null outputs are reported first even when the
    // position is also bad.
    if (CamIndexBad(uiIndex, false)) return COS_ERR_PARAM;
    const stru_MECF_CAM_INF &c = Cam(r.get(), uiIndex);
    *puiPtzMove = c.ptzmove_mode;
    *puiTotch = c.torch_mode;
    *puiRotate = c.rotate_mode;
    *puiStreamType = c.stream_type;
    *puiYUV420Mode = c.yuv_mode;
    // Only the first three modes appear in this log line.
    COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Get Cam %u PTZMOVE:%u TORCH:%u ROTATE:%u ", Ull(ullKeyId), uiIndex,
                 c.ptzmove_mode, c.torch_mode, c.rotate_mode);
    return COS_OK;
}

uint32_t Mecf_ParamSet_MicCount(uint32_t uiCount) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP Mic Count Change From %u To %u",
                                              "CFG_OP Set The Same Mic Count:%u ", MecfLogArgs::Plain};
    // Up to MECF_MIC_MAX microphones, inclusive, are accepted.
    if (uiCount > MECF_MIC_MAX) {
        COS_LOG_ERR(MECF_LOGSTR, "CFG_OP Mic Count:%u ", uiCount);
        return COS_ERR_PARAM;
    }
    return Mecf_ParamSetNum(
        __FUNCTION__, MECF_KEYID_OWNER, 0, [](stru_MECF_KEYID_INF *p) -> uint32_t & { return p->stAbility.mic_count; },
        uiCount, kMicRule, kText);
}

uint32_t Mecf_ParamGet_MicCount(uint64_t ullKeyId, uint32_t *puiCount) {
    // Reuses the camera reader with index 0; the microphone count is a record-wide field.
    const uint32_t rc = GetCamNum(ullKeyId, 0, puiCount, "(_VOID *)(puiCount)",
                                  [](stru_MECF_KEYID_INF *p) { return p->stAbility.mic_count; });
    if (rc == COS_OK) COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Get Mic Count:%u ", Ull(ullKeyId), *puiCount);
    return rc;
}

// The mode is stored without a range check, so any value is accepted and compared with the old
// one.
uint32_t Mecf_ParamSet_StorageMode(uint32_t uiMode) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP Storage Mode Change From %u To %u",
                                              "CFG_OP Set The Same Storage Mode:%u ", MecfLogArgs::Plain};
    return Mecf_ParamSetNum(
        __FUNCTION__, MECF_KEYID_OWNER, 0,
        [](stru_MECF_KEYID_INF *p) -> uint32_t & { return p->stAbility.storage_mode; }, uiMode, kStorageRule, kText);
}

// This getter does no logging of its own, unlike the microphone and WLAN getters.
uint32_t Mecf_ParamGet_StorageMode(uint64_t ullKeyId, uint32_t *puiMode) {
    return GetCamNum(ullKeyId, 0, puiMode, "(_VOID *)(puiMode)",
                     [](stru_MECF_KEYID_INF *p) { return p->stAbility.storage_mode; });
}

// Returns 1 when the own record keeps local recordings and 0 otherwise; for example, mode 0 gives
// 1 and mode kStorageNone gives 0.
uint32_t Mecf_ParamBStorage() {
    MecfRecordLock r(MECF_KEYID_OWNER);
    // With no own record, the answer is 0, the same as a device with no storage.
    if (!r) return 0;
    return r->stAbility.storage_mode != kStorageNone ? 1 : 0;
}

// Stored in the wlan_type field and raised with kWlanRule; no range check is made.
uint32_t Mecf_ParamSet_WLANMode(uint32_t uiMode) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP WLAN Mode Change From %u To %u",
                                              "CFG_OP Set The Same WLAN Mode:%u ", MecfLogArgs::Plain};
    return Mecf_ParamSetNum(
        __FUNCTION__, MECF_KEYID_OWNER, 0, [](stru_MECF_KEYID_INF *p) -> uint32_t & { return p->stAbility.wlan_type; },
        uiMode, kWlanRule, kText);
}

// Logged only on success, since the output may be unset after a failure.
uint32_t Mecf_ParamGet_WLANMode(uint64_t ullKeyId, uint32_t *puiMode) {
    const uint32_t rc = GetCamNum(ullKeyId, 0, puiMode, "(_VOID *)(puiMode)",
                                  [](stru_MECF_KEYID_INF *p) { return p->stAbility.wlan_type; });
    if (rc == COS_OK) COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Get Wlan Mode:%u ", Ull(ullKeyId), *puiMode);
    return rc;
}
