# cmake -DSOURCE_DIR=... -P CheckLayers.cmake
# Fails when a file includes across its layer's bounds:
# - core/ includes only the C++ standard library and core's own headers
#   (no system header, no port backend);
# - sim/ adds the ports' shared option reader (ports/common);
# - emul/ (what the emulated devices share) stands on core alone: the
#   devices themselves live with their ports.
# A quoted include must name a file beside the includer or in an allowed
# folder; every '<...>' include in core/ must be a standard library header.
cmake_minimum_required(VERSION 3.25)
set(standard
  algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv cfloat charconv chrono
  cinttypes climits clocale cmath codecvt compare complex concepts condition_variable coroutine csetjmp
  csignal cstdarg cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype deque exception
  execution expected filesystem flat_map flat_set format forward_list fstream functional future generator
  initializer_list iomanip ios iosfwd iostream istream iterator latch limits list locale map mdspan memory
  memory_resource mutex new numbers numeric optional ostream print queue random ranges ratio regex
  scoped_allocator semaphore set shared_mutex source_location span spanstream sstream stack stacktrace
  stdexcept stdfloat stop_token streambuf string string_view syncstream system_error thread tuple
  type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector version)

set(core_dirs ${SOURCE_DIR}/core/include)
set(sim_dirs ${core_dirs} ${SOURCE_DIR}/sim/include ${SOURCE_DIR}/ports/common/include)
set(emul_dirs ${core_dirs} ${SOURCE_DIR}/emul/include)

set(faults "")
foreach(layer core sim emul)
  file(GLOB_RECURSE files ${SOURCE_DIR}/${layer}/*.h ${SOURCE_DIR}/${layer}/*.cpp)
  foreach(file IN LISTS files)
    file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
    get_filename_component(here ${file} DIRECTORY)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "<([^>]+)>")
        set(name ${CMAKE_MATCH_1})
        if(layer STREQUAL "core" AND NOT name IN_LIST standard)
          list(APPEND faults "${shown}: <${name}> is not a C++ standard library header")
        endif()
      elseif(line MATCHES "\"([^\"]+)\"")
        set(name ${CMAKE_MATCH_1})
        set(found FALSE)
        foreach(dir IN LISTS here ${layer}_dirs)
          if(EXISTS ${dir}/${name})
            set(found TRUE)
            break()
          endif()
        endforeach()
        if(NOT found)
          list(APPEND faults "${shown}: \"${name}\" is not in ${layer}'s own layer or the layers below it")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "Includes across a layer's bounds:\n  ${text}")
endif()
