// A load generator for the HTTP benchmarks: keep-alive connections that
// send one GET after another for a while, and the figures of the run.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace bench {

using Clock = std::chrono::steady_clock;

// Filled by run_load after its threads have joined; percentile picks by position, so it relies on
// the ascending order.
struct LoadResult {
  std::vector<double> latencies_ms;  // sorted
  double seconds = 0;
  bool wrong = false;  // an answer was not 200 or not `expected_size` long

  // Counts each recorded answer, wrong ones included, over the wall time of the whole run,
  // connecting and the last answers after the deadline included.
  double per_second() const { return latencies_ms.size() / seconds; }
  // Nearest rank, rounded down: 5 samples at p 0.5 give index 2, the middle one, and p 1 gives 5,
  // which is clamped to 4.
  double percentile(double p) const {
    if (latencies_ms.empty()) return 0;
    return latencies_ms[std::min(latencies_ms.size() - 1, std::size_t(p * latencies_ms.size()))];
  }
};

namespace detail {
// One connection with one request in flight at a time. The target is taken by value because the
// coroutine outlives the call that creates it; the two references must stay valid until it ends,
// which run_load ensures by joining first.
inline boost::asio::awaitable<void> client(std::uint16_t port, std::string target, std::size_t expected_size,
                                           Clock::time_point end, std::vector<double>& latencies_ms, bool& wrong) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                asio::use_awaitable);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Kept across requests, since a read may take in bytes past the current response and those
  // belong to the next one.
  boost::beast::flat_buffer buffer;
  // The deadline is checked only between requests, so one started just before it is still finished
  // and counted.
  while (Clock::now() < end) {
    const auto start = Clock::now();
    co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
    // A parser handles a single message, hence a new one for each response.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    co_await bhttp::async_read(socket, buffer, parser, asio::use_awaitable);
    // A wrong answer only sets the flag: its latency is still recorded and the connection carries
    // on.
    if (parser.get().result_int() != 200 || (expected_size && parser.get().body().size() != expected_size)) {
      wrong = true;
    }
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
}
}  // namespace detail

// GETs `target` over `connections` connections (on two client threads)
// for `duration`; `expected_size` 0 leaves the body's size unchecked.
inline LoadResult run_load(std::uint16_t port, const std::string& target, int connections,
                           std::chrono::seconds duration, std::size_t expected_size = 0) {
  boost::asio::io_context io;
  // One vector per connection keeps clients on different threads from appending to the same one.
  // It is sized up front because each client holds a reference to its element.
  std::vector<std::vector<double>> latencies(connections);
  bool wrong = false;
  const auto begin = Clock::now();
  for (int i = 0; i < connections; ++i) {
    boost::asio::co_spawn(io, detail::client(port, target, expected_size, begin + duration, latencies[i], wrong),
                          boost::asio::detached);
  }
  std::vector<std::thread> threads;
  // The clients are spawned before these threads start, so run() finds work at once and returns
  // when the last client has ended.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  LoadResult result;
  result.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  for (auto& l : latencies) result.latencies_ms.insert(result.latencies_ms.end(), l.begin(), l.end());
  std::sort(result.latencies_ms.begin(), result.latencies_ms.end());
  result.wrong = wrong;
  return result;
}

}  // namespace bench
