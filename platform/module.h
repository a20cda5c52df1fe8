#pragma once
// The running program's module.

#include <QString>

namespace kx {

// Full path of the file the given function's code was loaded from (the executable
// or a shared library); empty when the address lies in no loaded file. Defaults to
// this library's module, which, linked statically, is the program that uses it.
QString moduleFileName(const void* codeAddress = nullptr);
// Full path of the process's main program file.
QString executablePath();
// The executable's file name without folder and extension.
QString executableName();

}  // namespace kx
