/*
 * Keeps running totals of four counters from one IP Helper interface row: octets and errors, in
 * and out. Update reads the row for the stored index, adds each counter's growth since the
 * previous reading and keeps the new reading. GetTotals and Reset both update first under the same
 * lock, and Reset then zeroes the totals so counting restarts from that reading.
 */
#include "lan/interfacemonitor.h"

#include <vector>

TInterfaceMonitor::TInterfaceMonitor() {
    std::vector<iphelper::InterfaceEntry> interfaces;
    // The index stays at its default when the interface list cannot be read or is empty.
    if (iphelper::GetInterfaceInfo(interfaces) == 0 && !interfaces.empty()) m_nIndex = interfaces[0].index;
    Reset();
}

DWORD TInterfaceMonitor::ReadRow(iphelper::MIB_IFROW& row) { return iphelper::GetIfEntry(row); }

bool TInterfaceMonitor::Update() {
    TCriticalLock g(m_cs);
    iphelper::MIB_IFROW row;
    row.dwIndex = m_nIndex;
    if (ReadRow(row) != 0) return false;
    m_Totals.dwInOctets += row.dwInOctets - m_Last.dwInOctets;
    m_Totals.dwInErrors += row.dwInErrors - m_Last.dwInErrors;
    m_Totals.dwOutOctets += row.dwOutOctets - m_Last.dwOutOctets;
    m_Totals.dwOutErrors += row.dwOutErrors - m_Last.dwOutErrors;
    // The reading is kept only after a successful read, so a failed read adds nothing and the next
    // growth is measured from the last good reading.
    m_Last = row;
    return true;
}

bool TInterfaceMonitor::GetTotals(iphelper::MIB_IFROW& totals) {
    TCriticalLock g(m_cs);
    const bool ok = Update();
    totals = iphelper::MIB_IFROW{};
    totals.dwInOctets = m_Totals.dwInOctets;
    totals.dwInErrors = m_Totals.dwInErrors;
    totals.dwOutOctets = m_Totals.dwOutOctets;
    totals.dwOutErrors = m_Totals.dwOutErrors;
    return ok;
}

void TInterfaceMonitor::Reset() {
    TCriticalLock g(m_cs);
    Update();
    m_Totals = iphelper::MIB_IFROW{};
}
