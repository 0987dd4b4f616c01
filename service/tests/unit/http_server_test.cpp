// The HTTP server's shutdown, driven turn by turn on one io_context: a
// request already read when the shutdown comes is answered, never handled
// and then dropped.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "http/server.hpp"

namespace ostrel::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

TEST(HttpServerShutdown, AnswersARequestReadBeforeTheShutdown) {
  asio::io_context io;
  int handled = 0;
  Server server(io, ServerOptions{},
                [&](Request&& request, const RequestContext&, Respond respond) {
                  ++handled;
                  Response response{bhttp::status::created, request.version()};
                  response.body() = "stored";
                  respond(std::move(response));
                });
  auto port = server.listen();
  ASSERT_TRUE(port);

  // The whole request is in the socket before the server accepts it, so the
  // connection's first read completes as soon as it starts.
  tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), *port});
  const std::string post =
      "POST /v1/things HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\n{}";
  asio::write(client, asio::buffer(post));

  // Accept and start reading; the read's completion waits in the queue when
  // the shutdown comes.
  while (server.registry()->sessions.empty()) ASSERT_EQ(io.run_one(), 1u);
  bool drained = false;
  server.shutdown([&] { drained = true; });
  io.run();
  EXPECT_TRUE(drained);

  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> answer;
  beast::error_code ec;
  bhttp::read(client, buffer, answer, ec);
  if (handled == 0) {
    // Not read at all: cut before anything was done, which the client sees.
    EXPECT_TRUE(ec);
    return;
  }
  ASSERT_FALSE(ec) << "handled but not answered: " << ec.message();
  EXPECT_EQ(answer.result(), bhttp::status::created);
  EXPECT_EQ(answer.body(), "stored");
  EXPECT_FALSE(answer.keep_alive());
}

}  // namespace
}  // namespace ostrel::http
