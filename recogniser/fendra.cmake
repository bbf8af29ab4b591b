# The recogniser's window (TOcrMain) and its request socket: a Widgets library the program
# and the tests link, and the program fendra in the product folder.
add_library(zelvan_recogniser_ui STATIC
  FendraMain.cpp FendraMain.h
  CopyDataMessage.cpp CopyDataMessage.h)
target_include_directories(zelvan_recogniser_ui PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(zelvan_recogniser_ui
  PUBLIC Qt6::Widgets Qt6::Network zelvan_ocrjob zelvan_tasks zelvan_common
  PRIVATE zelvan_warnings)

add_executable(fendra fendra.cpp)
set_target_properties(fendra PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${ZELVAN_PRODUCT_DIR}")
target_link_libraries(fendra PRIVATE zelvan_recogniser_ui zelvan_warnings)
