// Log names of the store's enumerations, the change-type check and the
// version class rule. Pure functions: no state, no lock, any thread.
#include <array>
#include <cstdint>

#include "cos_log.h"
#include "mecf.h"

namespace {

constexpr const char *kUnknown = "UNKNOW";

template <size_t N>
const char *NameOf(const std::array<const char *, N> &names, uint32_t value) {
    return value < N ? names[value] : kUnknown;
}

constexpr std::array<const char *, 2> kServiceTypeNames = {"STREAMER", "VIEWER"};
constexpr std::array<const char *, 3> kSyncSrcNames = {"UI", "CMD", "SERVER"};
constexpr std::array<const char *, 8> kCfgTypeNames = {"AUTH",     "CAM-INFO", "MIC-INFO", "STORAGE",
                                                       "WLAN",     "DEV-INFO", "SERVICE",  "SUPPORT"};
constexpr std::array<const char *, 2> kCfgKindNames = {"BUS", "ENG"};
constexpr std::array<const char *, 2> kOnlineNames = {"OFF-LINE", "ON-LINE"};
constexpr std::array<const char *, EN_MECF_QUERY_TYPE_NUM> kQueryNames = {
    "BUS-SUPPORT", "SERVICE-SUPPORT", "ABILITY", "DEV-INFO", "SERVICE", "BUSINESS"};

// Version text a.b.c as the number a*10000 + b*100 + c; class bounds below.
constexpr uint64_t kClass1Last = 29999;
constexpr uint64_t kClass2Last = 30004;
constexpr uint64_t kClass3Last = 30299;

// Reads up to three dot-separated decimal parts; reading stops at the first
// part without digits and the parts not read count 0. Each part saturates at
// the u32 range, so an absurd text cannot wrap into a low class.
uint64_t VersionNumber(const char *text) {
    uint64_t parts[3] = {0, 0, 0};
    const char *p = text;
    for (int i = 0; i < 3; ++i) {
        if (*p < '0' || *p > '9') break;
        uint64_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint64_t>(*p - '0');
            if (v > UINT32_MAX) v = UINT32_MAX;
            ++p;
        }
        parts[i] = v;
        if (*p != '.') break;
        ++p;
    }
    return parts[0] * 10000 + parts[1] * 100 + parts[2];
}

}  // namespace

const char *Mecf_ServiceTypeName(uint32_t uiType) { return NameOf(kServiceTypeNames, uiType); }
const char *Mecf_SyncSrcName(uint32_t uiSrc) { return NameOf(kSyncSrcNames, uiSrc); }
const char *Mecf_CfgTypeName(uint32_t uiType) { return NameOf(kCfgTypeNames, uiType); }
const char *Mecf_CfgKindName(uint32_t uiKind) { return NameOf(kCfgKindNames, uiKind); }
const char *Mecf_OnlineStatusName(uint32_t uiStatus) { return NameOf(kOnlineNames, uiStatus); }
const char *Mecf_SupportName(uint64_t ullSupport) { return ullSupport == 0 ? "NONSUPPORT" : "SUPPORT"; }
const char *Mecf_QueryTypeName(uint32_t uiKind) { return NameOf(kQueryNames, uiKind); }

uint32_t Mecf_CfgTypeCheck(uint32_t uiType) {
    return uiType < EN_MECF_CFG_TYPE_OWNER ? uiType : static_cast<uint32_t>(EN_MECF_CFG_TYPE_OTHER);
}

uint32_t Mecf_ParseVersionClass(const char *pucVersion, uint32_t *puiClass) {
    COS_CHECK_PTR(COS_LOGSTR, puiClass);
    const uint64_t v = pucVersion != nullptr ? VersionNumber(pucVersion) : 0;
    if (v <= kClass1Last) {
        *puiClass = EN_MECF_VERSION_CLASS_1;
    } else if (v <= kClass2Last) {
        *puiClass = EN_MECF_VERSION_CLASS_2;
    } else if (v <= kClass3Last) {
        *puiClass = EN_MECF_VERSION_CLASS_3;
    } else {
        *puiClass = EN_MECF_VERSION_CLASS_4;
    }
    return COS_OK;
}
