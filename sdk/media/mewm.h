// Watermark: a date and time text, with an optional prefix, and an optional
// user text, drawn into the luma plane of a raw picture before encoding.
//
// An instance is used by one thread at a time (the encoder's); it takes no
// lock. Mewm_Init allocates the record and its user-text buffer, Mewm_Destroy
// frees both. Every operation checks the instance's check word and refuses a
// missing or foreign instance with 1, changing nothing.
#pragma once

#include <cstdint>

// Module text of this module's log lines.
inline constexpr const char *MEWM_LOGSTR = "MEWM";

constexpr uint32_t MEWM_CHECK_WORD = 0x0CB45823;
constexpr uint32_t MEWM_MAX_FIELDS = 8;        // room in the field-kind list
constexpr uint32_t MEWM_PATTERN_FMT_LEN = 64;
constexpr uint32_t MEWM_TEXT_LEN = 256;
constexpr uint32_t MEWM_PREFIX_LEN = 128;
constexpr uint32_t MEWM_USR_TEXT_LEN = 129;    // 128 characters and the end mark

// Time format kinds.
enum EN_MEWM_TIME_KIND : uint8_t {
    EN_MEWM_TIME_YMD = 0,      // "%4d-%02d-%02d %02d:%02d:%02d"
    EN_MEWM_TIME_MDY = 1,      // "%02d/%02d/%4d %02d:%02d:%02d"
    EN_MEWM_TIME_PATTERN = 2,  // the user pattern
};

// Text positions.
enum EN_MEWM_POS : uint8_t {
    EN_MEWM_POS_TOP_LEFT = 0,
    EN_MEWM_POS_TOP_RIGHT = 1,
    EN_MEWM_POS_BOTTOM_LEFT = 2,
    EN_MEWM_POS_BOTTOM_RIGHT = 3,
    EN_MEWM_POS_TOP_CENTRE = 4,
    EN_MEWM_POS_BOTTOM_CENTRE = 5,
    EN_MEWM_POS_NONE = 6,
};

// Field kinds of a user pattern.
enum EN_MEWM_FIELD : uint8_t {
    EN_MEWM_FIELD_YEAR = 0,
    EN_MEWM_FIELD_MONTH = 1,
    EN_MEWM_FIELD_DAY = 2,
    EN_MEWM_FIELD_HOUR = 3,
    EN_MEWM_FIELD_MINUTE = 4,
    EN_MEWM_FIELD_SECOND = 5,
    EN_MEWM_FIELD_UNUSED = 6,
};

struct stru_MEWM_INST {
    uint8_t ucTimeKind;                              // EN_MEWM_TIME_KIND
    uint8_t ucTimePos;                               // EN_MEWM_POS
    uint8_t ucUsrPos;                                // EN_MEWM_POS
    uint8_t ucFieldCnt;                              // fields in the user pattern
    uint8_t aucFieldKinds[MEWM_MAX_FIELDS];          // EN_MEWM_FIELD in order of appearance
    uint32_t uiYearDigits;                           // 4 or 2
    char acPatternFmt[MEWM_PATTERN_FMT_LEN];         // the user pattern as a format text
    char acText[MEWM_TEXT_LEN];                      // time text of the last drawing
    char acPrefix[MEWM_PREFIX_LEN];
    uint32_t uiCheck;                                // MEWM_CHECK_WORD
    uint32_t uiWidth;                                // of the last drawing
    uint32_t uiHeight;
    char *pucUsrText;                                // MEWM_USR_TEXT_LEN bytes
};

// New instance: time year-month-day at the top left, user text "quelmo"
// hidden. NULL when memory runs out.
stru_MEWM_INST *Mewm_Init();
// Kind, position and (when given) the prefix, at most 127 characters. A time
// position equal to the user text's (not 6) moves the time to the top left
// and the user text to the bottom right.
uint32_t Mewm_SetTimePosition(stru_MEWM_INST *pstInst, const char *pucPrefix, uint8_t ucKind, uint8_t ucPos);
// User pattern of 1 to 32 characters: "YYYY", "YY", "MM", "DD", "hh", "mm",
// "ss" are fields, anything else is drawn as it is. 1 for a bad pattern (no
// setting changed), also one of more than 6 fields or whose format would not
// fit 63 characters.
uint32_t Mewm_SetTimePattern(stru_MEWM_INST *pstInst, const char *pucPattern, uint8_t ucPos);
// User text of at most 128 characters (longer ones cut) at the position, with
// the time-position clash rule; NULL hides the user text.
uint32_t Mewm_SetUsrText(stru_MEWM_INST *pstInst, const char *pucText, uint8_t ucPos);
// Draws into the luma plane (row stride = width). 1 also for a missing plane,
// a zero size, a local time that cannot be read (the user text is then
// drawn), or a picture at most 599 wide whose time position is 6.
uint32_t Mewm_GetUsrPatternString(stru_MEWM_INST *pstInst, unsigned char *pucLuma, uint32_t uiWidth,
                                  uint32_t uiHeight);
uint32_t Mewm_Destroy(stru_MEWM_INST *pstInst);
