#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <QFileInfo>

namespace kx {

QString moduleFileName(const void* codeAddress) {
    if (!codeAddress) codeAddress = reinterpret_cast<const void*>(&moduleFileName);
    Dl_info info{};
    link_map* map = nullptr;
    if (!dladdr1(codeAddress, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ||
        !info.dli_fname)
        return {};
    // The loader names the main program only as it was started (argv[0], or nothing):
    // its full path comes from the kernel.
    if (!map || !map->l_prev || !*info.dli_fname) return executablePath();
    return QFileInfo(QString::fromLocal8Bit(info.dli_fname)).absoluteFilePath();
}

QString executablePath() {
    char buffer[4096];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return QString::fromLocal8Bit(buffer, n);
}

QString executableName() { return QFileInfo(executablePath()).completeBaseName(); }

}  // namespace kx
