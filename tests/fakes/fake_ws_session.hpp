#pragma once

// The fake server's WebSocket sessions, private to its sources.

#include "fake_server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

#include <functional>

namespace sorvanel::fakes {

using WsUpgrade = boost::beast::http::request<boost::beast::http::string_body>;

// Completes the handshake of `upgrade` on the connection `stream` (socket
// `fd`) and hands the session to `run`; nothing runs when the handshake fails.
template <class Stream>
void run_ws_session(FakeServer& server, const RecordedRequest& request, Stream& stream, int fd,
                    const WsUpgrade& upgrade, const std::function<void(WsSession&)>& run);

extern template void run_ws_session(FakeServer&, const RecordedRequest&,
                                    boost::asio::ip::tcp::socket&, int, const WsUpgrade&,
                                    const std::function<void(WsSession&)>&);
extern template void run_ws_session(FakeServer&, const RecordedRequest&,
                                    boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>&, int,
                                    const WsUpgrade&, const std::function<void(WsSession&)>&);

}  // namespace sorvanel::fakes
