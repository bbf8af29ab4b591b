#include "JpegBlocks.h"

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zelvan::pdf {

namespace {

struct TJpegError {
  jpeg_error_mgr Manager;  // first, so libjpeg's pointer to it is a pointer to the whole
  std::jmp_buf Jump;
  char Text[JMSG_LENGTH_MAX];
};

// libjpeg's default would end the process; this returns to the guarded call instead. Only
// libjpeg's own C frames and RunLibjpeg, which holds nothing to destroy, lie between the two.
[[noreturn]] void ErrorExit(j_common_ptr info) {
  auto* error = reinterpret_cast<TJpegError*>(info->err);
  (*info->err->format_message)(info, error->Text);
  std::longjmp(error->Jump, 1);
}

void NoMessage(j_common_ptr) {}

// Everything libjpeg holds, in plain C objects: made and used inside RunLibjpeg, given back
// by Release whether it succeeded or not.
struct TWork {
  TJpegError Error;
  jpeg_decompress_struct Source;  // the JPEG, read as coefficients
  jpeg_compress_struct Patch;     // the area's pixels, encoded with the JPEG's own tables
  jpeg_decompress_struct PatchRead;
  jpeg_compress_struct Result;
  bool SourceMade, PatchMade, PatchReadMade, ResultMade;
  unsigned char* PatchData;
  unsigned long PatchSize;
  unsigned char* ResultData;
  unsigned long ResultSize;
};

struct TInput {
  const uint8_t* Jpeg;
  size_t Size;
  const uint8_t* Pixels;
  size_t RowBytes;
  int Components;
  bool YCbCr;
  TPixelArea Area;
  TJpegCanvas Canvas;
};

// Copies component ci's blocks of the MCU (mx, my) of `from` to the MCU (tx, ty) of `to`.
void CopyMcu(j_decompress_ptr from, jvirt_barray_ptr* fromBlocks, j_decompress_ptr to,
             jvirt_barray_ptr* toBlocks, int ci, JDIMENSION mx, JDIMENSION my, JDIMENSION tx,
             JDIMENSION ty) {
  const jpeg_component_info& f = from->comp_info[ci];
  const jpeg_component_info& t = to->comp_info[ci];
  const JDIMENSION perW = from->num_components == 1 ? 1 : JDIMENSION(f.h_samp_factor);
  const JDIMENSION perH = from->num_components == 1 ? 1 : JDIMENSION(f.v_samp_factor);
  for (JDIMENSION j = 0; j < perH; ++j) {
    const JDIMENSION fy = my * perH + j, ty2 = ty * perH + j;
    if (fy >= f.height_in_blocks || ty2 >= t.height_in_blocks) break;
    JBLOCKROW source = (*from->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(from),
                                                        fromBlocks[ci], fy, 1, FALSE)[0];
    JBLOCKROW target = (*to->mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(to),
                                                      toBlocks[ci], ty2, 1, TRUE)[0];
    for (JDIMENSION i = 0; i < perW; ++i) {
      const JDIMENSION fx = mx * perW + i, tx2 = tx * perW + i;
      if (fx >= f.width_in_blocks || tx2 >= t.width_in_blocks) break;
      std::memcpy(target[tx2], source[fx], sizeof(JBLOCK));
    }
  }
}

// Returns the replaced area (MCU-aligned), or an empty one when libjpeg fails or the area
// misses the image.
bool RunLibjpeg(TWork& w, const TInput& in, TPixelArea& replaced) {
  if (setjmp(w.Error.Jump) != 0) return false;
  jpeg_decompress_struct& src = w.Source;
  src.err = &w.Error.Manager;
  jpeg_create_decompress(&src);
  w.SourceMade = true;
  jpeg_mem_src(&src, in.Jpeg, static_cast<unsigned long>(in.Size));
  jpeg_read_header(&src, TRUE);
  if (src.num_components != in.Components || src.progressive_mode || src.data_precision != 8)
    return false;
  // The colour as the page's reader takes it, which the blocks drawn anew are encoded in.
  if (in.Components == 3) src.jpeg_color_space = in.YCbCr ? JCS_YCbCr : JCS_RGB;
  jvirt_barray_ptr* coefficients = jpeg_read_coefficients(&src);

  // The area grown to whole MCUs (one block for a single component) and kept on the image.
  const int width = static_cast<int>(src.image_width);
  const int height = static_cast<int>(src.image_height);
  const int mcuW = src.num_components == 1 ? DCTSIZE : DCTSIZE * src.max_h_samp_factor;
  const int mcuH = src.num_components == 1 ? DCTSIZE : DCTSIZE * src.max_v_samp_factor;
  const TJpegCanvas& canvas = in.Canvas;
  const bool widened = canvas.Width != width || canvas.Height != height;
  if (canvas.X < 0 || canvas.Y < 0 || canvas.X % mcuW != 0 || canvas.Y % mcuH != 0 ||
      canvas.X + width > canvas.Width || canvas.Y + height > canvas.Height)
    return false;
  TPixelArea a;
  if (widened) {
    // Around the JPEG lie new pixels: the whole image is encoded, then the JPEG's own blocks
    // put back in their places.
    a = TPixelArea{0, 0, canvas.Width, canvas.Height};
  } else {
    a.X0 = std::max(0, in.Area.X0) / mcuW * mcuW;
    a.Y0 = std::max(0, in.Area.Y0) / mcuH * mcuH;
    a.X1 = std::min(width, (std::max(0, in.Area.X1) + mcuW - 1) / mcuW * mcuW);
    a.Y1 = std::min(height, (std::max(0, in.Area.Y1) + mcuH - 1) / mcuH * mcuH);
    if (a.X1 <= a.X0 || a.Y1 <= a.Y0) return false;
  }

  // The area's pixels, encoded as the JPEG itself would be.
  jpeg_compress_struct& patch = w.Patch;
  patch.err = &w.Error.Manager;
  jpeg_create_compress(&patch);
  w.PatchMade = true;
  jpeg_mem_dest(&patch, &w.PatchData, &w.PatchSize);
  jpeg_copy_critical_parameters(&src, &patch);
  patch.image_width = static_cast<JDIMENSION>(a.X1 - a.X0);
  patch.image_height = static_cast<JDIMENSION>(a.Y1 - a.Y0);
  patch.input_components = in.Components;
  patch.in_color_space = in.Components == 3 ? JCS_RGB : JCS_GRAYSCALE;
  jpeg_start_compress(&patch, TRUE);
  for (int y = a.Y0; y < a.Y1; ++y) {
    // libjpeg takes writable rows but only reads them.
    JSAMPROW row =
        const_cast<JSAMPROW>(in.Pixels + static_cast<size_t>(y) * in.RowBytes +
                             static_cast<size_t>(a.X0) * static_cast<size_t>(in.Components));
    jpeg_write_scanlines(&patch, &row, 1);
  }
  jpeg_finish_compress(&patch);

  jpeg_decompress_struct& read = w.PatchRead;
  read.err = &w.Error.Manager;
  jpeg_create_decompress(&read);
  w.PatchReadMade = true;
  jpeg_mem_src(&read, w.PatchData, w.PatchSize);
  jpeg_read_header(&read, TRUE);
  jvirt_barray_ptr* patchCoefficients = jpeg_read_coefficients(&read);

  j_decompress_ptr kept = &src;  // whose coefficients the result is written from
  jvirt_barray_ptr* keptCoefficients = coefficients;
  if (widened) {
    // The JPEG's MCUs outside the area go back in place of the new ones. An MCU cut by the
    // JPEG's right or bottom edge holds padding beyond it, so it goes back only where the
    // image ends there too.
    const int columns = (width + mcuW - 1) / mcuW, rows = (height + mcuH - 1) / mcuH;
    const bool rightEdge = canvas.X + width == canvas.Width;
    const bool bottomEdge = canvas.Y + height == canvas.Height;
    for (int my = 0; my < rows; ++my) {
      const int y0 = canvas.Y + my * mcuH;
      if ((my + 1) * mcuH > height && !bottomEdge) continue;
      for (int mx = 0; mx < columns; ++mx) {
        const int x0 = canvas.X + mx * mcuW;
        if ((mx + 1) * mcuW > width && !rightEdge) continue;
        const bool meets =
            x0 < in.Area.X1 && x0 + mcuW > in.Area.X0 && y0 < in.Area.Y1 && y0 + mcuH > in.Area.Y0;
        if (meets) continue;
        for (int ci = 0; ci < src.num_components; ++ci)
          CopyMcu(&src, coefficients, &read, patchCoefficients, ci, JDIMENSION(mx), JDIMENSION(my),
                  JDIMENSION(x0 / mcuW), JDIMENSION(y0 / mcuH));
      }
    }
    kept = &read;
    keptCoefficients = patchCoefficients;
  } else {
    // The area's blocks in place of the JPEG's own.
    for (int ci = 0; ci < src.num_components; ++ci) {
      const jpeg_component_info& to = src.comp_info[ci];
      const jpeg_component_info& from = read.comp_info[ci];
      const int blocksW = src.num_components == 1 ? 1 : src.max_h_samp_factor / to.h_samp_factor;
      const int blocksH = src.num_components == 1 ? 1 : src.max_v_samp_factor / to.v_samp_factor;
      const auto left = static_cast<JDIMENSION>(a.X0 / (DCTSIZE * blocksW));
      const auto top = static_cast<JDIMENSION>(a.Y0 / (DCTSIZE * blocksH));
      for (JDIMENSION by = 0; by < from.height_in_blocks && top + by < to.height_in_blocks; ++by) {
        JBLOCKROW target = (*src.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&src),
                                                          coefficients[ci], top + by, 1, TRUE)[0];
        JBLOCKROW origin = (*read.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&read),
                                                           patchCoefficients[ci], by, 1, FALSE)[0];
        const JDIMENSION count = std::min(from.width_in_blocks, to.width_in_blocks - left);
        std::memcpy(target + left, origin, sizeof(JBLOCK) * count);
      }
    }
  }

  // The JPEG again from its coefficients, with Huffman tables fitted to them.
  jpeg_compress_struct& result = w.Result;
  result.err = &w.Error.Manager;
  jpeg_create_compress(&result);
  w.ResultMade = true;
  jpeg_mem_dest(&result, &w.ResultData, &w.ResultSize);
  jpeg_copy_critical_parameters(kept, &result);
  result.optimize_coding = TRUE;
  jpeg_write_coefficients(&result, keptCoefficients);
  jpeg_finish_compress(&result);
  jpeg_finish_decompress(&read);
  jpeg_finish_decompress(&src);
  replaced = a;
  return true;
}

void Release(TWork& w) {
  if (w.ResultMade) jpeg_destroy_compress(&w.Result);
  if (w.PatchReadMade) jpeg_destroy_decompress(&w.PatchRead);
  if (w.PatchMade) jpeg_destroy_compress(&w.Patch);
  if (w.SourceMade) jpeg_destroy_decompress(&w.Source);
  std::free(w.PatchData);
  std::free(w.ResultData);
}

// Decodes every row of `jpeg` into one row's buffer; false on any error or warning.
// `rowBuffer` is the caller's: nothing here needs destroying when libjpeg jumps back.
bool DecodeAll(TJpegError& error, jpeg_decompress_struct& info, bool& made, const uint8_t* jpeg,
               size_t size, int width, int height, std::vector<JSAMPLE>& rowBuffer) {
  if (setjmp(error.Jump) != 0) return false;
  info.err = &error.Manager;
  jpeg_create_decompress(&info);
  made = true;
  jpeg_mem_src(&info, jpeg, static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  if (static_cast<int>(info.image_width) != width || static_cast<int>(info.image_height) != height)
    return false;
  // Chroma is still entropy-decoded (where damage shows), but not transformed or upsampled.
  if (info.jpeg_color_space == JCS_YCbCr) info.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&info);
  rowBuffer.resize(static_cast<size_t>(info.output_width) *
                   static_cast<size_t>(info.output_components));
  JSAMPROW row = rowBuffer.data();
  while (info.output_scanline < info.output_height) {
    if (jpeg_read_scanlines(&info, &row, 1) != 1) return false;
  }
  jpeg_finish_decompress(&info);
  return error.Manager.num_warnings == 0;
}

struct TTrialWork {
  TJpegError Error{};
  jpeg_compress_struct Encoder{};
  jpeg_decompress_struct Decoder{};
  bool EncoderMade = false, DecoderMade = false;
  unsigned char* Data = nullptr;  // malloc'ed by libjpeg's memory destination
  unsigned long Size = 0;
  std::vector<JSAMPLE> Row;  // sized by the caller: nothing here is allocated under a jump
  double Squares = 0;
};

struct TTrialInput {
  const uint8_t* Rows;
  size_t RowBytes;
  int Width, Height, Components, Quality;
};

bool RunTrial(TTrialWork& w, const TTrialInput& in) {
  if (setjmp(w.Error.Jump) != 0) return false;
  jpeg_compress_struct& enc = w.Encoder;
  enc.err = &w.Error.Manager;
  jpeg_create_compress(&enc);
  w.EncoderMade = true;
  jpeg_mem_dest(&enc, &w.Data, &w.Size);
  enc.image_width = static_cast<JDIMENSION>(in.Width);
  enc.image_height = static_cast<JDIMENSION>(in.Height);
  enc.input_components = in.Components;
  enc.in_color_space = in.Components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&enc);
  jpeg_set_quality(&enc, in.Quality, TRUE);
  enc.optimize_coding = FALSE;
  if (in.Components == 3) {
    enc.comp_info[0].h_samp_factor = enc.comp_info[0].v_samp_factor = 2;
    for (int c = 1; c < 3; ++c) enc.comp_info[c].h_samp_factor = enc.comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(&enc, TRUE);
  for (int y = 0; y < in.Height; ++y) {
    // libjpeg does not write through the row pointer.
    auto* row = const_cast<JSAMPLE*>(in.Rows + static_cast<size_t>(y) * in.RowBytes);
    jpeg_write_scanlines(&enc, &row, 1);
  }
  jpeg_finish_compress(&enc);

  jpeg_decompress_struct& dec = w.Decoder;
  dec.err = &w.Error.Manager;
  jpeg_create_decompress(&dec);
  w.DecoderMade = true;
  jpeg_mem_src(&dec, w.Data, w.Size);
  jpeg_read_header(&dec, TRUE);
  dec.out_color_space = in.Components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&dec);
  JSAMPROW row = w.Row.data();
  const size_t samples = static_cast<size_t>(in.Width) * static_cast<size_t>(in.Components);
  while (dec.output_scanline < dec.output_height) {
    const uint8_t* source = in.Rows + static_cast<size_t>(dec.output_scanline) * in.RowBytes;
    if (jpeg_read_scanlines(&dec, &row, 1) != 1) return false;
    uint64_t squares = 0;
    for (size_t i = 0; i < samples; ++i) {
      const int d = int(row[i]) - int(source[i]);
      squares += static_cast<uint64_t>(d * d);
    }
    w.Squares += static_cast<double>(squares);
  }
  jpeg_finish_decompress(&dec);
  return true;
}

}  // namespace

TJpegTrial TryJpeg(const uint8_t* rows, size_t rowBytes, int width, int height, int components,
                   int quality) {
  TJpegTrial trial;
  if (width <= 0 || height <= 0 || (components != 1 && components != 3)) return trial;
  TTrialWork work;
  jpeg_std_error(&work.Error.Manager);
  work.Error.Manager.error_exit = ErrorExit;
  work.Error.Manager.output_message = NoMessage;
  work.Row.resize(static_cast<size_t>(width) * static_cast<size_t>(components));
  const bool ok = RunTrial(work, TTrialInput{rows, rowBytes, width, height, components, quality});
  if (work.DecoderMade) jpeg_destroy_decompress(&work.Decoder);
  if (work.EncoderMade) jpeg_destroy_compress(&work.Encoder);
  if (ok) {
    trial.Size = work.Size;
    const double mean = work.Squares / (double(width) * height * components);
    trial.Psnr = mean > 0 ? 10.0 * std::log10(255.0 * 255.0 / mean) : 99.0;
  }
  std::free(work.Data);
  return trial;
}

bool JpegDecodesCleanly(const uint8_t* jpeg, size_t size, int width, int height) {
  TJpegError error{};
  jpeg_std_error(&error.Manager);
  error.Manager.error_exit = ErrorExit;
  error.Manager.output_message = NoMessage;
  jpeg_decompress_struct info{};
  bool made = false;
  std::vector<JSAMPLE> rowBuffer;
  const bool clean = DecodeAll(error, info, made, jpeg, size, width, height, rowBuffer);
  if (made) jpeg_destroy_decompress(&info);
  return clean;
}

TPixelArea ReplaceJpegBlocks(const uint8_t* jpeg, size_t size, const uint8_t* pixels,
                             size_t rowBytes, int components, bool ycbcr, TPixelArea area,
                             TJpegCanvas canvas, std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  error.clear();
  TWork work{};
  jpeg_std_error(&work.Error.Manager);
  work.Error.Manager.error_exit = ErrorExit;
  work.Error.Manager.output_message = NoMessage;
  TPixelArea replaced;
  const TInput input{jpeg, size, pixels, rowBytes, components, ycbcr, area, canvas};
  const bool ok = RunLibjpeg(work, input, replaced);
  if (ok) {
    try {
      out.assign(work.ResultData, work.ResultData + work.ResultSize);
    } catch (...) {
      Release(work);
      throw;
    }
  } else {
    error = work.Error.Text[0] != '\0' ? work.Error.Text : "the JPEG cannot be rewritten";
    replaced = TPixelArea{};
  }
  Release(work);
  return replaced;
}

}  // namespace zelvan::pdf
