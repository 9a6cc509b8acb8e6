// Zavo: the station's main program.
#include "mainprogram/core/commandline.h"
#include "mainprogram/core/mainapp.h"

int main(int argc, char** argv) { return theApp.Run(CommandLineFromArgs(argc, argv)); }
