#include "host/tunnel/client/executor.h"

#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace asio = boost::asio;

namespace kv::tunnel {

asio::any_io_executor trackedWork(const asio::any_io_executor& ex) {
  return asio::prefer(ex, asio::execution::outstanding_work.tracked);
}

struct taskThread::Impl {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
};

taskThread::taskThread() : impl_(std::make_unique<Impl>()) {}

taskThread::~taskThread() {
  impl_->work.reset();
  impl_->thread.join();
}

asio::any_io_executor taskThread::executor() const { return impl_->io.get_executor(); }

}  // namespace kv::tunnel
