# Helpers shared by every component.

# kesta_library(NAME SOURCES... [LIBS ...]): a shared library with the suite's
# export rules, public headers in include/.
function(kesta_library name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT K_SOURCES)
    return()  # a component with no code yet has no target
  endif()
  add_library(${name} SHARED ${K_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/include)
  # Internal headers are found for #include "..." only, so that a module
  # header never hides a system header of the same name.
  target_compile_options(${name} PRIVATE -iquote ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE KESTA_BUILDING_LIBRARY)
  target_link_libraries(${name} PUBLIC ${K_LIBS} PRIVATE ${K_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES OUTPUT_NAME ${name})
  set_property(GLOBAL APPEND PROPERTY KESTA_LOADED_LIBRARIES ${name})
endfunction()

# kesta_optimised(TARGET SOURCES...): sources whose loops run over every byte
# of large inputs (digests, text conversion and layout). Debug trees, the
# sanitizer trees among them, compile them with -O2 too: unoptimised they run
# ten times slower, and a certificate of a megabyte would take the viewer a
# second there. The sanitizers still instrument them.
function(kesta_optimised target)
  if(TARGET ${target})
    set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS $<$<CONFIG:Debug>:-O2>)
  endif()
endfunction()

# kesta_test(NAME SOURCES... LIBS ... [QT_CORE|QT_WIDGETS] [TSAN] [ENV ...]): one GoogleTest
# program registered with CTest. Every test runs with KESTA_ROOT set to a fresh
# folder by the test main. QT_CORE: the main makes a QCoreApplication (no display);
# QT_WIDGETS: a QApplication on the offscreen platform, with QTest and the
# screenshot helper of tests/support/qt_support.h. Both run moc on the sources.
# TSAN: the program runs threads and is also run in the ThreadSanitizer build
# (KESTA_TSAN), which builds and runs only such programs (target
# kesta_tsan_tests). Programs with windows (QT_WIDGETS) are not marked: Qt
# is not built with ThreadSanitizer, and in a widget program its
# posted-event queue and image-conversion pool hand data between threads
# under futex locks the sanitizer cannot see; what it reports there are
# Qt's own frames, and suppressing those would leave nothing of the
# program's threads to check. Their threads are checked where they are
# exercised without windows (message layer, downloader, detection, the
# dialog library's no-display program).
if(KESTA_TSAN AND NOT TARGET kesta_tsan_tests)
  add_custom_target(kesta_tsan_tests)
endif()
function(kesta_test name)
  cmake_parse_arguments(K "QT_CORE;QT_WIDGETS;TSAN" "" "SOURCES;LIBS;ENV" ${ARGN})
  foreach(lib ${K_LIBS})
    if(lib MATCHES "^kesta_" AND NOT TARGET ${lib})
      return()  # the library under test has no code yet
    endif()
  endforeach()
  add_executable(${name} ${K_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include ${CMAKE_SOURCE_DIR}/tests)
  if(K_QT_WIDGETS)
    set(main kesta_testmain_qt)
    list(APPEND K_ENV QT_QPA_PLATFORM=offscreen)
  elseif(K_QT_CORE)
    set(main kesta_testmain_qtcore)
  else()
    set(main kesta_testmain)
  endif()
  if(K_QT_WIDGETS OR K_QT_CORE)
    set_target_properties(${name} PROPERTIES AUTOMOC ON)
    # Qt and fontconfig keep caches for the life of the process; the one
    # suppression file names them so LeakSanitizer reports only our leaks.
    list(APPEND K_ENV "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/support/lsan_qt.supp:print_suppressions=0")
  endif()
  target_link_libraries(${name} PRIVATE ${K_LIBS} ${main} kesta_testsupport GTest::gtest GTest::gmock)
  target_compile_definitions(${name} PRIVATE
    KESTA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KESTA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${K_ENV}")
  if(KESTA_TSAN)
    # The other programs stay defined (their folders add to them) but are
    # neither built nor run here.
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    set_tests_properties(${name} PROPERTIES DISABLED ON)
  endif()
  if(K_TSAN)
    kesta_test_threads(${name})
  endif()
endfunction()

# kesta_test_threads(NAME ...): marks programs made by kesta_test as running
# threads, as its TSAN flag does, for folders that make their programs in a
# loop. A name that is not a target (its library has no code yet) is passed over.
function(kesta_test_threads)
  if(NOT KESTA_TSAN)
    return()
  endif()
  foreach(name ${ARGN})
    if(NOT TARGET ${name})
      continue()
    endif()
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL OFF)
    add_dependencies(kesta_tsan_tests ${name})
    set_tests_properties(${name} PROPERTIES DISABLED OFF)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT
      "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 suppressions=${CMAKE_SOURCE_DIR}/tests/support/tsan.supp")
  endforeach()
endfunction()

# kesta_install_binary(TARGET DESTINATION RUNPATH): installs the built program
# or library into DESTINATION and gives the installed copy that run path
# (kept only where the built file has one). install(TARGETS) is not used for
# them: a target it installs with a run path of its own is linked in the
# build tree with its run path padded by ":" up to the installed one's
# length, and an empty element is the current folder, so a program started
# in another user's folder would load that folder's libraries.
function(kesta_install_binary target destination runpath)
  install(FILES $<TARGET_FILE:${target}> DESTINATION ${destination}
          PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  install(CODE "
    set(installed \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>\")
    unset(built)
    file(READ_ELF \"\${installed}\" RUNPATH built)
    if(built)
      file(RPATH_SET FILE \"\${installed}\" NEW_RPATH \"${runpath}\")
    endif()")
endfunction()

# The tray program's folder: Orvel finds its settings, language files, skin
# and plug-ins below the folder of its executable. In the build tree that is
# <build>/tray; an installation puts it in <prefix>/lib/kesta (with the
# suite's shared libraries beside it and <prefix>/bin/Orvel a link to it).
set(KESTA_PROGRAM_DIR ${CMAKE_BINARY_DIR}/tray)
set(KESTA_INSTALL_PROGRAM_DIR lib/kesta)

# kesta_plugin(NAME FOLDER CertStore|CertApp SOURCES ... [LIBS ...]): a plug-in
# of the tray program, the module "<NAME>.so" in Plugin/<FOLDER>/ of the
# program's folder, built and installed there. The installed module keeps
# the absolute RPATH of the installed program folder (a module whose run path
# used $ORIGIN would load only from a folder nobody but root or the user may
# write to).
function(kesta_plugin name)
  cmake_parse_arguments(K "" "FOLDER" "SOURCES;LIBS" ${ARGN})
  if(NOT K_FOLDER MATCHES "^(CertStore|CertApp)$")
    message(FATAL_ERROR "kesta_plugin(${name}): FOLDER is CertStore or CertApp")
  endif()
  add_library(${name} MODULE ${K_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${name} PRIVATE ${K_LIBS})
  set_target_properties(${name} PROPERTIES PREFIX "" OUTPUT_NAME ${name}
    LIBRARY_OUTPUT_DIRECTORY ${KESTA_PROGRAM_DIR}/Plugin/${K_FOLDER})
  kesta_install_binary(${name} ${KESTA_INSTALL_PROGRAM_DIR}/Plugin/${K_FOLDER}
                       ${CMAKE_INSTALL_PREFIX}/${KESTA_INSTALL_PROGRAM_DIR})
  set_property(GLOBAL APPEND PROPERTY KESTA_LOADED_MODULES ${name})
endfunction()
