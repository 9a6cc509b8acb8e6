// The shell's handling of one finished line: quiet lines, the machine-mode login and logout, the
// login dialogue, the rights check, the main program's words, the session commands, the
// interpreter, programs and batch files, and the end of the line.
#include <vector>

#include "platform/files/fileapi.h"
#include "platform/files/files.h"
#include "platform/kernel/clock.h"
#include "remote/programs/bootlist.h"
#include "remote/programs/processes.h"
#include "remote/programs/selfupdate.h"
#include "remote/service/servicesession.h"
#include "remote/sessions/remotesession.h"
#include "remote/sessions/sessionpaths.h"
#include "remote/sessions/sessiontable.h"

namespace {

const char kEtx = '\x03';
const wchar_t* const kBadCommand = L"\r\nBad command or file name\r\n\r\n";

// Returns a lowered copy, so the caller's text keeps its case; every word comparison in the shell
// goes through it.
CString Lower(CString text) {
    text.MakeLower();
    return text;
}

// True only for an existing entry that is not a folder, so a folder named "tool.bat" does not make
// a word run as a batch file.
bool FileExists(const CString& path) {
    const DWORD a = GetFileAttributes(path.GetString());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The blank-separated words of a text.
std::vector<CString> Words(const CString& text) {
    // Only the blank separates words, and a run of blanks yields no empty word: "a  b" gives {"a",
    // "b"}, while a tab stays inside its word.
    std::vector<CString> out;
    CString word;
    for (int i = 0; i < text.GetLength(); ++i) {
        if (text[i] == L' ') {
            if (!word.IsEmpty()) out.push_back(word);
            word.Empty();
        } else {
            word += text[i];
        }
    }
    if (!word.IsEmpty()) out.push_back(word);
    return out;
}

// "%%" is "%", "%d" the d-th argument, any other "%" stays.
CString Substitute(const CString& line, const std::vector<CString>& arguments) {
    CString out;
    for (int i = 0; i < line.GetLength(); ++i) {
        const wchar_t c = line[i];
        // A "%" as the last character has no follower and is copied as it stands.
        if (c == L'%' && i + 1 < line.GetLength()) {
            const wchar_t next = line[i + 1];
            if (next == L'%') {
                out += L'%';
                ++i;
                continue;
            }
            if (next >= L'0' && next <= L'9') {
                // The digit indexes the vector directly, so callers pass at least ten entries.
                // With arguments[1] = "a.txt", "copy %1 %%x" becomes "copy a.txt %x".
                out += arguments[static_cast<size_t>(next - L'0')];
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

}  // namespace

void TRemoteSession::ProcessLine(const CString& line) {
    // An installed handler takes every line ahead of the shell, including the nesting count, the
    // login and the rights check.
    if (LineHandler) {
        LineHandler(*this, line);
        return;
    }
    // A line may run lines (the main program's answer, a batch file): the nesting is bounded.
    if (m_nLineDepth >= MAX_LINE_NESTING) {
        Write(CString(L"Command nesting too deep.\r\n"));
        return;
    }
    ++m_nLineDepth;
    // The depth is given back on a throw as well as on return, so one failing command does not
    // leave the count raised and refuse later lines as too deeply nested.
    try {
        RunLine(line);
    } catch (...) {
        --m_nLineDepth;
        throw;
    }
    --m_nLineDepth;
}

void TRemoteSession::SetStatusText(CString& field, const CString& text) {
    // Fields set here are read by other sessions, so they are written only under StateLock.
    TCriticalLock state(StateLock);
    field = text;
}

// Called with PortWriteLock held. Reset runs with it released, and it is taken again before
// returning, so the caller's lock state is the same afterwards.
void TRemoteSession::ResetUnlocked(bool keepLine) {
    PortWriteLock.Unlock();
    Reset(keepLine);
    PortWriteLock.Lock();
}

void TRemoteSession::RunLine(CString line) {
    // A leading carriage return marks a quiet line. It is stripped, gets no blank line before it
    // and does not update LastCommand. DispatchCommand keeps it from the main program's parser,
    // and EndLine shows no prompt after it.
    const bool quiet = !line.IsEmpty() && line[0] == L'\r';
    if (quiet) {
        line = line.Mid(1);
    } else {
        if (PromptOn && MachineMode == 0) Write(CString(L"\r\n"));
        // A password (typed at the prompt or in a machine-mode login) is never kept: STATUS shows
        // the last line to every user.
        const CString head = Lower(line.Left(6));
        const bool loginLine = MachineMode != 0 && (head == L"login " || head == L"login=");
        // LastCommand is left alone for an empty line, for the password answer of the dialogue,
        // and for a machine-mode login line that carries the password after its comma.
        if (!line.IsEmpty() && !(PasswordPhase && !LoggedIn) && !loginLine) SetStatusText(LastCommand, line);
    }
    int loginForm = 0;  // 1 "login ", 2 "login="
    if (MachineMode != 0) {
        // Only the first six characters, lowered, are compared, so "LOGIN bob" is form 1 and
        // "Login=bob,pw" is form 2.
        const CString head = Lower(line.Left(6));
        if (head == L"login ") loginForm = 1;
        if (head == L"login=") loginForm = 2;
        // Logout must be the whole line. MachineMode is set again after the reset, so the value
        // Reset leaves is replaced by 2.
        if (Lower(line) == L"logout") {
            Write(CString(L"Logout accepted.\r\n"));
            Write(&kEtx, 1);
            ResetUnlocked(false);
            MachineMode = 2;
            return;
        }
        if (loginForm != 0) {
            // A new login while logged in first resets the session, keeping the line, and then
            // logs in afresh.
            if (LoggedIn) {
                ResetUnlocked(true);
                MachineMode = 2;
            }
            // Text after the six-character head is "name,password". For "login=bob,pw" UserName is
            // "bob" and the line becomes "pw". Without a comma the whole rest is the name and the
            // password is empty.
            const CString rest = line.Mid(6);
            const int comma = rest.Find(L',');
            SetStatusText(UserName, comma < 0 ? rest : rest.Left(comma));
            line = comma < 0 ? CString() : rest.Mid(comma + 1);
            // Both flags are set, so RunLoginDialogue treats the line at once as the password
            // answer.
            PasswordPhase = LoginPending = true;
        } else if (!LoggedIn) {
            Write(CString(L"Please login.\r\n"));
            Write(&kEtx, 1);
            return;
        }
    }
    // A line that is neither a logged-in command nor part of a pending login is dropped without an
    // answer.
    if (LoggedIn) {
        DispatchCommand(line, quiet);
        return;
    }
    if (LoginPending) RunLoginDialogue(line, loginForm);
}

void TRemoteSession::RunLoginDialogue(const CString& line, int loginForm) {
    // Interactive login takes two lines: the first is the user name, the second the password. An
    // empty first line only repeats the question.
    if (!PasswordPhase) {
        if (line.IsEmpty()) {
            Write(CString(L"Login user: "));
        } else {
            SetStatusText(UserName, line);
            PasswordPhase = true;
            Write(CString(L"  Password: "));
        }
        return;
    }
    // Only password answers are counted; the count decides when the session is dropped below.
    ++LoginAttempts;
    // Both are cut to 64 printable characters; the password is never written anywhere.
    const CString name = PrintableText(UserName);
    const CString password = PrintableText(line);
    PasswordPhase = false;
    if (Login(name, password)) {
        if (MachineMode != 0) {
            // The "login=" form gets only the end-of-text byte on success, with no text.
            if (loginForm != 2) Write(CString(L"Login accepted.\r\n"));
            Write(&kEtx, 1);
        }
        // Users of level 2 to 21 go to the login hook with the password, instead of getting a
        // prompt here.
        if (UserLevel >= 2 && UserLevel <= 21)
            RunLoginHook(UserName, password);
        else
            ShowPrompt();
        return;
    }
    // Attempts 1 and 2 get another chance, and the third failure ends the session. A "login=" line
    // gets no second chance: its first failure ends the session.
    if (LoginAttempts < 3 && loginForm != 2) {
        if (MachineMode != 0) {
            Write(CString(L"Login failed.\r\n"));
            Write(&kEtx, 1);
        } else {
            Write(CString(L"\r\nBad User Name or Password.\r\n\r\nLogin user: "));
        }
        return;
    }
    if (MachineMode != 0) {
        Write(CString(L"Login failed, goodbye.\r\n"));
        Write(&kEtx, 1);
    } else {
        Write(CString(L"\r\nBad User Name or Password.\r\n\r\nGoodbye.\r\n"));
    }
    // The goodbye text must leave the line before the reset drops the session.
    if (Port) Port->WaitForTxEmpty();
    ResetUnlocked(false);
}

void TRemoteSession::DispatchCommand(const CString& line, bool quiet) {
    // 1. The word and the argument text.
    CString word, arguments;
    // A quoted word may hold blanks. For "\"my prog\" a b" the word is "my prog" and the arguments
    // are "a b". An unmatched quote leaves both empty, so nothing is run and only EndLine follows.
    if (!line.IsEmpty() && line[0] == L'"') {
        const int close = line.Find(L'"', 1);
        if (close > 0) {
            word = line.Mid(1, close - 1);
            if (close + 1 < line.GetLength() && line[close + 1] == L' ') arguments = line.Mid(close + 2);
        }
    } else {
        const int blank = line.Find(L' ');
        // For "dir /w" the word is "dir" and the arguments are "/w".
        if (blank > 0) {
            word = line.Left(blank);
            arguments = line.Mid(blank + 1);
        } else {
            word = line;
        }
    }
    // Blanks after the word are dropped, so "dir   /w" also gives "/w".
    arguments.TrimLeft(L' ');
    const CString lower = Lower(word);
    const bool logout = lower == L"quit" || lower == L"exit" || lower == L"logout";

    // 2. The rights.
    if ((UserRights & 1) && !logout) {
        Write(CString(L"Access denied. Please logout.\r\n"));
        EndLine(quiet);
        return;
    }
    // 3. Words claimed by the main program's parser.
    if (!quiet && !ExtendedCommands.IsEmpty() &&
        (ExtendedCommands[0] == L'*' || ExtendedCommands.Find((L"," + lower + L",").GetString()) >= 0)) {
        // A false result returns without EndLine, so neither the end byte nor a prompt is written.
        if (RunExtendedCommand(line)) EndLine(quiet);
        return;
    }
    // 4. The session commands.
    if (HasSetupRights() && (lower == L"ymodem" || lower == L"upgrade")) {
        TransferCommand(lower, arguments, line);
        EndLine(quiet);
        return;
    }
    if (HasSetupRights() && (lower == L"startup" || lower == L"shutdown")) {
        ProgramCommand(lower, arguments);
        EndLine(quiet);
        return;
    }
    if (logout) {
        // Logout gets the end byte in machine mode but no prompt, since the session is reset.
        if (MachineMode != 0) Write(&kEtx, 1);
        ResetUnlocked(false);
        return;
    }
    if (HasSetupRights()) {
        // The result tells who finishes the line. "now" means the session or program is already
        // ending. "line" means the command is done and the line is closed here. "none" means the
        // word was not a program command and goes on to the interpreter.
        const TCommandEnd end = ProgramCommand(lower, arguments);
        if (end == TCommandEnd::now) return;
        if (end == TCommandEnd::line) {
            EndLine(quiet);
            return;
        }
    }
    // 5. The interpreter.
    if (Interpret(line, lower, arguments)) {
        EndLine(quiet);
        return;
    }
    // 6. Programs and batch files.
    if (!word.IsEmpty()) {
        if (!HasSetupRights()) {
            Write(CString(kBadCommand));
        } else {
            // The word is taken relative to CurrentDir.
            CString path = JoinPath(word, CurrentDir);
            bool batch = false;
            // A dot anywhere in the joined path stops any extension from being added. Otherwise
            // "tool" runs "tool.bat" if that file exists, and else "tool.exe".
            if (path.Find(L'.') < 0) {
                if (FileExists(path + L".bat")) {
                    batch = true;
                    RunBatch(path + L".bat", arguments);
                } else {
                    path += L".exe";
                }
            }
            // A command line too long for the program is refused, never cut.
            if (!batch && !StartProgram(path, arguments)) Write(CString(kBadCommand));
        }
    }
    EndLine(quiet);
}

// Sends the opcode, user name, whole line and port name to the main program. The reply either
// carries another command line, which is run here, or is an acknowledgement. Only a reply with any
// other opcode gives false; no answer, or an unreadable one, still counts as handled.
bool TRemoteSession::RunExtendedCommand(const CString& line) {
    TBXPData request;
    request.Write(TProtoOpcode::ComRunCommand);
    request.Write(UserName.GetString());
    request.Write(line.GetString());
    request.Write(PortName.GetString());
    TBXPData reply;
    bool answered = false;
    // The port stays free for others while the main program works.
    PortWriteLock.Unlock();
    {
        TMainLinkHold hold(&MainLink);
        if (hold.Open()) {
            // Sending and receiving each wait up to NOTICE_MS. The link is closed when either step
            // fails.
            answered = MainLink.Send(request, NOTICE_MS) && MainLink.Receive(reply, NOTICE_MS);
            if (!answered) MainLink.Close(false);
        }
    }
    // The write lock is taken again before anything more is written to the port.
    PortWriteLock.Lock();
    if (!answered) return true;
    TBXPData fields = reply;
    TProtoOpcode op = TProtoOpcode::Ack;
    int length = 0;
    if (!fields.Read(op, length)) return true;
    if (op == TProtoOpcode::ComRunCommand) {
        // A negative length gives an empty body. The text is cut at its first zero byte.
        std::string body(static_cast<size_t>(std::max(0, length)), '\0');
        if (length > 0 && !fields.Read(body.data(), length)) return true;
        const size_t end = body.find('\0');
        if (end != std::string::npos) body.resize(end);
        // The answer runs as a new line through ProcessLine, so it counts against
        // MAX_LINE_NESTING.
        ProcessLine(CString(AnsiToWide(body).c_str()));
        return true;
    }
    return op == TProtoOpcode::Ack;
}

void TRemoteSession::EndLine(bool quiet) {
    // The end byte is written even for quiet lines.
    if (MachineMode != 0) Write(&kEtx, 1);
    // A finished self-update or a requested flash relaunch ends the program in place of the
    // prompt; TransferCommand and OLDUPGRADE set these flags before their line ends here.
    if (g_finishSelfUpdate || g_relaunchFlash) {
        EndProgram();
        return;
    }
    if (!quiet) ShowPrompt();
}

void TRemoteSession::RunBatch(const CString& path, const CString& argumentText) {
    // "%1" to "%8" are the first eight words; "%0" and "%9" stay empty.
    std::vector<CString> arguments(10);
    const std::vector<CString> words = Words(argumentText);
    // Words past the eighth are ignored.
    for (size_t i = 0; i < words.size() && i < 8; ++i) {
        // An argument too long for its place is refused, never cut.
        if (words[i].GetLength() > MAX_BATCH_ARGUMENT) {
            Write(CString(kBadCommand));
            return;
        }
        arguments[i + 1] = words[i];
    }
    CFile file;
    // A file that cannot be opened ends the batch with no message.
    if (!file.Open(path.GetString(), CFile::modeRead)) return;
    bool echo = true;
    CString text;
    // Any input typed by the user stops the batch, as do a lost connection and the end of the
    // file. Each line keeps the session counted as active.
    while (!InputAvailable() && IsConnected() && ReadTextLine(file, text)) {
        LastActivityTick = GetTickCount();
        // "@" hides the echo of its own line only.
        const bool silent = !text.IsEmpty() && text[0] == L'@';
        if (silent) text = text.Mid(1);
        const CString line = Substitute(text, arguments);
        const CString lower = Lower(line);
        // The control words must be the whole substituted line, in any case.
        if (lower == L"echo off") {
            echo = false;
        } else if (lower == L"echo on") {
            echo = true;
        } else if (lower == L"debug on") {
            // DebugCommands is what ProgramCommand checks before it honours TERMINATE.
            DebugCommands = true;
        } else if (lower == L"exit") {
            // "exit" ends only this batch file, not the session.
            break;
        } else {
            if (echo && !silent) {
                ShowPrompt();
                Write(line + L"\r\n");
            }
            // The prompt comes back as it was: a nested batch or a session without a prompt
            // keeps it off.
            const bool prompt = PromptOn;
            PromptOn = false;
            ProcessLine(line);
            PromptOn = prompt;
        }
    }
    // Pending input is thrown away, including the key that stopped the batch.
    DropInput();
    file.Close();
}
