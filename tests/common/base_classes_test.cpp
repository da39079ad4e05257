/*
 * Exercises basic building blocks: string lists, assignable option objects, owning components,
 * number and date conversion, a memory stream and UUID text. Rules with many inputs are tables
 * walked by one loop, so a new case is a new row. Two tests touch process state: one swaps the
 * clock behind qorUnixNow and has to restore it, the other forks to compare identifiers drawn by
 * parent and child.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "common/qorBase_Classes.h"
#include "common/qorDateTime.h"
#include "common/qorSocket_Classes.h"
#include "common/qorStream.h"
#include "common/qorTCP_Classes.h"
#include "common/qorUUID.h"

namespace {

struct LineCase {
  const char* text;
  std::vector<std::string> lines;
};

// CR, LF and CR LF each end one line, and only that order counts as a pair: "\n\r" gives two empty
// lines, while in "a\r\r\nb" the first CR ends "a" and the pair ends an empty line. A line end at
// the very end opens no further line.
TEST(StringList, SetTextSplitsAtEveryLineEnd) {
  const LineCase cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\rb\nc\r\nd", {"a", "b", "c", "d"}},
      {"a\n\n", {"a", ""}},
      {"\r\n", {""}},
      {"\n\r", {"", ""}},
      {"a\r\r\nb", {"a", "", "b"}},
  };
  for (const auto& c : cases) {
    TqorStringList l;
    l.SetText(c.text);
    EXPECT_EQ(l.Lines(), c.lines) << "text: " << ::testing::PrintToString(std::string(c.text));
  }
}

TEST(StringList, TextEndsEveryLineWithCRLFAndRoundTrips) {
  TqorStringList l({"one", "", "three"});
  EXPECT_EQ(l.Text(), "one\r\n\r\nthree\r\n");
  TqorStringList copy;
  copy.SetText(l.Text());
  EXPECT_EQ(copy, l);
}

// An item is quoted when it is empty or holds a space, a tab or a quote, and a quote inside is
// doubled. Otherwise the item could not be told from the blanks that part the items.
TEST(StringList, DelimitedTextQuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> lines;
    const char* expected;
  } cases[] = {
      {{"https://a/x", "https://b/y"}, "https://a/x https://b/y"},
      {{""}, "\"\""},
      {{}, ""},
      {{"has space"}, "\"has space\""},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"tab\there", "plain"}, "\"tab\there\" plain"},
      {{"caf\xC3\xA9"}, "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    TqorStringList l(c.lines);
    EXPECT_EQ(l.DelimitedText(), c.expected);
    TqorStringList back;
    back.SetDelimitedText(l.DelimitedText());
    // An empty list is compared as text only; what it reads back as is not pinned down here.
    if (!c.lines.empty()) {
      EXPECT_EQ(back.Lines(), c.lines) << c.expected;
    }
  }
}

TEST(Persistent, AssignOfUnrelatedClassRaisesConversionErrorAndChangesNothing) {
  TqorSocketOpenSSL_Options ssl;
  // Set beforehand, so that an Assign which changed anything before throwing would show.
  ssl.SetCurveList("P-256");
  TqorSocketLogFile log;
  try {
    ssl.Assign(log);
    FAIL() << "no exception";
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Cannot assign a TqorSocketLogFile to a TqorSocketOpenSSL_Options");
  }
  EXPECT_EQ(ssl.CurveList(), "P-256");
}

TEST(Persistent, LogOptionsAssignAcrossDescendants) {
  TqorTCPLogFile tcp;
  tcp.SetEnabled(true);
  tcp.SetFileName("/tmp/x.log");
  TqorSocketLogFile plain;
  plain.Assign(tcp);
  EXPECT_TRUE(plain.Enabled());
  EXPECT_EQ(plain.FileName(), "/tmp/x.log");
}

TEST(Component, OwnerReleasesWhatItOwns) {
  struct Probe : TqorComponent_Base {
    explicit Probe(int* released) : FReleased(released) {}
    ~Probe() override { ++*FReleased; }
    int* FReleased;
  };
  int released = 0;
  {
    // The inner block ends the owner's life while the counter lives on. A count of exactly 1 rules
    // out both a leak and a double release; child is only borrowed and dangles after the block.
    TqorComponent_Base owner;
    auto* child = owner.InsertComponent(std::make_unique<Probe>(&released));
    EXPECT_EQ(child->Owner(), &owner);
    EXPECT_FALSE(owner.Version().empty());
  }
  EXPECT_EQ(released, 1);
}

// Blanks may lead but not trail, and a sign stands before the hex prefix, so "-$10" is -16. A
// prefix without digits fails, and one past INT64_MAX is refused instead of wrapping.
TEST(Conversion, StrToInt64Forms) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"42", true, 42},
      {"  -7", true, -7},
      {"+5", true, 5},
      {"$ff", true, 255},
      {"0x10", true, 16},
      {"0X1f", true, 31},
      {"x10", true, 16},
      {"X10", true, 16},
      {"-$10", true, -16},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"12a", false, 0},
      {"3600 ", false, 0},
      {"0x", false, 0},
      {"1.5", false, 0},
  };
  for (const auto& c : cases) {
    int64_t v = 0;
    EXPECT_EQ(TryStrToInt64(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  EXPECT_THROW(StrToInt64("nope"), EConvertError);
  // 2^32 fits 64 bits but not 32, so StrToInt has to check the range; plain truncation would give
  // 0.
  EXPECT_THROW(StrToInt("4294967296"), EConvertError);
}

TEST(DateTime, UnixAndHTTPDateForms) {
  EXPECT_DOUBLE_EQ(qorUnixToDateTime(0), 25569.0);
  EXPECT_EQ(qorDateTimeToUnix(qorUnixToDateTime(1700000000)), 1700000000);
  EXPECT_EQ(qorHTTPDate(qorUnixToDateTime(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(DateTime, ReplaceableClockDrivesNow) {
  const auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  qorSetClock([fixed] { return fixed; });
  EXPECT_EQ(qorUnixNow(), 1700000000);
  EXPECT_DOUBLE_EQ(qorNowUTC(), qorUnixToDateTime(1700000000));
  // The replaced clock outlasts the test, so it is taken out here; the next line shows time moving
  // on from the fixed second.
  qorSetClock(nullptr);
  EXPECT_GT(qorUnixNow(), 1700000000);
}

TEST(MemoryStream, WriteSeekRead) {
  TqorMemoryStream s;
  s.WriteString("hello world");
  s.SetPosition(6);
  // Overwrites "world" in place: five bytes from position 6 end at 11, so the size does not grow.
  s.WriteString("there");
  EXPECT_EQ(s.DataString(), "hello there");
  s.SetPosition(0);
  EXPECT_EQ(s.ReadAll(), "hello there");
  EXPECT_EQ(s.Size(), 11);
}

TEST(UUID, VersionFourUpperHex) {
  const std::string a = qorNewUUIDHex();
  ASSERT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Without hyphens the version digit is at 8 + 4 = 12 and the variant digit at 16, whose top bits
  // 10 allow only 8, 9, A or B.
  EXPECT_EQ(a[12], '4');
  EXPECT_NE(std::string("89AB").find(a[16]), std::string::npos);
  EXPECT_NE(a, qorNewUUIDHex());
}

// Both generators, over more than one batch of the pooled one: every value
// well-formed and none repeated.
TEST(UUID, EveryValueVersionFourAndNoneRepeated) {
  const std::pair<const char*, std::string (*)()> makers[] = {{"direct", &qorNewUUIDHex},
                                                              {"pooled", &qorNewIdentifierUUIDHex}};
  for (const auto& [name, make] : makers) {
    SCOPED_TRACE(name);
    std::set<std::string> seen;
    for (int i = 0; i < 700; ++i) {
      const std::string u = make();
      ASSERT_EQ(u.size(), 32u) << u;
      ASSERT_EQ(u.find_first_not_of("0123456789ABCDEF"), std::string::npos) << u;
      ASSERT_EQ(u[12], '4') << u;
      ASSERT_NE(std::string("89AB").find(u[16]), std::string::npos) << u;
      ASSERT_TRUE(seen.insert(u).second) << "repeated after " << i << ": " << u;
    }
  }
}

// A forked child does not go on with its parent's sequence of identifiers.
TEST(UUID, AForkedChildDrawsOtherIdentifiersThanItsParent) {
  qorNewIdentifierUUIDHex();  // the parent's generator is in use
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither goes on with the remaining tests nor flushes
  // output buffers copied from the parent.
  if (child == 0) {
    const std::string u = qorNewIdentifierUUIDHex();
    const ssize_t n = ::write(fds[1], u.data(), u.size());
    ::_exit(n == static_cast<ssize_t>(u.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  // Drawn after the fork, so a generator state merely copied into the child would give both sides
  // the same value.
  const std::string mine = qorNewIdentifierUUIDHex();
  char buf[64];
  std::string theirs;
  // Reading ends at end of file, which comes only because the parent has closed its own write end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) theirs.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(theirs.size(), 32u);
  EXPECT_NE(theirs, mine);
}

}  // namespace
