# Install layout (cmake --install), desktop integration and the Debian
# package (cpack -G DEB, through scripts/package). The version is the
# project's; everything below takes it from there.
include(GNUInstallDirs)

set(MMC_BENCH_APP_ID io.github.mmc_bench.mmc_bench) # desktop file, icon and metainfo id
set(MMC_BENCH_HOMEPAGE https://github.com/mmc-bench/mmc-bench)
set(MMC_BENCH_CONTACT mmc-bench@example.org)
set(MMC_BENCH_MAINTAINER "The mmc-bench developers <${MMC_BENCH_CONTACT}>")
set(MMC_BENCH_RELEASE_DATE 2026-12-15) # of PROJECT_VERSION: change the two together
set(MMC_BENCH_DEB_REVISION 1)
set(MMC_BENCH_DEB_VERSION ${PROJECT_VERSION}-${MMC_BENCH_DEB_REVISION})

# A Debian package carries the licence in its copyright file; a plain
# install carries LICENSE.
option(MMC_DEBIAN_DOCS "Install Debian's copyright and changelog.Debian.gz instead of LICENSE" OFF)

set(packaging_out ${CMAKE_BINARY_DIR}/packaging)

if(TARGET mmc-bench)
  install(TARGETS mmc-bench RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # A stripped install (cpack) also drops the compiler's .comment, as dh_strip does.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/mmc-bench\" COMMAND_ERROR_IS_FATAL ANY)
    endif()")
  # Wayland matches the window to its desktop entry by this name.
  target_compile_definitions(mmc-bench PRIVATE MMC_BENCH_APP_ID="${MMC_BENCH_APP_ID}")
endif()

install(FILES packaging/${MMC_BENCH_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES packaging/${MMC_BENCH_APP_ID}.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
configure_file(packaging/${MMC_BENCH_APP_ID}.metainfo.xml.in ${packaging_out}/${MMC_BENCH_APP_ID}.metainfo.xml @ONLY)
install(FILES ${packaging_out}/${MMC_BENCH_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
# udev reads /usr/lib and /usr/local/lib alike; not LIBDIR, which is multiarch on Debian.
install(FILES packaging/60-mmc-bench.rules DESTINATION lib/udev/rules.d)

# Man page and Debian changelog go in gzipped without name or time stamp
# (gzip -n), so the package is the same on every build.
set(gzipped "")
function(mmc_gzip source)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${source}.gz
    COMMAND gzip -n -9 -f -k ${name}
    WORKING_DIRECTORY ${packaging_out}
    DEPENDS ${source}
    VERBATIM)
  set(gzipped ${gzipped} ${source}.gz PARENT_SCOPE)
endfunction()

configure_file(docs/mmc-bench.1.in ${packaging_out}/mmc-bench.1 @ONLY)
mmc_gzip(${packaging_out}/mmc-bench.1)
install(FILES ${packaging_out}/mmc-bench.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(docdir ${CMAKE_INSTALL_DATADIR}/doc/mmc-bench)
install(FILES README.md DESTINATION ${docdir})
if(MMC_DEBIAN_DOCS)
  execute_process(COMMAND date -u -R -d "${MMC_BENCH_RELEASE_DATE} 12:00"
    OUTPUT_VARIABLE MMC_BENCH_RELEASE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  configure_file(packaging/debian/copyright.in ${packaging_out}/copyright @ONLY)
  configure_file(packaging/debian/changelog.in ${packaging_out}/changelog.Debian @ONLY)
  mmc_gzip(${packaging_out}/changelog.Debian)
  install(FILES ${packaging_out}/copyright ${packaging_out}/changelog.Debian.gz DESTINATION ${docdir})
else()
  install(FILES LICENSE DESTINATION ${docdir})
endif()
add_custom_target(mmc-bench-gzipped ALL DEPENDS ${gzipped})

if(MMC_BUILD_TESTS)
  # scripts/run installs what building and running need, nothing of the tests'.
  add_test(NAME Scripts.RunInstallsOnlyWhatBuildingAndRunningNeed
    COMMAND bash -c [=[
      set -eu
      run=$(bash scripts/deps --list run); test=$(bash scripts/deps --list test)
      for p in libgtest-dev libgmock-dev libbenchmark-dev clang lintian sigrok-cli xvfb; do
        grep -qx "$p" <<<"$run" && { echo "run installs $p"; exit 1; }
        grep -qx "$p" <<<"$test" || { echo "test does not install $p"; exit 1; }
      done
      for p in $run; do grep -qx "$p" <<<"$test" || { echo "test lacks $p"; exit 1; }; done
      grep -q -- '-DMMC_BUILD_TESTS=OFF -DMMC_BUILD_BENCH=OFF' scripts/run || { echo "run configures tests or benchmarks"; exit 1; }
      grep -q 'bash scripts/deps run$' scripts/run || { echo "run installs more than run"; exit 1; }
      grep -q 'bash scripts/deps test$' scripts/test || { echo "test does not install the test tools"; exit 1; }
    ]=]
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
endif()
if(MMC_BUILD_TESTS AND TARGET mmc-bench)
  add_test(NAME ManPage.DescribesEveryOptionOfHelp
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:mmc-bench> -DMAN_PAGE=${packaging_out}/mmc-bench.1
            -P ${CMAKE_CURRENT_LIST_DIR}/CheckManPage.cmake)
endif()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mmc-bench)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${MMC_BENCH_CONTACT})
set(CPACK_PACKAGE_VENDOR "the mmc-bench developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "bench tool for MMC and SD cards in SPI mode")
set(CPACK_PACKAGE_DESCRIPTION
"mmc-bench drives a memory card wired to a PC parallel port or to the GPIO
pins of a single-board computer, the whole SPI protocol bit-banged in
software, to an FTDI FT232H, FT2232H or FT4232H USB adapter in MPSSE mode,
or to a CH341A USB programmer. One window starts the card, reads its CSD,
CID, OCR and status registers, reads and dumps a 512-byte block, steps to
the next block, scans blocks and writes a test block.

With no hardware at all it runs on a built-in simulated card. A script mode
drives the same operations without a window, and every port access can be
recorded as a text log or a Value Change Dump for sigrok or GTKWave.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${MMC_BENCH_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${MMC_BENCH_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${MMC_BENCH_HOMEPAGE})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON) # libusb-1.0-0 for --port ch341a among them
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "pulseview, sigrok-cli, gtkwave")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
