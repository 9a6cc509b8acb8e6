/*
 * Serves the front panel to terminals over loopback TCP. The server keeps the picture under
 * m_StateLock: both lines, cursor and hint. Each change goes through UpdateText to every started
 * session. Each connection runs ServerThread: Login takes the display from the panel through
 * events to dorsel, bytes are then read one at a time, escape sequences are decoded, and HandleKey
 * turns each code into a display event or a session setting. OpenActiveSession pauses the session
 * that sent the last event and holds the display write lock and frozen server list until
 * CloseActiveSession. Logout restores the terminal and wakes any lender still waiting.
 */
#include "frontpanel/fpiserver.h"

#include "base/services/report.h"
#include "frontpanel/displaylist.h"
#include "frontpanel/displaymenu.h"
#include "frontpanel/dorsel.h"
#include "platform/kernel/sync.h"
#include "platform/net/net.h"

namespace {

constexpr int kListenTries = 32;        // the first and 31 more, one second apart
// How long Login waits for the display write lock before the terminal is told the display is busy.
constexpr DWORD kLoginLockMs = 10000;
// Together with kLogoutPollMs, this lets Login wait about ten seconds for the panel to log out.
constexpr int kLogoutPolls = 1000;      // 10 ms apart
constexpr DWORD kLogoutPollMs = 10;
constexpr DWORD kEscapeMs = 100;        // the rest of an escape sequence
constexpr DWORD kSettleMs = 50;         // before a connection ends after its last words
// How long OpenActiveSession waits for a session to report that it has paused.
constexpr DWORD kPauseMs = 120000;
constexpr int kLineWidth = 20;
// Column width used by the layout chosen with code 24. Every other layout uses 20.
constexpr int kWideWidth = 30;

// Decoded keys beside the bytes.
constexpr int kNothing = -1;
// Above every byte value, so it can never clash with a received byte.
constexpr int kRedrawKey = 0x100;  // F2

const wchar_t kBusy[] = L"The display is currently in use and cannot be logged out.\r\nPlease try again later.\r\n";
const wchar_t kDumbBanner[] = L"\r\nBrenik Dumb Terminal Interface\r\nENTER=SET, ESC=OFF/Cancel, F1=Exit";

// The row's line becomes column spaces and the text, or the text centred in 20 columns.
CString PlacedText(const wchar_t* text, int column, bool centre) {
    const CString body(text);
    int spaces = column;
    // Centring splits the spare columns. For example, "MENU" gets (20 − 4) / 2 = 8 spaces. A text
    // of 20 or more characters, or a negative column, gets none.
    if (centre) spaces = body.GetLength() >= kLineWidth ? 0 : (kLineWidth - body.GetLength()) / 2;
    if (spaces < 0) spaces = 0;
    return CString(L' ', spaces) + body;
}

bool StartsWith(const CString& text, const wchar_t* prefix) {
    const CString p(prefix);
    return text.GetLength() >= p.GetLength() && text.Left(p.GetLength()) == p;
}

}  // namespace

// Listens only on the loopback address.
TFPIServer::TFPIServer() : TSocketServer(TCPSocket, L"127.0.0.1") {}

// Connection threads call the virtual ServerThread: they end before this part goes.
TFPIServer::~TFPIServer() { StopServer(); }

// ---- start and stop ----

bool TFPIServer::Initialize() {
    // The display is switched on and the cursor hidden before listening starts.
    DisplayOn(true);
    HideCursor(true);
    for (int attempt = 0; attempt < kListenTries; ++attempt) {
        // A failed start is retried once a second, 32 times in all.
        if (StartServer(FPI_PORT) == 0) return true;
        if (attempt + 1 < kListenTries) Sleep(1000);
    }
    Report.Error(L"Dorsel cannot start TCP/IP services. This should only occur if more then one copy is running.");
    // The failure is only reported. Initialize answers true either way.
    return true;
}

bool TFPIServer::Shutdown(unsigned long) {
    StopServer();
    return true;
}

TServerThread* TFPIServer::CreateServerThread(SOCKET socket) {
    // Numbers sessions from 1 with an atomic increment shared by every call.
    static std::atomic<int> s_nSessions{0};
    auto* session = new TFPISession(*this, socket, ++s_nSessions);
    // The session is prepared by the base server before its thread runs, and the caller receives
    // the pointer.
    PrepareToRun(session);
    session->Run();
    return session;
}

// ---- the display ----

void TFPIServer::ClearDisplay() {
    {
        TCriticalLock lock(m_StateLock);
        // The lines are cleared under the lock, and the redraw runs after the lock is released.
        m_strLine1.Empty();
        m_strLine2.Empty();
    }
    UpdateText(false);
}

void TFPIServer::DisplayOff() {
    // Switching off an already dark display does nothing.
    if (!m_bOn) return;
    {
        TCriticalLock lock(m_StateLock);
        m_nDisplayState = 0;
        m_bOn = false;
        m_strLine1.Empty();
        m_strLine2.Empty();
    }
    UpdateText(false);
}

void TFPIServer::DisplayOn(bool) {
    if (m_bOn) return;
    m_bOn = true;
    // Turning on sets state 2 and forces a full redraw. The argument is not used.
    m_nDisplayState = 2;
    UpdateText(true);
}

void TFPIServer::ShowCursor(int row, int column, bool blink) {
    {
        TCriticalLock lock(m_StateLock);
        m_bCursorHidden = false;
        m_nCursorRow = row;
        m_nCursorColumn = column;
        m_bBlink = blink;
    }
    UpdateText(false);
}

void TFPIServer::HideCursor(bool blink) {
    {
        TCriticalLock lock(m_StateLock);
        m_bCursorHidden = true;
        m_bBlink = blink;
    }
    UpdateText(false);
}

void TFPIServer::Write(const wchar_t* text, int row, int column, bool centre) {
    {
        TCriticalLock lock(m_StateLock);
        (row == 0 ? m_strLine1 : m_strLine2) = PlacedText(text, column, centre);
        if (row == m_nHintRow) m_bHintVisible = false;
    }
    UpdateText(false);
}

void TFPIServer::Write(wchar_t character, int row, int column) {
    if (column < 0) return;
    {
        TCriticalLock lock(m_StateLock);
        CString& line = row == 0 ? m_strLine1 : m_strLine2;
        // The line is padded up to the column. For example, "AB" with 'X' at column 4 becomes "AB
        // X". A negative column is ignored.
        if (line.GetLength() < column + 1) line += CString(L' ', column + 1 - line.GetLength());
        line.SetAt(column, character);
        if (row == m_nHintRow) m_bHintVisible = false;
    }
    UpdateText(false);
}

CString TFPIServer::TerminalHint(const CString& hint) {
    // Panel key names are rewritten for a keyboard. For example, "SET to save" becomes "ENTER to
    // save". The Mid count is the prefix's length, and any other hint is kept as it is.
    if (StartsWith(hint, L"CANCEL to ")) return L"ESC to " + hint.Mid(10);
    if (StartsWith(hint, L"SET to ")) return L"ENTER to " + hint.Mid(7);
    if (StartsWith(hint, L"Press SET to ")) return L"Press ENTER to " + hint.Mid(13);
    if (StartsWith(hint, L"SET change ")) return L"ENTER change " + hint.Mid(11);
    if (hint == L"SET=YES, CANCEL=NO") return L"Press Y=YES, N=NO";
    if (hint == L"RIGHT more, SET meas") return L"RIGHT more, ENTER measure";
    if (hint == L"RIGHT cal, SET meas") return L"RIGHT calibrate, ENTER measure";
    return hint;
}

void TFPIServer::WriteHint(const wchar_t* hint, int row) {
    {
        TCriticalLock lock(m_StateLock);
        // The hint is translated once, when it is stored.
        m_strHint = TerminalHint(CString(hint));
        m_nHintRow = row;
        m_bHintVisible = true;
    }
    UpdateText(false);
}

void TFPIServer::ClearHint() {
    {
        TCriticalLock lock(m_StateLock);
        m_strHint.Empty();
        m_nHintRow = -1;
        m_bHintVisible = false;
    }
    UpdateText(false);
}

void TFPIServer::GetDisplayText(CString& line1, CString& line2) {
    TCriticalLock lock(m_StateLock);
    line1 = m_strLine1;
    line2 = m_strLine2;
}

TFPIPicture TFPIServer::GetPicture() {
    TFPIPicture p;
    // Every field is copied under one lock, so a session draws a consistent picture.
    TCriticalLock lock(m_StateLock);
    p.line1 = m_strLine1;
    p.line2 = m_strLine2;
    p.hint = m_strHint;
    p.hintRow = m_nHintRow;
    p.hintVisible = m_bHintVisible;
    p.index = m_nCurrentIndex;
    p.cursorHidden = m_bCursorHidden;
    p.cursorRow = m_nCursorRow;
    p.cursorColumn = m_nCursorColumn;
    p.blink = m_bBlink;
    // When Dorsel shows prompts in the hint area, the two lines are joined by a space.
    if (dorsel.GetPromptInHintArea()) p.prompt = m_strLine1 + L" " + m_strLine2;
    return p;
}

void TFPIServer::RefreshDisplay() {
    // Replays the stored picture onto Dorsel's own display: the lines, then the cursor.
    const TFPIPicture p = GetPicture();
    dorsel.Write(p.line1, p.line2);
    if (p.cursorHidden)
        dorsel.HideCursor(p.blink);
    else
        dorsel.ShowCursor(p.cursorRow, p.cursorColumn, p.blink);
}

// ---- redrawing ----

std::vector<TFPISession*> TFPIServer::StartedSessions() {
    std::vector<TFPISession*> sessions;
    // The freeze is still held when this returns, so every caller must call UnFreezeServerList, as
    // UpdateText and Broadcast do. Each listed thread is treated as a TFPISession.
    FreezeServerList();
    EnterCriticalSection(&m_ListLock);
    for (TServerThread* t : m_ServerList) {
        auto* s = static_cast<TFPISession*>(t);
        if (s->IsStarted()) sessions.push_back(s);
    }
    LeaveCriticalSection(&m_ListLock);
    return sessions;
}

void TFPIServer::UpdateText(bool full) {
    // The exchange returns the previous flag. If a redraw is already running, one EVENT_REDRAW is
    // queued instead. m_bRedrawDeferred keeps it to one until the running redraw ends.
    if (m_bRedrawing.exchange(true)) {
        // Another redraw runs: the reader of the queue redraws once it has ended.
        if (!m_bRedrawDeferred.exchange(true)) dorsel.Write(EVENT_REDRAW);
        return;
    }
    int index = -1;
    // The index of the open list or menu is sent with the picture, or -1 when neither is open.
    if (TVirtualDisplayList* list = TVirtualDisplayList::GetCurrentList())
        index = list->GetIndex();
    else if (TDisplayMenu* menu = TDisplayMenu::GetCurrentMenu())
        index = menu->GetIndex();
    m_nCurrentIndex = index;
    for (TFPISession* s : StartedSessions()) s->UpdateText(full);
    UnFreezeServerList();
    // The deferred mark is cleared before the running mark, so a caller arriving in between queues
    // a new redraw.
    m_bRedrawDeferred = false;
    m_bRedrawing = false;
}

template <class F>
void TFPIServer::Broadcast(F f) {
    // Each session's buffer is changed under its own draw lock. The freeze from StartedSessions is
    // released after the last one.
    for (TFPISession* s : StartedSessions()) {
        TCriticalLock lock(s->m_DrawLock);
        f(*s);
    }
    UnFreezeServerList();
}

void TFPIServer::AnsiColor(int f, int b) { Broadcast([&](TFPISession& s) { s.m_strBuffer += s.AnsiColor(f, b); }); }
void TFPIServer::ClrScr() { Broadcast([](TFPISession& s) { s.m_strBuffer += s.ClrScr(); }); }
void TFPIServer::GotoXY(int x, int y) { Broadcast([&](TFPISession& s) { s.m_strBuffer += s.GotoXY(x, y); }); }
void TFPIServer::BlinkOn(int f, int b) { Broadcast([&](TFPISession& s) { s.m_strBuffer += s.BlinkOn(f, b); }); }
void TFPIServer::BlinkOff(int f, int b) { Broadcast([&](TFPISession& s) { s.m_strBuffer += s.BlinkOff(f, b); }); }
void TFPIServer::CursorOn() { Broadcast([](TFPISession& s) { s.m_strBuffer += s.CursorOn(); }); }
void TFPIServer::CursorOff() { Broadcast([](TFPISession& s) { s.m_strBuffer += s.CursorOff(); }); }
void TFPIServer::DrawBox(int x1, int y1, int x2, int y2) {
    Broadcast([&](TFPISession& s) { s.m_strBuffer += s.DrawBox(x1, y1, x2, y2); });
}
void TFPIServer::DrawButton(int x, int y, const CString& label) {
    Broadcast([&](TFPISession& s) { s.m_strBuffer += s.DrawButton(x, y, label); });
}
void TFPIServer::InitScreen() { Broadcast([](TFPISession& s) { s.m_strBuffer += s.InitScreen(); }); }
void TFPIServer::AddBuffer(const CString& text) { Broadcast([&](TFPISession& s) { s.m_strBuffer += text; }); }
// The argument is not used.
void TFPIServer::ResetBuffer(int) { Broadcast([](TFPISession& s) { s.m_strBuffer.Empty(); }); }

void TFPIServer::WriteBuffer() {
    Broadcast([](TFPISession& s) {
        // Only non-empty buffers are sent, and each buffer is emptied afterwards.
        if (!s.m_strBuffer.IsEmpty()) s.Write(s.m_strBuffer);
        s.m_strBuffer.Empty();
    });
}

void TFPIServer::SetColorScheme(int f, int b) { Broadcast([&](TFPISession& s) { s.SetColorScheme(f, b); }); }

// ---- lending a session ----

TFPISession* TFPIServer::OpenActiveSession() {
    // The display write lock and the freeze are taken first. Both stay held while a session is
    // lent and are released by CloseActiveSession, or below on failure.
    m_DisplayLock.LockWrite(INFINITE);
    FreezeServerList();
    TFPISession* session;
    {
        TCriticalLock lock(m_ActiveLock);
        session = m_pActiveSession;
    }
    // Only the session that sent the event Dorsel handled last is lent.
    if (session && session->GetOwnerId() == dorsel.GetLastEventOwner()) {
        // Resume is reset before the pause is requested, so an earlier resume signal cannot
        // release the session at once.
        ResetEvent(session->ResumeEvent());
        SetEvent(session->PauseRequestEvent());
        WaitForSingleObject(session->PausedEvent(), kPauseMs);
        bool paused;
        {
            TCriticalLock lock(m_ActiveLock);
            // The paused flag is read under m_ActiveLock because the session thread sets it under
            // that lock.
            paused = session->IsPaused();
        }
        if (paused) {
            m_pLentSession = session;
            return session;
        }
    }
    // The list was frozen for the look only.
    UnFreezeServerList();
    m_DisplayLock.UnlockWrite();
    return nullptr;
}

void TFPIServer::CloseActiveSession(TFPISession* session) {
    if (!session) return;
    {
        TCriticalLock lock(m_ActiveLock);
        // The session is unpaused before it is woken. Then the freeze and the write lock are
        // released, in the reverse order of OpenActiveSession. A null session does nothing.
        session->SetPaused(false);
    }
    SetEvent(session->ResumeEvent());
    UnFreezeServerList();
    m_pLentSession = nullptr;
    m_DisplayLock.UnlockWrite();
}

void TFPIServer::ClearActiveSession() {
    TCriticalLock lock(m_ActiveLock);
    m_pActiveSession = nullptr;
}

// ---- serving a connection ----

bool TFPIServer::Login() {
    // If another login or a lent session holds the display lock for the whole wait, the terminal
    // gets the busy text.
    if (!m_DisplayLock.LockWrite(kLoginLockMs)) return false;
    // State 1 while the panel is being taken over.
    m_nDisplayState = 1;
    // The front panel's menus unwind to the main loop, which logs the panel out.
    dorsel.Write(EVENT_DISPLAYTAKEN);
    for (int i = 0; i < kLogoutPolls && dorsel.IsLoggedIn(); ++i) Sleep(kLogoutPollMs);
    bool taken = false;
    if (!dorsel.IsLoggedIn()) {
        ++m_nLoggedIn;
        m_nDisplayState = 2;
        // The main loop logs in again, now for the terminal.
        dorsel.Write(SET);
        taken = true;
    } else {
        // If the panel is still logged in after the polls, the display goes back to state 0 and
        // the login fails.
        m_nDisplayState = 0;
    }
    m_DisplayLock.UnlockWrite();
    return taken;
}

void TFPIServer::Logout(TFPISession& session, TSocket& socket) {
    // The exchange makes the count drop only once, even if Logout runs twice for one session.
    if (session.m_bLoggedIn.exchange(false)) --m_nLoggedIn;
    session.m_bStarted = false;
    // The panel is told the display is taken only if the lock is free right now. The call never
    // waits here.
    if (m_DisplayLock.LockWrite(0)) {
        dorsel.Write(EVENT_DISPLAYTAKEN);
        m_DisplayLock.UnlockWrite();
    }
    if (!socket.Closed() && (session.m_bAnsi || session.m_bVT100 || session.m_bPlain)) {
        TCriticalLock lock(session.m_DrawLock);
        // Puts the terminal back in order: it sets up the screen, restores colours, clears, shows
        // the cursor and goes home. The settle pause gives these bytes time to leave.
        session.Write(session.InitScreen() + session.AnsiColor(session.m_nForeground, session.m_nBackground) +
                      session.ClrScr() + session.CursorOn() + session.GotoXY(1, 1));
        Sleep(kSettleMs);
    }
    TCriticalLock lock(m_ActiveLock);
    if (m_pActiveSession == &session) m_pActiveSession = nullptr;
    session.SetPaused(false);
    // A lender waiting for the pause hears that none will come.
    SetEvent(session.PausedEvent());
    session.m_bFinished = true;
}

void TFPIServer::ServerThread(TServerThread* thread, TSocket& socket) {
    // Only sessions made by CreateServerThread are served.
    auto* session = dynamic_cast<TFPISession*>(thread);
    if (!session) return;
    // Bound to the loopback address already; a stray peer still gets nothing.
    if (!socket.IsConnectedLocal()) return;
    if (!Login()) {
        // The busy text is sent, and the settle pause lets it arrive before the connection ends.
        socket.Write(CString(kBusy), 1000);
        Sleep(kSettleMs);
        return;
    }
    session->m_bLoggedIn = true;
    // Every key is answered at once: no waiting to gather small pictures.
    const int on = 1;
    winsock::setsockopt(socket.GetSocket(), WS_IPPROTO_TCP, WS_TCP_NODELAY, reinterpret_cast<const char*>(&on),
                        sizeof on);

    const HANDLE dataReady = socket.GetDataReadyEventFlag();
    for (;;) {
        // The pause request comes first, so it wins when data or the stop event are signalled at
        // the same time.
        const HANDLE waits[3] = {session->PauseRequestEvent(), dataReady, session->StopEvent()};
        const DWORD w = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0) {
            // Lent to a file transfer until it gives the session back.
            {
                TCriticalLock lock(m_ActiveLock);
                session->SetPaused(true);
            }
            SetEvent(session->PausedEvent());
            const HANDLE resume[2] = {session->ResumeEvent(), session->StopEvent()};
            const DWORD r = WaitForMultipleObjects(2, resume, FALSE, INFINITE);
            // All of the session's events are reset after a lend, so no leftover signal triggers
            // the next wait.
            for (const auto& e : session->m_hEvents) ResetEvent(e.get());
            if (r != WAIT_OBJECT_0) break;
            continue;
        }
        // The stop event or a failed wait ends the session.
        if (w != WAIT_OBJECT_0 + 1) break;

        unsigned char byte = 0;
        // One byte at a time. A negative count ends the session, and zero means nothing arrived.
        const int n = socket.Read(reinterpret_cast<char*>(&byte), 1, 1);
        if (n < 0) break;
        if (n == 0) continue;
        {
            TCriticalLock lock(m_ActiveLock);
            // The sending session becomes the active one, the one OpenActiveSession looks at.
            m_pActiveSession = session;
        }
        // Once started, the control keys no longer change the session.
        if (session->IsStarted() && byte < 32 && byte != 13 && byte != 27 && byte != 8) continue;

        int key = byte;
        if (byte == 27) {
            unsigned char next = 0;
            // If nothing follows within 100 ms, the byte stays a plain ESC and becomes CANCEL.
            int got = socket.Read(reinterpret_cast<char*>(&next), 1, kEscapeMs);
            if (got < 0) break;
            if (got == 1 && (next == '[' || next == 'O')) {
                unsigned char last = 0;
                got = socket.Read(reinterpret_cast<char*>(&last), 1, kEscapeMs);
                if (got < 0) break;
                // An unknown sequence becomes kNothing, which HandleKey ignores.
                key = kNothing;
                if (got == 1 && next == '[') {
                    // ESC [ A, B, C and D become 21, 4, 18 and 12, which HandleKey maps to UP,
                    // DOWN, RIGHT and LEFT.
                    if (last == 'A') key = 21;
                    else if (last == 'B') key = 4;
                    else if (last == 'C') key = 18;
                    else if (last == 'D') key = 12;
                } else if (got == 1) {
                    // ESC O P becomes 3, which ends the session. ESC O Q asks for a redraw.
                    if (last == 'P') key = 3;
                    else if (last == 'Q') key = kRedrawKey;
                }
            }
        }
        if (!HandleKey(*session, socket, key)) break;
    }
    Logout(*session, socket);
    // The terminal hears the end (what it still sends is drained).
    if (!socket.Closed()) socket.Close(true);
}

bool TFPIServer::HandleKey(TFPISession& session, TSocket&, int key) {
    // Each event carries the session's owner id, so OpenActiveSession can tell which terminal sent
    // it.
    auto event = [&](EDisplayEvents e) { dorsel.Event(e, session.GetOwnerId()); };
    auto redraw = [&] {
        session.m_bRedrawRequested = true;
        event(EVENT_REDRAW);
    };
    auto layout = [&](bool fullScreen, int rows, int left, int vertical, int columns) {
        session.SetLayout(fullScreen, rows, left, vertical, columns, columns);
        // The width is 30 only for the 30-column layout, and 20 otherwise.
        SetWidth(columns == kWideWidth ? kWideWidth : kLineWidth);
        redraw();
    };
    switch (key) {
        case 1:
            session.m_bAnsi = true;
            session.m_bVT100 = false;
            break;
        case 2: {
            TCriticalLock lock(session.m_DrawLock);
            session.Write(CString(kDumbBanner));
            session.m_bDumb = true;
            session.m_bAnsi = session.m_bVT100 = session.m_bPlain = false;
            // The draw lock is released before the redraw event is posted.
            lock.Unlock();
            redraw();
            break;
        }
        case 3: return false;
        case 4: event(DOWN); break;
        // Full screen, 21 rows, left margin (36 − 3) / 2 = 16, 20 columns. Code 24 gives the same
        // with margin 6 and 30 columns.
        case 6: layout(true, 21, (36 - 3) / 2, 13, kLineWidth); break;
        case 7:
            session.m_bPlain = true;
            session.m_bAnsi = session.m_bVT100 = session.m_bDumb = false;
            redraw();
            break;
        case 8: event(EDisplayEvents(0xFF08)); break;
        // From now on UpdateText draws to this session and control bytes are filtered.
        case 11: session.m_bStarted = true; break;
        case 12: event(LEFT); break;
        case 13: event(SET); break;
        case 18: event(RIGHT); break;
        case 19: layout(true, 10, 1, -1, kLineWidth); break;
        case 20: {
            {
                TCriticalLock lock(session.m_DrawLock);
                session.m_bFullScreen = false;
                session.m_bDumb = session.m_bPlain = false;
            }
            SetWidth(kLineWidth);
            redraw();
            break;
        }
        case 21: event(UP); break;
        case 22:
            session.m_bVT100 = true;
            session.m_bAnsi = false;
            break;
        case 24: layout(true, 21, (16 - 3) / 2, 13, kWideWidth); break;
        case 27: event(CANCEL); break;
        case kRedrawKey: redraw(); break;
        default:
            // Printable ASCII becomes key events. Every other code, including kNothing, is
            // ignored.
            if (key >= 32 && key <= 126) event(KeyEvent(static_cast<wchar_t>(key)));
            break;
    }
    return true;
}
