// The checks made before a job starts, on real files, folders, pipes and devices, and the
// byte-exact file names they rely on.
#include "JobChecks.h"
#include "NativePath.h"

#include "ByteNamedTempDir.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// QByteArray stops at the first zero byte; none of the names below holds one, so each is taken
// whole.
QByteArray Bytes(const char* text) { return QByteArray(text); }

// O_EXCL makes the call fail if the name exists already, so each file is new; nine bytes of a PDF
// header are enough for these checks.
void WriteFile(const QByteArray& path) {
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  // An ASSERT in this helper ends only the helper, not the test that calls it.
  ASSERT_GE(fd, 0) << path.constData();
  ASSERT_EQ(::write(fd, "%PDF-1.4\n", 9), 9);
  ::close(fd);
}

}  // namespace

// Each name, valid UTF-8 or not, is decoded to a QString and encoded back, and must come out as
// the same bytes.
TEST(NativePath, EveryByteOfANameSurvivesTheRoundTrip) {
  const QByteArray names[] = {
      Bytes("plain.pdf"),
      Bytes("Gr\xC3\xBC\xC3\x9F" "e.pdf"),       // valid UTF-8
      Bytes("latin1-\xE4\xF6\xFC.pdf"),           // ISO 8859-1 bytes: not UTF-8
      Bytes("cut-\xE2\x82.pdf"),                  // a UTF-8 sequence cut short
      Bytes("overlong-\xC0\xAF.pdf"),             // an overlong slash
      Bytes("surrogate-\xED\xA0\x80.pdf"),        // an encoded surrogate
      Bytes("emoji-\xF0\x9F\x93\x84.pdf"),        // beyond the BMP
      Bytes("\xFF\xFE\x80"),
  };
  for (const QByteArray& name : names) {
    // Printed in hex because the raw bytes may not print.
    EXPECT_EQ(EncodePath(DecodePath(name)), name) << name.toHex().constData();
  }
  // Valid UTF-8 reads as the text it is.
  EXPECT_EQ(DecodePath(Bytes("Gr\xC3\xBC\xC3\x9F" "e")), QStringLiteral(u"Grüße"));
}

TEST(JobChecks, SourceFilesThatCannotBeConvertedAreNamedWithTheReason) {
  TByteNamedTempDir dir;
  ASSERT_TRUE(dir.isValid());
  // The root in native bytes, so names can be built from raw bytes such as the lone 0xE4 below.
  const QByteArray root = EncodePath(dir.path());
  WriteFile(root + "/good.pdf");
  // Not valid UTF-8, yet accepted: this relies on DecodePath and EncodePath giving back the exact
  // bytes.
  WriteFile(root + "/latin1-\xE4.pdf");
  ASSERT_EQ(::mkfifo((root + "/pipe.pdf").constData(), 0600), 0);
  // A link to a device is refused while link.pdf, a link to a regular file, is accepted: links are
  // judged by what they point to.
  ASSERT_EQ(::symlink("/dev/zero", (root + "/zero.pdf").constData()), 0);
  ASSERT_EQ(::symlink("good.pdf", (root + "/link.pdf").constData()), 0);
  ASSERT_EQ(::mkdir((root + "/folder.pdf").constData(), 0700), 0);

  struct Case {
    QByteArray Name;
    const char* Expected;  // a part of the text; nullptr: accepted
  };
  const Case cases[] = {
      {"good.pdf", nullptr},
      {"latin1-\xE4.pdf", nullptr},
      {"link.pdf", nullptr},
      {"pipe.pdf", "is a pipe, not a file"},
      {"zero.pdf", "is a device, not a file"},
      {"folder.pdf", "is a folder"},
      {"missing.pdf", "No such file or directory"},
  };
  for (const Case& c : cases) {
    // Each name goes through DecodePath, as a name from a listing would.
    const QString problem = SourceFileProblem(DecodePath(root + '/' + c.Name));
    if (c.Expected == nullptr) {
      EXPECT_TRUE(problem.isEmpty()) << c.Name.constData() << ": " << problem.toStdString();
    } else {
      EXPECT_TRUE(problem.contains(QString::fromUtf8(c.Expected)))
          << c.Name.constData() << ": " << problem.toStdString();
    }
  }
  // An empty path is refused too.
  EXPECT_FALSE(SourceFileProblem(QString()).isEmpty());
  // A log that shows the path already can have the file named by its name alone.
  EXPECT_EQ(SourceFileProblem(DecodePath(root + "/pipe.pdf"), QStringLiteral("pipe.pdf")),
            QStringLiteral("pipe.pdf is a pipe, not a file; only files can be converted"));
}

TEST(JobChecks, DestinationsThatCannotBeWrittenAreRefusedBeforeAnyWork) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString root = dir.path();
  const QByteArray nativeRoot = EncodePath(root);
  ASSERT_EQ(::mkdir((nativeRoot + "/readonly").constData(), 0500), 0);
  ASSERT_EQ(::symlink("nowhere.pdf", (nativeRoot + "/dangling.pdf").constData()), 0);

  EXPECT_TRUE(DestinationProblem(root + QStringLiteral("/a_OCR.pdf")).isEmpty());
  // 255 one-byte characters pass, 256 do not: the limit counts bytes of the name.
  EXPECT_TRUE(DestinationProblem(root + QStringLiteral("/") + QString(255, u'x')).isEmpty());
  EXPECT_TRUE(DestinationProblem(root + QStringLiteral("/") + QString(256, u'x'))
                  .contains(QStringLiteral("longer than the 255 bytes")));
  // 128 two-byte characters: 256 bytes, though only 128 characters.
  EXPECT_FALSE(DestinationProblem(root + QStringLiteral("/") + QString(128, u'ä')).isEmpty());
  EXPECT_TRUE(DestinationProblem(root + QStringLiteral("/none/a.pdf"))
                  .contains(QStringLiteral("No such file or directory")));
  if (::geteuid() != 0) {  // root writes anywhere
    EXPECT_TRUE(DestinationProblem(root + QStringLiteral("/readonly/a.pdf"))
                    .contains(QStringLiteral("Permission denied")));
  }
  // A dangling link counts as taken, though no file is behind it.
  EXPECT_TRUE(PathTaken(root + QStringLiteral("/dangling.pdf")));
  EXPECT_FALSE(PathTaken(root + QStringLiteral("/a_OCR.pdf")));
}

// A request puts each value in double quotes (Source="..."), so a quote in a path would end the
// value and let the rest, here PID="x", read as a field of its own.
TEST(JobChecks, APathWithADoubleQuoteCannotTravelInARequest) {
  EXPECT_TRUE(RequestPathProblem(QStringLiteral("/scans/a b.pdf"), QStringLiteral("The file")).isEmpty());
  const QString problem = RequestPathProblem(
      QStringLiteral("/scans/a\" PID=\"x\" b.pdf"), QStringLiteral("The file"));
  // The problem begins with the label and the path as given.
  EXPECT_TRUE(problem.startsWith(QStringLiteral("The file /scans/a\" PID")));
  EXPECT_TRUE(problem.contains(QStringLiteral("double quote")));
}
