// A plain model of the BXP field walk, for the random-input test and the fuzz target: reads of
// TBXPData are checked against it, so a read past the data shows as a wrong value, not only
// under a sanitizer. Inputs go into buffers whose spare room holds a marker byte.
#pragma once
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/values/data.h"

namespace bxpmodel {

using Bytes = std::vector<unsigned char>;
constexpr unsigned char kSlack = 0xA5;

// The bytes in a buffer of their own, the room behind them filled with the marker.
inline TData Buffer(const Bytes& b) {
    TData d(static_cast<int>(b.size()));
    std::memset(d(), kSlack, static_cast<size_t>(d.GetSize()));
    if (!b.empty()) std::memcpy(d(), b.data(), b.size());
    return d;
}

// The field walk as the protocol states it, over a plain byte vector.
struct Model {
    const Bytes& b;
    int pos = 0, end = 0;
    bool Next(int& op, int& len) {
        pos = end;
        const int size = static_cast<int>(b.size());
        if (size - pos < 3) {
            op = 16;
            len = 0;
            end = pos;
            return false;
        }
        op = b[size_t(pos)];
        len = b[size_t(pos) + 1] | (b[size_t(pos) + 2] << 8);
        pos += 3;
        end = std::min(size, pos + len);
        return true;
    }
    bool Take(int n, Bytes& out) {
        if (n < 0 || pos + n > end) return false;
        out.assign(b.begin() + pos, b.begin() + pos + n);
        pos += n;
        return true;
    }
};

}  // namespace bxpmodel
