// JSON adapter: the only door to the cJSON library. Every JSON text of the
// SDK is parsed, read, built and printed through these functions.
//
// Contract: every function is safe with NULL arguments; none logs. Items,
// names, texts and printed texts come from the library's allocator (the
// system allocator unless iTrd_Json_InitHooks changed it), never from the
// OS layer's pools. The caller that parsed or created a root deletes it with
// iTrd_Json_Delete; an item handed to a parent belongs to the parent; a text
// from iTrd_Json_Print is freed with iTrd_Json_Free.
//
// Threads: no shared state besides the two allocation hooks. A tree is used
// by one thread at a time; different trees may be used on different threads.
//
// Parsing refuses texts that nest arrays and objects deeper than
// ITRD_JSON_MAX_DEPTH before the library's recursive parser sees them, so a
// hostile text cannot overflow the 64 KiB stack of an SDK thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct cJSON;
using ITRD_JSON = cJSON;

// Item types as the SDK numbers them (the library keeps bit flags).
enum EN_ITRD_JSON_TYPE : uint32_t {
    EN_ITRD_JSON_FALSE = 0,
    EN_ITRD_JSON_TRUE = 1,
    EN_ITRD_JSON_NULL = 2,
    EN_ITRD_JSON_NUMBER = 3,
    EN_ITRD_JSON_STRING = 4,
    EN_ITRD_JSON_ARRAY = 5,
    EN_ITRD_JSON_OBJECT = 6,
    EN_ITRD_JSON_INVALID = 0xFFFF,  // NULL item (or a kind the SDK never makes)
};

// Deepest nesting of arrays and objects a parsed text may have.
constexpr uint32_t ITRD_JSON_MAX_DEPTH = 64;

using PFUN_ITRD_JSON_MALLOC = void *(*)(size_t);
using PFUN_ITRD_JSON_FREE = void (*)(void *);

// Both given: installs them in the library and keeps the free function for
// iTrd_Json_Free. Otherwise nothing changes.
void iTrd_Json_InitHooks(PFUN_ITRD_JSON_MALLOC pfunMalloc, PFUN_ITRD_JSON_FREE pfunFree);

// Root item of the first complete value of the text (text after it is
// ignored); NULL for NULL, an incomplete value, or nesting deeper than
// ITRD_JSON_MAX_DEPTH.
ITRD_JSON *iTrd_Json_Parse(const char *pucText);
// Compact text (no white space between tokens), freed with iTrd_Json_Free.
// Numbers print as iTrd_Json_CreateNumString spells them (2.5 as 2.500000);
// infinities and NaN print as null.
char *iTrd_Json_Print(const ITRD_JSON *pstItem);
void iTrd_Json_Free(void *pvText);
void iTrd_Json_Delete(ITRD_JSON *pstItem);

uint32_t iTrd_Json_ItemType(const ITRD_JSON *pstItem);
uint32_t iTrd_Json_GetType(const ITRD_JSON *pstItem, uint32_t *puiType);
uint32_t iTrd_Json_GetName(const ITRD_JSON *pstItem, const char **ppucName);
ITRD_JSON *iTrd_Json_GetChild(const ITRD_JSON *pstItem);
ITRD_JSON *iTrd_Json_GetNext(const ITRD_JSON *pstItem);
ITRD_JSON *iTrd_Json_GetPrev(const ITRD_JSON *pstItem);
uint32_t iTrd_Json_GetArraySize(const ITRD_JSON *pstItem);
ITRD_JSON *iTrd_Json_GetArrayItem(const ITRD_JSON *pstItem, int32_t iIndex);
// First member whose name matches, ASCII letters compared without case.
ITRD_JSON *iTrd_Json_GetObjectItem(const ITRD_JSON *pstItem, const char *pucName);

// 0 with the value of a number item within the signed 32-bit range
// (truncated toward zero); 1 for any other item (out untouched).
uint32_t iTrd_Json_GetInt(const ITRD_JSON *pstItem, int32_t *piValue);
// Tolerant reader of unsigned 32-bit settings: numbers (integral ones from
// -2^31 to 2^32-1 beyond the signed range), false/true as 0/1, and decimal
// strings with one optional sign from -2147483648 to 4294967295, stored as
// their 32-bit pattern. Anything else: 1 with out 0.
uint32_t iTrd_Json_GetIntEx(const ITRD_JSON *pstItem, uint32_t *puiValue);
uint32_t iTrd_Json_GetDouble(const ITRD_JSON *pstItem, double *pdValue);
// The out text is first set to "" (constant); for a string item it becomes
// the item's own text, valid while the tree lives.
uint32_t iTrd_Json_GetString(const ITRD_JSON *pstItem, const char **ppucText);

ITRD_JSON *iTrd_Json_CreateNull();
ITRD_JSON *iTrd_Json_CreateTrue();
ITRD_JSON *iTrd_Json_CreateFalse();
ITRD_JSON *iTrd_Json_CreateBool(int32_t iValue);
ITRD_JSON *iTrd_Json_CreateNumber(double dValue);
ITRD_JSON *iTrd_Json_CreateString(const char *pucText);
// A string item holding the number's text ("0", "%d", "%.0f", "%e" or "%f").
ITRD_JSON *iTrd_Json_CreateNumString(double dValue);
ITRD_JSON *iTrd_Json_CreateArray();
ITRD_JSON *iTrd_Json_CreateObject();

// The item is handed over to the parent on success; 1 when an argument is NULL
// (the item then still belongs to the caller).
uint32_t iTrd_Json_AddItemToArray(ITRD_JSON *pstArray, ITRD_JSON *pstItem);
uint32_t iTrd_Json_AddItemToObject(ITRD_JSON *pstObject, const char *pucName, ITRD_JSON *pstItem);
uint32_t iTrd_Json_DeleteItemFromArray(ITRD_JSON *pstArray, int32_t iIndex);
uint32_t iTrd_Json_DeleteItemFromObject(ITRD_JSON *pstObject, const char *pucName);
