/*
 * Formats table cells so that decimal points line up, and turns the name words typed after a
 * command into a pattern string that names and tags are matched against. BuildNamePatterns wraps
 * each upper-cased word from SplitNameWords in the mark character. The two Match functions look
 * for a name wrapped the same way, so a typed word only matches a whole name.
 */
#include "textformat.h"

#include <algorithm>

namespace {

constexpr wchar_t kMark = L'\x01';

// Reads decimal digits at pos, up to a sane bound (indexes of a tag are small).
int ReadIndex(const CString& text, int& pos) {
    // Digits past the bound are still consumed but ignored, so n cannot overflow: "12345678" gives
    // 1234567 and leaves pos after the last digit.
    int n = 0;
    while (pos < text.GetLength() && text[pos] >= L'0' && text[pos] <= L'9') {
        if (n < 1000000) n = n * 10 + (text[pos] - L'0');
        ++pos;
    }
    return n;
}

}  // namespace

CString AlignValue(const CString& name, const CString& value, int width) {
    CString text = value;
    int c = text.Find(L'.');
    if (c < 0) c = text.GetLength();
    // d counts the point and the decimals: "3.14159" gives c 1 and d 6, and is cut to "3.141" with
    // d 4.
    int d = text.GetLength() - c;
    if (d > 4) {
        text.Truncate(c + 4);
        d = 4;
    }
    int p = width - name.GetLength();
    if (p < 0) p = 1;
    CString cell = name;
    // For width 10, name "Temp" and that value, p is 6 and 11 spaces follow, so the point lands at
    // index 16 (width + 6); 4 - d adds none, 20 characters in all.
    cell += CString(L' ', p - std::min(c, 6) + 6);
    cell += text;
    cell += CString(L' ', 4 - d);
    return cell;
}

namespace {

// Reads the words up to the options; gives where the options begin (the length when none).
int ScanWords(const CString& argument, std::vector<CString>* words) {
    const int len = argument.GetLength();
    int i = 0;
    while (i < len) {
        const wchar_t ch = argument[i];
        if (ch == L'/') return i;
        if (ch == L' ') {
            ++i;
            continue;
        }
        if (ch == L'"') {
            // An unclosed quote takes the rest of the argument as one word, including any "/".
            int close = argument.Find(L'"', i + 1);
            if (close < 0) close = len;
            if (close > i + 1 && words) words->push_back(argument.Mid(i + 1, close - i - 1));
            i = close + 1;
            continue;
        }
        const int start = i;
        while (i < len && argument[i] != L' ' && argument[i] != L'/') ++i;
        if (words) words->push_back(argument.Mid(start, i - start));
    }
    return len;
}

}  // namespace

std::vector<CString> SplitNameWords(const CString& argument) {
    std::vector<CString> words;
    ScanWords(argument, &words);
    return words;
}

int FindOptions(const CString& argument) { return ScanWords(argument, nullptr); }

CString BuildNamePatterns(const CString& argument) {
    CString patterns;
    for (CString word : SplitNameWords(argument)) {
        word.MakeUpper();
        patterns += kMark;
        patterns += word;
        patterns += kMark;
    }
    return patterns;
}

bool MatchNamePattern(const CString& patterns, const CString& name) {
    if (patterns.IsEmpty()) return true;
    // Between two words the patterns hold two marks in a row: an empty name, or one holding the
    // mark itself, is no word that was typed.
    if (name.IsEmpty() || name.Find(kMark) >= 0) return false;
    CString key = name;
    key.MakeUpper();
    CString needle(kMark);
    needle += key;
    needle += kMark;
    return patterns.Find(needle) >= 0;
}

bool MatchTagPattern(const CString& patterns, const CString& tagName, int n, int& first, int& last) {
    first = 0;
    last = n - 1;
    if (patterns.IsEmpty()) return true;
    CString key = tagName;
    key.MakeUpper();
    CString whole(kMark);
    whole += key;
    CString bare = whole;
    bare += kMark;
    if (patterns.Find(bare) >= 0) return true;
    whole += L':';
    const int at = patterns.Find(whole);
    if (at < 0) return false;
    int pos = at + whole.GetLength();
    // Only the first "NAME:" entry counts, and close bounds the dash search to that entry, so in
    // TEMP:2 RH:3-4 the dash of RH is not read for TEMP.
    int close = patterns.Find(kMark, pos);
    if (close < 0) close = patterns.GetLength();
    const int i = ReadIndex(patterns, pos);
    int k = i;
    const int dash = patterns.Find(L'-', pos);
    if (dash >= 0 && dash < close) {
        pos = dash + 1;
        k = ReadIndex(patterns, pos);
    }
    // TEMP:2-3 of a 5-value tag gives 1..2; TEMP:0, TEMP:7 or no digits at all give first above
    // last and no match.
    first = std::max(i - 1, 0);
    last = std::min(k - 1, n - 1);
    return first <= last;
}
