#include "SearchablePdfWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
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
      {"/FontBBox", Array({Int(0), Int(0), Int(kInvisibleGlyphAdvance), Int(1000)})},
      {"/ItalicAngle", Int(0)},
      {"/Ascent", Int(1000)},
      {"/Descent", Int(0)},
      {"/CapHeight", Int(1000)},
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
    case TImageCoding::Decoded: {
      const bool bilevel = page.BitsPerSample == 1 && page.SamplesPerPixel == 1 &&
                           (page.Photometric == 0 || page.Photometric == 1);
      const bool gray = !bilevel && page.SamplesPerPixel == 1;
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
      throw EEngineFailure(NSOCR_ERROR_WRITE, "cannot create a file in " + folder + ": " +
                                                  std::strerror(errno));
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
      throw EEngineFailure(NSOCR_ERROR_WRITE, "cannot create a file in " + folder + ": " +
                                                  std::strerror(errno));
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

// Extractors join two words whose gap is narrow for the font size (pdftotext -raw below about
// 0.15 of it), and a recognised word's box may reach into the gap (a speck, a serif). So each
// gap is at least this much of the line's font size.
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

// The text lines in a space whose units are sx by sy of the lines' pixels, y up from pixel row
// `pageHeight` (the bottom of the image they were read from).
std::string TextLines(const std::vector<TOcrLine>& lines, double sx, double sy, double pageHeight) {
  const double glyph = kInvisibleGlyphAdvance / 1000.0;
  std::string out = "BT\n3 Tr\n";
  for (const TOcrLine& line : lines) {
    double x1 = line.Box.Left, y1 = line.Box.Bottom, x2 = line.Box.Right, y2 = line.Box.Bottom;
    if (line.HasBaseline && line.BaseX2 > line.BaseX1) {
      x1 = line.BaseX1;
      y1 = line.BaseY1;
      x2 = line.BaseX2;
      y2 = line.BaseY2;
    }
    const auto baseAt = [&](double x) {
      return x2 > x1 ? y1 + (y2 - y1) * (x - x1) / (x2 - x1) : y1;
    };
    // Direction of the baseline on the page (PDF's y axis points up); a steep baseline is not a
    // text line Tesseract can have read left to right, so it is taken as level.
    const double dx = (x2 - x1) * sx;
    const double dy = -(y2 - y1) * sy;
    const double length = std::hypot(dx, dy);
    double cosine = length > 0 ? dx / length : 1;
    double sine = length > 0 ? dy / length : 0;
    if (cosine < 0.5) {
      cosine = 1;
      sine = 0;
    }
    // Font size: from the baseline up to the top of the line (ascender height).
    const double middle = (line.Box.Left + line.Box.Right) / 2.0;
    double ascentPx = baseAt(middle) - line.Box.Top;
    const double boxHeight = line.Box.Bottom - line.Box.Top;
    if (ascentPx < 0.3 * boxHeight) ascentPx = boxHeight;
    const double fontSize = std::max(1.0, ascentPx * sy);

    // Each word's span along the baseline, in points; narrow gaps widened (WidenWordGaps).
    std::vector<TWordSpan> spans;
    std::vector<std::u32string> texts;
    for (const TOcrWord& word : line.Words) {
      std::u32string codes = text::Utf8ToCodePoints(word.Text);
      if (codes.empty()) continue;
      spans.push_back({word.Box.Left * sx / cosine, word.Box.Right * sx / cosine});
      texts.push_back(std::move(codes));
    }
    if (spans.empty()) continue;
    WidenWordGaps(spans, kMinWordGap * fontSize);

    // The line's text matrix sits on the baseline below the first word; each word then moves
    // along the baseline with Td, its glyphs scaled (Tz) to cover exactly the word's width.
    const double originX = spans[0].Start * cosine;
    const double originY = (pageHeight - baseAt(originX / sx)) * sy;
    out += "/F0 " + Numbers({fontSize}) + " Tf\n";
    out += Numbers({cosine, sine, -sine, cosine}, 5) + ' ' + Numbers({originX, originY}) + " Tm ";
    for (size_t w = 0; w < spans.size(); ++w) {
      if (w > 0) out += Numbers({spans[w].Start - spans[w - 1].Start}) + " 0 Td ";
      const double advance = spans[w].End - spans[w].Start;
      const double count = static_cast<double>(texts[w].size());
      out += Numbers({100.0 * advance / (count * glyph * fontSize)}) + " Tz " + HexCodes(texts[w]) +
             " Tj";
      if (w + 1 < spans.size()) {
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

std::string TextLayerContent(const TPageText& text, const TTiffPage& page) {
  if (text.Lines.empty()) return {};
  const double kx = 72.0 / page.XDpi;
  const double ky = 72.0 / page.YDpi;
  const TAffine& f = text.Frame.ToPage;
  if (f.IsIdentity()) return TextLines(text.Lines, kx, ky, page.Height);
  // Read from a prepared image: the lines are set in its pixels (y up from its bottom row) and
  // one matrix carries them onto the page, (p, q) -> pixel (u, v) = (p, h - q) -> page pixel
  // f(u, v) -> point (kx x, ky (H - y)). So turned, scaled or levelled lines lie on the
  // printed ones.
  const double h = text.Frame.Height;
  const double H = page.Height;
  return "q " +
         Numbers({kx * f.A, -ky * f.B, -kx * f.C, ky * f.D, kx * (f.C * h + f.E),
                  ky * (H - f.D * h - f.F)},
                 6) +
         " cm\n" + TextLines(text.Lines, 1, 1, h) + "Q\n";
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
    const double width = page.Width * 72.0 / page.XDpi;
    const double height = page.Height * 72.0 / page.YDpi;
    QOH resources = Dict({{"/Font", Dict({{"/F0", font}})}});
    std::string content;
    if (imageLayer) {
      resources.replaceKey("/XObject", Dict({{"/Im0", MakeImage(pdf, entry)}}));
      content += "q " + Numbers({width, 0, 0, height, 0, 0}, 3) + " cm /Im0 Do Q\n";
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
