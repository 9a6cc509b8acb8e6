// The production self-test: on a test bench it runs its tests in iterations, shows each step on
// the front panel, lets the operator cancel, and appends what it finds to the results file
// "\Flash Disk\test_results.txt". While that file exists, every power-up resumes it right after
// the setup is loaded; a run cut off by a power interruption is found from the file's end.
#pragma once
#include <string>

#include "base/services/watchdog.h"
#include "frontpanel/displayevents.h"
#include "platform/text/strings.h"
#include "setup/property.h"

class AnalogIO;
class DigitalIO;
class CXMLSetup;

class TSelfTest {
public:
    TSelfTest();
    virtual ~TSelfTest();
    TSelfTest(const TSelfTest&) = delete;
    TSelfTest& operator=(const TSelfTest&) = delete;

    // ---- the results file ----
    void WriteStartTag();
    void WriteIterationTag();
    void WriteEndTag();
    void WriteResetTag();
    void WriteFailEntry(const CString& text);

    // The power-up run (force false) or the menu's (force true): the event that ended the run,
    // 0 when nothing ran. The watchdog is kicked once before every further iteration.
    EDisplayEvents Run(THardwareWatchdog& watchdog, bool force);
    void RunIteration();
    EDisplayEvents ShowResults();

    // ---- the results file's reading, over any bytes ----
    // Whether the last run ended cleanly: an empty file has; else its last ten bytes, white
    // space at their end dropped, end in "END".
    static bool EndedCleanly(const std::string& file);
    // The summary: the status line in front of the file's text ("Results file not found.\r"
    // when there is no file, "Results file empty.\r" for an empty one).
    static CString Summary(const std::string* file);

    // ---- the tests of a board ----
    void TestPowerConsumption();
    void TestRTC();
    void TestPhysicalMemory();
    void TestFlashDisk();
    void TestWatchdog();
    void TestComPorts();
    void TestI2C();
    void TestSDCard();
    void TestButtons();
    void TestBattery();
    void TestEthernet();
    void TestTemperature();
    // ---- the I/O modules against the test header ----
    void TestIOModules();

    // ---- the setup section "Selftest" (one element, one switch an attribute line) ----
    // All switches on, Ethernet only when the board is not Velk.
    bool InitSetup();
    // The attributes after the start tag; the first token that is no attribute name ends it.
    bool ReadSetup(CXMLSetup& xml);
    bool WriteSetup(CXMLSetup& xml);
    static constexpr const wchar_t* SETUP_TAG = L"Selftest";

    // The switches, in the order of the start record.
    TProperty ExternalLoopback;
    TProperty SDCard;
    TProperty PowerConsumption;
    TProperty LumsaButton;
    TProperty LumsaIOHeader;
    TProperty Ethernet;

    int Iteration() const { return m_nIteration; }

    static constexpr const wchar_t* RESULTS_FILE = L"\\Flash Disk\\test_results.txt";
    static constexpr DWORD QUESTION_MS = 60000;

private:
    // Opens the results file at its end for a record; false (with the warning) when it cannot.
    bool OpenForRecord(class CFile& file, bool create);
    bool ReadResults(std::string& bytes);
    // The program is ending: the engine has exited, the application was asked to close, or the
    // run has read the shutdown (512).
    bool Ending();
    // The run's waits for the front panel: 512 at once while the program is ending, and a 512
    // they read is kept, so that once the shutdown has come no later wait of the run waits.
    EDisplayEvents Wait(DWORD ms);
    EDisplayEvents Ask(const wchar_t* question);
    EDisplayEvents Seen(EDisplayEvents event);
    // Waits ms without reading keys, unless the program is ending; false when it is.
    bool Pause(DWORD ms);

    int m_nIteration = 1;
    bool m_bShutdown = false;
    AnalogIO* m_pAnalog = nullptr;
    DigitalIO* m_pDigital = nullptr;
};

extern TSelfTest theSelfTest;

// The section's handlers for TSetup::AddHandler.
bool SelfTestInitSetup();
bool SelfTestReadSetup(CXMLSetup& xml);
bool SelfTestWriteSetup(CXMLSetup& xml);
