/*
 * Formats and writes two kinds of standard-error text from local broken-down times. Plain lines
 * come from FormatStdLine and are written under a process-wide mutex. Logger entries pass through
 * AppendEntry, which writes time, level and message, then the fields sorted by key, with
 * AppendValue choosing bare or quoted form. Logger caches the time value per second and writes
 * each entry while holding its mutex.
 */
#include "log/logger.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "base/quote.h"
#include "base/system_error.h"
#include "base/text.h"

namespace tallyport::log {
namespace {

using std::chrono::system_clock;

std::int64_t EpochSecond(system_clock::time_point t) {
  // floor rounds toward negative infinity, so a time just before the epoch maps to second -1, not
  // 0.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Local broken-down time of the whole second that holds `t`.
struct tm LocalTime(system_clock::time_point t) {
  const auto tt = static_cast<std::time_t>(EpochSecond(t));
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm;
}

void AppendDigits(std::string& out, long v, int width) {
  char buf[24];
  int n = 0;
  const bool negative = v < 0;
  // Negating in unsigned arithmetic also covers LONG_MIN, whose magnitude does not fit in long.
  unsigned long u = negative ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) buf[n++] = '0';
  if (negative) out.push_back('-');
  while (n > 0) out.push_back(buf[--n]);
}

// YYYY<d>MM<d>DD<between>hh:mm:ss
void AppendDateTime(std::string& out, const struct tm& tm, char date_sep, char between) {
  AppendDigits(out, tm.tm_year + 1900L, 4);
  out.push_back(date_sep);
  AppendDigits(out, tm.tm_mon + 1, 2);
  out.push_back(date_sep);
  AppendDigits(out, tm.tm_mday, 2);
  out.push_back(between);
  AppendDigits(out, tm.tm_hour, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_min, 2);
  out.push_back(':');
  AppendDigits(out, tm.tm_sec, 2);
}

// 2026-12-16T22:45:09+01:00, or ...Z at offset zero. An offset with leftover
// seconds (old local mean times) shows its whole minutes.
void AppendRFC3339(std::string& out, const struct tm& tm) {
  AppendDateTime(out, tm, '-', 'T');
  long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  // Integer division drops leftover seconds; e.g. an offset of -12600 gives 210 minutes, written
  // as -03:30.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  AppendDigits(out, minutes / 60, 2);
  out.push_back(':');
  AppendDigits(out, minutes % 60, 2);
}

constexpr bool IsBareByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// IsBareByte by table: every routed request writes two entries, and their
// values are scanned byte by byte.
constexpr auto kBareBytes = base::ByteTable(IsBareByte);

void AppendValue(std::string& out, std::string_view v) {
  if (std::all_of(v.begin(), v.end(),
                  [](char c) { return kBareBytes[static_cast<unsigned char>(c)]; })) {
    out.append(v);
  } else {
    base::AppendQuoted(out, v);
  }
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kError:
      return "error";
    case Level::kWarning:
      return "warning";
    case Level::kInfo:
      return "info";
  }
  return "unknown";
}

// Appends the entry with its time already written as a value.
void AppendEntry(std::string& out, std::string_view time_value, Level level, std::string_view msg,
                 std::span<const Field> fields) {
  out += "time=";
  out += time_value;
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, msg);

  // Sort views of the fields, on the stack for the usual handful.
  constexpr std::size_t kInline = 8;
  // Only the first fields.size() slots are used; heap_order stays empty unless there are more than
  // kInline fields.
  std::array<const Field*, kInline> inline_order;
  std::vector<const Field*> heap_order;
  std::span<const Field*> order;
  if (fields.size() <= kInline) {
    order = std::span<const Field*>(inline_order.data(), fields.size());
  } else {
    heap_order.resize(fields.size());
    order = heap_order;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) order[i] = &fields[i];
  // Sorting pointers leaves the caller's span untouched. std::sort is not stable, so fields with
  // equal keys come out in unspecified order.
  std::sort(order.begin(), order.end(),
            [](const Field* a, const Field* b) { return a->key < b->key; });

  for (const Field* f : order) {
    out.push_back(' ');
    out += f->key;
    out.push_back('=');
    AppendValue(out, f->value);
  }
  out.push_back('\n');
}

std::string TimeValue(const struct tm& tm) {
  std::string rfc3339;
  AppendRFC3339(rfc3339, tm);
  // The RFC 3339 text always contains ':', which is not a bare byte, so the time value is always
  // quoted.
  std::string value;
  AppendValue(value, rfc3339);
  return value;
}

// Writes all of `data`, retrying after interruptions and short writes.
// Returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // An interrupted call is retried; after a short write the rest stays in data for the next
      // pass.
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::mutex& StdLineMutex() {
  // A function-local static is initialized once, on first use, even when threads race to it.
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string FormatStdLine(std::string_view text, system_clock::time_point t) {
  const struct tm tm = LocalTime(t);
  std::string out;
  out.reserve(20 + text.size() + 1);
  AppendDateTime(out, tm, '/', ' ');
  out.push_back(' ');
  out += text;
  if (text.empty() || text.back() != '\n') out.push_back('\n');
  return out;
}

void WriteStdLine(std::string_view text) {
  // Formatting happens before locking, so the mutex covers only the write.
  const std::string line = FormatStdLine(text, system_clock::now());
  std::lock_guard lock(StdLineMutex());
  // A line standard error refuses has nowhere left to be reported.
  (void)WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view text) {
  WriteStdLine(text);
  // _Exit skips destructors, exit handlers and stdio flushing; the line already went out through
  // write(2), so it is not lost.
  std::_Exit(1);
}

void FormatEntry(std::string& out, system_clock::time_point t, Level level, std::string_view msg,
                 std::span<const Field> fields) {
  AppendEntry(out, TimeValue(LocalTime(t)), level, msg, fields);
}

Logger::Logger(int fd, Clock clock)
    : fd_(fd), clock_(clock ? std::move(clock) : Clock([] { return system_clock::now(); })) {}

void Logger::Info(std::string_view msg, std::span<const Field> fields) {
  Log(Level::kInfo, msg, fields);
}

void Logger::Log(Level level, std::string_view msg, std::span<const Field> fields) {
  // Each thread's buffer keeps its capacity between entries; clearing it drops the previous entry.
  thread_local std::string buffer;
  buffer.clear();
  int err;
  {
    std::lock_guard lock(mu_);
    const system_clock::time_point now = clock_();
    const std::int64_t second = EpochSecond(now);
    // cached_second_ starts at the minimum int64, so the first entry always formats a time.
    // Entries at 12:45:07.499 and 12:45:07.999 share one value, and one at 12:45:08.000 formats a
    // new value.
    if (second != cached_second_) {
      cached_time_ = TimeValue(LocalTime(now));
      cached_second_ = second;
    }
    AppendEntry(buffer, cached_time_, level, msg, fields);
    // Writing before the lock is released keeps each entry whole against other callers of this
    // logger.
    err = WriteAll(fd_, buffer);
  }
  // The failure report is written after unlocking, straight to descriptor 2, and the logger's
  // descriptor is named by its /dev/fd path unless it is 2.
  if (err != 0) {
    const std::string name =
        fd_ == STDERR_FILENO ? "/dev/stderr" : "/dev/fd/" + std::to_string(fd_);
    const std::string report = "Failed to write to log, write " + name + ": " +
                               base::ErrnoText(err, "unknown error") + "\n";
    // Standard error is where failures are reported; its own has no other.
    (void)WriteAll(STDERR_FILENO, report);
  }
}

}  // namespace tallyport::log
