// The program's command line as one text: the launcher and StartProgram pass it whole as the
// first argument; started by hand, the arguments are joined with blanks.
#pragma once
#include "platform/text/strings.h"

CString CommandLineFromArgs(int argc, char** argv);
