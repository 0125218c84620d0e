// The one implementation of the business settings store, for the blocks'
// sources (cbrd_cfg.cpp, cbsv_cfg.cpp, and the alarm-record and sensor
// stores) and their tests. A block describes itself in a constant
// stru_CBCFG_DESC (names, texts, record size, defaults, builders, parsers,
// its public hooks) and keeps one stru_CBCFG_STORE; its public entry points
// forward here. See cbcfg_store.cpp for the contract (locks, files, life).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "cbcfg.h"
#include "cos_list.h"
#include "cos_str.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "mecf.h"

constexpr uint32_t CBCFG_CHECK_WORD = 0x12345678;
constexpr uint32_t CBCFG_LISTEN_MAX = 2;
// The compact text is made in a work buffer of this size; a text that does
// not fit below it is saved in the long form.
constexpr uint32_t CBCFG_WORK_BUF = 4096;
// Longest stored text a load reads back (a long-form block of 8 cameras x 16
// intervals is about 12 KiB).
constexpr uint32_t CBCFG_LOAD_MAX = 64 * 1024;
// Size of the 3.20 files' buffer; a text this long or longer is refused.
constexpr uint32_t CBCFG_320_BUF = 8192;
// A retired peer configuration stays readable this long before it is freed.
constexpr uint32_t CBCFG_DIRTY_KEEP_MS = 20000;

// Appends formatted pieces of a compact text, each made in a work buffer of
// CBCFG_WORK_BUF bytes (numbers only: no outside text goes through here).
class CbcfgText {
public:
    template <class... Args>
    void Put(const char *fmt, Args... args);
    const std::string &str() const { return text_; }

private:
    std::string text_;
};

struct stru_CBCFG_DESC {
    const char *pucLog;      // log module text, "CBRD_CFG"
    const char *pucBlock;    // block name, "B_TIMERECORD"
    const char *pucDbFile;   // "bus_timing.db"
    const char *pucBakFile;  // "bus_timing.bak"
    const char *pucMgrExpr;  // "(_VOID *)(pstCbrdCfgMgr)"
    uint32_t uiCfgType;      // config type = module id in the support list
    uint32_t uiListenSlots;  // 0, 1 or 2
    uint32_t uiRecSize;      // whole record, stru_CBCFG_HEAD first
    uint32_t uiNodeOffset;   // its stru_COS_LIST_NODE
    // The block's defaults (the sign is left alone).
    void (*pfunDefaults)(void *pvRec);
    // Compact text after the opening brace and the sign member, through the
    // closing brace; uiCamCount is the key id's camera count (0 to 8).
    void (*pfunBuildBody)(const void *pvRec, uint32_t uiCamCount, CbcfgText &text);
    // Long form: the block's members (the sign too, when bSign, in the
    // block's order) added to hObj; false when an allocation failed.
    bool (*pfunBuildTree)(const void *pvRec, uint32_t uiCamCount, bool bSign, ITRD_JSON *hObj);
    // Every value but the sign, by the value rule, from the block object.
    void (*pfunParseValues)(void *pvRec, const ITRD_JSON *hObj);
    bool bSignLast;  // the sign is read after the values (short video)
    // The 3.20 readers (each given the 3.20 root); NULL: the block has none.
    uint32_t (*pfunParse320Common)(void *pvRec, const ITRD_JSON *hRoot);
    uint32_t (*pfunParse320Cfg)(void *pvRec, const ITRD_JSON *hRoot);
    // The block's public hooks, registered with the configuration store.
    PFUN_MECF_CFG_DL pfunDl;
    PFUN_MECF_CFG_UL pfunUl;
    PFUN_MECF_CFG_DEL pfunDel;
    // Texts of the schedule operations (NULL when the block has none).
    const char *pucSchedNoCamSet;  // camera count failure of the setter
    const char *pucSchedNoChange;  // unchanged table
    bool bSchedLogEnabledOnly;     // the getter logs only enabled intervals
};

// Manager of one store (stru_CBRD_CFG_MGR and the others are this record).
struct stru_CBCFG_MGR {
    uint32_t uiCheck;  // CBCFG_CHECK_WORD while initialised
    uint32_t uiInitCount;
    uint32_t uiServiceType;  // 0 streamer, 1 viewer
    uint32_t uiCfgType;
    stru_COS_MUTEX hMutex;      // recursive; both lists and every record
    stru_COS_MUTEX hSaveMutex;  // serialises the file writes; taken before hMutex
    PFUN_CBCFG_LISTEN_CHANGE apfunListen[CBCFG_LISTEN_MAX];
    void *pvOwn;                // own configuration (streamer side), key id -1
    stru_COS_LIST stKeyIdList;  // peers' configurations (viewer side)
    stru_COS_LIST stDirtyList;  // retired ones, freed after CBCFG_DIRTY_KEEP_MS
};

// One per block, static. The manager pointer is published once the store is
// initialised; every entry counts itself in uiUsers while it uses the
// manager, so Destory frees it only after the last user left.
struct stru_CBCFG_STORE {
    const stru_CBCFG_DESC *pstDesc;
    std::atomic<stru_CBCFG_MGR *> pstMgr;
    std::atomic<uint32_t> uiUsers;
};

uint32_t Cbcfg_Init(stru_CBCFG_STORE *pstStore);
uint32_t Cbcfg_Destroy(stru_CBCFG_STORE *pstStore);
uint32_t Cbcfg_ListenChange(stru_CBCFG_STORE *pstStore, PFUN_CBCFG_LISTEN_CHANGE pfunListen);
uint32_t Cbcfg_Lock(stru_CBCFG_STORE *pstStore);
uint32_t Cbcfg_UnLock(stru_CBCFG_STORE *pstStore);
uint32_t Cbcfg_IsInit(stru_CBCFG_STORE *pstStore);
uint32_t Cbcfg_GetCfgType(const stru_CBCFG_STORE *pstStore);

uint32_t Cbcfg_DlFun(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, uint32_t uiFlag, uint32_t uiSrc,
                     const char *pucBuf);
uint32_t Cbcfg_UlFun(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, uint32_t uiType, uint32_t uiSize, char *pucBuf);
uint32_t Cbcfg_DelFun(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId);

// The caller holds the store's lock; the record stays the store's.
void *Cbcfg_GetKeyIdInf(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId);
uint32_t Cbcfg_Save(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, const void *pvRec);
// The record is the caller's (not yet seen by any other thread).
uint32_t Cbcfg_Load(const stru_CBCFG_DESC *pstDesc, void *pvRec);
uint32_t Cbcfg_Load_320(const stru_CBCFG_DESC *pstDesc, void *pvRec);
uint32_t Cbcfg_ParseBuf(const stru_CBCFG_DESC *pstDesc, void *pvRec, const char *pucBuf, uint32_t uiFromFile);
uint32_t Cbcfg_ParseJson(const stru_CBCFG_DESC *pstDesc, void *pvRec, const ITRD_JSON *hRoot, uint32_t uiFromFile,
                         uint32_t uiPeer);
uint32_t Cbcfg_Parse320Buf(const stru_CBCFG_DESC *pstDesc, void *pvRec, const char *pucBuf);
uint32_t Cbcfg_RmvKeyIdInf(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId);
uint32_t Cbcfg_FreeDirty(stru_CBCFG_STORE *pstStore);
uint32_t Cbcfg_GetCfgSign(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, uint32_t *puiSign);
uint32_t Cbcfg_GetCloudSupportInf(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, int32_t *piCloudFlag,
                                  const char **ppucExpireDate);

// Builders over a record (the caller keeps it still while they run).
uint32_t Cbcfg_BuildBuf(const stru_CBCFG_DESC *pstDesc, const void *pvRec, uint32_t bSign, uint32_t bMember,
                        uint32_t uiSize, char *pucBuf);
char *Cbcfg_BuildBufMalloc(const stru_CBCFG_DESC *pstDesc, const void *pvRec, uint32_t bSign);
uint32_t Cbcfg_BuildSignBuf(const void *pvRec, uint32_t uiSize, char *pucBuf);

// Common getter and setters of u32 values at byte offsets of the record.
// pucText: the getter's value text ("[%llu] Get X:%u") or NULL.
uint32_t Cbcfg_GetU32(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, size_t offset, uint32_t *puiValue,
                      const char *pucText);
// All values stored under one lock hold, then one save and one report;
// pucTexts[i] is value i's change text ("[%llu] Set X From:%u To %u ").
uint32_t Cbcfg_SetU32s(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, uint32_t uiCount, const size_t *pOffsets,
                       const uint32_t *puiValues, const char *const *pucTexts);

// Generic read and change of the key id's record under the store's lock,
// for values that are no plain u32 (the sensor entries). Not initialised:
// warning, 1; no record: "[%llu] Have No Cfg", 1. Read answers fnRead's
// result, then frees dirty records. Edit: fnEdit answers a result (non-zero:
// refused, nothing saved) and tells whether it changed the record; a change
// adds 1 to the own sign, saves once and answers Mecf_NtyUpdate's result.
uint32_t Cbcfg_Read(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId,
                    const std::function<uint32_t(const void *pvRec)> &fnRead);
uint32_t Cbcfg_Edit(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId,
                    const std::function<uint32_t(void *pvRec, bool *pbChanged)> &fnEdit);

// A camera's table of the block's camera tables (an array of
// CBBS_CFG_CAM_MAX stru_CBBS_SCHEDULE_TABLE at tablesOffset).
uint32_t Cbcfg_GetSchedules(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, size_t tablesOffset, uint32_t uiCamIndex,
                            int32_t *piCamIndex, uint32_t *puiCount, stru_CBBS_SCHEDULE_INF *pstSchedules,
                            const char *pucGetText, bool bLogAll = false);
uint32_t Cbcfg_SetSchedules(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, size_t tablesOffset, uint32_t uiCamIndex,
                            uint32_t uiCount, const stru_CBBS_SCHEDULE_INF *pstSchedules);

// Pieces shared by the blocks with schedule tables.
// The "infos" array of the compact text: camera entries 0 .. count-1.
void Cbcfg_BuildTables(const stru_CBBS_SCHEDULE_TABLE *pstTables, uint32_t uiCamCount, CbcfgText &text);
// One table's intervals, comma separated, without brackets.
void Cbcfg_BuildIntervals(const stru_CBBS_SCHEDULE_TABLE *pstTable, CbcfgText &text);
// One table's intervals as a long-form array, or NULL on no memory.
ITRD_JSON *Cbcfg_IntervalsTree(const stru_CBBS_SCHEDULE_TABLE *pstTable);
// One entry's "count" and "schedules" into a table (at most 16 intervals).
void Cbcfg_ParseIntervals(const ITRD_JSON *hEntry, stru_CBBS_SCHEDULE_TABLE *pstTable);
// The long form's "infos" (count and schedules per camera).
bool Cbcfg_BuildTablesTree(const stru_CBBS_SCHEDULE_TABLE *pstTables, uint32_t uiCamCount, ITRD_JSON *hObj);
// "infos" read positionally into the tables (at most 8 entries).
void Cbcfg_ParseTables(const ITRD_JSON *hObj, stru_CBBS_SCHEDULE_TABLE *pstTables);
// A u32 member as a decimal string of the long form; false on no memory.
bool Cbcfg_AddNum(ITRD_JSON *hObj, const char *pucName, uint32_t uiValue);

// Fuzz entry over the block's parser (fuzz/cbcfg_fuzz.h).
int32_t Cbcfg_FuzzParse(const stru_CBCFG_DESC *pstDesc, const uint8_t *pucData, size_t size);

template <class... Args>
void CbcfgText::Put(const char *fmt, Args... args) {
    char work[CBCFG_WORK_BUF];
    const int n = Cos_Vsnprintf(work, sizeof(work), fmt, args...);
    if (n > 0) text_.append(work, static_cast<size_t>(n) < sizeof(work) ? static_cast<size_t>(n) : sizeof(work) - 1);
}
