// The short-video module (Cbsv, module 20 "PID_CBSV"): per camera and local
// day a sparse time-lapse of single frames from the short-video cache,
// written into numbered record data files
// "<cache>/shortvideo/YYYYMMDD/<cam>/<n>.data" with a synthetic 40 ms step,
// plus one day picture "1.jpg". Cloud upload reads the days that are over.
//
// Life: Cbsv_Init -> direct-run 1000 from module 0 (storage mode 2 only)
// <-> 1001 -> Cbsv_Destroy. Start and stop are serialised by one lock; a
// start while running is ignored. Everything else runs on the thread
// "Cbsv[SHORTVIDEO]", which owns the tasks and the parameters; a test may
// drive the passes itself (Cbsv_TaskMgrPass) while the thread is not running.
#pragma once

#include <cstdint>

#include "cos_msg.h"
#include "cos_thread.h"

inline constexpr const char *CBSV_LOGSTR = "PID_CBSV";

constexpr uint32_t CBSV_PID = 20;
constexpr uint32_t CBSV_PID_BASE = 0;       // business core: start and stop
constexpr uint32_t CBSV_MSG_START = 1000;
constexpr uint32_t CBSV_MSG_STOP = 1001;
constexpr uint32_t CBSV_CAM_MAX = 8;
constexpr uint32_t CBSV_PATH_LEN = 256;
constexpr uint32_t CBSV_STAMP_STEP = 40;    // ms between two saved frames in a file
constexpr uint32_t CBSV_PARA_PASSES = 6;    // parameters and the date are read every 6 passes
constexpr uint32_t CBSV_DEFAULT_DURATION = 20;

enum EN_CBSV_MODE : uint32_t {
    EN_CBSV_MODE_INTERVAL = 1,
    EN_CBSV_MODE_MOTION = 2,
};

// ---- module ----
uint32_t Cbsv_Init();
uint32_t Cbsv_Destroy();
uint32_t Cbsv_OnDRun(stru_COS_MSG *pstMsg, uint64_t *pxxlOut);
uint32_t Cbsv_OnRecvMsg(stru_COS_MSG *pstMsg);
uint32_t Cbsv_ProcCbbsMsg(stru_COS_MSG *pstMsg);
uint32_t Cbsv_Start();
uint32_t Cbsv_Stop();
uint32_t Cbsv_TaskMgrStart();
uint32_t Cbsv_TaskMgrStop();
// 1 while the thread runs.
uint32_t Cbsv_IsRunning();

// ---- passes (the thread's body; tests call them while not running) ----
// Refreshes enable, mode, duration and camera count from the settings.
uint32_t Cbsv_GetRecordTaskPara();
// One pass with the counter i (1..6; 1 reads the parameters and checks the
// date) at now (epoch seconds): opens, steps or closes the tasks, then
// pauses (200 ms enabled, 1000 ms disabled) through the OS sleep slot.
uint32_t Cbsv_TaskMgrPass(uint32_t i, int64_t now);
// Closes every open task (index and trailer written); 0.
uint32_t Cbsv_CloseAllTasks();
// A camera's open task as the thread sees it (for tests and diagnostics;
// only while no thread runs the passes).
struct stru_CBSV_TASK_STATE {
    uint32_t uiFileNum;
    uint32_t uiFrameStamp;     // stamp of the next frame written
    uint32_t uiCheckInterval;  // motion mode: seconds between checks
    uint32_t uiBurstLeft;
    uint32_t uiSaveTries;      // frames the task asked the cache for
    int64_t llLastTime;        // last check (motion) or saved frame (interval)
    char aucPath[CBSV_PATH_LEN];
};
// 0, or 1 when the camera has no task.
uint32_t Cbsv_GetTaskState(uint32_t uiCam, stru_CBSV_TASK_STATE *pstState);

// ---- files ----
// Next file number of the camera and day (max + 1 over every "<n>.data" and
// "<n>.data.bad"; 1 when none) and its path; makes the folders (0700).
// 0, or the folder-open error.
uint32_t Cbsv_GetFileName(const stru_COS_SYSTIME *pstDay, int32_t iCam, uint32_t *puiNum, char *pucPath);
// Time stamp the file after number uiNum - 1 starts at: its last video
// stamp + 40 (0 when it holds none or is missing). A file without trailer
// is finished first; one that still cannot be read is renamed
// "<n>.data.bad" and kept. 0, or 1 when it had to be set aside.
uint32_t Cbsv_GetLastTimeStamp(const stru_COS_SYSTIME *pstDay, int32_t iCam, uint32_t uiNum, uint32_t *puiStamp);
// Finishes the newest data file of every camera and day (the only one a
// killed process can leave without trailer); runs before the first pass
// opens a writer. 0.
uint32_t Cbsv_FinishTree();
// Copies the part after the last '/' (the whole text without one).
uint32_t Cbsv_GetBaseName(const char *pucPath, char *pucName);
// True for exactly digits + ".data" (a u32); the number goes out.
bool Cbsv_ParseDataName(const char *pucName, uint32_t *puiNum, bool *pbBad);
