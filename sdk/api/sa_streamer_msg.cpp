// Sa_Streamer_Msg over the OS layer's message record: the seven words are
// the record's named fields, values go through the Cos_Msg* accessors.
#include "sa_streamer_msg.h"

#include "cos_log.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "sa_streamer_int.h"

// owned_ is true only when the allocation returned a record, so the destructor never frees a null
// message.
Sa_Streamer_Msg::Sa_Streamer_Msg(uint32_t srcPid, uint32_t dstPid, uint32_t msg)
    : hMsg_(Cos_MsgAlloc(srcPid, dstPid, 0, 0, msg)), owned_(hMsg_ != nullptr) {}

// Wraps a record made elsewhere. Unlike the allocating constructor, this one does not set owned_
// from the pointer.
Sa_Streamer_Msg::Sa_Streamer_Msg(stru_COS_MSG *hMsg) : hMsg_(hMsg) {}

Sa_Streamer_Msg::~Sa_Streamer_Msg() {
    // A sent message has owned_ cleared, so a record handed to Cos_MsgSend is not freed here
    // again.
    if (owned_) Cos_MsgFree(hMsg_);
}

// Generates each getter and setter pair. With no record, a getter gives 0 and a setter does
// nothing, which also applies after send has cleared hMsg_.
#define SA_MSG_WORD(getter, setter, field)                   \
    uint32_t Sa_Streamer_Msg::getter() const {               \
        return hMsg_ != nullptr ? hMsg_->field : 0;          \
    }                                                        \
    void Sa_Streamer_Msg::setter(uint32_t v) {               \
        if (hMsg_ != nullptr) hMsg_->field = v;              \
    }
// Each line ties an accessor to one record field; srcResId and dstResId, for example, map to
// uiSrcSubId and uiDstSubId.
SA_MSG_WORD(srcPid, setSrcPid, uiSrcPid)
SA_MSG_WORD(dstPid, setDstPid, uiDstPid)
SA_MSG_WORD(srcResId, setSrcResId, uiSrcSubId)
SA_MSG_WORD(dstResId, setDstResId, uiDstSubId)
SA_MSG_WORD(msg, setMsg, uiMsgId)
SA_MSG_WORD(magic, setMagic, uiMagic)
SA_MSG_WORD(flag, setFlag, uiFlag)
#undef SA_MSG_WORD

uint32_t Sa_Streamer_Msg::addUIWithTag(uint32_t key, uint32_t value) { return Cos_MsgAddUI(hMsg_, key, value); }
uint32_t Sa_Streamer_Msg::addStrWithTag(uint32_t key, const char *value) {
    return Cos_MsgAddStr(hMsg_, key, value);
}
uint32_t Sa_Streamer_Msg::addHandleWithTag(uint32_t key, void *value) {
    return Cos_MsgAddHandle(hMsg_, key, value);
}
uint32_t Sa_Streamer_Msg::addStructWithTag(uint32_t key, const void *bytes, uint32_t size) {
    return Cos_MsgAddStruct(hMsg_, key, bytes, size);
}
uint32_t Sa_Streamer_Msg::addXXLSizeWithTag(uint32_t key, uint64_t value) {
    return Cos_MsgAddXXLSize(hMsg_, key, value);
}

// One error line per failed read, with the message id and the key.
#define SA_MSG_GET(type, fn, name)                                                                \
    type value;                                                                                  \
    if (fn(hMsg_, key, &value) != 0)                                                             \
        COS_LOG_ERR(SA_LOGSTR, "Msg type[%d] " name " [%d] error", static_cast<int>(msg()),      \
                    static_cast<int>(key));                                                      \
    return value

// A nonzero result from the Cos getter logs the message id and the key. The value is returned
// either way.
uint32_t Sa_Streamer_Msg::getUIWithTag(uint32_t key) const { SA_MSG_GET(uint32_t, Cos_MsgGetUI, "getUIWithTag"); }
const char *Sa_Streamer_Msg::getStrWithTag(uint32_t key) const {
    SA_MSG_GET(const char *, Cos_MsgGetStr, "getStrWithTag");
}
void *Sa_Streamer_Msg::getHandleWithTag(uint32_t key) const {
    SA_MSG_GET(void *, Cos_MsgGetHandle, "getHandleWithTag");
}
uint64_t Sa_Streamer_Msg::getXXLSizeWithTag(uint32_t key) const {
    SA_MSG_GET(uint64_t, Cos_MsgGetXXLSize, "getXXLSizeWithTag");
}
#undef SA_MSG_GET

// Unlike the other reads, a failed struct read is not logged; the Cos result goes straight back to
// the caller.
uint32_t Sa_Streamer_Msg::getStructWithTag(uint32_t key, void *destination, uint32_t size) const {
    return Cos_MsgGetStruct(hMsg_, key, destination, size);
}

uint32_t Sa_Streamer_Msg::send() {
    // A wrapped record, or a message that was already sent, gives 1 without any send.
    if (!owned_) return 1;
    stru_COS_MSG *msg = hMsg_;
    // Ownership is cleared before the send, so the destructor leaves the record alone and later
    // accessors see no record.
    hMsg_ = nullptr;
    owned_ = false;
    return Cos_MsgSend(msg);
}

// Dispatching keeps hMsg_ and ownership, unlike send.
uint32_t Sa_Streamer_Msg::dispatch() { return Cos_FerryThreadDispatchMsg(hMsg_); }
