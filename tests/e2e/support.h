// Support for the tests that run the tallyport binary against the server of
// scripts/with-test-db: a launcher that writes the configuration file and
// starts the binary (or runs it to its exit), the bodies the service reads
// and writes, queries on the test database and samples of /metrics. Built on
// testing/testing.h. Test-only. A Launcher and an Instance belong to one
// thread; the free functions may be called from any thread (Query and Scalar
// open a connection of their own per call).
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/testing.h"

namespace tallyport::testing {

// The body of an error reply: {"error":"TEXT"} and a line end. `text` is
// taken as it is, already escaped.
std::string Error(std::string_view text);

// The JSON body of a registration or a login, taken as they are.
std::string Credentials(std::string_view email, std::string_view password);

// How to configure and start one binary. The configuration file holds
// bind_addr, database_url, session_key, admin_addr (when `admin`), then
// `extra` as it is.
struct LaunchOptions {
  // bind_addr; nullopt: 127.0.0.1 on a free port.
  std::optional<std::string> bind_addr = {};
  // database_url; nullopt: TALLYPORT_TEST_DSN.
  std::optional<std::string> database_url = {};
  // session_key; nullopt writes no session_key line.
  std::optional<std::string> session_key = "e2e-key";
  // An admin listener on a free port of 127.0.0.1.
  bool admin = false;
  // Changes to the child's environment, as Service::Start takes them.
  std::vector<std::string> env = {};
  // The child's soft limit on open files; nullopt: as inherited.
  std::optional<rlim_t> file_limit = {};
  // Lines appended to the configuration file (each ending in a line end).
  std::string extra = {};
  // The files are NAME.toml and NAME.stderr; "": a new numbered name.
  std::string name = {};
};

// One binary started by a Launcher. Killed when destroyed, if still running.
struct Instance {
  Service process;
  int port = 0;   // the main listener's port
  int admin = 0;  // the admin listener's port, 0 without one
  std::string config_path;
  std::string log_path;  // standard error
  // What the binary has written to standard error so far.
  std::string Log() const { return ReadFile(log_path); }
};

// Starts the binary with a configuration file written from LaunchOptions;
// its files go to a fresh TempDir().
class Launcher {
 public:
  Launcher();

  // The folder of the files, which tests may use for their own.
  const std::string& dir() const { return dir_; }

  // Starts the binary into `in` and waits until its main listener (the
  // port of bind_addr) and its admin listener accept connections; false
  // when it did not start or exited first (`in.Log()` says why).
  [[nodiscard]] bool Start(Instance& in, const LaunchOptions& options = {});

  // Runs the binary until it exits (at most 30 s); returns its exit status
  // (as Service::Wait) and its standard error.
  std::pair<int, std::string> RunToExit(const LaunchOptions& options);

 private:
  // Fills in `in`'s ports and paths and writes the configuration file.
  void Prepare(Instance& in, const LaunchOptions& options);

  std::string dir_;
  int files_ = 0;
};

// Runs the binary with `args` until it exits (at most 30 s), its standard
// error in `stderr_path`; returns its exit status (as Service::Wait) and its
// standard error.
std::pair<int, std::string> RunBinary(const std::vector<std::string>& args,
                                      const std::string& stderr_path);

// The first column of each row of `sql`, run on a new connection to
// TALLYPORT_TEST_DSN. Without `params` several statements may be given (the
// last one's rows count); with them, $1... take these texts. A failed
// connection or statement adds a test failure and gives no rows.
std::vector<std::string> Query(const std::string& sql, const std::vector<std::string>& params = {});

// The first column of the first row of Query(sql, params), or "<none>".
std::string Scalar(const std::string& sql, const std::vector<std::string>& params = {});

// The value of `series` (its name with its labels, as /metrics writes it)
// on the admin listener at `admin_port`; "none" when it is not there, "no
// reply" when /metrics did not answer.
std::string Metric(int admin_port, std::string_view series);

}  // namespace tallyport::testing
