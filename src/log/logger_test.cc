/*
 * Tests plain lines, key=value entries and Logger output. Formatting tests fix the zone through
 * ZoneTest, which sets TZ and restores it afterwards, and format the fixed instant kT. Logger
 * tests read entries back from a pipe or capture descriptor 2 in a temporary file. One test runs
 * several writer threads against one logger and parses every line to show that entries never
 * interleave.
 */
#include "log/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tallyport::log {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;

// 2024-01-31 12:45:07.999 UTC.
const system_clock::time_point kT =
    system_clock::time_point(std::chrono::seconds(1706705107)) + 999ms;

// Sets TZ for the test and restores the previous zone afterwards.
class ZoneTest : public testing::Test {
 protected:
  void SetUp() override {
    // Remembers whether TZ was set at all, so that TearDown can unset it instead of setting it to
    // an empty value.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset makes the C library reread TZ; without it, localtime_r may keep the previous zone.
    tzset();
  }
  static void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Reads everything written to a pipe until its write end is closed.
std::string DrainPipe(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// Points file descriptor 2 at a temporary file while alive.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/log_test_stderr_XXXXXX";
    file_ = mkstemp(path);
    // Unlinking at once leaves the file reachable only through file_, so nothing stays behind in
    // /tmp.
    unlink(path);
    saved_ = dup(2);
    dup2(file_, 2);
  }
  ~StderrCapture() { Restore(); }
  std::string Text() {
    Restore();
    std::string out;
    char buf[4096];
    ssize_t n;
    // Writes moved the file offset to the end, so reading starts by seeking back to the start.
    lseek(file_, 0, SEEK_SET);
    while ((n = read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void Restore() {
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
      saved_ = -1;
    }
  }
  int file_ = -1;
  int saved_ = -1;
};

using FormatEntryTest = ZoneTest;

TEST_F(FormatEntryTest, RequestEntryInZoneEastOfUtc) {
  // POSIX TZ offsets count west of UTC, so "-1" is one hour east: 12:45:07 UTC shows as
  // 13:45:07+01:00.
  SetZone("<+01>-1");
  const Field fields[] = {{"request_id", "3f1c2b9e-8d4a-4c6b-9e2f-0a1b2c3d4e5f"},
                          {"remote_addr", "127.0.0.1:53124"}};
  std::string out;
  FormatEntry(out, kT, Level::kInfo, "started POST /users", fields);
  EXPECT_EQ(out,
            "time=\"2024-01-31T13:45:07+01:00\" level=info msg=\"started POST /users\" "
            "remote_addr=\"127.0.0.1:53124\" request_id=3f1c2b9e-8d4a-4c6b-9e2f-0a1b2c3d4e5f\n");
}

TEST_F(FormatEntryTest, TimeForms) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // The half-hour and quarter-hour zones check that minutes are printed, e.g. 3:30 west turns
  // 12:45:07 into 09:15:07-03:30.
  const Case cases[] = {
      {"UTC", "2024-01-31T12:45:07Z"},
      {"<+01>-1", "2024-01-31T13:45:07+01:00"},
      {"<-0330>3:30", "2024-01-31T09:15:07-03:30"},
      {"<+0545>-5:45", "2024-01-31T18:30:07+05:45"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    SetZone(c.tz);
    std::string out;
    FormatEntry(out, kT, Level::kInfo, "m", {});
    EXPECT_EQ(out, "time=\"" + c.want + "\" level=info msg=m\n");
  }
}

TEST_F(FormatEntryTest, BareAndQuotedValuesAndFieldOrder) {
  SetZone("UTC");
  // More fields than fit the on-stack ordering, given in reverse order.
  const Field fields[] = {
      {"k", "v w"}, {"j", "a\"b\\c"}, {"i", "\xff"}, {"h", "\u00e9"},        {"g", "tab\there"},
      {"f", ""},    {"e", "a:b"},     {"d", "=x"},   {"c", "azAZ09-._/@^+"},
  };
  std::string out;
  // The empty msg and the empty f are written bare, with nothing after '='. Space, ':', '=', tab
  // and non-ASCII bytes each force quoting.
  FormatEntry(out, kT, Level::kWarning, "", fields);
  EXPECT_EQ(
      out,
      "time=\"2024-01-31T12:45:07Z\" level=warning msg= c=azAZ09-._/@^+ d=\"=x\" e=\"a:b\" f= "
      "g=\"tab\\there\" h=\"\u00e9\" i=\"\\xff\" j=\"a\\\"b\\\\c\" k=\"v w\"\n");
}

TEST_F(FormatEntryTest, StdLine) {
  SetZone("UTC");
  EXPECT_EQ(FormatStdLine("listen tcp :8000: bind: address already in use", kT),
            "2024/01/31 12:45:07 listen tcp :8000: bind: address already in use\n");
  // Text already ending in a line feed gets no second one; inner line feeds pass through.
  EXPECT_EQ(FormatStdLine("panic\ntrace\n", kT), "2024/01/31 12:45:07 panic\ntrace\n");
  EXPECT_EQ(FormatStdLine("", kT), "2024/01/31 12:45:07 \n");
  SetZone("<-10>10");
  EXPECT_EQ(FormatStdLine("x", kT), "2024/01/31 02:45:07 x\n");
}

TEST(FatalTest, WritesLineAndExitsWithStatusOne) {
  // The threadsafe style re-executes the test binary for the death test instead of forking the
  // running process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatal("open configs/tallyport.toml: no such file or directory"),
              testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
              "open configs/tallyport.toml: no such file or directory\n$");
}

using LoggerTest = ZoneTest;

TEST_F(LoggerTest, WritesEachEntryWithTheClockTimeOfThatEntry) {
  SetZone("UTC");
  // Two entries within one second, then one in the next second.
  const system_clock::time_point times[] = {kT - 500ms, kT, kT + 1ms};
  std::atomic<int> calls = 0;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    // Log calls the clock once per entry, so the times are handed out in order. The first two fall
    // in one second and share a cached value; the third, 1ms later, shows the next second.
    Logger logger(fds[1], [&] { return times[calls++]; });
    const Field fields[] = {{"request_id", "r1"}};
    logger.Info("started GET /a?b=c", fields);
    logger.Info("one", {});
    logger.Log(Level::kError, "two", fields);
  }
  // The short output fits in the pipe's buffer, so writing before reading does not block, and
  // closing the write end lets DrainPipe reach end of file.
  close(fds[1]);
  EXPECT_EQ(DrainPipe(fds[0]),
            "time=\"2024-01-31T12:45:07Z\" level=info msg=\"started GET /a?b=c\" request_id=r1\n"
            "time=\"2024-01-31T12:45:07Z\" level=info msg=one\n"
            "time=\"2024-01-31T12:45:08Z\" level=error msg=two request_id=r1\n");
  close(fds[0]);
}

TEST_F(LoggerTest, ReportsWriteFailureOnStderr) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string text;
  {
    StderrCapture capture;
    Logger logger(fds[0]);  // the read end: writes fail with EBADF
    logger.Info("lost", {});
    text = capture.Text();
  }
  EXPECT_EQ(text, "Failed to write to log, write /dev/fd/" + std::to_string(fds[0]) +
                      ": bad file descriptor\n");
  close(fds[0]);
  close(fds[1]);
}

TEST_F(LoggerTest, ConcurrentEntriesStayWhole) {
  SetZone("UTC");
  constexpr int kThreads = 8;
  constexpr int kEntries = 100;
  // Entries longer than the pipe's atomic write size, so that unguarded
  // writers would interleave.
  const std::string payload(10000, 'x');
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string written;
  // Drained concurrently because 800 entries of over 10000 bytes far exceed the pipe's buffer and
  // would block the writers.
  std::thread reader([&] { written = DrainPipe(fds[0]); });
  {
    Logger logger(fds[1], [] { return kT; });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        const std::string id = std::to_string(t);
        for (int i = 0; i < kEntries; ++i) {
          const std::string seq = std::to_string(i);
          const Field fields[] = {{"thread", id}, {"seq", seq}, {"payload", payload}};
          logger.Info("entry", fields);
        }
      });
    }
    for (std::thread& w : writers) w.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);

  // Every line is one whole entry, and each thread's entries are all there in
  // its own order.
  const std::string prefix =
      "time=\"2024-01-31T12:45:07Z\" level=info msg=entry payload=" + payload;
  std::map<int, int> next_seq;
  std::size_t pos = 0;
  int lines = 0;
  while (pos < written.size()) {
    const std::size_t end = written.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    const std::string line = written.substr(pos, end - pos);
    pos = end + 1;
    ++lines;
    // Keys sort as payload, seq, thread, so every whole line starts with the prefix followed by
    // seq.
    ASSERT_TRUE(line.starts_with(prefix + " seq=")) << line.substr(0, 120);
    int seq = -1, thread = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + prefix.size(), " seq=%d thread=%d", &seq, &thread), 2);
    // Rebuilding the line from the parsed numbers catches trailing bytes that sscanf would ignore.
    EXPECT_EQ(line, prefix + " seq=" + std::to_string(seq) + " thread=" + std::to_string(thread));
    // Each thread must count up from 0 without gaps, so a lost, repeated or reordered entry fails;
    // the line count catches entries lost at the end.
    EXPECT_EQ(seq, next_seq[thread]++);
  }
  EXPECT_EQ(lines, kThreads * kEntries);
}

}  // namespace
}  // namespace tallyport::log
