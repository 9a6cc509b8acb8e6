// Zavo: the station's main program.
#include "mainprogram/core/commandline.h"

int main(int argc, char** argv) {
    const CString commandLine = CommandLineFromArgs(argc, argv);
    (void)commandLine;
    return 0;
}
