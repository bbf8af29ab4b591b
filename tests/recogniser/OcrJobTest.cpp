// The OCR job against a stand-in engine library (FakeNsocr.c) installed as
// <app>/bin/NSOCR.so in a temporary folder: message sequences, failure texts, polling,
// cancel, and that the PDF appears complete or not at all while the TIFF is kept on failure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "BuildConfig.h"
#include "ByteNamedTempDir.h"
#include "NativePath.h"
#include "OcrJob.h"
#include "RecordingTask.h"

namespace {

// The status answer a script repeats to keep the job polling: "status %1 %1 0" gives two such
// answers and then 0, so the run ends at the third status query.
const QString kRunning = QStringLiteral("0x7000001B");

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Truncate replaces any earlier content, so rewriting the TIFF or a script leaves none of the
// previous bytes behind.
void WriteAll(const QString& path, const QByteArray& data) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
  file.write(data);
}

std::string S(const QString& text) { return text.toStdString(); }

class OcrJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    App = FDir.path() + QStringLiteral("/app");
    Out = FDir.path() + QStringLiteral("/out");
    // The TIFF sits in its own folder, so a test can tell whether it survived without it showing
    // up in OutFiles().
    Tiff = FDir.path() + QStringLiteral("/cache/0F1E2D3C.tif");
    Dest = Out + QStringLiteral("/Letter_OCR.pdf");
    for (const QString& folder : {App + QStringLiteral("/bin"), Out, QFileInfo(Tiff).path()})
      ASSERT_TRUE(QDir().mkpath(folder));
    InstallEngine(FAKE_NSOCR);
    // The explicit length 16 keeps the embedded zero byte; a plain C string would stop the data
    // after "II*".
    WriteAll(Tiff, QByteArray("II*\0 page images", 16));
    Task.SetParameter(QStringLiteral("Source"), Tiff)
        .SetParameter(QStringLiteral("Destination"), Dest);
  }

  // Removes the old copy first because QFile::copy does not overwrite an existing file; tests use
  // this to swap in the builds with reasons or without the init export.
  void InstallEngine(const char* built) {
    QFile::remove(App + QStringLiteral("/bin/NSOCR.so"));
    ASSERT_TRUE(QFile::copy(QString::fromUtf8(built), App + QStringLiteral("/bin/NSOCR.so")));
  }

  void Script(const QString& text) {
    WriteAll(App + QStringLiteral("/bin/NSOCR.script"), text.toUtf8());
  }

  // The job loads its engine from App/bin/NSOCR.so, as the library-path test below shows.
  void Run() { Tiff2PDFOCRTaskBody(Task, App); }

  // The engine calls recorded by the stand-in, in order ("loaded" when it was loaded).
  QStringList Calls() const {
    // SkipEmptyParts drops the empty piece after the log's final newline, so the list holds only
    // real call lines.
    return QString::fromUtf8(ReadAll(App + QStringLiteral("/bin/NSOCR.calls")))
        .split(u'\n', Qt::SkipEmptyParts);
  }

  // Everything in the destination's folder, hidden files and folders included.
  QStringList OutFiles() const {
    // Hidden and system entries are included so that a leftover temporary file, for example one
    // whose name starts with a dot, would make the folder non-empty.
    return QDir(Out).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                               QDir::NoDotAndDotDot);
  }

  std::vector<std::string> Failed(const QString& text) const {
    // Messages are recorded as "id:data"; the failure text goes out as id 1, between the opening
    // 3:True and 0:destination and the closing 3:False.
    return {"3:True", "0:" + S(Dest), "1:" + S(text), "3:False"};
  }
  // A save fails after a run that was done: its last progress (100) has been shown.
  std::vector<std::string> FailedInTheSave(const QString& text) const {
    return {"3:True", "0:" + S(Dest), "2:100", "1:" + S(text), "3:False"};
  }
  // For a table of scripts: the stand-in fails the save when its script says "save <code>".
  std::vector<std::string> FailedAsScripted(const char* script, const char* text) const {
    const QString failure = QString::fromUtf8(text);
    // A scripted save failure happens after a finished run, so only then does a 2:100 come before
    // the failure text.
    return QByteArray(script).startsWith("save ") ? FailedInTheSave(failure) : Failed(failure);
  }
  // The stand-in answers 100 to a progress query unless told otherwise: the job sends it
  // once the run has ended, before the save.
  std::vector<std::string> Succeeded() const {
    return {"3:True", "0:" + S(Dest), "2:100", "3:False"};
  }

  // A failed or cancelled job leaves no PDF and no temporary file, and keeps the TIFF.
  void ExpectNothingWrittenAndTiffKept() const {
    EXPECT_TRUE(OutFiles().isEmpty()) << S(OutFiles().join(u' '));
    EXPECT_TRUE(QFileInfo::exists(Tiff));
  }

  TByteNamedTempDir FDir;
  QString App, Out, Tiff, Dest;
  // Records each message the job sends; MessageTexts() renders them as "id:data" strings for
  // comparison.
  TRecordingTask Task{kTiff2PDFOCRTaskName};
};

// ---- success ----------------------------------------------------------------------

TEST_F(OcrJobTest, SuccessDrivesTheEngineInOrderSavesAtTheDestinationAndDeletesTheTiff) {
  // There are three polling cycles and the progress answers are 50, 100 and then 100 repeated, but
  // only changes are sent, so the messages are 2:50 and 2:100.
  Script(QStringLiteral("status %1 %1 0\nprogress 50 100\n").arg(kRunning));
  Run();

  EXPECT_EQ(Task.MessageTexts(),
            (std::vector<std::string>{"3:True", "0:" + S(Dest), "2:50", "2:100", "3:False"}));
  EXPECT_EQ(ReadAll(Dest), QByteArray("%PDF-1.4\n% fake searchable PDF\n%%EOF\n"));
  EXPECT_EQ(OutFiles(), QStringList{QStringLiteral("Letter_OCR.pdf")});
  EXPECT_FALSE(QFileInfo::exists(Tiff));

  const QStringList calls = Calls();
  const QStringList expected = {
      QStringLiteral("loaded"),
      QStringLiteral("Engine_InitializeAdvanced"),
      QStringLiteral("Svr_Create 11 1"),
      QStringLiteral("Svr_NewDocument 21"),
      QStringLiteral("Cfg_SetOption 11 0 Saver/PDF/ImageLayer 1"),
      QStringLiteral("Svr_SetDocumentInfo 21 3 Kestrums ZELVAN"),
      QStringLiteral("Svr_SetDocumentInfo 21 1 Kestrum Software"),
      QStringLiteral("Svr_SetDocumentInfo 21 4 ") + DocumentInfoText(4),
      QStringLiteral("Img_LoadFile 13 ") + Tiff,
      QStringLiteral("Ocr_ProcessPages 13 21 0 -1 0 257"),
      QStringLiteral("Ocr_ProcessPages 13 0 0 0 0 2"),
      QStringLiteral("Ocr_ProcessPages 13 0 0 0 0 3"),
      QStringLiteral("Ocr_ProcessPages 13 0 0 0 0 2"),
      QStringLiteral("Ocr_ProcessPages 13 0 0 0 0 3"),
      QStringLiteral("Ocr_ProcessPages 13 0 0 0 0 2"),
      QStringLiteral("Ocr_ProcessPages 13 0 0 0 0 3"),
      QStringLiteral("Svr_SaveToFile 21 ") + Dest,
      QStringLiteral("Svr_Destroy 21"),
      QStringLiteral("Engine_Uninitialize"),
  };
  EXPECT_EQ(calls, expected) << S(calls.join(u'\n'));
}

TEST_F(OcrJobTest, DocumentInformationEndsWithTheMakersAddress) {
  // Checks the text the job sets as document info 4, and that it carries the product name.
  EXPECT_TRUE(DocumentInfoText(4).endsWith(QString::fromUtf16(ZELVAN_MAKER_URL)));
  EXPECT_TRUE(DocumentInfoText(4).contains(QStringLiteral("Kestrums ZELVAN")));
}

TEST_F(OcrJobTest, ThePdfGetsTheUsualPermissionsNotOwnerOnlyOnes) {
  // With umask 022, a file created with the usual mode 0666 ends at 0644, so a tighter mode chosen
  // by the job would fail this test. The old mask is restored right after Run so other tests are
  // unaffected.
  const mode_t mask = ::umask(022);
  Run();
  ::umask(mask);
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(Dest).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(OcrJobTest, KeepSourceKeepsTheTiffAfterSuccess) {
  Task.SetParameter(QStringLiteral("KeepSource"), QStringLiteral("1"));
  Run();
  EXPECT_EQ(Task.MessageTexts(), Succeeded());
  EXPECT_TRUE(QFileInfo::exists(Dest));
  EXPECT_TRUE(QFileInfo::exists(Tiff));
}

TEST_F(OcrJobTest, TheEngineIsLoadedOnceAndServesLaterJobs) {
  Run();
  const QString second = Out + QStringLiteral("/Second_OCR.pdf");
  WriteAll(Tiff, "II*");
  TRecordingTask again{kTiff2PDFOCRTaskName};
  again.SetParameter(QStringLiteral("Source"), Tiff)
      .SetParameter(QStringLiteral("Destination"), second);
  // The second job gets App with a trailing slash yet still uses the library that is already
  // loaded.
  Tiff2PDFOCRTaskBody(again, App + u'/');  // a trailing separator names the same folder
  EXPECT_EQ(again.MessageTexts(),
            (std::vector<std::string>{"3:True", "0:" + S(second), "2:100", "3:False"}));
  EXPECT_TRUE(QFileInfo::exists(Dest));
  EXPECT_TRUE(QFileInfo::exists(second));
  EXPECT_EQ(Calls().count(QStringLiteral("loaded")), 1);
  EXPECT_EQ(Calls().count(QStringLiteral("Engine_InitializeAdvanced")), 2);
}

TEST(OcrJobLibraryPath, IsTheBinFolderBelowTheProgramsFolder) {
  EXPECT_EQ(NsocrLibraryPath(QStringLiteral("/opt/zelvan")),
            QStringLiteral("/opt/zelvan/bin/NSOCR.so"));
  EXPECT_EQ(NsocrLibraryPath(QStringLiteral("/opt/zelvan/")),
            QStringLiteral("/opt/zelvan/bin/NSOCR.so"));
  // An empty program folder still yields an absolute path, rooted at "/".
  EXPECT_EQ(NsocrLibraryPath(QString()), QStringLiteral("/bin/NSOCR.so"));  // a program in the root
}

// ---- progress -----------------------------------------------------------------------

struct TProgressCase {
  const char* name;
  QString answers;
  std::vector<std::string> sent;
};

class OcrJobProgressTest : public OcrJobTest,
                           public ::testing::WithParamInterface<TProgressCase> {};

// The script gives one running status per progress answer and then 0. Example: "0 0 33 33 66 100"
// gives six cycles whose progress reads 0, 0, 33, 33, 66, 100. A first answer of 0 is no change,
// and repeats are dropped, so only 33, 66 and 100 are sent.
TEST_P(OcrJobProgressTest, SendsEachChangeOfTheEnginesProgressOnly) {
  const qsizetype cycles = GetParam().answers.split(u' ').size();
  Script(QStringLiteral("status %1 0\nprogress %2\n")
             .arg(QStringList(cycles, kRunning).join(u' '), GetParam().answers));
  Run();
  std::vector<std::string> expected = {"3:True", "0:" + S(Dest)};
  for (const std::string& progress : GetParam().sent) expected.push_back("2:" + progress);
  expected.push_back("3:False");
  EXPECT_EQ(Task.MessageTexts(), expected);
  EXPECT_TRUE(QFileInfo::exists(Dest));
}

// Progress answers of 0x70000000 and above are withheld as failure codes, and the boundary itself
// counts as one. A drop from 60 to 20 is still a change, so it is sent.
INSTANTIATE_TEST_SUITE_P(
    Answers, OcrJobProgressTest,
    ::testing::Values(
        TProgressCase{"RepeatsAreNotSent", QStringLiteral("0 0 33 33 66 100"), {"33", "66", "100"}},
        TProgressCase{"FailureCodesAreNotSent",
                      QStringLiteral("0x70000005 50 0x7FFFFFFF 100"),
                      {"50", "100"}},
        TProgressCase{
            "ExactlyTheFirstFailureCodeIsNotSent", QStringLiteral("0x70000000 40"), {"40"}},
        TProgressCase{"AFallBackIsSent", QStringLiteral("60 20 20"), {"60", "20"}},
        TProgressCase{"NoneWhenTheEngineIsDoneAtOnce", QStringLiteral("0"), {}}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The run may end between two polls: its last progress is still shown, and while the PDF
// is written rather than after it.
TEST_F(OcrJobTest, TheLastProgressOfTheRunIsSentBeforeTheSave) {
  Script(QStringLiteral("status %1 0\nprogress 40 100\n").arg(kRunning));
  bool savedBeforeTheLast = false;
  // Setting OnMessage replaces the default recording, so the handler pushes each message itself.
  // At the 100 it checks whether the save has been called yet; the test expects it has not.
  Task.OnMessage = [this, &savedBeforeTheLast](uint16_t msgID, const TOmniValue& value) {
    Task.Messages.push_back({msgID, value});
    if (msgID == rmProgress && value.AsInteger() == 100)
      savedBeforeTheLast = !Calls().filter(QStringLiteral("Svr_SaveToFile")).isEmpty();
  };
  Run();
  EXPECT_EQ(Task.MessageTexts(),
            (std::vector<std::string>{"3:True", "0:" + S(Dest), "2:40", "2:100", "3:False"}));
  EXPECT_FALSE(savedBeforeTheLast);
  EXPECT_TRUE(QFileInfo::exists(Dest));
}

// ---- engine results -------------------------------------------------------------------

struct TFailureCase {
  const char* name;
  const char* script;
  const char* text;
  bool writerDestroyed;
};

class OcrJobFailureTest : public OcrJobTest, public ::testing::WithParamInterface<TFailureCase> {};

// writerDestroyed is false only where the failure comes before Svr_Create succeeds, so there is no
// writer to destroy. Engine_Uninitialize is always the last call.
TEST_P(OcrJobFailureTest, EndsTheJobWithItsTextAndWritesNothing) {
  Script(QString::fromUtf8(GetParam().script));
  Run();
  EXPECT_EQ(Task.MessageTexts(), FailedAsScripted(GetParam().script, GetParam().text));
  ExpectNothingWrittenAndTiffKept();
  const QStringList calls = Calls();
  EXPECT_EQ(calls.contains(QStringLiteral("Svr_Destroy 21")), GetParam().writerDestroyed);
  EXPECT_EQ(calls.last(), QStringLiteral("Engine_Uninitialize"));
}

// Texts carry the code in decimal; for example, 0x7000000A is 1879048202. A final status that
// reads as cancelled, with no user request, is an ordinary OCR error.
INSTANTIATE_TEST_SUITE_P(
    Codes, OcrJobFailureTest,
    ::testing::Values(
        TFailureCase{"EngineStart", "init 0x7000000A", "OCR Load Errorcode:1879048202", false},
        TFailureCase{"WriterCreation", "svr_create 0x70000001",
                     "OCR Server create error:1879048193", false},
        TFailureCase{"ImageLoad", "img_load 0x70000103", "Image load error:1879048451", true},
        TFailureCase{"RecognitionStart", "process 0x7FFFFFFF", "OCR error:2147483647", true},
        // A failed run saves nothing: not a PDF of pages without text, nor one without pages.
        TFailureCase{"PagesNotRead", "status 0x7000000C", "OCR error:1879048204", true},
        TFailureCase{"LanguageDataMissing", "status 0x70000006", "OCR error:1879048198", true},
        TFailureCase{"AnyFailedFinalStatus", "status 0x70000099", "OCR error:1879048345", true},
        TFailureCase{"CancelledByNoOneHere", "status 0x7000000B", "OCR error:1879048203", true},
        TFailureCase{"Save", "save 0x70000020", "PDF save error:1879048224", true}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

struct TSuccessCodeCase {
  const char* name;
  const char* script;
};

class OcrJobSuccessCodeTest : public OcrJobTest,
                              public ::testing::WithParamInterface<TSuccessCodeCase> {};

// Codes at the boundary or below it, negative ones included, count as success at every step,
// unlike a progress answer of the boundary value.
TEST_P(OcrJobSuccessCodeTest, IsNoFailure) {
  Script(QString::fromUtf8(GetParam().script));
  Run();
  EXPECT_EQ(Task.MessageTexts(), Succeeded());
  EXPECT_TRUE(QFileInfo::exists(Dest));
  EXPECT_FALSE(QFileInfo::exists(Tiff));
}

INSTANTIATE_TEST_SUITE_P(
    Codes, OcrJobSuccessCodeTest,
    ::testing::Values(TSuccessCodeCase{"EngineStartAtTheBoundary", "init 0x70000000"},
                      TSuccessCodeCase{"WriterCreationAtTheBoundary", "svr_create 0x70000000"},
                      TSuccessCodeCase{"ImageLoadAtTheBoundary", "img_load 0x70000000"},
                      TSuccessCodeCase{"RecognitionStartAtTheBoundary", "process 0x70000000"},
                      TSuccessCodeCase{"SaveAtTheBoundary", "save 0x70000000"},
                      TSuccessCodeCase{"NegativeResult", "init -5\nprocess -1"},
                      TSuccessCodeCase{"FinalStatusAtTheBoundary", "status 0x70000000"},
                      TSuccessCodeCase{"NegativeFinalStatus", "status -1"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// ---- the engine's reasons -----------------------------------------------------------------

struct TReasonCase {
  const char* name;
  const char* script;
  const char* text;
};

class OcrJobReasonTest : public OcrJobTest, public ::testing::WithParamInterface<TReasonCase> {};

// An engine that tells why it failed: the text keeps its fixed words and the code, and adds
// the reason in parentheses.
TEST_P(OcrJobReasonTest, FollowsTheCodeInParentheses) {
  // Only this build exports Engine_GetLastErrorText, the source of the text in parentheses.
  InstallEngine(FAKE_NSOCR_WITH_REASONS);
  Script(QString::fromUtf8(GetParam().script));
  Run();
  EXPECT_EQ(Task.MessageTexts(), FailedAsScripted(GetParam().script, GetParam().text));
  ExpectNothingWrittenAndTiffKept();
}

// The refusal to replace a file gets the job's own fixed text with no reason appended. When the
// script has no reason line, the reason is empty and the parentheses are left out.
INSTANTIATE_TEST_SUITE_P(
    Codes, OcrJobReasonTest,
    ::testing::Values(
        TReasonCase{"EngineStart",
                    "init 0x70000006\nreason the language data for 'xyz' is missing: install "
                    "tesseract-ocr-xyz",
                    "OCR Load Errorcode:1879048198 (the language data for 'xyz' is missing: "
                    "install tesseract-ocr-xyz)"},
        TReasonCase{"WriterCreation", "svr_create 0x70000010\nreason out of memory",
                    "OCR Server create error:1879048208 (out of memory)"},
        TReasonCase{"ImageLoad",
                    "img_load 0x70000007\nreason /x/y.tif: No such file or directory",
                    "Image load error:1879048199 (/x/y.tif: No such file or directory)"},
        TReasonCase{"RecognitionStart", "process 0x7000000A\nreason a recognition run is going",
                    "OCR error:1879048202 (a recognition run is going)"},
        TReasonCase{"PagesNotRead",
                    "status 0x7000000C\nreason page 2 could not be read: cannot be decoded",
                    "OCR error:1879048204 (page 2 could not be read: cannot be decoded)"},
        TReasonCase{"Save", "save 0x7000000F\nreason No space left on device",
                    "PDF save error:1879048207 (No space left on device)"},
        // The engine's refusal to replace a file is the job's own fixed text.
        TReasonCase{"SaveOntoAFile", "save 0x7000000E\nreason File exists",
                    "Die Datei existiert bereits"},
        // No reason told: the text is as without one.
        TReasonCase{"EmptyReason", "img_load 0x70000008", "Image load error:1879048200"}),
    [](const auto& testCase) { return std::string(testCase.param.name); });

// The failure comes from the bindings, not the engine, so no reason is appended even though the
// script supplies one.
TEST_F(OcrJobTest, TheBindingsOwnAnswerForAMissingExportCarriesNoEngineReason) {
  InstallEngine(FAKE_NSOCR_WITHOUT_INIT);
  Script(QStringLiteral("reason stale text of another call"));
  Run();
  EXPECT_EQ(Task.MessageTexts(), Failed(QStringLiteral("OCR Load Errorcode:1879113730")));
}

// ---- cancel, missing library ------------------------------------------------------------

TEST_F(OcrJobTest, CancelDuringRecognitionStopsTheEngineAndWritesNothing) {
  // Status always reads running, so only the job's cancel ends the run. After the cancel query,
  // which uses flags 4, the only calls are Svr_Destroy and Engine_Uninitialize: no further polls
  // and no save.
  Script(QStringLiteral("status %1\nprogress 10 20 30\n").arg(kRunning));  // runs until stopped
  Task.TerminateFromQuery = 3;  // step 5 and the first cycle pass, the second cycle sees it
  Run();
  EXPECT_EQ(Task.MessageTexts(), (std::vector<std::string>{"3:True", "0:" + S(Dest), "2:10",
                                                           "1:Anwender Abbruch", "3:False"}));
  ExpectNothingWrittenAndTiffKept();
  const QStringList calls = Calls();
  const qsizetype cancel = calls.indexOf(QStringLiteral("Ocr_ProcessPages 13 0 0 0 0 4"));
  ASSERT_GE(cancel, 0) << S(calls.join(u'\n'));
  EXPECT_EQ(calls.mid(cancel + 1),
            (QStringList{QStringLiteral("Svr_Destroy 21"), QStringLiteral("Engine_Uninitialize")}));
}

TEST_F(OcrJobTest, ARunTheEngineEndedAsCancelledAfterTheUsersRequestIsTheUsersAbort) {
  // The first status query already reports the run as cancelled. The user's request is seen only
  // afterwards, so the text is the user's abort and no cancel query is sent for a run that has
  // already ended.
  Script(QStringLiteral("status 0x7000000B"));
  Task.TerminateFromQuery = 2;  // step 5 passes; asked when the run has ended as cancelled
  Run();
  EXPECT_EQ(Task.MessageTexts(), Failed(QStringLiteral("Anwender Abbruch")));
  ExpectNothingWrittenAndTiffKept();
  EXPECT_FALSE(Calls().contains(QStringLiteral("Ocr_ProcessPages 13 0 0 0 0 4")));
}

TEST_F(OcrJobTest, CancelBeforeTheStartTouchesNoEngineObject) {
  // A request at the first query stops the job after the library is loaded but before
  // Engine_InitializeAdvanced. Engine_Uninitialize is still called.
  Task.TerminateFromQuery = 1;
  Run();
  EXPECT_EQ(Task.MessageTexts(), Failed(QStringLiteral("Anwender Abbruch")));
  EXPECT_EQ(Calls(),
            (QStringList{QStringLiteral("loaded"), QStringLiteral("Engine_Uninitialize")}));
  ExpectNothingWrittenAndTiffKept();
}

TEST_F(OcrJobTest, MissingEngineFolderCannotLocateTheEngine) {
  // With no library file, the job fails with its fixed locate text before any engine call.
  ASSERT_TRUE(QDir(App + QStringLiteral("/bin")).removeRecursively());
  Run();
  EXPECT_EQ(Task.MessageTexts(), Failed(QStringLiteral("Cannot locate NSOCR.dll!")));
  ExpectNothingWrittenAndTiffKept();
}

TEST_F(OcrJobTest, MissingExportAnswersNotLoaded) {
  // The log shows no Engine_InitializeAdvanced, because this build lacks it; the job still calls
  // Engine_Uninitialize.
  InstallEngine(FAKE_NSOCR_WITHOUT_INIT);
  Run();
  EXPECT_EQ(Task.MessageTexts(), Failed(QStringLiteral("OCR Load Errorcode:1879113730")));
  EXPECT_EQ(Calls(),
            (QStringList{QStringLiteral("loaded"), QStringLiteral("Engine_Uninitialize")}));
  ExpectNothingWrittenAndTiffKept();
}

// ---- the destination ------------------------------------------------------------------

struct TPresentCase {
  const char* name;
  bool asLink;
};

class OcrJobDestinationPresentTest : public OcrJobTest,
                                     public ::testing::WithParamInterface<TPresentCase> {};

// An empty call log means the library was never loaded, because loading alone writes "loaded". In
// the link case the file it points to keeps its content too.
TEST_P(OcrJobDestinationPresentTest, IsRefusedBeforeTheEngineIsLoaded) {
  const QString mine = FDir.path() + QStringLiteral("/mine.pdf");
  WriteAll(mine, "mine");
  if (GetParam().asLink)
    ASSERT_TRUE(QFile::link(mine, Dest));
  else
    WriteAll(Dest, "mine");
  Run();
  EXPECT_EQ(Task.MessageTexts(), Failed(QStringLiteral("Die Datei existiert bereits")));
  EXPECT_TRUE(Calls().isEmpty()) << "the engine library was loaded";
  EXPECT_EQ(ReadAll(Dest), QByteArray("mine"));
  EXPECT_EQ(OutFiles(), QStringList{QStringLiteral("Letter_OCR.pdf")});
  EXPECT_TRUE(QFileInfo::exists(Tiff));
}

INSTANTIATE_TEST_SUITE_P(Kinds, OcrJobDestinationPresentTest,
                         ::testing::Values(TPresentCase{"File", false},
                                           TPresentCase{"LinkToAFile", true}),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

TEST_F(OcrJobTest, AFileThatAppearsAtTheDestinationMeanwhileIsNotReplaced) {
  Script(QStringLiteral("status %1 0\nprogress 100\n").arg(kRunning));
  Task.OnQuery = [this](int query) {
    if (query == 2) WriteAll(Dest, "theirs");  // during the polling
  };
  Run();
  EXPECT_EQ(Task.MessageTexts(),
            (std::vector<std::string>{"3:True", "0:" + S(Dest), "2:100",
                                      "1:Die Datei existiert bereits", "3:False"}));
  EXPECT_EQ(ReadAll(Dest), QByteArray("theirs"));
  EXPECT_EQ(OutFiles(), QStringList{QStringLiteral("Letter_OCR.pdf")});
  EXPECT_TRUE(QFileInfo::exists(Tiff));
}

// A dangling link does not count as existing for QFileInfo::exists, yet the job still refuses it
// before the run, and the link's target is never created.
TEST_F(OcrJobTest, ADanglingLinkAtTheDestinationIsNotReplaced) {
  const QString nowhere = FDir.path() + QStringLiteral("/nowhere.pdf");
  ASSERT_TRUE(QFile::link(nowhere, Dest));
  Run();
  EXPECT_EQ(Task.MessageTexts(), Failed(QStringLiteral("Die Datei existiert bereits")));
  EXPECT_EQ(QFileInfo(Dest).symLinkTarget(), nowhere);
  EXPECT_FALSE(QFileInfo::exists(nowhere));
  EXPECT_EQ(OutFiles(), QStringList{QStringLiteral("Letter_OCR.pdf")});
  EXPECT_TRUE(QFileInfo::exists(Tiff));
}

// ---- the TIFF after success --------------------------------------------------------------

TEST_F(OcrJobTest, ATiffOfAnotherUserIsNotDeleted) {
  // chown to another user's id needs root, so the test is skipped otherwise. lstat confirms that
  // the file, still owned by that id, is left in place after a successful job.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the TIFF to another user";
  ASSERT_EQ(::chown(QFile::encodeName(Tiff).constData(), 65534, 65534), 0);
  Run();
  EXPECT_EQ(Task.MessageTexts(), Succeeded());
  EXPECT_TRUE(QFileInfo::exists(Dest));
  struct stat info {};
  ASSERT_EQ(::lstat(QFile::encodeName(Tiff).constData(), &info), 0);
  EXPECT_EQ(info.st_uid, 65534u);
}

// After success, both the link at the TIFF's path and the file it points to must remain.
TEST_F(OcrJobTest, ALinkAsTheTiffIsNotDeletedNorWhatItPointsTo) {
  const QString target = FDir.path() + QStringLiteral("/elsewhere.tif");
  ASSERT_TRUE(QFile::rename(Tiff, target));
  ASSERT_TRUE(QFile::link(target, Tiff));
  Run();
  EXPECT_EQ(Task.MessageTexts(), Succeeded());
  EXPECT_TRUE(QFileInfo::exists(Dest));
  EXPECT_TRUE(QFileInfo(Tiff).isSymLink());
  EXPECT_TRUE(QFileInfo::exists(target));
}

// ---- names that are not UTF-8 --------------------------------------------------------------

bool ExistsBytes(const QByteArray& path) {
  // lstat on the raw bytes, so the name is never decoded and a link counts as present.
  struct stat info {};
  return ::lstat(path.constData(), &info) == 0;
}

TEST_F(OcrJobTest, NamesThatAreNotUtf8ReachTheEngineAndTheFilesAsTheirBytes) {
  // A lone 0xE9 byte is not valid UTF-8, so these names exist only as bytes.
  const QByteArray tiffBytes = QFile::encodeName(FDir.path()) + "/cache/Scan \xE9t\xE9.tif";
  const QByteArray destBytes = QFile::encodeName(Out) + "/Scan \xE9t\xE9_OCR.pdf";
  ASSERT_EQ(::rename(QFile::encodeName(Tiff).constData(), tiffBytes.constData()), 0);
  Tiff = DecodePath(tiffBytes);
  Dest = DecodePath(destBytes);
  Task.SetParameter(QStringLiteral("Source"), Tiff)
      .SetParameter(QStringLiteral("Destination"), Dest);
  Run();
  EXPECT_EQ(Task.MessageTexts(), Succeeded());
  EXPECT_TRUE(ExistsBytes(destBytes));
  EXPECT_FALSE(ExistsBytes(tiffBytes));
  const QByteArray calls = ReadAll(App + QStringLiteral("/bin/NSOCR.calls"));
  EXPECT_TRUE(calls.contains("Img_LoadFile 13 " + tiffBytes + "\n"));
  EXPECT_TRUE(calls.contains("Svr_SaveToFile 21 " + destBytes + "\n"));
}

TEST_F(OcrJobTest, AFileAtADestinationThatIsNotUtf8IsFound) {
  const QByteArray destBytes = QFile::encodeName(Out) + "/\xFF_OCR.pdf";
  // The file is made through the raw byte name, so the job's existence check must find it from the
  // decoded path.
  const int fd = ::open(destBytes.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Dest = DecodePath(destBytes);
  Task.SetParameter(QStringLiteral("Destination"), Dest);
  Run();
  EXPECT_EQ(Task.MessageTexts(), Failed(QStringLiteral("Die Datei existiert bereits")));
  EXPECT_TRUE(Calls().isEmpty()) << "the engine library was loaded";
  EXPECT_TRUE(QFileInfo::exists(Tiff));
}

TEST_F(OcrJobTest, ADestinationFolderThatCannotBeWrittenIsReportedAndTheTiffKept) {
  Dest = FDir.path() + QStringLiteral("/no such folder/Letter_OCR.pdf");
  Task.SetParameter(QStringLiteral("Destination"), Dest);
  Run();
  ASSERT_EQ(Task.Messages.size(), 5u);
  EXPECT_EQ(Task.MessageTexts()[2], "2:100");
  EXPECT_EQ(Task.Messages[3].MsgID, rmFailure);
  EXPECT_TRUE(Task.Messages[3].MsgData.AsString().startsWith(kTextSaveError))
      << S(Task.Messages[3].MsgData.AsString());
  EXPECT_FALSE(QFileInfo::exists(Dest));
  EXPECT_TRUE(QFileInfo::exists(Tiff));
}

}  // namespace
