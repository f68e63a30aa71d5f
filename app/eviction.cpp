/*
 * Picks the running transfer that loses its slot to a waiting client; the other two functions both
 * build on the rule in gives_way().
 */
#include "eviction.hpp"

namespace app {

bool gives_way(const Holder& h, Asker asker, double now) {
    const double still = now - h.last();
    if (!h.proven && still >= MIN_SILENCE_TO_EVICT) return true;
    if (asker == Asker::unproven) return false;
    return h.proven ? still >= STALL : h.moves == 0;
}

bool may_give_way(const Holder& h, double now) {
    return gives_way(h, Asker::proven, now) || (h.proven && h.moves < FEW_MOVES);
}

std::optional<std::size_t> first_to_give_way(std::span<const Holder> holders, Asker asker, double now) {
    std::optional<std::size_t> first;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        if (!gives_way(holders[i], asker, now)) continue;
        // Strictly less, so of two holders that last moved at the same time the earlier in the
        // span goes.
        if (!first || holders[i].last() < holders[*first].last()) first = i;
    }
    return first;
}

}  // namespace app
