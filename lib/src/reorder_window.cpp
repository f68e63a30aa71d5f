#include "ft/reorder_window.hpp"

#include <algorithm>
#include <stdexcept>

namespace ft {

ReorderWindow::ReorderWindow(std::size_t capacity)
    : capacity_(capacity),
      held_(new std::uint8_t[capacity * MAX_PAYLOAD]),
      sizes_(capacity),
      present_(capacity) {
    if (capacity < WINDOW_SIZE || capacity > MAX_OFFERED_WINDOW)
        throw std::invalid_argument("la ventana de recepción debe tener entre 16 y 32768 paquetes");
}

void ReorderWindow::hold(std::uint16_t seq, ByteView payload) {
    const std::size_t s = slot(seq);
    if (present_[s]) return;  // the first copy to arrive is the one delivered
    // A payload never exceeds what one datagram carries.
    const std::size_t size = std::min(payload.size(), MAX_PAYLOAD);
    std::copy_n(payload.begin(), size, &held_[s * MAX_PAYLOAD]);
    sizes_[s] = static_cast<std::uint16_t>(size);
    present_[s] = true;
}

}  // namespace ft
