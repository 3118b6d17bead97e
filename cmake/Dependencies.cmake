# Third-party libraries, each behind one imported target.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# OpenCV: only core and imgproc are installed, and they ship neither a .pc file
# nor a CMake package, so the headers and the two libraries are found directly.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OPENCV_CORE_LIBRARY opencv_core REQUIRED)
find_library(OPENCV_IMGPROC_LIBRARY opencv_imgproc REQUIRED)
add_library(OpenCV::CoreImgproc INTERFACE IMPORTED)
target_include_directories(OpenCV::CoreImgproc SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_link_libraries(OpenCV::CoreImgproc INTERFACE ${OPENCV_IMGPROC_LIBRARY} ${OPENCV_CORE_LIBRARY})

# FFmpeg 5.1 with x264 behind libavcodec.
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)

# CPython 3.11 for embedding. Debian's own python3.11-config is used: the one
# first on PATH may belong to another build without the embedding library.
find_program(PYTHON311_CONFIG python3.11-config PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(PYTHON311_EXECUTABLE python3.11 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
execute_process(COMMAND ${PYTHON311_CONFIG} --includes
    OUTPUT_VARIABLE _py_includes OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${PYTHON311_CONFIG} --ldflags --embed
    OUTPUT_VARIABLE _py_ldflags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${PYTHON311_EXECUTABLE} -c "import sysconfig; print(sysconfig.get_paths()['stdlib'])"
    OUTPUT_VARIABLE PYTHON311_STDLIB OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(_py_includes UNIX_COMMAND "${_py_includes}")
separate_arguments(_py_ldflags UNIX_COMMAND "${_py_ldflags}")
set(_py_include_dirs "")
foreach(flag IN LISTS _py_includes)
    string(REGEX REPLACE "^-I" "" dir "${flag}")
    list(APPEND _py_include_dirs "${dir}")
endforeach()
list(REMOVE_DUPLICATES _py_include_dirs)
add_library(Python311::Embed INTERFACE IMPORTED)
target_include_directories(Python311::Embed SYSTEM INTERFACE ${_py_include_dirs})
# Libraries must follow the objects that use them on the link line, so -l goes
# to the link libraries rather than the link options.
foreach(flag IN LISTS _py_ldflags)
    if(flag MATCHES "^-L(.+)")
        target_link_directories(Python311::Embed INTERFACE "${CMAKE_MATCH_1}")
    elseif(flag MATCHES "^-l(.+)")
        target_link_libraries(Python311::Embed INTERFACE "${CMAKE_MATCH_1}")
    else()
        target_link_options(Python311::Embed INTERFACE "${flag}")
    endif()
endforeach()

# Qt 6: Widgets for the window, UiTools to load the window description at run time.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets UiTools LinguistTools)

# ICU gives locale display names written in the locale's own language.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)

if(FISHEYE_BUILD_TESTS)
    find_package(GTest REQUIRED)
    find_program(FFMPEG_EXECUTABLE ffmpeg REQUIRED)
    find_program(FFPROBE_EXECUTABLE ffprobe REQUIRED)
    find_program(EXIFTOOL_EXECUTABLE exiftool REQUIRED)
    find_program(MEDIAINFO_EXECUTABLE mediainfo REQUIRED)
    find_program(GST_DISCOVERER_EXECUTABLE gst-discoverer-1.0 REQUIRED)
endif()
if(FISHEYE_BUILD_BENCH)
    find_package(benchmark REQUIRED)
endif()
