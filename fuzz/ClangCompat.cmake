# Standard library headers that libstdc++ 12 offers only to GCC, for the fuzz build with clang 14.
# The adapted headers go to <build>/clang-compat, ahead of the system headers; with a compiler
# that takes the originals, nothing is done.
#
# std::expected under clang before 16.
#
# libstdc++ 12 offers <expected> only when __cpp_concepts >= 202002L, and its expected has two
# destructors told apart by a requires clause (a defaulted one for trivially destructible
# types). Clang 14 reports __cpp_concepts 201907L and cannot choose between such destructors
# (conditionally trivial special members came with clang 16), so the daemon's code does not
# compile. For the fuzz build only, a copy of the header is made in the build tree with the
# feature test relaxed and the one destructor that handles every case left; it is put ahead of
# the system headers. The copy differs from the original only in that std::expected of
# trivially destructible types is no longer trivially destructible, which no code here relies on.
#
# std::source_location under clang before 15: libstdc++'s needs __builtin_source_location;
# fuzz/compat/source_location is written on the older builtins.

include(CheckCXXSourceCompiles)
set(_compat_dir "${CMAKE_BINARY_DIR}/clang-compat")

set(_keelbox_expected_probe [=[
#include <expected>
#include <string>
std::expected<std::string, std::string> F(bool ok) {
  if (ok) return std::string("yes");
  return std::unexpected(std::string("no"));
}
int main() {
  auto a = F(true);
  auto b = a;
  std::expected<void, std::string> c;
  return a->size() + b->size() + (c ? 0 : 1) == 6 ? 0 : 1;
}
]=])

check_cxx_source_compiles("${_keelbox_expected_probe}" KEELBOX_STD_EXPECTED_WORKS)
if(NOT KEELBOX_STD_EXPECTED_WORKS)
  set(_header "")
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(NOT _header AND EXISTS "${dir}/expected" AND EXISTS "${dir}/vector")
      set(_header "${dir}/expected")
    endif()
  endforeach()
  if(NOT _header)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} cannot compile std::expected and no <expected> "
                        "of the standard library was found to adapt")
  endif()

  file(READ "${_header}" _text)
  set(_patched "${_text}")
  string(REPLACE "#if __cplusplus > 202002L && __cpp_concepts >= 202002L"
                 "#if __cplusplus > 202002L" _patched "${_patched}")
  # expected<T, E>
  string(REPLACE "      constexpr ~expected() = default;

      constexpr ~expected()
      requires (!is_trivially_destructible_v<_Tp>)
	    || (!is_trivially_destructible_v<_Er>)
" "      constexpr ~expected()
" _patched "${_patched}")
  # expected<void, E>
  string(REPLACE "      constexpr ~expected() = default;

      constexpr ~expected() requires (!is_trivially_destructible_v<_Er>)
" "      constexpr ~expected()
" _patched "${_patched}")
  if(_patched STREQUAL _text)
    message(FATAL_ERROR "${_header} is not the libstdc++ 12 header this build knows how to adapt; "
                        "use clang 16 or later (-DCMAKE_CXX_COMPILER=clang++-16)")
  endif()

  # Written only when it changes, so that a new configure run does not rebuild everything.
  file(WRITE "${_compat_dir}/expected.new" "${_patched}")
  file(COPY_FILE "${_compat_dir}/expected.new" "${_compat_dir}/expected" ONLY_IF_DIFFERENT)
  include_directories(BEFORE SYSTEM "${_compat_dir}")

  set(CMAKE_REQUIRED_INCLUDES "${_compat_dir}")
  check_cxx_source_compiles("${_keelbox_expected_probe}" KEELBOX_STD_EXPECTED_ADAPTED)
  unset(CMAKE_REQUIRED_INCLUDES)
  if(NOT KEELBOX_STD_EXPECTED_ADAPTED)
    message(FATAL_ERROR "std::expected does not compile with ${CMAKE_CXX_COMPILER} even with the "
                        "adapted header in ${_compat_dir}; use clang 16 or later")
  endif()
  message(STATUS "std::expected: adapted copy of ${_header} in ${_compat_dir}")
endif()

set(_keelbox_source_location_probe [=[
#include <source_location>
int main() {
  constexpr auto here = std::source_location::current();
  return here.line() == 3 && here.file_name()[0] != 0 ? 0 : 1;
}
]=])
check_cxx_source_compiles("${_keelbox_source_location_probe}" KEELBOX_STD_SOURCE_LOCATION_WORKS)
if(NOT KEELBOX_STD_SOURCE_LOCATION_WORKS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               "${CMAKE_CURRENT_LIST_DIR}/compat/source_location")
  file(MAKE_DIRECTORY "${_compat_dir}")
  file(COPY_FILE "${CMAKE_CURRENT_LIST_DIR}/compat/source_location"
       "${_compat_dir}/source_location" ONLY_IF_DIFFERENT)
  include_directories(BEFORE SYSTEM "${_compat_dir}")
  set(CMAKE_REQUIRED_INCLUDES "${_compat_dir}")
  check_cxx_source_compiles("${_keelbox_source_location_probe}"
                            KEELBOX_STD_SOURCE_LOCATION_ADAPTED)
  unset(CMAKE_REQUIRED_INCLUDES)
  if(NOT KEELBOX_STD_SOURCE_LOCATION_ADAPTED)
    message(FATAL_ERROR "std::source_location does not compile with ${CMAKE_CXX_COMPILER}, not "
                        "even with ${_compat_dir}/source_location; use clang 15 or later")
  endif()
  message(STATUS "std::source_location: fuzz/compat/source_location in ${_compat_dir}")
endif()
