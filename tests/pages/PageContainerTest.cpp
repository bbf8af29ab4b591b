// The page container: what it takes from TIFF buffers, and the multi-page TIFF it writes,
// read back with plain libtiff and tiffinfo.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>

#include "PageContainer.h"
#include "TiffTestTools.h"
#include "ZelvanError.h"

namespace {

// Sets a pixel when its 3-wide column band and its 5-tall row band add up to an even number, which
// gives a checkerboard of 3 by 5 cells: (0,0) and (3,5) are set, while (3,0) and (0,5) are not.
bool Checker(uint32_t x, uint32_t y) { return ((x / 3) + (y / 5)) % 2 == 0; }

// Builds a 1-bit page at 300 dots per inch with its bits drawn from Checker; the photometric only
// says how the set bits are read, and the bits themselves stay the same.
TTestImage Bilevel(uint32_t w, uint32_t h, uint16_t photometric = PHOTOMETRIC_MINISWHITE) {
  TTestImage i;
  i.Width = w, i.Height = h, i.BitsPerSample = 1, i.Photometric = photometric;
  i.Data = PackBits(w, h, Checker);
  i.XResolution = 300.0f, i.YResolution = 300.0f, i.ResolutionUnit = RESUNIT_INCH;
  return i;
}

// Builds an 8-bit one-sample gray page at 300 dots per inch, filled from GrayRamp, with the
// TTestImage defaults for the other layout fields.
TTestImage Gray(uint32_t w, uint32_t h) {
  TTestImage i;
  i.Width = w, i.Height = h, i.Data = GrayRamp(w, h);
  i.XResolution = 300.0f, i.YResolution = 300.0f, i.ResolutionUnit = RESUNIT_INCH;
  return i;
}

// Builds an 8-bit RGB page, three interleaved samples a pixel, at 300 dots per inch.
TTestImage Colour(uint32_t w, uint32_t h) {
  TTestImage i;
  i.Width = w, i.Height = h, i.SamplesPerPixel = 3, i.Photometric = PHOTOMETRIC_RGB;
  i.Data = RGBRamp(w, h);
  i.XResolution = 300.0f, i.YResolution = 300.0f, i.ResolutionUnit = RESUNIT_INCH;
  return i;
}

// Feeds a whole buffer to the container; the tests load buffers made by MakeTiff through here.
void Load(TPageContainer& pages, const std::vector<uint8_t>& buffer) {
  pages.LoadFromBuffer(buffer.data(), buffer.size());
}

// Fixture that gives each test its own temporary folder, removed with everything in it when the
// test ends.
class PageContainerTest : public ::testing::Test {
 protected:
  QString Path(const char* name) const { return FFolder.filePath(QString::fromUtf8(name)); }
  QTemporaryDir FFolder;
};

// ---- what the written file holds ------------------------------------------------------

TEST_F(PageContainerTest, WritesOneDirectoryPerPageWithTheFixedTags) {
  // Three pages of three kinds go in one buffer, and each must come out as its own directory with
  // the compression chosen for its kind.
  TPageContainer pages;
  Load(pages, MakeTiff({Bilevel(203, 101), Colour(160, 90), Gray(121, 77)}));
  ASSERT_EQ(pages.ImageCount(), 3);
  pages.SaveToFileTIFF(Path("out.tif"));

  // ReadTiffFile decodes every page, so any libtiff error while reading lands in Errors.
  const TReadFile file = ReadTiffFile(Path("out.tif"));
  EXPECT_EQ(file.Errors, "");
  EXPECT_TRUE(file.LittleEndian);
  ASSERT_EQ(file.Pages.size(), 3u);

  // Bilevel pages are written as Group 4, min-is-white, with no Group 4 options.
  const TReadPage& g4 = file.Pages[0];
  EXPECT_EQ(g4.Width, 203u);
  EXPECT_EQ(g4.Height, 101u);
  EXPECT_EQ(g4.Compression, COMPRESSION_CCITTFAX4);
  EXPECT_EQ(g4.Photometric, PHOTOMETRIC_MINISWHITE);
  EXPECT_EQ(g4.T6Options, 0u);
  EXPECT_EQ(g4.BitsPerSample, 1);
  EXPECT_EQ(g4.SamplesPerPixel, 1);

  // Colour pages are written as JPEG in YCbCr and still have three 8-bit samples.
  const TReadPage& colour = file.Pages[1];
  EXPECT_EQ(colour.Width, 160u);
  EXPECT_EQ(colour.Compression, COMPRESSION_JPEG);
  EXPECT_EQ(colour.Photometric, PHOTOMETRIC_YCBCR);
  EXPECT_EQ(colour.BitsPerSample, 8);
  EXPECT_EQ(colour.SamplesPerPixel, 3);

  const TReadPage& gray = file.Pages[2];
  EXPECT_EQ(gray.Compression, COMPRESSION_JPEG);
  EXPECT_EQ(gray.Photometric, PHOTOMETRIC_MINISBLACK);
  EXPECT_EQ(gray.BitsPerSample, 8);
  EXPECT_EQ(gray.SamplesPerPixel, 1);

  // Every page carries 300 per inch, the resolution MakeTiff gave each source page.
  for (const TReadPage& page : file.Pages) {
    EXPECT_EQ(page.XResolution, 300.0f);
    EXPECT_EQ(page.YResolution, 300.0f);
    EXPECT_EQ(page.ResolutionUnit, RESUNIT_INCH);
  }
}

TEST_F(PageContainerTest, PixelsSurviveTheRoundTrip) {
  const TTestImage bilevel = Bilevel(203, 101);
  const TTestImage colour = Colour(160, 90);
  const TTestImage gray = Gray(121, 77);
  TPageContainer pages;
  Load(pages, MakeTiff({bilevel, colour, gray}));
  pages.SaveToFileTIFF(Path("out.tif"));

  const TReadFile file = ReadTiffFile(Path("out.tif"));
  ASSERT_EQ(file.Errors, "");
  ASSERT_EQ(file.Pages.size(), 3u);
  EXPECT_EQ(file.Pages[0].Pixels, bilevel.Data);  // Group 4 is lossless
  // JPEG pages are only compared on average: colour may differ by under 3 a sample, gray by under
  // 2.
  EXPECT_LT(MeanAbsDifference(file.Pages[1].Pixels, colour.Data), 3.0);
  EXPECT_LT(MeanAbsDifference(file.Pages[2].Pixels, gray.Data), 2.0);
}

// Runs the external tiffinfo with -D, which decodes each directory's data, then counts the
// directories it reports.
TEST_F(PageContainerTest, TiffinfoDecodesEveryPageWithoutComplaint) {
  const QString tiffinfo = QStandardPaths::findExecutable(QStringLiteral("tiffinfo"));
  if (tiffinfo.isEmpty()) GTEST_SKIP() << "tiffinfo is not installed";
  TPageContainer pages;
  // The colour page here is 161 by 93, sizes that are not multiples of 8, so its JPEG data ends in
  // partial blocks.
  Load(pages, MakeTiff({Bilevel(203, 101), Colour(161, 93), Gray(121, 77)}));
  pages.SaveToFileTIFF(Path("out.tif"));

  QProcess process;
  process.start(tiffinfo, {QStringLiteral("-D"), Path("out.tif")});
  // The process gets 60 seconds; a timeout fails the test instead of hanging it.
  ASSERT_TRUE(process.waitForFinished(60000));
  const QString errors = QString::fromLocal8Bit(process.readAllStandardError());
  EXPECT_EQ(process.exitCode(), 0) << errors.toStdString();
  // Matching "rror" catches both "Error" and "error" in what tiffinfo prints on standard error.
  EXPECT_FALSE(errors.contains(QStringLiteral("rror"))) << errors.toStdString();
  EXPECT_EQ(QString::fromLocal8Bit(process.readAllStandardOutput())
                .count(QStringLiteral("TIFF Directory")),
            3);
}

// An existing 100000-byte file with mode 0644 must be replaced, not partly overwritten: after a
// three-page save and then a one-page save, one page is left, the file is smaller than the old
// one, and its mode is 0600.
TEST_F(PageContainerTest, ReplacesAnExistingFileAndLeavesItOwnerOnly) {
  const QString path = Path("out.tif");
  {
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write(QByteArray(100000, 'x'));
  }
  ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0644), 0);
  TPageContainer three;
  Load(three, MakeTiff({Gray(64, 64), Gray(64, 64), Gray(64, 64)}));
  three.SaveToFileTIFF(path);
  TPageContainer one;
  Load(one, MakeTiff({Bilevel(64, 64)}));
  one.SaveToFileTIFF(path);

  const TReadFile file = ReadTiffFile(path);
  ASSERT_EQ(file.Pages.size(), 1u);
  EXPECT_EQ(file.Pages[0].Compression, COMPRESSION_CCITTFAX4);
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
  // Only the permission bits are compared; 0644 must have become 0600 even though the file already
  // existed.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_LT(info.st_size, 100000);
}

TEST_F(PageContainerTest, NewFileIsOwnerOnly) {
  TPageContainer pages;
  Load(pages, MakeTiff({Gray(32, 32)}));
  // With the umask cleared, the 0600 mode can only come from the container itself; the old umask
  // is restored right after the save.
  const mode_t old = ::umask(0);
  pages.SaveToFileTIFF(Path("new.tif"));
  ::umask(old);
  struct stat info {};
  ASSERT_EQ(::stat(QFile::encodeName(Path("new.tif")).constData(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The parent folder does not exist, so creating the file fails with ENOENT, and the message must
// carry the full path and the system's text for that error.
TEST_F(PageContainerTest, FileThatCannotBeCreatedRaisesTheSystemText) {
  TPageContainer pages;
  Load(pages, MakeTiff({Gray(32, 32)}));
  const QString path = Path("missing/out.tif");
  try {
    pages.SaveToFileTIFF(path);
    FAIL() << "no failure raised";
  } catch (const EZelvanError& error) {
    EXPECT_EQ(error.Message(),
              QStringLiteral("Cannot create file %1: No such file or directory").arg(path));
  }
  // A failed save must leave no file at that path.
  EXPECT_FALSE(QFile::exists(path));
}

// The held pages are on disk in the user's cache folder (the temporary folder is often in
// memory), in a file without a name that nothing else can open or leave behind.
TEST_F(PageContainerTest, HeldPagesLieUnnamedInTheCacheFolder) {
  // Pointing XDG_CACHE_HOME at the test folder puts the container's ZELVANCache folder inside it,
  // where the test can look.
  const QByteArray saved = qgetenv("XDG_CACHE_HOME");
  qputenv("XDG_CACHE_HOME", QFile::encodeName(FFolder.path()));
  {
    TPageContainer pages;
    Load(pages, MakeTiff({Gray(64, 48)}));
    const QString cache = FFolder.path() + QStringLiteral("/ZELVANCache");
    bool heldThere = false;
    QStringList links;
    // Each entry of /proc/self/fd links to something this process holds open; Linux shows an open
    // file that has been unlinked with " (deleted)" after its path.
    for (const QString& fd :
         QDir(QStringLiteral("/proc/self/fd"))
             .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
      char target[4096];
      // readlink does not end the text with a zero byte, so only its returned count is used; a
      // failure (-1) gives an empty link.
      const ssize_t n =
          ::readlink(QFile::encodeName(QStringLiteral("/proc/self/fd/") + fd).constData(), target,
                     sizeof target - 1);
      const QString link = QFile::decodeName(QByteArray(target, n > 0 ? static_cast<int>(n) : 0));
      heldThere |= link.startsWith(cache + u'/') && link.endsWith(QStringLiteral(" (deleted)"));
      links.append(link);
    }
    // On failure every link is printed, to show what was held instead.
    EXPECT_TRUE(heldThere) << links.join(u' ').toStdString();
    // The cache folder must have no entry at all, hidden ones included, while the pages are held.
    EXPECT_TRUE(
        QDir(cache).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
  }
  // The container's block has ended, so the container is gone before the variable is restored.
  qputenv("XDG_CACHE_HOME", saved);
}

// A page that cannot be written to the held pages' file (its disk full, or here the file
// size this process may write) fails with a text that names the folder, so the user knows
// which disk to look at.
TEST_F(PageContainerTest, PageThatCannotBeHeldNamesTheFolder) {
  const QByteArray saved = qgetenv("XDG_CACHE_HOME");
  qputenv("XDG_CACHE_HOME", QFile::encodeName(FFolder.path()));
  const std::vector<uint8_t> tiff = MakeTiff({Gray(64, 48)});
  QString message;
  {
    TPageContainer pages;
    rlimit before{};
    // The file-size limit is lowered to 16 bytes for this process, far below one page, so the
    // first write to the held pages' file fails.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit tiny = before;
    tiny.rlim_cur = 16;
    // Going over the file-size limit raises SIGXFSZ, which would end the process; while the signal
    // is ignored, the write fails with EFBIG instead.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    try {
      Load(pages, tiff);
    } catch (const EZelvanError& error) {
      message = error.Message();
    }
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
  }
  qputenv("XDG_CACHE_HOME", saved);
  // The expected text names the cache folder and gives the system's text for EFBIG; if no failure
  // was raised, the message stays empty and fails here.
  EXPECT_EQ(message, QStringLiteral("Cannot write a page to the temporary file in %1: %2")
                         .arg(FFolder.path() + QStringLiteral("/ZELVANCache"),
                              QString::fromLocal8Bit(std::strerror(EFBIG))));
}

// Saving with no pages must raise and must not create the file.
TEST_F(PageContainerTest, EmptyContainerWritesNoFile) {
  TPageContainer pages;
  EXPECT_THROW(pages.SaveToFileTIFF(Path("none.tif")), EZelvanError);
  EXPECT_FALSE(QFile::exists(Path("none.tif")));
}

TEST_F(PageContainerTest, CompressionOtherThanTheHeldFormIsRefused) {
  TPageContainer pages;
  Load(pages, MakeTiff({Gray(32, 32)}));
  // The first page's JPEG quality is changed to 50 before saving, and the save must then raise.
  pages.Params(0).TIFF_JPEGQuality = 50;
  EXPECT_THROW(pages.SaveToFileTIFF(Path("q50.tif")), EZelvanError);
}

// ---- progress ---------------------------------------------------------------------------

struct TProgressCase {
  // Number of identical gray pages in the buffer.
  int Pages;
  // Percentages expected from OnProgress, once while loading and once while saving.
  std::vector<int32_t> Expected;
};

class ProgressTest : public PageContainerTest,
                     public ::testing::WithParamInterface<TProgressCase> {};

TEST_P(ProgressTest, LoadAndSaveReportAfterEachItem) {
  std::vector<TTestImage> images(static_cast<std::size_t>(GetParam().Pages), Gray(40, 30));
  TPageContainer pages;
  std::vector<int32_t> reported;
  // Records every value OnProgress passes, in order.
  pages.OnProgress = [&reported](int32_t per) { reported.push_back(per); };
  Load(pages, MakeTiff(images));
  EXPECT_EQ(reported, GetParam().Expected) << "while loading";

  reported.clear();
  pages.SaveToFileTIFF(Path("progress.tif"));
  EXPECT_EQ(reported, GetParam().Expected) << "while saving";
}

// The expected values are i * 100 / n for page i of n, with integer division: 3 pages give 0, 33
// and 66. In these cases 100 does not appear.
INSTANTIATE_TEST_SUITE_P(PageCounts, ProgressTest,
                         ::testing::Values(TProgressCase{1, {0}}, TProgressCase{3, {0, 33, 66}},
                                           TProgressCase{4, {0, 25, 50, 75}}));

// Three one-page buffers are loaded one after another. Each load reports 0 for its only page, and
// the pages keep the order they were loaded in, told apart by their widths.
TEST_F(PageContainerTest, OneImageBuffersReportZeroEachAndAppendInOrder) {
  TPageContainer pages;
  std::vector<int32_t> reported;
  pages.OnProgress = [&reported](int32_t per) { reported.push_back(per); };
  Load(pages, MakeTiff({Gray(10, 11)}));
  Load(pages, MakeTiff({Bilevel(20, 21)}));
  Load(pages, MakeTiff({Colour(30, 31)}));
  EXPECT_EQ(reported, (std::vector<int32_t>{0, 0, 0}));
  ASSERT_EQ(pages.ImageCount(), 3);
  EXPECT_EQ(pages.Params(0).Width, 10);
  EXPECT_EQ(pages.Params(1).Width, 20);
  EXPECT_EQ(pages.Params(2).Width, 30);
}

// A page that says where it lies on its page (a scan kept in its own grid) says so in the
// written file too, for every kind of page; a page without it gains none.
TEST_F(PageContainerTest, WhereAPageLiesOnItsPageIsKept) {
  // Page size 288 by 360, then six values A to F that place the scan on it; they are read back
  // below in the same order.
  const zelvan::TPagePlacement turned{288, 360, 287.825, 10.051, -12.564, 359.781, 6.37, -4.916};
  std::vector<TTestImage> images{Gray(40, 30), Bilevel(40, 30), Colour(40, 30), Gray(40, 30)};
  // Only the first three pages (gray, bilevel and colour) get the placement; the fourth gray page
  // has none.
  for (std::size_t i = 0; i < 3; ++i) images[i].Placement = turned;
  TPageContainer pages;
  Load(pages, MakeTiff(images));
  pages.SaveToFileTIFF(Path("placed.tif"));
  // Only the tags are needed here, so the pixels are not decoded.
  const TReadFile file = ReadTiffFile(Path("placed.tif"), false);
  EXPECT_EQ(file.Errors, "");
  ASSERT_EQ(file.Pages.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(file.Pages[i].Placement.has_value());
    const zelvan::TPagePlacement& p = *file.Pages[i].Placement;
    // Compared exactly, so the written values must be the same doubles that were loaded.
    EXPECT_EQ((std::vector<double>{p.PageWidth, p.PageHeight, p.A, p.B, p.C, p.D, p.E, p.F}),
              (std::vector<double>{288, 360, 287.825, 10.051, -12.564, 359.781, 6.37, -4.916}));
  }
  EXPECT_FALSE(file.Pages[3].Placement.has_value());
}

// ---- resolution -------------------------------------------------------------------------

struct TResolutionCase {
  const char* Name;
  // A missing value means MakeTiff writes no such tag.
  std::optional<float> X, Y;
  std::optional<uint16_t> Unit;
  // Whole dots per inch the container is expected to hold and to write.
  int32_t DpiX, DpiY;
};

class ResolutionTest : public PageContainerTest,
                       public ::testing::WithParamInterface<TResolutionCase> {};

TEST_P(ResolutionTest, StoredAsWholeDotsPerInch) {
  const TResolutionCase& c = GetParam();
  TTestImage image = Gray(40, 30);
  image.XResolution = c.X, image.YResolution = c.Y, image.ResolutionUnit = c.Unit;
  TPageContainer pages;
  Load(pages, MakeTiff({image}));
  ASSERT_EQ(pages.ImageCount(), 1);
  EXPECT_EQ(pages.Params(0).DpiX, c.DpiX);
  EXPECT_EQ(pages.Params(0).DpiY, c.DpiY);

  pages.SaveToFileTIFF(Path("dpi.tif"));
  const TReadFile file = ReadTiffFile(Path("dpi.tif"), false);
  ASSERT_EQ(file.Pages.size(), 1u);
  // The written resolution is the held whole number, and it is always per inch, whatever unit the
  // source used.
  EXPECT_EQ(file.Pages[0].XResolution, static_cast<float>(c.DpiX));
  EXPECT_EQ(file.Pages[0].YResolution, static_cast<float>(c.DpiY));
  EXPECT_EQ(file.Pages[0].ResolutionUnit, RESUNIT_INCH);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ResolutionTest,
    ::testing::Values(
        TResolutionCase{"PerInch", 300.0f, 300.0f, RESUNIT_INCH, 300, 300},
        TResolutionCase{"Missing", std::nullopt, std::nullopt, std::nullopt, 300, 300},
        TResolutionCase{"OnlyX", 600.0f, std::nullopt, RESUNIT_INCH, 600, 300},
        TResolutionCase{"BelowTwo", 1.5f, 2.0f, RESUNIT_INCH, 300, 2},
        TResolutionCase{"Zero", 0.0f, 72.0f, RESUNIT_INCH, 300, 72},
        TResolutionCase{"PerCentimetre", 118.11f, 47.24f, RESUNIT_CENTIMETER, 300, 120},
        TResolutionCase{"PerCentimetreBelowTwoInch", 0.5f, 1.0f, RESUNIT_CENTIMETER, 300, 3},
        TResolutionCase{"Fraction", 299.6f, 150.4f, RESUNIT_INCH, 300, 150}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// ---- layouts that are converted ---------------------------------------------------------

struct TLayoutCase {
  const char* Name;
  // The source page as MakeTiff writes it.
  TTestImage Image;
  // Bits per sample and samples per pixel the container is expected to hold after loading.
  int32_t BitsPerSample, SamplesPerPixel;
  // Expected decoded samples after the round trip (gray or RGB), compared loosely.
  std::vector<uint8_t> Expected;
  bool ExactBits = false;  // compared exactly (bilevel and palette results)
  double Tolerance = 3.0;  // mean absolute difference allowed otherwise
};

// The image's 8-bit samples widened to 16 bits (v * 257, native order, as libtiff takes
// them); returns the 8-bit samples.
std::vector<uint8_t> WidenTo16Bits(TTestImage& i) {
  // Since w is v * 257, both bytes of each 16-bit sample equal v (v = 200 gives 0xC8C8). The byte
  // order pushed here cannot change the value, and either byte gives the 8-bit sample back.
  std::vector<uint8_t> eight = i.Data;
  i.BitsPerSample = 16;
  i.Data.clear();
  for (uint8_t v : eight) {
    const uint16_t w = static_cast<uint16_t>(v * 257);
    i.Data.push_back(static_cast<uint8_t>(w & 0xFF));
    i.Data.push_back(static_cast<uint8_t>(w >> 8));
  }
  return eight;
}

// 16-bit gray must be held as 8 bits and come back close to the original 8-bit ramp.
TLayoutCase Gray16() {
  TTestImage i = Gray(64, 48);
  const std::vector<uint8_t> eight = WidenTo16Bits(i);
  return {"Gray16", i, 8, 1, eight};
}

// 64 pixels of 4 bits pack into 32 bytes a row, with the even pixel in the high nibble. v = x / 4
// runs from 0 to 15, and v * 17 stretches it to 0 to 255, so pixel 63 has v 15 and is expected as
// 255.
TLayoutCase Gray4() {
  TTestImage i = Gray(64, 48);
  std::vector<uint8_t> expected(64 * 48);
  i.BitsPerSample = 4;
  i.Data.assign(32 * 48, 0);
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 64; ++x) {
      const uint8_t v = static_cast<uint8_t>(x / 4);
      i.Data[y * 32 + x / 2] |= static_cast<uint8_t>(x % 2 ? v : v << 4);
      expected[y * 64 + x] = static_cast<uint8_t>(v * 17);
    }
  return {"Gray4", i, 8, 1, expected};
}

// Min-is-white gray with inverted samples; once turned to min-is-black it must match the original
// ramp.
TLayoutCase GrayMinIsWhite() {
  TTestImage i = Gray(64, 48);
  std::vector<uint8_t> expected = i.Data;
  i.Photometric = PHOTOMETRIC_MINISWHITE;
  for (uint8_t& v : i.Data) v = static_cast<uint8_t>(255 - v);
  return {"GrayMinIsWhite", i, 8, 1, expected};
}

// A 256-entry palette in which index v is red v, green 255 - v and no blue, each taken from the
// high byte of its 16-bit entry; the page's gray ramp serves as the indices.
TLayoutCase Palette() {
  TTestImage i = Gray(64, 48);
  i.Photometric = PHOTOMETRIC_PALETTE;
  i.ColorMap.resize(3 * 256);
  std::vector<uint8_t> expected;
  for (int v = 0; v < 256; ++v) {
    i.ColorMap[static_cast<std::size_t>(v)] = static_cast<uint16_t>(v * 257);  // red
    i.ColorMap[256 + static_cast<std::size_t>(v)] =
        static_cast<uint16_t>((255 - v) * 257);         // green
    i.ColorMap[512 + static_cast<std::size_t>(v)] = 0;  // blue
  }
  // Each index is expected as the three 8-bit samples its palette entry gives.
  for (uint8_t v : i.Data) expected.insert(expected.end(), {v, static_cast<uint8_t>(255 - v), 0});
  // Kept as a palette page: every colour exactly.
  return {"Palette", i, 8, 1, expected, true};
}

// 4 bits an index, 61 pixels wide: rows end inside a byte.
TLayoutCase Palette4() {
  TTestImage i = Gray(61, 48);
  i.BitsPerSample = 4;
  i.Photometric = PHOTOMETRIC_PALETTE;
  i.ColorMap.resize(3 * 16);
  for (std::size_t v = 0; v < 16; ++v) {
    i.ColorMap[v] = static_cast<uint16_t>(v * 17 * 257);
    i.ColorMap[16 + v] = static_cast<uint16_t>(0xFFFF - v * 4000);
    i.ColorMap[32 + v] = static_cast<uint16_t>((v % 3) * 0x7F7F);
  }
  // 61 pixels at 4 bits need 30.5 bytes, rounded up to 31, so the low nibble of each row's last
  // byte is padding.
  const std::size_t rowBytes = 31;
  i.Data.assign(rowBytes * 48, 0);
  std::vector<uint8_t> expected;
  for (uint32_t y = 0; y < 48; ++y)
    for (uint32_t x = 0; x < 61; ++x) {
      // The index moves up by one every three columns and every row. For index 1 the expected
      // colour is red 17, green 240 (61535 >> 8) and blue 127 (0x7F7F >> 8).
      const uint32_t v = (x / 3 + y) % 16;
      i.Data[y * rowBytes + x / 2] |= static_cast<uint8_t>(x % 2 ? v : v << 4);
      for (int c = 0; c < 3; ++c)
        expected.push_back(
            static_cast<uint8_t>(i.ColorMap[16 * static_cast<std::size_t>(c) + v] >> 8));
    }
  // Expected to be held at its own 4 bits a sample.
  return {"Palette4", i, 4, 1, expected, true};
}

TLayoutCase RGB16() {
  TTestImage i = Colour(64, 48);
  const std::vector<uint8_t> eight = WidenTo16Bits(i);
  return {"RGB16", i, 8, 3, eight};
}

TLayoutCase RGBTiled() {
  TTestImage i = Colour(70, 50);
  // 70 by 50 is not a multiple of the 32-pixel tile, so the right and bottom tiles are only partly
  // filled.
  i.TileSide = 32;
  return {"RGBTiled", i, 8, 3, i.Data};
}

TLayoutCase RGBPlanar() {
  TTestImage i = Colour(64, 48);
  std::vector<uint8_t> expected = i.Data;
  // Planar separate stores all red samples, then all green, then all blue: sample s of pixel p
  // moves from p * 3 + s to s * plane + p.
  i.Planar = PLANARCONFIG_SEPARATE;
  i.Data.assign(expected.size(), 0);
  const std::size_t plane = 64 * 48;
  for (std::size_t p = 0; p < plane; ++p)
    for (std::size_t s = 0; s < 3; ++s) i.Data[s * plane + p] = expected[p * 3 + s];
  return {"RGBPlanar", i, 8, 3, expected};
}

TLayoutCase RGBJpegInput() {
  TTestImage i = Colour(64, 48);
  // JPEG input in YCbCr, which libtiff writes from the RGB samples, in strips of 16 rows.
  i.Compression = COMPRESSION_JPEG;
  i.Photometric = PHOTOMETRIC_YCBCR;
  i.RowsPerStrip = 16;
  return {"YCbCrJpegInput", i, 8, 3, i.Data};
}

TLayoutCase BilevelMinIsBlackPackBits() {
  // Min-is-black with every bit inverted shows the same picture as the min-is-white original, here
  // PackBits-compressed.
  TTestImage i = Bilevel(77, 45, PHOTOMETRIC_MINISBLACK);
  std::vector<uint8_t> expected = i.Data;  // as white-is-zero: the set bits stay black
  for (uint8_t& b : i.Data) b = static_cast<uint8_t>(~b);
  i.Compression = COMPRESSION_PACKBITS;
  return {"BilevelMinIsBlack", i, 1, 1, expected, true};
}

TLayoutCase BilevelG3Input() {
  // Group 3 input must be held as bilevel and come back bit for bit.
  TTestImage i = Bilevel(77, 45);
  i.Compression = COMPRESSION_CCITTFAX3;
  return {"BilevelG3Input", i, 1, 1, i.Data, true};
}

TLayoutCase BilevelTiled() {
  TTestImage i = Gray(64, 48);  // tiles need whole bytes per pixel: a 1-bit tile of 8-bit gray
  i.BitsPerSample = 8;
  // 16-pixel tiles, 4 by 3 of them, cover the 64 by 48 page exactly.
  i.TileSide = 16;
  return {"GrayTiled", i, 8, 1, i.Data};
}

class LayoutTest : public PageContainerTest, public ::testing::WithParamInterface<TLayoutCase> {};

TEST_P(LayoutTest, ConvertedToEightBitGrayOrColourOrKeptBilevel) {
  const TLayoutCase& c = GetParam();
  TPageContainer pages;
  Load(pages, MakeTiff({c.Image}));
  ASSERT_EQ(pages.ImageCount(), 1);
  // Checks the layout the container holds before saving, then checks what the written file decodes
  // to.
  EXPECT_EQ(pages.Params(0).BitsPerSample, c.BitsPerSample);
  EXPECT_EQ(pages.Params(0).SamplesPerPixel, c.SamplesPerPixel);
  EXPECT_EQ(pages.Params(0).Width, static_cast<int32_t>(c.Image.Width));
  EXPECT_EQ(pages.Params(0).Height, static_cast<int32_t>(c.Image.Height));

  pages.SaveToFileTIFF(Path("layout.tif"));
  const TReadFile file = ReadTiffFile(Path("layout.tif"));
  ASSERT_EQ(file.Errors, "");
  ASSERT_EQ(file.Pages.size(), 1u);
  // Palette pages are kept losslessly with their colours.
  if (c.Image.Photometric == PHOTOMETRIC_PALETTE) {
    // ReadTiffFile has already expanded palette indices to RGB, which is what Expected holds for
    // these pages.
    EXPECT_EQ(file.Pages[0].Photometric, PHOTOMETRIC_PALETTE);
    EXPECT_EQ(file.Pages[0].Compression, COMPRESSION_ADOBE_DEFLATE);
  }
  // Bilevel and palette results are compared exactly, and the rest by average difference.
  if (c.ExactBits)
    EXPECT_EQ(file.Pages[0].Pixels, c.Expected);
  else
    EXPECT_LT(MeanAbsDifference(file.Pages[0].Pixels, c.Expected), c.Tolerance);
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest,
                         ::testing::Values(Gray16(), Gray4(), GrayMinIsWhite(), Palette(),
                                           Palette4(), RGB16(), RGBTiled(), RGBPlanar(),
                                           RGBJpegInput(), BilevelMinIsBlackPackBits(),
                                           BilevelG3Input(), BilevelTiled()),
                         [](const auto& testInfo) { return std::string(testInfo.param.Name); });

TEST_F(PageContainerTest, BigEndianBufferIsReadLikeALittleEndianOne) {
  TPageContainer pages;
  // The second argument asks MakeTiff for big-endian byte order; the two pages must be held at
  // their own depths, 8 and 1.
  Load(pages, MakeTiff({Gray(33, 17), Bilevel(40, 20)}, true));
  ASSERT_EQ(pages.ImageCount(), 2);
  EXPECT_EQ(pages.Params(0).BitsPerSample, 8);
  EXPECT_EQ(pages.Params(1).BitsPerSample, 1);
}

// ---- buffers that are not TIFF, or damaged ----------------------------------------------

struct TForeignCase {
  const char* Name;
  std::string Bytes;
};

class ForeignBufferTest : public ::testing::TestWithParam<TForeignCase> {};

// Buffers that are not TIFF, the empty one included, are passed over quietly: no page, no failure
// and no progress report.
TEST_P(ForeignBufferTest, AddsNothingAndRaisesNothing) {
  TPageContainer pages;
  const std::string& bytes = GetParam().Bytes;
  std::vector<int32_t> reported;
  pages.OnProgress = [&reported](int32_t per) { reported.push_back(per); };
  EXPECT_NO_THROW(
      pages.LoadFromBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  EXPECT_EQ(pages.ImageCount(), 0);
  EXPECT_TRUE(reported.empty());
}

// A six-byte start of a TIFF header counts as foreign here, while the full eight-byte header with
// no directory, further down, is a failure.
INSTANTIATE_TEST_SUITE_P(
    Buffers, ForeignBufferTest,
    ::testing::Values(TForeignCase{"Empty", ""},
                      TForeignCase{"Pdf", "%PDF-1.7\n%\xE2\xE3\n1 0 obj\n"},
                      TForeignCase{"Png", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)},
                      TForeignCase{"Jpeg", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF", 10)},
                      TForeignCase{"ShortTiffHeader", std::string("II*\0\x08\0", 6)},
                      TForeignCase{"Text", "hello, this is not an image at all"}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// Builds the eight-byte classic little-endian header: "II", the number 42, then the first
// directory's offset, low byte first.
std::vector<uint8_t> LittleEndianTiffHeader(uint32_t firstIfd) {
  return {'I',
          'I',
          42,
          0,
          static_cast<uint8_t>(firstIfd),
          static_cast<uint8_t>(firstIfd >> 8),
          static_cast<uint8_t>(firstIfd >> 16),
          static_cast<uint8_t>(firstIfd >> 24)};
}

// A hand-made single-directory TIFF: 8-bit gray, uncompressed, one strip, with the given size.
std::vector<uint8_t> HandMadeGray(uint32_t width, uint32_t height, uint32_t stripBytes) {
  // The header points at offset 8, so the directory follows it at once.
  std::vector<uint8_t> b = LittleEndianTiffHeader(8);
  auto u16 = [&b](uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  auto u32 = [&b](uint32_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(v >> s));
  };
  const uint32_t entries = 8;
  // Pixel data starts right after the directory: 8 header bytes, 2 for the count, 8 entries of 12
  // bytes and the 4-byte next-directory offset, so 8 + 2 + 96 + 4 = 110.
  const uint32_t dataOffset = 8 + 2 + entries * 12 + 4;
  u16(entries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t value) {
    // Each entry holds one value. A SHORT (type 3) fills the first two bytes of the value field
    // and zero pads the rest, while a LONG (type 4) fills all four.
    u16(tag), u16(type), u32(1), type == 3 ? (u16(value), u16(0)) : u32(value);
  };
  // The tags, by their standard numbers: width, length, 8 bits per sample, no compression,
  // min-is-black, strip offset, rows per strip equal to the height (so one strip), and the strip's
  // byte count.
  entry(256, 4, width);
  entry(257, 4, height);
  entry(258, 3, 8);
  entry(259, 3, 1);
  entry(262, 3, 1);
  entry(273, 4, dataOffset);
  entry(278, 4, height);
  entry(279, 4, stripBytes);
  // A zero next-directory offset makes this the only directory.
  u32(0);
  // At most 4096 bytes of mid-gray are stored, so a larger stripBytes claims data past the end: a
  // 100 by 100 page declares 10000 bytes with only 4096 present.
  b.resize(b.size() + std::min<uint32_t>(stripBytes, 4096), 0x80);
  return b;
}

struct TDamagedCase {
  const char* Name;
  std::vector<uint8_t> Bytes;
  const char* TextPart;  // a part of the failure's text
};

// Keeps only the first keep bytes.
std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, std::size_t keep) {
  bytes.resize(keep);
  return bytes;
}

class DamagedBufferTest : public ::testing::TestWithParam<TDamagedCase> {};

// Damaged TIFF data must raise an EZelvanError whose text contains TextPart, and must leave the
// container empty.
TEST_P(DamagedBufferTest, RaisesAClearFailureAndAddsNothing) {
  TPageContainer pages;
  const auto& bytes = GetParam().Bytes;
  try {
    pages.LoadFromBuffer(bytes.data(), bytes.size());
    FAIL() << "no failure raised";
  } catch (const EZelvanError& error) {
    EXPECT_TRUE(error.Message().contains(QString::fromUtf8(GetParam().TextPart)))
        << error.Message().toStdString();
  }
  EXPECT_EQ(pages.ImageCount(), 0);
}

// The cases are a directory offset past an eight-byte buffer, a header with nothing after it, a
// page 70000 pixels wide, a 60000 by 60000 page (3.6 billion pixels), a width of zero, a strip
// partly past the end, and a Group 4 file cut to 300 bytes.
INSTANTIATE_TEST_SUITE_P(
    Buffers, DamagedBufferTest,
    ::testing::Values(
        TDamagedCase{"DirectoryBeyondTheEnd", LittleEndianTiffHeader(1000000),
                     "Cannot open the TIFF data"},
        TDamagedCase{"HeaderOnly", LittleEndianTiffHeader(8), "Cannot open the TIFF data"},
        TDamagedCase{"TooWide", HandMadeGray(70000, 10, 700000), "too large: 70000 x 10 pixels"},
        TDamagedCase{"TooManyPixels", HandMadeGray(60000, 60000, 0xFFFFFFFF),
                     "too large: 60000 x 60000"},
        TDamagedCase{"NoPixels", HandMadeGray(0, 10, 100), "Computed scanline size is zero"},
        TDamagedCase{"StripBeyondTheEnd", HandMadeGray(100, 100, 10000),
                     "Cannot read the page image"},
        TDamagedCase{"G4CutShort", Truncated(MakeTiff({Bilevel(300, 300)}), 300), "Cannot"}),
    [](const auto& testInfo) { return std::string(testInfo.param.Name); });

// Sets the value of `tag` in directory `index` of a classic little-endian TIFF.
void PatchTag(std::vector<uint8_t>& b, int index, uint16_t tag, uint32_t value) {
  // Both readers take little-endian values at a byte offset; u32 joins two u16 reads.
  auto u16 = [&b](std::size_t at) { return static_cast<uint32_t>(b[at] | b[at + 1] << 8); };
  auto u32 = [&b, &u16](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  // The first directory's offset sits at byte 4, and each next offset sits after the count and the
  // 12-byte entries.
  std::size_t ifd = u32(4);
  for (int i = 0; i < index; ++i) ifd = u32(ifd + 2 + u16(ifd) * 12);
  for (uint32_t e = 0; e < u16(ifd); ++e) {
    // The value field is the last four bytes of the 12-byte entry, starting at offset 8; the new
    // value is written into all four, little-endian.
    const std::size_t at = ifd + 2 + e * 12;
    if (u16(at) != tag) continue;
    for (int s = 0; s < 4; ++s)
      b[at + 8 + static_cast<std::size_t>(s)] = static_cast<uint8_t>(value >> (8 * s));
    return;
  }
  // A tag that is not there fails the test instead of silently leaving the buffer as it was.
  FAIL() << "tag " << tag << " not found";
}

TEST(DamagedBuffer, ImagesBeforeTheDamagedOneStayAdded) {
  TTestImage first = Gray(40, 30), second = Gray(40, 30);
  first.RowsPerStrip = second.RowsPerStrip = 30;  // one strip each: the offset is in the entry
  std::vector<uint8_t> bytes = MakeTiff({first, second});
  // The second page's strip offset now points far past the buffer, so reading its pixels fails.
  PatchTag(bytes, 1, TIFFTAG_STRIPOFFSETS, 0x7FFFFFF0);
  TPageContainer pages;
  EXPECT_THROW(pages.LoadFromBuffer(bytes.data(), bytes.size()), EZelvanError);
  // The page loaded before the failure is kept: one page, not zero.
  EXPECT_EQ(pages.ImageCount(), 1);
}

}  // namespace
