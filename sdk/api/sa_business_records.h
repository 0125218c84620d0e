// The business core's records that the object interface reads field by
// field: the information records of the configuration notices, the
// schedule tables of the recording and detection settings, and the
// settings taken before the SDK starts. The layouts are the business
// core's own (same names, same fields in the same order); they are only
// read here, for the files of this folder.
#pragma once

#include <cstdint>

#include "mecf.h"
#include "tras.h"

// ---- information records (filled by Cbbs_GetAuthInf ...) ----
// Each holds its pointers and, after them, the text space they point into.
struct stru_CBBS_NTY_AUTHINF {
    uint64_t llidCid;
    uint32_t uiOsType;
    const char *pucSdkVersion;
    const char *pucAppId;
    const char *pucUserName;
    const char *pucPassword;
    char acSdkVersion[MECF_TEXT_LEN];
    char acAppId[MECF_TEXT_LEN];
    char acUserName[MECF_TEXT_LEN];
    char acPassword[MECF_TEXT_LEN];
};

struct stru_CBBS_NTY_DEVICEINF {
    uint32_t uiLanguage;
    const char *pucAppVersion;
    const char *pucOsVersion;
    const char *pucDeviceName;
    const char *pucDeviceID;
    char acAppVersion[MECF_TEXT_LEN];
    char acOsVersion[MECF_TEXT_LEN];
    char acDeviceName[MECF_TEXT_LEN];
    char acDeviceID[MECF_TEXT_LEN];
};

struct stru_CBBS_NTY_SERVICE_CLOUD {
    uint32_t uiSupport;
    uint32_t uiFlag;
};

struct stru_CBBS_NTY_SERVICE_PUSH {
    uint32_t uiSupport;
    uint32_t uiFlag;
    const char *pucToken;
    char acToken[MECF_ADDR_LEN];
};

struct stru_CBBS_NTY_SERVICE_EMAIL {
    uint32_t uiSupport;
    uint32_t uiFlag;
    const char *pucEmail;
    char acEmail[MECF_ADDR_LEN];
};

struct stru_CBBS_NTY_SERVICE_MESSAGE {
    uint32_t uiSupport;
    uint32_t uiFlag;
    const char *pucMobile;
    char acMobile[MECF_TEXT_LEN];
};

struct stru_CBBS_NTY_SERVICE {
    stru_CBBS_NTY_SERVICE_CLOUD stCloud;
    stru_CBBS_NTY_SERVICE_PUSH stPush;
    stru_CBBS_NTY_SERVICE_EMAIL stEmail;
    stru_CBBS_NTY_SERVICE_MESSAGE stMessage;
};

// ---- schedules ----
constexpr uint32_t CBBS_SCHEDULE_MAX = 16;

// One weekly interval: week-day bits (bit 0 Monday .. bit 6 Sunday), start
// and stop in seconds of the local day, and a fifth value (the alarm
// threshold or sensitivity level).
struct stru_CBBS_SCHEDULE_INF {
    uint64_t bEnable;
    uint32_t uiWeekFlag;
    uint32_t uiStartTime;
    uint32_t uiStopTime;
    uint32_t uiInterval;
};

// A camera's table as handed to callers.
struct stru_CBRD_TIMERECORDINFO {
    int32_t iCamIndex;
    uint32_t uiCount;
    stru_CBBS_SCHEDULE_INF astSchedules[CBBS_SCHEDULE_MAX];
};

struct stru_CBDT_ALARMRECORDINFO {
    int32_t iCamIndex;
    uint32_t uiCount;
    stru_CBBS_SCHEDULE_INF astSchedules[CBBS_SCHEDULE_MAX];
};

// ---- settings taken before the start ----
// Each field NULL (or an empty text, or a key length of 0) leaves that
// setting as it is.
struct stru_CBBS_PRESTART_CFG {
    const unsigned char *pucCfgFileKey;
    uint32_t uiCfgFileKeyLen;
    const stru_TRAS_DEPLOY_CFG *pstDeploy;
    const char *pucHttpBodyKey;
    const char *pucCaFile;
    const char *pucCloudSecretWord;
};
