// Paths of the recording tree (root, camera, day) and the local dates that
// name the days. The path builders create what is missing, an index entry
// first and then the directory (owner-only), so the load never meets a
// listed directory whose parent index lacks it. No state, no locks; only
// the manager thread and the load call the creating forms.
#include <cstdio>

#include "cos_thread.h"
#include "merd_cfg_int.h"

namespace {

bool DayName(const stru_COS_SYSTIME &st, char *out) {
    return snprintf(out, 9, "%04u%02u%02u", st.usYear % 10000u, st.usMonth % 100u, st.usDay % 100u) == 8;
}

uint32_t MakeDir(const char *path) {
    uint32_t ret = Cos_DirMake(path, MERD_DIR_PERM);
    if (ret != COS_OK) COS_LOG_CALLERR(MERD_LOGSTR, "Cos_DirMake", ret);
    return ret;
}

}  // namespace

uint32_t Merd_GetRootPath(char *pucOut) {
    COS_CHECK_PTR(COS_LOGSTR, pucOut);
    const char *base = Merd_GetBasePath();
    if (base[0] == '\0' || !Cos_DirIsExist(base)) {
        COS_LOG_ERR(MERD_LOGSTR, "Path:%s Not Exist ", base);
        return COS_ERR;
    }
    if (!Merd_PathFormat(pucOut, "%s/record", base)) return COS_ERR;
    return MakeDir(pucOut);
}

uint32_t Merd_GetRootCheckPath(char *pucOut) {
    COS_CHECK_PTR(COS_LOGSTR, pucOut);
    const char *base = Merd_GetBasePath();
    if (base[0] == '\0' || !Cos_DirIsExist(base) || !Merd_PathFormat(pucOut, "%s/record", base) ||
        !Cos_DirIsExist(pucOut))
        return COS_ERR;
    return COS_OK;
}

uint32_t Merd_GetChannelPath(uint32_t uiCamId, char *pucOut) {
    COS_CHECK_PTR(COS_LOGSTR, pucOut);
    char root[MERD_PATH_LEN];
    if (uiCamId >= MERD_CAM_MAX || Merd_GetRootPath(root) != COS_OK ||
        !Merd_PathFormat(pucOut, "%s/%u", root, uiCamId))
        return COS_ERR;
    if (Cos_DirIsExist(pucOut)) return COS_OK;
    stru_MERD_ROOT_ENTRY e{uiCamId, MERD_CFG_END};
    uint32_t ret = Merd_CfgRootAddChannel(root, &e);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_CfgRootAddChannel", ret);
        return COS_ERR;
    }
    return MakeDir(pucOut);
}

uint32_t Merd_GetChannelCheckPath(uint32_t uiCamId, char *pucOut) {
    COS_CHECK_PTR(COS_LOGSTR, pucOut);
    char root[MERD_PATH_LEN];
    if (Merd_GetRootCheckPath(root) != COS_OK || !Merd_PathFormat(pucOut, "%s/%u", root, uiCamId)) return COS_ERR;
    if (!Cos_DirIsExist(pucOut)) {
        COS_LOG_INFO(MERD_LOGSTR, "Channel Path:%s Not Exist ", pucOut);
        return COS_ERR;
    }
    return COS_OK;
}

// The day name given, or today's; refused unless it is eight digits (it
// becomes a path part).
static bool ResolveDay(const char *pucDay, char *name, uint32_t *num) {
    if (pucDay == nullptr) return Merd_GetNowDate(num, name) == COS_OK;
    if (!Merd_DayNameValue(pucDay, num)) {
        COS_LOG_ERR(MERD_LOGSTR, "Date:%s Err", pucDay);
        return false;
    }
    memcpy(name, pucDay, 9);
    return true;
}

// The day directory of a camera: with `make`, created with its channel
// entry when missing; otherwise it must exist.
static uint32_t DayDir(uint32_t cam, const char *pucDay, char *out, uint32_t *num, bool make) {
    char name[9];
    char camPath[MERD_PATH_LEN];
    uint32_t value = 0;
    if (!ResolveDay(pucDay, name, &value) ||
        (make ? Merd_GetChannelPath(cam, camPath) : Merd_GetChannelCheckPath(cam, camPath)) != COS_OK ||
        !Merd_PathFormat(out, "%s/%s", camPath, name))
        return COS_ERR;
    if (num != nullptr) *num = value;
    if (Cos_DirIsExist(out)) return COS_OK;
    if (!make) {
        COS_LOG_INFO(MERD_LOGSTR, "Date Path:%s Not Exist ", out);
        return COS_ERR;
    }
    stru_MERD_CHANNEL_ENTRY e{};
    memcpy(e.aucDate, name, 8);
    e.uiValid = 1;
    e.uiEnd = MERD_CFG_END;
    uint32_t ret = Merd_CfgChannelAddDate(camPath, &e);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_CfgChannelAddDate", ret);
        return COS_ERR;
    }
    return MakeDir(out);
}

uint32_t Merd_GetDatePath(uint32_t uiCamId, const char *pucDay, char *pucOut, uint32_t *puiDayNum) {
    COS_CHECK_PTR(COS_LOGSTR, pucOut);
    return DayDir(uiCamId, pucDay, pucOut, puiDayNum, true);
}

uint32_t Merd_GetDateCheckPath(uint32_t uiCamId, const char *pucDay, char *pucOut) {
    COS_CHECK_PTR(COS_LOGSTR, pucOut);
    return DayDir(uiCamId, pucDay, pucOut, nullptr, false);
}

uint32_t Merd_GetNowDate(uint32_t *puiDayNum, char *pucDay) {
    stru_COS_SYSTIME st{};
    if (Cos_GetSysTime(&st) != COS_OK) return COS_ERR;
    if (puiDayNum != nullptr) *puiDayNum = st.usYear * 10000u + st.usMonth * 100u + st.usDay;
    if (pucDay != nullptr && !DayName(st, pucDay)) return COS_ERR;
    return COS_OK;
}

uint32_t Merd_GetDateByTime(uint32_t uiTime, char *pucDay) {
    COS_CHECK_PTR(COS_LOGSTR, pucDay);
    int64_t t = uiTime != 0 ? int64_t(uiTime) : Cos_Time();
    stru_COS_SYSTIME st{};
    if (Cos_TimetoSysTime(&t, &st) != COS_OK || !DayName(st, pucDay)) return COS_ERR;
    return COS_OK;
}

uint32_t Merd_GetUiActionDate(uint32_t uiDayNum, uint32_t uiNext, uint32_t *puiOutDayNum) {
    COS_CHECK_PTR(COS_LOGSTR, puiOutDayNum);
    const uint32_t y = uiDayNum / 10000, m = uiDayNum / 100 % 100, d = uiDayNum % 100;
    // Years before 1970 cannot pass through the time conversion, so they are
    // refused here, as are months and days that name no date.
    if (uiDayNum < MERD_DATE_NUM_MIN || uiDayNum > MERD_DATE_NUM_MAX || y < 1970 || m < 1 || m > 12 || d < 1 ||
        d > 31) {
        COS_LOG_ERR(MERD_LOGSTR, "Date Illegal:%u", uiDayNum);
        return COS_ERR;
    }
    // Calendar arithmetic at noon: the day +- 1 is normalised by the
    // conversion, and no DST change can move a noon time to another date.
    stru_COS_SYSTIME st{};
    st.usYear = static_cast<uint16_t>(y);
    st.usMonth = static_cast<uint16_t>(m);
    st.usDay = static_cast<uint16_t>(uiNext ? d + 1 : d - 1);
    st.usHour = 12;
    int64_t t = 0;
    stru_COS_SYSTIME back{};
    if (Cos_SysTimetoTime(&st, &t) != COS_OK || Cos_TimetoSysTime(&t, &back) != COS_OK || back.usYear < 1970) {
        COS_LOG_ERR(MERD_LOGSTR, "Date Illegal:%u", uiDayNum);
        return COS_ERR;
    }
    *puiOutDayNum = back.usYear * 10000u + back.usMonth * 100u + back.usDay;
    return COS_OK;
}
