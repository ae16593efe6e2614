# Shared build settings and helpers.

add_library(plinthmark_warnings INTERFACE)
target_compile_options(plinthmark_warnings INTERFACE -Wall -Wextra -Wpedantic)
# GCC 12 reports impossible overlaps inside std::string at -O2/-O3 (GCC bug 105329), and
# uninitialised members of aggregates holding strings that are initialised; keep the second as a
# warning so that a real one is still seen.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(plinthmark_warnings INTERFACE -Wno-restrict -Wno-error=maybe-uninitialized)
endif()
if(PLINTHMARK_WERROR)
  target_compile_options(plinthmark_warnings INTERFACE -Werror)
endif()

# Hardened as Debian builds its own packages (dpkg-buildflags, hardening=+all): stack protector and
# stack-clash probes, control-flow protection, fortified string and memory functions, read-only
# relocations bound at start. Optimised builds only, the ones that are installed and packaged: the
# everyday debug build stays as it is, and the sanitizers check the fortified calls better.
set(hardened $<NOT:$<CONFIG:Debug>>)
add_compile_options($<${hardened}:-fstack-protector-strong> $<${hardened}:-fstack-clash-protection>
                    $<${hardened}:-fcf-protection>)
if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=")
  add_compile_definitions($<${hardened}:_FORTIFY_SOURCE=2>)
endif()
add_link_options($<${hardened}:LINKER:-z,relro> $<${hardened}:LINKER:-z,now>)

# Built with AddressSanitizer: every program, whoever defines it, carries the runtime defaults
# that this build needs (see the source), so a program run by hand behaves as it does under ctest.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=([^ ]*,)?address")
  set(PLINTHMARK_ASAN ON)
  add_library(plinthmark_asan_defaults INTERFACE)
  target_sources(plinthmark_asan_defaults INTERFACE
    $<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:${CMAKE_CURRENT_LIST_DIR}/asan_default_options.cpp>)
  link_libraries(plinthmark_asan_defaults)
endif()

# plinthmark_no_undefined(TARGET): a shared library links only with every symbol it uses resolved,
# so that a missing one fails the build rather than the dlopen. Not under clang's sanitizers: their
# runtime (and libFuzzer's coverage hooks) live in the program that loads the library, and clang
# links none of it into a shared library.
function(plinthmark_no_undefined target)
  if(NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize="))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# plinthmark_folder_library(NAME DEPS... [EXCLUDE files...]): a static library of every .cpp in the
# current folder but those excluded, so that a new file joins its folder's library by where it is put.
function(plinthmark_folder_library name)
  cmake_parse_arguments(L "" "" "EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS L_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_UNPARSED_ARGUMENTS} PRIVATE plinthmark_warnings)
endfunction()

# plinthmark_layer(NAME DEPS... [EXCLUDE files...]): a folder library of the plug-in's.
function(plinthmark_layer name)
  plinthmark_folder_library(${name} ${ARGN})
  # Only the bundle's factory is exported; everything else stays inside the plug-in.
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# plinthmark_tests(NAME SOURCES... LIBS... [RESOURCE_LOCK lock] [LABELS labels])
function(plinthmark_tests name)
  cmake_parse_arguments(T "" "RESOURCE_LOCK;LABELS" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main plinthmark_warnings Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  # Fixtures shared by tests in several languages live in tests/fixtures/.
  target_compile_definitions(${name} PRIVATE PLINTHMARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  # A test finds the libraries loaded on demand where the plug-in does: in the build's top folder.
  set_property(TARGET ${name} APPEND PROPERTY BUILD_RPATH ${PROJECT_BINARY_DIR})
  set(props ENVIRONMENT "PLINTHMARK_BUILD_DIR=${PROJECT_BINARY_DIR}")
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_LABELS)
    list(APPEND props LABELS ${T_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# plinthmark_write_layers(OUTPUT): for every source folder with a library, the folders it may
# include from: its own and those of every library it links, directly or through another. The
# links are the layers' only declaration, so an include that reaches a folder not linked (up a
# layer, or across to a sibling) is caught by cmake/check_layers.cmake rather than left to compile
# because every library shares the project's root as its include path.
function(plinthmark_write_layers output)
  set(directories ${PROJECT_SOURCE_DIR})
  set(targets "")
  while(directories)
    list(POP_FRONT directories directory)
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_property(made DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    list(APPEND targets ${made})
  endwhile()
  set(folders "")
  foreach(target IN LISTS targets)
    get_target_property(directory ${target} SOURCE_DIR)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${directory})
    # Tests, benchmarks and fuzzers reach into any layer on purpose; the top folder only builds.
    if(folder STREQUAL "" OR folder MATCHES "^(tests|bench|fuzz)(/|$)")
      continue()
    endif()
    set(folder_of_${target} ${folder})
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  set(content "set(LAYER_FOLDERS ${folders})\n")
  foreach(folder IN LISTS folders)
    set(allowed_${folder} ${folder})
  endforeach()
  foreach(target IN LISTS targets)
    if(NOT DEFINED folder_of_${target})
      continue()
    endif()
    set(pending ${target})
    set(seen "")
    while(pending)
      list(POP_FRONT pending current)
      if(current IN_LIST seen OR NOT TARGET ${current})
        continue()
      endif()
      list(APPEND seen ${current})
      if(DEFINED folder_of_${current})
        list(APPEND allowed_${folder_of_${target}} ${folder_of_${current}})
      endif()
      get_target_property(type ${current} TYPE)
      set(links "")
      if(NOT type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(direct ${current} LINK_LIBRARIES)
        if(direct)
          list(APPEND links ${direct})
        endif()
      endif()
      get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
      if(interface)
        list(APPEND links ${interface})
      endif()
      foreach(link IN LISTS links)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
        list(APPEND pending ${link})
      endforeach()
    endwhile()
  endforeach()
  foreach(folder IN LISTS folders)
    list(REMOVE_DUPLICATES allowed_${folder})
    string(APPEND content "set(\"LAYER_ALLOWED_${folder}\" ${allowed_${folder}})\n")
  endforeach()
  file(WRITE ${output} "${content}")
endfunction()
