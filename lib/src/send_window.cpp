#include "ft/send_window.hpp"

#include <span>

namespace ft {

SendWindow::SendWindow(std::size_t max_chunk) {
    for (Slot& s : slots_) s.buffer.resize(HEADER_SIZE + max_chunk);
}

ByteView SendWindow::push(ChunkSource& source, const Proof& proof) {
    reseal(proof);
    Slot& s = slot(next_);
    const std::size_t size = source.next(std::span(s.buffer).subspan(HEADER_SIZE));
    s.datagram = seal_data_packet(std::span(s.buffer).first(HEADER_SIZE + size), next_, proof);
    s.acked = false;
    ++next_;
    return s.datagram;
}

void SendWindow::reseal(const Proof& proof) {
    if (proof == sealed_) return;
    sealed_ = proof;
    for (std::size_t pos = base_; pos < next_; ++pos) {
        Slot& s = slot(pos);
        seal_data_packet(std::span(s.buffer).first(s.datagram.size()), pos, proof);
    }
}

}  // namespace ft
