// The test library of native routines that Basic programs declare with DECLARE ... LIB: the
// tests copy it into the test root's "\Windows".
#include <cstdint>

extern "C" {

__attribute__((visibility("default"))) int add(int a, int b) {
    return static_cast<int>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

__attribute__((visibility("default"))) double scale(double x, int factor) { return x * factor; }

__attribute__((visibility("default"))) const char16_t* greet(const char16_t* name) {
    static thread_local char16_t text[64];
    const char16_t hello[] = u"Hello ";
    int n = 0;
    for (; hello[n]; ++n) text[n] = hello[n];
    for (int i = 0; name && name[i] && n < 63; ++i) text[n++] = name[i];
    text[n] = 0;
    return text;
}
}

// Further routines of the interpreter's tests.
#include <atomic>

namespace {
std::atomic<int> g_held{0};
std::atomic<int> g_holding{0};  // the calls inside hold
}

extern "C" {

// An integer and a double as two arguments, one after the other.
__attribute__((visibility("default"))) double mix(int whole, double part) { return whole * 1000.0 + part; }

// The Integer behind a reference: its 32 bits at offset 8 of the value, raised by one.
__attribute__((visibility("default"))) int bump(void* value) {
    int* n = reinterpret_cast<int*>(static_cast<char*>(value) + 8);
    return ++*n;
}

// Blocks until release_hold is called (a routine that does not come back by itself).
__attribute__((visibility("default"))) int hold() {
    ++g_holding;
    g_held.wait(0);
    --g_holding;
    return 7;
}

// How many calls are inside hold now: a test stops them only once they are there.
__attribute__((visibility("default"))) int holding() { return g_holding.load(); }

// Whether release_hold was called: a loop that runs until the test ends it.
__attribute__((visibility("default"))) int released() { return g_held.load(); }

__attribute__((visibility("default"))) void release_hold() {
    g_held = 1;
    g_held.notify_all();
}
}

// What a library sees of the value behind a reference: "kind:payload", the kind byte at offset
// 0 and the payload at offset 8 read by that kind (an int32_t, a double, an int64_t of
// milliseconds), or for the kinds whose payload is the interpreter's pointer whether it is set.
#include <cstdio>
#include <cstring>

extern "C" __attribute__((visibility("default"))) const char16_t* describe(const void* value) {
    static thread_local char16_t text[64];
    char narrow[64] = "none";
    if (value) {
        const unsigned char* bytes = static_cast<const unsigned char*>(value);
        const int kind = bytes[0];
        int32_t i = 0;
        double d = 0;
        int64_t ticks = 0;
        const void* p = nullptr;
        switch (kind) {
        case 0:
            std::memcpy(&i, bytes + 8, sizeof i);
            std::snprintf(narrow, sizeof narrow, "0:%d", i);
            break;
        case 1:
            std::memcpy(&d, bytes + 8, sizeof d);
            std::snprintf(narrow, sizeof narrow, "1:%g", d);
            break;
        case 6:
        case 7:
            std::memcpy(&ticks, bytes + 8, sizeof ticks);
            std::snprintf(narrow, sizeof narrow, "%d:%lld", kind, static_cast<long long>(ticks));
            break;
        default:
            std::memcpy(&p, bytes + 8, sizeof p);
            std::snprintf(narrow, sizeof narrow, "%d:%s", kind, p ? "set" : "null");
            break;
        }
    }
    int n = 0;
    for (; narrow[n] && n < 63; ++n) text[n] = static_cast<char16_t>(narrow[n]);
    text[n] = 0;
    return text;
}
