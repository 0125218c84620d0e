// Service block (S_CLOUD, S_CLOUD_VIEW, S_PUSH, S_EMAIL, S_MESSAGE: a
// member's presence is the service's support flag), its file and upload
// forms chosen by content mask, one builder per member, the service support
// list an info server answers and the request member listing the supported
// services.
//
// No lock of its own, except the request-member builder, which holds the
// store's recursive mutex while it reads the support flags. The cloud
// secret renewal and the change notices run in the caller's thread.
#include <algorithm>
#include <cstddef>

#include "cos_log.h"
#include "mecf_block_int.h"

namespace {

// One table entry per service member, tying together its mask bit, JSON member name, log name,
// support flag (as a pointer to member) and optional text field, so parsing and building each
// member go through the same code.
struct Srv {
    // Tested against the caller's uiMask in BlockTree; a member whose bit is clear is left out of
    // the file form.
    uint32_t bit;       // content bit
    const char *member;
    const char *logName;  // in "Not Support %s"
    // Chooses which stru_MECF_SERVICE_FLAG of the service block the member uses; uiSupport marks
    // presence and uiUser holds the "flag" value.
    stru_MECF_SERVICE_FLAG stru_MECF_SERVICE::*flag;
    const char *textKey;  // nullptr: "flag" only
    // Byte offset of the text buffer inside stru_MECF_SERVICE, added by TextOf; textSize bounds
    // both the read (Mecf_Parse_String) and the write (strnlen), and both are 0 and unused when
    // textKey is nullptr.
    size_t textOff;
    uint32_t textSize;
};

// In the order the members are written.
constexpr Srv kCloud{EN_MECF_SRV_CONTENT_CLOUD, "S_CLOUD", "CLOUD", &stru_MECF_SERVICE::stCloud, nullptr, 0, 0};
// Cloud view, like cloud, carries only "flag", so its text fields are never read.
constexpr Srv kCloudView{EN_MECF_SRV_CONTENT_CLOUDVIEW, "S_CLOUD_VIEW", "CLOUD_VIEW", &stru_MECF_SERVICE::stCloudView,
                         nullptr, 0, 0};
// The push member's "token" text lives in push_token, up to MECF_ADDR_LEN bytes.
constexpr Srv kPush{EN_MECF_SRV_CONTENT_PUSH, "S_PUSH", "PUSH", &stru_MECF_SERVICE::stPush, "token",
                    offsetof(stru_MECF_SERVICE, push_token), MECF_ADDR_LEN};
constexpr Srv kEmail{EN_MECF_SRV_CONTENT_EMAIL, "S_EMAIL", "EMAIL", &stru_MECF_SERVICE::stEmail, "email",
                     offsetof(stru_MECF_SERVICE, email), MECF_ADDR_LEN};
// The "message" text is stored in the mobile field, up to MECF_TEXT_LEN bytes.
constexpr Srv kMessage{EN_MECF_SRV_CONTENT_MESSAGE, "S_MESSAGE", "MESSAGE", &stru_MECF_SERVICE::stMessage, "message",
                       offsetof(stru_MECF_SERVICE, mobile), MECF_TEXT_LEN};
// Member order for the file form, the name lookup and the support list; the two parsers walk their
// own orders.
constexpr const Srv *kWriteOrder[] = {&kCloud, &kCloudView, &kPush, &kEmail, &kMessage};

// Address of the member's text buffer, found by adding textOff to the start of the service block.
char *TextOf(stru_MECF_SERVICE &s, const Srv &d) { return reinterpret_cast<char *>(&s) + d.textOff; }

// Builds the member object, for example {"flag":3,"token":"abc"} for push; the text is cut at its
// first NUL or at textSize, so a buffer filled to the end with no terminator still gives at most
// textSize characters.
MecfJson MemberTree(stru_MECF_SERVICE &s, const Srv &d) {
    MecfJson o = MecfJson::Object();
    o.U32("flag", (s.*d.flag).uiUser);
    if (d.textKey != nullptr) {
        const char *t = TextOf(s, d);
        o.Str(d.textKey, std::string(t, strnlen(t, d.textSize)));
    }
    return o;
}

// One member; present: supported, its flag and text taken; absent: not
// supported, the user settings kept.
uint32_t ParseMember(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo, const Srv &d) {
    // Checked before the record is touched, so a null record only logs and returns COS_ERR_PARAM.
    if (pstInfo == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pstInfo)");
        return COS_ERR_PARAM;
    }
    stru_MECF_SERVICE &s = pstInfo->stService;
    stru_MECF_SERVICE_FLAG &f = s.*d.flag;
    // An absent member only clears uiSupport; uiUser and the text keep their earlier values, so
    // they return if the service is listed again.
    if (hItem == nullptr) {
        f.uiSupport = 0;
        COS_LOG_WARN(MECF_LOGSTR, "[%llu] Not Support %s", Mecf_Ull(pstInfo->ullKeyId), d.logName);
        return COS_OK;
    }
    // A present member fires the service change notice each time, whether or not any value differs
    // from the stored one.
    f.uiSupport = 1;
    Mecf_Parse_UI(hItem, "flag", &f.uiUser);
    if (d.textKey != nullptr) Mecf_Parse_String(hItem, d.textKey, TextOf(s, d), d.textSize);
    Mecf_CfgChangeFun(pstInfo->ullKeyId, EN_MECF_CFG_TYPE_SERVICE);
    return COS_OK;
}

// Returns what Mecf_BuildOut gives, or 0 when no record can be had or the member text fails
// Mecf_PieceFits.
uint32_t BuildMember(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, const Srv &d, uint32_t uiSize, char *pucBuf) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return 0;
    const std::string t = Mecf_JsonMember(d.member, MemberTree(p->stService, d));
    return Mecf_PieceFits(t.size()) ? Mecf_BuildOut(t, uiSize, pucBuf) : 0;
}

// Wraps the member in its own object, for example {"S_EMAIL":{"flag":1,"email":"..."}}, and
// returns the buffer from PrintMalloc, or nullptr when no record can be had.
char *MemberMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, const Srv &d) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return nullptr;
    MecfJson o = MecfJson::Object();
    o.Add(d.member, MemberTree(p->stService, d));
    return o.PrintMalloc();
}

// The block object of the file form; false when the mask names no service
// or a member is too long.
bool BlockTree(stru_MECF_KEYID_INF *p, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiMask, MecfJson &o) {
    // A mask with none of the service content bits builds nothing.
    if ((uiMask & EN_MECF_SRV_CONTENT_ALL) == 0) {
        COS_LOG_INFO(MECF_LOGSTR, "[%llu] Service Content Type :%x", Mecf_Ull(ullKeyId), uiMask);
        return false;
    }
    // The sign is written when the caller asks for it, and always for the owner record.
    if (uiSign != 0 || ullKeyId == MECF_KEYID_OWNER) o.U32("sign", p->stService.sign);
    for (const Srv *d : kWriteOrder) {
        // A member is written only when its bit is in the mask and its service is supported; for
        // example, a mask holding push and email with only email supported writes just S_EMAIL.
        if ((uiMask & d->bit) == 0 || (p->stService.*d->flag).uiSupport == 0) continue;
        o.Add(d->member, MemberTree(p->stService, *d));
    }
    // The block is refused when a member is too long for Mecf_PiecesFit, even though the members
    // were already added to o.
    return Mecf_PiecesFit(o.get());
}

// Logs a null record and passes it on unchanged; both block builders then return 0.
stru_MECF_KEYID_INF *Given(stru_MECF_KEYID_INF *pstInfo) {
    if (pstInfo == nullptr) MECF_LOG_INPARAM("(_VOID *)(pstInfo)");
    return pstInfo;
}

}  // namespace

// ---- parsers ----

uint32_t Mecf_Parse_ServicePush(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo) {
    // Each per-member parser takes a single member item; a null hItem marks the service
    // unsupported.
    return ParseMember(hItem, pstInfo, kPush);
}
uint32_t Mecf_Parse_ServiceEmail(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo) {
    return ParseMember(hItem, pstInfo, kEmail);
}
uint32_t Mecf_Parse_ServiceCloud(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo) {
    return ParseMember(hItem, pstInfo, kCloud);
}
uint32_t Mecf_Parse_ServiceCloudView(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo) {
    return ParseMember(hItem, pstInfo, kCloudView);
}
uint32_t Mecf_Parse_ServiceMessage(const ITRD_JSON *hItem, stru_MECF_KEYID_INF *pstInfo) {
    return ParseMember(hItem, pstInfo, kMessage);
}

// Reads the "service" block of a file or peer text; returns COS_ERR when the block is missing, and
// otherwise COS_OK whatever the members hold.
uint32_t Mecf_Parse_Service(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo, uint32_t uiLoad, uint32_t uiPeer) {
    if (!Mecf_ParserArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    const ITRD_JSON *b = Mecf_BlockOf(hRoot, "service", pstInfo->ullKeyId);
    if (b == nullptr) return COS_ERR;
    // uiLoad and uiPeer are passed through to Mecf_Parse_Sign with the block's sign.
    Mecf_Parse_Sign(b, &pstInfo->stService.sign, uiLoad, uiPeer);
    // Each of the five members is looked up; a missing one becomes a nullptr item and so is marked
    // unsupported, and each present one fires its own change notice.
    for (const Srv *d : {&kPush, &kEmail, &kCloud, &kCloudView, &kMessage}) {
        ParseMember(iTrd_Json_GetObjectItem(b, d->member), pstInfo, *d);
    }
    return COS_OK;
}

// Text form: parsed as a load (uiLoad 1), with the peer flag taken from the record.
uint32_t Mecf_Parse_ServiceBuf(const char *pucBuf, stru_MECF_KEYID_INF *pstInfo) {
    return Mecf_ParseBufWith(pucBuf, pstInfo, [&](const ITRD_JSON *root) {
        return Mecf_Parse_Service(root, pstInfo, 1, Mecf_IsPeer(pstInfo));
    });
}

// Sets support only for the member whose name matches exactly; unknown names are ignored and
// support is never cleared here.
uint32_t Mecf_Parse_ServiceName(stru_MECF_SERVICE *pstService, const char *pucName) {
    COS_CHECK_PTR(COS_LOGSTR, pstService);
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    for (const Srv *d : kWriteOrder) {
        if (strcmp(d->member, pucName) == 0) (pstService->*d->flag).uiSupport = 1;
    }
    return COS_OK;
}

uint32_t Mecf_Parse_SrvSupport(const ITRD_JSON *hRoot, stru_MECF_KEYID_INF *pstInfo) {
    // The list names at most this many services.
    constexpr uint32_t kNamesRead = 5;
    // Own record: a user change seen this many times renews the cloud secret.
    constexpr uint32_t kUserChangeRenew = 2;
    if (!Mecf_ParserArgs(hRoot, pstInfo)) return COS_ERR_PARAM;
    const uint64_t key = pstInfo->ullKeyId;
    const ITRD_JSON *list = iTrd_Json_GetObjectItem(hRoot, "service");
    if (iTrd_Json_ItemType(list) != EN_ITRD_JSON_ARRAY) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Srv Support List Not Array", Mecf_Ull(key));
        return COS_ERR;
    }
    // Starts with every service unsupported, so any service the list leaves out is switched off
    // below.
    stru_MECF_SERVICE scratch{};
    // Only the first five entries are read; a list of seven names has its last two ignored.
    const uint32_t n = std::min(iTrd_Json_GetArraySize(list), kNamesRead);
    for (uint32_t i = 0; i < n; ++i) {
        const ITRD_JSON *item = iTrd_Json_GetArrayItem(list, static_cast<int32_t>(i));
        // Entries that are not strings are skipped without ending the loop.
        if (iTrd_Json_ItemType(item) != EN_ITRD_JSON_STRING) continue;
        const char *name = "";
        iTrd_Json_GetString(item, &name);
        Mecf_Parse_ServiceName(&scratch, name);
    }
    stru_MECF_SERVICE &s = pstInfo->stService;
    bool changed = false;
    // Copies each support flag into the record and notes whether any of them changed.
    for (const Srv *d : {&kPush, &kCloud, &kEmail, &kMessage, &kCloudView}) {
        const uint32_t v = (scratch.*d->flag).uiSupport;
        if ((s.*d->flag).uiSupport != v) {
            (s.*d->flag).uiSupport = v;
            changed = true;
        }
    }
    const bool own = key == MECF_KEYID_OWNER;
    // Runs whether or not the list changed anything: the own record renews the cloud secret once
    // the user change count has reached 2 and cloud is supported, then starts counting again from
    // 0.
    if (own && pstInfo->uiUserChangeCnt >= kUserChangeRenew && s.stCloud.uiSupport != 0) {
        Mecf_Ext_SetUpdateSecret();
        COS_LOG_INFO(MECF_LOGSTR, "User Changed And Support Cloud Service :%u ", pstInfo->uiUserChangeCnt);
        pstInfo->uiUserChangeCnt = 0;
    }
    // A change fires one notice; the own record also bumps its sign, so the next build that writes
    // a sign carries the new value.
    if (changed) {
        Mecf_CfgChangeFun(key, EN_MECF_CFG_TYPE_SERVICE);
        if (own) ++s.sign;
    }
    return COS_OK;
}

// ---- builders ----

uint32_t Mecf_Build_ServiceCloud(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf) {
    return BuildMember(pstInfo, ullKeyId, kCloud, uiSize, pucBuf);
}
uint32_t Mecf_Build_ServiceCloudView(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize,
                                     char *pucBuf) {
    return BuildMember(pstInfo, ullKeyId, kCloudView, uiSize, pucBuf);
}
uint32_t Mecf_Build_ServicePush(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf) {
    return BuildMember(pstInfo, ullKeyId, kPush, uiSize, pucBuf);
}
uint32_t Mecf_Build_ServiceEmail(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf) {
    return BuildMember(pstInfo, ullKeyId, kEmail, uiSize, pucBuf);
}
uint32_t Mecf_Build_ServiceMessage(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf) {
    return BuildMember(pstInfo, ullKeyId, kMessage, uiSize, pucBuf);
}

char *Mecf_Build_ServicePushMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId) {
    return MemberMalloc(pstInfo, ullKeyId, kPush);
}
char *Mecf_Build_ServiceCloudMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId) {
    return MemberMalloc(pstInfo, ullKeyId, kCloud);
}
char *Mecf_Build_ServiceCloudViewMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId) {
    return MemberMalloc(pstInfo, ullKeyId, kCloudView);
}
char *Mecf_Build_ServiceEmailMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId) {
    return MemberMalloc(pstInfo, ullKeyId, kEmail);
}
char *Mecf_Build_ServiceMessageMalloc(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId) {
    return MemberMalloc(pstInfo, ullKeyId, kMessage);
}

// Returns 0 for a null record or when BlockTree refuses the mask or the lengths.
uint32_t Mecf_Build_Service(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiMask,
                            uint32_t uiSize, char *pucBuf) {
    stru_MECF_KEYID_INF *p = Given(pstInfo);
    if (p == nullptr) return 0;
    MecfJson o = MecfJson::Object();
    if (!BlockTree(p, ullKeyId, uiSign, uiMask, o)) return 0;
    return Mecf_BuildOut(o.Print(), uiSize, pucBuf);
}

// Same block nested under "service" next to the certificate's cid, as {"cid":...,"service":{...}}.
uint32_t Mecf_Build_ServiceWithCid(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSign, uint32_t uiMask,
                                   uint32_t uiSize, char *pucBuf) {
    stru_MECF_KEYID_INF *p = Given(pstInfo);
    if (p == nullptr) return 0;
    MecfJson inner = MecfJson::Object();
    if (!BlockTree(p, ullKeyId, uiSign, uiMask, inner)) return 0;
    MecfJson o = MecfJson::Object();
    o.U64("cid", p->stCertificate.cid).Add("service", std::move(inner));
    return Mecf_BuildOut(o.Print(), uiSize, pucBuf);
}

// The record hold is taken before the mutex, and the flags are read under it.
uint32_t Mecf_Build_SrvSupport(stru_MECF_KEYID_INF *pstInfo, uint64_t ullKeyId, uint32_t uiSize, char *pucBuf) {
    const MecfRecordHold hold = Mecf_BuildRecord(pstInfo, ullKeyId);
    MecfLockGuard lock;
    stru_MECF_KEYID_INF *p = hold.get();
    if (p == nullptr) return 0;
    MecfJson names = MecfJson::Array();
    bool any = false;
    // For example, with cloud and email supported this writes "service":["S_CLOUD","S_EMAIL"].
    for (const Srv *d : kWriteOrder) {
        if ((p->stService.*d->flag).uiSupport == 0) continue;
        names.PushText(d->member);
        any = true;
    }
    // A record that supports no service builds nothing and returns 0.
    if (!any) {
        COS_LOG_ERR(MECF_LOGSTR, "%llu Srv Support Inf ", Mecf_Ull(ullKeyId));
        return 0;
    }
    return Mecf_BuildOut(Mecf_JsonMember("service", names), uiSize, pucBuf);
}
