#include <gtest/gtest.h>

#include "ft/packet.hpp"

TEST(Packet, AckAcknowledgingFive) {
    EXPECT_EQ(ft::create_ack_packet(5), (ft::Bytes{0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x02, 0xFD, 0xFA}));
}
