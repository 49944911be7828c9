#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/error.h"
#include "core/paths.h"
#include "db/entities.h"
#include "db/paginate.h"
#include "db/query.h"
#include "db/records.h"
#include "db/value.h"

namespace keelbox::db {

// The record conventions on one connection inside Db::Transaction.
class Tx final : public Records {
 public:
  Tx(detail::Backend* backend, detail::Session* session) : Records(backend, session) {}
};

// The process-wide database handle: a small pool of connections, safe for use from every
// thread. Opened once at start-up (OpenDb) and never closed while the process runs.
class Db final : public Records {
 public:
  explicit Db(std::unique_ptr<detail::Backend> backend);
  ~Db();

  // Runs `fn` on one connection inside a transaction: committed when fn succeeds, rolled back
  // when it fails (its error is returned) or throws (the exception passes on). Calls made on
  // this Db from the same thread while fn runs join the transaction.
  Status Transaction(const std::function<Status(Tx&)>& fn);

  // Number of pooled connections.
  size_t PoolSize() const;

 private:
  std::unique_ptr<detail::Backend> owned_;
};

// Opens the database of the server configuration ("initDB"): prints the connection line on
// standard output, then
//  - "sqlite3": the file `sqlite_prefix` + datasource.database (resolved through `paths`),
//    created empty with its directories when missing; WAL journal; the 19 tables created or
//    given their missing columns;
//  - "mysql": the server of the data source; missing tables are created, existing ones left
//    as they are;
//  - any other driver: no database, an error.
// The caller reports an error as "Open database failed" followed by its message.
Result<std::unique_ptr<Db>> OpenDb(const core::ServerConfig& config,
                                   const std::string& sqlite_prefix, const core::Paths& paths,
                                   core::Clock& clock);

// The MySQL connection text "user:password@tcp(host:port)/database?charset=...&parseTime=true
// &loc=..." with loc query-escaped. It holds the password: never print or log it.
std::string MysqlDsn(const core::DataSourceConfig& source);

// Query-escapes a text the way URL query values are escaped ("/" -> "%2F", " " -> "+").
std::string QueryEscape(std::string_view text);

}  // namespace keelbox::db
