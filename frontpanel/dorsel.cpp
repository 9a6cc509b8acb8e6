/*
 * Implements the front-panel manager: a locked, singly linked first-in-first-out list of 16-bit
 * event codes, the reads that wait on its auto-reset event together with the shutdown event, the
 * fan-out of every display call to the module, the window mirror and the terminal server, two-line
 * scrolling output, terminal colours and the "Dorsel" setup section. Writers take the writer lock,
 * then the queue's own section. The single reader takes the head through TakeEvent, which handles
 * display-on and redraw codes itself. The shutdown event starts signalled, so reads cannot wait
 * until OnAppInit resets it, and OnAppExit signals it again.
 */
#include "frontpanel/dorsel.h"

#include "base/services/module.h"
#include "base/services/report.h"
#include "platform/kernel/clock.h"
#include "platform/files/module.h"
#include "platform/kernel/sync.h"
#include "setup/setup.h"
#include "setup/xmlsetup.h"

namespace {

constexpr DWORD kScrollPoll = 50;  // ms between scroll steps
// Characters per display line; a line longer than this makes WriteScroll scroll.
constexpr int kLineWidth = 20;

// Plain functions that forward to the global dorsel, in the form Setup.AddHandler takes in
// OnAppInit.
bool InitThunk() { return dorsel.InitSetup(); }
bool ReadThunk(CXMLSetup& xml) { return dorsel.ReadSetup(xml); }
bool WriteThunk(CXMLSetup& xml) { return dorsel.WriteSetup(xml); }

// A leading decimal integer; no digits give 0.
long long LeadingInteger(const CString& text) {
    // Leading spaces and tabs are skipped, then one optional sign. For example, "  -12x" gives -12
    // and "abc" gives 0.
    int i = 0;
    const int n = text.GetLength();
    while (i < n && (text[i] == L' ' || text[i] == L'\t')) ++i;
    bool negative = false;
    if (i < n && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
    long long value = 0;
    for (; i < n && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // The clamp keeps the value at most 4294967295, so "99999999999" yields 4294967295 rather
        // than wrapping.
        if (value > 0xFFFFFFFFLL) value = 0xFFFFFFFFLL;  // no overflow from a long digit run
    }
    return negative ? -value : value;
}

}  // namespace

// ---- the queue ----

TDisplayEventQueue::TDisplayEventQueue() : m_hEvent(CreateEvent(nullptr, FALSE, FALSE, nullptr)) {}

// Flush frees every node and resets the event before the handle is closed.
TDisplayEventQueue::~TDisplayEventQueue() {
    Flush();
    CloseHandle(m_hEvent);
}

void TDisplayEventQueue::Write(unsigned short code) {
    // The node is allocated before the section is taken. The tail is then found by walking the
    // whole list, so each write costs the queue's length.
    Node* node = new Node{code, nullptr};
    TCriticalLock lock(m_Lock);
    Node** tail = &m_pHead;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
    // The event is auto-reset, so one signal wakes one waiting reader; Take passes the signal on
    // while nodes remain.
    SetEvent(m_hEvent);
}

void TDisplayEventQueue::WriteFirst(unsigned short code) {
    TCriticalLock lock(m_Lock);
    // A second shutdown written while one already sits at the head adds no node, so repeated
    // shutdowns cannot pile up at the front.
    if (!m_pHead || m_pHead->code != code) m_pHead = new Node{code, m_pHead};
    SetEvent(m_hEvent);
}

bool TDisplayEventQueue::Take(unsigned short& code) {
    Node* head;
    {
        TCriticalLock lock(m_Lock);
        head = m_pHead;
        if (!head) return false;
        m_pHead = head->next;
        // The next node wakes the next reader.
        if (m_pHead) SetEvent(m_hEvent);
    }
    // The node is no longer reachable from the list, so it is read and freed outside the section.
    code = head->code;
    delete head;
    return true;
}

bool TDisplayEventQueue::IsEmpty() {
    TCriticalLock lock(m_Lock);
    return m_pHead == nullptr;
}

void TDisplayEventQueue::Flush() {
    TCriticalLock lock(m_Lock);
    while (m_pHead) {
        Node* next = m_pHead->next;
        delete m_pHead;
        m_pHead = next;
    }
    // Without this reset, a signal left from discarded nodes would wake the next read to an empty
    // queue, and that read would answer TIMEOUT at once.
    ResetEvent(m_hEvent);
}

// ---- Dorsel ----

Dorsel::Dorsel() : m_hShutdown(CreateEvent(nullptr, TRUE, TRUE, nullptr)), m_dwLastTick(GetTickCount()) {}

Dorsel::~Dorsel() {
    // Ending sessions still queue their release: they end while the queue and its locks exist.
    m_FpiServer.StopServer();
    CloseHandle(m_hShutdown);
}

// The displays are always served in the same order: the module, the window mirror, then the
// terminal server.
template <class F>
void Dorsel::ForEachDisplay(F f) {
    f(static_cast<TDisplay&>(m_DisplayMod));
    f(static_cast<TDisplay&>(m_WindowDisplay));
    f(static_cast<TDisplay&>(m_FpiServer));
}

bool Dorsel::TakeEvent(EDisplayEvents& event) {
    unsigned short code = 0;
    // A wake with nothing queued, such as a signal raced away by another Take, ends the read as a
    // time-out.
    if (!m_Queue.Take(code)) {
        event = TIMEOUT;
        return true;
    }
    switch (code) {
        case EVENT_DISPLAYTAKEN:
            // The taken latch is set here and 2048 is still answered once; later reads answer
            // CANCEL until Logout.
            m_bTaken = true;
            break;
        case EVENT_DISPLAYON:
            DisplayOn(true);
            return false;
        case EVENT_REDRAW:
            m_FpiServer.UpdateText(false);
            return false;
        default:
            break;
    }
    event = EDisplayEvents(code);
    return true;
}

EDisplayEvents Dorsel::Read() {
    // Once the latch is set, the loop is skipped and the read answers TIMEOUT at once.
    while (!m_bTimedOut) {
        if (m_bTaken) return CANCEL;
        const HANDLE waits[2] = {m_hShutdown, m_Queue.GetEvent()};
        // The shutdown comes first in the handle array, so when both handles are signalled,
        // WaitForMultipleObjects reports index 0 and the shutdown wins.
        const DWORD r = WaitForMultipleObjects(2, waits, FALSE, m_dwTimeout);
        if (r == WAIT_OBJECT_0) {
            m_bTimedOut = true;
            return APPSHUTDOWN;
        }
        // A time-out or a failed wait both set the latch.
        if (r != WAIT_OBJECT_0 + 1) {
            m_bTimedOut = true;
            return TIMEOUT;
        }
        EDisplayEvents event;
        if (TakeEvent(event)) return event;
    }
    return TIMEOUT;
}

EDisplayEvents Dorsel::Read(unsigned long ms) {
    if (m_bTaken) return CANCEL;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        // The remaining time is recomputed on every pass, so events handled inside TakeEvent do
        // not stretch the limit. For example, with ms 1000 and 300 ms already passed, the wait is
        // 700.
        DWORD wait = INFINITE;
        if (ms != INFINITE) {
            const ULONGLONG passed = GetTickCount64() - start;
            wait = passed >= ms ? 0 : static_cast<DWORD>(ms - passed);
        }
        const HANDLE waits[2] = {m_hShutdown, m_Queue.GetEvent()};
        const DWORD r = WaitForMultipleObjects(2, waits, FALSE, wait);
        if (r == WAIT_OBJECT_0) return APPSHUTDOWN;
        if (r != WAIT_OBJECT_0 + 1) return TIMEOUT;
        EDisplayEvents event;
        if (TakeEvent(event)) return event;
    }
}

void Dorsel::Write(EDisplayEvents event) {
    // The writer lock orders this write against Event writes, so a shutdown placed at the head is
    // not interleaved with a half-recorded event.
    TCriticalLock lock(m_WriterLock);
    if (event == APPSHUTDOWN)
        m_Queue.WriteFirst(event);
    else
        m_Queue.Write(event);
}

void Dorsel::Event(EDisplayEvents event, unsigned long owner) {
    TCriticalLock lock(m_WriterLock);
    // The owner and tick are recorded under the same lock as the queue write, so the getters
    // report the latest event written.
    m_dwLastOwner = owner;
    m_dwLastTick = GetTickCount();
    m_Queue.Write(event);
}

// The shutdown event is manual-reset and polled with zero wait, so checking it consumes nothing.
bool Dorsel::KeyPressed() { return !m_Queue.IsEmpty() || WaitForSingleObject(m_hShutdown, 0) == WAIT_OBJECT_0; }

void Dorsel::Flush() { m_Queue.Flush(); }

unsigned long Dorsel::GetLastEventOwner() {
    TCriticalLock lock(m_WriterLock);
    return m_dwLastOwner;
}

unsigned long Dorsel::GetLastEventTickCount() {
    TCriticalLock lock(m_WriterLock);
    return m_dwLastTick;
}

bool Dorsel::IsSystemEvent(EDisplayEvents event) {
    return event == TIMEOUT || event == APPSHUTDOWN || event == EVENT_DISPLAYTAKEN;
}

// Any code above 0xFEFF counts as a key event, and WriteScroll ends on one.
bool Dorsel::IsKeyEvent(EDisplayEvents event) { return event > 0xFEFF; }

void Dorsel::Logout() {
    m_bLoggedIn = false;
    // Clearing the taken latch lets reads wait for keys again instead of answering CANCEL.
    m_bTaken = false;
}

bool Dorsel::IsTerminalActive() { return m_FpiServer.IsActive(); }

// ---- displays ----

void Dorsel::ClearDisplay() {
    ForEachDisplay([](TDisplay& d) { d.ClearDisplay(); });
}

void Dorsel::DisplayOff() {
    ForEachDisplay([](TDisplay& d) { d.DisplayOff(); });
}

void Dorsel::DisplayOn(bool module) {
    // Only the module honours the flag; TakeEvent passes true for 4096.
    m_DisplayMod.DisplayOn(module);
    m_WindowDisplay.DisplayOn(true);
    m_FpiServer.DisplayOn(true);
}

void Dorsel::ShowCursor(int row, int column, bool blink) {
    ForEachDisplay([&](TDisplay& d) { d.ShowCursor(row, column, blink); });
}

void Dorsel::HideCursor(bool blink) {
    ForEachDisplay([&](TDisplay& d) { d.HideCursor(blink); });
}

void Dorsel::Write(wchar_t character, int row, int column) {
    ForEachDisplay([&](TDisplay& d) { d.Write(character, row, column); });
}

void Dorsel::Write(const wchar_t* text, int row, int column, bool centre) {
    ForEachDisplay([&](TDisplay& d) { d.Write(text, row, column, centre); });
}

void Dorsel::Write(const wchar_t* line1, const wchar_t* line2) {
    Write(line1, 0, 0, false);
    Write(line2, 1, 0, false);
}

void Dorsel::WriteHint(const wchar_t* hint, int row) {
    ForEachDisplay([&](TDisplay& d) { d.WriteHint(hint, row); });
}

void Dorsel::ClearHint() {
    ForEachDisplay([](TDisplay& d) { d.ClearHint(); });
}

void Dorsel::GetDisplayText(CString& line1, CString& line2) { m_WindowDisplay.GetDisplayText(line1, line2); }

void Dorsel::RefreshDisplay() { m_FpiServer.RefreshDisplay(); }

EDisplayEvents Dorsel::WriteScroll(const wchar_t* line1, const wchar_t* line2, const wchar_t* hint,
                                   unsigned long ms) {
    // An unlimited wait becomes the key-wait time-out, so the dialog always ends.
    if (ms == INFINITE) ms = GetTimeout();
    // With neither a second line nor a hint, the default arrow hint takes the second row.
    if (!line2 && !hint) hint = L"LEFT, RIGHT, CANCEL";
    const CString first(line1), second(line2);
    // When both lines fit, nothing scrolls. With a hint, the second row is blanked and the hint is
    // shown there instead of line2.
    if (first.GetLength() <= kLineWidth && second.GetLength() <= kLineWidth) {
        Write(first, 0, 0, false);
        if (hint) {
            Write(L"", 1, 0, false);
            WriteHint(hint, 1);
        } else {
            Write(second, 1, 0, false);
        }
        const EDisplayEvents event = Read(ms);
        if (hint) ClearHint();
        return event;
    }

    // The time of the last event; both limits below count quiet time from here, not from the
    // start.
    ULONGLONG last = GetTickCount64();
    int step = 0;
    // Remembers whether the terminal server scrolled at all, so that only then is it reset.
    bool terminals = false;
    EDisplayEvents event;
    for (;;) {
        // The first pass draws with step 0. The module's answer is compared with each event to
        // decide whether that event ends the dialog.
        const int scroll = m_DisplayMod.ScrollStep(first, second, hint, step);
        m_WindowDisplay.ScrollStep(first, second, hint, step);
        if (IsTerminalActive()) {
            m_FpiServer.ScrollStep(first, second, hint, step);
            terminals = true;
        }
        event = Read(kScrollPoll);
        if (event != TIMEOUT) {
            last = GetTickCount64();
            if (event == scroll || event == APPSHUTDOWN || event == EVENT_DISPLAYTAKEN || IsKeyEvent(event) ||
                event == UP || event == DOWN || event == SET || event == CANCEL)
                break;
            // LEFT sets the next step to -1 and RIGHT to 1. Any other event that does not end the
            // dialog restores the poll-sized step of 50.
            step = event == LEFT ? -1 : event == RIGHT ? 1 : static_cast<int>(kScrollPoll);
            continue;
        }
        // The key-wait time-out first: with no limit of its own the dialog ends there, and the
        // latch must unwind the callers too.
        const ULONGLONG quiet = GetTickCount64() - last;
        if (quiet > GetTimeout()) {
            m_bTimedOut = true;
            break;
        }
        // Each event restarts the ms limit. For example, with ms 5000 and a LEFT at 3000 ms, the
        // dialog ends about 8000 ms after it started.
        if (quiet > ms) break;
        step = static_cast<int>(kScrollPoll);
    }
    // Each display is handed the same texts again to end its scrolling.
    m_DisplayMod.ScrollReset(first, second, hint);
    m_WindowDisplay.ScrollReset(first, second, hint);
    if (terminals) m_FpiServer.ScrollReset(first, second, hint);
    if (hint) ClearHint();
    return event;
}

// ---- terminal colours ----

void Dorsel::GetDefaultTerminalColors(int& foreground, int& background) {
    foreground = m_nForeground;
    background = m_nBackground;
}

void Dorsel::SetDefaultTerminalColors(int foreground, int background, bool redraw) {
    if (foreground == background) {
        // Text in the colour of its background cannot be read.
        foreground = 34;
        background = 137;
    }
    m_nForeground = foreground;
    m_nBackground = background;
    // Without redraw, the colours are only stored, as ReadSetup does; with it, the terminal server
    // is told the scheme and repaints its text.
    if (redraw) {
        m_FpiServer.SetColorScheme(foreground, background);
        m_FpiServer.UpdateText(true);
    }
}

// ---- setup ----

bool Dorsel::InitSetup() {
    // The setup's init handler puts every setting back to its default before a file is read.
    m_dwTimeout = DEFAULT_TIMEOUT;
    m_dwFlashDuration = DEFAULT_FLASH;
    m_nForeground = DEFAULT_FOREGROUND;
    m_nBackground = DEFAULT_BACKGROUND;
    return true;
}

bool Dorsel::ReadSetup(CXMLSetup& xml) {
    // The colours are collected here and applied once at the end, so the equal-colour rule sees
    // the final pair.
    int foreground = m_nForeground, background = m_nBackground;
    CXMLToken token;
    xml.ReadNextToken(token);
    while (token.GetKind() == CXMLToken::tokAttrName) {
        const CString name = token.m_strText;
        xml.ReadNextToken(token);
        // A name without a text token ends the section, and the settings read so far stand.
        if (token.GetKind() != CXMLToken::tokAttrText) break;
        const long long value = LeadingInteger(token.m_strText);
        if (name == L"DisplayTimeout")
            // A shorter time-out would close every prompt before a key could answer it.
            m_dwTimeout = static_cast<DWORD>(value < MIN_SETUP_TIMEOUT ? MIN_SETUP_TIMEOUT : value);
        else if (name == L"FlashDuration")
            m_dwFlashDuration = static_cast<DWORD>(value);
        else if (name == L"ForegroundColor")
            foreground = static_cast<int>(value);
        else if (name == L"BackgroundColor")
            background = static_cast<int>(value);
        else
            Report.Debug(L"Discarding FPI token: %s.", name);
        // The token after the value decides whether another attribute pair follows.
        xml.ReadNextToken(token);
    }
    SetDefaultTerminalColors(foreground, background, false);
    return true;
}

bool Dorsel::WriteSetup(CXMLSetup& xml) {
    // All four settings are written as attributes of one self-closing element named by the setup
    // tag.
    xml.WriteStartTag(L"<" + GetSetupTag());
    CString line;
    // Unsigned: a time-out past 2^31 ms read from the file must read back the same.
    line.Format(L"DisplayTimeout = \"%u\"", static_cast<unsigned>(m_dwTimeout.load()));
    xml.WriteText(line);
    line.Format(L"FlashDuration = \"%u\"", static_cast<unsigned>(m_dwFlashDuration.load()));
    xml.WriteText(line);
    line.Format(L"ForegroundColor = \"%d\"", m_nForeground.load());
    xml.WriteText(line);
    line.Format(L"BackgroundColor = \"%d\"", m_nBackground.load());
    xml.WriteText(line);
    xml.WriteEndTag(L"/>");
    return true;
}

// ---- life cycle ----

bool Dorsel::OnAppInit() {
    ResetEvent(m_hShutdown);
    Setup.AddHandler(InitThunk, ReadThunk, WriteThunk, GetSetupTag());
    // The result is held in a variable, so the window display is initialised even when the
    // terminal server fails; a && would skip it.
    const bool terminals = m_FpiServer.Initialize();
    return m_WindowDisplay.Initialize() && terminals;
}

bool Dorsel::OnAppExit() {
    SetEvent(m_hShutdown);
    // Each server gets up to 2000 ms to stop, and both are stopped whatever the first one answers.
    const bool terminals = m_FpiServer.Shutdown(2000);
    return m_WindowDisplay.Shutdown(2000) && terminals;
}

bool Dorsel::LoadDisplayIO() {
    // Initialize answers false when the thread already runs, so this check makes a repeated load
    // answer true.
    if (m_DisplayMod.IsRunning()) return true;
    return m_DisplayMod.Initialize();
}

bool Dorsel::UnloadDisplayIO() { return m_DisplayMod.Shutdown(2000); }

// ---- the library ----

CString GetDorselPath() { return CString(GetModulePath(GetModuleHandle(L"Dorsel"))); }

// The path and the version are both taken from the module loaded under the name "Dorsel".
CString GetDorselVersion() { return CString(GetModuleVersion(GetModuleHandle(L"Dorsel"))); }
