# The OCR job (Tiff2PDFOCR task body) and its run-time binding of the engine library.
add_library(zelvan_ocrjob STATIC
  OcrJob.cpp OcrJob.h
  NsocrLibrary.cpp NsocrLibrary.h)
target_include_directories(zelvan_ocrjob PUBLIC
  "${CMAKE_CURRENT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/platform/ocrengine")
target_link_libraries(zelvan_ocrjob
  PUBLIC Qt6::Core zelvan_tasks zelvan_common zelvan_loader
  PRIVATE zelvan_warnings)
