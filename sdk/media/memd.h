// Motion detection: the algorithm over a bare luma plane, the per-camera
// instance that feeds it the newest raw picture of a camera, and the
// process-wide detection status table.
//
// Algorithm and instance are each driven by one thread at a time (the
// detection thread); they take no lock. The status table (8 cameras x 2
// streams) is written by that thread and read by others without a lock: each
// word is a relaxed atomic, so a reader may pair one update's value with the
// next update's count.
//
// Ownership: Memd_AlgStart / Memd_Start allocate, Memd_AlgStop / Memd_Stop
// free everything they made (read handle, algorithm, record).
#pragma once

#include <atomic>
#include <cstdint>

// Module text of this module's log lines.
inline constexpr const char *MEMD_LOGSTR = "PID_MEMD";

// Mark of a status entry whose instance runs ("memd").
constexpr uint32_t MEMD_STATUS_MARK = 0x6D656D64;
constexpr uint32_t MEMD_MAX_CAMERAS = 8;
constexpr uint32_t MEMD_MAX_STREAMS = 2;

// Algorithm states.
enum EN_MEMD_ALG_STATE : uint8_t {
    EN_MEMD_ALG_NEW = 0,
    EN_MEMD_ALG_FIRST = 1,     // first frame seen
    EN_MEMD_ALG_LEARNING = 2,  // background taken, being blended
    EN_MEMD_ALG_READY = 3,
};

struct stru_MEMD_ALG {
    uint32_t uiWidth;          // the row stride equals the width
    uint32_t uiHeight;
    uint32_t uiBgSize;         // width * height / 4
    uint8_t ucState;           // EN_MEMD_ALG_STATE
    uint32_t uiLastValue;      // 0..100
    uint32_t uiBgUpdates;      // blends since the background was taken, at most 1000
    uint32_t uiFrameCnt;       // frames given so far
    unsigned char *pucBackground;  // (width / 2) x (height / 2) samples
    unsigned char *pucCellMap;     // (width / 8) per row
    unsigned char *pucBlockMap;    // (width / 4) per row, 0 or 127
};

// New instance for planes of width x height (stride = width), or NULL.
stru_MEMD_ALG *Memd_AlgStart(uint32_t uiWidth, uint32_t uiHeight);
// One frame: 0, or 2 for a missing instance, buffer, plane or out value. The
// value is always written: 0 for a skipped frame, 1 while learning, else the
// motion value 0..100.
uint32_t Memd_AlgProcess(stru_MEMD_ALG *pstAlg, const unsigned char *pucLuma, uint32_t *puiValue);
// 0, or 2 for a missing instance or buffer (nothing freed then).
uint32_t Memd_AlgStop(stru_MEMD_ALG *pstAlg);

// ------------------------------------------------------------ raw-picture seam
// What the instance needs of the raw video cache and of the configuration
// store, as replaceable slots: the raw video cache fills the five reader
// slots at Medt_Vraw_Init (and empties them at Medt_Vraw_Destroy), the
// configuration store the stream-count slot; tests may put fakes there. An
// empty slot reads as "not available" (no handle, no information, one
// stream).
struct stru_MEMD_RAW_INFO {
    uint32_t uiRawType;
    uint32_t uiWidth;
    uint32_t uiHeight;
};

// Read modes of a raw read handle: 2 always takes the newest picture.
constexpr uint32_t MEMD_RAW_READ_NEWEST = 2;
// Key id of the own device in the configuration store.
constexpr uint64_t MEMD_OWN_KEYID = UINT64_MAX;

struct stru_MEMD_RAW_FUNS {
    // (camera, stream, info out) -> 0 or 1 when no such raw cache is open.
    std::atomic<uint32_t (*)(uint32_t, uint32_t, stru_MEMD_RAW_INFO *)> pfunGetInfo;
    // (camera, stream, read mode) -> read handle or NULL.
    std::atomic<void *(*)(uint32_t, uint32_t, uint32_t)> pfunCreatRHandle;
    std::atomic<uint32_t (*)(void *)> pfunDeleteReadHandle;
    // (handle, picture out, stamp out, changed out) -> 0 or 1; no picture is
    // NULL; changed 1 when the raw picture size was reset since the last read.
    std::atomic<uint32_t (*)(void *, unsigned char **, uint32_t *, uint32_t *)> pfunReadOneData;
    // Releases the picture last read, so the next read takes the newest one.
    std::atomic<uint32_t (*)(void *)> pfunSetFrameUsed;
    // (key id, camera, count out) -> 0 with the camera's stream count.
    std::atomic<uint32_t (*)(uint64_t, uint32_t, uint32_t *)> pfunCamStreamCount;
};
stru_MEMD_RAW_FUNS &Memd_GetRawFuns();

// ------------------------------------------------------------ per-camera instance
struct stru_MEMD_INST;

// 0 with the instance, 2 for a missing out, 3 without memory, 1 (or the video
// part's result) when the camera's raw pictures or the algorithm cannot be had.
uint32_t Memd_Start(uint32_t uiCamera, stru_MEMD_INST **ppstInst);
// Opens the instance's raw read handle on the chosen stream and reads the
// picture information: 0, 1, or 2 for a missing instance.
uint32_t Memd_CreateVideoInst(stru_MEMD_INST *pstHandle);
// One poll: 1 when this call's motion value is above the threshold (the value
// then written), else 0. The camera argument is not used.
uint32_t Memd_Process(stru_MEMD_INST *pstInst, uint32_t uiCamera, uint32_t uiThreshold, uint32_t *puiValue);
// Frees the instance and clears its status entry; 0.
uint32_t Memd_Stop(stru_MEMD_INST *pstInst);
// 0 with the instance's stream, 1 for a missing argument.
uint32_t Memd_GetStreamID(stru_MEMD_INST *pstInst, uint32_t *puiStream);

// Stream of a camera that recording, short video and detection agree on: for
// a camera with two streams (and a device-ability level above 0) the one whose
// raw width is nearest 640 within 192, else 0. The raw type out (may be NULL)
// gets each inspected stream's raw type. 0, or 2 for a missing stream out.
uint32_t Memd_SelectStreamID(uint32_t uiCamera, uint32_t *puiRawType, uint32_t *puiStream);

// ------------------------------------------------------------ status table
// Last motion value of a running instance's entry, its update count written
// to the out (may be NULL); 0 for an entry out of range or not running.
uint32_t Memd_GetDetectResult(uint32_t uiCamera, uint32_t uiStream, uint32_t *puiCount);
// Writes mark and value and counts the update; 1 out of range, else 0.
uint32_t Memd_SetDetectResult(uint32_t uiCamera, uint32_t uiStream, uint32_t uiMark, uint32_t uiValue);
