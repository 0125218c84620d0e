// Sa_Streamer_Msg: the object view of one module message (stru_COS_MSG) for
// the object interface's side of the message bridge.
//
// Ownership. A wrapper made around an existing message (the one the ferry
// thread hands to the delegate) never frees it and must not outlive the
// handler call it was made in. A wrapper that made its own message owns it
// until send(), which hands it to the message system; a message it made and
// never sent is freed with the wrapper. Not copyable; one thread at a time.
//
// Selector -> C++:
//   initWithSrcPid:DstPid:Msg:      Sa_Streamer_Msg(src, dst, msg)
//   initWithMsg:                    Sa_Streamer_Msg(hMsg)
//   hMsg                            hMsg()
//   srcPid dstPid srcResId dstResId msg magic flag, and setSrcPid: ...
//                                   srcPid() ... flag(), setSrcPid(v) ... setFlag(v)
//   addUIWithTag:Value:             addUIWithTag(key, value)
//   addStrWithTag:Value:            addStrWithTag(key, text)
//   addHandleWithTag:Value:         addHandleWithTag(key, pointer)
//   addStructWithTag:VPTR:Size:     addStructWithTag(key, bytes, size)
//   addXXLSizeWithTag:Value:        addXXLSizeWithTag(key, value)
//   getUIWithTag:                   getUIWithTag(key)
//   getStrWithTag:                  getStrWithTag(key)
//   getHandleWithTag:               getHandleWithTag(key)
//   getStructWithTag:VPTR:Size:     getStructWithTag(key, destination, size)
//   getXXLSizeWithTag:              getXXLSizeWithTag(key)
//   send                            send()
//   dispatch                        dispatch()
#pragma once

#include <cstdint>

struct stru_COS_MSG;

class Sa_Streamer_Msg {
public:
    // A new message with sub-ids 0; hMsg() is null when memory ran out.
    Sa_Streamer_Msg(uint32_t srcPid, uint32_t dstPid, uint32_t msg);
    // Wraps a message without taking it over.
    explicit Sa_Streamer_Msg(stru_COS_MSG *hMsg);
    ~Sa_Streamer_Msg();
    Sa_Streamer_Msg(const Sa_Streamer_Msg &) = delete;
    Sa_Streamer_Msg &operator=(const Sa_Streamer_Msg &) = delete;

    stru_COS_MSG *hMsg() const { return hMsg_; }

    // The seven leading words; 0 (and no effect) without a message.
    uint32_t srcPid() const;
    uint32_t dstPid() const;
    uint32_t srcResId() const;
    uint32_t dstResId() const;
    uint32_t msg() const;
    uint32_t magic() const;
    uint32_t flag() const;
    void setSrcPid(uint32_t v);
    void setDstPid(uint32_t v);
    void setSrcResId(uint32_t v);
    void setDstResId(uint32_t v);
    void setMsg(uint32_t v);
    void setMagic(uint32_t v);
    void setFlag(uint32_t v);

    // Adders: the message layer's result.
    uint32_t addUIWithTag(uint32_t key, uint32_t value);
    uint32_t addStrWithTag(uint32_t key, const char *value);
    uint32_t addHandleWithTag(uint32_t key, void *value);
    uint32_t addStructWithTag(uint32_t key, const void *bytes, uint32_t size);
    uint32_t addXXLSizeWithTag(uint32_t key, uint64_t value);

    // Getters: an absent key (or no valid message) is logged and reads as
    // 0xFFFFFFFF, all bits set, or null.
    uint32_t getUIWithTag(uint32_t key) const;
    // Points into the message: valid while the message lives.
    const char *getStrWithTag(uint32_t key) const;
    void *getHandleWithTag(uint32_t key) const;
    // Zeroes the destination and copies the block only when its length is
    // size; the message layer's result.
    uint32_t getStructWithTag(uint32_t key, void *destination, uint32_t size) const;
    uint64_t getXXLSizeWithTag(uint32_t key) const;

    // Hands a message this wrapper made to its destination; the wrapper then
    // holds none. 1 for a wrapped message (it belongs to its handler's
    // caller) or no message.
    uint32_t send();
    // Runs the destination module's ferry filter or message handler now, on
    // this thread; the message stays where it was.
    uint32_t dispatch();

private:
    stru_COS_MSG *hMsg_ = nullptr;
    bool owned_ = false;
};
