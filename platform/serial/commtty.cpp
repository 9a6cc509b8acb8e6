// The tty backend: a host serial device or pseudo-terminal through termios2, so that any baud
// rate (56000) and mark and space parity can be set.
// <termios.h> is not included here: its struct termios differs from the kernel's.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/files/internal/atomicfile.h"
#include "platform/kernel/handles.h"
#include "platform/serial/internal/commport.h"
#include "platform/files/debug.h"
#include "platform/text/errors.h"
#include "platform/files/root.h"
#include "platform/kernel/internal/lifetime.h"

namespace comm {

namespace {

constexpr Nanos kLinePoll = 10 * sim::kMs;   // modem lines and error counters of a real device
constexpr Nanos kHupRetry = 100 * sim::kMs;  // a device whose other side has gone away
constexpr Nanos kDrainPoll = 1 * sim::kMs;   // output draining on a real device

bool IsPseudoTerminal(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    unsigned maj = major(st.st_rdev);
    // Unix 98 slaves (136-143), the multiplexer (5, 2) whose descriptors are masters, and
    // the legacy BSD pairs (2, 3).
    return (maj >= 136 && maj <= 143) || (maj == 5 && minor(st.st_rdev) == 2) || maj == 2 || maj == 3;
}

// The settings last in force per port, for the next opening (the driver keeps them).
std::mutex g_dcbMu;
std::map<std::wstring, DCB>& LastDcb() { return platform::Lasting<std::map<std::wstring, DCB>>(); }

std::wstring Key(const CString& name) {
    std::wstring k(name.GetString());
    for (auto& c : k) c = FoldUpper(c);
    return k;
}

class TtyBackend final : public Backend {
public:
    TtyBackend(CString name, platform::UniqueFd fd, bool pty, unsigned assume, CommPort* port, std::string farLink,
               platform::UniqueFd slaveFd)
        : m_name(std::move(name)), m_fd(std::move(fd)), m_pty(pty), m_assume(assume), m_port(port),
          m_farLink(std::move(farLink)), m_slaveFd(std::move(slaveFd)) {
        int lines = 0;
        m_linesReal = !m_pty && ioctl(m_fd.get(), TIOCMGET, &lines) == 0;
        m_lines = m_linesReal ? Decode(lines) : m_assume;
        struct serial_icounter_struct ic{};
        m_haveCount = !m_pty && ioctl(m_fd.get(), TIOCGICOUNT, &ic) == 0;
        if (m_haveCount) m_count = ic;
    }

    ~TtyBackend() override {
        m_slaveFd.reset();
        m_fd.reset();
        if (!m_farLink.empty()) unlink(m_farLink.c_str());
    }

    std::recursive_mutex& Lock() override { return m_mu; }

    void Advance(Nanos now) override {
        if (m_closed) return;
        m_now = now;
        if (!m_hup || now >= m_retryAt) ReadInput(now);
        if (m_linesReal) {
            int raw = 0;
            if (ioctl(m_fd.get(), TIOCMGET, &raw) == 0) {
                unsigned in = Decode(raw);
                unsigned ch = in ^ m_lines;
                m_lines = in;
                DWORD ev = 0;
                if (ch & sim::kCts) ev |= EV_CTS;
                if (ch & sim::kDsr) ev |= EV_DSR;
                if (ch & sim::kDcd) ev |= EV_RLSD;
                if (ch & sim::kRi) ev |= EV_RING;
                if (ev) m_port->Events(ev);
            }
        }
        if (m_haveCount) {
            struct serial_icounter_struct ic{};
            if (ioctl(m_fd.get(), TIOCGICOUNT, &ic) == 0) {
                DWORD ce = 0;
                if (ic.frame != m_count.frame) ce |= CE_FRAME;
                if (ic.parity != m_count.parity && m_port->Dcb().fParity) ce |= CE_RXPARITY;
                if (ic.overrun != m_count.overrun) ce |= CE_OVERRUN;
                if (ic.buf_overrun != m_count.buf_overrun) ce |= CE_RXOVER;
                if (ic.brk != m_count.brk) m_port->BreakArrived(now);
                m_port->Errors(ce);
                m_count = ic;
            }
        }
        if (m_txBusy && OutQueue() == 0) {
            m_txBusy = false;
            m_port->Events(EV_TXEMPTY);
        }
    }

    Nanos NextEvent() override {
        Nanos t = sim::kNever;
        if (m_closed) return t;
        if (m_linesReal || m_haveCount) t = std::min(t, m_now + kLinePoll);
        if (m_hup) t = std::min(t, m_retryAt);
        if (!m_pty && m_txBusy) t = std::min(t, m_now + kDrainPoll);
        if (m_port->RxRoom() == 0) t = std::min(t, m_now + kHupRetry);
        return t;
    }

    int PollFd() override { return (m_closed || m_hup || m_port->RxRoom() == 0) ? -1 : m_fd.get(); }

    size_t Transmit(const BYTE* data, size_t n) override {
        if (m_closed) return 0;
        ssize_t w = write(m_fd.get(), data, n);
        if (w > 0) {
            m_txBusy = true;
            return static_cast<size_t>(w);
        }
        if (w < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
        // The other side of a pseudo-terminal has gone: the bytes are lost as on a line
        // without a listener.
        return n;
    }

    size_t OutQueue() override {
        if (m_pty || m_closed) return 0;
        int q = 0;
        if (ioctl(m_fd.get(), TIOCOUTQ, &q) != 0) return 0;
        return q > 0 ? static_cast<size_t>(q) : 0;
    }

    void DropOutput() override {
        // A pseudo-terminal has no transmit queue of ours (its output queue always reads as
        // empty): what was written is the far side's already. Flushing there would throw away
        // what that side has not read yet, bytes a UART would have sent long ago.
        if (!m_closed && !m_pty) ioctl(m_fd.get(), TCFLSH, TCOFLUSH);
    }

    bool Apply(const DCB& d, DWORD& error) override {
        struct termios2 t{};
        if (ioctl(m_fd.get(), TCGETS2, &t) != 0) {
            error = ErrnoToError(errno);
            return false;
        }
        t.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK |
                       IGNPAR);
        if (d.fParity) t.c_iflag |= INPCK;
        if (d.fOutX) t.c_iflag |= IXON;
        if (d.fInX) t.c_iflag |= IXOFF;
        t.c_oflag &= ~OPOST;
        t.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
        t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | CBAUD | CIBAUD);
        t.c_cflag |= CREAD | CLOCAL | BOTHER;
        switch (d.ByteSize) {
            case 5: t.c_cflag |= CS5; break;
            case 6: t.c_cflag |= CS6; break;
            case 7: t.c_cflag |= CS7; break;
            default: t.c_cflag |= CS8; break;
        }
        switch (d.Parity) {
            case ODDPARITY: t.c_cflag |= PARENB | PARODD; break;
            case EVENPARITY: t.c_cflag |= PARENB; break;
            case MARKPARITY: t.c_cflag |= PARENB | CMSPAR | PARODD; break;
            case SPACEPARITY: t.c_cflag |= PARENB | CMSPAR; break;
            default: break;
        }
        // Linux has no 1.5 stop bits: two are sent.
        if (d.StopBits != ONESTOPBIT) t.c_cflag |= CSTOPB;
        if (d.fOutxCtsFlow || d.fRtsControl == RTS_CONTROL_HANDSHAKE) t.c_cflag |= CRTSCTS;
        if (d.fOutxDsrFlow && !m_dsrNoted) {
            m_dsrNoted = true;
            OutputDebugStringA((WideToAnsi(m_name.GetString()) +
                                ": DSR output flow control is not available on a tty; ignored\r\n")
                                   .c_str());
        }
        t.c_ispeed = t.c_ospeed = d.BaudRate;
        // One byte at least: with none, a non-blocking read of an empty queue answers EAGAIN, and
        // end of file (0) is left to a hang-up. With VMIN 0 an empty queue reads as 0 too and
        // looked like a hang-up, which stopped polling for kHupRetry after every burst.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (ioctl(m_fd.get(), TCSETS2, &t) != 0) {
            error = errno == EINVAL ? ERROR_INVALID_PARAMETER : ErrnoToError(errno);
            return false;
        }
        std::lock_guard<std::mutex> g(g_dcbMu);
        LastDcb()[Key(m_name)] = d;
        return true;
    }

    bool SetOutputs(unsigned lines, DWORD&) override {
        if (!m_linesReal) return true;  // a pseudo-terminal has no lines to drive
        int set = 0, clr = 0;
        ((lines & sim::kDtr) ? set : clr) |= TIOCM_DTR;
        ((lines & sim::kRts) ? set : clr) |= TIOCM_RTS;
        if (set) ioctl(m_fd.get(), TIOCMBIS, &set);
        if (clr) ioctl(m_fd.get(), TIOCMBIC, &clr);
        return true;
    }

    bool SetBreak(bool on, DWORD& error) override {
        if (ioctl(m_fd.get(), on ? TIOCSBRK : TIOCCBRK) != 0 && m_linesReal) {
            error = ErrnoToError(errno);
            return false;
        }
        return true;
    }

    unsigned Inputs() override { return m_lines; }

    void SetUartMode(int mode) override {
        m_mode = mode;
        if (m_pty) return;
        struct serial_rs485 rs{};
        if (mode == 4) {
            rs.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
            if (ioctl(m_fd.get(), TIOCSRS485, &rs) == 0) m_rs485 = true;
        } else if (m_rs485) {
            ioctl(m_fd.get(), TIOCSRS485, &rs);
            m_rs485 = false;
        }
    }

    int GetUartMode() override { return m_mode; }

    void Close() override {
        // The descriptor stays open until no call can poll it any more (the destructor).
        m_closed = true;
    }

private:
    static unsigned Decode(int raw) {
        unsigned in = 0;
        if (raw & TIOCM_CTS) in |= sim::kCts;
        if (raw & TIOCM_DSR) in |= sim::kDsr;
        if (raw & TIOCM_CD) in |= sim::kDcd;
        if (raw & TIOCM_RI) in |= sim::kRi;
        return in;
    }

    void ReadInput(Nanos now) {
        BYTE buf[512];
        for (;;) {
            size_t room = m_port->RxRoom();
            if (room == 0) return;
            ssize_t r = read(m_fd.get(), buf, std::min(room, sizeof buf));
            if (r > 0) {
                m_hup = false;
                for (ssize_t i = 0; i < r; ++i) m_port->Deliver(buf[i], 0, now);
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) {
                m_hup = false;
                return;
            }
            // End of file or EIO: the other side of a pseudo-terminal is closed. Look again
            // from time to time instead of polling a descriptor that is always ready.
            m_hup = true;
            m_retryAt = now + kHupRetry;
            return;
        }
    }

    std::recursive_mutex m_mu;
    CString m_name;
    platform::UniqueFd m_fd;
    bool m_pty;
    unsigned m_assume;
    CommPort* m_port;
    std::string m_farLink;
    platform::UniqueFd m_slaveFd;
    bool m_linesReal = false;
    bool m_haveCount = false;
    struct serial_icounter_struct m_count{};
    unsigned m_lines = 0;
    bool m_hup = false;
    Nanos m_retryAt = 0;
    Nanos m_now = 0;
    bool m_txBusy = false;
    bool m_closed = false;
    bool m_dsrNoted = false;
    bool m_rs485 = false;
    int m_mode = 1;
};

}  // namespace

std::unique_ptr<Backend> MakeTtyBackend(const CString& name, const std::string& device, unsigned assume, bool newPty,
                                        CommPort* port, DWORD& error) {
    platform::UniqueFd fd;
    platform::UniqueFd slave;
    std::string farLink;
    if (newPty) {
        fd.reset(posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        char path[128];
        if (!fd || grantpt(fd.get()) != 0 || unlockpt(fd.get()) != 0 || ptsname_r(fd.get(), path, sizeof path) != 0) {
            error = ErrnoToError(errno);
            return nullptr;
        }
        // Holding the far end open keeps the pair from hanging up while no terminal is there.
        slave.reset(open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        std::string base = WideToAnsi(name.GetString());
        while (!base.empty() && base.back() == ':') base.pop_back();
        for (auto& c : base)
            if (c == '/') c = '_';
        farLink = StatePath("pty/") + "/" + base;
        // The far end's name for terminal programs, put in place in one step.
        platform::ReplaceHostLink(farLink, path);
    } else {
        fd.reset(open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            error = errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToError(errno);
            return nullptr;
        }
        struct stat st;
        if (fstat(fd.get(), &st) != 0 || !S_ISCHR(st.st_mode) || !isatty(fd.get())) {
            error = ERROR_FILE_NOT_FOUND;  // only terminals are ports
            return nullptr;
        }
    }
    bool pty = newPty || IsPseudoTerminal(fd.get());
    auto b = std::make_unique<TtyBackend>(name, std::move(fd), pty, assume, port, farLink, std::move(slave));
    DCB dcb = CommPort::DefaultDcb();
    {
        std::lock_guard<std::mutex> g(g_dcbMu);
        auto it = LastDcb().find(Key(name));
        if (it != LastDcb().end()) dcb = it->second;
    }
    if (!b->Apply(dcb, error)) return nullptr;
    port->SetInitialDcb(dcb);
    return b;
}

}  // namespace comm
