// Arbitrary sequences of datagrams, from two possible sources, fed to both
// receivers through the receive hook, with and without a recognised sender. Input: records of
// [source:1][length:2, big-endian][bytes], where a record with source bit 1
// set and length 0 stands for a receive timeout.
#include <unistd.h>

#include <cstdint>
#include <string>

#include "ft/errors.hpp"
#include "ft/selective_repeat.hpp"
#include "ft/stop_and_wait.hpp"

namespace {

struct EndOfInput {};

struct Feed {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    ft::Endpoint a = ft::Endpoint::from_ipv4("127.0.0.1", 9);
    ft::Endpoint b = ft::Endpoint::from_ipv4("127.0.0.2", 9);

    ft::Datagram next(double) {
        if (at + 3 > size) throw EndOfInput{};
        const std::uint8_t source = data[at];
        std::size_t len = (std::size_t{data[at + 1]} << 8) | data[at + 2];
        at += 3;
        if ((source & 2) && len == 0) throw ft::ReceiveTimeout();
        len = std::min(len, size - at);
        ft::Datagram d{ft::Bytes(data + at, data + at + len), (source & 1) ? b : a};
        at += len;
        return d;
    }
};

const std::string& scratch() {
    static const std::string path = "/tmp/ft-fuzz-" + std::to_string(getpid());
    return path;
}

ft::UdpSocket& socket() {
    static ft::UdpSocket sock;
    return sock;
}

template <typename Protocol>
void feed(const std::uint8_t* data, std::size_t size, const ft::Offer& offer = {}) {
    Protocol protocol;
    Feed f{data, size};
    try {
        protocol.receive_file(scratch(), socket(), ft::PeerAddress("127.0.0.1", 9),
                              [&f](double t) { return f.next(t); }, offer);
    } catch (const EndOfInput&) {
    } catch (const std::exception&) {
        // IncompleteTransfer after a timeout, PeerError, and send failures: expected ends.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    feed<ft::StopAndWait>(data, size);
    feed<ft::SelectiveRepeat>(data, size);
    // A recognised sender, whose value has an easy tag and key to find.
    const ft::Offer offer{.same_port = true, .proof = 0x00010001};
    feed<ft::StopAndWait>(data, size, offer);
    feed<ft::SelectiveRepeat>(data, size, offer);
    return 0;
}
