// The whole road with nothing stood in: the converter's window renders a dropped PDF into
// the intermediate TIFF and starts the real recogniser program, which recognises it with the
// real engine, writes <name>_OCR.pdf beside the PDF, deletes the TIFF and ends by itself.
#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <algorithm>
#include <vector>

#include "DropFileTarget.h"
#include "DropHelper.h"
#include "LanguageData.h"
#include "Main.h"
#include "NativePath.h"
#include "ReadBack.h"
#include "RunProgram.h"
#include "TextDistance.h"

namespace {

constexpr int kRoadTimeoutMs = 300000;  // Debug build with sanitizers: generous
const QString kFendra = QStringLiteral(ZELVAN_PRODUCT_DIR "/fendra");

// Words of a text joined by single blanks, so layout differences do not count.
QString Words(const QString& text) { return text.simplified(); }

int EditDistance(const QString& a, const QString& b) {
  return static_cast<int>(zelvan::test::EditDistance(a.toStdU32String(), b.toStdU32String()));
}

// Processes of the recogniser program started with our private temporary folder.
int RunningRecognisers(const QString& tempFolder) {
  int count = 0;
  const QByteArray marker = "TMPDIR=" + QFile::encodeName(tempFolder) + '\0';
  for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
    bool isPid = false;
    entry.toInt(&isPid);
    if (!isPid) continue;
    const QString proc = QStringLiteral("/proc/") + entry;
    if (QFileInfo(proc + QStringLiteral("/exe")).symLinkTarget() != kFendra) continue;
    QFile environ(proc + QStringLiteral("/environ"));
    if (environ.open(QIODevice::ReadOnly) && environ.readAll().contains(marker)) ++count;
  }
  return count;
}

}  // namespace

class WholeRoadTest : public QObject {
  Q_OBJECT

 private slots:
  void initTestCase();
  void droppedPdfBecomesSearchable();

 private:
  QTemporaryDir FScratch;
  QString FTempFolder;
};

void WholeRoadTest::initTestCase() {
  if (const std::string missing = zelvan::test::MissingLanguageData(); !missing.empty())
    QSKIP(missing.c_str());
  if (QStandardPaths::findExecutable(QStringLiteral("pdftotext")).isEmpty())
    QSKIP("pdftotext (poppler-utils) is not installed");
  QVERIFY(FScratch.isValid());
  // The cache folder, its TIFF and the recogniser's socket are the test's own.
  FTempFolder = FScratch.filePath(QStringLiteral("tmp"));
  QVERIFY(QDir().mkpath(FTempFolder));
  qputenv("TMPDIR", QFile::encodeName(FTempFolder));
  qputenv("XDG_CACHE_HOME", QFile::encodeName(FTempFolder));
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zelvan-test-bus");
  QApplication::setQuitOnLastWindowClosed(false);
}

void WholeRoadTest::droppedPdfBecomesSearchable() {
  const QString folder = FScratch.filePath(QStringLiteral("My Documents"));
  QVERIFY(QDir().mkpath(folder));
  const QString source = folder + QStringLiteral("/text en.pdf");
  const QString output = folder + QStringLiteral("/text en_OCR.pdf");
  QVERIFY(QFile::copy(QStringLiteral(ZELVAN_FIXTURE_DIR "/text_en.pdf"), source));
  QFile expectedFile(QStringLiteral(ZELVAN_FIXTURE_DIR "/text_en.txt"));
  QVERIFY(expectedFile.open(QIODevice::ReadOnly));
  const QStringList expectedLines =
      QString::fromUtf8(expectedFile.readAll()).split(u'\n', Qt::SkipEmptyParts);

  TMainFm converter;
  converter.SetRecogniserPath(kFendra);
  converter.show();
  QVERIFY(QTest::qWaitForWindowExposed(&converter));
  QVERIFY(DropUrls(&converter, CentreInWindow(converter.Panel2), {QUrl::fromLocalFile(source)})
              .Dropped);

  // The converter hands over and is idle again; the recogniser does the rest on its own.
  QTRY_VERIFY_WITH_TIMEOUT(converter.OmniEventMonitor->MonitoredCount() == 0, kRoadTimeoutMs);
  QVERIFY(converter.GoButton->isVisible());
  QVERIFY(converter.DropFileTarget->Enabled());
  QVERIFY(!converter.cxListBox->isVisible());

  QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(output), kRoadTimeoutMs);
  QTRY_COMPARE_WITH_TIMEOUT(RunningRecognisers(FTempFolder), 0, kRoadTimeoutMs);

  // The TIFF went once the PDF was saved; the recogniser's socket went with it.
  QDirIterator tiffs(FTempFolder, {QStringLiteral("*.tif")}, QDir::Files,
                     QDirIterator::Subdirectories);
  QVERIFY2(!tiffs.hasNext(), qPrintable(tiffs.hasNext() ? tiffs.next() : QString()));
  QVERIFY(QDir(FTempFolder).entryList({QStringLiteral("fendra-*")}, QDir::System).isEmpty());
  QVERIFY(QFile::exists(source));

  QCOMPARE(zelvan::test::RunProgram({"qpdf", "--check", EncodePath(output).toStdString()}), 0);

  // Every line of the document's text is found in the PDF's text layer, nearly exactly (the
  // converter's stamp on page 1 adds lines of its own).
  const QStringList outputLines =
      zelvan::test::PdfText(output, {.Layout = true}).split(u'\n', Qt::SkipEmptyParts);
  QVERIFY(!outputLines.isEmpty());
  int errors = 0;
  int characters = 0;
  for (const QString& expected : expectedLines) {
    int best = static_cast<int>(expected.size());
    for (const QString& line : outputLines)
      best = std::min(best, EditDistance(Words(expected), Words(line)));
    errors += best;
    characters += static_cast<int>(Words(expected).size());
  }
  QVERIFY2(errors * 50 <= characters,  // at most 2 % of the characters
           qPrintable(QStringLiteral("%1 of %2 characters wrong in:\n%3")
                          .arg(errors)
                          .arg(characters)
                          .arg(outputLines.join(u'\n'))));
}

QTEST_MAIN(WholeRoadTest)
#include "WholeRoadTest.moc"
