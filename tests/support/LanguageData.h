// Whether the OCR engine will find its Tesseract language data: the one condition under which
// the tests that recognise for real run instead of skipping. The folder is found the way the
// engine and Tesseract find it, so a machine never skips one such test and fails another.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zelvan::test {

// The folder of the engine the product runs: bin/ in the product folder, with NSOCR.conf.
std::filesystem::path ProductEngineFolder();

// The folder the engine in `engineFolder` loads language data from: the "tessdata" setting of
// NSOCR.conf there (a relative one below that folder), else $TESSDATA_PREFIX, else
// Tesseract's built-in folder.
std::filesystem::path LanguageDataFolder(
    const std::filesystem::path& engineFolder = ProductEngineFolder());

// Empty when each of `languages` has its <language>.traineddata in that folder; otherwise one
// line naming the missing ones and the folder looked in, for a skip message.
std::string MissingLanguageData(const std::vector<std::string>& languages = {"deu", "eng"},
                                const std::filesystem::path& engineFolder = ProductEngineFolder());

}  // namespace zelvan::test
