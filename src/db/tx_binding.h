#pragma once

// Internal to src/db: which connection a thread's open transaction uses, so that calls made on
// the database handle inside Db::Transaction join it instead of waiting for a second connection.

namespace keelbox::db::detail {

class Backend;
class Session;

class TxBinding {
 public:
  TxBinding(const Backend* backend, Session* session);
  ~TxBinding();
  TxBinding(const TxBinding&) = delete;
  TxBinding& operator=(const TxBinding&) = delete;

  // The connection of this thread's transaction on `backend`, or nullptr.
  static Session* SessionOf(const Backend* backend);

 private:
  const Backend* prev_backend_;
  Session* prev_session_;
};

}  // namespace keelbox::db::detail
