/*
 * Runs the modal dialog. DoModal makes a message window and keeps an InputPump alive for the whole
 * loop. After each dispatched message it draws the two display lines with a built-in 5x7 font, and
 * copies the bytes to the board's display buffer only when they differ from the last copy.
 * keybd_event and mouse_event send input as fixed-size datagrams to a Unix socket under the
 * station state directory. The pump's thread turns key records into posted key messages, and bytes
 * from a signal pipe into WM_CLOSE. The signal handler reaches the pipe only through
 * g_signalWrite, which is set before the handlers are installed and cleared after they are
 * restored.
 */
#include "platform/kernel/dialog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/board/board.h"
#include "platform/files/debug.h"
#include "platform/files/root.h"
#include "platform/kernel/appwindow.h"
#include "platform/kernel/handles.h"

namespace {

// A fixed 5x7 font in 8x16 cells, characters 32 to 126: five columns each, bit 0 the top row;
// each row is drawn twice in height, the columns one pixel in from the cell's left edge.
const uint8_t kFont[95][5] = {
    {0x00, 0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x5F, 0x00, 0x00}, {0x00, 0x07, 0x00, 0x07, 0x00},
    {0x14, 0x7F, 0x14, 0x7F, 0x14}, {0x24, 0x2A, 0x7F, 0x2A, 0x12}, {0x23, 0x13, 0x08, 0x64, 0x62},
    {0x36, 0x49, 0x56, 0x20, 0x50}, {0x00, 0x08, 0x07, 0x03, 0x00}, {0x00, 0x1C, 0x22, 0x41, 0x00},
    {0x00, 0x41, 0x22, 0x1C, 0x00}, {0x2A, 0x1C, 0x7F, 0x1C, 0x2A}, {0x08, 0x08, 0x3E, 0x08, 0x08},
    {0x00, 0x80, 0x70, 0x30, 0x00}, {0x08, 0x08, 0x08, 0x08, 0x08}, {0x00, 0x00, 0x60, 0x60, 0x00},
    {0x20, 0x10, 0x08, 0x04, 0x02}, {0x3E, 0x51, 0x49, 0x45, 0x3E}, {0x00, 0x42, 0x7F, 0x40, 0x00},
    {0x72, 0x49, 0x49, 0x49, 0x46}, {0x21, 0x41, 0x49, 0x4D, 0x33}, {0x18, 0x14, 0x12, 0x7F, 0x10},
    {0x27, 0x45, 0x45, 0x45, 0x39}, {0x3C, 0x4A, 0x49, 0x49, 0x31}, {0x41, 0x21, 0x11, 0x09, 0x07},
    {0x36, 0x49, 0x49, 0x49, 0x36}, {0x46, 0x49, 0x49, 0x29, 0x1E}, {0x00, 0x00, 0x14, 0x00, 0x00},
    {0x00, 0x40, 0x34, 0x00, 0x00}, {0x00, 0x08, 0x14, 0x22, 0x41}, {0x14, 0x14, 0x14, 0x14, 0x14},
    {0x00, 0x41, 0x22, 0x14, 0x08}, {0x02, 0x01, 0x59, 0x09, 0x06}, {0x3E, 0x41, 0x5D, 0x59, 0x4E},
    {0x7C, 0x12, 0x11, 0x12, 0x7C}, {0x7F, 0x49, 0x49, 0x49, 0x36}, {0x3E, 0x41, 0x41, 0x41, 0x22},
    {0x7F, 0x41, 0x41, 0x41, 0x3E}, {0x7F, 0x49, 0x49, 0x49, 0x41}, {0x7F, 0x09, 0x09, 0x09, 0x01},
    {0x3E, 0x41, 0x41, 0x51, 0x73}, {0x7F, 0x08, 0x08, 0x08, 0x7F}, {0x00, 0x41, 0x7F, 0x41, 0x00},
    {0x20, 0x40, 0x41, 0x3F, 0x01}, {0x7F, 0x08, 0x14, 0x22, 0x41}, {0x7F, 0x40, 0x40, 0x40, 0x40},
    {0x7F, 0x02, 0x1C, 0x02, 0x7F}, {0x7F, 0x04, 0x08, 0x10, 0x7F}, {0x3E, 0x41, 0x41, 0x41, 0x3E},
    {0x7F, 0x09, 0x09, 0x09, 0x06}, {0x3E, 0x41, 0x51, 0x21, 0x5E}, {0x7F, 0x09, 0x19, 0x29, 0x46},
    {0x26, 0x49, 0x49, 0x49, 0x32}, {0x03, 0x01, 0x7F, 0x01, 0x03}, {0x3F, 0x40, 0x40, 0x40, 0x3F},
    {0x1F, 0x20, 0x40, 0x20, 0x1F}, {0x3F, 0x40, 0x38, 0x40, 0x3F}, {0x63, 0x14, 0x08, 0x14, 0x63},
    {0x03, 0x04, 0x78, 0x04, 0x03}, {0x61, 0x59, 0x49, 0x4D, 0x43}, {0x00, 0x7F, 0x41, 0x41, 0x41},
    {0x02, 0x04, 0x08, 0x10, 0x20}, {0x00, 0x41, 0x41, 0x41, 0x7F}, {0x04, 0x02, 0x01, 0x02, 0x04},
    {0x40, 0x40, 0x40, 0x40, 0x40}, {0x00, 0x03, 0x07, 0x08, 0x00}, {0x20, 0x54, 0x54, 0x78, 0x40},
    {0x7F, 0x28, 0x44, 0x44, 0x38}, {0x38, 0x44, 0x44, 0x44, 0x28}, {0x38, 0x44, 0x44, 0x28, 0x7F},
    {0x38, 0x54, 0x54, 0x54, 0x18}, {0x00, 0x08, 0x7E, 0x09, 0x02}, {0x18, 0xA4, 0xA4, 0x9C, 0x78},
    {0x7F, 0x08, 0x04, 0x04, 0x78}, {0x00, 0x44, 0x7D, 0x40, 0x00}, {0x20, 0x40, 0x40, 0x3D, 0x00},
    {0x7F, 0x10, 0x28, 0x44, 0x00}, {0x00, 0x41, 0x7F, 0x40, 0x00}, {0x7C, 0x04, 0x78, 0x04, 0x78},
    {0x7C, 0x08, 0x04, 0x04, 0x78}, {0x38, 0x44, 0x44, 0x44, 0x38}, {0xFC, 0x18, 0x24, 0x24, 0x18},
    {0x18, 0x24, 0x24, 0x18, 0xFC}, {0x7C, 0x08, 0x04, 0x04, 0x08}, {0x48, 0x54, 0x54, 0x54, 0x24},
    {0x04, 0x04, 0x3F, 0x44, 0x24}, {0x3C, 0x40, 0x40, 0x20, 0x7C}, {0x1C, 0x20, 0x40, 0x20, 0x1C},
    {0x3C, 0x40, 0x30, 0x40, 0x3C}, {0x44, 0x28, 0x10, 0x28, 0x44}, {0x4C, 0x90, 0x90, 0x90, 0x7C},
    {0x44, 0x64, 0x54, 0x4C, 0x44}, {0x00, 0x08, 0x36, 0x41, 0x00}, {0x00, 0x00, 0x77, 0x00, 0x00},
    {0x00, 0x41, 0x36, 0x08, 0x00}, {0x02, 0x01, 0x02, 0x04, 0x02},
};

// One bit per pixel, so a 640-pixel row takes 80 bytes. Render also uses 80 as the number of
// character cells per line, one byte per cell.
constexpr int kWidth = 640;
constexpr int kRowBytes = kWidth / 8;

// The glyph's bytes, one per pixel row of the 8x16 cell.
void Glyph(wchar_t c, uint8_t rows[16]) {
    // Out-of-range characters stay as 16 blank rows, so they draw as a space.
    std::memset(rows, 0, 16);
    if (c < 32 || c > 126) return;
    const uint8_t* columns = kFont[c - 32];
    for (int x = 0; x < 5; ++x)
        for (int r = 0; r < 8; ++r)
            if (columns[x] & (1u << r)) {
                // Column x lands on bit 7-(x+1). Column 0 gives 0x40 and column 4 gives 0x04, so
                // the glyph fills pixels 1 to 5 of the cell and leaves pixels 0, 6 and 7 blank.
                const uint8_t bit = static_cast<uint8_t>(0x80u >> (x + 1));
                // Font row r becomes cell rows 2r and 2r+1. Bit 7 of a column byte, which some
                // lowercase letters use, therefore lands on cell rows 14 and 15.
                rows[r * 2] |= bit;
                rows[r * 2 + 1] |= bit;
            }
}

// ---- input records ----

struct InputRecord {
    // The receiver treats any kind other than 0 as mouse input.
    uint32_t kind;  // 0 key, 1 mouse
    uint32_t vk;
    uint32_t scan;
    uint32_t flags;
    uint64_t extra;
    int32_t dx;
    int32_t dy;
    uint32_t data;
    // The layout is 4+4+4+4+8+4+4+4+4 = 40 bytes. The receiver accepts only datagrams of exactly
    // this size.
    uint32_t reserved;
};

std::string InputPath() { return StationStateDir() + "/input"; }

bool InputAddress(sockaddr_un& address) {
    const std::string path = InputPath();
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The path and its terminating zero must fit in sun_path. The memset has already supplied the
    // zero.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

// Fire and forget. If no dialog has bound the socket, sendto fails and the record is lost.
// MSG_DONTWAIT keeps the sender from blocking when the receiver's queue is full.
void SendRecord(const InputRecord& record) {
    sockaddr_un address;
    if (!InputAddress(address)) return;
    platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    (void)::sendto(fd.get(), &record, sizeof record, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// SIGTERM and SIGINT while a dialog runs: a byte into this pipe, which the input thread turns
// into WM_CLOSE.
std::atomic<int> g_signalWrite{-1};

void OnSignal(int) {
    // Runs in signal context, so it does only an atomic load and one write.
    const int fd = g_signalWrite.load();
    if (fd >= 0) {
        const char c = 1;
        // The pipe is non-blocking, so a full pipe drops the byte instead of hanging inside the
        // handler.
        const ssize_t n = ::write(fd, &c, 1);
        (void)n;
    }
}

// The input socket, the signal pipe and the thread that turns both into messages.
class InputPump {
public:
    explicit InputPump(HWND window) : m_window(window) {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) == 0) {
            m_signalRead.reset(pipeFds[0]);
            m_signalWrite.reset(pipeFds[1]);
            // The global is published before the handlers are installed, so a signal that arrives
            // right after sigaction already has a pipe to write to.
            g_signalWrite = pipeFds[1];
            struct sigaction sa {};
            sa.sa_handler = &OnSignal;
            sigemptyset(&sa.sa_mask);
            ::sigaction(SIGTERM, &sa, &m_oldTerm);
            ::sigaction(SIGINT, &sa, &m_oldInt);
        }
        m_stop.reset(::eventfd(0, EFD_CLOEXEC));
        sockaddr_un address;
        if (InputAddress(address)) {
            m_socket.reset(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
            ::unlink(address.sun_path);
            // If bind fails, the socket is dropped and the poll slot holds -1, which poll ignores.
            // The destructor then also leaves the path alone.
            if (m_socket && ::bind(m_socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
                m_socket.reset();
        }
        // The thread starts last, after every descriptor it polls has been set up.
        m_thread = std::thread([this] { Run(); });
    }

    ~InputPump() {
        const uint64_t one = 1;
        // Wakes the thread's poll through the eventfd so that join can return.
        const ssize_t n = ::write(m_stop.get(), &one, sizeof one);
        (void)n;
        m_thread.join();
        // Handlers are restored only if the constructor installed them. The global is cleared
        // before the member descriptors close when the destructor ends.
        if (m_signalWrite) {
            ::sigaction(SIGTERM, &m_oldTerm, nullptr);
            ::sigaction(SIGINT, &m_oldInt, nullptr);
            g_signalWrite = -1;
        }
        if (m_socket) ::unlink(InputPath().c_str());
    }

    InputPump(const InputPump&) = delete;
    InputPump& operator=(const InputPump&) = delete;

private:
    void Run() {
        for (;;) {
            pollfd fds[3] = {{m_stop.get(), POLLIN, 0}, {m_signalRead.get(), POLLIN, 0}, {m_socket.get(), POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Any event on the stop descriptor ends the thread, including errors, before pending
            // signals or input are handled.
            if (fds[0].revents) return;
            if (fds[1].revents & POLLIN) {
                char buffer[16];
                const ssize_t n = ::read(m_signalRead.get(), buffer, sizeof buffer);
                // Each byte read is one signal, so two quick signals post two WM_CLOSE messages.
                for (ssize_t i = 0; i < n; ++i) PostMessage(m_window, WM_CLOSE, 0, 0);
            }
            if (fds[2].revents & POLLIN) {
                InputRecord record{};
                const ssize_t n = ::recv(m_socket.get(), &record, sizeof record, MSG_DONTWAIT);
                // A short or oversized datagram is dropped and the loop polls again.
                if (n != static_cast<ssize_t>(sizeof record)) continue;  // not one of ours
                if (record.kind == 0) {
                    const UINT message = (record.flags & KEYEVENTF_KEYUP) ? WM_KEYUP : WM_KEYDOWN;
                    // The scan code goes in bits 16-23 and the repeat count of 1 in the low bits.
                    // For example, scan 0x1C gives 0x001C0001.
                    const LPARAM lParam = static_cast<LPARAM>(((record.scan & 0xFF) << 16) | 1);
                    PostMessage(m_window, message, record.vk & 0xFF, lParam);
                } else {
                    OutputDebugStringA("Mouse input to the main window dropped\r\n");
                }
            }
        }
    }

    HWND m_window;
    platform::UniqueFd m_signalRead, m_signalWrite, m_stop, m_socket;
    struct sigaction m_oldTerm {}, m_oldInt {};
    std::thread m_thread;
};

}  // namespace

UINT MapVirtualKey(UINT code, UINT mapType) {
    // Only MAPVK_VK_TO_CHAR is answered. Digits, capital letters and space map to themselves.
    if (mapType != MAPVK_VK_TO_CHAR) return 0;
    if ((code >= '0' && code <= '9') || (code >= 'A' && code <= 'Z') || code == ' ') return code;
    switch (code) {
        case VK_BACK: return 8;
        case 0x09: return 9;
        case VK_RETURN: return 13;
        case VK_ESCAPE: return 27;
        case 0x6A: return '*';
        case 0x6B: return '+';
        case 0x6D: return '-';
        case 0x6E: return '.';
        case 0x6F: return '/';
        case 0xBA: return ';';
        case 0xBB: return '=';
        case 0xBC: return ',';
        case 0xBD: return '-';
        case 0xBE: return '.';
        case 0xBF: return '/';
        case 0xC0: return '`';
        case 0xDB: return '[';
        case 0xDC: return '\\';
        case 0xDD: return ']';
        case 0xDE: return '\'';
        default: break;
    }
    // Keypad codes 0x60 to 0x69 give digits. For example, 0x63 gives '3'.
    if (code >= 0x60 && code <= 0x69) return '0' + (code - 0x60);  // the keypad's digits
    return 0;
}

void keybd_event(BYTE vk, BYTE scan, DWORD flags, DWORD_PTR extra) {
    InputRecord r{};
    r.kind = 0;
    r.vk = vk;
    r.scan = scan;
    r.flags = flags;
    r.extra = extra;
    SendRecord(r);
}

void mouse_event(DWORD flags, DWORD dx, DWORD dy, DWORD data, DWORD_PTR extra) {
    InputRecord r{};
    r.kind = 1;
    r.flags = flags;
    r.dx = static_cast<int32_t>(dx);
    r.dy = static_cast<int32_t>(dy);
    r.data = data;
    r.extra = extra;
    SendRecord(r);
}

void CDisplayLine::SetSel(int start, int end) {
    // Both SetSel(-1, 0) and an empty range such as SetSel(3, 3) clear the selection to 0..0. No
    // upper bound is checked; Render inverts only the cells that exist.
    if (start < 0 || end <= start) {
        m_selStart = m_selEnd = 0;
        return;
    }
    m_selStart = start;
    m_selEnd = end;
}

CDialog::~CDialog() = default;

// Only records the result. DoModal's loop checks m_bEnded after the current message has been
// handled.
void CDialog::EndDialog(INT_PTR result) {
    m_nResult = result;
    m_bEnded = true;
}

LRESULT CDialog::WindowProc(UINT message, WPARAM, LPARAM) {
    if (message == WM_CLOSE) EndDialog(IDCANCEL);
    return 0;
}

LRESULT CDialog::Procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Static trampoline. The window parameter is the dialog pointer passed to CreateMessageWindow.
    // A window without one answers 0.
    CDialog* self = static_cast<CDialog*>(GetWindowParam(window));
    return self ? self->WindowProc(message, wParam, lParam) : 0;
}

void CDialog::Render(BYTE* buffer, size_t size) const {
    std::memset(buffer, 0, size);
    if (!m_bDisplayOn) return;
    for (int line = 0; line < LINE_COUNT; ++line) {
        const std::wstring& text = m_lines[line].GetWindowText();
        int selStart = 0, selEnd = 0;
        m_lines[line].GetSel(selStart, selEnd);
        for (int column = 0; column < kRowBytes; ++column) {
            // Cells past the end of the text are drawn as spaces, so a shorter text fully
            // overwrites a longer one.
            const wchar_t c = column < static_cast<int>(text.size()) ? text[static_cast<size_t>(column)] : L' ';
            uint8_t rows[16];
            Glyph(c, rows);
            const bool inverted = column >= selStart && column < selEnd;
            for (int r = 0; r < 16; ++r) {
                const size_t at = static_cast<size_t>((line * 16 + r) * kRowBytes + column);
                if (at < size) buffer[at] = inverted ? static_cast<BYTE>(~rows[r]) : rows[r];
            }
        }
    }
}

void CDialog::RenderIfChanged() {
    // A full frame is rendered into a fresh buffer and compared with the last frame, so unchanged
    // state costs no write to the shared buffer.
    std::string bytes(board::kDisplayBufferSize, '\0');
    Render(reinterpret_cast<BYTE*>(bytes.data()), bytes.size());
    if (bytes == m_lastRender) return;
    m_lastRender = bytes;
    // The last render is recorded even when no shared buffer is available.
    if (BYTE* shared = board::DisplayBuffer()) std::memcpy(shared, bytes.data(), bytes.size());
}

INT_PTR CDialog::DoModal() {
    // Resetting here lets the same dialog run DoModal again. A loop that ends without EndDialog
    // answers IDCANCEL.
    m_bEnded = false;
    m_nResult = IDCANCEL;
    m_hWnd = CreateMessageWindow(&CDialog::Procedure, this);
    if (!m_hWnd) return -1;
    {
        // The window is announced only once SIGTERM becomes a close: a signal sent as soon as the
        // window is seen must not end the program unclosed.
        InputPump input(m_hWnd);
        SetApplicationMainWindow(m_hWnd);
        OnInitDialog();
        RenderIfChanged();
        MSG msg;
        while (!m_bEnded) {
            const BOOL got = GetMessage(&msg, m_hWnd, 0, 0);
            // When GetMessage answers 0 or -1, the loop stops with whatever result was last set.
            if (got == 0 || got == -1) break;
            if (!PreTranslateMessage(&msg)) DispatchMessage(&msg);
            RenderIfChanged();
        }
    }
    // This runs after the pump's scope has closed, so its thread has stopped and can post nothing
    // more to the window that is about to be destroyed.
    SetApplicationMainWindow(nullptr);
    DestroyWindow(m_hWnd);
    m_hWnd = nullptr;
    return m_nResult;
}
