// tallyport-ready: waits until the service that a configuration file
// describes is ready, for the systemd unit's start (ExecStartPost) and for
// scripts. Reads the file by the service's own rules, finds the admin
// listener from admin_addr (an empty or unspecified host means this host's
// loopback address) and asks GET /readyz every 100 ms until it answers 200.
//
//   tallyport-ready [-config_path FILE] [-wait DURATION]
//
// Exit statuses: 0 once /readyz answered 200; 1, with one line on standard
// error, when the file cannot be read, admin_addr is empty or cannot be
// resolved, or no 200 came within -wait (default 30s); 2 for a bad command
// line.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/system_error.h"
#include "flag/flag.h"
#include "http/server.h"
#include "tallyport/config.h"

namespace {

using Clock = std::chrono::steady_clock;

void Say(const std::string& line) {
  const std::string text = "tallyport-ready: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Waits until `fd` is ready for `events` or `deadline` has passed.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One GET /readyz within `deadline`: the reply's status code, or why there
// was none.
tallyport::base::Result<int> Probe(const boost::asio::ip::tcp::endpoint& ep,
                                   Clock::time_point deadline) {
  namespace base = tallyport::base;
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("socket: " + tallyport::base::ErrnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
    if (errno != EINPROGRESS) return base::Fail("connect: " + tallyport::base::ErrnoText(errno));
    if (!WaitFor(fd, POLLOUT, deadline)) return base::Fail("connect: timed out");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail("connect: " + tallyport::base::ErrnoText(err));
  }
  const std::string request = "GET /readyz HTTP/1.0\r\n\r\n";
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return base::Fail("send: " + tallyport::base::ErrnoText(errno));
  }
  // "HTTP/1.1 200 OK\r\n": the status line is all that is read.
  std::string head;
  while (head.find("\r\n") == std::string::npos && head.size() < 256) {
    if (!WaitFor(fd, POLLIN, deadline)) return base::Fail("no reply in time");
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return base::Fail("recv: " + tallyport::base::ErrnoText(errno));
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (head.size() < 12 || !head.starts_with("HTTP/1.")) {
    return base::Fail("not an HTTP reply");
  }
  return std::atoi(head.substr(9, 3).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  std::string wait_text;
  tallyport::flag::FlagSet flags(argc > 0 ? argv[0] : "tallyport-ready");
  flags.StringVar(&config_path, "config_path", "configs/tallyport.toml", "path to config file");
  flags.StringVar(&wait_text, "wait", "30s", "how long to wait for /readyz to answer 200");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto outcome = flags.Parse(args);
  if (!outcome.proceed) {
    std::fwrite(outcome.stderr_text.data(), 1, outcome.stderr_text.size(), stderr);
    return outcome.exit_status;
  }
  auto wait = tallyport::base::ParseDuration(wait_text);
  if (!wait) {
    Say("-wait: " + wait.error().Text());
    return 2;
  }

  tallyport::Config config = tallyport::NewConfig();
  if (auto st = tallyport::DecodeConfigFile(config_path, config); !st) {
    Say(st.error().Text());
    return 1;
  }
  if (config.AdminAddr.empty()) {
    Say(config_path + " sets no admin_addr: there is no /readyz to ask");
    return 1;
  }
  boost::asio::io_context io;
  auto endpoint = tallyport::http::LocalEndpoint(io, config.AdminAddr);
  if (!endpoint) {
    Say("admin_addr: " + endpoint.error().Text());
    return 1;
  }
  const std::string url = "http://" +
                          (endpoint->address().is_v6() ? "[" + endpoint->address().to_string() + "]"
                                                       : endpoint->address().to_string()) +
                          ":" + std::to_string(endpoint->port()) + "/readyz";

  const auto deadline = Clock::now() + *wait;
  std::string last = "no attempt";
  for (;;) {
    const auto attempt_deadline = std::min(deadline, Clock::now() + std::chrono::seconds(1));
    auto status = Probe(*endpoint, attempt_deadline);
    if (status && *status == 200) return 0;
    last = status ? "status " + std::to_string(*status) : status.error().Text();
    if (Clock::now() + std::chrono::milliseconds(100) >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Say("no 200 from " + url + " within " + wait_text + " (last: " + last + ")");
  return 1;
}
