// Stand-ins for the transport seen by the cloud-storage client's tests:
// the cloud-address re-query and its state, and the HTTP client's
// synchronous POST, linked in place of the transport's own (so the tests
// run against the real configuration store). POSTs are recorded; replies
// come from a responder that plays a cloud server by default and may be
// replaced or made to hold until cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct MecsFakePost {
    std::string host;
    uint16_t port = 0;
    std::string url;
    std::string body;
};

// Reply for a post: true with the reply text, or false with the HTTP
// client's failure code.
using MecsResponder = std::function<bool(const MecsFakePost &, std::string *rsp, uint8_t *err)>;

namespace mecs_fake {
void Reset();
std::vector<MecsFakePost> Posts();
void ClearPosts();
std::vector<MecsFakePost> PostsTo(const std::string &suffix);
void SetResponder(MecsResponder r);
// The default responder's "expire", "store_type", and its log of replies.
void SetExpire(int32_t s);
bool DefaultReply(const MecsFakePost &p, std::string *rsp, uint8_t *err);
// Posts block until cancelled while set; the count of posts waiting.
void SetHold(bool on);
uint32_t Holding();
// The transport's cloud-address side.
void SetAddrState(uint32_t s);
uint32_t AddrAsks();
}  // namespace mecs_fake
