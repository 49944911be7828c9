/*
 * Runs each record request on a connection and returns its result. Run picks the connection: the
 * handle's own session, else the one this thread's open transaction uses, else one leased from the
 * pool. All three paths end in RunOn, which executes the request, reports write outcomes to the
 * pool and repairs a lost connection.
 */
#include "db/records.h"

#include "db/session_pool.h"

namespace keelbox::db {

Engine Records::engine() const { return backend_->engine(); }

TimePoint Records::Now() const { return backend_->clock().Now(); }

namespace {

bool Writes(detail::Op op) {
  return op == detail::Op::kInsert || op == detail::Op::kUpdate || op == detail::Op::kSoftDelete ||
         op == detail::Op::kHardDelete;
}

// `committing`: the statement commits by itself (no transaction around it), so its success
// means the write reached the database.
Result<int64_t> RunOn(detail::Backend& backend, detail::Session& s, bool committing,
                      const detail::Request& request, Args args, detail::RowSink* sink,
                      TimePoint now) {
  // Cleared first, so NoteWrite can't judge this failure by an older statement's code.
  s.last_failure = 0;
  auto result = detail::Execute(s, request, args, sink, now);
  // Inside a transaction a successful write may still be rolled back, so only its failure is
  // reported here.
  if (Writes(request.op) && (committing || !result)) backend.NoteWrite(s, result.has_value());
  if (!result && result.error().kind == ErrorKind::kDatabase) s.RecoverAfterFailure();
  return result;
}

}  // namespace

Result<int64_t> Records::Run(const detail::Request& request, Args args, detail::RowSink* sink) {
  if (session_ != nullptr) return RunOn(*backend_, *session_, false, request, args, sink, Now());
  // A separate lease would run outside the thread's open transaction.
  if (detail::Session* joined = backend_->transactions().SessionOfThisThread()) {
    return RunOn(*backend_, *joined, false, request, args, sink, Now());
  }
  // The lease outlives RunOn, so recovery finishes before another thread can get the connection.
  auto lease = backend_->Acquire();
  return RunOn(*backend_, *lease, true, request, args, sink, Now());
}

Result<int64_t> Records::CountRows(const detail::Request& request, Args args) {
  int64_t count = 0;
  // The count arrives through the sink; Run's own number serves only to signal failure.
  auto read = [&](const detail::Cell* cells) { count = cells[0].null ? 0 : cells[0].i; };
  detail::RowSink sink(read);
  auto ran = Run(request, args, &sink);
  if (!ran) return ran;
  return count;
}

Result<int64_t> Records::Exec(std::string_view sql, Args args) {
  detail::Request r;
  r.op = detail::Op::kRaw;
  r.expr = sql;
  return Run(r, args, nullptr);
}

}  // namespace keelbox::db
