#include "ft/reorder_window.hpp"

namespace ft {

void ReorderWindow::hold(std::uint16_t seq, ByteView payload) {
    const std::size_t slot = seq % WINDOW_SIZE;
    if (present_[slot]) return;  // the first copy to arrive is the one delivered
    held_[slot].assign(payload.begin(), payload.end());
    present_[slot] = true;
}

}  // namespace ft
