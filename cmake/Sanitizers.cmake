# Optional sanitizer build of every target of the project:
#   -DFISHEYE_SANITIZE=address,undefined   AddressSanitizer (with LeakSanitizer)
#                                          and UndefinedBehaviorSanitizer
#   -DFISHEYE_SANITIZE=thread              ThreadSanitizer
# Each sanitizer build needs a build directory of its own. Undefined behaviour
# stops the program, so a test cannot pass with a report in its log.

set(FISHEYE_SANITIZE "" CACHE STRING "Sanitizers to build with, as for -fsanitize= (empty: none)")

if(FISHEYE_SANITIZE)
    set(_sanitize_flags -fsanitize=${FISHEYE_SANITIZE} -fno-omit-frame-pointer)
    if(FISHEYE_SANITIZE MATCHES "undefined")
        list(APPEND _sanitize_flags -fno-sanitize-recover=undefined)
    endif()
    add_compile_options(${_sanitize_flags})
    add_link_options(-fsanitize=${FISHEYE_SANITIZE})
    message(STATUS "Sanitizers: ${FISHEYE_SANITIZE}")
endif()
