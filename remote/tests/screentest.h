// Test support for the screen: screens of every kind (blank, random, front-panel pages as the
// main window renders them, the codes' worst case), a display source the test changes while the
// watcher reads it, and the test suite's own decoder (testsupport/screendecode.py), written apart
// from the station's coders, to check what they make.
#pragma once
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/kernel/dialog.h"
#include "remote/screen/screenwatch.h"
#include "testsupport/buildtree.h"

namespace screentest {

using Image = std::vector<BYTE>;

inline Image Blank() { return Image(kScreenBytes, 0); }

inline Image Random(unsigned seed) {
    std::mt19937 gen(seed);
    Image out(kScreenBytes);
    for (BYTE& b : out) b = static_cast<BYTE>(gen());
    return out;
}

// A front-panel page as the main window draws it: two lines of text, the cursor's cells inverted.
inline Image Page(const wchar_t* line1, const wchar_t* line2, int selStart = 0, int selEnd = 0) {
    CDialog d;
    d.Line(0).SetWindowText(line1);
    d.Line(1).SetWindowText(line2);
    d.Line(1).SetSel(selStart, selEnd);
    Image out(kScreenBytes);
    d.Render(out.data(), out.size());
    return out;
}

// Pairs of equal bytes whose codes are 16 bits long in the full-screen table: the longest E3.
inline Image WorstCase() {
    Image out(kScreenBytes);
    for (int i = 0; i < kScreenBytes; ++i) out[static_cast<size_t>(i)] = (i / 2) % 2 ? 0x63 : 0x5D;
    return out;
}

inline Image Xor(const Image& a, const Image& b) {
    Image out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<BYTE>(a[i] ^ b[i]);
    return out;
}

// The independent decoder: kind "e1", "e2", "screen2" or "delta2"; with a previous screen the
// decoded delta is applied to it. Empty, with the decoder's words in error, when it failed.
inline Image Decode(const std::string& kind, const Image& coded, std::string& error, const Image* previous = nullptr) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("screendecode-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(reinterpret_cast<uintptr_t>(&coded)));
    fs::create_directories(dir);
    const fs::path in = dir / "in", out = dir / "out", prev = dir / "prev", log = dir / "log";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(coded.data()),
                                              static_cast<std::streamsize>(coded.size()));
    std::string command = "python3 '" + (testsupport::SourceDir() / "testsupport" / "screendecode.py").string() +
                          "' " + kind + " '" + in.string() + "' '" + out.string() + "'";
    if (previous) {
        std::ofstream(prev, std::ios::binary).write(reinterpret_cast<const char*>(previous->data()),
                                                    static_cast<std::streamsize>(previous->size()));
        command += " '" + prev.string() + "'";
    }
    command += " > '" + log.string() + "' 2>&1";
    Image result;
    if (std::system(command.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        result.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    } else {
        std::ifstream f(log);
        error.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    fs::remove_all(dir);
    return result;
}

// The display as the test sets it, read by the watcher under a lock; the reads counted.
class TDisplay {
public:
    explicit TDisplay(Image image = Blank()) : m_image(std::move(image)) {
        SetScreenSource([this](BYTE* into) {
            std::lock_guard<std::mutex> hold(m_lock);
            std::copy(m_image.begin(), m_image.end(), into);
            ++Reads;
        });
    }
    ~TDisplay() { SetScreenSource(nullptr); }
    TDisplay(const TDisplay&) = delete;
    TDisplay& operator=(const TDisplay&) = delete;
    void Set(const Image& image) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_image = image;
    }
    Image Get() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_image;
    }
    std::atomic<int> Reads{0};

private:
    std::mutex m_lock;
    Image m_image;
};

// The watcher's publications, counted.
class TPublications {
public:
    TPublications() {
        SetScreenPublishHook([this] { ++Count; });
    }
    ~TPublications() { SetScreenPublishHook(nullptr); }
    std::atomic<int> Count{0};
};

}  // namespace screentest
