// Dorsel, the front-panel manager, and its global `dorsel`.
//
// It owns the one queue of front-panel events from which every menu, item, list and editor reads
// its keys, the displays on which everything is shown at once (the display module, the main
// window's mirror, the terminal server), the front panel's login state, the key-wait
// time-out, the flash duration, the default terminal colours and the setup section "Dorsel".
//
// Reading. Read () waits at most the key-wait time-out. A time-out or the shutdown sets the
// timed-out latch: from then on Read () answers 256 at once until ResetTimeout, so every open
// menu unwinds. Read (ms) waits at most ms and leaves the latch alone. After 2048 (the display
// was taken) every read answers CANCEL until Logout. 4096 (display on) and 8192 (terminal
// redraw) are handled inside the reads and never answered.
//
// Every modal call of the front panel runs on its caller's thread, reads the queue itself and
// answers the event that ended it; one reader at a time. Writers are any thread.
//
// Locks: the writer lock before the queue's section.
#pragma once
#include <atomic>

#include "base/services/locks.h"
#include "base/values/ttime.h"
#include "dorsel_api.h"
#include "frontpanel/displayevents.h"
#include "frontpanel/displaymod.h"
#include "frontpanel/fpiserver.h"
#include "frontpanel/windowdisplay.h"
#include "platform/text/strings.h"
#include "platform/kernel/types.h"

class CXMLSetup;
class TProperty;

// The queue of events: first in, first out. Its auto-reset event is signalled whenever a node
// waits for which no reader has been woken yet.
class DORSEL_API TDisplayEventQueue {
public:
    TDisplayEventQueue();
    ~TDisplayEventQueue();
    TDisplayEventQueue(const TDisplayEventQueue&) = delete;
    TDisplayEventQueue& operator=(const TDisplayEventQueue&) = delete;

    void Write(unsigned short code);
    // Puts the code at the head, unless the head holds it already.
    void WriteFirst(unsigned short code);
    // Removes the head; false when the queue is empty.
    bool Take(unsigned short& code);
    bool IsEmpty();
    void Flush();
    HANDLE GetEvent() const { return m_hEvent; }

private:
    struct Node {
        unsigned short code;
        Node* next;
    };
    HANDLE m_hEvent;
    TCriticalSection m_Lock;
    Node* m_pHead = nullptr;
};

class DORSEL_API Dorsel {
public:
    static constexpr DWORD DEFAULT_TIMEOUT = 300000;
    // The shortest time-out a setup file may set.
    static constexpr long long MIN_SETUP_TIMEOUT = 10000;
    static constexpr DWORD DEFAULT_FLASH = 2000;
    static constexpr int DEFAULT_FOREGROUND = 137;  // bold white
    static constexpr int DEFAULT_BACKGROUND = 34;   // on blue

    Dorsel();
    ~Dorsel();
    Dorsel(const Dorsel&) = delete;
    Dorsel& operator=(const Dorsel&) = delete;

    // ---- events ----
    EDisplayEvents Read();
    // ms INFINITE: no limit.
    EDisplayEvents Read(unsigned long ms);
    // The shutdown (512) goes before every event that waits: a panel busy with a long queue
    // (terminals logging in and out by the hundred) must not hold the power-off up.
    void Write(EDisplayEvents event);
    // An event from an input device: 0 display module, 1 main window, else a terminal session.
    void Event(EDisplayEvents event, unsigned long owner);
    // An event waits or the shutdown is signalled; consumes nothing.
    bool KeyPressed();
    void Flush();
    unsigned long GetLastEventOwner();
    unsigned long GetLastEventTickCount();
    static bool IsSystemEvent(EDisplayEvents event);
    static bool IsKeyEvent(EDisplayEvents event);

    // ---- time-out and flash ----
    void SetTimeout(DWORD ms) { m_dwTimeout = ms; }
    DWORD GetTimeout() const { return m_dwTimeout; }
    void ResetTimeout() { m_bTimedOut = false; }
    bool TimedOut() const { return m_bTimedOut; }
    void SetFlashDuration(DWORD ms) { m_dwFlashDuration = ms; }
    DWORD GetFlashDuration() const { return m_dwFlashDuration; }

    // ---- login and state ----
    void Login() { m_bLoggedIn = true; }
    void Logout();
    bool IsLoggedIn() const { return m_bLoggedIn; }
    void SetPromptInHintArea(bool on) { m_bPromptInHintArea = on; }
    bool GetPromptInHintArea() const { return m_bPromptInHintArea; }
    // Sets the mode of the boolean editor; answers the previous one.
    bool ToggleBools(bool on) { return m_bToggleBools.exchange(on); }
    // A terminal session is logged in.
    bool IsTerminalActive();
    TFPIServer& GetFpiServer() { return m_FpiServer; }

    // ---- every display at once: the module, the window, the terminals ----
    void ClearDisplay();
    void DisplayOff();
    // The module lights only when module is true; the other displays always.
    void DisplayOn(bool module);
    void ShowCursor(int row, int column, bool blink);
    void HideCursor(bool blink);
    void Write(wchar_t character, int row, int column);
    void Write(const wchar_t* text, int row, int column, bool centre);
    void Write(const wchar_t* line1, const wchar_t* line2);
    void WriteHint(const wchar_t* hint, int row);
    void ClearHint();
    // The two lines as the window display holds them.
    void GetDisplayText(CString& line1, CString& line2);
    // Every display again from the terminal server's copy of the lines and the cursor.
    void RefreshDisplay();

    // Shows two lines until an event or ms (INFINITE: the key-wait time-out). Lines longer than
    // 20 characters scroll: LEFT slows down and runs backwards, RIGHT speeds up. Answers the
    // event, or 256.
    EDisplayEvents WriteScroll(const wchar_t* line1, const wchar_t* line2, const wchar_t* hint, unsigned long ms);

    // ---- messages, questions and choices ----
    // The item's way: line1 over line2 until a key or the key-wait time-out (256). With one
    // hint, value and hint take turns; with two, the two hints take turns with the value.
    EDisplayEvents Message(const CString& line1, const CString& line2);
    EDisplayEvents Message(const CString& line1, const CString& line2, const CString& hint);
    EDisplayEvents Message(const CString& line1, const CString& line2, const CString& hint1, const CString& hint2);
    // Shows the lines for ms (negative: the flash duration); 0 when no key ended it.
    EDisplayEvents MessageFlash(const CString& line1, const CString& line2, int ms);
    // SET (or a typed Y) for yes, CANCEL (or N) for no; 256, 512 and 2048 pass up; any other
    // key asks again.
    EDisplayEvents YesNo(const wchar_t* question, unsigned long ms = INFINITE);
    // A choice among the entries: UP the next, DOWN the previous (around both ends), LEFT the
    // first, a typed letter the next entry that begins with it. SET (or RIGHT, with
    // rightToEdit) stores the index; anything else leaves it. An empty list shows "No items
    // found" for 2 seconds and answers CANCEL.
    EDisplayEvents EditSelection(const TStringArray& entries, int& index, const CString& title, bool rightToEdit);
    EDisplayEvents EditSelection(const wchar_t* const* entries, int count, int& index, const CString& title,
                                 bool rightToEdit);
    // Each entry shows its label over its value; CANCEL at once when the arrays differ in size,
    // are empty or the index is outside them.
    EDisplayEvents EditSelection(const TStringArray& values, int& index, const TStringArray& labels, bool rightToEdit);
    // A long text, two lines at a time, broken at words: DOWN one line on, UP one line back, a
    // typed key the next two lines; any other key ends it and is answered.
    EDisplayEvents DisplayPage(const CString& text);
    // A choice among the logs of the log manager (and "<None>", which stands for an empty name).
    EDisplayEvents SelectLog(CString& logName, bool allowNone);

    // ---- value editors ----
    // Each shows the value as a text on the second line with a blinking cursor on one
    // character: UP and DOWN step it through its allowed characters, LEFT and RIGHT move, a
    // typed character is taken when allowed. SET stores the value (and is answered); CANCEL and
    // the system events leave it unchanged.
    //
    // The character text[column + offset], shown at column of the second line. Answers LEFT,
    // RIGHT, SET (the character taken), a typed character of extra, or whatever else ended it
    // (the line redrawn unchanged). A typed character in allowed is taken and answers RIGHT; a
    // typed backspace writes a space (when allowed) and answers LEFT.
    // Masked: a typed character shows as MASK_CHAR; one stepped with UP and DOWN shows while it is
    // chosen and is masked once the cursor leaves it.
    EDisplayEvents EditChar(CString& text, int column, const CString& allowed, const CString& extra, int offset,
                            bool masked = false);
    // A digit, or the sign when the character there is one.
    EDisplayEvents EditDigit(CString& text, int position, const CString& extra);
    EDisplayEvents EditDigitWithDecimal(CString& text, int position, const CString& extra);
    // A signed number of digits digits; LEFT on the sign offers to reset it to 0.
    EDisplayEvents EditInt(int& value, const CString& title, int digits);
    // Twenty characters: sign, mantissa with its decimal point, "e", exponent sign and three
    // exponent digits.
    EDisplayEvents EditFloat(double& value, const CString& title);
    EDisplayEvents EditHEX(CString& text, const CString& title);
    // Any length, scrolled through a window of 20 characters; allowed null: letters, digits,
    // space and punctuation. Spaces at the end are not stored. Masked (passwords and PINs):
    // every character of the text shows as MASK_CHAR, on the module and on the terminals.
    EDisplayEvents EditString(CString& text, const CString& title, const wchar_t* allowed, bool masked = false);
    // What a masked text shows: MASK_CHAR for every character but a space.
    static CString MaskText(const CString& text);
    static constexpr wchar_t MASK_CHAR = L'*';
    // "HH:MM:SS" (or with ":mmm"), a time of day up to 24:00:00; "Invalid time!" otherwise.
    EDisplayEvents EditTime(TTimeSpan& span, const CString& title, bool milliseconds);
    EDisplayEvents EditDate(TTime& time, const CString& title);
    EDisplayEvents EditDateTime(TTime& time, const CString& title);
    // "000.000.000.000"; all zeros store an empty address.
    EDisplayEvents EditIP(CString& address, const CString& title);
    // Toggle mode: inverted at once (SET); otherwise a choice of "No" and "Yes".
    EDisplayEvents EditBool(bool& value, const CString& title);

    // ---- settings and files ----
    // Edits a setting by its option list (a choice; RIGHT edits a new entry when the list takes
    // one) or by its meta type; the property changes only when the editor answers SET. Masked:
    // a text is edited masked (EditString).
    EDisplayEvents EditProperty(TProperty& property, bool masked = false);
    // Walks the folders from path's folder ("\Flash Disk\" when it is missing, then "\"):
    // "[name]" enters a folder, "[..]" goes up; SET on a file of the filter answers it in path.
    EDisplayEvents GetOpenFileNameW(CString& path, const CString& filter);
    // As GetOpenFileNameW, with the current name shown as "name (new)" when it is not there and
    // RIGHT to type a new name; hideExtension shows names without their extension and puts it
    // back on the name chosen.
    EDisplayEvents GetSaveFileNameW(CString& path, const CString& filter, bool hideExtension);

    // ---- terminal colours: attribute * 100 + ANSI colour ----
    void GetDefaultTerminalColors(int& foreground, int& background);
    // Equal colours become 34 on 137 (blue on white).
    void SetDefaultTerminalColors(int foreground, int background, bool redraw);

    // ---- setup and life cycle ----
    CString GetSetupTag() { return L"Dorsel"; }
    bool InitSetup();
    bool ReadSetup(CXMLSetup& xml);
    bool WriteSetup(CXMLSetup& xml);
    // Registers the section and starts the terminal server and the window display.
    bool OnAppInit();
    // Signals the shutdown (every read answers 512), stops the terminal server and closes the
    // main window.
    bool OnAppExit();
    // Starts and stops the display module's key thread.
    bool LoadDisplayIO();
    bool UnloadDisplayIO();

    // The displays themselves, for the scrolling dialogs and the tests.
    TDisplayMod& GetDisplayMod() { return m_DisplayMod; }
    TWindowDisplay& GetWindowDisplay() { return m_WindowDisplay; }

private:
    // Takes the head and handles 2048, 4096 and 8192; false when the read must wait again.
    bool TakeEvent(EDisplayEvents& event);
    template <class F> void ForEachDisplay(F f);
    // The choice of EditSelection; with labels, each label is the entry's name line.
    EDisplayEvents RunSelection(const TStringArray& values, const TStringArray* labels, int& index,
                                const CString& title, bool rightToEdit);

    TDisplayEventQueue m_Queue;
    std::atomic<DWORD> m_dwTimeout{DEFAULT_TIMEOUT};
    std::atomic<bool> m_bTimedOut{false};
    std::atomic<DWORD> m_dwFlashDuration{DEFAULT_FLASH};
    std::atomic<int> m_nForeground{DEFAULT_FOREGROUND};
    std::atomic<int> m_nBackground{DEFAULT_BACKGROUND};
    TDisplayMod m_DisplayMod;
    TWindowDisplay m_WindowDisplay;
    HANDLE m_hShutdown;
    std::atomic<bool> m_bTaken{false};
    std::atomic<bool> m_bLoggedIn{false};
    std::atomic<bool> m_bPromptInHintArea{false};
    std::atomic<bool> m_bToggleBools{true};
    TFPIServer m_FpiServer;
    unsigned long m_dwLastOwner = 0;
    unsigned long m_dwLastTick;
    TCriticalSection m_WriterLock;
};

extern DORSEL_API Dorsel dorsel;

// The library's file and version.
DORSEL_API CString GetDorselPath();
DORSEL_API CString GetDorselVersion();
