// JSON adapter over cJSON 1.7.15 (see itrd_json.h for the contract).
//
// The library's item types are bit flags; the adapter maps them to the SDK's
// 0..6. Object lookups compare names with an ASCII-only case fold of our
// own, so the result never depends on the process locale.
#include "itrd_json.h"

#include <cjson/cJSON.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "cos_str.h"

namespace {

std::atomic<PFUN_ITRD_JSON_FREE> g_pfunJsonFree{&free};

constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;
constexpr double kUint32Max = 4294967295.0;
constexpr size_t kNumTextLen = 64;

// The text of a number: zero as "0", whole values as integers, very small or
// large magnitudes in exponent form, anything else with six decimals. Used
// for number strings and for number items when a tree is printed.
void NumberText(double d, char (&aucText)[kNumTextLen]) {
    if (d == 0.0) {
        Cos_Vsnprintf(aucText, sizeof(aucText), "0");
    } else if (d >= kInt32Min && d <= kInt32Max &&
               std::fabs(static_cast<double>(static_cast<int32_t>(d)) - d) <= DBL_EPSILON) {
        Cos_Vsnprintf(aucText, sizeof(aucText), "%d", static_cast<int32_t>(d));
    } else if (std::fabs(std::floor(d) - d) <= DBL_EPSILON && std::fabs(d) < 1.0e60) {
        Cos_Vsnprintf(aucText, sizeof(aucText), "%.0f", d);
    } else if (std::fabs(d) < 1.0e-6 || std::fabs(d) > 1.0e9) {
        Cos_Vsnprintf(aucText, sizeof(aucText), "%e", d);
    } else {
        Cos_Vsnprintf(aucText, sizeof(aucText), "%f", d);
    }
}

// A number item printed as a raw item, with the text it prints.
struct NumberRaw {
    cJSON *pstItem;
    char aucText[kNumTextLen];
};

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool NameEquals(const char *a, const char *b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (AsciiLower(*a) != AsciiLower(*b)) return false;
    }
    return *a == *b;
}

// Characters the nesting scan stops at: outside strings the brackets, the
// quote and the end; inside strings the quote, the backslash and the end.
struct ScanTables {
    uint8_t aucOut[256];
    uint8_t aucIn[256];
};
constexpr ScanTables MakeScanTables() {
    ScanTables t{};
    t.aucOut[0] = t.aucIn[0] = 1;
    for (unsigned char c : {'"', '[', ']', '{', '}'}) t.aucOut[c] = 1;
    for (unsigned char c : {'"', '\\'}) t.aucIn[c] = 1;
    return t;
}
constexpr ScanTables kScan = MakeScanTables();

// Where the library starts its first value: it skips a UTF-8 byte-order mark
// at the very start, then every byte from 0x01 to 0x20 (not only JSON white
// space). The nesting scan must start at the same byte, or a text with, say,
// a control byte before its first bracket escapes the limit.
constexpr unsigned char kUtf8Bom[] = {0xEF, 0xBB, 0xBF};
const unsigned char *FirstValueByte(const unsigned char *p) {
    if (p[0] == kUtf8Bom[0] && p[1] == kUtf8Bom[1] && p[2] == kUtf8Bom[2]) p += sizeof(kUtf8Bom);
    while (*p != '\0' && *p <= 0x20) ++p;
    return p;
}

// One linear pass over the first value of the text: false when arrays and
// objects nest deeper than the limit. Brackets inside strings do not count;
// scanning stops where the first value closes, because the parser ignores
// what follows it.
bool NestingWithinLimit(const char *pucText) {
    const unsigned char *p = FirstValueByte(reinterpret_cast<const unsigned char *>(pucText));
    if (*p != '[' && *p != '{') return true;  // a scalar value: nothing can nest
    uint32_t depth = 0;
    for (;; ++p) {
        while (kScan.aucOut[*p] == 0) ++p;
        switch (*p) {
            case '\0': return true;
            case '"':
                for (++p;; ++p) {
                    while (kScan.aucIn[*p] == 0) ++p;
                    if (*p == '\0') return true;
                    if (*p == '"') break;
                    if (p[1] == '\0') return true;  // a backslash at the very end
                    ++p;                            // the escaped character
                }
                break;
            case '[':
            case '{':
                if (++depth > ITRD_JSON_MAX_DEPTH) return false;
                break;
            default:  // ']' or '}'
                if (depth == 0 || --depth == 0) return true;
                break;
        }
    }
}

ITRD_JSON *FindMember(const ITRD_JSON *pstObject, const char *pucName) {
    if (pstObject == nullptr || pucName == nullptr) return nullptr;
    for (cJSON *pst = pstObject->child; pst != nullptr; pst = pst->next) {
        if (pst->string != nullptr && NameEquals(pst->string, pucName)) return pst;
    }
    return nullptr;
}

bool IsIntegral(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// Decimal text with one optional sign, nothing else, within
// [-2^31, 2^32-1]: its 32-bit pattern. A lone sign counts as 0.
bool ParseDecimalPattern(const char *p, uint32_t *puiValue) {
    const bool negative = (*p == '-');
    if (*p == '-' || *p == '+') {
        ++p;
    } else if (*p < '0' || *p > '9') {
        return false;
    }
    uint64_t value = 0;
    for (; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        // Past 2^32 the text is out of range whatever follows; stop growing.
        if (value <= UINT32_MAX) value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    if (negative) {
        if (value > 2147483648ULL) return false;
        *puiValue = static_cast<uint32_t>(0U - static_cast<uint32_t>(value));
        return true;
    }
    if (value > UINT32_MAX) return false;
    *puiValue = static_cast<uint32_t>(value);
    return true;
}

}  // namespace

void iTrd_Json_InitHooks(PFUN_ITRD_JSON_MALLOC pfunMalloc, PFUN_ITRD_JSON_FREE pfunFree) {
    if (pfunMalloc == nullptr || pfunFree == nullptr) return;
    cJSON_Hooks stHooks{pfunMalloc, pfunFree};
    cJSON_InitHooks(&stHooks);
    g_pfunJsonFree.store(pfunFree);
}

ITRD_JSON *iTrd_Json_Parse(const char *pucText) {
    if (pucText == nullptr || !NestingWithinLimit(pucText)) return nullptr;
    return cJSON_ParseWithOpts(pucText, nullptr, 0);
}

char *iTrd_Json_Print(const ITRD_JSON *pstItem) {
    if (pstItem == nullptr) return nullptr;
    // Number items print by the number-text rules: for the print they become
    // raw items holding their text, and are put back before returning. The
    // tree is the caller's alone while it prints, so nobody sees the change.
    auto *root = const_cast<cJSON *>(pstItem);
    std::vector<NumberRaw> nums;
    std::vector<cJSON *> todo{root};
    while (!todo.empty()) {
        cJSON *item = todo.back();
        todo.pop_back();
        for (; item != nullptr; item = item == root ? nullptr : item->next) {
            if (item->child != nullptr) todo.push_back(item->child);
            // Infinities and NaN keep the library's "null": JSON has no text for them.
            if ((item->type & 0xFF) == cJSON_Number && std::isfinite(item->valuedouble)) nums.push_back({item, {}});
        }
    }
    for (NumberRaw &n : nums) {
        NumberText(n.pstItem->valuedouble, n.aucText);
        n.pstItem->type = (n.pstItem->type & ~0xFF) | cJSON_Raw;
        n.pstItem->valuestring = n.aucText;
    }
    char *pucText = cJSON_PrintUnformatted(root);
    for (NumberRaw &n : nums) {
        n.pstItem->type = (n.pstItem->type & ~0xFF) | cJSON_Number;
        n.pstItem->valuestring = nullptr;
    }
    return pucText;
}

void iTrd_Json_Free(void *pvText) {
    if (pvText != nullptr) g_pfunJsonFree.load()(pvText);
}

void iTrd_Json_Delete(ITRD_JSON *pstItem) {
    if (pstItem != nullptr) cJSON_Delete(pstItem);
}

uint32_t iTrd_Json_ItemType(const ITRD_JSON *pstItem) {
    if (pstItem == nullptr) return EN_ITRD_JSON_INVALID;
    switch (pstItem->type & 0xFF) {
        case cJSON_False: return EN_ITRD_JSON_FALSE;
        case cJSON_True: return EN_ITRD_JSON_TRUE;
        case cJSON_NULL: return EN_ITRD_JSON_NULL;
        case cJSON_Number: return EN_ITRD_JSON_NUMBER;
        case cJSON_String: return EN_ITRD_JSON_STRING;
        case cJSON_Array: return EN_ITRD_JSON_ARRAY;
        case cJSON_Object: return EN_ITRD_JSON_OBJECT;
        default: return EN_ITRD_JSON_INVALID;
    }
}

uint32_t iTrd_Json_GetType(const ITRD_JSON *pstItem, uint32_t *puiType) {
    if (pstItem == nullptr || puiType == nullptr) return 1;
    *puiType = iTrd_Json_ItemType(pstItem);
    return 0;
}

uint32_t iTrd_Json_GetName(const ITRD_JSON *pstItem, const char **ppucName) {
    if (pstItem == nullptr || ppucName == nullptr) return 1;
    *ppucName = pstItem->string;
    return 0;
}

ITRD_JSON *iTrd_Json_GetChild(const ITRD_JSON *pstItem) { return pstItem ? pstItem->child : nullptr; }
ITRD_JSON *iTrd_Json_GetNext(const ITRD_JSON *pstItem) { return pstItem ? pstItem->next : nullptr; }
// The library links the first child's prev to the last one; that is not a
// previous sibling.
ITRD_JSON *iTrd_Json_GetPrev(const ITRD_JSON *pstItem) {
    if (pstItem == nullptr || pstItem->prev == nullptr || pstItem->prev->next != pstItem) return nullptr;
    return pstItem->prev;
}

uint32_t iTrd_Json_GetArraySize(const ITRD_JSON *pstItem) {
    if (pstItem == nullptr) return 0;
    return static_cast<uint32_t>(cJSON_GetArraySize(pstItem));
}

ITRD_JSON *iTrd_Json_GetArrayItem(const ITRD_JSON *pstItem, int32_t iIndex) {
    if (pstItem == nullptr || iIndex < 0) return nullptr;
    return cJSON_GetArrayItem(pstItem, iIndex);
}

ITRD_JSON *iTrd_Json_GetObjectItem(const ITRD_JSON *pstItem, const char *pucName) {
    return FindMember(pstItem, pucName);
}

uint32_t iTrd_Json_GetInt(const ITRD_JSON *pstItem, int32_t *piValue) {
    if (pstItem == nullptr || piValue == nullptr || !cJSON_IsNumber(pstItem)) return 1;
    const double d = pstItem->valuedouble;
    // The library saturates valueint; a value it could not hold is refused.
    if (!(d > kInt32Min - 1.0 && d < kInt32Max + 1.0)) return 1;
    *piValue = static_cast<int32_t>(d);
    return 0;
}

uint32_t iTrd_Json_GetIntEx(const ITRD_JSON *pstItem, uint32_t *puiValue) {
    if (puiValue == nullptr) return 1;
    *puiValue = 0;
    if (pstItem == nullptr) return 1;
    switch (iTrd_Json_ItemType(pstItem)) {
        case EN_ITRD_JSON_NUMBER: {
            const double d = pstItem->valuedouble;
            if (d > kInt32Min - 1.0 && d < kInt32Max + 1.0) {
                *puiValue = static_cast<uint32_t>(static_cast<int32_t>(d));
                return 0;
            }
            // Beyond the signed range only whole numbers up to 2^32-1, as the
            // SDK writes its unsigned settings.
            if (IsIntegral(d) && d >= kInt32Min && d <= kUint32Max) {
                *puiValue = static_cast<uint32_t>(static_cast<int64_t>(d));
                return 0;
            }
            return 1;
        }
        case EN_ITRD_JSON_FALSE: return 0;
        case EN_ITRD_JSON_TRUE: *puiValue = 1; return 0;
        case EN_ITRD_JSON_STRING: {
            uint32_t uiValue = 0;
            if (pstItem->valuestring == nullptr || !ParseDecimalPattern(pstItem->valuestring, &uiValue)) return 1;
            *puiValue = uiValue;
            return 0;
        }
        default: return 1;
    }
}

uint32_t iTrd_Json_GetDouble(const ITRD_JSON *pstItem, double *pdValue) {
    if (pstItem == nullptr || pdValue == nullptr || !cJSON_IsNumber(pstItem)) return 1;
    *pdValue = pstItem->valuedouble;
    return 0;
}

uint32_t iTrd_Json_GetString(const ITRD_JSON *pstItem, const char **ppucText) {
    if (ppucText == nullptr) return 1;
    *ppucText = "";
    if (pstItem == nullptr || !cJSON_IsString(pstItem) || pstItem->valuestring == nullptr) return 1;
    *ppucText = pstItem->valuestring;
    return 0;
}

ITRD_JSON *iTrd_Json_CreateNull() { return cJSON_CreateNull(); }
ITRD_JSON *iTrd_Json_CreateTrue() { return cJSON_CreateTrue(); }
ITRD_JSON *iTrd_Json_CreateFalse() { return cJSON_CreateFalse(); }
ITRD_JSON *iTrd_Json_CreateBool(int32_t iValue) { return cJSON_CreateBool(iValue != 0); }
ITRD_JSON *iTrd_Json_CreateNumber(double dValue) { return cJSON_CreateNumber(dValue); }

ITRD_JSON *iTrd_Json_CreateString(const char *pucText) {
    if (pucText == nullptr) return nullptr;
    return cJSON_CreateString(pucText);
}

ITRD_JSON *iTrd_Json_CreateNumString(double d) {
    char aucText[kNumTextLen];
    NumberText(d, aucText);
    return iTrd_Json_CreateString(aucText);
}

ITRD_JSON *iTrd_Json_CreateArray() { return cJSON_CreateArray(); }
ITRD_JSON *iTrd_Json_CreateObject() { return cJSON_CreateObject(); }

uint32_t iTrd_Json_AddItemToArray(ITRD_JSON *pstArray, ITRD_JSON *pstItem) {
    if (pstArray == nullptr || pstItem == nullptr) return 1;
    return cJSON_AddItemToArray(pstArray, pstItem) ? 0 : 1;
}

uint32_t iTrd_Json_AddItemToObject(ITRD_JSON *pstObject, const char *pucName, ITRD_JSON *pstItem) {
    if (pstObject == nullptr || pucName == nullptr || pstItem == nullptr) return 1;
    return cJSON_AddItemToObject(pstObject, pucName, pstItem) ? 0 : 1;
}

uint32_t iTrd_Json_DeleteItemFromArray(ITRD_JSON *pstArray, int32_t iIndex) {
    if (pstArray == nullptr) return 1;
    if (iIndex >= 0) cJSON_DeleteItemFromArray(pstArray, iIndex);
    return 0;
}

uint32_t iTrd_Json_DeleteItemFromObject(ITRD_JSON *pstObject, const char *pucName) {
    if (pstObject == nullptr || pucName == nullptr) return 1;
    ITRD_JSON *pstMember = FindMember(pstObject, pucName);
    if (pstMember != nullptr) cJSON_Delete(cJSON_DetachItemViaPointer(pstObject, pstMember));
    return 0;
}
