# What keeps a cold build of the whole tree within a small machine's reach
# (the figures are in docs/architecture.md):
# - lld links: every test program links most of the application statically;
#   the links are a small share of a cold build (about 7 % of its steps'
#   time with GNU ld), and lld is a fast one for them. Not Debian 12's mold
#   (1.10): it can end the thread-local .tbss on a page boundary just below
#   the data made read-only after relocation, so the loader's mprotect of
#   that range reaches an unmapped page and the program does not start
#   ("cannot apply additional memory protection after relocation"), in a
#   layout that shifts with the folder the tree is built in.
# - split debug information (-gsplit-dwarf) in the plain configuration: each
#   object's debug information stays in its .dwo beside the object instead of
#   being copied into every program that links it, so the links read and
#   write a fraction of the bytes and the build folder stays small. gdb finds
#   the .dwo files by the paths the programs record. The sanitized and fuzzing
#   configurations keep it whole: their reports are symbolised by tools that
#   read only the program.
# - one precompiled header of the Qt, QCoro and standard headers nearly every
#   file includes, built once and reused by every target that links Qt (and a
#   second one with GoogleTest on top for the test programs). A target reuses
#   it only when it is compiled with the same options, which holds for every
#   Qt target here: Qt makes them all position independent.
#   SYLVARIN_PCH=OFF builds without it, which shows a file that forgot an
#   include the header happened to bring.

option(SYLVARIN_PCH "Reuse one precompiled header of the common Qt and standard headers" ON)

find_program(SYLVARIN_LLD ld.lld)
if(SYLVARIN_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(NOT SYLVARIN_SANITIZE AND NOT SYLVARIN_FUZZ AND CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
  add_compile_options(-gsplit-dwarf)
endif()

set(SYLVARIN_PCH_HEADERS
  <algorithm> <chrono> <functional> <memory> <optional> <string> <utility> <vector>
  <QByteArray> <QCoreApplication> <QDateTime> <QDir> <QElapsedTimer> <QFile> <QFileInfo>
  <QHash> <QJsonArray> <QJsonDocument> <QJsonObject> <QJsonValue> <QList> <QMap> <QObject>
  <QPointer> <QProcess> <QSet> <QString> <QStringList> <QTimer> <QUrl> <QUuid> <QVariant>
  <QColor> <QFont> <QImage> <QPainter> <QPixmap>
  <QHBoxLayout> <QLabel> <QPushButton> <QScrollArea> <QVBoxLayout> <QWidget>
  <QCoroTask>)

# Whether TARGET links a library whose name matches PATTERN, directly or
# through our own libraries.
function(_sylvarin_links target pattern out)
  string(MAKE_C_IDENTIFIER "${target}_${pattern}" key)
  get_property(known GLOBAL PROPERTY _SYLVARIN_LINKS_${key} SET)
  if(known)
    get_property(answer GLOBAL PROPERTY _SYLVARIN_LINKS_${key})
    set(${out} ${answer} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY _SYLVARIN_LINKS_${key} FALSE)
  set(answer FALSE)
  get_target_property(direct ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(library IN LISTS direct interface)
    if(library MATCHES "${pattern}")
      set(answer TRUE)
      break()
    endif()
    if(TARGET ${library})
      get_target_property(imported ${library} IMPORTED)
      if(NOT imported)
        _sylvarin_links(${library} "${pattern}" sub)
        if(sub)
          set(answer TRUE)
          break()
        endif()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY _SYLVARIN_LINKS_${key} ${answer})
  set(${out} ${answer} PARENT_SCOPE)
endfunction()

# The test programs' own code (the cases and their fixtures; the code under
# test is the libraries', compiled as everywhere): optimised at -O1, which
# keeps the warnings that need the optimiser's analysis and spends much less
# time on GoogleTest's expanded cases than -O2, and compiled as unity
# batches, so each program parses our headers a few times instead of once a
# file (SYLVARIN_FILE_BY_FILE_PROGRAMS in tests/CMakeLists.txt: those whose
# files cannot share one).
function(sylvarin_compile_as_test target)
  target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O1>)
  # Libraries stay file by file: a program takes only the archive members it
  # needs (the test main among them).
  get_target_property(type ${target} TYPE)
  get_target_property(unity_off ${target} SYLVARIN_NO_UNITY_BUILD)
  if(type STREQUAL "EXECUTABLE" AND NOT unity_off)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    # A batch includes each case file, so gcc takes a fixture in the file's
    # anonymous namespace for one in a header shared between files; it is
    # not, and warns wrongly.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Hosts of the two headers. A header is reused only where every macro it
# was built with is defined the same way, so the hosts define only what every
# Qt target has (Qt's per-module QT_<MODULE>_LIB macros, which only QtTest
# reads, stay with the targets that link those modules), and they see the
# widget, QCoro and GoogleTest headers through include paths alone. Every
# user gets the same paths, so a header that cannot be reused (gcc says why
# under -Winvalid-pch) still compiles, only slower. -pthread (which defines
# _REENTRANT) comes with GLib's flags to a few targets; all of them take it.
set(SYLVARIN_PCH_INCLUDES
  $<TARGET_PROPERTY:Qt6::Widgets,INTERFACE_INCLUDE_DIRECTORIES>
  $<TARGET_PROPERTY:QCoro6::Core,INTERFACE_INCLUDE_DIRECTORIES>)
function(sylvarin_add_pch_hosts)
  if(NOT SYLVARIN_PCH OR SYLVARIN_FUZZ)
    return()
  endif()
  set(source ${CMAKE_BINARY_DIR}/pch/pch_host.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// The precompiled header's host: nothing of its own.\n")
  add_library(sylvarin_pch STATIC ${source})
  target_link_libraries(sylvarin_pch PRIVATE Qt6::Core)
  target_include_directories(sylvarin_pch SYSTEM PRIVATE ${SYLVARIN_PCH_INCLUDES})
  target_compile_options(sylvarin_pch PRIVATE -pthread)
  target_precompile_headers(sylvarin_pch PRIVATE ${SYLVARIN_PCH_HEADERS})
  if(NOT BUILD_TESTING)
    return()
  endif()
  find_package(GTest REQUIRED)
  add_library(sylvarin_test_pch STATIC ${source})
  target_link_libraries(sylvarin_test_pch PRIVATE Qt6::Core GTest::gtest GTest::gmock)
  target_include_directories(sylvarin_test_pch SYSTEM PRIVATE ${SYLVARIN_PCH_INCLUDES})
  target_compile_options(sylvarin_test_pch PRIVATE -pthread)
  sylvarin_compile_as_test(sylvarin_test_pch)
  target_precompile_headers(sylvarin_test_pch PRIVATE ${SYLVARIN_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# Gives every Qt target below DIR one of the two headers: the test one to
# the programs and libraries linking GoogleTest.
function(sylvarin_use_pch dir)
  if(NOT SYLVARIN_PCH OR SYLVARIN_FUZZ)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR target MATCHES "^sylvarin(_test)?_pch$")
      continue()
    endif()
    get_target_property(unsanitized ${target} SYLVARIN_UNSANITIZED)
    if(unsanitized)
      continue()
    endif()
    _sylvarin_links(${target} "^Qt6::" qt)
    if(NOT qt)
      continue()
    endif()
    target_include_directories(${target} SYSTEM PRIVATE ${SYLVARIN_PCH_INCLUDES})
    target_compile_options(${target} PRIVATE -pthread)
    _sylvarin_links(${target} "^GTest::" tests)
    if(tests)
      target_include_directories(${target} SYSTEM PRIVATE
        $<TARGET_PROPERTY:GTest::gtest,INTERFACE_INCLUDE_DIRECTORIES>
        $<TARGET_PROPERTY:GTest::gmock,INTERFACE_INCLUDE_DIRECTORIES>)
      target_precompile_headers(${target} REUSE_FROM sylvarin_test_pch)
      sylvarin_compile_as_test(${target})
    else()
      target_precompile_headers(${target} REUSE_FROM sylvarin_pch)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    sylvarin_use_pch(${subdirectory})
  endforeach()
endfunction()
