/*
 * Answers who listens on a TCP port by matching the kernel's socket tables against an address, and
 * helps tie such a socket to an account or a systemd unit. listeners_for turns the address and the
 * table entries into one 16-byte form, so that IPv4 and IPv6 compare alike, and returns the uid
 * and inode of each match. The inode can then go to socket_held_in_cgroup, which searches /proc
 * for a holder in a control group such as unit_identity reports. The lookups of accounts and units
 * stand alone, and no call depends on an earlier one.
 */
#include "platform/listeners.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>

#include "platform/failure.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace velmora::platform {
namespace {

// The state column is hex text and is compared as such: 0A is 10, the kernel's TCP_LISTEN.
constexpr const char* LISTEN_STATE = "0A";
// A systemctl run that exceeds this counts as no answer, not as an error.
constexpr std::chrono::seconds SYSTEMCTL_LIMIT{10};

// An address of either family, as 16 bytes (IPv4 as an IPv4-mapped IPv6 address).
using Address = std::array<unsigned char, 16>;

Address mapped(const in_addr& v4) {
    Address a{};
    a[10] = a[11] = 0xff;
    std::memcpy(a.data() + 12, &v4.s_addr, 4);
    return a;
}

bool is_wildcard(const Address& a, bool v4_table) {
    static const Address any_v6{};
    static const Address any_v4 = mapped(in_addr{0});
    return v4_table ? a == any_v4 : a == any_v6;
}

// The kernel prints each 32-bit word of the address as it lies in memory, in hex.
std::optional<Address> parse_table_address(const std::string& hex) {
    // Eight digits are one IPv4 word, 32 digits are the four words of an IPv6 address.
    if (hex.size() != 8 && hex.size() != 32) {
        return std::nullopt;
    }
    Address a{};
    unsigned char raw[16];
    for (size_t word = 0; word < hex.size() / 8; ++word) {
        char* end = nullptr;
        const std::string part = hex.substr(word * 8, 8);
        // Parsing to a number and copying that number back to memory restores the network byte
        // order. On a little-endian host "0100007F" becomes 0x0100007F, stored as 7f 00 00 01,
        // which is 127.0.0.1.
        const auto value = static_cast<uint32_t>(std::strtoul(part.c_str(), &end, 16));
        if (*end != '\0') {
            return std::nullopt;
        }
        std::memcpy(raw + word * 4, &value, 4);
    }
    if (hex.size() == 8) {
        in_addr v4{};
        std::memcpy(&v4.s_addr, raw, 4);
        return mapped(v4);
    }
    std::memcpy(a.data(), raw, 16);
    return a;
}

std::optional<Address> parse_numeric(const std::string& text) {
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return mapped(v4);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        Address a{};
        std::memcpy(a.data(), v6.s6_addr, 16);
        return a;
    }
    return std::nullopt;
}

// Lines "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
void collect(const std::string& table, bool v4_table, const Address& wanted, int port,
             std::vector<Listener>& found) {
    std::istringstream lines(read_file(table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long uid = 0, timeout = 0, inode = 0;
        // A line that is too short or malformed is skipped like one in another state. The fields
        // before the inode are read only to reach it and the uid.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode) ||
            state != LISTEN_STATE) {
            continue;
        }
        const size_t colon = local.find(':');
        // The port follows the colon in hex: "0100007F:1F90" is port 8080.
        if (colon == std::string::npos ||
            std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) {
            continue;
        }
        const std::optional<Address> address = parse_table_address(local.substr(0, colon));
        if (address && (*address == wanted || is_wildcard(*address, v4_table))) {
            found.push_back({static_cast<uid_t>(uid), inode});
        }
    }
}

bool in_cgroup(const std::string& proc_cgroup, const std::string& cgroup) {
    std::istringstream lines(proc_cgroup);
    std::string line;
    while (std::getline(lines, line)) {
        // "0::<path>" on the unified hierarchy, "<n>:name=systemd:<path>" on the old one.
        const size_t first = line.find(':');
        // Carries npos over when there is no first colon, so the one test below covers both
        // missing colons.
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        const std::string controllers = line.substr(first + 1, second - first - 1);
        // The other old-style hierarchies have their own paths, which need not be the one systemd
        // assigned, so they are passed over.
        if (!controllers.empty() && controllers != "name=systemd") {
            continue;
        }
        const std::string path = line.substr(second + 1);
        // The added slash keeps siblings out: for "/system.slice/a.service",
        // "/system.slice/a.service/worker" matches but "/system.slice/a.service2" does not.
        if (path == cgroup || path.rfind(cgroup + "/", 0) == 0) {
            return true;
        }
    }
    return false;
}

bool all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

std::vector<Listener> listeners_for(const std::string& address, int port) {
    const std::optional<Address> wanted = parse_numeric(address);
    if (!wanted) {
        throw Failure(FailureKind::Http, "Not a numeric address: " + address);
    }
    // Both tables are read whatever the family of `address`, since an IPv6 socket may take IPv4
    // connections. A failure on either one discards the matches found so far.
    std::vector<Listener> found;
    try {
        collect("/proc/net/tcp", true, *wanted, port, found);
        collect("/proc/net/tcp6", false, *wanted, port, found);
    } catch (const Failure& failure) {
        throw Failure(FailureKind::Http,
                      std::string("Cannot read the listening sockets: ") + failure.what());
    }
    return found;
}

bool socket_held_in_cgroup(unsigned long inode, const std::string& cgroup) {
    // An empty group would make in_cgroup look for the prefix "/", which every absolute path has.
    if (cgroup.empty()) {
        return false;
    }
    const std::string link = "socket:[" + std::to_string(inode) + "]";
    DirectoryReader processes("/proc");
    while (const std::optional<std::string> pid = processes.next()) {
        // /proc also holds entries that are not processes; those have names that are not all
        // digits.
        if (!all_digits(*pid)) {
            continue;
        }
        const std::string fd_dir = "/proc/" + *pid + "/fd";
        try {
            DirectoryReader fds(fd_dir);
            bool holds = false;
            while (const std::optional<std::string> fd = fds.next()) {
                char target[64];
                const std::string path = fd_dir + "/" + *fd;
                // readlink adds no terminating NUL, so the length must come from `n`. A target cut
                // at 64 bytes cannot match by mistake, as `link` has at most 29 characters.
                const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
                if (n > 0 && std::string(target, static_cast<size_t>(n)) == link) {
                    holds = true;
                    break;
                }
            }
            // The control group is read only for a process that holds the socket. A holder outside
            // the group does not end the search, because several processes may share one socket.
            if (holds && in_cgroup(read_file("/proc/" + *pid + "/cgroup"), cgroup)) {
                return true;
            }
        } catch (const Failure&) {
            // The process ended, or cannot be examined: it proves nothing.
        }
    }
    return false;
}

std::string account_name(uid_t uid) {
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* result = nullptr;
    // getpwuid_r returns 0 with a null result when the uid has no entry, so both are tested. The
    // name lies in `buffer` and is copied into the returned string before that goes away.
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr) {
        return result->pw_name;
    }
    return std::to_string(uid);
}

std::optional<uid_t> account_uid(const std::string& account) {
    // Text of digits is taken as the uid itself, without asking whether such an account exists.
    if (all_digits(account)) {
        return static_cast<uid_t>(std::strtoul(account.c_str(), nullptr, 10));
    }
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* result = nullptr;
    if (account.empty() ||
        ::getpwnam_r(account.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
        result == nullptr) {
        return std::nullopt;
    }
    return result->pw_uid;
}

UnitIdentity unit_identity(const std::string& unit) {
    UnitIdentity identity;
    try {
        CaptureOptions options;
        options.timeout = SYSTEMCTL_LIMIT;
        const CapturedRun run =
            run_captured({"systemctl", "show", "-p", "User", "-p", "ControlGroup", unit}, options);
        // Both fields are still empty here, which is how callers see that nothing is known.
        if (run.status != 0 || run.timed_out) {
            return identity;
        }
        std::istringstream lines(run.out);
        std::string line;
        while (std::getline(lines, line)) {
            // The lines are told apart by their prefix, not their order. An unset property, as in
            // "User=", leaves an empty string.
            if (line.rfind("User=", 0) == 0) {
                identity.user = line.substr(5);
            } else if (line.rfind("ControlGroup=", 0) == 0) {
                identity.control_group = line.substr(13);
            }
        }
    } catch (const std::exception&) {
        // No systemctl: nothing is known of the unit.
    }
    return identity;
}

}  // namespace velmora::platform
