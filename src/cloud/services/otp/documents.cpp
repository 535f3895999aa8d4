/*
 * Turns a text into a QR symbol, the symbol into a PNG or a data URI, and a list of codes into a
 * one-page PDF. EncodeQR copies the modules out of libqrencode's memory, so a QrCode stands on its
 * own afterwards. Everything is built in memory and returned as strings. The C libraries report
 * trouble in different ways, by a null pointer, a long jump or an error callback, and each is
 * turned into a Result error.
 */
#include "cloud/services/otp/documents.h"

#include <hpdf.h>
#include <png.h>
#include <qrencode.h>

#include <memory>

#include "common/crypto/encryption.h"

namespace zc::services::otp {

Result<QrCode> EncodeQR(std::string_view text) {
  std::string s(text);
  // Version 0 lets the library choose the smallest symbol that holds the text. The deleter frees
  // its memory on every way out.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> q(QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_Q), QRcode_free);
  if (!q) return Fail(NewError("qrencode: text does not fit a QR symbol"));
  QrCode out;
  out.Width = q->width;
  out.Modules.resize(static_cast<size_t>(q->width) * q->width);
  // libqrencode packs several flags into each byte; only the lowest bit says whether the module is
  // dark.
  for (size_t i = 0; i < out.Modules.size(); ++i) out.Modules[i] = (q->data[i] & 1) != 0;
  return out;
}

Result<std::string> QrCode::PNG(int sizePx) const {
  const int quiet = 4;
  const int modules = Width + 2 * quiet;
  // Whole pixels per module, rounded down, keep the edges sharp. A 21-module symbol has 29 with
  // its margins; 256 / 29 = 8, so the image is 232 pixels wide. A sizePx below the module count
  // still gives one pixel each.
  const int scale = std::max(1, sizePx / std::max(1, modules));
  const int px = modules * scale;
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return Fail(NewError("png: cannot create writer"));
  png_infop info = png_create_info_struct(png);
  std::vector<png_byte> row(static_cast<size_t>(px));
  // libpng reports errors by jumping back to this line, so the clean-up here also serves every
  // failing call below.
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return Fail(NewError("png: encoding failed"));
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<const char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(px), static_cast<png_uint_32>(px), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < px; ++y) {
    int my = y / scale - quiet;
    for (int x = 0; x < px; ++x) {
      int mx = x / scale - quiet;
      // Pixels of the margin give coordinates outside the symbol (with scale 8, y = 0 gives my =
      // -4). The range tests must come first because Dark doesn't check its index.
      bool dark = mx >= 0 && my >= 0 && mx < Width && my < Width && Dark(mx, my);
      row[static_cast<size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Result<std::string> QrCode::PNGDataURI(int sizePx) const {
  auto png = PNG(sizePx);
  if (!png) return Fail(png.error());
  return "data:image/png;base64," + encryption::Base64Encode(encryption::AsBytes(*png));
}

namespace {

// Only sets the flag and returns, so drawing goes on after an error and ReservedCodesPDF looks at
// the flag once before saving.
void OnHaruError(HPDF_STATUS, HPDF_STATUS, void* user) { *static_cast<bool*>(user) = true; }

// 72 points and 25.4 mm both make one inch.
constexpr double kPtPerMM = 72.0 / 25.4;

}  // namespace

Result<std::string> ReservedCodesPDF(const std::vector<std::string>& codes) {
  bool failed = false;
  std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, decltype(&HPDF_Free)> doc(HPDF_New(OnHaruError, &failed),
                                                                             HPDF_Free);
  if (!doc) return Fail(NewError("failed to make pdf file with reserved codes: cannot create document"));
  HPDF_Page page = HPDF_AddPage(doc.get());
  HPDF_Page_SetSize(page, HPDF_PAGE_SIZE_A4, HPDF_PAGE_PORTRAIT);
  HPDF_Font font = HPDF_GetFont(doc.get(), "Helvetica", nullptr);
  const double fontSize = 14;
  HPDF_Page_SetFontAndSize(page, font, static_cast<HPDF_REAL>(fontSize));
  const double pageHeight = HPDF_Page_GetHeight(page);
  // The writer's defaults: 10 mm margins, a cell's text 1 mm in from its left edge and centred
  // vertically on the cell (baseline at half height plus 0.3 of the font size).
  const double margin = 10, cellH = 10, textIn = 1;
  double x = margin, y = margin;
  for (size_t i = 0; i < codes.size(); ++i) {
    const double w = i % 2 == 0 ? 40 : 80;
    // Measured from the top: the first row gives 10 + 5 + 1.48 = 16.48 mm. PDF coordinates start
    // at the bottom, hence the subtraction from the page height below.
    const double baselineMM = y + cellH / 2 + 0.3 * fontSize / kPtPerMM;
    HPDF_Page_BeginText(page);
    HPDF_Page_TextOut(page, static_cast<HPDF_REAL>((x + textIn) * kPtPerMM),
                      static_cast<HPDF_REAL>(pageHeight - baselineMM * kPtPerMM), codes[i].c_str());
    HPDF_Page_EndText(page);
    x += w;
    // After the second code of a pair the position returns to the left margin, one cell lower.
    // Texts therefore start at 11 mm and 51 mm.
    if (i % 2 == 1) {
      x = margin;
      y += cellH;
    }
  }
  if (failed || HPDF_SaveToStream(doc.get()) != HPDF_OK) {
    return Fail(NewError("failed to make pdf file with reserved codes: libharu error"));
  }
  std::string out(HPDF_GetStreamSize(doc.get()), '\0');
  HPDF_UINT32 size = static_cast<HPDF_UINT32>(out.size());
  HPDF_ResetStream(doc.get());
  if (HPDF_ReadFromStream(doc.get(), reinterpret_cast<HPDF_BYTE*>(out.data()), &size) != HPDF_OK &&
      size != out.size()) {
    return Fail(NewError("failed to make pdf file with reserved codes: cannot read the stream"));
  }
  out.resize(size);
  return out;
}

}  // namespace zc::services::otp
