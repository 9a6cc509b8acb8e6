// The built-ins that reach the file-number table, and the print formatting that builds the text
// of a PRINT list.
#include "basic/backend/internal/filebuiltins.h"

#include <algorithm>
#include <string>

#include "basic/backend/errors.h"
#include "basic/backend/filetable.h"
#include "basic/backend/functions.h"
#include "basic/backend/runtime.h"

namespace basicfiles {

namespace {

// Returns the table by shared pointer, so the table stays alive for the whole expression that
// calls into it.
std::shared_ptr<TBasicFileTable> Table(TBasicBuiltinFrame& f) { return f.GetRuntime().GetFileTable(); }

// A blocking statement shows I/O in the run state.
struct IoWait : TBasicWaitState {
    explicit IoWait(TBasicBuiltinFrame& f) : TBasicWaitState(f.GetRunState(), TBasicRunState::PerformingIO) {}
};

TData BytesOf(const TBasicValue& v) { return v.ToBytes(); }

// n spaces as a String; 35 past the longest string.
TBasicValue Spaces(int64_t n, int& error) {
    // A count of zero or less gives an empty String with no error, so a TAB column that is already
    // passed yields "".
    if (n <= 0) return TBasicValue("");
    // A count above the longest String sets the overflow error in the caller's variable and still
    // returns an empty String.
    if (n > kBasicMaxStringBytes) {
        error = BASIC_ERR_OVERFLOW;
        return TBasicValue("");
    }
    const std::string s(static_cast<size_t>(n), ' ');
    return TBasicValue(TData(s.data(), static_cast<int>(s.size())));
}

}  // namespace

void Chdir(TBasicBuiltinFrame& f) { Table(f)->ChDir(f.Error(), f.ArgText(0)); }
void FileCopy(TBasicBuiltinFrame& f) { Table(f)->FileCopy(f.Error(), f.ArgText(0), f.ArgText(1)); }
void Kill(TBasicBuiltinFrame& f) { Table(f)->Kill(f.Error(), f.ArgText(0)); }
void MakeDir(TBasicBuiltinFrame& f) { Table(f)->MkDir(f.Error(), f.ArgText(0)); }
void Rmdir(TBasicBuiltinFrame& f) { Table(f)->RmDir(f.Error(), f.ArgText(0)); }
void Name(TBasicBuiltinFrame& f) { Table(f)->Name(f.Error(), f.ArgText(0), f.ArgText(1)); }

// Argument 0 is the name, 1 the mode, 2 the file number, 3 whether a free number may be chosen,
// and 4 is zero when the table should wait. The number is written back to argument 2 only when it
// may have been chosen, since the table may have replaced it or set it to 0.
void Open(TBasicBuiltinFrame& f) {
    IoWait wait(f);
    int number = f.ArgInteger(2);
    const bool assign = f.IsTrue(3);
    Table(f)->Open(f.Error(), f.ArgText(0), number, f.ArgInteger(1), f.ArgInteger(4) == 0, assign);
    if (assign) f.WriteBack(2, TBasicValue(number));
}

void Input(TBasicBuiltinFrame& f) {
    IoWait wait(f);
    // Argument 0 is the file number and every further argument is a variable to fill. With no
    // variables the call succeeds without touching the table, so even an unknown number gives no
    // error.
    const int k = f.GetCount() - 1;
    if (k < 1) {
        f.SetError(BASIC_ERR_OK);
        return;
    }
    TBasicValue values;
    values.SetArray();
    // The variables are copied into one array so the table can fill them in a single pass. Each
    // element is then written back to its argument in order.
    for (int i = 0; i < k; ++i) values.Element(i)->Assign(f.Arg(i + 1));
    Table(f)->Input(f.Error(), f.ArgInteger(0), values, k);
    for (int i = 0; i < k; ++i) f.WriteBack(i + 1, values.ElementRef(i));
}

void LineInput(TBasicBuiltinFrame& f) {
    IoWait wait(f);
    TData line;
    Table(f)->LineInput(f.Error(), f.ArgInteger(0), line);
    // Only the two errors that stop the read before it starts skip the write-back. After an
    // overflow, the bytes gathered so far still reach the variable.
    if (f.Error() != BASIC_ERR_INVALID_FILENUM && f.Error() != BASIC_ERR_INVALID_FILE_ACCESS)
        f.WriteBack(1, TBasicValue(line));
}

void Print(TBasicBuiltinFrame& f) {
    IoWait wait(f);
    // The formatting makes the text a String, but a list of one item that ends in ';' has
    // none: the item is written as the formatting would have joined it.
    const TBasicValue& text = f.Arg(1);
    Table(f)->Print(f.Error(), f.ArgInteger(0), text.IsString() ? text.GetString() : BytesOf(text));
}

void Flush(TBasicBuiltinFrame& f) {
    IoWait wait(f);
    Table(f)->Flush(f.Error(), f.ArgInteger(0));
}

void FlushInput(TBasicBuiltinFrame& f) {
    IoWait wait(f);
    Table(f)->FlushInput(f.Error(), f.ArgInteger(0));
}

void SetPort(TBasicBuiltinFrame& f) {
    IoWait wait(f);
    Table(f)->SetPort(f.Error(), f.ArgInteger(0), f.ArgInteger(1), f.ArgInteger(2), f.ArgInteger(3), f.ArgInteger(4),
                      f.ArgInteger(5));
}

// The line signals are set without an IoWait, so the run state is not marked for them.
void SetDtr(TBasicBuiltinFrame& f) { Table(f)->SetDtr(f.Error(), f.ArgInteger(0), f.IsTrue(1)); }
void SetRts(TBasicBuiltinFrame& f) { Table(f)->SetRts(f.Error(), f.ArgInteger(0), f.IsTrue(1)); }
void SetTimeout(TBasicBuiltinFrame& f) { Table(f)->SetTimeout(f.Error(), f.ArgInteger(0), f.ArgMilliseconds(1)); }

void WaitFor(TBasicBuiltinFrame& f) {
    IoWait wait(f);
    Table(f)->WaitFor(f.Error(), f.ArgInteger(0), BytesOf(f.Arg(1)));
}

void ReadB(TBasicBuiltinFrame& f) {
    IoWait wait(f);
    TData bytes;
    // The bytes are written back and the count returned even on error, when they are empty and
    // zero.
    const int got = Table(f)->ReadB(f.Error(), f.ArgInteger(0), bytes, f.ArgInteger(2));
    f.WriteBack(1, TBasicValue(bytes));
    f.SetResult(TBasicValue(got));
}

void WriteB(TBasicBuiltinFrame& f) {
    IoWait wait(f);
    const TData data = f.Arg(1).GetBytes();
    // The count is clamped to the bytes on hand: with 10 bytes, a count of 50 writes 10 and a
    // count of -3 writes none.
    const int count = std::clamp(f.ArgInteger(2), 0, data.GetLength());
    f.SetResult(TBasicValue(Table(f)->WriteB(f.Error(), f.ArgInteger(0), data(), count)));
}

void Ri(TBasicBuiltinFrame& f) { f.SetBoolean(Table(f)->Ri(f.Error(), f.ArgInteger(0))); }
void Timeout(TBasicBuiltinFrame& f) { f.SetBoolean(Table(f)->Timeout(f.Error(), f.ArgInteger(0))); }

// ---- print formatting ----

void Pcomma(TBasicBuiltinFrame& f) {
    // Pads the text so far to the next multiple of 14 before the item is appended: 5 bytes get 9
    // spaces to reach 14, while 0 or 28 bytes get none.
    TData text = BytesOf(f.Arg(0));
    const int pad = text.GetLength() % 14 == 0 ? 0 : 14 - text.GetLength() % 14;
    for (int i = 0; i < pad; ++i) text += ' ';
    text += BytesOf(f.Arg(1));
    f.SetResult(TBasicValue(text));
}

void Psemicolon(TBasicBuiltinFrame& f) { f.SetResult(TBasicValue(BytesOf(f.Arg(0)) + BytesOf(f.Arg(1)))); }

void Pcrlf(TBasicBuiltinFrame& f) { f.SetResult(TBasicValue(BytesOf(f.Arg(0)) + "\r\n")); }

void Pspc(TBasicBuiltinFrame& f) {
    int error = BASIC_ERR_OK;
    f.SetResult(Spaces(f.ArgInteger(0), error));
    if (error != BASIC_ERR_OK) f.SetError(error);
}

void Ptab(TBasicBuiltinFrame& f) {
    int error = BASIC_ERR_OK;
    // The spaces needed to reach the column in argument 1 from the text's current length, computed
    // in 64 bits so the subtraction cannot overflow. Column 20 after 7 bytes gives 13 spaces.
    const int64_t n = static_cast<int64_t>(f.ArgInteger(1)) - BytesOf(f.Arg(0)).GetLength();
    f.SetResult(Spaces(n, error));
    if (error != BASIC_ERR_OK) f.SetError(error);
}

}  // namespace basicfiles
