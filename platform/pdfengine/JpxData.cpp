#include "JpxData.h"

extern "C" {
#include <mupdf/pdf.h>
}
#include <openjpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace zelvan::pdf {

namespace {

uint32_t Big32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t Big16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Where the codestream starts: at 0 for a J2K codestream, in the `jp2c` box of a JP2 file;
// size when there is none.
size_t CodestreamStart(const uint8_t* data, size_t size) {
  static const uint8_t kSignature[] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};
  if (size >= 2 && data[0] == 0xFF && data[1] == 0x4F) return 0;
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0)
    return size;
  size_t pos = 0;
  while (pos + 8 <= size) {
    uint64_t length = Big32(data + pos);
    size_t header = 8;
    if (length == 1) {
      if (pos + 16 > size) return size;
      length = (uint64_t{Big32(data + pos + 8)} << 32) | Big32(data + pos + 12);
      header = 16;
    } else if (length == 0) {
      length = size - pos;  // the last box
    }
    if (length < header || length > size - pos) return size;
    if (std::memcmp(data + pos + 4, "jp2c", 4) == 0) return pos + header;
    pos += static_cast<size_t>(length);
  }
  return size;
}

// The enumerated colour space of a JP2 file's `colr` box (16 sRGB, 17 greyscale, ...); 0 for
// a codestream, which has none; -1 for a JP2 file without one, or whose colour is given some
// other way (an ICC profile).
int64_t JpxColourSpace(const uint8_t* data, size_t size) {
  if (size >= 2 && data[0] == 0xFF && data[1] == 0x4F) return 0;
  // The boxes of the file, then those of its `jp2h` header box.
  size_t pos = 12, end = size;
  while (pos + 8 <= end) {
    const uint32_t length = Big32(data + pos);
    if (length < 8 || length > end - pos) return -1;
    const uint8_t* type = data + pos + 4;
    if (std::memcmp(type, "jp2h", 4) == 0) {
      end = pos + length;
      pos += 8;
      continue;
    }
    if (std::memcmp(type, "colr", 4) == 0) {
      if (length < 15 || data[pos + 8] != 1) return -1;  // enumerated
      return Big32(data + pos + 11);
    }
    pos += length;
  }
  return -1;
}

void Quiet(const char*, void*) {}
void Keep(const char* message, void* user) {
  auto* error = static_cast<std::string*>(user);
  if (error->empty()) *error = message;
  while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
}

// openjpeg writes its output through these, into a growing byte vector.
struct TOutput {
  std::vector<uint8_t>* Bytes;
  size_t Position;
  size_t End;  // past the furthest byte written
};
OPJ_SIZE_T Write(void* buffer, OPJ_SIZE_T count, void* user) {
  auto* out = static_cast<TOutput*>(user);
  try {
    if (out->Position + count > out->Bytes->size()) out->Bytes->resize(out->Position + count);
  } catch (...) {
    return static_cast<OPJ_SIZE_T>(-1);
  }
  std::memcpy(out->Bytes->data() + out->Position, buffer, count);
  out->Position += count;
  out->End = std::max(out->End, out->Position);
  return count;
}
OPJ_OFF_T Skip(OPJ_OFF_T count, void* user) {
  auto* out = static_cast<TOutput*>(user);
  if (count < 0 && static_cast<size_t>(-count) > out->Position) return -1;
  out->Position = static_cast<size_t>(static_cast<OPJ_OFF_T>(out->Position) + count);
  return count;
}
OPJ_BOOL Seek(OPJ_OFF_T position, void* user) {
  if (position < 0) return OPJ_FALSE;
  static_cast<TOutput*>(user)->Position = static_cast<size_t>(position);
  return OPJ_TRUE;
}

struct TCodecCloser {
  void operator()(opj_codec_t* codec) const { opj_destroy_codec(codec); }
};
struct TStreamCloser {
  void operator()(opj_stream_t* stream) const { opj_stream_destroy(stream); }
};
struct TImageCloser {
  void operator()(opj_image_t* image) const { opj_image_destroy(image); }
};

}  // namespace

bool JpxDataMatches(const uint8_t* data, size_t size, int width, int height, int components) {
  const size_t start = CodestreamStart(data, size);
  // SOC, then SIZ: length, capabilities, the reference grid and its offsets, the tiles and
  // theirs, the component count, and 3 bytes a component.
  if (start == size || size - start < 4 + 38) return false;
  const uint8_t* siz = data + start + 2;
  if (data[start] != 0xFF || data[start + 1] != 0x4F || siz[0] != 0xFF || siz[1] != 0x51)
    return false;
  const uint16_t count = Big16(siz + 38);
  if (count != components || size - start < 4 + 38 + 2 + 3 * size_t{count}) return false;
  const int64_t gridW = int64_t{Big32(siz + 6)} - Big32(siz + 14);
  const int64_t gridH = int64_t{Big32(siz + 10)} - Big32(siz + 18);
  if (gridW != width || gridH != height) return false;
  for (int c = 0; c < count; ++c) {
    const uint8_t* component = siz + 40 + 3 * c;
    if (component[0] != 7 || component[1] != 1 || component[2] != 1) return false;  // 8 bits
  }
  return true;
}

TKeptJpx KeepableJpx(fz_context* ctx, fz_page* page, int width, int height) {
  TKeptJpx kept;
  pdf_page* pdfPage = pdf_page_from_fz_page(ctx, page);
  if (pdfPage == nullptr) return kept;
  fz_buffer* data = nullptr;
  int components = 0;
  int found = 0;
  std::string error;
  const bool ran = MuTry(ctx, error, [&] {
    pdf_obj* xobjects = pdf_dict_get(ctx, pdf_page_resources(ctx, pdfPage), PDF_NAME(XObject));
    const int n = pdf_dict_len(ctx, xobjects);
    pdf_obj* chosen = nullptr;
    for (int i = 0; i < n; ++i) {
      pdf_obj* image = pdf_dict_get_val(ctx, xobjects, i);
      if (!pdf_is_stream(ctx, image) ||
          !pdf_name_eq(ctx, pdf_dict_get(ctx, image, PDF_NAME(Subtype)), PDF_NAME(Image)) ||
          !pdf_is_jpx_image(ctx, image) || pdf_dict_get_int(ctx, image, PDF_NAME(Width)) != width ||
          pdf_dict_get_int(ctx, image, PDF_NAME(Height)) != height)
        continue;
      ++found;
      chosen = image;
    }
    if (found != 1) return;
    pdf_obj* filter = pdf_dict_get(ctx, chosen, PDF_NAME(Filter));
    if (pdf_is_array(ctx, filter)) {
      if (pdf_array_len(ctx, filter) != 1) return;
      filter = pdf_array_get(ctx, filter, 0);
    }
    pdf_obj* space = pdf_dict_get(ctx, chosen, PDF_NAME(ColorSpace));
    pdf_obj* bits = pdf_dict_get(ctx, chosen, PDF_NAME(BitsPerComponent));
    if (!pdf_name_eq(ctx, filter, PDF_NAME(JPXDecode)) ||
        pdf_dict_get(ctx, chosen, PDF_NAME(SMask)) != nullptr ||
        pdf_dict_get(ctx, chosen, PDF_NAME(Mask)) != nullptr ||
        pdf_dict_get(ctx, chosen, PDF_NAME(Decode)) != nullptr ||
        pdf_dict_get_int(ctx, chosen, PDF_NAME(SMaskInData)) != 0 ||
        (bits != nullptr && pdf_to_int(ctx, bits) != 8))
      return;
    components = pdf_name_eq(ctx, space, PDF_NAME(DeviceGray))  ? 1
                 : pdf_name_eq(ctx, space, PDF_NAME(DeviceRGB)) ? 3
                 : space == nullptr                             ? -1  // the data's own
                                                                : 0;
    if (components == 0) return;
    data = pdf_load_raw_stream(ctx, chosen);
  });
  if (!ran || data == nullptr) {
    fz_drop_buffer(ctx, data);
    return kept;
  }
  unsigned char* bytes = nullptr;
  const size_t size = fz_buffer_storage(ctx, data, &bytes);
  if (components < 0) {
    // Without a colour space in the dictionary the data's own counts: a codestream's gray or
    // RGB by its components, a JP2 file's named sRGB or greyscale (an ICC profile or another
    // space would draw otherwise than the device space the page is stored in).
    const int64_t space = JpxColourSpace(bytes, size);
    components = space == 0    ? (JpxDataMatches(bytes, size, width, height, 1) ? 1 : 3)
                 : space == 16 ? 3
                 : space == 17 ? 1
                               : 0;
  }
  if (components > 0 && JpxDataMatches(bytes, size, width, height, components)) {
    kept.Data.assign(bytes, bytes + size);
    kept.Width = width;
    kept.Height = height;
    kept.Components = components;
  }
  fz_drop_buffer(ctx, data);
  return kept;
}

namespace {

// EncodeJpx to about `bytes` bytes, or (bytes 0) to a PSNR of `psnr` dB.
std::vector<uint8_t> Encode(const uint8_t* rows, size_t rowBytes, int width, int height,
                            int components, size_t bytes, double psnr, std::string& error) {
  std::vector<uint8_t> out;
  error.clear();
  if (width <= 0 || height <= 0 || (components != 1 && components != 3) ||
      (bytes == 0 && !(psnr > 0))) {
    error = "nothing to encode";
    return out;
  }
  if (double(width) * height * components > double(kMaxJpxSamples)) {
    error = "the page is too large to encode as JPEG 2000";
    return out;
  }
  opj_image_cmptparm_t parameters[3] = {};
  for (int c = 0; c < components; ++c) {
    parameters[c].dx = parameters[c].dy = 1;
    parameters[c].w = static_cast<OPJ_UINT32>(width);
    parameters[c].h = static_cast<OPJ_UINT32>(height);
    parameters[c].prec = 8;
    parameters[c].sgnd = 0;
  }
  const std::unique_ptr<opj_image_t, TImageCloser> image(
      opj_image_create(static_cast<OPJ_UINT32>(components), parameters,
                       components == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB));
  if (!image) {
    error = "not enough memory for the image";
    return out;
  }
  image->x0 = image->y0 = 0;
  image->x1 = static_cast<OPJ_UINT32>(width);
  image->y1 = static_cast<OPJ_UINT32>(height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = rows + static_cast<size_t>(y) * rowBytes;
    for (int c = 0; c < components; ++c) {
      OPJ_INT32* to = image->comps[c].data + static_cast<size_t>(y) * static_cast<size_t>(width);
      for (int x = 0; x < width; ++x) to[x] = row[x * components + c];
    }
  }

  opj_cparameters_t settings;
  opj_set_default_encoder_parameters(&settings);
  settings.tcp_numlayers = 1;
  if (bytes > 0) {
    const double raw = double(width) * height * components;
    settings.tcp_rates[0] = static_cast<float>(std::max(1.0, raw / double(bytes)));
    settings.cp_disto_alloc = 1;
  } else {
    settings.tcp_distoratio[0] = static_cast<float>(psnr);
    settings.cp_fixed_quality = 1;
  }
  settings.irreversible = 1;
  settings.tcp_mct = components == 3 ? 1 : 0;
  // Fewer resolution levels where the image is too small for the default six.
  while (settings.numresolution > 1 &&
         std::min(width, height) < (1 << (settings.numresolution - 1)))
    --settings.numresolution;

  // A JP2 file, not a bare codestream: it names its colour space, and poppler takes a bare
  // codestream for a damaged file before it reads it.
  const std::unique_ptr<opj_codec_t, TCodecCloser> codec(opj_create_compress(OPJ_CODEC_JP2));
  if (!codec) {
    error = "openjpeg has no encoder";
    return out;
  }
  opj_set_error_handler(codec.get(), Keep, &error);
  opj_set_warning_handler(codec.get(), Quiet, nullptr);
  opj_set_info_handler(codec.get(), Quiet, nullptr);
  TOutput sink{&out, 0, 0};
  const std::unique_ptr<opj_stream_t, TStreamCloser> stream(
      opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE));
  if (!stream) {
    error = "not enough memory for the stream";
    return out;
  }
  opj_stream_set_user_data(stream.get(), &sink, nullptr);
  opj_stream_set_write_function(stream.get(), Write);
  opj_stream_set_skip_function(stream.get(), Skip);
  opj_stream_set_seek_function(stream.get(), Seek);
  // The code blocks are coded on every core: a page takes seconds on one.
  const bool ok = opj_setup_encoder(codec.get(), &settings, image.get()) &&
                  (!opj_has_thread_support() ||
                   opj_codec_set_threads(codec.get(), std::clamp(opj_get_num_cpus(), 1, 8))) &&
                  opj_start_compress(codec.get(), image.get(), stream.get()) &&
                  opj_encode(codec.get(), stream.get()) &&
                  opj_end_compress(codec.get(), stream.get());
  if (!ok) {
    if (error.empty()) error = "openjpeg cannot encode the page";
    out.clear();
    return out;
  }
  out.resize(sink.End);
  return out;
}

}  // namespace

std::vector<uint8_t> EncodeJpx(const uint8_t* rows, size_t rowBytes, int width, int height,
                               int components, size_t bytes, std::string& error) {
  if (bytes == 0) {
    error = "nothing to encode";
    return {};
  }
  return Encode(rows, rowBytes, width, height, components, bytes, 0, error);
}

std::vector<uint8_t> EncodeJpxToPsnr(const uint8_t* rows, size_t rowBytes, int width, int height,
                                     int components, double psnr, std::string& error) {
  return Encode(rows, rowBytes, width, height, components, 0, psnr, error);
}

}  // namespace zelvan::pdf
