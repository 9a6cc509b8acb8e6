/*
 * Produces the setup listing. Write takes the setup's read lock for at most LOCK_MS, then writes
 * the station header, then each measurement's main, input and output sections, then the
 * station-wide sections. TListingTable holds labelled rows of cells, stored row by row, and prints
 * them in four-column blocks, skipping rows with nothing set. TFormattedSocket turns each written
 * piece into an acknowledged special-data message and closes the socket on the first failure. The
 * two free functions create the file or socket output, run the listing into it and delete it.
 */
#include "mainprogram/core/setuplisting.h"

#include <new>

#include "base/net/socket.h"
#include "base/services/report.h"
#include "engine/core/measurement.h"
#include "mainprogram/core/localbxpserver.h"
#include "mainprogram/core/sntp.h"
#include "mainprogram/core/textcommands.h"
#include "setup/property.h"
#include "setup/setup.h"
#include "setup/station.h"

TSetupListing theSetupListing;

namespace {

// Releases the setup's read lock on every way out.
class TReadLockHold {
public:
    TReadLockHold() = default;
    ~TReadLockHold() {
        // Unlocks only when Take succeeded, so a timed-out Take never leads to an UnlockRead.
        if (m_bHeld) Setup.UnlockRead();
    }
    TReadLockHold(const TReadLockHold&) = delete;
    TReadLockHold& operator=(const TReadLockHold&) = delete;
    bool Take(DWORD ms) { return m_bHeld = Setup.LockRead(ms); }

private:
    bool m_bHeld = false;
};

}  // namespace

// ---- column tables ----

TListingTable::TListingTable(int columns, std::vector<CString> labels)
    : m_nColumns(columns < 0 ? 0 : columns),
      m_Labels(std::move(labels)),
      m_Headings(m_Labels.size()),
      m_HeadingKinds(m_Labels.size(), eNoHeading),
      m_Cells(m_Labels.size() * static_cast<size_t>(m_nColumns)) {}

void TListingTable::Set(int row, int column, const CString& text) {
    // A row or column out of range is ignored; Get returns a shared empty text for it.
    if (row < 0 || row >= GetRowCount() || column < 0 || column >= m_nColumns) return;
    // Row-major index row * columns + column: with 3 columns, row 2 column 1 is cell 7.
    m_Cells[static_cast<size_t>(row) * static_cast<size_t>(m_nColumns) + static_cast<size_t>(column)] = text;
}

const CString& TListingTable::Get(int row, int column) const {
    static const CString empty;
    if (row < 0 || row >= GetRowCount() || column < 0 || column >= m_nColumns) return empty;
    return m_Cells[static_cast<size_t>(row) * static_cast<size_t>(m_nColumns) + static_cast<size_t>(column)];
}

void TListingTable::SetHeading(int row, const CString& heading) {
    if (row < 0 || row >= GetRowCount()) return;
    m_Headings[static_cast<size_t>(row)] = heading;
    // An empty heading marks a group end, which is how EndGroup works.
    m_HeadingKinds[static_cast<size_t>(row)] = heading.IsEmpty() ? eGroupEnd : eGroupHeading;
}

void TListingTable::SetRowHeading(int row, const CString& heading) {
    if (row < 0 || row >= GetRowCount()) return;
    m_Headings[static_cast<size_t>(row)] = heading;
    m_HeadingKinds[static_cast<size_t>(row)] = eRowHeading;
}

void TListingTable::EndGroup(int row) { SetHeading(row, CString()); }

void TListingTable::Print(TFormattedFile& out, const CString& continuation) const {
    // Blocks are rounded up: 9 columns give blocks 0 to 3, 4 to 7 and 8; 0 columns print nothing,
    // not even a continuation line.
    const int blocks = (m_nColumns + BLOCK_COLUMNS - 1) / BLOCK_COLUMNS;
    for (int block = 0; block < blocks; ++block) {
        if (block > 0) out.WriteLine(continuation);
        const int first = block * BLOCK_COLUMNS;
        const int last = std::min(first + BLOCK_COLUMNS, m_nColumns);
        CString heading;  // the heading of the group, until a row of it is printed
        for (int row = 0; row < GetRowCount(); ++row) {
            const size_t r = static_cast<size_t>(row);
            // The group heading is carried down until a printed row uses it or a group end or row
            // heading clears it, so a group with nothing set in this block prints no heading.
            if (m_HeadingKinds[r] == eGroupHeading) heading = m_Headings[r];
            if (m_HeadingKinds[r] == eGroupEnd || m_HeadingKinds[r] == eRowHeading) heading.Empty();
            bool set = false;
            // A row is printed in a block only when one of its cells in that block is not empty.
            for (int c = first; c < last && !set; ++c) set = !Get(row, c).IsEmpty();
            if (!set) continue;
            if (m_HeadingKinds[r] == eRowHeading) out.WriteLine(m_Headings[r]);
            if (!heading.IsEmpty()) {
                out.WriteLine(heading);
                heading.Empty();
            }
            // The first cell of the block is paired with the label, and the rest are written
            // right-aligned on the same line.
            out.WritePair(m_Labels[static_cast<size_t>(row)], Get(row, first));
            for (int c = first + 1; c < last; ++c) out.WriteRight(Get(row, c));
            out.WriteLine(L"");
        }
    }
}

// ---- the listing ----

TSetupListing::~TSetupListing() = default;

bool TSetupListing::Write(TFormattedFile& out) {
    TReadLockHold lock;
    // Nothing at all is written when the lock is not taken within LOCK_MS.
    if (!lock.Take(LOCK_MS)) {
        Report.Debug(L"Failed locking setup for read to write formatted setup");
        return false;
    }
    CString line;
    line.Format(L"Setup File Listing for station \"%s\"", Station.GetStationName().GetString());
    out.WriteLine(line);
    out.WriteLine(L"");
    line.Format(L"NUM MEASUREMENT SCHEDULES: %d", static_cast<int>(Measurements.size()));
    out.WriteLine(line);
    out.WriteLine(L"");
    for (size_t i = 0; i < Measurements.size(); ++i) {
        const int index = static_cast<int>(i);
        TMeasurement* m = Measurements[i];
        WriteMeasurement(out, index);
        // Inputs are skipped for an eMBOut measurement with m_ExtendedWrite set.
        if (m->GetInputCount() > 0 && (m->GetType() != eMBOut || !static_cast<bool>(m->m_ExtendedWrite)))
            WriteInputs(out, index);
        if (m->GetOutputCount() > 0) WriteOutputs(out, index);
        out.WriteLine(L"");
    }
    WriteLogs(out);
    WriteBasic(out);
    // COM ports 2 to 4, each by WriteComPort.
    for (int port = 2; port <= 4; ++port) WriteComPort(out, port);
    WriteModbusTcp(out);
    // SNTP is listed only when enabled.
    if (static_cast<bool>(theSNTPSettings.Enable)) WriteSNTP(out);
    WriteLAN(out);
    return true;
}

// The sections are in setuplistingmeasurement.cpp (measurements and inputs),
// setuplistingoutputs.cpp (outputs) and setuplistingstation.cpp (logs, Basic, ports, network).

bool TSetupListing::WriteSNTP(TFormattedFile& out) {
    const TSNTPSettings& s = theSNTPSettings;
    out.WriteLine(L"SNTP (time-sync)");
    out.WriteLinePair(L" Enable: ", YesNo(static_cast<bool>(s.Enable)));
    out.WriteLinePair(L" TurnLANOn: ", YesNo(static_cast<bool>(s.TurnLANOn)));
    out.WriteLinePair(L" RefreshIntervalMinutes: ", s.RefreshIntervalMinutes.AsCString());
    out.WriteLinePair(L" Server1: ", s.Server1.AsCString());
    out.WriteLinePair(L" Server2: ", s.Server2.AsCString());
    out.WriteLinePair(L" Server3: ", s.Server3.AsCString());
    out.WriteLine(L"");
    out.WriteLine(L"");
    return true;
}

CString TSetupListing::Masked(const CString& value) { return MaskedPassword(value); }

CString TSetupListing::DisplayText(const TProperty& property) { return static_cast<CString>(property); }

// ---- the socket form ----

TFormattedSocket::TFormattedSocket(TLocalBXPConnection& connection, TSocket& socket)
    : m_Connection(connection), m_pSocket(&socket) {
    // Every message of the listing carries the station name plus ".txt".
    m_strFileName = Station.GetStationName() + L".txt";
}

TFormattedSocket::~TFormattedSocket() = default;

void TFormattedSocket::Write(LPCTSTR text) {
    // Empty or null text is never sent, and nothing is sent once the socket is no longer
    // connected.
    if (!text || !*text || !m_pSocket->IsConnected()) return;
    WriteSpecial(text);
}

void TFormattedSocket::WriteLine(LPCTSTR text) {
    Write(text);
    Write(L"\r\n");
}

bool TFormattedSocket::WriteSpecial(const CString& text) {
    // false marks an ordinary piece; WriteEnd sends the same call with true and an empty text.
    if (m_Connection.SendSpecial(*m_pSocket, text, false, m_strFileName)) return true;
    Report.Debug(L"Failed WriteSpecial(). User press of ESC?");
    m_pSocket->Close(true);
    return false;
}

bool TFormattedSocket::WriteEnd() {
    if (!m_pSocket->IsConnected()) return true;
    return m_Connection.SendSpecial(*m_pSocket, CString(), true, m_strFileName);
}

// ---- the two destinations ----

bool WriteSetupListingFile(LPCTSTR path, TSetupListing& listing) {
    auto* file = new (std::nothrow) TFormattedFile();
    if (!file) {
        Report.Error(L"Failed mem allocation");
        return false;
    }
    if (!file->OpenWrite(path)) {
        Report.Error(L"Failed opening formatted setup output file");
        delete file;
        return false;
    }
    // Returns true once the file opened, whatever Write reports.
    listing.Write(*file);
    file->Close();
    delete file;
    return true;
}

bool WriteSetupListingSocket(TLocalBXPConnection& connection, TSocket& socket, TSetupListing& listing) {
    auto* out = new (std::nothrow) TFormattedSocket(connection, socket);
    if (!out) {
        Report.Error(L"Failed mem allocation");
        return false;
    }
    const bool listed = listing.Write(*out);
    // The end message goes out even when the listing failed, as long as the connection holds.
    const bool ended = out->WriteEnd();
    if (!listed || !ended) Report.Debug(L"Socket write error sending formatted setup");
    delete out;
    return listed && ended;
}
