// Dorsel's value editors: every value of the station is edited in place as a fixed-width text
// on the second line, one character at a time.
#include <climits>
#include <cmath>
#include <cwchar>
#include <functional>

#include "base/services/report.h"
#include "base/values/timetext.h"
#include "frontpanel/dorsel.h"

namespace {

// Width of one display line: EditString shows a window this wide over the text and pads with this
// many spaces, and FloatText falls back to the exponent form whenever its text is not this long.
constexpr int kLineWidth = 20;
const wchar_t* const kDigits = L"0123456789";
// Default character set of EditString. Because it holds a space, Backspace and Delete can blank a
// cell there.
const wchar_t* const kDefaultStringSet =
    L"0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-+[]<>;\\,./!@#$%^&*()_={}:|?";
// Backspace and Delete typed on a terminal. EditChar turns either one into a space, but only when
// the allowed set has a space.
constexpr wchar_t kBackspace = 0x08;
constexpr wchar_t kDelete = 0x7F;


// A base-10 integer with an optional sign; beyond 32 bits it saturates.
int ParseSaturating(const CString& text) {
    // Leading spaces are skipped. Parsing stops at the first character that is not a digit, so an
    // empty or non-numeric text gives 0.
    int i = 0;
    const int n = text.GetLength();
    while (i < n && text[i] == L' ') ++i;
    bool negative = false;
    if (i < n && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    long long v = 0;
    for (; i < n && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        v = v * 10 + (text[i] - L'0');
        // The clamp stops one past INT_MAX so that the negative side can still reach INT_MIN. For
        // example, "-2147483648" returns INT_MIN, and "+9999999999" is held at 2147483648 and
        // returns INT_MAX.
        if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
    }
    if (negative) return v > INT_MAX ? INT_MIN : -static_cast<int>(v);
    return v > INT_MAX ? INT_MAX : static_cast<int>(v);
}

CString FloatText(double value) {
    CString text;
    // NaN and infinities are shown as zero.
    if (!std::isfinite(value)) value = 0.0;
    // Zero and every negative value take the exponent form. Only values of 1.0 and above try %g
    // first.
    if (value < 1.0) {
        text.Format(L"%+#020.12e", value);
    } else {
        // This gives 13 significant digits, and '#' keeps the trailing zeros and the point. For
        // example, 12.5 gives "+12.50000000000" (15 characters); adding "e+000" makes the 20 that
        // EditFloat's layout expects.
        text.Format(L"%+#015.13g", value);
        if (text.Find(L'e') < 0) text += L"e+000";
    }
    // Any result whose length is not the line width is redone in the exponent form. This includes
    // %g's own exponent output for large values.
    if (text.GetLength() != kLineWidth) text.Format(L"%+#020.12e", value);
    return text;
}

// The masked editors' one loop: digits at the cursor, separators stepped over, LEFT on the first
// character offers a reset, SET checks the text (an invalid one shows its message and editing
// goes on). Answers SET when the text is valid; the caller stores it.
struct TMask {
    // Characters the cursor steps over and never edits.
    const wchar_t* separators;
    // Text that replaces the whole value when the reset prompt is answered with SET.
    CString reset;
    const wchar_t* invalid;                        // null: every text is valid
    std::function<bool(const CString&)> valid;
    std::function<CString(const CString&, int)> allowedAt;  // null: the ten digits
};

EDisplayEvents EditMasked(Dorsel& d, CString& text, const CString& title, int pos, const TMask& mask) {
    // The `c &&` test is needed because wcschr finds a null character at the terminator of every
    // string. Without it, a null would count as a separator.
    auto isSeparator = [&](wchar_t c) { return c && std::wcschr(mask.separators, c) != nullptr; };
    d.Write(title, text);
    for (;;) {
        // The set is worked out again for every character because it may depend on the text as it
        // is now. IPDigits does this.
        const CString allowed = mask.allowedAt ? mask.allowedAt(text, pos) : CString(kDigits);
        // No extra keys are passed, so a typed key outside the set is ignored inside EditChar and
        // never comes back here.
        const EDisplayEvents event = d.EditChar(text, pos, allowed, CString(), 0);
        const int len = text.GetLength();
        if (event == RIGHT) {
            // RIGHT moves past any run of separators. At the last editable character the cursor
            // stays put. For example, in "12:34:56", RIGHT from position 1 lands on 3.
            int p = pos + 1;
            while (p < len && isSeparator(text[p])) ++p;
            if (p < len) pos = p;
            continue;
        }
        if (event == LEFT) {
            if (pos == 0) {
                const EDisplayEvents answer = d.YesNo(L"Reset to 0?");
                // A system event during the prompt ends editing at once, so the menus can unwind.
                // Any other answer redraws the value.
                if (Dorsel::IsSystemEvent(answer)) return answer;
                if (answer == SET) text = mask.reset;
                d.Write(title, text);
            } else {
                int p = pos - 1;
                while (p >= 0 && isSeparator(text[p])) --p;
                if (p >= 0) pos = p;
            }
            continue;
        }
        if (event == SET) {
            // SET is accepted without a check when the mask has no message, and otherwise only if
            // `valid` agrees.
            if (!mask.invalid || mask.valid(text)) return SET;
            const EDisplayEvents answer = d.Message(title, mask.invalid);
            // After the message, CANCEL or a system event ends editing, and any other answer goes
            // back to the same text.
            if (answer == CANCEL || Dorsel::IsSystemEvent(answer)) return answer;
            d.Write(title, text);
            continue;
        }
        // Any other event (CANCEL, a system event) ends editing and leaves the text as edited so
        // far. The caller stores nothing.
        return event;
    }
}

// The allowed digits of an address: no group above 255.
CString IPDigits(const CString& text, int pos) {
    // Each group takes four characters ("ddd."). For example, position 5 is in the group starting
    // at 4 and is that group's tens digit.
    const int group = pos - pos % 4;  // "ddd." groups
    const wchar_t h = text[group], t = text[group + 1];
    switch (pos - group) {
        // A hundreds digit of 2 is offered only while the group's tens digit is at most 5.
        case 0: return t > L'5' ? L"01" : L"012";
        // After a hundreds digit of 2, the tens digit is held to 0–5.
        case 1: return h == L'2' ? L"012345" : kDigits;
        // Only "25x" limits the units digit to 0–5. The separator position never reaches here
        // because the cursor steps over it.
        default: return h == L'2' && t == L'5' ? L"012345" : kDigits;
    }
}

// Four numbers separated by points, each 0 to 255.
bool ReadAddress(const CString& text, int (&n)[4]) {
    if (WScan(text, L"%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]) != 4) return false;
    // A group that is negative or above 255 makes the whole address unreadable.
    for (int v : n)
        if (v < 0 || v > 255) return false;
    return true;
}

}  // namespace

// ---- the character cell ----

CString Dorsel::MaskText(const CString& text) {
    CString shown = text;
    for (int i = 0; i < shown.GetLength(); ++i)
        if (shown[i] != L' ') shown.SetAt(i, MASK_CHAR);
    return shown;
}

EDisplayEvents Dorsel::EditChar(CString& text, int column, const CString& allowed, const CString& extra, int offset,
                                bool masked) {
    if (allowed.IsEmpty()) {
        Report.Debug(L"Set of valid chars is empty!");
        return CANCEL;
    }
    // `column` is the screen column. `offset` is how far the text is scrolled, so the character
    // edited is at column + offset.
    const int at = column + offset;
    const int n = allowed.GetLength();
    // This is the position of the space in the set, or -1. Backspace and Delete are ignored when
    // the set has no space.
    const int space = allowed.Find(L' ');
    // The index of the current character in the set. It is -1 when that character is not in the
    // set, and 0 for an empty text.
    int choice = text.IsEmpty() ? 0 : allowed.Find(text.GetAt(at));

    ShowCursor(1, column, true);
    EDisplayEvents event;
    for (;;) {
        event = Read();
        // Card changes and refreshes do not interrupt editing.
        if (event == EVENT_CARDCHANGE || event == EVENT_REFRESH) continue;
        if (event == UP || event == DOWN) {
            // UP and DOWN cycle through the set and wrap at both ends. For example, with ten
            // digits, UP from index 9 gives 0. From -1, DOWN gives the last entry and UP gives the
            // first.
            if (event == UP)
                choice = choice + 1 < n ? choice + 1 : 0;
            else
                choice = choice > 0 ? choice - 1 : n - 1;
            // The candidate is shown as it is, even when masked. It is masked again when the
            // cursor leaves.
            Write(allowed[choice], 1, column);
            continue;
        }
        if (IsKeyEvent(event)) {
            const wchar_t c = KeyChar(event);
            // Backspace blanks the cell and then acts as LEFT, storing the space and moving back.
            // Delete blanks the cell and keeps waiting.
            if (c == kBackspace || c == kDelete) {
                if (space < 0) continue;
                choice = space;
                Write(L' ', 1, column);
                if (c == kDelete) continue;
                event = LEFT;
                break;
            }
            const int found = allowed.Find(c);
            // A typed character that is in the set is stored at once and moves the cursor right,
            // like RIGHT.
            if (found >= 0) {
                choice = found;
                Write(masked && c != L' ' ? MASK_CHAR : c, 1, column);
                event = RIGHT;
                break;
            }
            // A key in `extra` ends the edit as a key event. The text is left unchanged, and the
            // caller acts on the key.
            if (extra.Find(c) >= 0) break;
            continue;
        }
        // LEFT, RIGHT, SET, CANCEL and system events all end the wait.
        break;
    }
    HideCursor(true);

    // Only moves and SET keep the chosen character. At or past the end of the text it is appended.
    if ((event == LEFT || event == RIGHT || event == SET) && choice >= 0) {
        if (at >= text.GetLength())
            text += allowed[choice];
        else
            text.SetAt(at, allowed[choice]);
        // The character the cursor leaves is hidden again.
        if (masked && allowed[choice] != L' ') Write(MASK_CHAR, 1, column);
    } else {
        // Any other ending redraws the line from the stored text, so a candidate shown by UP or
        // DOWN is dropped.
        Write(masked ? MaskText(text.Mid(offset)) : text.Mid(offset), 1, 0, false);
    }
    return event;
}

EDisplayEvents Dorsel::EditDigit(CString& text, int position, const CString& extra) {
    const wchar_t c = text.GetAt(position);
    // A sign position can only switch between '+' and '-'. Every other position takes digits.
    return EditChar(text, position, c == L'+' || c == L'-' ? L"+-" : kDigits, extra, 0);
}

EDisplayEvents Dorsel::EditDigitWithDecimal(CString& text, int position, const CString& extra) {
    const wchar_t c = text.GetAt(position);
    return EditChar(text, position, c == L'+' || c == L'-' ? L"+-" : L"0123456789.", extra, 0);
}

// ---- numbers ----

EDisplayEvents Dorsel::EditInt(int& value, const CString& title, int digits) {
    CString text;
    // The sign is always present and the digits are zero-padded to `digits`. For example, 42 with
    // 5 digits gives "+00042", so the text never changes length.
    text.Format(L"%+.*d", digits, value);
    Write(title, text);
    // The cursor starts on the units digit.
    int pos = text.GetLength() - 1;
    for (;;) {
        const EDisplayEvents event = EditDigit(text, pos, L"+-");
        if (IsKeyEvent(event)) {
            // A sign typed anywhere past the first character replaces the sign, and the cursor
            // moves to the first digit.
            text.SetAt(0, KeyChar(event));
            Write(text, 1, 0, false);
            pos = 1;
            continue;
        }
        if (event == LEFT) {
            if (pos == 0) {
                const EDisplayEvents answer = YesNo(L"Reset to 0?");
                if (Dorsel::IsSystemEvent(answer)) return answer;
                if (answer == SET) text.Format(L"%+.*d", digits, 0);
                Write(title, text);
            } else {
                --pos;
            }
            continue;
        }
        if (event == RIGHT) {
            // RIGHT stops at the last digit.
            if (pos < text.GetLength() - 1) ++pos;
            continue;
        }
        // The value changes only on SET. Any other ending leaves it as it was.
        if (event == SET) value = ParseSaturating(text);
        return event;
    }
}

EDisplayEvents Dorsel::EditFloat(double& value, const CString& title) {
    CString text = FloatText(value);
    const int len = text.GetLength();
    // This assumes the text ends in "e", a sign and three digits. For example, in
    // "+12.50000000000e+000", ePos is 15 and expSign is 16.
    const int ePos = len - 5;      // the "e"
    const int expSign = len - 4;   // the exponent's sign
    Write(title, text);

    int pos = 1;
    while (pos < ePos && text[pos] == L'0') ++pos;
    if (text[pos] < L'1' || text[pos] > L'9') {
        const int point = text.Find(L'.');
        pos = point > 1 ? point - 1 : 1;
    }

    for (;;) {
        EDisplayEvents event;
        // Mantissa positions accept digits and a point. The exponent's sign and digits go through
        // EditDigit without a point.
        if (pos < expSign) {
            const bool hadPoint = text[pos] == L'.';
            event = EditDigitWithDecimal(text, pos, L"+-eE");
            // For example, typing '.' at position 2 of "+12.50000000000" first gives "+1..5…". The
            // old point then becomes '0', giving "+1.05…", which is 1.05.
            if (!hadPoint && text[pos] == L'.') {
                // One decimal point: the old one becomes a 0.
                for (int i = 0; i < ePos; ++i)
                    if (i != pos && text[i] == L'.') text.SetAt(i, L'0');
                Write(text, 1, 0, false);
            }
        } else {
            event = EditDigit(text, pos, L"+-eE");
        }

        if (IsKeyEvent(event)) {
            const wchar_t c = KeyChar(event);
            if (c == L'+' || c == L'-') {
                // '+' or '-' sets the mantissa's sign when the cursor is in the mantissa, and the
                // exponent's sign otherwise. The cursor then moves just after that sign.
                const int sign = pos < ePos ? 0 : expSign;
                text.SetAt(sign, c);
                Write(text, 1, 0, false);
                pos = sign + 1;
            } else {
                pos = expSign;  // "e": to the exponent
            }
            continue;
        }
        if (event == LEFT) {
            if (pos == 0) {
                const EDisplayEvents answer = YesNo(L"Reset to 0.0?");
                if (Dorsel::IsSystemEvent(answer)) return answer;
                if (answer == SET) text.Format(L"%+#020.12e", 0.0);
                Write(title, text);
            } else {
                --pos;
                // Moving left or right skips the "e", so it can never be edited.
                if (pos == ePos) --pos;
            }
            continue;
        }
        if (event == RIGHT) {
            // RIGHT stops at the last exponent digit.
            if (pos + 1 < len) {
                ++pos;
                if (pos == ePos) ++pos;
            }
            continue;
        }
        // wcstod reads mantissa and exponent together. The value changes only on SET.
        if (event == SET) value = std::wcstod(text, nullptr);
        return event;
    }
}

EDisplayEvents Dorsel::EditHEX(CString& text, const CString& title) {
    // A copy is edited, so the caller's text changes only on SET.
    CString work = text;
    Write(title, work);
    // The cursor starts on the last character, or on 0 for an empty text.
    int pos = work.GetLength() > 0 ? work.GetLength() - 1 : 0;
    for (;;) {
        const EDisplayEvents event = EditChar(work, pos, L"0123456789ABCDEF", CString(), 0);
        if (event == LEFT) {
            if (pos == 0) {
                const EDisplayEvents answer = YesNo(L"Reset to 0?");
                if (Dorsel::IsSystemEvent(answer)) return answer;
                // A reset keeps the length: every character becomes '0'.
                if (answer == SET) work = CString(L'0', work.GetLength());
                Write(title, work);
            } else {
                --pos;
            }
            continue;
        }
        if (event == RIGHT) {
            if (pos < work.GetLength() - 1) ++pos;
            continue;
        }
        if (event == SET) text = work;
        return event;
    }
}

// ---- text ----

EDisplayEvents Dorsel::EditString(CString& text, const CString& title, const wchar_t* allowed, bool masked) {
    // A null set means the default set.
    const CString set = allowed ? allowed : kDefaultStringSet;
    const CString blank(L' ', kLineWidth);
    // Padding with a full line of spaces gives the window characters to edit past the end of the
    // text.
    CString work = text + blank;
    // `column` is the cursor on screen (0–19). `offset` is the index of the first character in the
    // window.
    int column = 0, offset = 0;
    auto shown = [&](const CString& part) { return masked ? MaskText(part) : part; };
    Write(title, shown(work.Left(kLineWidth)));
    for (;;) {
        const EDisplayEvents event = EditChar(work, column, set, CString(), offset, masked);
        if (event == RIGHT) {
            if (column < kLineWidth - 1) {
                ++column;
            } else {
                ++offset;
                if (offset + kLineWidth > work.GetLength()) work += L' ';
                Write(shown(work.Mid(offset, kLineWidth)), 1, 0, false);
            }
            continue;
        }
        if (event == LEFT) {
            // LEFT first moves the cursor, then scrolls back, and only at the very start offers to
            // clear.
            if (column > 0) {
                --column;
            } else if (offset > 0) {
                --offset;
                Write(shown(work.Mid(offset, kLineWidth)), 1, 0, false);
            } else {
                const EDisplayEvents answer = YesNo(L"Clear string?");
                if (Dorsel::IsSystemEvent(answer)) return answer;
                if (answer == SET) work = blank;
                Write(title, shown(work.Mid(offset, kLineWidth)));
            }
            continue;
        }
        if (event == SET) {
            // Trailing spaces are dropped on SET, including padding and cells blanked at the end.
            // Leading and inner spaces are kept.
            work.TrimRight(L' ');
            text = work;
        }
        return event;
    }
}

// ---- times, dates and addresses ----

EDisplayEvents Dorsel::EditTime(TTimeSpan& span, const CString& title, bool milliseconds) {
    // A negative span is shown as zero.
    const int64_t total = span.GetTotalMilliseconds() < 0 ? 0 : span.GetTotalMilliseconds();
    // Hours do not wrap at 24. For example, 90061000 ms shows as 25:01:01, and hours above 99
    // widen the text.
    const int hours = static_cast<int>(total / 3600000);
    const int minutes = static_cast<int>(total / 60000 % 60);
    const int seconds = static_cast<int>(total / 1000 % 60);
    CString text;
    if (milliseconds)
        text.Format(L"%02d:%02d:%02d:%03d", hours, minutes, seconds, static_cast<int>(total % 1000));
    else
        text.Format(L"%02d:%02d:%02d", hours, minutes, seconds);

    // Colons are stepped over. With no allowedAt, every other position takes digits. The text must
    // pass ValidateTime before SET is accepted.
    TMask mask{L":", milliseconds ? L"00:00:00:000" : L"00:00:00", L"Invalid time!",
               [milliseconds](const CString& t) { return ValidateTime(t, milliseconds, true); }, nullptr};
    // Editing starts on the last digit.
    const EDisplayEvents event = EditMasked(*this, text, title, text.GetLength() - 1, mask);
    if (event == SET) span = StrToTimeSpan(text);
    return event;
}

EDisplayEvents Dorsel::EditDate(TTime& time, const CString& title) {
    CString text;
    // The date is shown month first, then day, then year.
    text.Format(L"%02d/%02d/%04d", time.GetMonth(), time.GetDay(), time.GetYear());
    TMask mask{L"/", L"00/00/0000", L"Invalid date!", [](const CString& t) { return ValidateDate(t); }, nullptr};
    const EDisplayEvents event = EditMasked(*this, text, title, text.GetLength() - 1, mask);
    if (event == SET) time = StrToTime(text);
    return event;
}

EDisplayEvents Dorsel::EditDateTime(TTime& time, const CString& title) {
    CString text;
    text.Format(L"%02d/%02d/%04d %02d:%02d:%02d", time.GetMonth(), time.GetDay(), time.GetYear(), time.GetHour(),
                time.GetMinute(), time.GetSecond());
    // The space between date and time is a separator too, so the cursor steps over it.
    TMask mask{L"/ :", L"00/00/0000 00:00:00", L"Invalid date-time!",
               [](const CString& t) { return ValidateDateTime(t); }, nullptr};
    const EDisplayEvents event = EditMasked(*this, text, title, text.GetLength() - 1, mask);
    if (event == SET) time = StrToTime(text);
    return event;
}

EDisplayEvents Dorsel::EditIP(CString& address, const CString& title) {
    int n[4] = {0, 0, 0, 0};
    CString text = L"000.000.000.000";
    // An unreadable address starts as all zeros. Groups are zero-padded to three digits so each
    // digit has a fixed position for IPDigits.
    if (ReadAddress(address, n)) text.Format(L"%03d.%03d.%03d.%03d", n[0], n[1], n[2], n[3]);
    // No message and no check, so SET is always accepted. IPDigits limits each digit as it is
    // edited.
    TMask mask{L".", L"000.000.000.000", nullptr, nullptr, IPDigits};
    // Editing starts on the first digit.
    const EDisplayEvents event = EditMasked(*this, text, title, 0, mask);
    if (event != SET) return event;
    if (WScan(text, L"%d.%d.%d.%d", &n[0], &n[1], &n[2], &n[3]) == 4 && (n[0] | n[1] | n[2] | n[3]) != 0) {
        // A group stepped above 255 (its tens raised after its units) is the largest there is.
        for (int& v : n) v = v > 255 ? 255 : v;
        address.Format(L"%d.%d.%d.%d", n[0], n[1], n[2], n[3]);
    } else {
        address.Empty();
    }
    return SET;
}

EDisplayEvents Dorsel::EditBool(bool& value, const CString& title) {
    // In toggle mode the value flips at once with no dialog, and the call answers SET.
    if (m_bToggleBools) {
        value = !value;
        return SET;
    }
    const TStringArray entries = {L"No", L"Yes"};
    // Index 0 is "No" and index 1 is "Yes". SET stores whichever is chosen.
    int index = value ? 1 : 0;
    const EDisplayEvents event = EditSelection(entries, index, title, false);
    if (event == SET) value = index != 0;
    return event;
}
