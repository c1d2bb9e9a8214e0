# The libraries tgatool's readers need (libdeflate: PNG's image data, faster than zlib), and tga_reader_libraries, an interface target that
# carries them: tgatool's reading layer links it, and so do the fuzz targets that compile the
# same sources with their own instrumentation. Included by tgatool/CMakeLists.txt and by
# fuzz/CMakeLists.txt; sets TGA_READER_SOURCES.
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(GIF REQUIRED)
find_package(TIFF REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NETPBM REQUIRED IMPORTED_TARGET netpbm)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux)
pkg_check_modules(DEFLATE REQUIRED IMPORTED_TARGET libdeflate)

set(TGA_READER_SOURCES
  ${PROJECT_SOURCE_DIR}/tgatool/src/readers/Readers.cpp
  ${PROJECT_SOURCE_DIR}/tgatool/src/readers/ReaderSupport.cpp
  ${PROJECT_SOURCE_DIR}/tgatool/src/readers/Png.cpp
  ${PROJECT_SOURCE_DIR}/tgatool/src/readers/Jpeg.cpp
  ${PROJECT_SOURCE_DIR}/tgatool/src/readers/Gif.cpp
  ${PROJECT_SOURCE_DIR}/tgatool/src/readers/Bmp.cpp
  ${PROJECT_SOURCE_DIR}/tgatool/src/readers/Netpbm.cpp
  ${PROJECT_SOURCE_DIR}/tgatool/src/readers/WebP.cpp
  ${PROJECT_SOURCE_DIR}/tgatool/src/readers/Tiff.cpp
  ${PROJECT_SOURCE_DIR}/tgatool/src/readers/Orientation.cpp)

if(NOT TARGET tga_reader_libraries)
  add_library(tga_reader_libraries INTERFACE)
  target_link_libraries(tga_reader_libraries INTERFACE PNG::PNG JPEG::JPEG GIF::GIF TIFF::TIFF
                        PkgConfig::NETPBM PkgConfig::WEBP PkgConfig::DEFLATE)
  target_include_directories(tga_reader_libraries INTERFACE ${PROJECT_SOURCE_DIR}/tgatool/src)
endif()

if(TARGET tgahost AND NOT TARGET tgatool_readers)
  add_library(tgatool_readers STATIC ${TGA_READER_SOURCES})
  target_link_libraries(tgatool_readers PUBLIC tga_reader_libraries tgahost PRIVATE tga_warnings)
endif()
