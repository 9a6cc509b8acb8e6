// The speech macro interpreter: runs a voice port's speech message on a connected call.
#include "serialprotocol/speechmacro.h"

#include <algorithm>
#include <cmath>

#include "base/services/dctag.h"
#include "base/services/report.h"
#include "base/values/value.h"
#include "bxpsupport/bxp.h"
#include "engine/outputs/output.h"
#include "platform/kernel/clock.h"
#include "serialprotocol/bxptelemetry.h"
#include "serialprotocol/comsetup.h"
#include "serialprotocol/halvet.h"
#include "serialprotocol/speechmodem.h"

// ======================= steps =======================

int FindSpeechCommand(const CString& command) {
    // Case-insensitive lookup; returns the index in SpeechMacroNames, or -1 for an unknown
    // command.
    for (int i = 0; i < SPEECH_COMMANDS; ++i)
        if (command.CompareNoCase(SpeechMacroNames[i]) == 0) return i;
    return -1;
}

void SplitSpeechStep(const CString& step, CString& command, CString& argument) {
    const int space = step.Find(L' ');
    // Without a space, or with a space at the very start, the whole step is the command and the
    // argument is empty; otherwise only the first space splits: "Pause 2.5" gives "Pause" and
    // "2.5".
    if (space <= 0) {
        command = step;
        argument.Empty();
        return;
    }
    command = step.Left(space);
    argument = step.Mid(space + 1);
}

// Splits at every comma and keeps empty steps: "a,,b" gives three steps, the second empty. An
// empty message gives none.
std::vector<CString> SplitSpeechMessage(const CString& message) {
    std::vector<CString> steps;
    if (message.IsEmpty()) return steps;
    int start = 0;
    for (;;) {
        const int comma = message.Find(L',', start);
        if (comma < 0) {
            steps.push_back(message.Mid(start));
            return steps;
        }
        steps.push_back(message.Mid(start, comma - start));
        start = comma + 1;
    }
}

// Only a WaitForPass step with a sequence is changed, to the command and SpeechMaskedPass;
// RunSpeechMacro logs steps through this.
CString MaskSpeechStep(const CString& step) {
    CString command, argument;
    SplitSpeechStep(step, command, argument);
    if (FindSpeechCommand(command) != scWaitForPass || argument.IsEmpty()) return step;
    return command + L" " + SpeechMaskedPass;
}

// The same number of steps, joined again with commas.
CString MaskSpeechMessage(const CString& message) {
    CString out;
    const std::vector<CString> steps = SplitSpeechMessage(message);
    for (size_t i = 0; i < steps.size(); ++i) {
        if (i) out += L",";
        out += MaskSpeechStep(steps[i]);
    }
    return out;
}

// ======================= the interpreter =======================

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// The first "Label" step at or after from whose argument matches.
template <class Match>
size_t FindLabel(const std::vector<CString>& steps, size_t from, Match match) {
    for (size_t i = from; i < steps.size(); ++i) {
        CString command, argument;
        SplitSpeechStep(steps[i], command, argument);
        if (FindSpeechCommand(command) == scLabel && match(argument)) return i;
    }
    return kNone;
}

// The commands that SpeakTags handles.
bool IsSpeakTagCommand(int c) {
    return c == scSpeakTag || c == scSpeakData || c == scSpeakLiveTag || c == scSpeakLiveData || c == scSpeakAlarms ||
           c == scSpeakAllTags;
}

}  // namespace

// Runs the steps from the first one, with next always one past the current step's index until a
// command moves it. The run ends on Hangup, an unknown command, an ended call, more than
// SpeechIdleMs since the last accepted key, a command that sets end, too many quiet steps, or an
// empty or past-the-end step. Returns whether alarms were acknowledged.
bool TSpeechModem::RunSpeechMacro(const TValue& message) {
    m_strLanguage.Empty();
    const std::vector<CString> steps = SplitSpeechMessage(message.AsCString());
    // Past the end gives an empty step, which ends the run.
    auto stepAt = [&steps](size_t i) { return i < steps.size() ? steps[i] : CString(); };
    // Moved forward only when keyed input is accepted, so the idle limit counts from the last key.
    ULONGLONG lastInput = GetTickCount64();
    bool acknowledged = false;
    double manual = 0.0;
    int decimals = 0;
    std::vector<size_t> calls;
    int quiet = 0;
    auto keyWaiting = [this] { return (m_dwEvents & SPEECH_DTMF) != 0; };
    // The wait for one key: the key time-out, but never past the idle limit.
    auto keyWait = [&lastInput]() -> DWORD {
        const ULONGLONG idle = GetTickCount64() - lastInput;
        if (idle >= SpeechIdleMs) return 0;
        return static_cast<DWORD>(std::min<ULONGLONG>(SpeechDTMFMs, SpeechIdleMs - idle));
    };

    // When voice transmission does not start or the first step is empty, nothing runs, but
    // EndVoiceTx is still called below.
    if (StartVoiceTx() && !stepAt(0).IsEmpty()) {
        CString current = stepAt(0);
        size_t next = 1;
        for (;;) {
            CString command, argument;
            SplitSpeechStep(current, command, argument);
            HandleInput();
            if (IsCallEnded() || GetTickCount64() - lastInput > SpeechIdleMs) break;
            const int c = FindSpeechCommand(command);
            if (c < 0) {
                // Since next is one past the current index here, it is the step's one-based
                // number.
                Report.Debug(L"RunSpeechMacro: step %d is no command: %s.", static_cast<int>(next),
                             MaskSpeechStep(current));
                break;
            }
            if (c == scHangup) break;

            // Snapshot for the quiet-step check below.
            const uint32_t played = m_nPhrasesPlayed;
            bool waited = false;
            bool end = false;
            // Continues after the label of that name; none ends the run.
            auto branch = [&](const CString& label) {
                // Labels are searched from the first step, and a label that does not exist ends
                // the run.
                const size_t at =
                    FindLabel(steps, 0, [&label](const CString& a) { return a.CompareNoCase(label) == 0; });
                if (at == kNone)
                    end = true;
                else
                    next = at + 1;
            };

            if (IsSpeakTagCommand(c)) {
                // Speaking commands do nothing while a key waits, so a pressed key skips speech up
                // to the step that reads it.
                if (!keyWaiting()) SpeakTags(c, argument);
            } else {
                switch (c) {
                    case scSpeakPhrase:
                        if (!keyWaiting() && !argument.IsEmpty()) Add(TValue(argument.GetString()));
                        break;
                    case scSpeakNum:
                        // Speaks the argument as a number with four decimals.
                        if (!keyWaiting() && !argument.IsEmpty()) SpeakNumber(TValue(argument.GetString()).AsDouble(), 4);
                        break;
                    case scPause:
                        if (!keyWaiting()) {
                            // From none to a minute; a negative pause is none.
                            const double seconds = TValue(argument.GetString()).AsDouble();
                            // Example: "2.5" gives 2500 ms, "-1" gives 0, and anything above
                            // SpeechMaxPauseMs is cut to it; a zero pause does not count as
                            // waiting.
                            double ms = std::isfinite(seconds) ? seconds * 1000.0 : 0.0;
                            ms = std::clamp(ms, 0.0, static_cast<double>(SpeechMaxPauseMs));
                            const DWORD pause = static_cast<DWORD>(ms);
                            Pause(pause);
                            waited = pause > 0;
                        }
                        break;
                    case scAckAlarms:
                        // Clears alert 0 and records the acknowledgement that the run returns.
                        BXP.ClearAlert(0);
                        acknowledged = true;
                        break;
                    case scWaitForPass: {
                        // An empty sequence passes at once: no key was asked for, none came.
                        const int length = argument.GetLength();
                        waited = length > 0;
                        // A wrong key restarts the sequence from its first key; "1234" allows 12
                        // wrong keys before the call ends. A time-out or the idle limit ends it as
                        // well.
                        const int allowed = 3 * length;
                        int wrong = 0;
                        for (int i = 0; i < length && !end;) {
                            const DWORD wait = keyWait();
                            const char key = wait ? WaitForDTMF(wait) : 0;
                            if (key == 0) {
                                end = true;
                            } else if (static_cast<wchar_t>(static_cast<unsigned char>(key)) == argument[i]) {
                                ++i;
                            } else {
                                i = 0;
                                if (++wrong >= allowed) {
                                    Report.Warning(L"%s the key sequence was missed %d times; the call ends.",
                                                   GetPortName(), wrong);
                                    end = true;
                                }
                            }
                        }
                        // Input counts as accepted only after the whole sequence is keyed.
                        if (!end && length > 0) lastInput = GetTickCount64();
                        break;
                    }
                    case scLabel: break;
                    case scBranchDTMF: {
                        waited = true;
                        // Waits the full SpeechDTMFMs, not the idle-limited wait. Key 5 looks for
                        // "DTMF-5" or "DTMF-ANY", only after the current step, and the first match
                        // wins.
                        const char key = WaitForDTMF(SpeechDTMFMs);
                        if (key == 0) {
                            end = true;
                            break;
                        }
                        lastInput = GetTickCount64();
                        CString label;
                        label.Format(L"DTMF-%c", static_cast<wchar_t>(static_cast<unsigned char>(key)));
                        const size_t at = FindLabel(steps, next, [&label](const CString& a) {
                            return a.CompareNoCase(label) == 0 || a.CompareNoCase(L"DTMF-ANY") == 0;
                        });
                        if (at == kNone)
                            end = true;
                        else
                            next = at + 1;
                        break;
                    }
                    case scBranch: branch(argument); break;
                    case scBranchNoDTMF:
                        // A waiting key leaves the branch untaken, and the run goes on to the next
                        // step.
                        if (keyWaiting()) break;
                        // Branches only when the last accepted key came within SpeechDTMFMs;
                        // otherwise the run ends.
                        if (GetTickCount64() - lastInput <= SpeechDTMFMs)
                            branch(argument);
                        else
                            end = true;
                        break;
                    case scInputManual: {
                        waited = true;
                        manual = 0.0;
                        // Each number counts its own decimals.
                        decimals = 0;
                        bool fraction = false;
                        // Digits are read until '#'; '*' moves into the decimal part, so 1 2 * 5 #
                        // gives 12.5 with 1 decimal. A second star resets: 1 * 5 * 3 # gives 3
                        // with 1 decimal, spoken "3 point 0".
                        for (;;) {
                            const DWORD wait = keyWait();
                            const char key = wait ? WaitForDTMF(wait) : 0;
                            if (key == 0) {
                                end = true;
                                break;
                            }
                            if (key == '#') break;
                            if (key == '*') {
                                // In the decimal part a star starts the number again; the decimals
                                // counted so far stay counted.
                                if (fraction) manual = 0.0;
                                fraction = !fraction;
                                continue;
                            }
                            const int digit = static_cast<unsigned char>(key) - '0';
                            if (fraction)
                                manual += digit * std::pow(10.0, -(++decimals));
                            else
                                manual = manual * 10.0 + digit;
                        }
                        if (!end) lastInput = GetTickCount64();
                        break;
                    }
                    case scSpeakManual:
                        // Spoken with as many decimals as were keyed.
                        if (!keyWaiting()) SpeakNumber(manual, decimals);
                        break;
                    case scStoreManual:
                        if (argument.IsEmpty()) break;
                        if (!std::isfinite(manual)) {
                            // Hundreds of digits: no number a tag can hold.
                            Report.Warning(L"%s speech message: the number keyed is too large; not stored.",
                                           GetPortName());
                            break;
                        }
                        // The tag is looked up under the read lock; an unknown name stores
                        // nothing.
                        DCTagLock.LockRead(INFINITE);
                        {
                            TDCTag* tag = nullptr;
                            if (DCTagList.Lookup(argument.GetString(), tag) && tag)
                                tag->SetTag(0, 8, TValue(manual), 0);
                        }
                        DCTagLock.UnlockRead();
                        break;
                    case scEnableAlarms: BXP.EnableAlarm(); break;
                    case scDisableAlarms: BXP.DisableAlarm(); break;
                    // Kept only for this run; it is cleared on every way out.
                    case scLanguage: m_strLanguage = argument; break;
                    case scAnswerData:
                        // Leaves voice mode and answers as a data call; this returns at once,
                        // since EndVoiceTx has already run.
                        EndVoiceTx();
                        CommandRetry(L"AT+FCLASS=0", 5000, 15000, 0);
                        AnswerData(L"ATA");
                        m_strLanguage.Empty();
                        return acknowledged;
                    case scCall:
                        if (static_cast<int>(calls.size()) >= SpeechMaxCallDepth) {
                            Report.Warning(L"%s speech message: calls nested deeper than %d; the call ends.",
                                           GetPortName(), SpeechMaxCallDepth);
                            end = true;
                            break;
                        }
                        // The return position is pushed before branching; a missing label still
                        // ends the run.
                        calls.push_back(next);
                        branch(argument);
                        break;
                    case scReturn:
                        if (calls.empty()) {
                            // A Return with no pending call starts again at the first step.
                            next = 0;
                        } else {
                            next = calls.back();
                            calls.pop_back();
                        }
                        break;
                    default: break;
                }
            }
            if (end) break;

            // A loop that neither speaks nor waits would hold the call without end.
            if (waited || m_nPhrasesPlayed != played) {
                quiet = 0;
            } else if (++quiet >= SpeechMaxQuietSteps) {
                Report.Warning(L"%s speech message: %d steps without speech or a key; the call ends.", GetPortName(),
                               quiet);
                break;
            }

            // next++ keeps next one past the step now current.
            current = stepAt(next++);
            if (current.IsEmpty()) break;
        }
    }
    EndVoiceTx();
    m_strLanguage.Empty();
    return acknowledged;
}

// Walks the setup's BXP telemetry outputs whose tags hold current data: every such tag for
// SpeakAlarms and SpeakAllTags, otherwise only the first whose name matches. The data forms speak
// the value alone; the other forms add the prefix, "is", the suffix and the alarm words.
void TSpeechModem::SpeakTags(int command, const CString& name) {
    const bool all = command == scSpeakAlarms || command == scSpeakAllTags;
    const bool live = command == scSpeakLiveTag || command == scSpeakLiveData;
    const bool full = command != scSpeakData && command != scSpeakLiveData;
    DCTagLock.LockRead(INFINITE);
    for (TOutputTag* outputTag : m_pSetup->m_Tags) {
        auto* bxpTag = dynamic_cast<TBXPTelemetry*>(outputTag);
        TDCTag* tag = bxpTag ? bxpTag->GetOutput().GetDCTag() : nullptr;
        if (!tag || !tag->IsCurDataTag()) continue;
        if (!all && tag->GetName().CompareNoCase(name) != 0) continue;
        // The pause comes before each tag, including a tag that SpeakAlarms then skips for having
        // no alarm bits.
        Pause(300);
        int type = 0, quality = 0;
        TValue alarmValue, value;
        tag->GetTag(1, type, alarmValue, quality);
        const int alarms = alarmValue.AsInteger();
        if (command == scSpeakAlarms && alarms == 0) continue;
        // The live forms read field 2 and the others field 0; field 1 holds the alarm bits.
        tag->GetTag(live ? 2 : 0, type, value, quality);
        if (full) {
            const CString prefix = bxpTag->GetSpeechModemPrefix();
            if (!prefix.IsEmpty()) Add(TValue(prefix.GetString()));
            Add(TValue(L"is"));
        }
        if (value.IsDouble() || value.IsInteger())
            SpeakNumber(value.AsDouble(), value.GetRightDigits());
        else if (value.IsString())
            Add(TValue(value.AsCString().GetString()));
        if (full) {
            const CString suffix = bxpTag->GetSpeechModemSuffix();
            if (!suffix.IsEmpty()) Add(TValue(suffix.GetString()));
            bool before = false;
            // The words join with "and", and "alarm" follows once: bits 0x3 give "high limit and
            // low limit alarm".
            if (alarms & 0x1) {
                Add(TValue(L"high"));
                Add(TValue(L"limit"));
                before = true;
            }
            if (alarms & 0x2) {
                if (before) Add(TValue(L"and"));
                Add(TValue(L"low"));
                Add(TValue(L"limit"));
                before = true;
            }
            if (alarms & 0x100) {
                if (before) Add(TValue(L"and"));
                Add(TValue(L"rate"));
                Add(TValue(L"of"));
                Add(TValue(L"change"));
                before = true;
            }
            if (before) Add(TValue(L"alarm"));
        }
        // Single-tag commands stop after the first match.
        if (!all) break;
    }
    DCTagLock.UnlockRead();
}
