# The converter's window as a library the program and the tests link, and the program.
find_package(Qt6 REQUIRED COMPONENTS Svg)
add_library(zelvan_converter_ui STATIC
  Main.cpp Main.h
  DropFileTarget.cpp DropFileTarget.h
  SingleInstance.cpp SingleInstance.h
  LauncherProgress.cpp LauncherProgress.h)
set_target_properties(zelvan_converter_ui PROPERTIES AUTOMOC ON)
target_include_directories(zelvan_converter_ui PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(zelvan_converter_ui
  PUBLIC zelvan_conversion Qt6::Widgets Qt6::Network
  PRIVATE Qt6::DBus Qt6::Svg zelvan_warnings)

# The program icon at every size the desktop asks for, and the button's glyph.
set(_zelvan_icon_files)
foreach(_size IN ITEMS 16 32 48 64 128 256)
  list(APPEND _zelvan_icon_files "${PROJECT_SOURCE_DIR}/packaging/icons/${_size}x${_size}/zelvan.png")
endforeach()
qt_add_resources(zelvan_converter_ui zelvan_icons
  PREFIX "/icons" BASE "${PROJECT_SOURCE_DIR}/packaging/icons" FILES ${_zelvan_icon_files})
qt_add_resources(zelvan_converter_ui zelvan_glyphs
  PREFIX "/converter" FILES ConvertGlyph.svg)

add_executable(zelvan zelvan.cpp)
target_link_libraries(zelvan PRIVATE zelvan_converter_ui zelvan_warnings)
