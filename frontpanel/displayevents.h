// The front panel's events: one 16-bit code each. Besides the keys and the system events of
// EDisplayEvents, the queue carries:
//   0       refresh: wakes the reader so that it redraws
//   1024    a storage card came or went
//   2048    the display was taken or released (after it every read gives CANCEL until Logout)
//   4096    display on (consumed by Dorsel::Read)
//   8192    terminal redraw (consumed by Dorsel::Read)
//   0xFF00 + c   a typed character c (0x20 to 0x7E; 0xFF08 backspace, 0xFF7F delete)
#pragma once
#include "base/services/displayevents.h"

constexpr EDisplayEvents EVENT_REFRESH = EDisplayEvents(0);
constexpr EDisplayEvents EVENT_CARDCHANGE = EDisplayEvents(1024);
constexpr EDisplayEvents EVENT_DISPLAYTAKEN = EDisplayEvents(2048);
constexpr EDisplayEvents EVENT_DISPLAYON = EDisplayEvents(4096);
constexpr EDisplayEvents EVENT_REDRAW = EDisplayEvents(8192);
constexpr unsigned short EVENT_KEY = 0xFF00;

// A typed character as its event.
constexpr EDisplayEvents KeyEvent(wchar_t c) { return EDisplayEvents(EVENT_KEY | (c & 0xFF)); }
// The character of a typed-character event.
constexpr wchar_t KeyChar(EDisplayEvents e) { return wchar_t(e & 0xFF); }

// One event as a value: the code and a second word that copying never carries.
struct DisplayEvent {
    DisplayEvent() = default;
    DisplayEvent(EDisplayEvents e) : m_Event(e) {}
    DisplayEvent(const DisplayEvent& other) : m_Event(other.m_Event) {}
    DisplayEvent& operator=(const DisplayEvent& other) {
        m_Event = other.m_Event;
        m_Extra = 0;
        return *this;
    }
    operator EDisplayEvents() const { return m_Event; }

    EDisplayEvents m_Event = EVENT_REFRESH;
    unsigned short m_Extra = 0;
};
