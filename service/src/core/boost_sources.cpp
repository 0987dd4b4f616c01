// Asio and Beast are built in separate-compilation mode: their implementation
// is compiled once, here, instead of in every file that includes them. Asio's
// TLS part serves the media server's RoomService calls over https.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
