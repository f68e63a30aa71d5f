// The dispatcher's answers to requests: a transfer with a slot at once, an
// acceptance without one under pressure, and the word that commits it.
#include <system_error>

#include <fmt/format.h>

#include "acceptance.hpp"
#include "ft/selective_repeat.hpp"
#include "ft/errors.hpp"
#include "server.hpp"
#include "text.hpp"
#include "worker.hpp"

namespace app {

namespace {

// A client that has acknowledged nothing may be a forged address: it gets
// one DATA datagram, sent this many times at most, and no window.
constexpr int UNANSWERED_LIMIT = 8;
// Clients whose word showed its value, waiting for a transfer to give way:
// long enough for one that does not move to stall, well within the
// client's own wait for DATA (10 s at least).
constexpr std::size_t MAX_WAITING = 64;
constexpr double WAIT_FOR_SLOT = STALL + 1;

constexpr int RECEIVE_BUFFER = 4 << 20;

}  // namespace

ft::ProtocolOptions Server::protocol_options(Transfer& t) const {
    // A client's path may drop everything for seconds (a roam, a switch
    // reconverging, a paused process): the sender waits for it as long as
    // the client waits for the server, not for a count of tries.
    return {.verbose = opt_.verbose,
            .send_policy = {.unanswered_limit = UNANSWERED_LIMIT,
                            .fast_retransmit = opt_.fast_retransmit,
                            .ride_out_outages = true,
                            .max_rate = static_cast<double>(opt_.max_rate)},
            .observer = &t,
            .path = t.path.get()};
}

void Server::handshake(std::string_view text, std::size_t size, const Asked& asked, const Where& at, bool quiet) {
    const ft::Endpoint& from = asked.client;
    try {
        ft::check_utf8(text);
    } catch (const ft::Utf8Error&) {
        return refuse(asked, at.network, "Solicitud no válida: el texto no es UTF-8", "?");
    }
    const ft::HandshakeRequest req = ft::parse_handshake(text);
    const std::string shown = escape_control(req.filename);
    if (req.operation != "DOWNLOAD")
        return refuse(asked, at.network, fmt::format("Operación no soportada: {}", req.operation), shown);
    auto t = std::make_shared<Transfer>();
    t->path = paths_.share(from);
    std::unique_ptr<ft::BaseProtocol> protocol;
    try {
        protocol = ft::get_protocol(req.protocol, protocol_options(*t));
    } catch (const ft::UnknownProtocol& e) {
        return refuse(asked, at.network, e.what(), shown);
    }
    // Every resource the transfer needs is taken here, where running out of
    // one refuses this request alone.
    try {
        auto opened = dir_.open(req.filename);
        if (auto* no = std::get_if<Refusal>(&opened)) {
            const bool logged = refusal_logged(at.network);
            if (no->denied && logged)
                log_->info("'{}' rechazado: {}", shown, no->why);
            else
                log_->debug("'{}' rechazado: {}", shown, no->why);
            return refuse(asked, logged, fmt::format("Archivo no encontrado: {}", req.filename), shown);
        }
        auto& file = std::get<ft::InputFile>(opened);
        // The size offered is the size sent: the sender holds to it however
        // the file grows meanwhile (a log being written, say), and a file
        // that shrinks ends the transfer with its reason.
        const std::uint64_t file_size = file.fix_size();
        const double now = ft::monotonic_seconds();
        // Clients that showed their value wait ahead of anyone who has shown nothing.
        if (!waiting_.empty() || !transfers_.make_room(at.network, now, quiet, Asker::unproven, &at.site)) {
            if (!transfers_.may_make_room(at.network, &at.site, now))
                return refuse(asked, at.network, "Servidor ocupado", shown);
            return accept_without_slot(text, size, dynamic_cast<ft::SelectiveRepeat*>(protocol.get()) != nullptr,
                                       file_size, asked);
        }
        t->client = from;
        t->network = at.network;
        t->site = at.site;
        t->name = req.filename;
        t->shown = shown;
        t->protocol = req.protocol;
        t->proof = proof_value();
        t->offer = full_offer(*t->proof, file_size);
        t->accept = ft::create_acceptance_packet(t->offer);
        t->started = now;
        launch(t, std::move(protocol), std::move(file), asked);
    } catch (const std::system_error& e) {
        // Out of descriptors, memory or threads: this request is refused,
        // the server and its running transfers go on.
        const bool logged = refusal_logged(at.network);
        if (logged) log_->error("No se pudo atender a {} ('{}'): {}", from.to_string(), shown, e.what());
        refuse(asked, logged, "Servidor ocupado", shown);
    }
}

void Server::accept_without_slot(std::string_view text, std::size_t size, bool selective_repeat,
                                 std::uint64_t file_size, const Asked& asked) {
    const double now = ft::monotonic_seconds();
    const std::uint32_t value = cookies_.issue(asked.client, ft::as_bytes(text), now);
    auto offer = offer_within(size, value, file_size, selective_repeat);
    if (!offer) return;  // no request of a name is this short
    unslotted_.add(asked.client, {asked.server, std::string(text), *offer, now});
    send(ft::create_acceptance_packet(*offer), asked);
}

void Server::word(ft::ByteView datagram, const Asked& asked) {
    const double now = ft::monotonic_seconds();
    const Pending* p = unslotted_.find(asked.client, now);
    if (!p || p->server != asked.server) return;
    for (const auto& value : cookies_.good(asked.client, ft::as_bytes(p->request), now)) {
        if (!value) continue;
        const auto w = ft::parse_proven(datagram, ft::Proof::of(*value), ft::Side::receiver);
        if (!w || w->flags != 0) continue;
        Waiting proven{asked, *p, *value, ft::Bytes(datagram.begin(), datagram.end()), now + WAIT_FOR_SLOT};
        unslotted_.erase(asked.client);
        // Behind those who wait already, or at once.
        if (waiting_.empty() && try_commit(proven)) return;
        if (waiting_.size() < MAX_WAITING) return waiting_.push_back(std::move(proven));
        proven.until = now;
        try_commit(proven);
        return;
    }
}

bool Server::try_commit(const Waiting& w) {
    const Where at = where(w.asked.client);
    const double now = ft::monotonic_seconds();
    // A transfer of this very client that is still ending holds its address
    // in the table until its worker is joined.
    const bool ending = transfers_.running(w.asked.client) != nullptr;
    if (!ending && transfers_.make_room(at.network, now, true, Asker::proven, &at.site)) {
        start_committed(w);
        return true;
    }
    if (now < w.until && transfers_.may_make_room(at.network, &at.site, now)) return false;
    const std::string shown = escape_control(ft::parse_handshake(w.pending.request).filename);
    refuse(w.asked, at.network, "Servidor ocupado", shown, ft::Proof::of(w.value));
    return true;
}

void Server::serve_waiting() {
    // The oldest first: the others wait behind it.
    while (!waiting_.empty() && try_commit(waiting_.front())) waiting_.pop_front();
}

void Server::start_committed(const Waiting& w) {
    const ft::Proof proof = ft::Proof::of(w.value);
    const ft::HandshakeRequest req = ft::parse_handshake(w.pending.request);
    const std::string shown = escape_control(req.filename);
    const Where at = where(w.asked.client);
    auto t = std::make_shared<Transfer>();
    t->path = paths_.share(w.asked.client);
    try {
        auto protocol = ft::get_protocol(req.protocol, protocol_options(*t));
        auto opened = dir_.open(req.filename);
        if (std::holds_alternative<Refusal>(opened))  // gone since the acceptance
            return refuse(w.asked, at.network, fmt::format("Archivo no encontrado: {}", req.filename), shown, proof);
        auto& file = std::get<ft::InputFile>(opened);
        // The size the acceptance announced, when it did, is the size sent.
        if (w.pending.offer.size)
            file.fix_size(*w.pending.offer.size);
        else
            file.fix_size();
        t->client = w.asked.client;
        t->network = at.network;
        t->site = at.site;
        t->name = req.filename;
        t->shown = shown;
        t->protocol = req.protocol;
        t->proof = w.value;
        t->offer = w.pending.offer;
        t->offer.proof = w.value;
        t->word = w.word;
        t->started = ft::monotonic_seconds();
        t->proven = true;
        t->answered = true;
        t->moved(t->started);  // the word is its first progress
        launch(t, std::move(protocol), std::move(file), w.asked);
    } catch (const std::system_error& e) {
        const bool logged = refusal_logged(at.network);
        if (logged) log_->error("No se pudo atender a {} ('{}'): {}", w.asked.client.to_string(), shown, e.what());
        refuse(w.asked, logged, "Servidor ocupado", shown, proof);
    }
}

void Server::launch(const std::shared_ptr<Transfer>& t, std::unique_ptr<ft::BaseProtocol> protocol,
                    ft::InputFile file, const Asked& asked) {
    // Bound to the address asked, the worker's socket sends every datagram
    // from it, the acceptance first, whichever address routing would pick
    // toward the client.
    ft::UdpSocket own = bind_transfer(sock_, asked.server);
    t->strays = strays_;
    t->asked_at = asked.server;
    connect_transfer(own, t->client,
                     [&](ft::ByteView datagram, const ft::Endpoint& stranger) { strays_->put(datagram, stranger, asked.server); });
    own.set_receive_buffer(RECEIVE_BUFFER);
    own.enable_receive_offload();  // the ACKs of a window in one receive where the kernel can
    start_worker(t, std::move(protocol), std::move(file), std::move(own), log_);
    transfers_.add(t);
}

}  // namespace app
