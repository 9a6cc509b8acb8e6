// Speech messages: what a voice call says and how it answers the caller's keys. A message is a
// list of steps joined by commas; a step is a command of SpeechMacroNames (matched without
// regard to case), optionally followed by one space and its argument (the rest of the step).
// TSpeechModem::RunSpeechMacro runs one on a connected voice call.
//
// Limits of a run: 10 minutes without the caller's input, 60 seconds for each key; a key
// sequence ("WaitForPass") ends the call after three wrong keys per key of the sequence; calls
// ("Call") nest at most SpeechMaxCallDepth deep; SpeechMaxQuietSteps steps in a row that neither
// speak, pause nor wait for a key end the run (a "Branch" loop that would spin).
//
// A key sequence is a password: report lines and listings show it as "WaitForPass ****".
#pragma once
#include <vector>

#include "halvet_api.h"
#include "platform/text/strings.h"

enum ESpeechCommand : int {
    scSpeakPhrase = 0,
    scSpeakTag = 1,
    scSpeakData = 2,
    scSpeakNum = 3,
    scPause = 4,
    scAckAlarms = 5,
    scSpeakAlarms = 6,
    scSpeakAllTags = 7,
    scWaitForPass = 8,
    scHangup = 9,
    scLabel = 10,
    scBranchDTMF = 11,
    scBranch = 12,
    scBranchNoDTMF = 13,
    scSpeakLiveTag = 14,
    scSpeakLiveData = 15,
    scInputManual = 16,
    scSpeakManual = 17,
    scStoreManual = 18,
    scEnableAlarms = 19,
    scDisableAlarms = 20,
    scLanguage = 21,
    scAnswerData = 22,
    scCall = 23,
    scReturn = 24,
    SPEECH_COMMANDS = 25,
};

inline constexpr unsigned SpeechIdleMs = 600000;
inline constexpr unsigned SpeechDTMFMs = 60000;
inline constexpr unsigned SpeechMaxPauseMs = 60000;
inline constexpr int SpeechMaxCallDepth = 32;
inline constexpr int SpeechMaxQuietSteps = 1000;
inline constexpr const wchar_t* SpeechMaskedPass = L"****";

// The command's number in SpeechMacroNames, -1 when it is none of them.
HALVET_API int FindSpeechCommand(const CString& command);
// Splits a step at its first space; without a space, or with the space first, the whole step is
// the command and the argument is empty.
HALVET_API void SplitSpeechStep(const CString& step, CString& command, CString& argument);
// The steps of a message (split at every comma); an empty message has none.
HALVET_API std::vector<CString> SplitSpeechMessage(const CString& message);
// The step, or the message, with every key sequence shown as "****".
HALVET_API CString MaskSpeechStep(const CString& step);
HALVET_API CString MaskSpeechMessage(const CString& message);
