// The failures a transfer ends with, each with a message for the user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace ft {

// A datagram that could not be delivered: it used up its retries (the message
// names its sequence number), or the receiver fell silent for too long.
class DeliveryFailed : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "No se pudo entregar el paquete seq: {seq} tras {tries} intentos".
DeliveryFailed undelivered(std::size_t seq, int tries);
// "El receptor no responde desde hace {silence_limit} s; se abandona el envío".
DeliveryFailed receiver_gone(double silence_limit);

// A reception that ended without the sender's FIN because the sender fell
// silent: the file holds only a prefix of what was sent.
class IncompleteTransfer : public std::runtime_error {
public:
    explicit IncompleteTransfer(std::uint64_t bytes_stored);
    std::uint64_t bytes_stored() const { return bytes_; }

private:
    std::uint64_t bytes_;
};

// The sender ended the transfer with an ERROR datagram; `text` is its payload
// as received (meant to be UTF-8, but not checked). The file keeps its prefix.
class PeerError : public std::runtime_error {
public:
    explicit PeerError(std::string text);
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// The receiver asked in its word for something the sender cannot do (a
// start that is no chunk of the file); the sender has told it with an
// ERROR already, whose text is the message.
class RequestRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The peer broke the protocol in a way no real peer does (it acknowledged a
// datagram that was never sent): the transfer ends, since nothing it says
// can be believed.
class PeerViolation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A protocol name that get_protocol does not know.
class UnknownProtocol : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace ft
