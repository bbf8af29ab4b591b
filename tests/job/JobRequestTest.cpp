#include "JobRequest.h"

#include <gtest/gtest.h>

#include "BuildConfig.h"

namespace {

QString U(const char* text) { return QString::fromUtf8(text); }

// The arguments a recogniser reads: everything after the program path.
QStringList RequestEntries(const QString& commandLine) {
  QStringList arguments = SplitArguments(commandLine);
  if (!arguments.isEmpty()) arguments.removeFirst();
  return arguments;
}

}  // namespace

TEST(PeerToken, IsTwentyFourCharactersWithBlanksAndNoQuote) {
  const QString token = PeerToken();
  EXPECT_EQ(token.size(), 24);
  EXPECT_TRUE(token.contains(u' '));
  EXPECT_FALSE(token.contains(u'"'));
  EXPECT_FALSE(token.contains(u'\n'));
  EXPECT_FALSE(token.contains(u'\r'));
}

TEST(FormatJobRequest, WritesTheCommandLineForm) {
  EXPECT_EQ(FormatJobRequest({U("/tmp/ZELVANCache/A.tif"), U("/home/u/My Scans/Brief_OCR.pdf"),
                              U("Kestrum Zelvan Peer 2026"), 4711}),
            U("Source=\"/tmp/ZELVANCache/A.tif\" Dest=\"/home/u/My Scans/Brief_OCR.pdf\" "
              "PID=\"Kestrum Zelvan Peer 2026\" I=4711"));
}

TEST(JobRequest, RoundTripsThroughTheCommandLine) {
  const QString source = U("/tmp/ZELVANCache/0A1B-C.tif");
  const QString dest = U("/home/u/a=b folder/Brief 1_OCR.pdf");
  // The program path is unquoted and has blanks: its fragments become leading arguments.
  const QString commandLine =
      U("/opt/My Apps/fendra ") + FormatJobRequest({source, dest, PeerToken(), 99});
  const QStringList entries = RequestEntries(commandLine);
  EXPECT_EQ(LookupValue(entries, U("Source")), source);
  EXPECT_EQ(LookupValue(entries, U("Dest")), dest);
  EXPECT_TRUE(IsPeerToken(LookupValue(entries, U("PID"))));
  EXPECT_EQ(LookupValue(entries, U("I")), U("99"));

  const TJobRequest request = ParseJobRequest(entries);
  EXPECT_EQ(request.Source, source);
  EXPECT_EQ(request.Destination, dest);
  EXPECT_TRUE(IsPeerToken(request.PeerToken));
  EXPECT_EQ(request.ProcessId, 99u);
}

// The line form names the same fields; names in any case, the first of a name wins, and an
// I that is no number reads 0.
TEST(JobRequest, ParsesTheLineForm) {
  const TJobRequest request = ParseJobRequest(
      SplitLines(U("dest=/b c.pdf\r\nSOURCE=/a.tif\nSource=/other.tif\nPID=x\nI=12a")));
  EXPECT_EQ(request.Source, U("/a.tif"));
  EXPECT_EQ(request.Destination, U("/b c.pdf"));
  EXPECT_EQ(request.PeerToken, U("x"));
  EXPECT_EQ(request.ProcessId, 0u);
  EXPECT_EQ(ParseJobRequest({}).Source, U(""));
}

struct SplitCase {
  const char* commandLine;
  std::vector<const char*> arguments;
};
class SplitArgumentsTest : public testing::TestWithParam<SplitCase> {};
TEST_P(SplitArgumentsTest, FollowsTheQuotingRule) {
  QStringList expected;
  for (const char* argument : GetParam().arguments) expected << U(argument);
  EXPECT_EQ(SplitArguments(U(GetParam().commandLine)), expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, SplitArgumentsTest,
    testing::Values(
        SplitCase{"", {}}, SplitCase{"   \t ", {}}, SplitCase{"prog", {"prog"}},
        SplitCase{"prog  a\tb\nc", {"prog", "a", "b", "c"}},
        SplitCase{"prog Source=\"C:/My Scans/x.tif\"", {"prog", "Source=C:/My Scans/x.tif"}},
        // quoted and unquoted runs join; quotes never belong to the argument
        SplitCase{"prog a\"b c\"d", {"prog", "ab cd"}},
        // backslashes are ordinary and cannot escape a quote
        SplitCase{"prog a\\\"b c\"", {"prog", "a\\b c"}},
        // an unclosed quote runs to the end of the text
        SplitCase{"prog \"open to the end", {"prog", "open to the end"}},
        // empty quote pairs before an argument are skipped
        SplitCase{"prog \"\" \"\"x", {"prog", "x"}},
        // an argument that comes out empty ends the list
        SplitCase{"prog a \" b", {"prog", "a", " b"}}, SplitCase{"prog a \"", {"prog", "a"}},
        SplitCase{"prog a \"\"\"\" b", {"prog", "a", "b"}}));

struct LinesCase {
  const char16_t* text;
  std::vector<const char*> lines;
};
class SplitLinesTest : public testing::TestWithParam<LinesCase> {};
TEST_P(SplitLinesTest, BreaksAtCrLfAndCrLfAndStopsAtZero) {
  QStringList expected;
  for (const char* line : GetParam().lines) expected << U(line);
  EXPECT_EQ(SplitLines(QString::fromUtf16(GetParam().text)), expected);
}
INSTANTIATE_TEST_SUITE_P(
    Table, SplitLinesTest,
    testing::Values(LinesCase{u"", {}}, LinesCase{u"a", {"a"}}, LinesCase{u"a\r\nb", {"a", "b"}},
                    LinesCase{u"a\rb\nc", {"a", "b", "c"}}, LinesCase{u"a\n\nb", {"a", "", "b"}},
                    LinesCase{u"a\n\r\nb", {"a", "", "b"}}, LinesCase{u"a\r\n", {"a"}},
                    LinesCase{u" Source = x \n", {" Source = x "}},
                    LinesCase{u"a\nb\0c\nd", {"a", "b"}}));

TEST(LookupValue, FirstMatchingNameInAnyCase) {
  const QStringList entries{U("noequals"), U("dest=/a/b=c.pdf"), U("SOURCE=/x.tif"), U("Dest=/second.pdf"), U("PID=")};
  EXPECT_EQ(LookupValue(entries, U("Dest")), U("/a/b=c.pdf"));  // "=" in a value is kept
  EXPECT_EQ(LookupValue(entries, U("source")), U("/x.tif"));
  EXPECT_EQ(LookupValue(entries, U("PID")), U(""));
  EXPECT_EQ(LookupValue(entries, U("noequals")), U(""));
  EXPECT_EQ(LookupValue(entries, U("I")), U(""));
  EXPECT_EQ(LookupValue({}, U("Source")), U(""));
}

TEST(LineForm, QuotedValuesKeepTheirQuotesAndOneLineFormIsOneEntry) {
  const QStringList quoted = SplitLines(U("Source=\"/a b.tif\"\r\nDest=/c.pdf\r\nPID=whatever"));
  EXPECT_EQ(LookupValue(quoted, U("Source")), U("\"/a b.tif\""));
  EXPECT_EQ(LookupValue(quoted, U("Dest")), U("/c.pdf"));

  const QStringList oneLine = SplitLines(U("Source=\"/a.tif\" Dest=\"/b.pdf\""));
  EXPECT_EQ(LookupValue(oneLine, U("Source")), U("\"/a.tif\" Dest=\"/b.pdf\""));
  EXPECT_EQ(LookupValue(oneLine, U("Dest")), U(""));
}

TEST(IsPeerToken, AcceptsOnlyTheExactToken) {
  const QString token = PeerToken();
  EXPECT_TRUE(IsPeerToken(token));
  EXPECT_TRUE(IsPeerToken(QString::fromUtf16(ZELVAN_PEER_TOKEN)));
  EXPECT_FALSE(IsPeerToken(token.toLower()));
  EXPECT_FALSE(IsPeerToken(token + u' '));
  EXPECT_FALSE(IsPeerToken(token.left(23)));
  EXPECT_FALSE(IsPeerToken(QString()));

  // An unquoted token falls apart at its blanks: PID keeps only its first word.
  const QString unquoted = U("prog Source=\"/a.tif\" Dest=\"/b.pdf\" PID=") + token + U(" I=1");
  EXPECT_FALSE(IsPeerToken(LookupValue(RequestEntries(unquoted), U("PID"))));
}
