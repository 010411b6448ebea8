# The oldest GNU C library the release program runs on: glibc 2.34, where
# libpthread and libdl became part of libc.so.6 and the start-up code of the
# toolchain (__libc_start_main@GLIBC_2.34) sets the floor of any program this
# toolchain links. The statically linked libstdc++ would raise it to 2.36: its
# std::random_device refers to arc4random (GLIBC_2.36), and linking it in is
# unavoidable, as std::logic_error pulls in the object that defines the
# device. The reference is sent to a getrandom (glibc 2.25) replacement
# instead, which the program never calls anyway.
#
# scripts/package-check.sh reads the highest symbol version the program asks
# of the C library (objdump -T) and compares it with DORIVANE_GLIBC_FLOOR.
set(DORIVANE_GLIBC_FLOOR 2.34)

function(dorivane_glibc_floor target)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/glibc_floor_arc4random.cpp)
  target_link_options(${target} PRIVATE -Wl,--wrap=arc4random)
endfunction()
