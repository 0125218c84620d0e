// Certificate block: its reader and its writers (own file of 23 members,
// peer file of 21 or 20, the forms sent to peers of 12 or 11), driven by one
// table of members in the order of the own file.
//
// The account user and password are written only for the own record; the
// company id and key are never written. No lock of its own: callers hold the
// store's mutex over the record; the change notice goes out in the caller's
// thread.
#include <charconv>
#include <cstddef>

#include "cos_log.h"
#include "mecf_block_int.h"

namespace {

// Kind picks how a member is read and written: Cid as a 64-bit number parsed from text, Num and
// Sign as uint32_t, and Text as a bounded char array.
enum class Kind : uint8_t { Cid, Num, Sign, Text };

struct Field {
    const char *key;
    Kind kind;
    size_t off;     // offset in stru_MECF_CERTIFICATE
    uint32_t size;  // text field size
};

// Numbers carry size 0; a text's size is its array size, which bounds both the parse and the
// strnlen in AddField.
#define NUM(k, f) Field{k, Kind::Num, offsetof(stru_MECF_CERTIFICATE, f), 0}
#define TXT(k, f) Field{k, Kind::Text, offsetof(stru_MECF_CERTIFICATE, f), sizeof(stru_MECF_CERTIFICATE::f)}

// Members in the order of the own record's file.
constexpr Field kFields[] = {
    Field{"cid", Kind::Cid, offsetof(stru_MECF_CERTIFICATE, cid), 0},
    TXT("cpass", cpass),
    NUM("service", service),
    NUM("os_type", os_type),
    NUM("dev_regist", dev_regist),
    NUM("auth_type", auth_type),
    NUM("auth_status", auth_status),
    NUM("auth_time", auth_time),
    NUM("auth_change_flag", auth_change_flag),
    NUM("auth_region", auth_region),
    NUM("request_region", request_region),
    Field{"sign", Kind::Sign, offsetof(stru_MECF_CERTIFICATE, sign), 0},
    TXT("symbol", symbol),
    TXT("app_id", app_id),
    TXT("plat_version", plat_version),
    TXT("user", user),
    TXT("user_pwd", user_pwd),
    TXT("info_serv", info_serv),
    TXT("user_serv", user_serv),
    TXT("push_serv", push_serv),
    TXT("auth_serv", auth_serv),
    TXT("comm_serv", comm_serv),
    TXT("cloud_serv", cloud_serv),
};
#undef NUM
#undef TXT

// These are positions in kFields: sign at 11, user at 15 and user_pwd at 16. They must follow any
// reordering of that table.
constexpr size_t kUser = 15, kUserPwd = 16, kSign = 11;
// Members sent to peers, in their order (indexes into kFields).
constexpr size_t kPushOrder[] = {0, 2, 3, kSign, 14, 13, 17, 18, 19, 20, 21, 22};

// Valid only for Num and Sign fields, whose offsets lead to uint32_t members.
uint32_t &NumAt(stru_MECF_CERTIFICATE &c, const Field &f) {
    return *reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(&c) + f.off);
}
char *TextAt(stru_MECF_CERTIFICATE &c, const Field &f) { return reinterpret_cast<char *>(&c) + f.off; }

void AddField(MecfJson &o, stru_MECF_CERTIFICATE &c, const Field &f) {
    switch (f.kind) {
    case Kind::Cid: o.U64(f.key, c.cid); break;
    case Kind::Num:
    case Kind::Sign: o.U32(f.key, NumAt(c, f)); break;
    case Kind::Text: {
        const char *t = TextAt(c, f);
        // strnlen stops at f.size, so a text filling its array without a terminator is not read
        // past its field.
        o.Str(f.key, std::string(t, strnlen(t, f.size)));
        break;
    }
    }
}

// "cid": a decimal text of at most 63 characters.
void ReadCid(const ITRD_JSON *hRoot, stru_MECF_CERTIFICATE &c) {
    char text[MECF_TEXT_LEN] = {};
    // A missing or empty "cid" leaves c.cid unchanged.
    if (Mecf_Parse_String(hRoot, "cid", text, sizeof(text)) != COS_OK || text[0] == '\0') return;
    uint64_t v = 0;
    const char *end = text + strlen(text);
    // from_chars takes the leading digits: "12ab" stores 12. A text with no leading digit, such as
    // "-5", or a value beyond uint64_t logs a warning and leaves c.cid unchanged.
    const auto r = std::from_chars(text, end, v);
    if (r.ec != std::errc() || r.ptr == text) {
        COS_LOG_WARN(MECF_LOGSTR, "Json cid %s Not Number", text);
        return;
    }
    c.cid = v;
}

MecfJson Tree(stru_MECF_KEYID_INF *p, uint64_t ullKeyId, uint32_t uiSign) {
    // The owner's file writes all 23 members. Any other key skips user and user_pwd, giving 21,
    // and also skips sign when uiSign is 0, giving 20.
    const bool own = ullKeyId == MECF_KEYID_OWNER;
    MecfJson o = MecfJson::Object();
    for (size_t i = 0; i < std::size(kFields); ++i) {
        if (!own && (i == kUser || i == kUserPwd)) continue;
        if (!own && i == kSign && uiSign == 0) continue;
        AddField(o, p->stCertificate, kFields[i]);
    }
    return o;
}

MecfJson PushTree(stru_MECF_KEYID_INF *p, uint64_t ullKeyId) {
    MecfJson o = MecfJson::Object();
    for (size_t i : kPushOrder) {
        // In the push form, a non-owner key drops the sign whatever the caller asks.
        if (i == kSign && ullKeyId != MECF_KEYID_OWNER) continue;
        AddField(o, p->stCertificate, kFields[i]);
    }
    return o;
}

uint32_t Out(const MecfJson &o, uint32_t uiSize, char *pucBuf) {
    // Returns 0 and writes nothing when Mecf_PiecesFit rejects the tree.
    if (!Mecf_PiecesFit(o.get())) return 0;
    return Mecf_BuildOut(o.Print(), uiSize, pucBuf);
}

}  // namespace

uint32_t Mecf_Parse_Certificate(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad,
                                uint32_t uiPeer) {
    if (!Mecf_ParserArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    stru_MECF_CERTIFICATE &c = pstInfo->stCertificate;
    // Members are read in table order; how a missing key is handled is left to each parse helper.
    for (const Field &f : kFields) {
        switch (f.kind) {
        case Kind::Cid: ReadCid(hRoot, c); break;
        case Kind::Num: Mecf_Parse_UI(hRoot, f.key, &NumAt(c, f)); break;
        case Kind::Sign: Mecf_Parse_Sign(hRoot, &c.sign, uiLoad, uiPeer); break;
        case Kind::Text: Mecf_Parse_String(hRoot, f.key, TextAt(c, f), f.size); break;
        }
        // version_class is derived right after plat_version is read, so it follows the new text.
        if (strcmp(f.key, "plat_version") == 0) Mecf_ParseVersionClass(c.plat_version, &c.version_class);
    }
    const uint64_t key = pstInfo->ullKeyId;
    // One change notice is sent after all members are read, not one per member.
    Mecf_CfgChangeFun(key, EN_MECF_CFG_TYPE_AUTH);
    COS_LOG_INFO(MECF_LOGSTR,
                 "[%llu] %u OS:%u DevReg:%u AuType:%u AuCh:%u ReqReg:%u Status:%u AppId:%s Version:%s Info:%s "
                 "User:%s Cloud:%s Push:%s Auth:%s Comm:%s",
                 Mecf_Ull(key), c.service, c.os_type, c.dev_regist, c.auth_type, c.auth_change_flag,
                 c.request_region, c.auth_status, c.app_id, c.plat_version, c.info_serv, c.user_serv, c.cloud_serv,
                 c.push_serv, c.auth_serv, c.comm_serv);
    return COS_OK;
}

uint32_t Mecf_Parse_CertificateBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo) {
    return Mecf_ParseBufWith(pucBuf, pstInfo, [&](const ITRD_JSON *root) {
        return Mecf_Parse_Certificate(root, pstInfo, 1, Mecf_IsPeer(pstInfo));
    });
}

uint32_t Mecf_Build_Certificate(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiSize,
                                char *pucBuf) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return 0;
    return Out(Tree(p, ullKeyId, uiSign), uiSize, pucBuf);
}

uint32_t Mecf_Build_CertificatePush(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return 0;
    return Out(PushTree(p, ullKeyId), uiSize, pucBuf);
}

char *Mecf_Build_CertificateMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    stru_MECF_KEYID_INF *p = hold.get();
    // Unlike the buffer forms, there is no piece check here.
    return p != nullptr ? Tree(p, ullKeyId, uiSign).PrintMalloc() : nullptr;
}
