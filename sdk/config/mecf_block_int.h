// Pieces shared by the block readers and writers of the configuration store
// (never included from another folder): an owning JSON tree with sticky
// failure, the block-text output rules, the record lookup of the builders,
// the parse of a block text and the member lookup of the parsers.
//
// Every text a builder writes is made by the JSON adapter (strings escaped,
// compact print), so a name or token holding '"', '\' or a control
// character stays one valid text. Nothing here takes a lock.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "itrd_json.h"
#include "mecf_int.h"

// A piece of a block text at or above this length fails the builder: block
// texts travel in peer commands below 4000 characters and files are built in
// pieces of at most this size.
constexpr size_t MECF_BUILD_PIECE_MAX = 4096;

// An owned JSON tree. A failed allocation or add marks it bad; a bad tree
// prints as "" (no text).
class MecfJson {
public:
    static MecfJson Object() { return MecfJson(iTrd_Json_CreateObject()); }
    static MecfJson Array() { return MecfJson(iTrd_Json_CreateArray()); }
    // The tree of a JSON text (bad when it does not parse).
    static MecfJson Parsed(const char *text) { return MecfJson(text != nullptr ? iTrd_Json_Parse(text) : nullptr); }
    MecfJson(MecfJson &&o) noexcept : p_(o.p_), ok_(o.ok_) { o.p_ = nullptr; }
    MecfJson &operator=(MecfJson &&) = delete;
    MecfJson(const MecfJson &) = delete;
    ~MecfJson() { iTrd_Json_Delete(p_); }

    // "key":"%u" and "key":"%llu".
    MecfJson &U32(const char *key, uint32_t v) { return Item(key, iTrd_Json_CreateString(std::to_string(v).c_str())); }
    MecfJson &U64(const char *key, uint64_t v) { return Item(key, iTrd_Json_CreateString(std::to_string(v).c_str())); }
    // "key":%d, a bare JSON number (the assist file's package flag only).
    MecfJson &I32(const char *key, int32_t v) { return Item(key, iTrd_Json_CreateNumber(static_cast<double>(v))); }
    // A record text field, read no further than the field.
    template <size_t N>
    MecfJson &Text(const char *key, const char (&field)[N]) {
        return Str(key, std::string(field, strnlen(field, N)));
    }
    MecfJson &Str(const char *key, const std::string &text) { return Item(key, iTrd_Json_CreateString(text.c_str())); }
    MecfJson &Add(const char *key, MecfJson &&child) {
        ok_ = ok_ && child.ok_;
        return Item(key, child.Release());
    }
    // Array element.
    MecfJson &Push(MecfJson &&child) {
        ok_ = ok_ && child.ok_;
        ITRD_JSON *c = child.Release();
        if (c == nullptr || iTrd_Json_AddItemToArray(p_, c) != 0) {
            iTrd_Json_Delete(c);
            ok_ = false;
        }
        return *this;
    }
    MecfJson &PushText(const char *text) { return Push(MecfJson(iTrd_Json_CreateString(text))); }

    bool ok() const { return ok_ && p_ != nullptr; }
    const ITRD_JSON *get() const { return p_; }
    // Compact text; "" for a bad tree.
    std::string Print() const;
    // Compact text from the adapter's allocator (iTrd_Json_Free); NULL for a bad tree.
    char *PrintMalloc() const;

private:
    explicit MecfJson(ITRD_JSON *p) : p_(p), ok_(p != nullptr) {}
    ITRD_JSON *Release() {
        ITRD_JSON *p = p_;
        p_ = nullptr;
        return p;
    }
    MecfJson &Item(const char *key, ITRD_JSON *item) {
        if (item == nullptr || iTrd_Json_AddItemToObject(p_, key, item) != 0) {
            iTrd_Json_Delete(item);
            ok_ = false;
        }
        return *this;
    }
    ITRD_JSON *p_;
    bool ok_;
};

// Parsed tree of a block text, deleted with the scope.
class MecfJsonDoc {
public:
    explicit MecfJsonDoc(const char *text) : p_(iTrd_Json_Parse(text)) {}
    ~MecfJsonDoc() { iTrd_Json_Delete(p_); }
    MecfJsonDoc(const MecfJsonDoc &) = delete;
    MecfJsonDoc &operator=(const MecfJsonDoc &) = delete;
    const ITRD_JSON *get() const { return p_; }

private:
    ITRD_JSON *p_;
};

// "name":value as a member text (the name printed by the adapter too); ""
// when the value is bad.
std::string Mecf_JsonMember(const char *pucName, const MecfJson &value);
// "Build Json" and false when the piece is too long.
bool Mecf_PieceFits(size_t len);
// Every member (object) or element (array) of the tree as a piece.
bool Mecf_PiecesFit(const ITRD_JSON *pstTree);
// The sizing rule of every block builder: the length of the text; the text
// copied with its end mark only when it fits below the size.
uint32_t Mecf_BuildOut(const std::string &text, uint32_t uiSize, char *pucBuf);
// A support list (from the server or the peer itself) into the key id's
// record, held meanwhile; written as the record's support file only when
// it parsed (a bad text keeps the file). COS_ERR_PARAM without a record.
// pstHeld: the record, kept valid by the caller (else held here).
uint32_t Mecf_ApplySupportTree(uint64_t ullKeyId, const ITRD_JSON *hList, stru_MECF_KEYID_INF *pstHeld = nullptr);
// The given record, or the key id's held for the builder's use ("Can't Get
// %llu Cfg " when none).
MecfRecordHold Mecf_BuildRecord(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId);

// The block object a parser reads: the member of that name when present,
// else the node itself. A node or member that is not an object logs and
// gives NULL (the block is refused).
const ITRD_JSON *Mecf_BlockOf(const ITRD_JSON *hRoot, const char *pucName, uint64_t ullKeyId);
// The object of a Buf parser: the text parsed into the document; NULL with
// the "call fun" line when it does not parse, or a refusal line when its
// root is not an object.
const ITRD_JSON *Mecf_BlockParseText(const MecfJsonDoc &doc, uint64_t ullKeyId);
// The argument check of the block parsers: the "inparam err" line of the
// missing argument, false.
inline bool Mecf_ParserArgs(const void *hRoot, const void *pstInfo) {
    if (hRoot == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(hRoot)");
        return false;
    }
    if (pstInfo == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pstInfo)");
        return false;
    }
    return true;
}
inline uint32_t Mecf_IsPeer(const stru_MECF_KEYID_INF *p) { return p->ullKeyId != MECF_KEYID_OWNER ? 1 : 0; }
inline unsigned long long Mecf_Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Buf-parser boilerplate: argument checks, parse, refusal of a non-object
// root, then the parser on the object.
template <class Fn>
uint32_t Mecf_ParseBufWith(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo, Fn fn) {
    if (pucBuf == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pucBuf)");
        return COS_ERR_PARAM;
    }
    if (pstInfo == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pstInfo)");
        return COS_ERR_PARAM;
    }
    MecfJsonDoc doc(pucBuf);
    const ITRD_JSON *root = Mecf_BlockParseText(doc, pstInfo->ullKeyId);
    if (root == nullptr) return COS_ERR;
    return fn(root);
}
