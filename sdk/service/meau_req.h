// The account client's request operations of device authentication and the
// route queries, with their reply handlers. Every operation takes the
// request id first; results as Meau_PostRequest (0, 2, 3, 13).
#pragma once

#include <cstdint>

#include "meau.h"

// Request-type codes with fixed numeric values and gaps (1 to 8, 20, 24, 25, 27, 40 and 42 to 49
// are unused), so they are not indices into a table. A new type needs a number not yet taken, and
// the uint32_t base keeps the size fixed.
enum EN_MEAU_REQ_TYPE : uint32_t {
    EN_MEAU_REQ_AUTH_ADDR = 0,
    EN_MEAU_REQ_REGIST_STATUS = 9,
    EN_MEAU_REQ_REGIST_VCODE = 10,
    EN_MEAU_REQ_SERVICE_VCODE = 11,
    EN_MEAU_REQ_USR_REGIST = 12,
    EN_MEAU_REQ_USR_LOGIN = 13,
    EN_MEAU_REQ_BIND_MOBILE = 14,
    EN_MEAU_REQ_BIND_EMAIL = 15,
    EN_MEAU_REQ_LOGOUT = 16,
    EN_MEAU_REQ_AUTH_SESSION = 17,
    EN_MEAU_REQ_FIND_PASSWD = 18,
    EN_MEAU_REQ_RESET_PASSWD = 19,
    EN_MEAU_REQ_DEV_REGIST = 21,
    EN_MEAU_REQ_DEV_UPDATE = 22,
    EN_MEAU_REQ_DEV_QUERY = 23,
    EN_MEAU_REQ_DEV_BATCH_QUERY = 26,
    EN_MEAU_REQ_USRSYS_ROUTE = 28,
    EN_MEAU_REQ_SERVICE_ROUTE = 29,
    EN_MEAU_REQ_INIT_STATUS = 30,
    EN_MEAU_REQ_USR_REFRESH = 31,
    EN_MEAU_REQ_USR_EXTENSION = 32,
    EN_MEAU_REQ_USR_SESSION = 33,
    EN_MEAU_REQ_ADD_CID = 34,
    EN_MEAU_REQ_UPDATE_CID = 35,
    EN_MEAU_REQ_DEL_CID = 36,
    EN_MEAU_REQ_SYNC_CIDS = 37,
    EN_MEAU_REQ_TOTAL_POINT = 38,
    EN_MEAU_REQ_TASK_POINT = 39,
    EN_MEAU_REQ_ACCOUNT_BY_MID = 41,
    EN_MEAU_REQ_SEND_EMAIL = 50,
    EN_MEAU_REQ_TRANSFER = 51,
    EN_MEAU_REQ_BIND = 52,
    EN_MEAU_REQ_UNBIND = 53,
};

// User operations (auth server).
uint32_t Meau_AUC_UsrGetRegstStatus(uint32_t uiReqId, const char *pucMid, PFUN_MEAU_RSP pfunRsp, void *pvUserData);
// This has exactly the same signature as Meau_AUC_UsrGetServiceVerifycode below, since both take
// only a phone number, so calling one in place of the other still compiles.
uint32_t Meau_AUC_UsrGetRegstVerifycode(uint32_t uiReqId, const char *pucPhone, PFUN_MEAU_RSP pfunRsp,
                                        void *pvUserData);
uint32_t Meau_AUC_UsrGetServiceVerifycode(uint32_t uiReqId, const char *pucPhone, PFUN_MEAU_RSP pfunRsp,
                                          void *pvUserData);
uint32_t Meau_AUC_UsrRegstByEmail(uint32_t uiReqId, const char *pucAccount, const char *pucPwd, PFUN_MEAU_RSP pfunRsp,
                                  void *pvUserData);
// The argument order is phone, password, code, all const char *, so a swapped pair still compiles.
// The phone-reset call below puts the phone last instead.
uint32_t Meau_AUC_UsrRegstByMobile(uint32_t uiReqId, const char *pucPhone, const char *pucPwd, const char *pucCode,
                                   PFUN_MEAU_RSP pfunRsp, void *pvUserData);
uint32_t Meau_AUC_UsrLoginByEmail(uint32_t uiReqId, const char *pucAccount, const char *pucPwd, PFUN_MEAU_RSP pfunRsp,
                                  void *pvUserData);
// This has the same shape as the e-mail login above: only the meaning of the first text differs, a
// phone number here and an e-mail account there.
uint32_t Meau_AUC_UsrLoginByMobile(uint32_t uiReqId, const char *pucPhone, const char *pucPwd, PFUN_MEAU_RSP pfunRsp,
                                   void *pvUserData);
uint32_t Meau_AUC_UsrLoginByVerifycode(uint32_t uiReqId, const char *pucPhone, const char *pucCode,
                                       PFUN_MEAU_RSP pfunRsp, void *pvUserData);
// Three texts in the order symbol, account, password. The symbol comes first, unlike in the other
// login calls.
uint32_t Meau_AUC_UsrLoginByThirdSymBol(uint32_t uiReqId, const char *pucSymbol, const char *pucAccount,
                                        const char *pucPwd, PFUN_MEAU_RSP pfunRsp, void *pvUserData);
// The binding calls take the login id first, then the new phone or e-mail account, then its code.
uint32_t Meau_AUC_UsrBindMobile(uint32_t uiReqId, const char *pucLoginId, const char *pucPhone, const char *pucCode,
                                PFUN_MEAU_RSP pfunRsp, void *pvUserData);
uint32_t Meau_AUC_UsrBindEmail(uint32_t uiReqId, const char *pucLoginId, const char *pucAccount, const char *pucCode,
                               PFUN_MEAU_RSP pfunRsp, void *pvUserData);
uint32_t Meau_AUC_UsrLogOut(uint32_t uiReqId, const char *pucLoginId, PFUN_MEAU_RSP pfunRsp, void *pvUserData);
// The parameters (login id, then ts) are the same as those of Meau_AUC_QuerySessionAccount and
// Meau_AUC_UsrSyncZelCidList, so only the function chosen tells these requests apart.
uint32_t Meau_AUC_AutherSession(uint32_t uiReqId, const char *pucLoginId, const char *pucTs, PFUN_MEAU_RSP pfunRsp,
                                void *pvUserData);
uint32_t Meau_AUC_UsrFindPassWdByEmail(uint32_t uiReqId, const char *pucAccount, PFUN_MEAU_RSP pfunRsp,
                                       void *pvUserData);
// The order here is new password, code, phone, which reverses the phone-first order of the mobile
// registration. All three are const char *, so a mix-up compiles silently.
uint32_t Meau_AUC_UsrRestPassWdByPhone(uint32_t uiReqId, const char *pucNewPwd, const char *pucCode,
                                       const char *pucPhone, PFUN_MEAU_RSP pfunRsp, void *pvUserData);
// User-system server.
uint32_t Meau_AUC_UsrReFresh(uint32_t uiReqId, const char *pucCid, const char *pucLoginId, PFUN_MEAU_RSP pfunRsp,
                             void *pvUserData);
// Six text fields come first, then sex and marital status as numbers. They are all positional with
// no struct around them, so callers must keep this exact order.
uint32_t Meau_AUC_UsrUpdateExtension(uint32_t uiReqId, const char *pucLoginId, const char *pucBirthday,
                                     const char *pucProvince, const char *pucAddress, const char *pucNickname,
                                     const char *pucCity, const char *pucCountry, uint32_t uiSex, uint32_t uiMarried,
                                     PFUN_MEAU_RSP pfunRsp, void *pvUserData);
uint32_t Meau_AUC_QuerySessionAccount(uint32_t uiReqId, const char *pucLoginId, const char *pucTs,
                                      PFUN_MEAU_RSP pfunRsp, void *pvUserData);
// The add call and the update call below have identical parameters (login id, CID as text, device
// user, password), so picking the wrong one still compiles.
uint32_t Meau_AUC_UsrAddZelCid(uint32_t uiReqId, const char *pucLoginId, const char *pucCid, const char *pucUser,
                               const char *pucPwd, PFUN_MEAU_RSP pfunRsp, void *pvUserData);
uint32_t Meau_AUC_UsrUpdateZelCid(uint32_t uiReqId, const char *pucLoginId, const char *pucCid, const char *pucUser,
                                  const char *pucPwd, PFUN_MEAU_RSP pfunRsp, void *pvUserData);
// Deletion needs only the login id and the CID text, with no device credentials.
uint32_t Meau_AUC_UsrDeleteZelCid(uint32_t uiReqId, const char *pucLoginId, const char *pucCid, PFUN_MEAU_RSP pfunRsp,
                                  void *pvUserData);
uint32_t Meau_AUC_UsrSyncZelCidList(uint32_t uiReqId, const char *pucLoginId, const char *pucTs,
                                    PFUN_MEAU_RSP pfunRsp, void *pvUserData);
uint32_t Meau_AUC_UsrGetTatalPoint(uint32_t uiReqId, const char *pucLoginId, PFUN_MEAU_RSP pfunRsp, void *pvUserData);
uint32_t Meau_AUC_UsrGetTaskPoint(uint32_t uiReqId, const char *pucLoginId, const char *pucTaskId,
                                  PFUN_MEAU_RSP pfunRsp, void *pvUserData);
// Looks up by Mid alone, which is the same argument the registration-status query at the top
// takes.
uint32_t Meau_AUC_UsrGetAccoutByMid(uint32_t uiReqId, const char *pucMid, PFUN_MEAU_RSP pfunRsp, void *pvUserData);
// Message and info servers (a request id of 0 takes a fresh one).
uint32_t Meau_MSG_SendEmail(uint32_t uiReqId, const char *pucEmail, uint32_t uiType, const char *const *ppucParams,
                            uint32_t uiCount, PFUN_MEAU_RSP pfunRsp, void *pvUserData);
// CIDs are uint64_t numbers here, whereas the user-system calls above take a CID as text. The
// source info URL sits between the source CID and the target CID.
uint32_t Meau_INF_TransferBusiness(uint32_t uiReqId, uint64_t llidFromCid, const char *pucFromInfoUrl,
                                   uint64_t llidToCid, PFUN_MEAU_RSP pfunRsp, void *pvUserData);
uint32_t Meau_INF_BindCid(uint32_t uiReqId, uint64_t llidCid, const char *pucMid, PFUN_MEAU_RSP pfunRsp,
                          void *pvUserData);
uint32_t Meau_INF_UnBindCid(uint32_t uiReqId, uint64_t llidCid, const char *pucMid, PFUN_MEAU_RSP pfunRsp,
                            void *pvUserData);

// Registers the own device from its CID and password, both as text. The update call below takes no
// device arguments at all.
uint32_t Meau_AUC_SelfDevRegist(uint32_t uiReqId, const char *pucCid, const char *pucCPass, PFUN_MEAU_RSP pfunRsp,
                                void *pvUserData);
uint32_t Meau_AUC_SelfDevUpdate(uint32_t uiReqId, PFUN_MEAU_RSP pfunRsp, void *pvUserData);
// Sends "cid" when a CID text is given, else "symbol".
uint32_t Meau_AUC_SelfDevQuery(uint32_t uiReqId, const char *pucSymbol, const char *pucCid, PFUN_MEAU_RSP pfunRsp,
                               void *pvUserData);
// pllidCids must point to at least uiCount numeric CIDs.
uint32_t Meau_AUC_PeerDevQuery(uint32_t uiReqId, const uint64_t *pllidCids, uint32_t uiCount, PFUN_MEAU_RSP pfunRsp,
                               void *pvUserData);
// CID all bits set: the own device. Flags: 0x01 info, 0x04 push, 0x08
// cloud, 0x10 comm.
uint32_t Meau_AUC_QueryServiceRouteInf(uint32_t uiReqId, uint64_t llidCid, uint32_t uiFlags,
                                       PFUN_MEAU_RESULT pfunResult, void *pvUserData);
// Like the service-route query and the auth-address lookup, this reports through PFUN_MEAU_RESULT
// rather than PFUN_MEAU_RSP, so its callback has a different type from those of the other
// operations.
uint32_t Meau_AUC_QueryUsrSysTermRouteInf(uint32_t uiReqId, const char *pucLoginId, PFUN_MEAU_RESULT pfunResult,
                                          void *pvUserData);
// The CID goes as a number here, paired with a ts text as in the session calls.
uint32_t Meau_AUC_QueryRegistStatus(uint32_t uiReqId, uint64_t llidCid, const char *pucTs, PFUN_MEAU_RSP pfunRsp,
                                    void *pvUserData);
// The auth-address lookup: a plain GET to the lookup server; 1 when no
// lookup server is known.
uint32_t Meau_AUC_QueryAuthAddr(uint32_t uiReqId, PFUN_MEAU_RESULT pfunResult);

// The reply handlers share one shape: the request id, the reply body with its length in uiLen, and
// a user-data pointer.
uint32_t Meau_ProcAuthAddrRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Meau_ProcUsrSysRouteRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
uint32_t Meau_ProcServiceRouteRsp(uint32_t uiReqId, const char *pucBody, uint32_t uiLen, void *pvUserData);
