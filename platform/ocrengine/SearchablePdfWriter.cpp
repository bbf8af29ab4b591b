#include "SearchablePdfWriter.h"

#include <fcntl.h>
#include <leptonica/allheaders.h>
#include <sys/stat.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFSystemError.hh>
#include <qpdf/QPDFWriter.hh>
#include <qpdf/QUtil.hh>
#include <string>
#include <vector>

#include "EngineError.h"
#include "InvisibleFont.h"
#include "UnicodeText.h"
#include "nsocr.h"

namespace zelvan::ocr {

namespace {

using QOH = QPDFObjectHandle;

// Numbers for content streams: fixed notation with the classic '.' whatever the process locale.
void AppendNumber(std::string& out, double value, int decimals = 2) {
  if (!std::isfinite(value)) value = 0;
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (error != std::errc()) {
    out += '0';
    return;
  }
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  while (text.back() == '0') text.remove_suffix(1);
  if (text.back() == '.') text.remove_suffix(1);
  if (text == "-0") text = "0";
  out += text;
}

std::string Numbers(std::initializer_list<double> values, int decimals = 2) {
  std::string out;
  for (double v : values) {
    if (!out.empty()) out += ' ';
    AppendNumber(out, v, decimals);
  }
  return out;
}

QOH Name(const char* name) { return QOH::newName(name); }
QOH Int(long long value) { return QOH::newInteger(value); }
QOH Real(double value) {
  std::string text;
  AppendNumber(text, value, 3);
  return QOH::newReal(text);
}

QOH Array(std::initializer_list<QOH> items) { return QOH::newArray(std::vector<QOH>(items)); }

QOH Dict(std::initializer_list<std::pair<const char*, QOH>> entries) {
  QOH dict = QOH::newDictionary();
  for (const auto& [key, value] : entries) dict.replaceKey(key, value);
  return dict;
}

QOH MakeStream(QPDF& pdf, const std::string& data, QOH dict) {
  QOH stream = QOH::newStream(&pdf, data);
  for (const auto& key : dict.getKeys()) stream.getDict().replaceKey(key, dict.getKey(key));
  return stream;
}

std::string ToUnicodeCMap() {
  // Codes are the text's own UTF-16 units (the BMP, surrogates excepted): identity ranges, at
  // most 100 to a block, each within one high byte.
  std::vector<unsigned> highs;
  for (unsigned high = 0; high <= 0xFF; ++high) {
    if (high < 0xD8 || high > 0xDF) highs.push_back(high);
  }
  std::string cmap =
      "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
      "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
      "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
      "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n";
  char line[40];
  for (size_t start = 0; start < highs.size(); start += 100) {
    const size_t end = std::min(highs.size(), start + 100);
    cmap += std::to_string(end - start) + " beginbfrange\n";
    for (size_t i = start; i < end; ++i) {
      std::snprintf(line, sizeof line, "<%02X00> <%02XFF> <%02X00>\n", highs[i], highs[i],
                    highs[i]);
      cmap += line;
    }
    cmap += "endbfrange\n";
  }
  cmap += "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
  return cmap;
}

QOH MakeFont(QPDF& pdf) {
  const std::string& program = InvisibleTrueTypeFont();
  QOH file =
      MakeStream(pdf, program, Dict({{"/Length1", Int(static_cast<long long>(program.size()))}}));
  const QOH fontName = QOH::newName(std::string("/") + kInvisibleFontName);
  QOH descriptor = pdf.makeIndirectObject(Dict({
      {"/Type", Name("/FontDescriptor")},
      {"/FontName", fontName},
      {"/Flags", Int(5)},
      {"/FontBBox",
       Array({Int(0), Int(kInvisibleDescent), Int(kInvisibleGlyphAdvance), Int(kInvisibleAscent)})},
      {"/ItalicAngle", Int(0)},
      {"/Ascent", Int(kInvisibleAscent)},
      {"/Descent", Int(kInvisibleDescent)},
      {"/CapHeight", Int(kInvisibleAscent)},
      {"/StemV", Int(80)},
      {"/FontFile2", file},
  }));
  std::string gidMap;
  gidMap.reserve(0x20000);
  for (unsigned cid = 0; cid <= 0xFFFF; ++cid) gidMap += std::string_view("\0\1", 2);
  QOH cidFont = pdf.makeIndirectObject(Dict({
      {"/Type", Name("/Font")},
      {"/Subtype", Name("/CIDFontType2")},
      {"/BaseFont", fontName},
      {"/CIDSystemInfo", Dict({{"/Registry", QOH::newString("Adobe")},
                               {"/Ordering", QOH::newString("Identity")},
                               {"/Supplement", Int(0)}})},
      {"/FontDescriptor", descriptor},
      {"/DW", Int(kInvisibleGlyphAdvance)},
      {"/CIDToGIDMap", MakeStream(pdf, gidMap, QOH::newDictionary())},
  }));
  return pdf.makeIndirectObject(Dict({
      {"/Type", Name("/Font")},
      {"/Subtype", Name("/Type0")},
      {"/BaseFont", fontName},
      {"/Encoding", Name("/Identity-H")},
      {"/DescendantFonts", Array({cidFont})},
      {"/ToUnicode", MakeStream(pdf, ToUnicodeCMap(), QOH::newDictionary())},
  }));
}

// Supplies a page image's stream data while the file is written, so that no more than one
// page's image is held in memory at a time.
class TPageImageData : public QOH::StreamDataProvider {
 public:
  TPageImageData(std::shared_ptr<const TTiffDocument> source, size_t index)
      : FSource(std::move(source)), FIndex(index) {}

  void provideStreamData(QPDFObjGen const&, Pipeline* pipeline) override {
    const TTiffPage& page = FSource->Page(FIndex);
    if (page.Coding != TImageCoding::Decoded) {
      const std::string data = FSource->ReadPassThroughData(FIndex);
      pipeline->write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    } else {
      WriteSamples(page, pipeline);
    }
    pipeline->finish();
  }

 private:
  void WriteSamples(const TTiffPage& page, Pipeline* pipeline) const {
    TPixPtr pix = FSource->DecodePage(FIndex);
    const int depth = pixGetDepth(pix.get());
    const auto width = static_cast<size_t>(page.Width);
    const auto wpl = static_cast<size_t>(pixGetWpl(pix.get()));
    const l_uint32* data = pixGetData(pix.get());
    std::vector<unsigned char> row;
    for (size_t y = 0; y < page.Height; ++y) {
      const l_uint32* line = data + y * wpl;
      row.clear();
      if (depth == 1) {
        for (size_t b = 0; b < (width + 7) / 8; ++b) {
          row.push_back(static_cast<unsigned char>(GET_DATA_BYTE(line, b)));
        }
      } else if (depth == 8) {
        for (size_t x = 0; x < width; ++x) {
          row.push_back(static_cast<unsigned char>(GET_DATA_BYTE(line, x)));
        }
      } else {
        for (size_t x = 0; x < width; ++x) {
          const l_uint32 pixel = line[x];
          row.push_back(static_cast<unsigned char>((pixel >> L_RED_SHIFT) & 0xFF));
          row.push_back(static_cast<unsigned char>((pixel >> L_GREEN_SHIFT) & 0xFF));
          row.push_back(static_cast<unsigned char>((pixel >> L_BLUE_SHIFT) & 0xFF));
        }
      }
      pipeline->write(row.data(), row.size());
    }
  }

  std::shared_ptr<const TTiffDocument> FSource;
  size_t FIndex;
};

QOH MakeImage(QPDF& pdf, const TDocumentPage& entry) {
  const TTiffPage& page = entry.Source->Page(entry.Index);
  QOH image = QOH::newStream(&pdf);
  QOH dict = image.getDict();
  dict.replaceKey("/Type", Name("/XObject"));
  dict.replaceKey("/Subtype", Name("/Image"));
  dict.replaceKey("/Width", Int(page.Width));
  dict.replaceKey("/Height", Int(page.Height));
  auto provider = std::make_shared<TPageImageData>(entry.Source, entry.Index);
  switch (page.Coding) {
    case TImageCoding::Group4:
      dict.replaceKey("/ColorSpace", Name("/DeviceGray"));
      dict.replaceKey("/BitsPerComponent", Int(1));
      // CCITT white runs are TIFF's 0 bits: white for MinIsWhite pages, black for MinIsBlack.
      if (page.Photometric == 1) dict.replaceKey("/Decode", Array({Int(1), Int(0)}));
      image.replaceStreamData(provider, Name("/CCITTFaxDecode"),
                              Dict({{"/K", Int(-1)},
                                    {"/Columns", Int(page.Width)},
                                    {"/Rows", Int(page.Height)},
                                    {"/BlackIs1", QOH::newBool(false)}}));
      break;
    case TImageCoding::Jpeg:
      dict.replaceKey("/ColorSpace",
                      Name(page.SamplesPerPixel == 1 ? "/DeviceGray" : "/DeviceRGB"));
      dict.replaceKey("/BitsPerComponent", Int(8));
      // Photometric RGB: the JPEG holds untransformed RGB; YCbCr: the usual transform.
      image.replaceStreamData(provider, Name("/DCTDecode"),
                              page.SamplesPerPixel == 3 && page.Photometric == 2
                                  ? Dict({{"/ColorTransform", Int(0)}})
                                  : QOH::newNull());
      break;
    case TImageCoding::Indexed:
      dict.replaceKey("/ColorSpace",
                      Array({Name("/Indexed"), Name("/DeviceRGB"),
                             Int(static_cast<long long>(page.Palette.size() / 3) - 1),
                             QOH::newString(page.Palette)}));
      dict.replaceKey("/BitsPerComponent", Int(page.BitsPerSample));
      image.replaceStreamData(provider, Name("/FlateDecode"), QOH::newNull());
      break;
    case TImageCoding::Jpx:
      // The tags' colour space and depth, not the data's own description: every reader then
      // shows the image alike.
      dict.replaceKey("/ColorSpace",
                      Name(page.SamplesPerPixel == 1 ? "/DeviceGray" : "/DeviceRGB"));
      dict.replaceKey("/BitsPerComponent", Int(8));
      image.replaceStreamData(provider, Name("/JPXDecode"), QOH::newNull());
      break;
    case TImageCoding::Decoded: {
      const bool bilevel = page.BitsPerSample == 1 && page.SamplesPerPixel == 1 &&
                           (page.Photometric == 0 || page.Photometric == 1);
      // A palette page decodes to its colours.
      const bool gray = !bilevel && page.SamplesPerPixel == 1 && page.Photometric != 3;
      dict.replaceKey("/ColorSpace", Name(bilevel || gray ? "/DeviceGray" : "/DeviceRGB"));
      dict.replaceKey("/BitsPerComponent", Int(bilevel ? 1 : 8));
      if (bilevel) dict.replaceKey("/Decode", Array({Int(1), Int(0)}));  // 1 = black
      image.replaceStreamData(provider, QOH::newNull(), QOH::newNull());
      break;
    }
  }
  return image;
}

std::string HexCodes(const std::u32string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "<";
  for (char32_t cp : text) {
    if (cp > 0xFFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  }
  out += '>';
  return out;
}

std::string InfoKey(int32_t id) {
  switch (id) {
    case NSOCR_INFO_AUTHOR:
      return "/Author";
    case NSOCR_INFO_TITLE:
      return "/Title";
    case NSOCR_INFO_CREATOR:
      return "/Creator";
    case NSOCR_INFO_SUBJECT:
      return "/Subject";
    case NSOCR_INFO_KEYWORDS:
      return "/Keywords";
    default:
      return {};
  }
}

struct TFileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

[[noreturn]] void ThrowWriteError(int error) {
  throw EEngineFailure(error == EEXIST ? NSOCR_ERROR_FILE_EXISTS : NSOCR_ERROR_WRITE,
                       std::strerror(error));
}

// The file the PDF is written into, given the destination's name only when complete.
// Preferably an unnamed file (O_TMPFILE) in the destination's folder: until it is linked into
// place nothing of it is visible, and the system reclaims it whatever ends the process. Where
// the file system has no unnamed files, a hidden owner-only folder beside the destination
// holds a part file, removed unless it was linked into place. Either way the file is created
// with 0666 less the umask, as any new file, and linking never replaces a file.
class TPdfOutput {
 public:
  explicit TPdfOutput(const std::string& destination) : FDestination(destination) {
    const std::string folder = FolderOf(destination);
    // Refuse before minutes of writing; the link below is what guarantees it.
    struct stat existing {};
    if (lstat(destination.c_str(), &existing) == 0) ThrowWriteError(EEXIST);
    FFd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (FFd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      OpenPartFile(folder);
    } else if (FFd < 0) {
      throw EEngineFailure(NSOCR_ERROR_WRITE,
                           "cannot create a file in " + folder + ": " + std::strerror(errno));
    }
    FFile.reset(fdopen(FFd, "wb"));
    if (!FFile) {
      const int error = errno;
      close(FFd);
      Discard();
      throw EEngineFailure(NSOCR_ERROR_WRITE, std::strerror(error));
    }
  }

  ~TPdfOutput() {
    FFile.reset();  // closes the descriptor: an unnamed file is gone with it
    Discard();
  }

  TPdfOutput(const TPdfOutput&) = delete;
  TPdfOutput& operator=(const TPdfOutput&) = delete;

  FILE* File() const { return FFile.get(); }

  // Flushes and syncs the written file, then gives it the destination's name.
  void Publish() {
    if (std::fflush(FFile.get()) != 0 || std::ferror(FFile.get()) != 0 || fsync(FFd) != 0) {
      const int error = errno;
      throw EEngineFailure(NSOCR_ERROR_WRITE, std::strerror(error != 0 ? error : EIO));
    }
    const char* target = FDestination.c_str();
    int result = 0;
    if (FPartFile.empty()) {
      // By the descriptor itself (needs CAP_DAC_READ_SEARCH), else through /proc.
      result = linkat(FFd, "", AT_FDCWD, target, AT_EMPTY_PATH);
      if (result != 0 && errno != EEXIST) {
        const std::string self = "/proc/self/fd/" + std::to_string(FFd);
        result = linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target, AT_SYMLINK_FOLLOW);
      }
    } else {
      result = link(FPartFile.c_str(), target);
    }
    if (result != 0) ThrowWriteError(errno);
    // The new name itself is made durable; a failure here leaves a complete file.
    const int folder = open(FolderOf(FDestination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      fsync(folder);
      close(folder);
    }
    FFile.reset();  // complete and synced: a failing close loses nothing
  }

 private:
  void OpenPartFile(const std::string& folder) {
    const auto slash = FDestination.rfind('/');
    std::string name = slash == std::string::npos ? FDestination : FDestination.substr(slash + 1);
    std::string pattern = (slash == std::string::npos ? std::string() : folder + "/") + "." +
                          name.substr(0, 200) + ".part-XXXXXX";  // room within 255 bytes
    if (mkdtemp(pattern.data()) == nullptr) {
      throw EEngineFailure(NSOCR_ERROR_WRITE,
                           "cannot create a file in " + folder + ": " + std::strerror(errno));
    }
    FPartFolder = pattern;
    FPartFile = pattern + "/" + name;
    FFd = open(FPartFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (FFd < 0) {
      const int error = errno;
      Discard();
      throw EEngineFailure(NSOCR_ERROR_WRITE, std::strerror(error));
    }
  }

  void Discard() {
    if (!FPartFile.empty()) unlink(FPartFile.c_str());
    if (!FPartFolder.empty()) rmdir(FPartFolder.c_str());
    FPartFile.clear();
    FPartFolder.clear();
  }

  std::string FDestination;
  int FFd = -1;
  std::unique_ptr<FILE, TFileCloser> FFile;
  std::string FPartFolder;  // empty for an unnamed file
  std::string FPartFile;
};

// Extractors join two words whose gap is narrow for the font size (pdftotext -raw below 0.15
// of it, about a fifth of the text height), and a recognised word's box may reach into the gap
// (a speck, a serif). So each gap is at least this much of the text height.
constexpr double kMinWordGap = 0.25;

struct TWordSpan {
  double Start = 0, End = 0;  // along the baseline
};

// Widens every gap narrower than minGap (or an overlap), taking the shortfall from the two
// word ends that face the gap, half from each where it can; each word keeps at least a third
// of its width.
void WidenWordGaps(std::vector<TWordSpan>& spans, double minGap) {
  for (size_t w = 0; w + 1 < spans.size(); ++w) {
    TWordSpan& left = spans[w];
    TWordSpan& right = spans[w + 1];
    const double shortfall = minGap - (right.Start - left.End);
    if (shortfall <= 0) continue;
    const double leftCan = std::max(0.0, (left.End - left.Start) * 2 / 3);
    const double rightCan = std::max(0.0, (right.End - right.Start) * 2 / 3);
    const double fromRight = std::min(rightCan, std::max(shortfall / 2, shortfall - leftCan));
    const double fromLeft = std::min(leftCan, shortfall - fromRight);
    left.End -= fromLeft;
    right.Start += fromRight;
  }
}

// Page pixels (y down) -> page points (y up from the bottom edge): through the image's unit
// square (its first row at the top) to where the image lies on the page.
TAffine PagePoints(const TTiffPage& page) {
  const zelvan::TPagePlacement& p = page.Placement;
  const double w = page.Width, h = page.Height;
  return TAffine{p.A / w, p.B / w, -p.C / h, -p.D / h, p.C + p.E, p.D + p.F};
}

// Where the text layer is set: a frame turned by a quarter of the page's turns so that the
// page's text reads left to right in it as displayed, in points.
struct TLevelFrame {
  TAffine FromPixels;  // recognition pixels (y down) -> frame points (y up)
  int Quarters = 0;    // counter-clockwise quarter turns of the frame on the page
  double Scale = 1;    // frame points per recognition pixel, across the text lines
};

TLevelFrame LevelFrame(const TPageText& text, const TTiffPage& page) {
  const TAffine onPage = PagePoints(page).After(text.Frame.ToPage);
  // The quarter turn nearest to the direction the lines run in on the page; what is left of
  // that direction is the page's skew, which the words below are levelled against.
  const double angle = std::atan2(onPage.B, onPage.A);
  const int quarters = (static_cast<int>(std::lround(angle / (std::numbers::pi / 2))) % 4 + 4) % 4;
  static constexpr double kCos[] = {1, 0, -1, 0};
  static constexpr double kSin[] = {0, 1, 0, -1};
  const double c = kCos[quarters];
  const double s = kSin[quarters];
  const TAffine unturn{c, -s, s, c, 0, 0};  // page points -> frame points
  TLevelFrame frame;
  frame.FromPixels = unturn.After(onPage);
  frame.Quarters = quarters;
  frame.Scale = std::hypot(onPage.C, onPage.D);
  return frame;
}

// A word of a text line as it lies in the level frame.
struct TLevelWord {
  double Start = 0, End = 0;  // left and right ends on the page's level axis, points
  double Base = 0;            // its printed baseline below its middle
  std::u32string Text;
};

// Poppler joins words into a line only while their baselines lie within half the font size
// of the first one's (MuPDF and pdf.js are more lenient). So the words of a slanted line are
// set in runs whose baselines keep within just under half the font size of each other, each
// run as long as every word of it stays within a quarter of the text height of its printed
// baseline; a level line is one run with every word on its print.
constexpr double kRunBaseSpread = 0.49;  // of the font size
constexpr double kWordOffset = 0.25;     // of the text height

// Each word's level baseline (points of the frame), in order.
std::vector<double> LevelBaselines(const std::vector<TLevelWord>& words, double fontSize,
                                   double textHeight) {
  const double spread = kRunBaseSpread * fontSize;
  const double reach = kWordOffset * textHeight;
  std::vector<double> bases(words.size());
  size_t first = 0;
  while (first < words.size()) {
    // The run's band is [low, low + spread]; every word stays within reach of its print while
    // low lies within [from, to].
    double from = words[first].Base - reach - spread;
    double to = words[first].Base + reach;
    double inkLow = words[first].Base;
    double inkHigh = words[first].Base;
    size_t last = first;
    while (last + 1 < words.size()) {
      const double base = words[last + 1].Base;
      if (std::max(from, base - reach - spread) > std::min(to, base + reach)) break;
      from = std::max(from, base - reach - spread);
      to = std::min(to, base + reach);
      inkLow = std::min(inkLow, base);
      inkHigh = std::max(inkHigh, base);
      ++last;
    }
    // The band centred on the run's printed baselines as far as the reach allows; each word on
    // its print where that lies within the band, else on the band's nearer edge.
    const double low = std::clamp((inkLow + inkHigh - spread) / 2, from, to);
    for (size_t w = first; w <= last; ++w) bases[w] = std::clamp(words[w].Base, low, low + spread);
    first = last + 1;
  }
  return bases;
}

// The text lines, each word level near its printed baseline (level words are the only ones
// every reader takes whole: poppler starts a new word where a glyph's baseline is off its
// word's by half a point).
std::string TextLines(const std::vector<TOcrLine>& lines, const TLevelFrame& frame) {
  const double glyph = kInvisibleGlyphAdvance / 1000.0;
  const TAffine& map = frame.FromPixels;
  std::string out = "BT\n3 Tr\n";
  for (const TOcrLine& line : lines) {
    double x1 = line.Box.Left, y1 = line.Box.Bottom, x2 = line.Box.Right, y2 = line.Box.Bottom;
    if (line.HasBaseline && line.BaseX2 > line.BaseX1) {
      x1 = line.BaseX1;
      y1 = line.BaseY1;
      x2 = line.BaseX2;
      y2 = line.BaseY2;
    }
    // A steep baseline is not a text line Tesseract can have read left to right: taken as
    // level.
    if (std::abs(y2 - y1) > std::abs(x2 - x1)) y2 = y1;
    const auto baseAt = [&](double x) {
      return x2 > x1 ? y1 + (y2 - y1) * (x - x1) / (x2 - x1) : y1;
    };
    // Text height: from the baseline up to the top of the line (ascender height). The font's
    // ascent is that much of its size, so readers take the size for the em of the print and
    // space, join and break its words and lines as they do those of printed text.
    const double middle = (line.Box.Left + line.Box.Right) / 2.0;
    double ascentPx = baseAt(middle) - line.Box.Top;
    const double boxHeight = line.Box.Bottom - line.Box.Top;
    if (ascentPx < 0.3 * boxHeight) ascentPx = boxHeight;
    const double textHeight = std::max(1.0, ascentPx * frame.Scale);
    const double fontSize = textHeight * 1000.0 / kInvisibleAscent;

    std::vector<TLevelWord> words;
    std::vector<TWordSpan> spans;
    for (const TOcrWord& word : line.Words) {
      std::u32string codes = text::Utf8ToCodePoints(word.Text);
      if (codes.empty()) continue;
      const double left = word.Box.Left;
      const double right = word.Box.Right;
      words.push_back({map.X(left, baseAt(left)), map.X(right, baseAt(right)),
                       (map.Y(left, baseAt(left)) + map.Y(right, baseAt(right))) / 2,
                       std::move(codes)});
      spans.push_back({words.back().Start, words.back().End});
    }
    if (words.empty()) continue;
    WidenWordGaps(spans, kMinWordGap * textHeight);
    const std::vector<double> bases = LevelBaselines(words, fontSize, textHeight);

    // A run of words on one baseline is one text matrix, each word then moved along it with
    // Td, its glyphs scaled (Tz) to cover exactly the word's width.
    out += "/F0 " + Numbers({fontSize}) + " Tf\n";
    for (size_t w = 0; w < words.size(); ++w) {
      if (w == 0 || bases[w] != bases[w - 1]) {
        out += "1 0 0 1 " + Numbers({spans[w].Start, bases[w]}) + " Tm ";
      } else {
        out += Numbers({spans[w].Start - spans[w - 1].Start}) + " 0 Td ";
      }
      const double advance = spans[w].End - spans[w].Start;
      const double count = static_cast<double>(words[w].Text.size());
      out += Numbers({100.0 * advance / (count * glyph * fontSize)}) + " Tz " +
             HexCodes(words[w].Text) + " Tj";
      if (w + 1 < words.size()) {
        // A real space between the words, filling the gap, so extractors split them.
        const double gap = std::max(0.0, spans[w + 1].Start - spans[w].End);
        out += ' ' + Numbers({100.0 * gap / (glyph * fontSize)}) + " Tz <0020> Tj";
      }
      out += '\n';
    }
  }
  out += "ET\n";
  return out;
}

}  // namespace

namespace {

// The lines without the words that the page does not show: an image placed on its page may lie
// partly beyond it, and a word nobody can see must not be found.
std::vector<TOcrLine> ShownLines(const TPageText& text, const TTiffPage& page) {
  const TAffine onPage = PagePoints(page).After(text.Frame.ToPage);
  std::vector<TOcrLine> shown;
  for (const TOcrLine& line : text.Lines) {
    TOcrLine kept = line;
    std::erase_if(kept.Words, [&](const TOcrWord& word) {
      const double u = (word.Box.Left + word.Box.Right) / 2.0;
      const double v = (word.Box.Top + word.Box.Bottom) / 2.0;
      const double x = onPage.X(u, v), y = onPage.Y(u, v);
      return !(x >= 0 && x <= page.Placement.PageWidth && y >= 0 && y <= page.Placement.PageHeight);
    });
    if (!kept.Words.empty()) shown.push_back(std::move(kept));
  }
  return shown;
}

}  // namespace

std::string TextLayerContent(const TPageText& text, const TTiffPage& page) {
  if (text.Lines.empty()) return {};
  const TLevelFrame frame = LevelFrame(text, page);
  std::vector<TOcrLine> placedLines;
  if (page.Placed) placedLines = ShownLines(text, page);
  const std::vector<TOcrLine>& lines = page.Placed ? placedLines : text.Lines;
  if (frame.Quarters == 0) return TextLines(lines, frame);
  // Lines read from a page lying turned are set in a frame turned with it, so that they run
  // along the page as it is displayed (its /Rotate).
  static constexpr const char* kTurn[] = {"", "0 1 -1 0 0 0", "-1 0 0 -1 0 0", "0 -1 1 0 0 0"};
  return std::string("q ") + kTurn[frame.Quarters] + " cm\n" + TextLines(lines, frame) + "Q\n";
}

void WriteSearchablePdf(const std::string& path, const std::vector<TDocumentPage>& pages,
                        const std::map<int32_t, std::string>& info, bool imageLayer) {
  if (pages.empty()) throw EEngineFailure(NSOCR_ERROR_NO_PAGES, "the document has no page");

  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.emptyPDF();
  const QOH font = MakeFont(pdf);
  QPDFPageDocumentHelper pageHelper(pdf);
  for (const TDocumentPage& entry : pages) {
    const TTiffPage& page = entry.Source->Page(entry.Index);
    const zelvan::TPagePlacement& placement = page.Placement;
    const double width = placement.PageWidth;
    const double height = placement.PageHeight;
    QOH resources = Dict({{"/Font", Dict({{"/F0", font}})}});
    std::string content;
    if (imageLayer) {
      resources.replaceKey("/XObject", Dict({{"/Im0", MakeImage(pdf, entry)}}));
      content +=
          "q " +
          Numbers({placement.A, placement.B, placement.C, placement.D, placement.E, placement.F},
                  page.Placed ? 4 : 3) +
          " cm /Im0 Do Q\n";
    }
    content += TextLayerContent(entry.Text, page);
    QOH pageDict = pdf.makeIndirectObject(Dict({
        {"/Type", Name("/Page")},
        {"/MediaBox", Array({Int(0), Int(0), Real(width), Real(height)})},
        {"/Resources", resources},
        {"/Contents", QOH::newStream(&pdf, content)},
    }));
    if (entry.Text.Rotate != 0) pageDict.replaceKey("/Rotate", Int(entry.Text.Rotate));
    pageHelper.addPage(QPDFPageObjectHelper(pageDict), false);
  }

  QOH infoDict = pdf.makeIndirectObject(QOH::newDictionary());
  for (const auto& [id, value] : info) {
    const std::string key = InfoKey(id);
    if (!key.empty()) infoDict.replaceKey(key, QOH::newUnicodeString(value));
  }
  infoDict.replaceKey("/Producer",
                      QOH::newUnicodeString(std::string("Zelvan OCR engine (Tesseract ") +
                                            tesseract::TessBaseAPI::Version() + ")"));
  const std::string now = QUtil::qpdf_time_to_pdf_time(QUtil::get_current_qpdf_time());
  infoDict.replaceKey("/CreationDate", QOH::newString(now));
  infoDict.replaceKey("/ModDate", QOH::newString(now));
  pdf.getTrailer().replaceKey("/Info", infoDict);

  TPdfOutput output(path);
  try {
    QPDFWriter writer(pdf);
    writer.setOutputFile(path.c_str(), output.File(), false);
    writer.setObjectStreamMode(qpdf_o_generate);
    writer.setCompressStreams(true);
    writer.write();
  } catch (const EEngineFailure&) {
    throw;
  } catch (const QPDFSystemError& error) {
    throw EEngineFailure(NSOCR_ERROR_WRITE, std::strerror(error.getErrno()));
  } catch (const std::exception& error) {
    throw EEngineFailure(NSOCR_ERROR_WRITE, error.what());
  }
  output.Publish();
}

}  // namespace zelvan::ocr
