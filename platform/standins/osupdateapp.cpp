// \Windows\OSUpdateApp.exe stand-in: "<kernel image> /s" writes the kernel image on the board.
// Here it records its command line, waits and exits as configured (standin.h), writing nothing.
#include "standin.h"

int main(int argc, char** argv) {
    standin::Record("OSUpdateApp.exe", standin::CommandLine(argc, argv));
    return standin::WaitAndExit(L"OSUpdateApp.exe", L"OSUpdateAppRelease");
}
