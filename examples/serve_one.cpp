// A peer built on ft: waits on 127.0.0.1:PORT (0 picks a free port, printed on
// the first line) for one HANDSHAKE, accepts it whatever file it names, sends
// FILE with the protocol it asks for, and exits: 0 once the transfer is over,
// 1 on any failure (including 30 s without a HANDSHAKE).
//   serve_one FILE [PORT]
#include <array>
#include <cstdio>
#include <string>

#include <fmt/format.h>
#include <ft/net.hpp>
#include <ft/packet.hpp>
#include <ft/protocol.hpp>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fmt::print(stderr, "uso: {} ARCHIVO [PUERTO]\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    try {
        ft::UdpSocket sock;
        sock.bind(ft::Endpoint::from_ipv4("127.0.0.1", static_cast<std::uint16_t>(argc == 3 ? std::stoul(argv[2]) : 0)));
        fmt::print("escuchando en {}\n", sock.local_endpoint().to_string());
        std::fflush(stdout);

        std::array<std::uint8_t, ft::MAX_PACKET_SIZE> buf{};
        for (;;) {
            const ft::ReceivedFrom r = sock.receive(buf, 30.0);
            const auto request = ft::parse_packet(ft::ByteView(buf.data(), r.size));
            if (!request || !ft::is_handshake(*request)) continue;

            // "DOWNLOAD|{name}|{protocol}"; without a third field, stop-and-wait.
            const std::string text(ft::as_text(request->payload));
            const auto first = text.find('|'), last = text.rfind('|');
            const std::string protocol_name = first != last ? text.substr(last + 1) : "stop_and_wait";
            const auto protocol = ft::get_protocol(protocol_name);

            sock.send_to(ft::create_ack_packet(0), r.from);
            ft::InputFile file;
            file.open(path);
            protocol->send(file, {sock, ft::PeerAddress(r.from)});
            fmt::print("enviado {} a {} con {}\n", path, r.from.to_string(), protocol_name);
            return 0;
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "{}: {}\n", argv[0], e.what());
        return 1;
    }
}
