// An executor that runs every stretch of a task inside one log span, so the
// lines a request's handlers write carry its context on whatever thread the
// task resumes.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>

#include "util/log.h"

namespace kelp::http {

class SpanExecutor {
 public:
  SpanExecutor(boost::asio::any_io_executor inner, log::Span span)
      : inner_(std::move(inner)), span_(std::move(span)) {}

  // The scheduler without the span, for work that outlives the request.
  const boost::asio::any_io_executor& inner() const { return inner_; }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([span = span_, f = std::forward<F>(f)]() mutable {
      auto alone = span.enter_alone();
      std::move(f)();
    });
  }

  template <class Property>
  auto query(const Property& p) const
      -> decltype(boost::asio::query(std::declval<const boost::asio::any_io_executor&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Property>
  auto require(const Property& p) const
      -> std::enable_if_t<std::is_same_v<std::decay_t<decltype(boost::asio::require(
                                             std::declval<const boost::asio::any_io_executor&>(), p))>,
                                         boost::asio::any_io_executor>,
                          SpanExecutor> {
    return SpanExecutor(boost::asio::require(inner_, p), span_);
  }

  template <class Property>
  auto prefer(const Property& p) const
      -> std::enable_if_t<std::is_same_v<std::decay_t<decltype(boost::asio::prefer(
                                             std::declval<const boost::asio::any_io_executor&>(), p))>,
                                         boost::asio::any_io_executor>,
                          SpanExecutor> {
    return SpanExecutor(boost::asio::prefer(inner_, p), span_);
  }

  friend bool operator==(const SpanExecutor& a, const SpanExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.span_.same_as(b.span_);
  }
  friend bool operator!=(const SpanExecutor& a, const SpanExecutor& b) noexcept { return !(a == b); }

 private:
  boost::asio::any_io_executor inner_;
  log::Span span_;
};

}  // namespace kelp::http
