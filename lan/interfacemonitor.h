// TInterfaceMonitor: the statistics of the Ethernet interface for the diagnostic menu. It
// reads the adapter's row of the IP Helper interface table and adds each counter's growth to
// its totals; the growth is taken in unsigned 32-bit arithmetic, so a counter that wrapped past
// 2^32 between two readings still adds what it really grew. Each operation takes the monitor's
// own lock.
#pragma once
#include "base/services/locks.h"
#include "lan_api.h"
#include "platform/net/iphelper.h"

class LAN_API TInterfaceMonitor {
public:
    // The first adapter's index (1 when there is none), then Reset.
    TInterfaceMonitor();
    virtual ~TInterfaceMonitor() = default;

    // Reads the row; on success adds the growth to the totals. False when it could not be read.
    bool Update();
    // Update, then the totals (only the four counters carry values); the update's result.
    bool GetTotals(iphelper::MIB_IFROW& totals);
    // Update, then the totals from this reading on.
    void Reset();
    DWORD GetIndex() const { return m_nIndex; }

protected:
    // One reading of the row (the IP Helper's GetIfEntry); tests give their own.
    virtual DWORD ReadRow(iphelper::MIB_IFROW& row);

private:
    TCriticalSection m_cs;
    DWORD m_nIndex = 1;
    iphelper::MIB_IFROW m_Totals;
    iphelper::MIB_IFROW m_Last;
};
