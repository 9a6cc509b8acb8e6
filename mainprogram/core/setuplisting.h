// The setup listing: a readable, fixed-layout text report of the whole station setup, written
// under the setup's read lock into a file or, for the command line's LIST, over the local BXP
// connection of the request as special-data messages that the peer acknowledges one by one.
//
// The header and the order of the sections are here; the sections lay out their settings as
// label lines (WriteLinePair) and column tables (TListingTable).
#pragma once
#include <vector>

#include "base/services/formattedfile.h"
#include "platform/text/strings.h"

class TLocalBXPConnection;
class TProperty;
class TSocket;

// A column table: fixed rows, each with its label, and one column per input or output of a
// measurement; every cell is a text, empty until the section fills it. Printed in blocks of four
// columns; a row is printed in a block only when a cell of the block is set, and a row's
// heading goes before the first printed row of its group.
class TListingTable {
public:
    static constexpr int BLOCK_COLUMNS = 4;

    TListingTable(int columns, std::vector<CString> labels);

    int GetColumnCount() const { return m_nColumns; }
    int GetRowCount() const { return static_cast<int>(m_Labels.size()); }
    void Set(int row, int column, const CString& text);
    const CString& Get(int row, int column) const;
    // A heading line before the rows from this row on, up to the next row with a heading (or
    // the end of the group); it goes before the first of them printed in a block.
    void SetHeading(int row, const CString& heading);
    // A heading line written only when this row itself is printed in a block.
    void SetRowHeading(int row, const CString& heading);
    // The rows from this one on belong to no heading (until the next one).
    void EndGroup(int row);

    // Every block; before every block but the first, the continuation line.
    void Print(TFormattedFile& out, const CString& continuation) const;

private:
    int m_nColumns;
    std::vector<CString> m_Labels;
    enum EHeading : unsigned char { eNoHeading, eGroupHeading, eRowHeading, eGroupEnd };
    std::vector<CString> m_Headings;  // per row, empty for none
    std::vector<EHeading> m_HeadingKinds;
    std::vector<CString> m_Cells;     // row by row
};

class TSetupListing {
public:
    static constexpr DWORD LOCK_MS = 1000;

    TSetupListing() = default;
    virtual ~TSetupListing();
    TSetupListing(const TSetupListing&) = delete;
    TSetupListing& operator=(const TSetupListing&) = delete;

    // The whole listing into any formatted output; false when the setup stays locked.
    bool Write(TFormattedFile& out);

    // The sections, in the listing's order (measurements, their inputs and outputs, then the
    // station-wide ones). Each answers whether it was written.
    virtual bool WriteMeasurement(TFormattedFile& out, int measurement);
    virtual bool WriteInputs(TFormattedFile& out, int measurement);
    virtual bool WriteOutputs(TFormattedFile& out, int measurement);
    virtual bool WriteLogs(TFormattedFile& out);
    virtual bool WriteBasic(TFormattedFile& out);
    virtual bool WriteComPort(TFormattedFile& out, int port);
    // The device on the port, by the kind that owns it; false (and nothing written) when its
    // manager has no device on that port.
    bool WriteCorvanePort(TFormattedFile& out, int port);
    bool WriteIridiumPort(TFormattedFile& out, int port);
    bool WriteGPRSPort(TFormattedFile& out, int port);
    bool WriteALERTPort(TFormattedFile& out, int port);
    bool WriteModbusPort(TFormattedFile& out, int port);
    virtual bool WriteModbusTcp(TFormattedFile& out);
    virtual bool WriteSNTP(TFormattedFile& out);
    virtual bool WriteLAN(TFormattedFile& out);

    // ---- value forms ----
    // A password as a listing shows it: eight asterisks when set, nothing when not.
    static CString Masked(const CString& value);
    static CString YesNo(int value) { return value ? CString(L"Yes") : CString(L"No"); }
    // The property's display text ("Yes"/"No", "<None>", else the stored text).
    static CString DisplayText(const TProperty& property);
};

extern TSetupListing theSetupListing;

// The output of a listing on a local BXP connection: every text piece is one special-data
// message, named by the station name and ".txt", that the peer must acknowledge. After a message
// that failed, the connection is closed and nothing more is sent.
class TFormattedSocket : public TFormattedFile {
public:
    TFormattedSocket(TLocalBXPConnection& connection, TSocket& socket);
    ~TFormattedSocket() override;

    // Sends a text that is not empty while the connection holds.
    void Write(LPCTSTR text) override;
    // The text, then CR LF as a message of its own.
    void WriteLine(LPCTSTR text) override;

    // One acknowledged message; false (and the connection closed) when it failed.
    bool WriteSpecial(const CString& text);
    // The end message; true without sending when the connection is gone.
    bool WriteEnd();

private:
    TLocalBXPConnection& m_Connection;
    TSocket* m_pSocket;
};

// The listing into a file at the path (replaced); false when it cannot be created.
bool WriteSetupListingFile(LPCTSTR path, TSetupListing& listing = theSetupListing);
// The listing over the request's connection, then the end message; false when either failed.
bool WriteSetupListingSocket(TLocalBXPConnection& connection, TSocket& socket,
                             TSetupListing& listing = theSetupListing);
