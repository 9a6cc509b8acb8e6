// The built-in executor: the forms of the 96 built-ins, the dispatch table of their bodies and
// the frame that keeps the stack balanced around each.
#include "basic/backend/builtins.h"

#include <cmath>
#include <climits>

#include "basic/backend/errors.h"
#include "basic/backend/internal/filebuiltins.h"
#include "basic/backend/internal/iobuiltins.h"
#include "basic/backend/internal/logbuiltins.h"
#include "basic/backend/internal/remotebuiltins.h"
#include "basic/backend/internal/sysbuiltins.h"
#include "basic/backend/internal/taskbuiltins.h"
#include "basic/host/internal/grouphooks.h"

namespace {

using Op = EBasicOpcodes;
// The one-letter aliases keep the forms table readable at three built-ins per row.
constexpr EBasicBuiltinForm S = EBasicBuiltinForm::Statement;
constexpr EBasicBuiltinForm F = EBasicBuiltinForm::Function;

// ---- bodies of the built-ins that are here ----

// SETSPEED: the value is removed; nothing else on this board.
void SetSpeed(TBasicBuiltinFrame&) {}

// The bodies by opcode - 109; null where the built-in's family is not there yet.
constexpr TBasicBuiltinBody kBodies[BASIC_BUILTIN_COUNT] = {
    /* 109 Chdir */ &basicfiles::Chdir, /* 110 SetDate */ &basicsys::SetDate, /* 111 SetTime */ &basicsys::SetTime, /* 112 FileCopy */ &basicfiles::FileCopy,
    /* 113 Input */ &basicfiles::Input, /* 114 Kill */ &basicfiles::Kill, /* 115 LineInput */ &basicfiles::LineInput, /* 116 Log */ &basiclogs::Log,
    /* 117 MakeDir */ &basicfiles::MakeDir, /* 118 Name */ &basicfiles::Name, /* 119 Open */ &basicfiles::Open, /* 120 Print */ &basicfiles::Print,
    /* 121 Pcomma */ &basicfiles::Pcomma, /* 122 Psemicolon */ &basicfiles::Psemicolon, /* 123 Pcrlf */ &basicfiles::Pcrlf, /* 124 Pspc */ &basicfiles::Pspc,
    /* 125 Ptab */ &basicfiles::Ptab, /* 126 Rmdir */ &basicfiles::Rmdir, /* 127 AddGroup */ &basicgroups::AddGroup, /* 128 ClearAlarm */ &basictags::ClearAlarm,
    /* 129 ClearAlert */ &basictags::ClearAlert, /* 130 ConfigAd */ &basicio::ConfigAd, /* 131 SetCounter */ &basicio::SetCounter, /* 132 SetDigital */ &basicio::SetDigital,
    /* 133 DisableAlert */ &basictags::DisableAlert, /* 134 ErrorMsg */ &basicsys::ErrorMsg, /* 135 EnableAlert */ &basictags::EnableAlert, /* 136 Flush */ &basicfiles::Flush,
    /* 137 FlushInput */ &basicfiles::FlushInput, /* 138 Lock */ &basictasks::Lock, /* 139 Measure */ &basictags::Measure, /* 140 Out */ &basicsys::Out,
    /* 141 Poke */ &basicsys::Poke, /* 142 Power */ &basicio::Power, /* 143 PowerAd */ &basicio::PowerAd, /* 144 RaiseAlarm */ &basictags::RaiseAlarm,
    /* 145 RaiseAlert */ &basictags::RaiseAlert, /* 146 Reboot */ &basicsys::Reboot, /* 147 ResetEvent */ &basictasks::ResetEvent, /* 148 SendReport */ &basicremote::SendReport,
    /* 149 SendTag */ &basicremote::SendTag, /* 150 SendMessage */ &basicremote::SendMessage, /* 151 SetEvent */ &basictasks::SetEvent, /* 152 SetPort */ &basicfiles::SetPort,
    /* 153 SetDtr */ &basicfiles::SetDtr, /* 154 SetRts */ &basicfiles::SetRts, /* 155 SetSpeed */ &SetSpeed, /* 156 SetTimeout */ &basicfiles::SetTimeout,
    /* 157 Shell */ &basicsys::Shell, /* 158 Sleep */ &basictasks::Sleep, /* 159 StartTag */ &basictags::StartTag, /* 160 StartTask */ &basictasks::StartTask,
    /* 161 StatusMsg */ &basicsys::StatusMsg, /* 162 StopTag */ &basictags::StopTag, /* 163 StopTask */ &basictasks::StopTask, /* 164 TriggerTask */ &basictasks::TriggerTask,
    /* 165 Turn */ &basicio::Turn, /* 166 Unlock */ &basictasks::Unlock, /* 167 WaitFor */ &basicfiles::WaitFor, /* 168 WarningMsg */ &basicsys::WarningMsg,
    /* 169 WebServer */ &basictasks::WebServer, /* 170 Ad */ &basicio::Ad, /* 171 Ad420 */ &basicio::Ad420, /* 172 Adac */ &basicio::Adac,
    /* 173 AdDc */ &basicio::AdDc, /* 174 AdGain */ &basicio::AdGain, /* 175 AdRatio */ &basicio::AdRatio, /* 176 AdTherm */ &basicio::AdTherm,
    /* 177 ComputeCRC */ &basicsys::ComputeCRC, /* 178 Counter */ &basicio::Counter, /* 179 Format */ &basicsys::Format, /* 180 Frequency */ &basicio::Frequency,
    /* 181 GetAbortEvent */ &basictasks::GetAbortEvent, /* 182 GetMessage */ &basicremote::GetMessage, /* 183 GetScheduledTime */ &basictasks::GetScheduledTime,
    /* 184 GetStopEvent */ &basictasks::GetStopEvent, /* 185 GetTag */ &basicremote::GetTag, /* 186 InAlarm */ &basictags::InAlarm, /* 187 InAlert */ &basictags::InAlert,
    /* 188 Inp */ &basicsys::Inp, /* 189 IsNorvo */ &basicsys::IsNorvo, /* 190 LogReading */ &basiclogs::LogReading, /* 191 Msgbox */ &basicsys::Msgbox,
    /* 192 Peek */ &basicsys::Peek, /* 193 ReadB */ &basicfiles::ReadB, /* 194 Reading */ &basiclogs::Reading, /* 195 RequestMessage */ &basicremote::RequestMessage,
    /* 196 Ri */ &basicfiles::Ri, /* 197 Rnd */ &basicsys::Rnd, /* 198 Sdi */ &basicio::Sdi, /* 199 SdiCollect */ &basicio::SdiCollect,
    /* 200 SetTag */ &basictags::SetTag, /* 201 Tag */ &basictags::Tag, /* 202 Timeout */ &basicfiles::Timeout, /* 203 WaitEvent */ &basictasks::WaitEvent,
    /* 204 WriteB */ &basicfiles::WriteB,
};

}  // namespace

// Entry i describes opcode BASIC_FIRST_EXECUTOR_OPCODE + i, and kBodies uses the same offsets. A
// row inserted or moved here must therefore move in kBodies and in the opcode order too. Rows
// whose minimum differs from their maximum (Format 1..-1, WaitEvent 2..255) make ExecuteBuiltin
// pop a pushed count.
const TBasicBuiltinInfo g_BasicBuiltins[BASIC_BUILTIN_COUNT] = {
    {Op::Chdir, S, 1, 1},          {Op::SetDate, S, 1, 1},        {Op::SetTime, S, 1, 1},
    {Op::FileCopy, S, 2, 2},       {Op::Input, S, 2, -1},         {Op::Kill, S, 1, 1},
    {Op::LineInput, S, 2, 2},      {Op::Log, S, 2, -1},           {Op::MakeDir, S, 1, 1},
    {Op::Name, S, 2, 2},           {Op::Open, S, 5, 5},           {Op::Print, S, 2, 2},
    {Op::Pcomma, F, 2, 2},         {Op::Psemicolon, F, 2, 2},     {Op::Pcrlf, F, 1, 1},
    {Op::Pspc, F, 1, 1},           {Op::Ptab, F, 2, 2},           {Op::Rmdir, S, 1, 1},
    {Op::AddGroup, S, 3, 3},       {Op::ClearAlarm, S, 0, 2},     {Op::ClearAlert, S, 0, 2},
    {Op::ConfigAd, S, 2, 5},       {Op::SetCounter, S, 3, 3},     {Op::SetDigital, S, 2, 3},
    {Op::DisableAlert, S, 0, 0},   {Op::ErrorMsg, S, 1, 1},       {Op::EnableAlert, S, 0, 0},
    {Op::Flush, S, 1, 1},          {Op::FlushInput, S, 1, 1},     {Op::Lock, S, 0, 3},
    {Op::Measure, S, 1, 1},        {Op::Out, S, 2, 2},            {Op::Poke, S, 2, 2},
    {Op::Power, S, 2, 2},          {Op::PowerAd, S, 2, 2},        {Op::RaiseAlarm, S, 2, 2},
    {Op::RaiseAlert, S, 0, 2},     {Op::Reboot, S, 0, 0},         {Op::ResetEvent, S, 1, 2},
    {Op::SendReport, S, 2, 2},     {Op::SendTag, S, 6, 6},        {Op::SendMessage, S, 5, 5},
    {Op::SetEvent, S, 1, 2},       {Op::SetPort, S, 6, 6},        {Op::SetDtr, S, 2, 2},
    {Op::SetRts, S, 2, 2},         {Op::SetSpeed, S, 1, 1},       {Op::SetTimeout, S, 2, 2},
    {Op::Shell, S, 2, 2},          {Op::Sleep, S, 1, 1},          {Op::StartTag, S, 1, 1},
    {Op::StartTask, S, 2, 5},      {Op::StatusMsg, S, 1, 1},      {Op::StopTag, S, 1, 1},
    {Op::StopTask, S, 1, 2},       {Op::TriggerTask, S, 1, 1},    {Op::Turn, S, 2, 2},
    {Op::Unlock, S, 0, 1},         {Op::WaitFor, S, 2, 2},        {Op::WarningMsg, S, 1, 1},
    {Op::WebServer, S, 1, 3},      {Op::Ad, F, 2, 4},             {Op::Ad420, F, 2, 2},
    {Op::Adac, F, 4, 4},           {Op::AdDc, F, 4, 4},           {Op::AdGain, F, 2, 5},
    {Op::AdRatio, F, 4, 4},        {Op::AdTherm, F, 4, 4},        {Op::ComputeCRC, F, 3, 3},
    {Op::Counter, F, 2, 2},        {Op::Format, F, 1, -1},        {Op::Frequency, F, 3, 3},
    {Op::GetAbortEvent, F, 0, 0},  {Op::GetMessage, F, 4, 4},     {Op::GetScheduledTime, F, 0, 0},
    {Op::GetStopEvent, F, 0, 0},   {Op::GetTag, F, 5, 5},         {Op::InAlarm, F, 0, 2},
    {Op::InAlert, F, 0, 2},        {Op::Inp, F, 1, 1},            {Op::IsNorvo, F, 0, 0},
    {Op::LogReading, F, 4, 4},     {Op::Msgbox, F, 1, 3},         {Op::Peek, F, 1, 1},
    {Op::ReadB, F, 3, 3},          {Op::Reading, F, 2, 5},        {Op::RequestMessage, F, 6, 6},
    {Op::Ri, F, 1, 1},             {Op::Rnd, F, 0, 2},            {Op::Sdi, F, 1, 1},
    {Op::SdiCollect, F, 1, 1},     {Op::SetTag, S, 3, 3},         {Op::Tag, F, 1, 2},
    {Op::Timeout, F, 1, 1},        {Op::WaitEvent, F, 2, 255},    {Op::WriteB, F, 3, 3},
};

const TBasicBuiltinInfo* BasicBuiltinInfo(int opcode) {
    // Any opcode below the first built-in or at or past first + 96 gets null, which makes
    // ExecuteBuiltin return false.
    if (opcode < BASIC_FIRST_EXECUTOR_OPCODE || opcode >= BASIC_FIRST_EXECUTOR_OPCODE + BASIC_BUILTIN_COUNT) return nullptr;
    return &g_BasicBuiltins[opcode - BASIC_FIRST_EXECUTOR_OPCODE];
}

bool BasicBuiltinIsBuilt(int opcode) {
    // A built-in is built when its form exists and its dispatch slot is non-null. SETSPEED counts
    // as built because its empty body fills the slot.
    return BasicBuiltinInfo(opcode) && kBodies[opcode - BASIC_FIRST_EXECUTOR_OPCODE] != nullptr;
}

int32_t BasicSecondsToMs(const TBasicValue& seconds) {
    const double ms = seconds.ArgDouble() * 1000.0;
    // NaN is handled first because converting NaN to an integer is undefined. It becomes 0.
    if (std::isnan(ms)) return 0;
    // Out-of-range values saturate rather than convert. For example, 3000000 seconds gives 3e9 ms,
    // which becomes INT32_MAX.
    if (ms >= 2147483647.0) return INT32_MAX;
    if (ms <= -2147483648.0) return INT32_MIN;
    // static_cast truncates toward zero: 1.2345 s gives 1234 and -0.0015 s gives -1.
    return static_cast<int32_t>(ms);
}

void TBasicBuiltinFrame::WriteBack(int i, const TBasicValue& value) {
    TBasicValue& slot = m_Stack[m_nFirst + i];
    // The value goes into the cell the slot refers to, not into the slot itself, so the stack slot
    // keeps its reference. A null reference is skipped.
    if (slot.IsReference() && slot.GetReference()) slot.Deref().Assign(value);
}

bool TBasicProgram::ExecuteBuiltin(int& error, TBasicRunState& runState, int opcode, TBasicStack& stack, int& top,
                                   const TTime& scheduled) {
    const TBasicBuiltinInfo* info = BasicBuiltinInfo(opcode);
    // Returning false means the opcode is not a built-in at all. A built-in that fails still
    // returns true and reports through the error word.
    if (!info) return false;

    // With a fixed count the compiler pushes no count, so minArgs is the count.
    int count = info->minArgs;
    if (info->CountPushed()) {
        // The count sits above the arguments and is popped first. Log with three arguments has
        // stack ... a b c 3 with top on the 3; count becomes 3 and top moves to c.
        count = stack[top].ArgInteger();
        --top;
    }
    if (count < 0) count = 0;
    // Capping the count at top keeps first at 1 or above, so slot 0 is never taken as an argument.
    if (count > top) count = top;  // a stack that came out short gives what it has
    // For example, top 10 and count 3 give first 8, with the arguments in slots 8, 9 and 10.
    const int first = top - count + 1;

    // The frame holds references to error, runState and stack, so the body writes the caller's
    // error word and the stack slots directly.
    TBasicBuiltinFrame frame(*this, error, runState, stack, first, count, scheduled);
    if (const TBasicBuiltinBody body = kBodies[opcode - BASIC_FIRST_EXECUTOR_OPCODE]) {
        body(frame);
    } else {
        // Even with no body, the code below still removes the arguments. A function then leaves
        // the frame's initial Integer 0 as its result.
        error = BASIC_ERR_UNSUPPORTED_OPERATION;
    }

    if (opcode == static_cast<int>(EBasicOpcodes::Ptab)) {
        // The text stays below; the spaces take the column's place.
        if (count < 2) {
            // A short stack gave Ptab fewer than two arguments. It pushes a cleared slot where the
            // text would be, then the spaces. Either way Ptab ends with top at first + 1, as in
            // the two-argument case below.
            top = first - 1;
            stack[++top].Clear();
            stack[++top] = std::move(frame.Result());
            return true;
        }
        top = first + 1;
        // An Integer result, such as the default 0 when no body set one, becomes "" so the column
        // slot always ends up holding text.
        if (frame.Result().IsInteger()) frame.Result().SetString("");
        stack[top] = std::move(frame.Result());
        return true;
    }
    // All arguments, and the count already popped, are dropped; a statement leaves nothing.
    top = first - 1;
    // The result replaces the first argument. With no arguments first is top + 1, so GetAbortEvent
    // at top 5 leaves its result in slot 6 and top becomes 6.
    if (info->form == EBasicBuiltinForm::Function) stack[++top] = std::move(frame.Result());
    // true here only says the opcode was a built-in; success or failure is in the error word.
    return true;
}
