#include "host/tunnel/client/executor.h"

#include <optional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace asio = boost::asio;

namespace kv::tunnel {

asio::any_io_executor unstranded(const asio::any_io_executor& ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return unstranded(s->get_inner_executor());
  if (const auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

asio::any_io_executor trackedWork(const asio::any_io_executor& ex) {
  return asio::prefer(ex, asio::execution::outstanding_work.tracked);
}

struct deviceThread::Impl {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
};

deviceThread::deviceThread() : impl_(std::make_unique<Impl>()) {}

deviceThread::~deviceThread() {
  impl_->work.reset();
  impl_->thread.join();
}

asio::any_io_executor deviceThread::executor() const { return impl_->io.get_executor(); }

}  // namespace kv::tunnel
