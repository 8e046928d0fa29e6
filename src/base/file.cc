#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/system_error.h"

namespace tallyport::base {
namespace {

// Opens `path` for reading with `flags` added; fails with "open PATH: REASON".
Result<int> Open(const std::string& path, int flags) {
  if (path.find('\0') != std::string::npos) {
    return Fail("open " + path + ": " + ErrnoText(EINVAL));
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  return fd;
}

// Reads `fd` to its end and closes it; fails with "read PATH: REASON".
Result<std::string> ReadAndClose(int fd, const std::string& path) {
  std::string data;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string_view KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "file of an unknown kind";
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  auto fd = Open(path, 0);
  if (!fd) return std::unexpected(fd.error());
  return ReadAndClose(*fd, path);
}

Result<RegularFile> ReadRegularFile(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer. It changes nothing for a regular file.
  auto fd = Open(path, O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    const int err = errno;
    ::close(*fd);
    return Fail("stat " + path + ": " + ErrnoText(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(*fd);
    return Fail(path + " is not a regular file but a " + std::string(KindOf(st.st_mode)));
  }
  auto bytes = ReadAndClose(*fd, path);
  if (!bytes) return std::unexpected(bytes.error());
  return RegularFile{std::move(*bytes), static_cast<unsigned>(st.st_mode & 07777)};
}

}  // namespace tallyport::base
