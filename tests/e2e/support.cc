/*
 * Implements the helpers of support.h. Launcher::Prepare picks the file names and free ports,
 * writes the TOML configuration and sets the ports that Start then waits on, so it must run before
 * the process starts. RunToExit uses the same file but waits for the exit instead. Query opens a
 * libpq connection per call, and Scalar takes its first row. Metric fetches /metrics once and cuts
 * one series' value from it.
 */
#include "support.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <memory>

namespace tallyport::testing {

namespace {

// unique_ptr deleters, so the connection and the result are released on every return path of
// Query, the failure returns included.
struct ConnClose {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClear {
  void operator()(PGresult* r) const { PQclear(r); }
};

// The port at the end of a listening address ("host:port" or ":port").
int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

}  // namespace

std::string Error(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }

std::string Credentials(std::string_view email, std::string_view password) {
  return "{\"email\":\"" + std::string(email) + "\",\"password\":\"" + std::string(password) +
         "\"}";
}

Launcher::Launcher() : dir_(TempDir()) {}

void Launcher::Prepare(Instance& in, const LaunchOptions& o) {
  // files_ counts per Launcher, so unnamed instances of one launcher get tallyport-1, tallyport-2
  // and so on in its own dir_.
  const std::string name = o.name.empty() ? "tallyport-" + std::to_string(++files_) : o.name;
  in.config_path = dir_ + "/" + name + ".toml";
  in.log_path = dir_ + "/" + name + ".stderr";
  const std::string bind = o.bind_addr.value_or("127.0.0.1:" + std::to_string(FreePort()));
  in.port = PortOf(bind);
  in.admin = o.admin ? FreePort() : 0;
  std::string text = "bind_addr = " + TomlString(bind) + "\ndatabase_url = " +
                     TomlString(o.database_url.value_or(Env("TALLYPORT_TEST_DSN"))) + "\n";
  if (o.session_key) text += "session_key = " + TomlString(*o.session_key) + "\n";
  if (o.admin) text += "admin_addr = " + TomlString("127.0.0.1:" + std::to_string(in.admin)) + "\n";
  // `extra` comes after the generated keys and is written unchanged, so it must end in its own
  // line end.
  WriteFile(in.config_path, text + o.extra);
  if (o.file_limit) in.process.SetOpenFileLimit(*o.file_limit);
}

bool Launcher::Start(Instance& in, const LaunchOptions& options) {
  Prepare(in, options);
  // The admin port is waited on only when one was configured (admin != 0), and a failed start
  // returns false without waiting.
  return in.process.Start(TALLYPORT_BINARY, {"-config_path", in.config_path}, in.log_path,
                          options.env) &&
         in.process.WaitListening(in.port) && (in.admin == 0 || in.process.WaitListening(in.admin));
}

std::pair<int, std::string> Launcher::RunToExit(const LaunchOptions& options) {
  Instance in;
  Prepare(in, options);
  EXPECT_TRUE(in.process.Start(TALLYPORT_BINARY, {"-config_path", in.config_path}, in.log_path,
                               options.env));
  const int status = in.process.Wait(std::chrono::seconds(30));
  return {status, in.Log()};
}

std::pair<int, std::string> RunBinary(const std::vector<std::string>& args,
                                      const std::string& stderr_path) {
  Service s;
  EXPECT_TRUE(s.Start(TALLYPORT_BINARY, args, stderr_path));
  const int status = s.Wait(std::chrono::seconds(30));
  return {status, ReadFile(stderr_path)};
}

std::vector<std::string> Query(const std::string& sql, const std::vector<std::string>& params) {
  std::unique_ptr<PGconn, ConnClose> c(PQconnectdb(Env("TALLYPORT_TEST_DSN").c_str()));
  if (PQstatus(c.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "connecting for " << sql << ": " << PQerrorMessage(c.get());
    return {};
  }
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  // Without parameters, PQexec: it takes several statements at once.
  std::unique_ptr<PGresult, ResultClear> r(
      params.empty() ? PQexec(c.get(), sql.c_str())
                     : PQexecParams(c.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0));
  // Only PGRES_TUPLES_OK passes, so a statement without a result set, such as an INSERT without
  // RETURNING, is reported as a failure.
  if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQerrorMessage(c.get());
    return {};
  }
  std::vector<std::string> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) rows.emplace_back(PQgetvalue(r.get(), i, 0));
  return rows;
}

std::string Scalar(const std::string& sql, const std::vector<std::string>& params) {
  std::vector<std::string> rows = Query(sql, params);
  return rows.empty() ? "<none>" : rows.front();
}

std::string Metric(int admin_port, std::string_view series) {
  auto r = RoundTrip(admin_port, MakeRequest("GET", "/metrics", ""));
  if (!r) return "no reply";
  // The leading line end and trailing space make the match cover a whole series: "x_total" does
  // not match "x_total{op=...}".
  const std::string name = "\n" + std::string(series) + " ";
  const std::size_t at = r->body.find(name);
  if (at == std::string::npos) return "none";
  const std::size_t from = at + name.size();
  // If no line end follows, find gives npos and substr takes the rest of the body.
  return r->body.substr(from, r->body.find('\n', from) - from);
}

}  // namespace tallyport::testing
