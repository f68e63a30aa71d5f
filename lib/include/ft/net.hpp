// The platform layer for UDP over IPv4 and IPv6 in one include: addresses
// (ft/address.hpp) and the socket (ft/udp_socket.hpp), with what the socket
// is built from (offload, pacing, spinning).
#pragma once

#include "ft/address.hpp"
#include "ft/udp_socket.hpp"
