// The one way network code pulls in Boost.Asio and Boost.Beast.
// Boost 1.74's awaitable header uses std::exchange without including
// <utility>, so it must come first. Include this only from the few
// translation units that do networking: Beast is slow to compile.
#pragma once

// clang-format off
#include <utility>
// clang-format on

#include <boost/asio.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace lumenary::server {
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;
}  // namespace lumenary::server
