# The build's identity, for -version and the start-up lines: the project's
# version, the commit the tree was configured from and the build type. The
# commit comes from git when the source is a checkout; a tarball build says
# "unknown". Nothing is fetched.
set(ZAVEL_COMMIT "unknown")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${PROJECT_SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE commit RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed AND commit MATCHES "^[0-9a-f]+$")
    set(ZAVEL_COMMIT "${commit}")
  endif()
endif()
set(ZAVEL_BUILD_TYPE "${CMAKE_BUILD_TYPE}")
if(ZAVEL_SANITIZE)
  string(APPEND ZAVEL_BUILD_TYPE "+asan")
elseif(ZAVEL_SANITIZE_THREAD)
  string(APPEND ZAVEL_BUILD_TYPE "+tsan")
endif()
configure_file(${PROJECT_SOURCE_DIR}/internal/agent/version.h.in ${PROJECT_BINARY_DIR}/generated/internal/agent/version.h
               @ONLY)
