// The service's two kinds of standard-error output.
//
// Plain lines ("2024/01/31 13:45:07 text"): FormatStdLine, WriteStdLine and
// Fatal, used for the fatal start-up line and the HTTP server's own error
// lines. They are safe to call from any thread; each line goes out in one
// write(2).
//
// Logger: key=value entries ("time=... level=info msg=... key=value ...").
// A Logger is thread-safe: each entry is formatted and written with one
// write(2) while the logger's one mutex is held, so entries of concurrent
// callers never mix within a line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

namespace tallyport::log {

// "YYYY/MM/DD HH:MM:SS text\n" with `t` in local time. The line feed is added
// only when `text` does not already end with one.
std::string FormatStdLine(std::string_view text, std::chrono::system_clock::time_point t);

// Writes FormatStdLine(text, now) to standard error. Write failures are
// ignored: there is nowhere left to report them.
void WriteStdLine(std::string_view text);

// Writes `text` as a plain line on standard error, then ends the process at
// once with status 1 (no destructors or exit handlers run).
[[noreturn]] void Fatal(std::string_view text);

// Level of a log entry, written as its lower-case name.
enum class Level { kError, kWarning, kInfo };

// One named value of an entry. Both views must stay valid for the call that
// takes the field.
struct Field {
  std::string_view key;
  std::string_view value;
};

// Appends one entry to `out`: "time=T level=L msg=M" followed by " key=value"
// for each field in ascending byte order of the keys, and a line feed. T is
// `t` in local time in RFC 3339 form at whole seconds, with the offset as
// +hh:mm / -hh:mm, or Z when it is zero. A value made only of ASCII letters,
// digits and - . _ / @ ^ +, or empty, is written bare; any other is quoted as
// AppendQuoted does. Keys are written as given; they should be distinct and
// differ from "time", "level" and "msg".
void FormatEntry(std::string& out, std::chrono::system_clock::time_point t, Level level,
                 std::string_view msg, std::span<const Field> fields);

class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes entries to `fd` (not owned). An empty `clock` means the system
  // clock.
  explicit Logger(int fd = 2, Clock clock = {});

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes one entry at the information level. When the write fails, writes
  // "Failed to write to log, " and the error text, e.g. "write /dev/stderr:
  // broken pipe", and a line feed to standard error, and returns normally.
  void Info(std::string_view msg, std::span<const Field> fields = {});
  void Log(Level level, std::string_view msg, std::span<const Field> fields);

 private:
  const int fd_;
  const Clock clock_;
  std::mutex mu_;
  // Guarded by mu_: the written time value of the last entry and the second
  // (since the epoch) it shows, reused while entries come within that second.
  std::int64_t cached_second_ = std::numeric_limits<std::int64_t>::min();
  std::string cached_time_;
};

}  // namespace tallyport::log
