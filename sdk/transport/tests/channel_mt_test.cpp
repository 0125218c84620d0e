// Channels opening and closing while senders on four threads use them: a
// receive thread parses the peer's create, destroy and data messages, a
// flow thread runs the channel state machines, an event thread reports,
// a send thread drains the best slot into a socket pair whose far end is
// read and thrown away. Length from TRAS_MT_MS (default 1000 ms).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "tras_test_base.h"

namespace {

// The same id names the hand-built peer and is the target of every send call.
constexpr uint64_t kPeerCid = 2002;

// A value below 100, or a non-numeric one (atoi gives 0), is raised to 100 ms.
int RunMs() {
    const char *v = std::getenv("TRAS_MT_MS");
    return v ? std::max(100, std::atoi(v)) : 1000;
}

// Builds a raw channel message: class, service and channel as big-endian 16-bit fields, then the
// body. For example, class 0x0001, service 11, channel 7 gives 00 01 00 0b 00 07 followed by the
// body.
std::vector<uint8_t> ChanMsg(uint16_t cls, uint16_t svc, uint16_t ch, const std::vector<uint8_t> &body) {
    std::vector<uint8_t> m(6 + body.size());
    const uint16_t head[3] = {cls, svc, ch};
    for (size_t i = 0; i < 3; ++i) {
        m[2 * i] = static_cast<uint8_t>(head[i] >> 8);
        m[2 * i + 1] = static_cast<uint8_t>(head[i]);
    }
    std::copy(body.begin(), body.end(), m.begin() + 6);
    return m;
}

// The create body is 81 zeroed bytes, with the name at offset 0 and the version at offset 64. A
// name shorter than 64 bytes therefore stays NUL-terminated by the zero fill.
std::vector<uint8_t> CreateReq(uint16_t svc, uint16_t ch, const char *name) {
    std::vector<uint8_t> body(81, 0);
    std::memcpy(body.data(), name, std::strlen(name));
    std::memcpy(body.data() + 64, "3.0.0", 5);
    return ChanMsg(0x0001, svc, ch, body);
}

// The counters are atomic because the callbacks run on the parser and event threads, while the
// main thread reads them.
std::atomic<uint64_t> g_received{0};
void OnData(uint64_t, const uint8_t *, int32_t, stru_TRAS_PEER *) { g_received.fetch_add(1); }
void OnSvcData(uint64_t, int32_t, const uint8_t *, int32_t) { g_received.fetch_add(1); }
std::atomic<uint64_t> g_states{0};
void OnSvcState(uint64_t, int32_t, int32_t) { g_states.fetch_add(1); }

class ChannelMt : public TrasManualBase {};

TEST_F(ChannelMt, SendersOnFourThreadsWhileChannelsOpenAndClose) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    stru_TRAS_SLOT *slot = nullptr;
    // sv[0] becomes the device's slot socket, and sv[1] is the far end that the reader thread
    // drains.
    ASSERT_EQ(0u, Tras_SlotCreateServer(sv[0], 0, 0, &slot));
    stru_TRAS_PEER *peer = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(kPeerCid, &peer, &created));
    // The peer, slot and best-slot link are set up by hand in the processing state, so sends find
    // a route without any tunnel handshake.
    peer->ucConnCmd.store(1);
    peer->ucTunnelState.store(EN_TRAS_PEER_STATE_PROC);
    slot->pstPeer.store(peer);
    slot->enState.store(EN_TRAS_SLOT_STATE_PROC);
    peer->pstBestSlot.store(slot);
    uint32_t svc = 0;
    ASSERT_EQ(0u, Tras_RegisterServiceChannel("ECHO", "1", OnSvcState, OnSvcData, &svc));
    Tras_SetCmdChannelCallback(OnData);
    Tras_SetExtraChannelCallback(OnData);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // The peer's side, parsed as the receive thread would.
    threads.emplace_back([&] {
        std::mt19937 rng(7);
        while (!stop.load()) {
            // Creates and destroys name channels 0 to 47, but data and create answers pick from 0
            // to 63, so some messages target channels that were never opened.
            const uint16_t ch = static_cast<uint16_t>(rng() % 48);
            std::vector<uint8_t> m;
            // The cases are a create for built-in service 11, a create for the registered service,
            // a destroy (0x0002), stream data (0x1000), a 22-byte 0x0101 message for an unknown
            // channel, and fixed-class 0x4000 data.
            switch (rng() % 6) {
            case 0: m = CreateReq(11, ch, "MONITOR"); break;
            case 1: m = CreateReq(static_cast<uint16_t>(svc), ch, "ECHO"); break;
            case 2: m = ChanMsg(0x0002, rng() % 2 ? 11 : static_cast<uint16_t>(svc), ch, {0}); break;
            case 3: m = ChanMsg(0x1000, static_cast<uint16_t>(svc), static_cast<uint16_t>(rng() % 64), {1, 2, 3}); break;
            case 4: m = ChanMsg(0x0101, static_cast<uint16_t>(svc), static_cast<uint16_t>(rng() % 64),
                                std::vector<uint8_t>(22, 0)); break;
            default: m = ChanMsg(0x4000, 0, 0, {'x'}); break;
            }
            TrasChannel_ParseMsg(peer, m.data(), static_cast<uint32_t>(m.size()));
        }
    });
    threads.emplace_back([&] {  // flow
        while (!stop.load()) {
            // Runs the channel state machines against the current monotonic second and yields so
            // the other threads keep getting turns.
            TrasTunnel_ProcessState(base_, Tras_GetMonoSec());
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {  // events
        while (!stop.load()) TrasTunnel_ProcessEvent(base_);
    });
    threads.emplace_back([&] {  // send pass
        uint32_t n = 0;
        while (!stop.load()) TrasTunnel_ProcessSend(base_, &n);
    });
    threads.emplace_back([&] {  // the far end reads everything
        uint8_t buf[65536];
        while (!stop.load()) {
            // MSG_DONTWAIT lets this loop notice stop. Reading everything keeps the socket buffer
            // from filling, which would stall the send pass.
            if (recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT) <= 0) std::this_thread::yield();
        }
    });
    std::atomic<uint64_t> sent{0};
    using Sender = uint32_t (*)(uint64_t, const uint8_t *, uint32_t *, uint64_t);
    const Sender senders[] = {Tras_SendCmdChannelData, Tras_SendCfgChannelData, Tras_SendMediaChannelData,
                              Tras_SendExtraChannelData};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(static_cast<uint32_t>(100 + t));
            const uint8_t data[64] = {1};
            while (!stop.load()) {
                uint32_t len = sizeof(data);
                // Counts only the sends that were accepted and that took some bytes; a refused
                // unforced send leaves len at 0.
                if (senders[t](kPeerCid, data, &len, rng() % 2) == 0 && len > 0) sent.fetch_add(1);
                uint32_t id = 0;
                // About one iteration in eight opens a service channel, sends on it and reads its
                // text, then closes it half the time. Channels thus appear and vanish while the
                // other threads parse messages and run the state machines.
                if (rng() % 8 == 0 && Tras_CreateServiceChannel(svc, kPeerCid, nullptr, &id) == 0) {
                    len = 8;
                    Tras_SendServiceChannelData(kPeerCid, id, data, &len, 0);
                    char text[8];
                    Tras_GetServiceChannelText(kPeerCid, id, text, sizeof(text));
                    if (rng() % 2) Tras_CloseChannel(kPeerCid, id, 1);
                }
                len = 8;
                // The id is random in 0 to 63, so the send often names a channel that does not
                // exist.
                Tras_SendServiceChannelData(kPeerCid, static_cast<uint32_t>(rng() % 64), data, &len, 0);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(RunMs()));
    stop.store(true);
    // Every thread is joined before the counters and the list are checked, so the values no longer
    // change.
    for (std::thread &th : threads) th.join();
    EXPECT_GT(sent.load(), 0u);
    EXPECT_GT(g_received.load(), 0u);
    {
        CosLockGuard lock(&peer->hChannelMutex);
        // However the creates and closes interleave, the per-peer list never holds more than its
        // cap.
        EXPECT_LE(peer->stChannelList.uiCount, TRAS_CHANNEL_PEER_MAX);
    }
    close(sv[1]);
}

}  // namespace
