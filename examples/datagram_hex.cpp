// Prints the DATA datagram that carries TEXT with sequence number SEQ, byte by
// byte in hex, then checks that a receiver parses the same fields back.
//   datagram_hex            -> 00 01 00 00 00 03 01 9C 37 61 62 63
//   datagram_hex 0 ab       -> 00 00 00 00 00 02 01 9C 9C 61 62
#include <cstdio>
#include <cstdlib>
#include <string>

#include <ft/packet.hpp>

int main(int argc, char** argv) {
    if (argc != 1 && argc != 3) {
        std::fprintf(stderr, "uso: %s [SEQ TEXTO]\n", argv[0]);
        return 2;
    }
    const unsigned long seq = argc == 3 ? std::strtoul(argv[1], nullptr, 10) : 1;
    const std::string text = argc == 3 ? argv[2] : "abc";

    const ft::Bytes datagram = ft::create_data_packet(seq, ft::as_bytes(text));
    for (std::size_t i = 0; i < datagram.size(); ++i) std::printf(i ? " %02X" : "%02X", datagram[i]);
    std::printf("\n");

    const auto parsed = ft::parse_packet(datagram);
    if (!parsed || !ft::is_data(*parsed) || parsed->seq != seq % ft::MAX_SEQ || ft::as_text(parsed->payload) != text) {
        std::fprintf(stderr, "%s: el datagrama no se lee igual que se escribió\n", argv[0]);
        return 1;
    }
    return 0;
}
