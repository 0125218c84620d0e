// Device facts, the stand-in for the system queries the application makes:
// the hardware (MAC) address, the operating system's version and the
// battery level. Plain functions without state; any thread may call them.
#pragma once

#include <cstdint>
#include <string>

constexpr uint32_t DEVFACTS_MAC_LEN = 6;

// Hardware address of the named interface, or with an empty name of the
// first interface by index that is not a loopback and has a non-zero 6-byte
// address (the interface list of the caller's network namespace). true with
// the bytes; false with the failure text:
//   "if_nametoindex failure"       no such interface (or none qualifies)
//   "sysctl mgmtInfoBase failure"  the interface list cannot be read
//   "sysctl msgBuffer failure"     the named interface has no 6-byte address
bool DevFacts_MacAddress(const std::string &ifName, uint8_t (&mac)[DEVFACTS_MAC_LEN], const char **failure);

// "%d.%d.%d" of the kernel release's first three numbers (uname), missing
// numbers as 0.
std::string DevFacts_OsVersion();
// The same of a given release text ("6.1.0-13-amd64" gives "6.1.0").
std::string DevFacts_OsVersionOf(const std::string &release);

// Battery level in percent (0 to 100, truncated) of the first present
// battery under "<sysRoot>/class/power_supply" by name: its "capacity", else
// energy_now / energy_full or charge_now / charge_full. -1 when there is no
// battery or none can be read.
int32_t DevFacts_BatteryLevel(const std::string &sysRoot = "/sys");
