// What the processor offers beyond the instruction set the program is built
// for, asked once: code with a faster path for it checks here at run time.
#pragma once

namespace dorivane {

// True when the processor runs AVX2 instructions; false on processors
// without them and in builds for other than x86-64 with GCC or clang.
bool hasAvx2();

}  // namespace dorivane
