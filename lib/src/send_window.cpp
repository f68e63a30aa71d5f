/*
 * Keeps the latest sealed datagrams in a fixed set of slots, so that a resend seldom needs the
 * source. push() reads and seals the next chunk, reseal() renews the kept ones when the proof
 * changes, and datagram() rereads a chunk no longer kept.
 */
#include "ft/send_window.hpp"

#include <span>
#include <stdexcept>

namespace ft {

SendWindow::SendWindow(std::size_t max_chunk, std::size_t capacity)
    : capacity_(capacity),
      slots_(std::min(capacity, KEPT)),
      records_(capacity),
      reread_(HEADER_SIZE + max_chunk) {
    if (capacity < WINDOW_SIZE || capacity > MAX_OFFERED_WINDOW)
        throw std::invalid_argument("la ventana de envío debe tener entre 16 y 32768 paquetes");
    for (Slot& s : slots_) s.buffer.resize(HEADER_SIZE + max_chunk);
}

ByteView SendWindow::push(ChunkSource& source, const Proof& proof) {
    reseal(proof);
    Slot& s = slot(next_);
    const std::size_t size = source.next(std::span(s.buffer).subspan(HEADER_SIZE));
    s.datagram = seal_data_packet(std::span(s.buffer).first(HEADER_SIZE + size), next_, proof);
    record(next_) = {};
    ++next_;
    return s.datagram;
}

void SendWindow::reseal(const Proof& proof) {
    if (proof == sealed_) return;
    sealed_ = proof;
    // Covers only positions both unacknowledged and still in a slot. With 64 slots, next_ 100 and
    // base_ 50 it starts at 50, not 36; the inner min stops the subtraction wrapping below zero.
    for (std::size_t pos = std::max(base_, next_ - std::min(next_, slots_.size())); pos < next_; ++pos) {
        Slot& s = slot(pos);
        seal_data_packet(std::span(s.buffer).first(s.datagram.size()), pos, proof);
    }
}

ByteView SendWindow::datagram(ChunkSource& source, std::size_t pos) {
    if (kept(pos)) return datagram(pos);
    // All rereads share one buffer, so the next one overwrites this datagram.
    const std::size_t size = source.reread(pos, std::span(reread_).subspan(HEADER_SIZE));
    return seal_data_packet(std::span(reread_).first(HEADER_SIZE + size), pos, sealed_);
}

}  // namespace ft
