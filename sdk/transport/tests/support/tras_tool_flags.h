// The settings flags the transport's command-line tools share (tras_tool,
// cbmd_tool): the deployment record's hosts and ports, and the values
// seeded into the store once it is up (it needs the work folder, which the
// OS start sets).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tras.h"

// One store value: the store's numeric fields by name, any other a text.
void TrasToolSetValue(uint64_t keyId, const std::string &field, const std::string &value);

class TrasToolFlags {
public:
    using Seeds = std::vector<std::function<void()>>;

    explicit TrasToolFlags(stru_TRAS_DEPLOY_CFG &cfg) : cfg_(cfg) {}

    // Takes one "--flag VALUE" pair; false when the flag is none of the
    // shared ones (or a third lookup or auth host).
    bool Take(const std::string &flag, const char *value, Seeds &seeds);
    // The user and CID seeds, once every flag is read.
    void Finish(Seeds &seeds) const;

private:
    stru_TRAS_DEPLOY_CFG &cfg_;
    int lookupHosts_ = 0;
    int authHosts_ = 0;
    std::string user_;
    std::string pwd_;
    uint64_t cid_ = 0;
    std::string cpass_;
};
