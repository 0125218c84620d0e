// cbrd_tool's streamer mode: the transport base as a streamer (registered
// with the P2P server of the deployment flags) and the peer command module
// on its command channel, so that a viewer's list and deletion requests
// travel viewer -> transport -> module 6 -> module 4 and the replies go back
// through Tras_SendCmdChannelData.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>

// Takes "--role streamer", "--local-ip IP" and the transport tools' shared
// flags (tras_tool_flags.h); false for any other flag.
bool CbrdToolStreamerFlag(const std::string &flag, const char *value);
// True once "--role streamer" was given.
bool CbrdToolStreamerOn();
// Before the configuration store starts: in streamer mode it runs without
// its thread (its jobs would query servers the tool never set).
void CbrdToolStreamerBeforeStore();
// Once the store runs: the seeds, the deployment record, the base started
// and module 6 started on it; replies of module 4 go to the transport.
// 0 when not in streamer mode or when all came up.
uint32_t CbrdToolStreamerUp();
// Module 6 and the base down (before the recording module and the store).
void CbrdToolStreamerDown();
// "peer CID": the slot type of the peer's best slot (Tras_GetPeerSlotType,
// 0 unknown, 16 no slot yet); false for other words.
bool CbrdToolStreamerCmd(const std::string &cmd, std::istringstream &in);
