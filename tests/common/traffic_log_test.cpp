/*
 * Checks the traffic log by writing through it and reading the file back. Lines cuts the text into
 * log lines, and kTimed takes a timed line apart. The tests cover the layout of a line, a file
 * that cannot be opened, several threads writing to one file, and the masking of secrets.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "common/qorTrafficLog.h"
#include "support/test_support.h"

namespace {

// Splits at CRLF alone, so "two\nlines\r\n" is one entry with the line feed inside it. Text after
// the last CRLF gets a marker, which makes a missing line end fail the comparisons.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < Text.size()) {
    const size_t end = Text.find("\r\n", pos);
    if (end == std::string::npos) {
      out.push_back(Text.substr(pos) + "<no line end>");
      break;
    }
    out.push_back(Text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

// Group 1 is the kind, group 2 the optional fraction of a second, group 3 the text. [\s\S] stands
// in for a dot, which would not match a line end.
const std::regex kTimed(R"((Sent|Recv|Stat) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d+)?: ([\s\S]*))");

TEST(TrafficLog, WritesTimedAndPlainLinesWithOneLineEndEach) {
  TempDir dir;
  const std::string file = dir.File("t.log");
  TqorTrafficLog log;
  // Writes before Open and after Close are dropped, so five calls leave three lines.
  log.Write("Sent", "before open");
  EXPECT_FALSE(log.IsOpen());
  ASSERT_TRUE(log.Open(file));
  log.Write("Sent", "GET /a\r\n");
  log.Write("Recv", "two\nlines\r\n");
  log.WriteLine("Stat Connected.");
  log.Close();
  log.Write("Sent", "after close");
  const std::vector<std::string> lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 3u) << ReadFile(file);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kTimed)) << lines[0];
  EXPECT_EQ(m[1], "Sent");
  EXPECT_EQ(m[3], "GET /a");
  // Line ends inside the text stay; only those at its end go.
  ASSERT_TRUE(std::regex_match(lines[1], m, kTimed)) << lines[1];
  EXPECT_EQ(m[3], "two\nlines");
  EXPECT_TRUE(lines[2] == "Stat Connected.") << lines[2];
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Only the owner may read or write the log.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(TrafficLog, AFileThatCannotBeOpenedIsReportedOrPassedOver) {
  TempDir dir;
  TqorTrafficLog log;
  // Cleared so that the ENOENT below can only come from this Open, which must leave errno as the
  // failure set it.
  errno = 0;
  EXPECT_FALSE(log.Open(dir.File("missing/t.log")));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(log.IsOpen());
  EXPECT_NO_THROW(TqorTrafficLog::Append(dir.File("missing/t.log"), "Recv", "x"));
  TqorTrafficLog::Append(dir.File("a.log"), "Recv", "GET /");
  TqorTrafficLog::Append(dir.File("a.log"), "Sent", "200");
  const std::vector<std::string> lines = Lines(ReadFile(dir.File("a.log")));
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, kTimed)) << lines[1];
  EXPECT_EQ(m[3], "200");
}

// Writers of one file (connections, token requests and the listener log to
// the same file when the user names one): every line arrives whole.
TEST(TrafficLog, LinesOfSeveralWritersOfOneFileStayWhole) {
  TempDir dir;
  const std::string file = dir.File("shared.log");
  // Two logs hold the same file open while writer 3 names it by path on every call. Writer 1 goes
  // through a, writers 0 and 2 share b, so both one object used by two threads and separate
  // handles are covered.
  TqorTrafficLog a, b;
  ASSERT_TRUE(a.Open(file));
  ASSERT_TRUE(b.Open(file));
  const std::string payload(3000, 'p');
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kLines; ++i) {
        const std::string text = "w" + std::to_string(w) + "-" + std::to_string(i) + " " + payload;
        if (w == 3)
          TqorTrafficLog::Append(file, "Recv", text);
        else
          (w % 2 ? a : b).Write("Sent", text);
      }
    });
  }
  for (auto& t : writers) t.join();
  const std::vector<std::string> lines = Lines(ReadFile(file));
  EXPECT_EQ(lines.size(), 4u * kLines);
  const std::regex head(R"((Sent|Recv) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: w[0-3]-\d+ )");
  for (const auto& l : lines) {
    // Skips to the "w" of the text and then to the space behind the counter, so "w2-17 ppp" is cut
    // after "w2-17". The regular expression then runs on the short head only, and the payload is
    // compared as a string.
    const size_t body = l.find(' ', l.find(": w") + 2);
    ASSERT_NE(body, std::string::npos) << l.substr(0, 80);
    ASSERT_TRUE(std::regex_match(l.substr(0, body + 1), head)) << l.substr(0, 80);
    ASSERT_EQ(l.substr(body + 1), payload) << l.substr(0, 80);
  }
}

TEST(TrafficLog, MaskedTextHidesSecretsAndStaysOneLine) {
  const std::string text = qorMaskLogText("grant_type=refresh_token&refresh_token=R1&client_secret=S2\r\nnext");
  EXPECT_EQ(text.find("R1"), std::string::npos) << text;
  EXPECT_EQ(text.find("S2"), std::string::npos) << text;
  // A line feed let through here would split one log entry in two.
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  EXPECT_EQ(qorMaskLogHeader("Authorization", "Bearer T0k"), "Authorization: Bearer ***");
}

}  // namespace
