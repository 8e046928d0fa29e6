// Support for end-to-end tests: a raw HTTP/1.x client over real sockets and
// a child process running the tallyport binary with its standard error in a
// file. Test-only; not thread-safe.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallyport::testing {

struct Reply {
  std::string status_line;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;                                          // de-chunked
  std::string raw;                                           // every byte received
  bool closed = false;  // the server closed the connection after this reply

  // First value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
  int Count(std::string_view name) const;
};

// One TCP connection to 127.0.0.1 (or ::1).
class Conn {
 public:
  explicit Conn(int port, bool ipv6 = false);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void Send(std::string_view bytes);
  void ShutdownWrite();
  // Reads one reply (Content-Length, chunked, or until close). `head_only`
  // for replies to HEAD. Returns nullopt when the connection closed first.
  std::optional<Reply> Read(bool head_only = false,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True when the peer has closed (reads EOF within the timeout).
  bool PeerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The connection's own port (0 when not connected).
  int LocalPort() const;

 private:
  bool Fill(std::chrono::milliseconds timeout);
  int fd_ = -1;
  std::string buf_;
};

// Parses one reply from the front of `buf` when it holds a whole one: a head
// followed by a Content-Length body, or a head alone for statuses without a
// body. Returns the bytes taken, or 0 when `buf` holds less than a reply (or
// one framed otherwise, which callers of this function do not expect).
std::size_t ParseReply(std::string_view buf, Reply& out);

// Sends one request on a fresh connection and reads the reply.
std::optional<Reply> RoundTrip(int port, std::string_view raw_request);

// Builds a request with Host and Content-Length; extra headers are
// "Name: value" lines without CRLF.
std::string MakeRequest(std::string_view method, std::string_view target, std::string_view body,
                        const std::vector<std::string>& headers = {},
                        std::string_view version = "HTTP/1.1");

// A free TCP port on 127.0.0.1 (bound and released; small race accepted).
int FreePort();

// Polls `done` every 5 ms until it holds or `timeout` has passed; whether it
// held. For state another thread reaches (a count, a file's lines), never
// for ordering that a latch can give.
bool Eventually(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

// The tallyport binary as a child process.
class Service {
 public:
  ~Service();
  // Starts `binary` with args; standard error goes to `stderr_path`. The
  // child gets this process's environment with `extra_env` applied in order:
  // "NAME=value" sets (replacing an inherited value), a bare "NAME" removes.
  bool Start(const std::string& binary, const std::vector<std::string>& args,
             const std::string& stderr_path, const std::vector<std::string>& extra_env = {});
  // Gives the next started child this soft limit on open files (the hard
  // limit stays as inherited).
  void SetOpenFileLimit(rlim_t soft) { file_limit_ = soft; }
  // True while the child has not exited.
  bool Running();
  // Waits until the port accepts connections or the process has exited.
  bool WaitListening(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for exit; returns the exit status, or -1 on timeout, or 128+signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void Kill(int sig);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::optional<rlim_t> file_limit_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view content);
// A fresh empty directory under the system temp folder, removed with its
// contents when the test program exits (unless TALLYPORT_KEEP_TEST_DIRS is
// set).
std::string TempDir();
// `s` as a TOML basic string, quotes included.
std::string TomlString(std::string_view s);
// Environment variable or "".
std::string Env(const char* name);
// Raises this process's soft limit on open files to its hard limit; returns
// the new soft limit.
rlim_t RaiseOpenFileLimit();
// The number of open file descriptors of process `pid` (-1 when unknown).
int OpenFileCount(pid_t pid);
// Standard and URL-safe base64 of `bytes`, with padding.
std::string Base64(std::string_view bytes, bool url = false);

}  // namespace tallyport::testing
