// HELP: the shell's two command lists, one for users with Setup rights and one for the others.
#include <vector>

#include "remote/sessions/shellcommands.h"
#include "remote/startup/identity.h"

namespace {

// One row of help output: the command syntax and an optional description. A row with no
// description prints only its syntax, which lets an option list continue under the command above
// it.
struct THelpEntry {
    const char* syntax;
    const char* description;  // null: the line ends after the syntax
};

using TBlock = std::vector<THelpEntry>;

// GET and its option rows. Both help lists use this block, and the setup list places it between
// kSetupHead and kSetupTail so that GET sits between DIR and HELP.
const TBlock kGetEntries = {
    {"GET [sensors] [/CSV]", "Displays archived log data"},
    {"   [/F logfile]", "Start and end date are mm-dd-yyyy hh:mm:ss"},
    {"   [/S startdate]", "/startat may be /NEWEST, /OLDEST, /HOUR"},
    {"   [/E enddate] [/BAD]", "/TODAY, /YESTERDAY, /WEEK, /MONTH, /YEAR."},
    {"   [/REVERSE] [/INVERT]", nullptr},
    {"   [/startat]", nullptr},
};

// The help lists pick rows from this table by position: 0 is ABOUT, 2 is CD path and 7 is DIR
// path. Inserting or reordering rows here changes which rows that list shows.
const TBlock kSetupHead = {
    {"ABOUT", "Shows the version of installed s/w"},
    {"CAL sensor data", "Sets a new calibrated data value for sensor"},
    {"CD path", "Change directory"},
    {"COPY src dest", "Copy a file"},
    {"DATE [mm-dd-yyyy]", "Displays or sets the date"},
    {"DEL file", "Delete file"},
    {"DEFAULT", "Exits and runs \\Windows\\Remote COM1:115200"},
    {"DIR path", "Display directory"},
};

// The help lists take rows 0 (HELP) and 1 (INFO) from this table by position.
const TBlock kSetupTail = {
    {"HELP", "Displays this list"},
    {"INFO", "Displays system status"},
    {"IPCONFIG [/ALL]", "Displays the LAN configuration"},
    {"LANON", "Turns Ethernet Power On"},
    {"LANAUTO", "Turns Ethernet Power on when connected"},
    {"LANOFF", "Turns Ethernet Power Off"},
};

const TBlock kBlock2 = {{"LIST", "Displays formatted setup"}};

// Option rows count as positions here. So MEM is at 6 and REPORT mode is at 16, which are the
// positions the help lists use. Adding a row before them shifts both.
const TBlock kBlock3 = {
    {"LOGOUT", "Logout (also quit or exit)"},
    {"MAIL [port to msg]", "Reads or sends mail message"},
    {"MD dir", "Make a directory"},
    {"MEASURE [tags]", "Measures and displays sensor and tag readings"},
    {"   [/TAG] [/SENSOR]", nullptr},
    {"   [/CSV]", nullptr},
    {"MEM", "Display memory usage"},
    {"PASSTHRU COMn:", "Take control of a serial port."},
    {"   [baud,pty,bts,stp]", nullptr},
    {"   [/HW] [/ECHO] [/BREAK] [/CONTROL]", nullptr},
    {"REBOOT", "Reboots the device"},
    {"RELEASE [adapter]", "Releases a DHCP lease on a LAN adapter"},
    {"RENEW [adapter]", "Renews a DHCP lease on a LAN Adapter"},
    {"RD dir", "Remove a directory"},
    {"RECORDING [on|off]", "Show or change recording state"},
    {"REN old new", "Rename a file"},
    {"REPORT mode", "Reporting on,off,none,bxp[0-9],low,medium,high,i2c,all"},
};

// SHOW wording for the family that g_isEarlierFamily marks. It has no /SETUP option.
const TBlock kShowEarlier = {
    {"SHOW [sensors]", "Displays current sensors and tag readings"},
    {"   [/TAG] [/SENSOR]", nullptr},
    {"   [/CSV]", nullptr},
};
const TBlock kBlock4 = {{"SET tag[:value] data", "Changes the value of a tag"}};

// SHOW wording for the family that g_isCurrentFamily marks. It adds /SETUP, to match the SET text
// in kBlock5.
const TBlock kShowCurrent = {
    {"SHOW [sensors]", "Displays sensors, tags, and setup property values"},
    {"   [/TAG] [/SENSOR] [/SETUP]", nullptr},
    {"   [/CSV]", nullptr},
};
const TBlock kBlock5 = {{"SET tag[:value] data", "Changes the value of a tag or a setup property"}};

const TBlock kBlock6 = {
    {"SHUTDOWN [/REBOOT]", "Stops the main application"},
    {"SMS cmd", "Issue an SMS command (SMS HELP will display list)"},
    {"STARTUP", "Starts the main application"},
    {"STATION [name]", "Display or set the station name"},
    {"STATUS [clear]", "Display and or clear com port status"},
    {"STOP name", "Stops a process forcibly"},
    {"TASKS [prog.exe]", "Displays tasks and heap usage"},
    {"TIME [hh:mm:ss]", "Displays or sets the time"},
    {"TYPE file", "Display a file"},
};

// Already formatted with its own tabs and CRLF endings. Callers append it as one string and do not
// pass it through WriteEntry.
const char* const kUiBlock =
    "UI\t\t\tDisplays the 25x40 user interface\r\n   [/ANSI]\t\tuse ANSI graphics\r\n   [/VT100]\t\tuse VT100 "
    "graphics\r\n   [/SMALL]\t\ta more compact 10x40 display\r\n   [/LARGE]\t\ta larger 25x30 display\r\n   "
    "[/2]\t\t\tmimics the 2x20 LCD display\r\n   [/SIMPLE]\t\t2x20 with simple graphics for better "
    "compatibility\r\n   [/DUMB]\t\t2x20 with no graphics (scrolling text)\r\n\t\t\t(ENTER=SET, ESC=OFF/Cancel, "
    "F1=Exit)\r\n";

// Kept as a single entry so the setup list (inside kBlock8) and the other list print the same VER
// row.
const THelpEntry kVer = {"VER", "Displays the build date Remote was created"};
// Appended raw, so it carries its own CRLF.
const char* const kNote = "Note: Most commands accept /YMODEM, /G, /ZIP, /C. Arrow keys recall commands.\r\n";

const TBlock kBlock8 = {
    {"UPGRADE [/YES] [/P]", "Upgrade the software using Ymodem"},
    kVer,
    {"YMODEM [file] [/F]", "Sends or receives files"},
};

// Pads the syntax with tabs so the description starts at column 24 on a terminal with 8-column tab
// stops. For example, "CD path" (7 chars) gets three tabs, "IPCONFIG [/ALL]" (15) gets two, and
// "SHUTDOWN [/REBOOT]" (18) gets one.
void WriteEntry(std::string& out, const THelpEntry& e) {
    out += e.syntax;
    if (e.description) {
        // Assumes syntax is non-null; only description may be null.
        const size_t n = std::string(e.syntax).size();
        out += n < 8 ? "\t\t\t" : n < 16 ? "\t\t" : "\t";
        out += e.description;
    }
    // Every row ends with CRLF, whether or not it has a description.
    out += "\r\n";
}

void WriteBlock(std::string& out, const TBlock& block) {
    for (const THelpEntry& e : block) WriteEntry(out, e);
}

}  // namespace

// Builds one of two command lists, chosen by setupRights. The setup list writes whole blocks in
// alphabetical order. The other list picks rows by position and adds inline read-only forms. Both
// read g_isCurrentFamily and g_isEarlierFamily independently. If both are set, both SHOW variants
// are printed; if neither is set, no SHOW text is printed.
std::string ShellHelpText(bool setupRights) {
    std::string out;
    if (setupRights) {
        WriteBlock(out, kSetupHead);
        WriteBlock(out, kGetEntries);
        WriteBlock(out, kSetupTail);
        // LIST is listed only when g_isCurrentFamily is set.
        if (g_isCurrentFamily) WriteBlock(out, kBlock2);
        WriteBlock(out, kBlock3);
        // SET is written before SHOW in both family branches, which keeps the list alphabetical.
        if (g_isEarlierFamily) {
            WriteBlock(out, kBlock4);
            WriteBlock(out, kShowEarlier);
        }
        if (g_isCurrentFamily) {
            WriteBlock(out, kBlock5);
            WriteBlock(out, kShowCurrent);
        }
        WriteBlock(out, kBlock6);
        // The UI block is written between TYPE and UPGRADE, and only for the family that
        // g_isCurrentFamily marks.
        if (g_isCurrentFamily) out += kUiBlock;
        WriteBlock(out, kBlock8);
        out += kNote;
        return out;
    }
    // The positions used here depend on the order of the table rows. Nothing checks these
    // positions, so a table that is shortened or reordered gives the wrong row.
    WriteEntry(out, kSetupHead[0]);  // ABOUT
    WriteEntry(out, kSetupHead[2]);  // CD path
    // These inline rows are read-only forms without arguments, for example DATE with no date. They
    // replace the setup versions that can change settings.
    WriteEntry(out, {"DATE", "Displays the date"});
    WriteEntry(out, kSetupHead[7]);  // DIR path
    WriteBlock(out, kGetEntries);
    WriteEntry(out, kSetupTail[0]);  // HELP
    WriteEntry(out, kSetupTail[1]);  // INFO
    WriteEntry(out, kBlock3[0]);     // LOGOUT
    WriteEntry(out, kBlock3[6]);     // MEM
    WriteEntry(out, {"RECORDING", "Shows recording state"});
    // Position 16 in kBlock3 is REPORT mode. Option rows earlier in that table count toward this
    // position.
    WriteEntry(out, kBlock3[16]);  // REPORT mode
    if (g_isEarlierFamily) WriteBlock(out, kShowEarlier);
    if (g_isCurrentFamily) WriteBlock(out, kShowCurrent);
    WriteEntry(out, {"STATION", "Display the station name"});
    WriteEntry(out, {"STATUS", "Displays com port status"});
    WriteEntry(out, {"TIME", "Displays or sets the time"});
    if (g_isCurrentFamily) out += kUiBlock;
    WriteEntry(out, kVer);
    out += kNote;
    return out;
}

// Returns a fixed list of debug commands under a warning header. It checks no rights or family
// flags. Its lines carry their own tab alignment and do not go through WriteEntry.
std::string DebugHelpText() {
    static const char* const kLines[] = {
        "Debug On\t  Enable Debug Commands",
        "Leak\t\t  Leak 100k bytes of memory",
        "FillMem data\t  Fills unused RAM with data",
        "MemTest x\t  Allocate and test x MB of RAM",
        "Msg [off]\t  Turns COM1 debug messages ON (or off)",
        "I2C [on|off]\t  Displays I2C status or switches +5V bus power",
        "USBOn\t\t  Turns USB Bus Power On",
        "USBOff\t\t  Turns USB Power Off",
        "Turn dev [s]\t  Set device power state (ON, LOW, IDLE, WAKE, OFF)",
        "Force dev: [s]\t  Force device power state (ON, LOW, IDLE, WAKE, OFF, AUTO)",
        "SetPower state\t  Sets the system power to: ON, OFF, IDLE, RESET",
        "InitTouch  [boot] Wipe touchscreen calibration data, or prompt on next boot",
        "PIN [options]\t  Control CPU GPIO pins - \"PIN\" alone displays usage",
        "d addr [len]\t  Dump memory starting at addr",
        "f addr cnt data\t  Fill memory starting at addr with cnt bytes of data",
        "i port\t\t  Read a byte from an I/O port",
        "iw port\t\t  Read a word from an I/O port",
        "id port\t\t  Read a dword from an I/O port",
        "o port data\t  Write data to an I/O port",
        "ow port data\t  Write data to an I/O port",
        "od port data\t  Write data to an I/O port",
        "regr s k\t  Read a dword from key k in section s of the registry",
        "regw s k d\t  Write the dword d to key k in section s of the registry",
        "regws s k d\t  Write the string d to key k in section s of the registry",
        "regrs s k\t  Read a string from key k in section s of the registry",
        "regflush\t  Flushes the registry to flash disk",
        "TERMINATE\t  Exits Remote - Warning! Stops all communications",
        "CEMGRC.EXE data\t  EVC debug aid that runs CEMGRC until ESC is pressed",
        "MODULES [exe]\t  Displays all DLLs/GMXs loaded",
        "EXCEPTION exe PC  Aid to find a location in a map file",
    };
    std::string out = "Debug commands (use with extreme care on a deployed system):\r\n";
    // Each line gets a CRLF, the same ending WriteEntry uses.
    for (const char* line : kLines) out += std::string(line) + "\r\n";
    return out;
}
