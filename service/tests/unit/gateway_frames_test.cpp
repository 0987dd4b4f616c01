// WebSocket frames as the gateway encodes and parses them, and the write
// queue of a connection: coalescing of queued frames into one batch, shared
// bytes, and the byte bound that marks a slow consumer.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>

#include "gateway/frame_queue.hpp"
#include "gateway/websocket_frame.hpp"

namespace ostrel::gateway {
namespace {

// A frame as a client sends it: masked with the given key.
std::string client_frame(std::uint8_t first_byte, std::string_view payload,
                         std::string_view mask = "\x11\x22\x33\x44") {
  // The frame is built by hand in the client's form, so the parser is tested against independent
  // bytes.
  std::string frame;
  frame.push_back(static_cast<char>(first_byte));
  // Lengths below 126 fit in the seven-bit length field. 0x80 sets the mask bit that every client
  // frame must carry.
  if (payload.size() < 126) {
    frame.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(payload.size() >> 8));
    frame.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    // The marker 127 is followed by a 64-bit length, written from the most significant byte (shift
    // 56) down to the least (shift 0).
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame.push_back(
          static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF));
    }
  }
  // The four mask bytes come after the length and before the payload.
  frame.append(mask);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    // Payload byte i is XORed with mask byte i % 4.
    frame.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  }
  return frame;
}

// Server frames are unmasked and use the shortest length form. At 126 the 16-bit form appears with
// bytes 0x00 0x7e. At 65536 the 64-bit form appears, since 65536 exceeds 0xFFFF.
TEST(GatewayWebSocketFrame, EncodesUnmaskedFramesWithTheShortestLength) {
  struct Case {
    std::size_t size;
    std::string header;
  };
  // The sizes sit on both sides of each length-form boundary, 125/126 and 65535/65536.
  const std::vector<Case> cases = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    const std::string payload(c.size, 'x');
    const auto frame = encode_websocket_frame(WsOpcode::text, payload);
    EXPECT_EQ(frame.substr(0, c.header.size()), c.header) << c.size;
    EXPECT_EQ(frame.substr(c.header.size()), payload) << c.size;
  }
  // 0x82 is FIN with the binary opcode, against 0x81 for text.
  EXPECT_EQ(encode_websocket_frame(WsOpcode::binary, "\x01").substr(0, 2), "\x82\x01");
}

TEST(GatewayWebSocketFrame, AnEncodedPacketIsOneFrameAroundThePacket) {
  // With the packet's wrapper added, the three sizes exercise the short, 16-bit and 64-bit length
  // forms.
  for (const std::size_t size : {std::size_t{10}, std::size_t{300}, std::size_t{70000}}) {
    const std::string packet = "42/realtime,[\"e\",\"" + std::string(size, 'a') + "\"]";
    const EncodedPacket encoded(packet);
    EXPECT_EQ(encoded.packet(), packet);
    EXPECT_EQ(encoded.frame(), encode_websocket_frame(WsOpcode::text, packet));
  }
}

TEST(GatewayWebSocketFrame, ParsesMaskedClientFrames) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{5}, std::size_t{126}, std::size_t{70000}}) {
    const std::string payload(size, 'p');
    // Four trailing bytes are appended so the check shows the parser consumes only its frame and
    // leaves the rest.
    const auto bytes = client_frame(0x81, payload) + "next";
    const auto parsed = parse_websocket_frame(bytes, 100000);
    ASSERT_EQ(parsed.status, WsParse::Status::frame) << size;
    EXPECT_EQ(parsed.frame.payload, payload);
    EXPECT_EQ(parsed.frame.opcode, WsOpcode::text);
    EXPECT_TRUE(parsed.frame.fin);
    // consumed equals the frame's own size, which is the whole buffer minus the four trailing
    // bytes.
    EXPECT_EQ(parsed.consumed, bytes.size() - 4);
    // Every shorter prefix waits for more.
    for (const std::size_t cut :
         {std::size_t{0}, std::size_t{1}, bytes.size() / 2, bytes.size() - 5}) {
      EXPECT_EQ(parse_websocket_frame(std::string_view(bytes).substr(0, cut), 100000).status,
                WsParse::Status::need_more)
          << size << " cut at " << cut;
    }
  }
  // 0x02 has the FIN bit clear, so the frame parses as a binary fragment that is not final.
  const auto fragment = parse_websocket_frame(client_frame(0x02, "ab"), 100);
  ASSERT_EQ(fragment.status, WsParse::Status::frame);
  EXPECT_FALSE(fragment.frame.fin);
  EXPECT_EQ(fragment.frame.opcode, WsOpcode::binary);
}

TEST(GatewayWebSocketFrame, RefusesFramesAClientMayNotSend) {
  // Frames from the server encoder carry no mask, and a client frame without one is refused.
  std::string unmasked = encode_websocket_frame(WsOpcode::text, "hi");
  std::string long_form_for_short = client_frame(0x81, std::string(200, 'x'));
  // Bytes 2 and 3 hold the 16-bit extended length, here rewritten to 100, a value the short form
  // could hold.
  long_form_for_short[2] = 0;
  long_form_for_short[3] = 100;  // 126 form holding a length below 126
  struct Case {
    const char* name;
    std::string bytes;
    WsParse::Status status;
  };
  // 0xC1 sets a reserved bit, 0x83 uses an unassigned opcode, 0x09 is a ping without FIN, and 0x89
  // is a ping with 126 payload bytes where control frames stop at 125. Exceeding the limit of 100
  // is reported as too_big, not as a protocol error.
  const std::vector<Case> cases = {
      {"unmasked", unmasked, WsParse::Status::protocol_error},
      {"reserved bit", client_frame(0xC1, "hi"), WsParse::Status::protocol_error},
      {"unknown opcode", client_frame(0x83, "hi"), WsParse::Status::protocol_error},
      {"fragmented ping", client_frame(0x09, "hi"), WsParse::Status::protocol_error},
      {"long control frame", client_frame(0x89, std::string(126, 'x')),
       WsParse::Status::protocol_error},
      {"length not in its shortest form", long_form_for_short, WsParse::Status::protocol_error},
      {"over the limit", client_frame(0x81, std::string(101, 'x')), WsParse::Status::too_big},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_websocket_frame(c.bytes, 100).status, c.status) << c.name;
  }
}

TEST(GatewayWebSocketFrame, AcceptsOnlyWellFormedUtf8Text) {
  struct Case {
    const char* name;
    std::string text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"empty", "", true},
      {"ascii", "42[\"message\"]", true},
      {"cyrillic", "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82", true},
      {"four bytes, last code point", "\xf4\x8f\xbf\xbf", true},
      {"lone continuation", "\x80", false},
      {"truncated at the end", "ok\xd0", false},
      {"bad continuation", "\xc3\x28", false},
      {"overlong two bytes", "\xc0\xaf", false},
      {"overlong three bytes", "\xe0\x80\xaf", false},
      {"overlong four bytes", "\xf0\x80\x80\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", false},
      {"invalid lead", "\xff", false},
  };
  // Each string is judged whole, so a multi-byte sequence cut off at the end is invalid.
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.name;
}

// The batch's buffers are concatenated in order, so a test can compare the batch as one string.
std::string gathered(const std::vector<boost::asio::const_buffer>& buffers) {
  std::string out;
  for (const auto& b : buffers) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

TEST(GatewayFrameQueue, CoalescesWhatArrivesDuringAWriteIntoTheNextBatch) {
  FrameQueue queue(1000);
  EXPECT_TRUE(queue.push(std::make_shared<const std::string>("one")));
  // start_batch takes everything queued so far, and the queue reports writing until finish_batch.
  EXPECT_EQ(gathered(queue.start_batch()), "one");
  EXPECT_TRUE(queue.writing());
  // Frames queued while the first batch is written wait for the next one.
  for (const char* text : {"two", "three", "four"}) {
    EXPECT_TRUE(queue.push(std::make_shared<const std::string>(text)));
  }
  // The byte count covers the batch in flight and the frames waiting: 3 + 3 + 5 + 4 = 15.
  EXPECT_EQ(queue.bytes(), 3u + 3u + 5u + 4u);
  queue.finish_batch();
  EXPECT_FALSE(queue.writing());
  // Once the first batch finishes, only the 12 waiting bytes remain: 3 + 5 + 4.
  EXPECT_EQ(queue.bytes(), 12u);
  const auto& next = queue.start_batch();
  // The three waiting frames become one batch of three buffers.
  EXPECT_EQ(next.size(), 3u);
  EXPECT_EQ(gathered(next), "twothreefour");
  queue.finish_batch();
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_FALSE(queue.has_queued());
}

TEST(GatewayFrameQueue, SharesTheBytesOfOneFrameBetweenQueues) {
  const auto packet = std::make_shared<const EncodedPacket>("42[\"e\"]");
  std::vector<FrameQueue> queues(3, FrameQueue(1000));
  // Each queue holds a reference to the packet alongside a view of its frame. That makes four
  // owners in all: the local pointer and the three queues.
  for (auto& queue : queues) queue.push(packet, packet->frame());
  EXPECT_EQ(packet.use_count(), 4);
  for (auto& queue : queues) {
    const auto& buffers = queue.start_batch();
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].data(), packet->frame().data());  // the same bytes, not a copy
    queue.finish_batch();
  }
  // finish_batch releases each queue's reference, leaving only the local one.
  EXPECT_EQ(packet.use_count(), 1);
}

TEST(GatewayFrameQueue, CountsBytesInFlightAgainstItsLimit) {
  FrameQueue queue(10);
  EXPECT_TRUE(queue.push(std::make_shared<const std::string>("123456")));
  queue.start_batch();
  // The batch being written still counts: the peer has not taken it.
  EXPECT_TRUE(queue.push(std::make_shared<const std::string>("7890")));
  EXPECT_FALSE(queue.over_limit());
  // One more byte makes 11, above 10, so the push is refused and the queue reports over_limit.
  EXPECT_FALSE(queue.push(std::make_shared<const std::string>("x")));
  EXPECT_TRUE(queue.over_limit());
  // Dropping what waits keeps the batch in flight alive and counted.
  queue.drop_queued();
  // What remains, 6 bytes, is the batch already handed to the socket.
  EXPECT_EQ(queue.bytes(), 6u);
  queue.finish_batch();
  EXPECT_EQ(queue.bytes(), 0u);
  queue.set_limit(100);
  // A single frame of exactly the limit is accepted, and one more byte is refused.
  EXPECT_TRUE(queue.push(std::make_shared<const std::string>(std::string(100, 'x'))));
  EXPECT_FALSE(queue.push(std::make_shared<const std::string>("y")));
}

TEST(GatewayFrameQueue, APartlyWrittenBatchKeepsWhatTheSocketDidNotTake) {
  // Each case: how many bytes of "one" "two" "three" one write took, and what is left.
  const struct {
    std::size_t written;
    std::string left;
    std::size_t buffers_left;
  } cases[] = {
      {0, "onetwothree", 3}, {2, "etwothree", 3}, {3, "twothree", 2},
      {4, "wothree", 2},     {6, "three", 1},     {11, "", 0},
  };
  for (const auto& c : cases) {
    FrameQueue queue(100);
    for (const char* text : {"one", "two", "three"})
      queue.push(std::make_shared<const std::string>(text));
    queue.start_batch();
    // consume drops the bytes written from the front of the batch and keeps the unsent tail of a
    // partly taken buffer. Writing 4 bytes, for example, removes "one" and the "t" of "two",
    // leaving "wothree" in two buffers.
    const auto& left = queue.consume(c.written);
    EXPECT_EQ(gathered(left), c.left) << c.written;
    EXPECT_EQ(left.size(), c.buffers_left) << c.written;
    // The batch counts as written only once no byte of it is left.
    EXPECT_EQ(queue.batch_written(), c.left.empty()) << c.written;
    // Only the bytes the peer has not taken count against the limit.
    EXPECT_EQ(queue.bytes(), c.left.size()) << c.written;
    // The rest is taken in a second write.
    queue.consume(c.left.size());
    EXPECT_TRUE(queue.batch_written());
    queue.finish_batch();
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_FALSE(queue.writing());
  }
}

}  // namespace
}  // namespace ostrel::gateway
