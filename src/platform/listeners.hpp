#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora::platform {

// A TCP socket in the LISTEN state, as the kernel lists it in /proc/net/tcp{,6}.
struct Listener {
    uid_t uid = 0;            // the account that created it
    unsigned long inode = 0;  // its socket inode, as /proc/<pid>/fd names it
};

// The listening sockets of this network namespace that may take a connection to
// `address` (numeric IPv4 or IPv6) on `port`: those bound to that address or to a
// wildcard (an IPv6 wildcard or mapped address takes IPv4 too). Throws Failure
// ("HTTP") when the tables cannot be read or `address` is not numeric.
std::vector<Listener> listeners_for(const std::string& address, int port);

// Whether a process in the control group `cgroup` (a path such as
// "/system.slice/velmora.service") or below it holds the socket `inode` open.
// Processes that end or cannot be examined meanwhile are passed over.
[[nodiscard]] bool socket_held_in_cgroup(unsigned long inode, const std::string& cgroup);

// The name of account `uid`, or its number as text when it has none.
std::string account_name(uid_t uid);

// The uid of an account given by name or by number; nullopt when there is none.
std::optional<uid_t> account_uid(const std::string& account);

// The account (User=) a systemd unit runs as and its control group; each is empty
// when unset, when the unit is unknown or when systemctl cannot tell.
struct UnitIdentity {
    std::string user;
    std::string control_group;
};
UnitIdentity unit_identity(const std::string& unit);

}  // namespace velmora::platform
