#include "db/tx_binding.h"

namespace keelbox::db::detail {
namespace {
thread_local const Backend* tx_backend = nullptr;
thread_local Session* tx_session = nullptr;
}  // namespace

TxBinding::TxBinding(const Backend* backend, Session* session)
    : prev_backend_(tx_backend), prev_session_(tx_session) {
  tx_backend = backend;
  tx_session = session;
}

TxBinding::~TxBinding() {
  tx_backend = prev_backend_;
  tx_session = prev_session_;
}

Session* TxBinding::SessionOf(const Backend* backend) {
  return tx_backend == backend ? tx_session : nullptr;
}

}  // namespace keelbox::db::detail
