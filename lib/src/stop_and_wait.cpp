#include "ft/stop_and_wait.hpp"

#include <optional>

#include "ft/file.hpp"
#include "ft/stop_and_wait_sender.hpp"
#include "receive_loop.hpp"
#include "send_loop.hpp"

namespace ft {

StopAndWait::StopAndWait(ProtocolOptions options)
    : BaseProtocol(std::move(options), RECEIVE_TIMEOUT, "STOPANDWAIT", SendTrace::Style::stop_and_wait) {}

// One datagram at a time, each answered at once, to the address that agreed
// to send; DATA alternates between 0 and 1.
struct StopAndWait::Receiver {
    static constexpr std::size_t BATCH = 1;
    static constexpr std::string_view CORRUPT = "Paquete corrupto descartado";
    static constexpr std::string_view ERROR_RECEIVED = "ERROR recibido del emisor - transferencia terminada";
    static constexpr std::string_view FIN_RECEIVED = "FIN recibido - transferencia completa";

    StopAndWait& self;
    OutputFile& file;
    const PeerAddress& sender_addr;
    std::uint16_t expected_seq = 0;

    // One datagram in flight: no window to ask for.
    std::uint16_t word_window() const { return 0; }

    // A live sender resends within a second, so one wait may take all
    // the silence left.
    double wait(double silence_left) const { return silence_left; }
    const Endpoint& ack_to(const Endpoint&) const { return sender_addr.endpoint(); }
    void data(const PacketView& p, AckBatch& acks) {
        if (p.seq == expected_seq) {
            file.write(p.payload);
            self._trace("Datos recibidos seq: {} | size: {} bytes", p.seq, p.payload.size());
            acks.add(expected_seq);
            expected_seq = static_cast<std::uint16_t>(1 - expected_seq);
        } else {
            self._trace("Paquete duplicado seq: {} (esperado: {}) - re-ACK", p.seq, expected_seq);
            acks.add(static_cast<std::uint16_t>(1 - expected_seq));
        }
    }
    // The FIN carries no count: the proof alone tells the sender's FIN.
    bool takes_fin(const PacketView&) const { return true; }
    // Whatever its number, a FIN is answered with ACK 0.
    std::uint16_t fin_ack(const PacketView&) const { return 0; }
    void finished() const {}
};

std::optional<Digest> StopAndWait::_receive(OutputFile& file, UdpSocket& sock, const PeerAddress& sender_addr,
                                            const ReceiveHook& recvfrom_fn, const Offer& offer,
                                            const WordRequest& request) {
    static_assert(ProtocolReceiver<Receiver>);
    Receiver rx{*this, file, sender_addr};
    return _receive_loop(file, sock, sender_addr, recvfrom_fn, offer, request, rx);
}

// The sender's driver: the core decides, BaseProtocol::_drive does what it
// says. The driver uses an optional part only where the core has it, so a
// part renamed would silently go unused: each is checked here.
static_assert(PausingCore<StopAndWaitSender> && TimedCore<StopAndWaitSender> && StrayAwareCore<StopAndWaitSender>);

void StopAndWait::_send(ChunkSource& source, const PeerAddress& destination, UdpSocket& sock,
                        const ReceiveHook& recvfrom_fn, const Offer& offered) {
    Report report(*this);
    StopAndWaitSender core(source, offered, {send_policy(), silence_limit(), MAX_RETRIES}, _rtt(),
                           report.observer(), now());
    _drive(core, sock, destination, recvfrom_fn);
}

}  // namespace ft
