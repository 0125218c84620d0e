// Kiv_Streamer_Cmd: the command part of the streamer object. Its delegate
// hears the viewers' commands; sendData answers a viewer's custom command
// on the extra channel.
//
// Threads: sendData may be called from any thread; the delegate pointer is
// atomic and the delegate must outlive its registration.
//
// Selector -> C++:
//   sendData:DataLength:ToPeer:   sendData(bytes, length, peer)
//   delegate, setDelegate:        delegate(), setDelegate(d)
#pragma once

#include <atomic>
#include <cstdint>

#include "kiv_streamer_types.h"

class Kiv_Streamer_Cmd {
public:
    // 0 when the command module took the data; -1 when it refused it or the
    // length does not fit its 32-bit length.
    int64_t sendData(const uint8_t *data, uint64_t length, uint64_t peerCid);

    Kiv_Streamer_Cmd_Delegate *delegate() const { return delegate_.load(std::memory_order_acquire); }
    void setDelegate(Kiv_Streamer_Cmd_Delegate *d) { delegate_.store(d, std::memory_order_release); }

private:
    std::atomic<Kiv_Streamer_Cmd_Delegate *> delegate_{nullptr};
};
