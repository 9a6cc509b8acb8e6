/*
 * Joins the arguments after the program name with blanks, stops at a null entry, and widens the
 * result from ANSI.
 */
#include "mainprogram/core/commandline.h"

CString CommandLineFromArgs(int argc, char** argv) {
    std::string joined;
    for (int i = 1; i < argc && argv && argv[i]; ++i) {
        if (i > 1) joined += ' ';
        joined += argv[i];
    }
    return CString(AnsiToWide(joined).c_str());
}
