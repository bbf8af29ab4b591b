/*
 * Converts file names between system bytes and QString through the zelvan::text path rules, one
 * function each way.
 */
#include "NativePath.h"

#include <string>

#include "UnicodeText.h"

QString DecodePath(const QByteArray& bytes) {
  const std::u16string text = zelvan::text::PathBytesToUtf16(
      std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
  return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QByteArray EncodePath(const QString& path) {
  const std::string bytes = zelvan::text::Utf16ToPathBytes(std::u16string_view(
      reinterpret_cast<const char16_t*>(path.utf16()), static_cast<size_t>(path.size())));
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}
