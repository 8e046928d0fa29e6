/*
 * Gives end-to-end tests a blocking raw-socket HTTP client and a handle on a child process. Conn
 * keeps received but unconsumed bytes in buf_, so each Read takes one reply and leaves pipelined
 * ones for the next call; ParseReply applies the same framing to a caller's buffer without
 * sockets. Service starts the binary (through fork when an open-file limit was set), and its pid_
 * and reaped_ let Running, WaitListening, Wait, Kill and the destructor agree on whether the child
 * was already collected, so a collected pid is never signalled. The rest are small file,
 * environment, port and encoding helpers.
 */
#include "testing/testing.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/text.h"

extern char** environ;

namespace tallyport::testing {

// Returns the first match only; Count tells whether a field came more than once.
std::optional<std::string> Reply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::EqualsIgnoreCase(k, name)) return v;
  }
  return std::nullopt;
}

int Reply::Count(std::string_view name) const {
  int n = 0;
  for (const auto& [k, v] : headers) n += base::EqualsIgnoreCase(k, name) ? 1 : 0;
  return n;
}

Conn::Conn(int port, bool ipv6) {
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // TCP_NODELAY keeps small writes from being held back to be coalesced.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int rc;
  if (ipv6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // A failed connect closes the socket and leaves fd_ at -1, which is what ok() reports.
  if (rc != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

void Conn::Send(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE; on an
    // error or zero return the rest of the bytes is dropped without notice.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Half-closes: the server sees end of input while this side can still read its reply.
void Conn::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Waits up to `timeout` for readable data and appends one recv's worth to buf_; false on timeout,
// poll error, end of stream or recv error alike, so callers cannot tell a slow peer from a closed
// one.
bool Conn::Fill(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

bool Conn::PeerClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd_, POLLIN, 0};
    // Polls in 100 ms slices so the deadline is rechecked; a slice with nothing to read just
    // loops.
    if (::poll(&p, 1, 100) <= 0) continue;
    char tmp[4096];
    // Data that arrives is read and discarded, not kept in buf_; only end of stream or a recv
    // error counts as closed.
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
  return false;
}

// Each Fill restarts the timeout, so `timeout` bounds each wait for more bytes, not the whole
// reply.
std::optional<Reply> Conn::Read(bool head_only, std::chrono::milliseconds timeout) {
  Reply r;
  std::size_t head_end;
  // Bytes left in buf_ by an earlier Read are used first, so pipelined replies come out one per
  // call.
  while ((head_end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(timeout)) return std::nullopt;
  }
  std::string head = buf_.substr(0, head_end);
  std::size_t pos = head.find("\r\n");
  r.status_line = head.substr(0, pos);
  // The code starts at offset 9, after "HTTP/1.1 "; for "HTTP/1.1 404 Not Found" atoi reads 404. A
  // status line shorter than 12 characters leaves status 0.
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
  // pos is at the CRLF ending the previous line; each pass takes the text up to the next CRLF, and
  // the last field runs to the end of the head, where next is npos and ends the loop. Lines
  // without a colon are skipped and only one space after the colon is removed.
  while (pos != std::string::npos && pos < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string line =
        head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next;
  }
  std::size_t consumed = head_end + 4;
  // Replies to HEAD, 1xx, 204 and 304 end at the blank line even when they carry Content-Length.
  bool no_body = head_only || r.status / 100 == 1 || r.status == 204 || r.status == 304;
  // Both are looked up, but chunked is checked first and wins when both are present.
  auto te = r.Header("Transfer-Encoding");
  auto cl = r.Header("Content-Length");
  if (no_body) {
  } else if (te && base::EqualsIgnoreCase(*te, "chunked")) {
    std::size_t p = consumed;
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n", p)) == std::string::npos) {
        if (!Fill(timeout)) return std::nullopt;
      }
      // The size is hex and strtoul stops at the first non-hex character, so a ";ext" after it is
      // ignored. Trace of "5\r\nhello\r\n0\r\n\r\n": size 5, waits for 5+2 bytes, appends "hello",
      // skips its CRLF; then size 0 waits for the final CRLF and ends.
      std::size_t size = std::strtoul(buf_.substr(p, eol - p).c_str(), nullptr, 16);
      p = eol + 2;
      while (buf_.size() < p + size + 2) {
        if (!Fill(timeout)) return std::nullopt;
      }
      r.body.append(buf_, p, size);
      // The +2 steps over the CRLF after each chunk's data without checking it.
      p += size + 2;
      if (size == 0) break;
    }
    consumed = p;
  } else if (cl) {
    std::size_t n = std::strtoul(cl->c_str(), nullptr, 10);
    while (buf_.size() < consumed + n) {
      if (!Fill(timeout)) return std::nullopt;
    }
    r.body = buf_.substr(consumed, n);
    consumed += n;
  } else {
    // Neither framing applies: the body is everything until Fill fails (close or timeout), and the
    // reply is marked closed.
    while (Fill(timeout)) {
    }
    r.body = buf_.substr(consumed);
    consumed = buf_.size();
    r.closed = true;
  }
  // raw holds exactly this reply's bytes; anything after them stays in buf_ for the next Read.
  r.raw = buf_.substr(0, consumed);
  buf_.erase(0, consumed);
  return r;
}

// Same head parsing as Conn::Read, without reading more: a body-bearing reply with no
// Content-Length, or with fewer body bytes than it declares, returns 0 and leaves `out` untouched.
std::size_t ParseReply(std::string_view buf, Reply& out) {
  std::size_t head_end = buf.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return 0;
  Reply r;
  std::string_view head = buf.substr(0, head_end);
  std::size_t pos = head.find("\r\n");
  r.status_line = std::string(head.substr(0, pos));
  if (r.status_line.size() >= 12) r.status = std::atoi(r.status_line.c_str() + 9);
  while (pos != std::string_view::npos && pos < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(
        pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = next;
  }
  std::size_t consumed = head_end + 4;
  if (!(r.status / 100 == 1 || r.status == 204 || r.status == 304)) {
    auto cl = r.Header("Content-Length");
    if (!cl) return 0;
    std::size_t n = std::strtoul(cl->c_str(), nullptr, 10);
    if (buf.size() < consumed + n) return 0;
    r.body = std::string(buf.substr(consumed, n));
    consumed += n;
  }
  r.raw = std::string(buf.substr(0, consumed));
  out = std::move(r);
  return consumed;
}

// The connection closes when c goes out of scope, after one reply is read.
std::optional<Reply> RoundTrip(int port, std::string_view raw_request) {
  Conn c(port);
  if (!c.ok()) return std::nullopt;
  c.Send(raw_request);
  return c.Read();
}

std::string MakeRequest(std::string_view method, std::string_view target, std::string_view body,
                        const std::vector<std::string>& headers, std::string_view version) {
  std::string s;
  s.append(method).append(" ").append(target).append(" ").append(version).append("\r\n");
  s += "Host: 127.0.0.1\r\n";
  for (const auto& h : headers) s.append(h).append("\r\n");
  if (!body.empty() || method == "POST") {
    s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  s += "\r\n";
  s.append(body);
  return s;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition reached during the final sleep still counts.
  return done();
}

// Port 0 in the bind lets the kernel choose; the port is read back and the socket closed, so
// another process may take it before the test binds it.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// A child not yet collected is killed with SIGKILL and waited for, so no process or zombie
// outlives the test.
Service::~Service() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// The child's standard output goes to /dev/null and its standard error to stderr_path, truncated,
// mode 0644; argv[0] is `binary`.
bool Service::Start(const std::string& binary, const std::vector<std::string>& args,
                    const std::string& stderr_path, const std::vector<std::string>& extra_env) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> all{binary};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  // For "A=1" every inherited "A=..." entry is removed and "A=1" appended; a bare "A" only
  // removes. The match needs '=' right after the name, so "AB=2" survives, and a later entry for a
  // name replaces an earlier one.
  for (const auto& e : extra_env) {
    const std::string name = e.substr(0, e.find('='));
    std::erase_if(env_store, [&](const std::string& have) {
      return have.size() > name.size() && have.compare(0, name.size(), name) == 0 &&
             have[name.size()] == '=';
    });
    if (e.find('=') != std::string::npos) env_store.push_back(e);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Cleared before spawning so a Service reused for a new child tracks that child from scratch.
  reaped_ = false;
  if (!file_limit_) {
    // posix_spawn returns an error number rather than -1; pid_ is only meaningful when it returns
    // 0.
    int rc = posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn cannot set a resource limit: fork, and use only
  // async-signal-safe calls in the child.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Computed before fork, and capped at the hard limit because setrlimit rejects a soft limit
  // above it.
  limit.rlim_cur = std::min(*file_limit_, limit.rlim_max);
  pid_ = ::fork();
  if (pid_ < 0) return false;
  // In the child: any failure to redirect, set the limit or exec ends it with status 127, which
  // Wait then reports.
  if (pid_ == 0) {
    int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int out = ::open("/dev/null", O_WRONLY);
    if (err < 0 || out < 0 || ::dup2(err, 2) < 0 || ::dup2(out, 1) < 0) ::_exit(127);
    ::close(err);
    ::close(out);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(127);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  // The parent returns true once fork succeeded; an exec failure shows only later, as exit status
  // 127.
  return true;
}

bool Service::Running() {
  if (pid_ <= 0 || reaped_) return false;
  int status;
  // A WNOHANG wait that returns the pid also collects the child, so reaped_ is set and later calls
  // leave a possibly reused pid alone.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    return false;
  }
  return true;
}

bool Service::WaitListening(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each attempt connects to IPv4 loopback and closes at once; the child's exit is checked so a
    // failed start returns false without waiting out the timeout.
    Conn c(port);
    if (c.ok()) return true;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Service::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      // Exit status as the process gave it; death by signal as 128 plus the signal, so SIGKILL (9)
      // gives 137; -1 for any other status.
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A child still running after the timeout gives -1 and stays uncollected.
  return -1;
}

void Service::Kill(int sig) {
  // Nothing is sent when no child was started or it was already collected.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

namespace {

// The folders TempDir made, removed when the test program exits (kept when
// TALLYPORT_KEEP_TEST_DIRS is set, for a look after a failure). Leaked on
// purpose: the exit handler runs after static destructors may have.
std::vector<std::string>* made_dirs = nullptr;

// The error_code overload keeps a failed removal from throwing while the program exits.
void RemoveTempDirs() {
  if (made_dirs == nullptr || std::getenv("TALLYPORT_KEEP_TEST_DIRS") != nullptr) return;
  for (const std::string& dir : *made_dirs) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
}

}  // namespace

std::string TempDir() {
  std::string tmpl = "/tmp/tallyport-test.XXXXXX";
  // mkdtemp replaces the XXXXXX in place and creates the directory; on failure "/tmp" itself is
  // returned and never registered for removal.
  char* d = ::mkdtemp(tmpl.data());
  if (d == nullptr) return "/tmp";
  // The exit handler is registered once, with the first directory made.
  if (made_dirs == nullptr) {
    made_dirs = new std::vector<std::string>;
    std::atexit(RemoveTempDirs);
  }
  made_dirs->emplace_back(d);
  return d;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string TomlString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Only '"' and '\\' are escaped: a"b\c becomes "a\"b\\c", quotes included.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// 0 when the limit cannot be read; otherwise the soft limit read back after the attempt, so a
// refused raise returns the old value.
rlim_t RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ::getrlimit(RLIMIT_NOFILE, &limit);
  return limit.rlim_cur;
}

int OpenFileCount(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return -1;
  // "." and ".." are skipped; when pid is this process, the descriptor opendir holds is counted
  // too.
  int n = 0;
  while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.' ? 1 : 0;
  ::closedir(dir);
  return n;
}

// Each full 3-byte group gives 4 characters; a 1- or 2-byte tail is padded with "=". "Ma" (0x4D
// 0x61) gives "TWE=", and "M" gives "TQ==".
std::string Base64(std::string_view bytes, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                 static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

int Conn::LocalPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // sockaddr_storage fits either family; 0 when not connected or getsockname fails.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

}  // namespace tallyport::testing
