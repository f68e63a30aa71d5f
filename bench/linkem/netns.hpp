// The two ends of the emulated link: a named network namespace each, with a
// TUN device in it whose descriptor stays with this process (a descriptor
// keeps the namespace it was opened in, whichever the process moves to).
// Addresses and links are set with ip(8), run as a child.
#pragma once

#include <string>
#include <vector>

#include "ft/file.hpp"

namespace linkem {

// Runs ip(8) with `args`; throws a std::runtime_error naming the command when
// it fails.
void run_ip(const std::vector<std::string>& args);

// A named network namespace: made when missing and then deleted at the end,
// used as it is when it exists (whoever made it deletes it).
class Namespace {
public:
    explicit Namespace(std::string name);
    ~Namespace();
    Namespace(const Namespace&) = delete;
    Namespace& operator=(const Namespace&) = delete;

    const std::string& name() const { return name_; }
    int fd() const { return fd_.get(); }

private:
    std::string name_;
    bool made_ = false;
    ft::FileDescriptor fd_;
};

struct EndConfig {
    std::string device;  // the TUN device's name
    int mtu = 1500;
    std::string ipv4;    // address/prefix
    std::string ipv6;    // address/prefix; empty: IPv6 off on the device, so the kernel sends nothing of its own
};

// A TUN device (IP packets, no header of its own) in `ns`, up with its
// addresses; non-blocking. The device goes when the descriptor is closed.
ft::FileDescriptor open_tun(const Namespace& ns, const EndConfig& end);

}  // namespace linkem
