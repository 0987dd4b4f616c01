// Encoding and decoding of Engine.IO and Socket.IO packets, including
// malformed input, and the validation of client event payloads.
#include <gtest/gtest.h>

#include "gateway/engine_packet.hpp"
#include "gateway/event_payloads.hpp"
#include "gateway/reference_namespace.hpp"
#include "gateway/socket_packet.hpp"

namespace ostrel::gateway {
namespace {

using json = PacketJson;

// The first character is the type digit from 0 to 6, and the rest is data. A leading 'b' marks a
// base64 binary message, whose padding may be left out but may not be partial.
TEST(GatewayEnginePacket, DecodesEachTypeAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<EnginePacket> expected;
  };
  const std::vector<Case> cases = {
      {"0", EnginePacket{EngineType::open, "", false}},
      {"1", EnginePacket{EngineType::close, "", false}},
      {"2probe", EnginePacket{EngineType::ping, "probe", false}},
      {"3", EnginePacket{EngineType::pong, "", false}},
      {"4hello", EnginePacket{EngineType::message, "hello", false}},
      {"40/realtime,{}", EnginePacket{EngineType::message, "0/realtime,{}", false}},
      {"5", EnginePacket{EngineType::upgrade, "", false}},
      {"6", EnginePacket{EngineType::noop, "", false}},
      {"bAQID", EnginePacket{EngineType::message, "\x01\x02\x03", true}},
      {"bAQIDBA==", EnginePacket{EngineType::message, "\x01\x02\x03\x04", true}},
      {"bAQIDBA", EnginePacket{EngineType::message, "\x01\x02\x03\x04", true}},
      {"b", EnginePacket{EngineType::message, "", true}},
      {"bAQ!D", std::nullopt},  // broken base64
      {"bAQIDBA=", std::nullopt},
      {"", std::nullopt},
      {"7", std::nullopt},
      {"x4", std::nullopt},
      {std::string("\0", 1), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_engine_packet(c.text), c.expected) << "input: " << c.text;
  }
}

// A polling body holds several packets separated by the 0x1e record separator.
TEST(GatewayEnginePacket, SplitsPollingBodiesOnTheRecordSeparator) {
  const auto packets = decode_engine_payload(
      "3\x1e"
      "4abc\x1e"
      "bAA==");
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 3u);
  EXPECT_EQ((*packets)[0].type, EngineType::pong);
  EXPECT_EQ((*packets)[1].data, "abc");
  EXPECT_TRUE((*packets)[2].binary);

  // Each of these is refused as a whole: an empty body, a lone separator, a trailing separator, an
  // empty record and an unknown type.
  for (const std::string bad : {"", "\x1e", "4a\x1e",
                                "4a\x1e\x1e"
                                "4b",
                                "4a\x1e"
                                "9"}) {
    EXPECT_FALSE(decode_engine_payload(bad)) << "input: " << bad;
  }
}

// Joined payloads put a separator only between packets, so an empty list gives an empty string.
// Binary data for polling is 'b' followed by padded base64.
TEST(GatewayEnginePacket, EncodesAndJoins) {
  EXPECT_EQ(encode_engine_packet(EngineType::ping), "2");
  EXPECT_EQ(encode_binary_for_polling("\x01\x02\x03\x04"), "bAQIDBA==");
  EXPECT_EQ(encode_binary_for_polling(""), "b");
  EXPECT_EQ(encode_engine_packet(EngineType::message, "2[\"x\"]"), "42[\"x\"]");
  EXPECT_EQ(encode_engine_payload({}), "");
  EXPECT_EQ(encode_engine_payload({"2"}), "2");
  EXPECT_EQ(encode_engine_payload({"2", "4a", "6"}),
            "2\x1e"
            "4a\x1e"
            "6");
}

TEST(GatewaySocketPacket, DecodesValidPackets) {
  struct Case {
    std::string text;
    SocketType type;
    std::string nsp;
    std::optional<std::uint64_t> id;
    std::optional<json> data;
    int attachments = 0;
  };
  // With no "/name" the namespace is "/". The comma after a namespace may be missing when nothing
  // follows it.
  const std::vector<Case> cases = {
      {"0", SocketType::connect, "/", {}, {}},
      {"0/realtime,", SocketType::connect, "/realtime", {}, {}},
      {"0/realtime", SocketType::connect, "/realtime", {}, {}},
      {"0/realtime,{\"token\":\"abc\"}",
       SocketType::connect,
       "/realtime",
       {},
       json{{"token", "abc"}}},
      {"1/realtime,", SocketType::disconnect, "/realtime", {}, {}},
      {"2[\"hello\",1]", SocketType::event, "/", {}, json::array({"hello", 1})},
      {"2/realtime,12[\"a\",{}]", SocketType::event, "/realtime", 12,
       json::array({"a", json::object()})},
      {"2[7]", SocketType::event, "/", {}, json::array({7})},
      {"3/realtime,5[]", SocketType::ack, "/realtime", 5, json::array()},
      {"4{\"message\":\"no\"}", SocketType::connect_error, "/", {}, json{{"message", "no"}}},
      {"4\"no\"", SocketType::connect_error, "/", {}, json("no")},
      {"51-[\"up\",{\"_placeholder\":true,\"num\":0}]",
       SocketType::binary_event,
       "/",
       {},
       json::parse("[\"up\",{\"_placeholder\":true,\"num\":0}]"),
       1},
      {"2", SocketType::event, "/", {}, {}},
  };
  // Every field is compared, including the attachment count that comes from the "N-" prefix of a
  // binary event.
  for (const auto& c : cases) {
    const auto packet = decode_socket_packet(c.text);
    ASSERT_TRUE(packet) << "input: " << c.text;
    EXPECT_EQ(packet->type, c.type) << c.text;
    EXPECT_EQ(packet->nsp, c.nsp) << c.text;
    EXPECT_EQ(packet->id, c.id) << c.text;
    EXPECT_EQ(packet->data, c.data) << c.text;
    EXPECT_EQ(packet->attachments, c.attachments) << c.text;
  }
}

TEST(GatewaySocketPacket, RefusesMalformedPackets) {
  const std::vector<std::string> cases = {
      "",
      "7",
      "x",
      "0/realtime,[1]",        // CONNECT data must be an object
      "0/realtime,\"token\"",  // ... not a string
      "1/realtime,{}",         // DISCONNECT carries nothing
      "2{\"a\":1}",            // EVENT data must be an array
      "2[]",                   // ... with an event name
      "2[null]",
      "2[\"connect\"]",  // reserved names
      "2[\"disconnect\",{}]",
      "2[\"a\"",  // broken JSON
      "2/realtime,[\"a\"]trailing",
      "3{}",  // ACK data must be an array
      "4[1]",
      "5-[\"a\"]",   // attachment count missing
      "50-[\"a\"]",  // ... zero
      "5x-[\"a\"]",
      "51[\"a\"]",                           // ... without '-'
      "2/realtime,1234567890123456[\"a\"]",  // ack id too long
      std::string("2[\"a\",\"\xff\xfe\"]"),  // invalid UTF-8
  };
  for (const auto& text : cases) {
    EXPECT_FALSE(decode_socket_packet(text)) << "input: " << text;
  }
}

// A hundred thousand nested brackets must be refused without recursing into them.
TEST(GatewaySocketPacket, RefusesDeepNestingWithoutRecursingIntoIt) {
  const std::string deep = "2[\"a\"," + std::string(100000, '[') + std::string(100000, ']') + "]";
  EXPECT_FALSE(decode_socket_packet(deep));
  // Brackets inside strings do not count.
  const std::string in_string = "2[\"a\",\"" + std::string(1000, '[') + "\"]";
  // A thousand '[' characters inside a JSON string are plain text and do not count toward nesting.
  EXPECT_TRUE(decode_socket_packet(in_string));
}

TEST(GatewaySocketPacket, EncodesWhatItDecodes) {
  for (const std::string text :
       {"0/realtime,{\"sid\":\"abc\"}", "1/realtime,", "2[\"x\",{\"a\":1}]",
        "4/realtime,{\"message\":\"Invalid namespace\"}", "2/realtime,3[\"x\"]",
        "4{\"message\":\"m\"}"}) {
    const auto packet = decode_socket_packet(text);
    ASSERT_TRUE(packet) << text;
    // Re-encoding must give back the exact text, including the comma kept after a namespace with
    // no data.
    EXPECT_EQ(encode_socket_packet(*packet), text);
  }
  // The event name comes first in the array, followed by the data.
  EXPECT_EQ(encode_socket_event("/realtime", "typing:changed", json{{"active", true}}),
            "2/realtime,[\"typing:changed\",{\"active\":true}]");
}

TEST(GatewayEventPayloads, ChecksIdentifiersAndFields) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // An identifier is the 8-4-4-4-12 hexadecimal layout in either case, with no spaces or other
  // separators.
  EXPECT_TRUE(is_identifier(id));
  EXPECT_TRUE(is_identifier("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  for (const std::string bad :
       {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb-469f-a165-70867728950e0",
        "0f8fad5b-d9cb-469f-a165-70867728950g", " 0f8fad5b-d9cb-469f-a165-70867728950e",
        "0f8fad5b_d9cb_469f_a165_70867728950e"}) {
    EXPECT_FALSE(is_identifier(bad)) << bad;
  }

  const auto subscribe =
      parse_channel_request(json{{"channelId", "0F8FAD5B-D9CB-469F-A165-70867728950E"}});
  ASSERT_TRUE(subscribe);
  // The channel id is lower-cased, so either spelling reaches the same room.
  EXPECT_EQ(subscribe->channel_id, id);  // rooms use the lower-case form
  // Each of these is refused: null, an array, a number, a misnamed key and a value that is not an
  // identifier.
  for (const auto& bad : {json(), json::array({id}), json{{"channelId", 5}}, json{{"channel", id}},
                          json{{"channelId", "general"}}}) {
    EXPECT_FALSE(parse_channel_request(bad)) << bad.dump();
  }

  const auto typing = parse_typing_request(json{{"channelId", id}, {"active", true}});
  ASSERT_TRUE(typing);
  EXPECT_TRUE(typing->active);
  // Both channelId and active are required, and active must be a JSON boolean, not a string or a
  // number.
  for (const auto& bad : {json{{"channelId", id}}, json{{"channelId", id}, {"active", "true"}},
                          json{{"channelId", id}, {"active", 1}}, json{{"active", false}}}) {
    EXPECT_FALSE(parse_typing_request(bad)) << bad.dump();
  }
}

}  // namespace
}  // namespace ostrel::gateway

namespace ostrel::gateway {
namespace {

using json = PacketJson;

// Key order is kept as sent and a repeated key keeps its last value. Numbers are rewritten the way
// JavaScript prints them, for example 100.0 as 100, 1e3 as 1000, -0.0 as 0 and 1e21 as 1e+21.
// Unicode escapes become raw UTF-8, and the largest 64-bit unsigned number is kept exact.
TEST(GatewaySocketPacket, EchoesDataAsTheClientWroteIt) {
  // Key order stays as sent; numbers read as JavaScript writes them.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(2["m",{"b":1,"a":{"d":2,"c":3},"3":[true]}])",
       R"(2["m",{"b":1,"a":{"d":2,"c":3},"3":[true]}])"},
      {R"(2["m",1.5,-0.25,100.0,1e3,-0.0])", R"(2["m",1.5,-0.25,100,1000,0])"},
      {R"(2["m",1e21,1e20,123456789012345680000,1e-7,0.000001,1.5e300])",
       R"(2["m",1e+21,100000000000000000000,123456789012345680000,1e-7,0.000001,1.5e+300])"},
      {R"(2["m",0.1,2.5e-5,-3.75e-10])", R"(2["m",0.1,0.000025,-3.75e-10])"},
      {R"(2["m","\u00e9\n\"",null,false,-7,18446744073709551615])",
       "2[\"m\",\"\xc3\xa9\\n\\\"\",null,false,-7,18446744073709551615]"},
      {R"(2["m",{"a":1,"a":2}])", R"(2["m",{"a":2}])"},
  };
  for (const auto& [in, out] : cases) {
    const auto packet = decode_socket_packet(in);
    ASSERT_TRUE(packet) << in;
    EXPECT_EQ(encode_socket_packet(*packet), out);
  }
}

// Placeholders are renumbered by where they appear and the buffers reordered to match. In the
// second case num 1 comes first, so it becomes 0 and the buffers become b, a. Unused buffers are
// dropped, lowering the count from 52 to 51. A missing, negative, non-integer or out-of-range num
// is refused. An object with _placeholder false is plain data, so the packet becomes an ordinary
// event.
TEST(GatewaySocketPacket, RenumbersPlaceholdersInOrderOfAppearance) {
  struct Case {
    std::string text;
    std::vector<std::string> buffers;
    std::optional<std::string> encoded;  // nullopt: refused
    std::vector<std::string> renumbered;
  };
  const std::vector<Case> cases = {
      {R"(52-["m",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}])",
       {"a", "b"},
       R"(52-["m",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}])",
       {"a", "b"}},
      {R"(52-["m",{"x":{"_placeholder":true,"num":1}},[{"num":0,"_placeholder":true}]])",
       {"a", "b"},
       R"(52-["m",{"x":{"_placeholder":true,"num":0}},[{"_placeholder":true,"num":1}]])",
       {"b", "a"}},
      {R"(52-["m",{"_placeholder":true,"num":1},{"_placeholder":true,"num":1}])",
       {"a", "b"},
       R"(52-["m",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}])",
       {"b", "b"}},
      {R"(52-["m",{"_placeholder":true,"num":0}])",
       {"a", "b"},
       R"(51-["m",{"_placeholder":true,"num":0}])",
       {"a"}},
      {R"(51-["m",{"_placeholder":true,"num":1}])", {"a"}, std::nullopt, {}},
      {R"(51-["m",{"_placeholder":true,"num":-1}])", {"a"}, std::nullopt, {}},
      {R"(51-["m",{"_placeholder":true,"num":"0"}])", {"a"}, std::nullopt, {}},
      {R"(51-["m",{"_placeholder":true}])", {"a"}, std::nullopt, {}},
      {R"(51-["m",{"_placeholder":false,"num":0}])",
       {"a"},
       R"(2["m",{"_placeholder":false,"num":0}])",
       {}},
  };
  for (const auto& c : cases) {
    auto packet = decode_socket_packet(c.text);
    ASSERT_TRUE(packet) << c.text;
    // Buffers are set after decoding, as though the attachments had arrived separately.
    packet->buffers = c.buffers;
    if (!c.encoded) {
      EXPECT_FALSE(renumber_placeholders(*packet)) << c.text;
      continue;
    }
    ASSERT_TRUE(renumber_placeholders(*packet)) << c.text;
    EXPECT_EQ(encode_socket_packet(*packet), *c.encoded) << c.text;
    EXPECT_EQ(packet->buffers, c.renumbered) << c.text;
  }
}

TEST(GatewayReferenceNamespace, AnswersLikeTheReferenceServer) {
  // The auth event echoes the handshake data with its key order, or an empty object when there was
  // none.
  EXPECT_EQ(encode_socket_packet(reference_auth_event("/", std::nullopt)), R"(2["auth",{}])");
  EXPECT_EQ(encode_socket_packet(reference_auth_event("/custom", json::parse(R"({"z":1,"a":2})"))),
            R"(2/custom,["auth",{"z":1,"a":2}])");

  struct Case {
    std::string event;
    std::vector<std::string> buffers;
    std::optional<std::string> answer;
  };
  // "message" is answered with "message-back". "message-with-ack" is answered with an ack carrying
  // the same id and the arguments after the name, type 6 when attachments are present. Without an
  // ack id, with any other name, or with a name that is not a string, there is no answer.
  const std::vector<Case> cases = {
      {R"(2["message",1,"2",{"3":[true]}])", {}, R"(2["message-back",1,"2",{"3":[true]}])"},
      {R"(2/custom,["message"])", {}, R"(2/custom,["message-back"])"},
      {R"(2456["message-with-ack",1,"2",{"3":[false]}])", {}, R"(3456[1,"2",{"3":[false]}])"},
      {R"(52-["message",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}])",
       {"a", "b"},
       R"(52-["message-back",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}])"},
      {R"(52-789["message-with-ack",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}])",
       {"a", "b"},
       R"(62-789[{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}])"},
      {R"(2["message-with-ack",1])", {}, std::nullopt},  // nothing to acknowledge
      {R"(2["other",1])", {}, std::nullopt},
      {R"(2[7,1])", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto event = decode_socket_packet(c.event);
    ASSERT_TRUE(event) << c.event;
    event->buffers = c.buffers;
    const auto answer = reference_answer(*event);
    ASSERT_EQ(answer.has_value(), c.answer.has_value()) << c.event;
    if (!answer) continue;
    EXPECT_EQ(encode_socket_packet(*answer), *c.answer) << c.event;
    // The answer carries the event's buffers in the same order.
    EXPECT_EQ(answer->buffers, c.buffers) << c.event;
  }
}

}  // namespace
}  // namespace ostrel::gateway
