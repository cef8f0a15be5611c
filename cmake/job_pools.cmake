# The heaviest translation units (the desktop's and the session's tests, which
# see the whole host) peak near 2.8 GiB under the sanitizers, a score more
# between 2 and 2.5 GiB, and the largest links near 2.2 GiB. Ninja's default
# of cores + 2 jobs then asks more memory than an 8-core, 24 GiB machine has,
# and the kernel kills a compiler mid-build. One pool for compiles and links
# sizes the parallelism by memory instead.
# Optimised, the desktop tests' largest unit peaks at 1928 MiB and the
# session tests' at 1781 MiB (measured with /usr/bin/time); a release tree
# builds them too when asked for everything, so its budget covers the largest
# with a little to spare. The main job's units peak lower (the session's
# run.cpp near 1.7 GiB).
if(VORN_SANITIZE)
  set(_vorn_job_default 2816)
else()
  set(_vorn_job_default 2048)
endif()
set(VORN_JOB_MEMORY_MB ${_vorn_job_default} CACHE STRING
    "Memory one compile or link job may take, in MiB; sizes the build's job pool")

cmake_host_system_information(RESULT _vorn_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
# A container's limit, where one is set, is what the kernel enforces.
foreach(_vorn_limit_file /sys/fs/cgroup/memory.max /sys/fs/cgroup/memory/memory.limit_in_bytes)
  if(EXISTS ${_vorn_limit_file})
    file(READ ${_vorn_limit_file} _vorn_limit)
    string(STRIP "${_vorn_limit}" _vorn_limit)
    if(_vorn_limit MATCHES "^[0-9]+$")
      math(EXPR _vorn_limit_mb "${_vorn_limit} / 1048576")
      if(_vorn_limit_mb LESS _vorn_memory_mb)
        set(_vorn_memory_mb ${_vorn_limit_mb})
      endif()
    endif()
  endif()
endforeach()

cmake_host_system_information(RESULT _vorn_cores QUERY NUMBER_OF_LOGICAL_CORES)
# A build pinned to some cores (taskset, a container's cpuset) runs on those.
execute_process(COMMAND nproc OUTPUT_VARIABLE _vorn_usable RESULT_VARIABLE _vorn_nproc_failed
  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT _vorn_nproc_failed AND _vorn_usable MATCHES "^[0-9]+$" AND _vorn_usable LESS _vorn_cores)
  set(_vorn_cores ${_vorn_usable})
endif()
# Keep 1 GiB for the system and Ninja; few jobs at once are the heaviest.
math(EXPR _vorn_jobs "(${_vorn_memory_mb} - 1024) / ${VORN_JOB_MEMORY_MB}")
math(EXPR _vorn_max_jobs "${_vorn_cores} + 2")
if(_vorn_jobs GREATER _vorn_max_jobs)
  set(_vorn_jobs ${_vorn_max_jobs})
endif()
if(_vorn_jobs LESS 1)
  set(_vorn_jobs 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS vorn_memory=${_vorn_jobs})
set(CMAKE_JOB_POOL_COMPILE vorn_memory)
set(CMAKE_JOB_POOL_LINK vorn_memory)
message(STATUS "Build jobs: ${_vorn_jobs} (${_vorn_memory_mb} MiB, ${VORN_JOB_MEMORY_MB} MiB each)")
