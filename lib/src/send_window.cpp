#include "ft/send_window.hpp"

#include <span>

namespace ft {

SendWindow::SendWindow(std::size_t max_chunk) {
    for (Slot& s : slots_) s.buffer.resize(HEADER_SIZE + max_chunk);
}

ByteView SendWindow::push(ChunkSource& source) {
    Slot& s = slot(next_);
    const std::size_t size = source.next(std::span(s.buffer).subspan(HEADER_SIZE));
    s.datagram = seal_data_packet(std::span(s.buffer).first(HEADER_SIZE + size), next_);
    s.acked = false;
    ++next_;
    return s.datagram;
}

}  // namespace ft
