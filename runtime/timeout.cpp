#include "runtime/timeout.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace sorvanel::rt::detail {

Task<bool> finished_within(std::shared_ptr<TaskStateBase> st, std::shared_ptr<Clock> clock,
                           Clock::duration d) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await (wait_finished(std::move(st)) || clock->sleep(d));
  co_return first.index() == 0;
}

}  // namespace sorvanel::rt::detail
