// Stream channels: the public calls, the stream state machine and its
// reports (contract in tras_stream.h).
//
// Times are the transport's monotonic seconds (Tras_GetMonoSec), handed in
// by the channel state machine; the waits compare differences only.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "cos_log.h"
#include "medt_astream.h"
#include "medt_playcache.h"
#include "medt_vstream.h"
#include "mefc_lcr.h"
#include "tras_channel_int.h"
#include "tras_int.h"
#include "tras_stream.h"

namespace {

// Checked against tCtrlTime with >= in two places. A request-phase stream that sees no control
// step for 16 s goes to closing. An accepter still in the answer phase after 16 s stores code OK
// and the answer step itself, so the peer is served without AcceptChannel.
constexpr int64_t kRequestWaitS = 16;   // a request phase without progress ends; the accepter decides by itself
// Only for a stream that is not accepting and stays in the answer phase; the wait counts from the
// tCtrlTime that RequestPhase stamped when the request went out, compared with >=.
constexpr int64_t kAnswerWaitS = 31;    // a requester without an answer gives up (code 6)
// Compared with a strict >, so the give-up comes once 16 s have passed since tCtrlTime: a
// get-param goes idle silently, while a seek or change turns into a failed report for the state
// callback.
constexpr int64_t kSubWaitS = 15;       // a keep-alive, seek or change answer awaited this long is given up
// Also a strict >. tCtrlTime is restamped on the accepter side too, but only a stream with
// ucAccepting 0 raises the get-param; seek and change sends also restamp tCtrlTime, which pushes
// the next keep-alive back.
constexpr int64_t kKeepAliveS = 15;     // the requester's keep-alive period (a get-param each 16 s)
// OpenPhase tests now - tRateTime > 3, so with whole seconds a tick is raised on the fourth second
// after the last one.
constexpr int64_t kRateTickS = 3;       // rate report period
// ProcessEvent divides each of the two counters by this before the rate callback; for example 900
// counted over a tick gives 300.
constexpr uint32_t kRateDivisor = 3;    // counters over one tick, per second

// Lets the compiler check the callers' format strings against their arguments, printf style.
std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 384-byte stack buffer; vsnprintf cuts longer text, so the returned string holds
// at most 383 characters.
std::string Format(const char *fmt, ...) {
    char buf[384];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    return buf;
}

// Casts for the %llu and %d conversions of the log lines: a uint64_t need not be unsigned long
// long, and channel ids are printed as signed int.
unsigned long long Cid(uint64_t cid) { return static_cast<unsigned long long>(cid); }
int Id(uint32_t id) { return static_cast<int>(id); }

// The phase is read with acquire and written with release, so fields stored before a SetPhase are
// seen by a thread that reads the new phase.
uint8_t Phase(const stru_TRAS_STREAM *st) { return st->enState.load(std::memory_order_acquire); }
void SetPhase(stru_TRAS_STREAM *st, uint8_t phase) { st->enState.store(phase, std::memory_order_release); }

// Flags the stream's channel for the event side (when it still has a channel), then wakes that
// side; ProcessEvent is where the flags turn into state and rate callbacks.
void RaiseEvent(stru_TRAS_STREAM *st) {
    if (st->pstChannel != nullptr) st->pstChannel->ucEvent.store(1, std::memory_order_release);
    TrasBase_WakeEvent();
}

// Clears a control step unless a newer one was published meanwhile.
void ClearCtrl(stru_TRAS_STREAM *st, uint8_t seen) {
    // The exchange only succeeds while ucCtrl still holds the value this pass acted on. Example: a
    // pass reads SEND_REQ and DestroyChannel stores CLOSE before the clear; the exchange fails, so
    // CLOSE stays and is handled on the next pass.
    st->ucCtrl.compare_exchange_strong(seen, EN_TRAS_STREAM_CTRL_NONE, std::memory_order_acq_rel);
}

// ------------------------------------------------------------ API helpers

enum class Need { BestSlot, AnySlot };

// Runs f(peer, channel, stream) under hPeerMutex and the peer's
// hChannelMutex: 1 without a base, peer (with a best slot when asked),
// channel or stream.
template <class F>
uint32_t WithStream(uint64_t cid, uint32_t chid, Need need, const char *text, F f) {
    // Lock order is hPeerMutex, then the peer's hChannelMutex. Both guards live until f returns,
    // whose result is passed back as is. BestSlot treats a peer without pstBestSlot as not found;
    // AnySlot needs only the peer. A null text keeps the failures silent.
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    CosLockGuard peerLock(&base->hPeerMutex);
    stru_TRAS_PEER *peer = TrasPeerInfo_FindLocked(base, cid);
    if (peer == nullptr || (need == Need::BestSlot && peer->pstBestSlot.load() == nullptr)) {
        if (text != nullptr) COS_LOG_ERR(TRAS_LOGSTR, "%s, Peer is NULL", text);
        return COS_ERR;
    }
    CosLockGuard chLock(&peer->hChannelMutex);
    stru_TRAS_CHANNEL *ch = TrasChannel_FindById(peer, chid);
    if (ch == nullptr) {
        if (text != nullptr) COS_LOG_ERR(TRAS_LOGSTR, "%s, Channel is NULL", text);
        return COS_ERR;
    }
    if (ch->pstStream == nullptr) {
        if (text != nullptr) COS_LOG_ERR(TRAS_LOGSTR, "%s, Stream is NULL", text);
        return COS_ERR;
    }
    return f(peer, ch, ch->pstStream);
}

// Sets a request sub-state to "to send" on a stream with a best slot.
uint32_t RaiseRequest(uint64_t cid, uint32_t chid, std::atomic<uint8_t> stru_TRAS_STREAM::*sub) {
    // Stores TOSEND through a pointer to member (ucPause for pause, ucRestart for resume),
    // overwriting any sub-state already there. Nothing wakes the flow thread; OpenSubStates picks
    // the request up on its next pass, and only while the stream is open.
    return WithStream(cid, chid, Need::BestSlot, nullptr,
                      [sub](stru_TRAS_PEER *, stru_TRAS_CHANNEL *, stru_TRAS_STREAM *st) -> uint32_t {
                          (st->*sub).store(EN_TRAS_STREAM_SUB_TOSEND, std::memory_order_release);
                          return COS_OK;
                      });
}

// type and ctrl become the stream's ucType and first control step; liveSrc and recvOnly fill
// ucLiveSrc and ucRecvOnly; file is null for live and DC channels.
struct CreateArgs {
    const char *service;  // "MONITOR" or "DUPLEXCHANNEL"
    uint8_t type;
    uint8_t liveSrc;
    uint8_t recvOnly;
    uint8_t ctrl;
    int32_t mic, cam, stream;
    const char *file;
};

// Makes a stream channel and publishes its create request once the stream
// is filled in. textOf(channel id) gives the call's log line; failures
// append their reason.
template <class T>
uint32_t CreateStreamChannel(uint64_t cid, const CreateArgs &a, uint32_t *puiChannelId, T textOf, const char *chErr,
                             const char *stErr) {
    // Until the channel exists, failures log textOf(0), so their line shows channel id 0.
    COS_CHECK_PTR(TRAS_LOGSTR, puiChannelId);
    std::string text = textOf(0);
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    CosLockGuard peerLock(&base->hPeerMutex);
    stru_TRAS_PEER *peer = TrasPeerInfo_FindLocked(base, cid);
    if (peer == nullptr || peer->pstBestSlot.load() == nullptr) {
        COS_LOG_ERR(TRAS_LOGSTR, "%s, Peer is NULL or Peer BestSlot is NULL", text.c_str());
        return COS_ERR;
    }
    stru_TRAS_SERVICE *svc = TrasServiceInfo_FindByName(a.service);
    if (svc == nullptr) {
        COS_LOG_ERR(TRAS_LOGSTR, "%s, Service is NULL", text.c_str());
        return COS_ERR;
    }
    // The channel list lock is taken under the peer lock, in the same order as WithStream, and
    // held until the request is published.
    CosLockGuard chLock(&peer->hChannelMutex);
    stru_TRAS_CHANNEL *ch = nullptr;
    if (TrasChannel_Create(svc, peer, &ch) != COS_OK) {
        COS_LOG_ERR(TRAS_LOGSTR, "%s%s", text.c_str(), chErr);
        return COS_ERR;
    }
    // Kind 1 for a peer whose ucProtoFlag is 1, kind 2 for any other value.
    ch->ucKind.store(peer->ucProtoFlag.load() == 1 ? 1 : 2);
    stru_TRAS_STREAM *st = nullptr;
    if (TrasChannel_CreateStream(ch, &st) != COS_OK) {
        COS_LOG_ERR(TRAS_LOGSTR, "%s%s", textOf(ch->uiChannelId).c_str(), stErr);
        // A channel without its stream goes to the channel layer to close with code 0;
        // *puiChannelId stays untouched on this and every other failure.
        TrasChannel_SetClose(ch, 0);
        return COS_ERR;
    }
    st->iMicId.store(a.mic);
    st->iCamId.store(a.cam);
    st->iStreamId.store(a.stream);
    if (a.file != nullptr) {
        // strncpy copies at most TRAS_STREAM_NAME_LEN - 1 bytes and the last byte is set by hand,
        // so a longer name is cut and still terminated.
        std::strncpy(st->aucFileName, a.file, TRAS_STREAM_NAME_LEN - 1);
        st->aucFileName[TRAS_STREAM_NAME_LEN - 1] = '\0';
    }
    st->ucType.store(a.type);
    st->ucLiveSrc.store(a.liveSrc);
    st->ucRecvOnly.store(a.recvOnly);
    // A created stream is the requester: ucAccepting 0 selects the answer timeout and the
    // keep-alive sending in the later phases.
    st->ucAccepting.store(0);
    // The release stores come last, ucCtrl and then enReq, so the flow thread that sees the create
    // request also sees every field filled in above.
    st->ucCtrl.store(a.ctrl, std::memory_order_release);
    ch->enReq.store(EN_TRAS_CHANNEL_REQ_CREATE, std::memory_order_release);
    *puiChannelId = ch->uiChannelId;
    TrasBase_WakeFlow();  // the flow thread makes the request
    COS_LOG_INFO(TRAS_LOGSTR, "%s", textOf(ch->uiChannelId).c_str());
    return COS_OK;
}

// ------------------------------------------------------------ state machine

// Sends a request of a sub-state: 2 when taken whole; otherwise `onShort`
// (21 for the requests that turn into a reported failure, 1 to send again)
// and the pass ends.
bool SendSubReq(stru_TRAS_STREAM *st, std::atomic<uint8_t> &sub, PFUN_TRAS_STREAM_CODER coder, uint8_t onShort) {
    // TrasStream_SendCtrl returns COS_OK, COS_ERR or 2 for a blocked send; anything but COS_OK
    // stores onShort. OpenSubStates then returns false, so the later sub-states, the report wake
    // and the keep-alive and rate steps of OpenPhase wait for the next pass.
    if (TrasStream_SendCtrl(st, coder) == COS_OK) {
        sub.store(EN_TRAS_STREAM_SUB_SENT);
        return true;
    }
    sub.store(onShort);
    return false;
}

// The teardown result is not checked: it is tried once, and the phase goes to closing either way.
void SendClose(stru_TRAS_STREAM *st) { TrasStream_SendCtrl(st, TrasStreamOld_GetTeardownReq); }

// ctrl is read once and each branch acts on that value; ClearCtrl clears it only if nothing newer
// was stored meanwhile.
void RequestPhase(stru_TRAS_STREAM *st, int64_t now, uint64_t cid, uint32_t chid) {
    const uint8_t ctrl = st->ucCtrl.load(std::memory_order_acquire);
    const uint8_t type = st->ucType.load();
    auto sent = [&] {
        ClearCtrl(st, ctrl);
        st->tCtrlTime = now;
        SetPhase(st, EN_TRAS_STREAM_PHASE_ANSWER);
        COS_LOG_INFO(TRAS_LOGSTR, "Stream Channel Send Request Success PeerCid is %llu, ChannelID is %d", Cid(cid),
                     Id(chid));
    };
    switch (ctrl) {
    case EN_TRAS_STREAM_CTRL_SEND_REQ: {
        const auto coder = type == EN_TRAS_STREAM_TYPE_FILE ? TrasStreamOld_GetMonitorFileDescribeReq
                                                            : TrasStreamOld_GetMonitorLiveDescribeReq;
        // Only a blocked send (2) keeps SEND_REQ for the next pass; any other result goes on as
        // sent, so the stream enters the answer phase and the 31-s answer wait starts now.
        if (TrasStream_SendCtrl(st, coder) == 2) return;
        sent();
        break;
    }
    case EN_TRAS_STREAM_CTRL_SEND_DCREQ:
        // For a DC stream a blocked send is retried next pass; a stream of another type moves to
        // the answer phase without sending.
        if (type == EN_TRAS_STREAM_TYPE_DC && TrasStream_SendCtrl(st, TrasStreamOld_GetDCDescribeReq) == 2) return;
        sent();
        break;
    // The accepting side: a request was received, so the stream waits in the answer phase; the
    // event lets ProcessEvent report that phase to the state callback, which is when AcceptChannel
    // can answer.
    case EN_TRAS_STREAM_CTRL_RECV_REQ:
    case EN_TRAS_STREAM_CTRL_RECV_DCREQ:
        COS_LOG_INFO(TRAS_LOGSTR, "Process streamchannel request control is %d", static_cast<int>(ctrl));
        ClearCtrl(st, ctrl);
        SetPhase(st, EN_TRAS_STREAM_PHASE_ANSWER);
        st->tCtrlTime = now;
        RaiseEvent(st);
        COS_LOG_INFO(TRAS_LOGSTR, "Stream Channel Received Request PeerCid is %llu, ChannelID is %d", Cid(cid),
                     Id(chid));
        break;
    // A local close: the teardown goes out after the phase change, and ProcessState hands the
    // close to the channel in this same pass.
    case EN_TRAS_STREAM_CTRL_CLOSE:
        ClearCtrl(st, ctrl);
        SetPhase(st, EN_TRAS_STREAM_PHASE_CLOSING);
        COS_LOG_INFO(TRAS_LOGSTR, "Stream Channel To Close PeerCid is %llu, ChannelID is %d", Cid(cid), Id(chid));
        SendClose(st);
        break;
    // The peer closed, so no teardown is sent back.
    case EN_TRAS_STREAM_CTRL_RECV_CLOSE:
        ClearCtrl(st, ctrl);
        SetPhase(st, EN_TRAS_STREAM_PHASE_CLOSING);
        COS_LOG_INFO(TRAS_LOGSTR, "Stream Channel Recv close PeerCid is %llu, ChannelID is %d", Cid(cid), Id(chid));
        break;
    // OPENED only restamps tCtrlTime, which restarts the 16-s request wait.
    case EN_TRAS_STREAM_CTRL_OPENED:
        st->tCtrlTime = now;
        ClearCtrl(st, ctrl);
        break;
    default:
        // No step, or any value not handled above: closing once 16 s have passed since tCtrlTime,
        // with ucCode left as it is.
        if (now - st->tCtrlTime >= kRequestWaitS) {
            SetPhase(st, EN_TRAS_STREAM_PHASE_CLOSING);
            COS_LOG_INFO(TRAS_LOGSTR, "Stream Channel Timeout PeerCid is %llu, ChannelID is %d", Cid(cid), Id(chid));
        }
        break;
    }
}

// After the answer went out (or failed): open with code 0, else closing;
// the open state is reported either way.
void Answered(stru_TRAS_STREAM *st, int64_t now, uint64_t cid, uint32_t chid, bool dc) {
    // Both outcomes store REPORT_OPEN with a plain store, replacing the answer step; ProcessEvent
    // takes it with compare_exchange, and only while the phase is open.
    if (st->ucCode.load() == EN_TRAS_STREAM_CODE_OK) {
        SetPhase(st, EN_TRAS_STREAM_PHASE_OPEN);
        // Restamping both clocks starts the keep-alive and rate periods from the moment the stream
        // opened.
        st->tCtrlTime = now;
        st->tRateTime = now;
        COS_LOG_INFO(TRAS_LOGSTR,
                     dc ? "Stream DC Channel Send Response Success PeerCid is %llu, ChannelID is %d"
                        : "Stream Channel Send Response Success PeerCid is %llu, ChannelID is %d",
                     Cid(cid), Id(chid));
    } else {
        SetPhase(st, EN_TRAS_STREAM_PHASE_CLOSING);
        COS_LOG_INFO(TRAS_LOGSTR,
                     dc ? "Stream DC Channel Send Response Error PeerCid is %llu, ChannelID is %d"
                        : "Stream Channel Send Response Error PeerCid is %llu, ChannelID is %d",
                     Cid(cid), Id(chid));
    }
    st->ucCtrl.store(EN_TRAS_STREAM_CTRL_REPORT_OPEN, std::memory_order_release);
    RaiseEvent(st);
}

void AnswerPhase(stru_TRAS_STREAM *st, int64_t now, uint64_t cid, uint32_t chid) {
    const uint8_t ctrl = st->ucCtrl.load(std::memory_order_acquire);
    const uint8_t type = st->ucType.load();
    switch (ctrl) {
    // The accepter sends its answer; a blocked send (2) returns with SEND_RSP still set and is
    // tried again on the next pass.
    case EN_TRAS_STREAM_CTRL_SEND_RSP: {
        const bool file = type == EN_TRAS_STREAM_TYPE_FILE;
        const uint32_t r = TrasStream_SendCtrl(st, file ? TrasStreamOld_GetMonitorFileDescribeRes
                                                        : TrasStreamOld_GetMonitorLiveDescribeRes);
        if (r == 2) return;
        if (r == COS_ERR) {
            // The file answer set its own code (4); a live answer that
            // could not be built closes with code 8.
            if (!file) st->ucCode.store(EN_TRAS_STREAM_CODE_NOANSWER);
            // Clears whatever step is current now, not the one read at the top of the pass.
            ClearCtrl(st, st->ucCtrl.load());
            SetPhase(st, EN_TRAS_STREAM_PHASE_CLOSING);
            RaiseEvent(st);
            return;
        }
        Answered(st, now, cid, chid, false);
        break;
    }
    case EN_TRAS_STREAM_CTRL_SEND_DCRSP: {
        // A non-DC stream with this step is handled like a failed answer and closes with its
        // current code.
        const uint32_t r = type == EN_TRAS_STREAM_TYPE_DC ? TrasStream_SendCtrl(st, TrasStreamOld_GetDCDescribeRes)
                                                          : static_cast<uint32_t>(COS_ERR);
        if (r == 2) return;
        if (r == COS_ERR) {
            ClearCtrl(st, ctrl);
            SetPhase(st, EN_TRAS_STREAM_PHASE_CLOSING);
            RaiseEvent(st);
            return;
        }
        Answered(st, now, cid, chid, true);
        break;
    }
    // The requester got its answer: OK in ucCode opens the stream; any other code closes it, and
    // TrasChannel_SetClose receives that code.
    case EN_TRAS_STREAM_CTRL_RECV_RSP:
    case EN_TRAS_STREAM_CTRL_RECV_DCRSP:
        COS_LOG_INFO(TRAS_LOGSTR, "Process streamchannel response control is %d", static_cast<int>(ctrl));
        if (st->ucCode.load() == EN_TRAS_STREAM_CODE_OK) {
            SetPhase(st, EN_TRAS_STREAM_PHASE_OPEN);
            st->tCtrlTime = now;
            st->tRateTime = now;
        } else {
            SetPhase(st, EN_TRAS_STREAM_PHASE_CLOSING);
        }
        st->ucCtrl.store(EN_TRAS_STREAM_CTRL_REPORT_OPEN, std::memory_order_release);
        RaiseEvent(st);
        break;
    case EN_TRAS_STREAM_CTRL_CLOSE:
        ClearCtrl(st, ctrl);
        SetPhase(st, EN_TRAS_STREAM_PHASE_CLOSING);
        RaiseEvent(st);
        SendClose(st);
        break;
    case EN_TRAS_STREAM_CTRL_RECV_CLOSE:
        ClearCtrl(st, ctrl);
        SetPhase(st, EN_TRAS_STREAM_PHASE_CLOSING);
        RaiseEvent(st);
        break;
    default:
        // Any other step is dropped here; the waits below count from the tCtrlTime of the request.
        ClearCtrl(st, ctrl);
        // An accepter never times out in this phase: after 16 s it stores the answer step, which
        // the next pass sends through the SEND_RSP or SEND_DCRSP branch.
        if (st->ucAccepting.load() != 0) {
            // No decision from the business layer: serve the viewer anyway.
            if (now - st->tCtrlTime >= kRequestWaitS) {
                st->ucCode.store(EN_TRAS_STREAM_CODE_OK);
                st->ucCtrl.store(type == EN_TRAS_STREAM_TYPE_DC ? EN_TRAS_STREAM_CTRL_SEND_DCRSP
                                                                : EN_TRAS_STREAM_CTRL_SEND_RSP,
                                 std::memory_order_release);
            }
        } else if (now - st->tCtrlTime >= kAnswerWaitS) {
            // A requester gets no answer for 31 s: code TIMEOUT, which the close report carries
            // once the channel closes.
            st->ucCode.store(EN_TRAS_STREAM_CODE_TIMEOUT);
            SetPhase(st, EN_TRAS_STREAM_PHASE_CLOSING);
            RaiseEvent(st);
        }
        break;
    }
}

// The answer to a received request: sent, then `after`.
void Answer(stru_TRAS_STREAM *st, std::atomic<uint8_t> &sub, PFUN_TRAS_STREAM_CODER coder, uint8_t after) {
    // The send result is ignored: after is stored even when the answer could not be sent, so an
    // answer is never retried.
    TrasStream_SendCtrl(st, coder);
    sub.store(after);
}

// Pause, resume, keep-alive, seek and the two changes; false ends the pass.
bool OpenSubStates(stru_TRAS_STREAM *st, int64_t now) {
    constexpr uint8_t kFailedReport = EN_TRAS_STREAM_SUB_FAILED_REPORT;
    constexpr uint8_t kToSend = EN_TRAS_STREAM_SUB_TOSEND;

    // Pause: a leftover failure goes idle; TOSEND is sent, and a short send becomes a failed
    // report; RECVD is the peer pausing this side, so it is answered and reported, and ucPaused
    // remembers it for the resume below.
    uint8_t v = st->ucPause.load(std::memory_order_acquire);
    if (v == EN_TRAS_STREAM_SUB_FAILED) {
        st->ucPause.store(EN_TRAS_STREAM_SUB_IDLE);
    } else if (v == kToSend) {
        if (!SendSubReq(st, st->ucPause, TrasStreamOld_GetPauseReq, kFailedReport)) return false;
    } else if (v == EN_TRAS_STREAM_SUB_RECVD) {
        Answer(st, st->ucPause, TrasStreamOld_GetPauseRes, EN_TRAS_STREAM_SUB_DONE_REPORT);
        st->ucPaused.store(1, std::memory_order_release);
    }

    // Resume: a short send keeps TOSEND, so it is retried each pass instead of being reported as
    // failed.
    v = st->ucRestart.load(std::memory_order_acquire);
    if (v == EN_TRAS_STREAM_SUB_DONE || v == EN_TRAS_STREAM_SUB_FAILED) {
        st->ucRestart.store(EN_TRAS_STREAM_SUB_IDLE);
    } else if (v == kToSend) {
        if (!SendSubReq(st, st->ucRestart, TrasStreamOld_GetRestartReq, kToSend)) return false;
    } else if (v == EN_TRAS_STREAM_SUB_RECVD) {
        // Answering a received resume also ends any pause sub-state.
        Answer(st, st->ucRestart, TrasStreamOld_GetRestartRes, EN_TRAS_STREAM_SUB_DONE_REPORT);
        st->ucPause.store(EN_TRAS_STREAM_SUB_IDLE);
        // Live media go on from the last key frame, not from where they
        // stopped: the viewer would otherwise stay behind by the pause.
        if (st->ucPaused.exchange(0) != 0 && st->ucLiveSrc.load() != 0) st->ucJumpIFrame.store(1);
    }

    // Get-param is the keep-alive. It is answered without a report, and a lost answer only lets it
    // go idle, so the next keep-alive period raises it again.
    v = st->ucGetParam.load(std::memory_order_acquire);
    if (v == EN_TRAS_STREAM_SUB_DONE) {
        st->ucGetParam.store(EN_TRAS_STREAM_SUB_IDLE);
    } else if (v == kToSend) {
        if (!SendSubReq(st, st->ucGetParam, TrasStreamOld_GetGetParamReq, kToSend)) return false;
    } else if (v == EN_TRAS_STREAM_SUB_RECVD) {
        Answer(st, st->ucGetParam, TrasStreamOld_GetGetParamRes, EN_TRAS_STREAM_SUB_DONE);
    } else if (v == EN_TRAS_STREAM_SUB_SENT && now - st->tCtrlTime > kSubWaitS) {
        st->ucGetParam.store(EN_TRAS_STREAM_SUB_IDLE);
    }

    // Seek: tCtrlTime is stamped before the send so the 15-s answer wait counts from it.
    v = st->ucSeek.load(std::memory_order_acquire);
    if (v == EN_TRAS_STREAM_SUB_DONE || v == EN_TRAS_STREAM_SUB_FAILED) {
        st->ucSeek.store(EN_TRAS_STREAM_SUB_IDLE);
    } else if (v == kToSend) {
        st->tCtrlTime = now;
        if (!SendSubReq(st, st->ucSeek, TrasStreamOld_GetSetSeekReq, kFailedReport)) return false;
    } else if (v == EN_TRAS_STREAM_SUB_RECVD) {
        // RECVD is a seek asked by the peer. The code is FAIL unless the stream has a file reader
        // and Mefc_LCR_Seek accepts uiPlayDTime and uiPlayTime. The answer carries that code, and
        // this side keeps no report (DONE or FAILED without the bit).
        st->ucCode.store(EN_TRAS_STREAM_CODE_FAIL);
        uint8_t after = EN_TRAS_STREAM_SUB_FAILED;
        stru_TRAS_FILEHANDLE *fh = st->pstFileHandle;
        if (fh != nullptr && fh->uiReaderId != 0 &&
            Mefc_LCR_Seek(fh->uiReaderId, st->uiPlayDTime.load(), st->uiPlayTime.load()) == COS_OK) {
            st->ucCode.store(EN_TRAS_STREAM_CODE_OK);
            after = EN_TRAS_STREAM_SUB_DONE;
            // TrasStream_OnReaderSeek runs only after a successful seek, before the answer is
            // sent.
            TrasStream_OnReaderSeek(st);
        }
        Answer(st, st->ucSeek, TrasStreamOld_GetSetParamRes, after);
    } else if (v == EN_TRAS_STREAM_SUB_SENT && now - st->tCtrlTime > kSubWaitS) {
        st->ucSeek.store(kFailedReport);
    }

    // The two changes share one handling; sub refers to the stream's own atomic, so the stores
    // below land in the stream.
    struct Change {
        std::atomic<uint8_t> &sub;
        PFUN_TRAS_STREAM_CODER req;
        PFUN_TRAS_STREAM_CODER rsp;
    };
    const Change changes[] = {
        {st->ucSetSrc, TrasStreamOld_GetSetSrcReq, TrasStreamOld_GetSetSrcRes},
        {st->ucChgRes, TrasStreamOld_GetChgResReq, TrasStreamOld_GetChgResRes},
    };
    for (const Change &c : changes) {
        v = c.sub.load(std::memory_order_acquire);
        if (v == EN_TRAS_STREAM_SUB_DONE || v == EN_TRAS_STREAM_SUB_FAILED) {
            c.sub.store(EN_TRAS_STREAM_SUB_IDLE);
        } else if (v == kToSend) {
            st->tCtrlTime = now;
            if (!SendSubReq(st, c.sub, c.req, kFailedReport)) return false;
        } else if (v == EN_TRAS_STREAM_SUB_RECVD || v == EN_TRAS_STREAM_SUB_RECVD_REPORT) {
            // A report still pending stays pending, with the answer's outcome.
            const bool ok = st->ucCode.load() == EN_TRAS_STREAM_CODE_OK;
            const uint8_t after = ok ? EN_TRAS_STREAM_SUB_DONE : EN_TRAS_STREAM_SUB_FAILED;
            // Example: a pending RECVD_REPORT answered with code OK becomes DONE with the report
            // bit kept; ProcessEvent reports code 0, and once it has taken the report the next
            // pass sets the sub-state idle.
            Answer(st, c.sub, c.rsp, static_cast<uint8_t>(after | (v & TRAS_STREAM_REPORT_BIT)));
        } else if (v == EN_TRAS_STREAM_SUB_SENT && now - st->tCtrlTime > kSubWaitS) {
            c.sub.store(kFailedReport);
        }
    }
    return true;
}

// True while the report bit is set, whatever the low bits hold.
bool Pending(const std::atomic<uint8_t> &v) { return (v.load(std::memory_order_acquire) & TRAS_STREAM_REPORT_BIT) != 0; }

// Close steps come first and end the pass. Only a local close sets code CLOSED and sends the
// teardown; a peer close keeps the code the stream had.
void OpenPhase(stru_TRAS_STREAM *st, int64_t now) {
    const uint8_t ctrl = st->ucCtrl.load(std::memory_order_acquire);
    if (ctrl == EN_TRAS_STREAM_CTRL_RECV_CLOSE) {
        ClearCtrl(st, ctrl);
        SetPhase(st, EN_TRAS_STREAM_PHASE_CLOSING);
        RaiseEvent(st);
        return;
    }
    if (ctrl == EN_TRAS_STREAM_CTRL_CLOSE) {
        ClearCtrl(st, ctrl);
        st->ucCode.store(EN_TRAS_STREAM_CODE_CLOSED);
        SetPhase(st, EN_TRAS_STREAM_PHASE_CLOSING);
        SendClose(st);
        return;
    }
    // A key-frame request waiting to go out holds back the rest of the pass until it is sent;
    // after that it stays SENT here.
    if (st->ucIFrame.load(std::memory_order_acquire) == TRAS_STREAM_IFRAME_TOSEND) {
        if (TrasStream_SendCtrl(st, TrasStreamOld_GetNeedIFrameReq) != COS_OK) return;
        st->ucIFrame.store(TRAS_STREAM_IFRAME_SENT);
    }
    if (!OpenSubStates(st, now)) return;
    // Every pending report goes out now rather than with the next tick.
    if (Pending(st->ucPause) || Pending(st->ucSeek) || Pending(st->ucFileEnd) || Pending(st->ucRateTick) ||
        Pending(st->ucRestart) || Pending(st->ucSetSrc) || Pending(st->ucChgRes)) {
        // Reports raised by OpenSubStates in this pass are flagged now; the rate tick raised
        // further down is only seen by the next pass's check.
        RaiseEvent(st);
    }
    if (now - st->tCtrlTime > kKeepAliveS) {
        if (st->ucAccepting.load() == 0) st->ucGetParam.store(EN_TRAS_STREAM_SUB_TOSEND, std::memory_order_release);
        st->tCtrlTime = now;
    }
    // If the last tick was not taken by ProcessEvent in time, the counts are dropped and no tick
    // is raised; when ticks are never taken, one is raised every other period.
    if (now - st->tRateTime > kRateTickS) {
        st->tRateTime = now;
        if (Pending(st->ucRateTick)) {
            st->ucRateTick.store(0);
            st->auiRateCnt[0].store(0);
            st->auiRateCnt[1].store(0);
        } else {
            st->ucRateTick.store(TRAS_STREAM_REPORT_BIT, std::memory_order_release);
        }
    }
}

// ----------------------------------------------------------------- events

void Report(PFUN_TRAS_STREAM_STATE cb, uint64_t cid, uint32_t chid, uint32_t state, uint32_t code) {
    // Every state report of ProcessEvent goes through this call, on the event side's thread.
    cb(cid, chid, state, code);
}

// Takes a pending report of a sub-state: its code (0 when it finished
// well), with the report bit stripped; false when none is pending.
bool TakeReport(std::atomic<uint8_t> &sub, uint32_t *code) {
    // compare_exchange_weak reloads v on failure, so the loop ends false as soon as another thread
    // has cleared the bit, and at most one caller takes a given report.
    uint8_t v = sub.load(std::memory_order_acquire);
    while ((v & TRAS_STREAM_REPORT_BIT) != 0) {
        // Example: low bits DONE give code 0; FAILED or any other value gives 1. The stripped
        // value is left for OpenSubStates, which idles DONE or FAILED for restart, seek and the
        // changes, and FAILED for pause.
        if (sub.compare_exchange_weak(v, static_cast<uint8_t>(v & 0x0F), std::memory_order_acq_rel)) {
            *code = (v & 0x0F) == EN_TRAS_STREAM_SUB_DONE ? 0 : 1;
            return true;
        }
    }
    return false;
}

}  // namespace

// ------------------------------------------------------------ public calls

uint32_t TrasStream_SetStateCallback(PFUN_TRAS_STREAM_STATE pfunState) {
    // Stored with release, read with acquire in ProcessEvent. A null callback makes ProcessEvent
    // return before any report, the rate report included, and the pending reports stay in place.
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    base->pfunStreamState.store(pfunState, std::memory_order_release);
    return COS_OK;
}

// Setting only this is not enough: ProcessEvent reaches the rate tick only while a state callback
// is set.
uint32_t TrasStream_SetRateCallback(PFUN_TRAS_STREAM_RATE pfunRate) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    base->pfunStreamRate.store(pfunRate, std::memory_order_release);
    return COS_OK;
}

uint32_t TrasStream_CreateLiveChannel(uint64_t llidPeerCid, int32_t iMicId, int32_t iCamId, int32_t iStreamId,
                                      uint32_t *puiChannelId) {
    // Live: a live source, receive-only, opened with SEND_REQ; the ids go to the stream as given.
    const CreateArgs a{"MONITOR", EN_TRAS_STREAM_TYPE_LIVE, 1, 1, EN_TRAS_STREAM_CTRL_SEND_REQ,
                       iMicId,    iCamId,                   iStreamId, nullptr};
    // The text lambda captures the arguments by reference and only runs inside
    // CreateStreamChannel, while they are alive.
    return CreateStreamChannel(
        llidPeerCid, a, puiChannelId,
        [&](uint32_t id) {
            return Format("Call Create Live Channel PeerCid is %llu, MicId is %d, CamID is %d, StreamID is %d, "
                          "ChannelID is %d",
                          Cid(llidPeerCid), iMicId, iCamId, iStreamId, Id(id));
        },
        ", Create Channel Error.", ", Create StreamChannel Error.");
}

uint32_t TrasStream_CreateFileChannel(uint64_t llidPeerCid, const char *pucFileName, uint32_t *puiChannelId) {
    COS_CHECK_PTR(TRAS_LOGSTR, pucFileName);
    // A file channel has no live source and ids of -1; the name is copied into the stream, and the
    // log line shows at most 255 characters of it.
    const CreateArgs a{"MONITOR", EN_TRAS_STREAM_TYPE_FILE, 0, 1, EN_TRAS_STREAM_CTRL_SEND_REQ, -1, -1, -1,
                       pucFileName};
    return CreateStreamChannel(
        llidPeerCid, a, puiChannelId,
        [&](uint32_t id) {
            return Format("Call Create File Channel PeerCid is %llu, FileUrl is %.255s, ChannelID is %d",
                          Cid(llidPeerCid), pucFileName, Id(id));
        },
        ", Create Channel Error.", ", Create Stream Channel Error.");
}

uint32_t TrasStream_CreateDCChannel(uint64_t llidPeerCid, int32_t iMicId, int32_t iCamId, int32_t iStreamId,
                                    uint32_t *puiChannelId) {
    // DC: a live source that also sends (recvOnly 0), opened with SEND_DCREQ under the
    // DUPLEXCHANNEL service.
    const CreateArgs a{"DUPLEXCHANNEL", EN_TRAS_STREAM_TYPE_DC, 1, 0, EN_TRAS_STREAM_CTRL_SEND_DCREQ,
                       iMicId,          iCamId,                 iStreamId, nullptr};
    return CreateStreamChannel(
        llidPeerCid, a, puiChannelId,
        [&](uint32_t id) {
            return Format("Call Create DC Channel PeerCid is %llu, MicId is %d, CamID is %d, StreamID is %d, "
                          "ChannelID is %d",
                          Cid(llidPeerCid), iMicId, iCamId, iStreamId, Id(id));
        },
        ", Create Channel Error", ", Create StreamChannel Error");
}

uint32_t TrasStream_DestroyChannel(uint64_t llidPeerCid, uint32_t uiChannelId) {
    // The line is built once, logged, and passed to WithStream, so failures log it with their
    // reason appended.
    char text[128];
    std::snprintf(text, sizeof(text), "Call Destroy Channel PeerCid is %llu, ChannelID is %d", Cid(llidPeerCid),
                  Id(uiChannelId));
    COS_LOG_INFO(TRAS_LOGSTR, "%s", text);
    // AnySlot lets a channel be destroyed after its peer lost the best slot. Only the CLOSE step
    // is stored; the phase handler's next pass sends the teardown and closes.
    return WithStream(llidPeerCid, uiChannelId, Need::AnySlot, text,
                      [](stru_TRAS_PEER *, stru_TRAS_CHANNEL *, stru_TRAS_STREAM *st) -> uint32_t {
                          st->ucCtrl.store(EN_TRAS_STREAM_CTRL_CLOSE, std::memory_order_release);
                          return COS_OK;
                      });
}

// Acted on only while the stream is open; a send that fails turns into a PAUSED report with code
// 1.
uint32_t TrasStream_PauseChannel(uint64_t llidPeerCid, uint32_t uiChannelId) {
    COS_LOG_INFO(TRAS_LOGSTR, "Call Pause Channel PeerCid is %llu, ChannelID is %d", Cid(llidPeerCid),
                 Id(uiChannelId));
    return RaiseRequest(llidPeerCid, uiChannelId, &stru_TRAS_STREAM::ucPause);
}

// A resume whose send fails stays TOSEND and is retried, so its send failures raise no report.
uint32_t TrasStream_ResumeChannel(uint64_t llidPeerCid, uint32_t uiChannelId) {
    COS_LOG_INFO(TRAS_LOGSTR, "Call Resume Channel PeerCid is %llu, ChannelID is %d", Cid(llidPeerCid),
                 Id(uiChannelId));
    return RaiseRequest(llidPeerCid, uiChannelId, &stru_TRAS_STREAM::ucRestart);
}

uint32_t TrasStream_SetPlayTime(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiTime, uint32_t uiMs) {
    COS_LOG_INFO(TRAS_LOGSTR, "Call SetPlayTime Channel PeerCid is %llu, ChannelID is %d, Time is %d, MS is %d",
                 Cid(llidPeerCid), Id(uiChannelId), static_cast<int>(uiTime), static_cast<int>(uiMs));
    // Relaxed stores of both times, then the release store of ucSeek: the flow thread's acquire
    // load of ucSeek also sees the times. uiTime goes to uiPlayDTime, uiMs to uiPlayTime.
    return WithStream(llidPeerCid, uiChannelId, Need::BestSlot, nullptr,
                      [&](stru_TRAS_PEER *, stru_TRAS_CHANNEL *, stru_TRAS_STREAM *st) -> uint32_t {
                          st->uiPlayTime.store(uiMs, std::memory_order_relaxed);
                          st->uiPlayDTime.store(uiTime, std::memory_order_relaxed);
                          st->ucSeek.store(EN_TRAS_STREAM_SUB_TOSEND, std::memory_order_release);
                          return COS_OK;
                      });
}

uint32_t TrasStream_AcceptChannel(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiAcceptState) {
    COS_LOG_INFO(TRAS_LOGSTR, "Call Accept Channel PeerCid is %llu, ChannelID is %d, AcceptState is %d",
                 Cid(llidPeerCid), Id(uiChannelId), static_cast<int>(uiAcceptState));
    // Refused for a requester and in any phase but the answer; uiAcceptState 1 accepts, every
    // other value refuses. The code is stored before the answer step, which is published with
    // release and sent by AnswerPhase.
    return WithStream(llidPeerCid, uiChannelId, Need::BestSlot, nullptr,
                      [&](stru_TRAS_PEER *, stru_TRAS_CHANNEL *, stru_TRAS_STREAM *st) -> uint32_t {
                          if (st->ucAccepting.load() == 0) return COS_ERR;
                          // Only a request still waiting for its decision.
                          if (Phase(st) != EN_TRAS_STREAM_PHASE_ANSWER) return COS_ERR;
                          st->ucCode.store(uiAcceptState == 1 ? EN_TRAS_STREAM_CODE_OK : EN_TRAS_STREAM_CODE_REFUSED,
                                           std::memory_order_relaxed);
                          st->ucCtrl.store(st->ucType.load() == EN_TRAS_STREAM_TYPE_DC ? EN_TRAS_STREAM_CTRL_SEND_DCRSP
                                                                                       : EN_TRAS_STREAM_CTRL_SEND_RSP,
                                           std::memory_order_release);
                          TrasBase_WakeFlow();  // the flow thread sends the answer
                          return COS_OK;
                      });
}

uint32_t TrasStream_ChangeLiveStream(uint64_t llidPeerCid, uint32_t uiChannelId, int32_t iMicId, int32_t iCamId,
                                     int32_t iStreamId) {
    COS_LOG_INFO(TRAS_LOGSTR,
                 "Call Change Live Stream PeerCid is %llu, ChannelID is %d, MicId is %d, CamID is %d, StreamID is %d",
                 Cid(llidPeerCid), Id(uiChannelId), iMicId, iCamId, iStreamId);
    return WithStream(llidPeerCid, uiChannelId, Need::BestSlot, nullptr,
                      [&](stru_TRAS_PEER *peer, stru_TRAS_CHANNEL *, stru_TRAS_STREAM *st) -> uint32_t {
                          // A peer with ucProtoFlag 1, whose channels get kind 1, cannot change
                          // sources.
                          if (peer->ucProtoFlag.load() == 1) return COS_ERR;
                          // Example: cam 0 to 1 with the same stream and mic sets only ucVSrcChg;
                          // identical ids return OK with no request.
                          const bool video = iCamId != st->iCamId.load() || iStreamId != st->iStreamId.load();
                          const bool audio = iMicId != st->iMicId.load();
                          if (!video && !audio) return COS_OK;
                          // The request describes the new source: ids (and a
                          // sender's read handles) first, then the mark.
                          if (st->ucRecvOnly.load() == 0 && st->ucLiveSrc.load() != 0) {
                              // A sender of live media moves its read handles along with the ids;
                              // if that fails, nothing is marked and no request is made.
                              if (TrasStream_MoveLiveSource(st, iMicId, iCamId, iStreamId) != COS_OK) return COS_ERR;
                          } else {
                              st->iCamId.store(iCamId);
                              st->iStreamId.store(iStreamId);
                              st->iMicId.store(iMicId);
                          }
                          if (video) st->ucVSrcChg.store(1);
                          if (audio) st->ucASrcChg.store(1);
                          st->ucSetSrc.store(EN_TRAS_STREAM_SUB_TOSEND, std::memory_order_release);
                          return COS_OK;
                      });
}

uint32_t TrasStream_GetChannelType(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t *puiType) {
    COS_CHECK_PTR(TRAS_LOGSTR, puiType);
    // AnySlot, so the type can be read without a best slot.
    return WithStream(llidPeerCid, uiChannelId, Need::AnySlot, nullptr,
                      [&](stru_TRAS_PEER *, stru_TRAS_CHANNEL *, stru_TRAS_STREAM *st) -> uint32_t {
                          *puiType = st->ucType.load();
                          return COS_OK;
                      });
}

uint32_t TrasStream_GetLiveChannelInfo(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiType,
                                       int32_t *piCamId, int32_t *piStreamId, int32_t *piMicId) {
    // Only LIVE or DC may be asked, and it must equal the stream's type; each output pointer may
    // be null.
    if (uiType != EN_TRAS_STREAM_TYPE_LIVE && uiType != EN_TRAS_STREAM_TYPE_DC) return COS_ERR;
    return WithStream(llidPeerCid, uiChannelId, Need::BestSlot, nullptr,
                      [&](stru_TRAS_PEER *, stru_TRAS_CHANNEL *, stru_TRAS_STREAM *st) -> uint32_t {
                          if (st->ucType.load() != uiType) return COS_ERR;
                          if (piCamId != nullptr) *piCamId = st->iCamId.load();
                          if (piStreamId != nullptr) *piStreamId = st->iStreamId.load();
                          if (piMicId != nullptr) *piMicId = st->iMicId.load();
                          return COS_OK;
                      });
}

uint32_t TrasStream_GetFileChannelInfo(uint64_t llidPeerCid, uint32_t uiChannelId, uint32_t uiType,
                                       char *pucName, uint32_t uiSize, uint32_t *puiVideo, uint32_t *puiAudio) {
    if (uiType != EN_TRAS_STREAM_TYPE_FILE) return COS_ERR;
    return WithStream(llidPeerCid, uiChannelId, Need::BestSlot, nullptr,
                      [&](stru_TRAS_PEER *, stru_TRAS_CHANNEL *, stru_TRAS_STREAM *st) -> uint32_t {
                          if (st->ucType.load() != uiType) return COS_ERR;
                          // Example: uiSize 8 and a 20-character name copy 7 bytes into the zeroed
                          // buffer, so the result is cut and terminated; uiSize 0 or a null buffer
                          // skips the name.
                          if (pucName != nullptr && uiSize != 0) {
                              std::memset(pucName, 0, uiSize);
                              const size_t n = strnlen(st->aucFileName, TRAS_STREAM_NAME_LEN - 1);
                              std::memcpy(pucName, st->aucFileName, n < uiSize - 1 ? n : uiSize - 1);
                          }
                          // 1 when the stream holds a video or audio play write handle.
                          if (puiVideo != nullptr) *puiVideo = st->stRx.pstVideo != nullptr ? 1 : 0;
                          if (puiAudio != nullptr) *puiAudio = st->stRx.pstAudio != nullptr ? 1 : 0;
                          return COS_OK;
                      });
}

// ------------------------------------------------------ inside the transport

void TrasStream_InitRecord(stru_TRAS_STREAM *pstStream) {
    // -1 for each id, the same value a file channel's ids get.
    pstStream->iCamId.store(-1);
    pstStream->iStreamId.store(-1);
    pstStream->iMicId.store(-1);
}

// COS_ERR when there is no base, channel or peer, or the coder fails. 2 when
// TrasChannel_SendStreamData, called forced (last argument 1), did not take the whole message. The
// message is built in a stack buffer on each call, so a retry rebuilds it.
uint32_t TrasStream_SendCtrl(stru_TRAS_STREAM *pstStream, PFUN_TRAS_STREAM_CODER pfunCoder) {
    stru_TRAS_BASE *base = TrasBase_Get();
    stru_TRAS_CHANNEL *ch = pstStream->pstChannel;
    if (base == nullptr || ch == nullptr || ch->pstPeer == nullptr) return COS_ERR;
    uint8_t buf[TRAS_STREAM_CTRL_BUF];
    uint32_t len = sizeof(buf);
    if (pfunCoder(pstStream, buf, &len) != COS_OK) return COS_ERR;
    const int32_t sent = TrasChannel_SendStreamData(base, ch, ch->pstPeer, buf, len, 1);
    if (sent != static_cast<int32_t>(len)) {
        // A request kept for the next pass fails again on a blocked slot.
        COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_WARN, "SendBuffer Failed! buffer: %.*s",
                       static_cast<int>(len - TRAS_STREAM_HEAD_LEN),
                       reinterpret_cast<const char *>(buf + TRAS_STREAM_HEAD_LEN));
        return 2;
    }
    return COS_OK;
}

// The current phase's handler runs first; the phase is then read again, so a stream moved to
// closing in this pass goes to the channel at once, and again on each later pass while it stays
// closing.
uint32_t TrasStream_ProcessState(stru_TRAS_STREAM *pstStream, int64_t tNow) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstStream);
    stru_TRAS_CHANNEL *ch = pstStream->pstChannel;
    if (ch == nullptr) return COS_ERR;
    const uint64_t cid = ch->llidPeerCid;
    const uint32_t chid = ch->uiChannelId;
    switch (Phase(pstStream)) {
    case EN_TRAS_STREAM_PHASE_REQUEST: RequestPhase(pstStream, tNow, cid, chid); break;
    case EN_TRAS_STREAM_PHASE_ANSWER: AnswerPhase(pstStream, tNow, cid, chid); break;
    case EN_TRAS_STREAM_PHASE_OPEN: OpenPhase(pstStream, tNow); break;
    default: break;
    }
    if (Phase(pstStream) == EN_TRAS_STREAM_PHASE_CLOSING) {
        // The channel sends the destroy request and frees channel and stream.
        TrasChannel_SetClose(ch, pstStream->ucCode.load());
    }
    return COS_OK;
}

// Reports go out in a fixed order: open, pause, restart, seek, file end, source change, resolution
// change, rate. Each is taken with an atomic exchange, so a report raised by the flow thread
// reaches the callback once.
uint32_t TrasStream_ProcessEvent(uint64_t llidPeerCid, uint32_t uiChannelId, stru_TRAS_STREAM *pstStream,
                                 uint8_t ucChannelState) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstStream);
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    const PFUN_TRAS_STREAM_STATE cb = base->pfunStreamState.load(std::memory_order_acquire);
    if (cb == nullptr) return COS_OK;
    const unsigned long long cid = Cid(llidPeerCid);
    const int chid = Id(uiChannelId);
    // A closed channel reports close with ucCode and returns; pending sub-state reports are not
    // delivered.
    if (ucChannelState == EN_TRAS_CHANNEL_STATE_CLOSED) {
        const uint32_t code = pstStream->ucCode.load();
        COS_LOG_INFO(TRAS_LOGSTR,
                     "Callback Channel State CID:%llu, ChannelID %d, State: EN_TRAS_STREAM_STATE_CLOSE, Code is %d", cid,
                     chid, static_cast<int>(code));
        Report(cb, llidPeerCid, uiChannelId, EN_TRAS_STREAM_STATE_CLOSE, code);
        return COS_OK;
    }
    if (ucChannelState != EN_TRAS_CHANNEL_STATE_OPEN) return COS_OK;
    const uint8_t phase = Phase(pstStream);
    // Outside the open phase only an accepting stream is reported, and not while closing or
    // requesting; the phase itself is passed as the state.
    if (phase != EN_TRAS_STREAM_PHASE_OPEN) {
        // A closing stream is reported once, when its channel closes; a
        // requester has nothing to report before its answer, an accepter
        // nothing before its request was taken (the answer phase: only then
        // can it be accepted).
        if (phase == EN_TRAS_STREAM_PHASE_CLOSING || phase == EN_TRAS_STREAM_PHASE_REQUEST ||
            pstStream->ucAccepting.load() == 0) {
            return COS_OK;
        }
        const uint32_t code = pstStream->ucCode.load();
        COS_LOG_INFO(TRAS_LOGSTR, "Callback Channel State CID:%llu, ChannelID %d, State: State is %d, Code is %d", cid,
                     chid, static_cast<int>(phase), static_cast<int>(code));
        Report(cb, llidPeerCid, uiChannelId, phase, code);
        return COS_OK;
    }
    uint8_t ctrl = EN_TRAS_STREAM_CTRL_REPORT_OPEN;
    // REPORT_OPEN is taken with compare_exchange, so each stored step gives one open report.
    if (pstStream->ucCtrl.compare_exchange_strong(ctrl, EN_TRAS_STREAM_CTRL_NONE, std::memory_order_acq_rel)) {
        COS_LOG_INFO(TRAS_LOGSTR, "Callback Channel State CID:%llu, ChannelID %d, State: State is %d, Code is %d", cid,
                     chid, static_cast<int>(EN_TRAS_STREAM_STATE_OPEN), 0);
        Report(cb, llidPeerCid, uiChannelId, EN_TRAS_STREAM_STATE_OPEN, 0);
    }
    uint32_t code = 0;
    if (TakeReport(pstStream->ucPause, &code)) {
        COS_LOG_INFO(TRAS_LOGSTR, "Callback Channel State CID:%llu, ChannelID %d, STREAM_STATE_PAUSED", cid, chid);
        Report(cb, llidPeerCid, uiChannelId, EN_TRAS_STREAM_STATE_PAUSED, code);
    }
    if (TakeReport(pstStream->ucRestart, &code)) {
        COS_LOG_INFO(TRAS_LOGSTR, "Callback Channel State CID:%llu, ChannelID %d, STREAM_STATE_RESTART", cid, chid);
        Report(cb, llidPeerCid, uiChannelId, EN_TRAS_STREAM_STATE_RESTART, code);
    }
    // The seek before the ends: an end pending with it belongs to the data
    // after the seek (the answer dropped any earlier one).
    if (TakeReport(pstStream->ucSeek, &code)) {
        COS_LOG_INFO(TRAS_LOGSTR, "Callback Channel State CID:%llu, ChannelID %d, STREAM_STATE_SEEK", cid, chid);
        Report(cb, llidPeerCid, uiChannelId, EN_TRAS_STREAM_STATE_SEEK, code);
    }
    // File end is taken by hand: the value seen, report bit included, is compared with
    // TRAS_STREAM_FILEEND_ERROR, while the video and audio ends are tested on the low bits, so
    // both can come from one value.
    uint8_t end = pstStream->ucFileEnd.load(std::memory_order_acquire);
    const uint8_t seen = end;
    if ((end & TRAS_STREAM_REPORT_BIT) != 0 && pstStream->ucFileEnd.compare_exchange_strong(end, 0)) {
        end = seen;
        if (end == TRAS_STREAM_FILEEND_ERROR) {
            COS_LOG_INFO(TRAS_LOGSTR, "Callback Channel State CID:%llu, ChannelID %d, STREAM_STATE_PLAYFILE_ERROR", cid,
                         chid);
            Report(cb, llidPeerCid, uiChannelId, EN_TRAS_STREAM_STATE_PLAYFILE, 18);
        } else {
            if ((end & (TRAS_STREAM_FILEEND_VIDEO & 0x0F)) != 0) {
                COS_LOG_INFO(TRAS_LOGSTR, "Callback Channel State CID:%llu, ChannelID %d, STREAM_STATE_PLAYFILE_VCOMPLETE",
                             cid, chid);
                Report(cb, llidPeerCid, uiChannelId, EN_TRAS_STREAM_STATE_PLAYFILE, 16);
            }
            if ((end & (TRAS_STREAM_FILEEND_AUDIO & 0x0F)) != 0) {
                COS_LOG_INFO(TRAS_LOGSTR, "Callback Channel State CID:%llu, ChannelID %d, STREAM_STATE_PLAYFILE_ACOMPLETE",
                             cid, chid);
                Report(cb, llidPeerCid, uiChannelId, EN_TRAS_STREAM_STATE_PLAYFILE, 17);
            }
        }
    }
    if (TakeReport(pstStream->ucSetSrc, &code)) Report(cb, llidPeerCid, uiChannelId, EN_TRAS_STREAM_STATE_SETSRC, code);
    if (TakeReport(pstStream->ucChgRes, &code)) Report(cb, llidPeerCid, uiChannelId, EN_TRAS_STREAM_STATE_CHGRES, code);
    uint8_t tick = TRAS_STREAM_REPORT_BIT;
    // Only the exact value REPORT_BIT counts as a tick; the counters are reset to 0 even when no
    // rate callback is set.
    if (pstStream->ucRateTick.compare_exchange_strong(tick, 0, std::memory_order_acq_rel)) {
        const uint32_t r1 = pstStream->auiRateCnt[0].exchange(0) / kRateDivisor;
        const uint32_t r2 = pstStream->auiRateCnt[1].exchange(0) / kRateDivisor;
        if (const PFUN_TRAS_STREAM_RATE rate = base->pfunStreamRate.load(std::memory_order_acquire)) {
            rate(llidPeerCid, uiChannelId, r1, r2);
        }
    }
    return COS_OK;
}

// Live sending and media state go first, then the read handles (each exchanged to null so it is
// deleted once), the play write handles and the file reader. The channel's pointer is cleared only
// if it still names this stream, and TrasBase_PushStream's result is returned.
uint32_t TrasStream_Destroy(stru_TRAS_STREAM *pstStream) {
    COS_CHECK_PTR(TRAS_LOGSTR, pstStream);
    TrasStream_DropLiveSend(pstStream);
    TrasStream_ResetMedia(pstStream);
    if (stru_MEDT_AREAD_HANDLE *a = pstStream->hARead.exchange(nullptr)) Medt_AStream_DeleteReadHandle(a);
    if (stru_MEDT_VREAD_HANDLE *v = pstStream->hVRead.exchange(nullptr)) Medt_VStream_DeleteReadHandle(v);
    if (pstStream->stRx.pstVideo != nullptr) Medt_VPlay_deleteWriteHandle(pstStream->stRx.pstVideo);
    if (pstStream->stRx.pstAudio != nullptr) Medt_APlay_deleteWriteHandle(pstStream->stRx.pstAudio);
    pstStream->stRx.pstVideo = nullptr;
    pstStream->stRx.pstAudio = nullptr;
    TrasStream_CloseFileReader(pstStream);
    if (pstStream->pstChannel != nullptr && pstStream->pstChannel->pstStream == pstStream) {
        pstStream->pstChannel->pstStream = nullptr;
    }
    pstStream->pstChannel = nullptr;
    return TrasBase_PushStream(pstStream);
}
