#include "netns.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

extern char** environ;

namespace linkem {

namespace {

std::system_error os_error(const std::string& what) { return {errno, std::generic_category(), what}; }

// Moves the calling thread into another network namespace for its lifetime,
// and back at the end.
class InNamespace {
public:
    explicit InNamespace(const Namespace& ns) : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        if (home_.get() < 0) throw os_error("cannot open this thread's network namespace");
        if (::setns(ns.fd(), CLONE_NEWNET) != 0) throw os_error("cannot enter network namespace " + ns.name());
    }
    ~InNamespace() {
        if (::setns(home_.get(), CLONE_NEWNET) != 0) fmt::print(stderr, "linkem: cannot return to the first network namespace\n");
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;

private:
    ft::FileDescriptor home_;
};

}  // namespace

void run_ip(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("ip")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (int err = ::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ); err != 0)
        throw std::system_error(err, std::generic_category(), "cannot run ip");
    int status;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw os_error("cannot wait for ip");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(fmt::format("ip {} failed", fmt::join(args, " ")));
}

Namespace::Namespace(std::string name) : name_(std::move(name)) {
    const std::string path = "/run/netns/" + name_;
    if (::access(path.c_str(), F_OK) != 0) {
        run_ip({"netns", "add", name_});
        made_ = true;
    }
    fd_ = ft::FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd_.get() < 0) throw os_error("cannot open " + path);
}

Namespace::~Namespace() {
    fd_ = ft::FileDescriptor();
    if (!made_) return;
    try {
        run_ip({"netns", "del", name_});
    } catch (const std::exception& e) {
        fmt::print(stderr, "linkem: {}\n", e.what());
    }
}

ft::FileDescriptor open_tun(const Namespace& ns, const EndConfig& end) {
    if (end.device.empty() || end.device.size() >= IFNAMSIZ)
        throw std::invalid_argument("device name '" + end.device + "' is empty or too long");
    ft::FileDescriptor tun;
    {
        // The device is made in the namespace of the thread that asks for it.
        InNamespace inside(ns);
        tun = ft::FileDescriptor(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
        if (tun.get() < 0) throw os_error("cannot open /dev/net/tun");
        ifreq ifr{};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        std::memcpy(ifr.ifr_name, end.device.c_str(), end.device.size());
        if (::ioctl(tun.get(), TUNSETIFF, &ifr) != 0) throw os_error("cannot make TUN device " + end.device);
        if (end.ipv6.empty()) {
            // Before the link is up: else the kernel's own router and
            // multicast messages would cross the link among the measured packets.
            const std::string knob = "/proc/sys/net/ipv6/conf/" + end.device + "/disable_ipv6";
            ft::FileDescriptor f(::open(knob.c_str(), O_WRONLY | O_CLOEXEC));
            if (f.get() >= 0 && ::write(f.get(), "1", 1) != 1) throw os_error("cannot write " + knob);
        }
    }
    run_ip({"-n", ns.name(), "link", "set", "lo", "up"});
    // The device's ring holds what the senders put out while this process
    // was not reading: 500 by default, beyond which a burst from a socket
    // would be lost before it reached the emulated queue.
    run_ip({"-n", ns.name(), "link", "set", end.device, "mtu", std::to_string(end.mtu), "txqueuelen", "10000", "up"});
    run_ip({"-n", ns.name(), "addr", "add", end.ipv4, "dev", end.device});
    if (!end.ipv6.empty()) run_ip({"-n", ns.name(), "-6", "addr", "add", end.ipv6, "dev", end.device, "nodad"});
    return tun;
}

}  // namespace linkem
