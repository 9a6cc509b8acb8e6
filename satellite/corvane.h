// TCorvane: one satellite transmitter on one serial port of the station.
//
// It is the link endpoint (CPacketComm), a configurable object (the container "Common" inside
// its element "<Corvane%d>" of the setup), the owner of its two messengers, an output-tag
// provider, and the owner of a worker thread that follows recording: each time recording
// starts the thread queries the model and runs the start sequence (configuration, clock
// synchronisation, the messengers' settings, enabling self-timed transmission and master
// start, then the messengers' threads); each time recording stops it runs the stop sequence.
//
// Every exchange (Send) holds the transmitter lock and opens the port for its length only:
// open, 1.5 s pause, the link's exchange, close. Lock order: the transmitter lock, then the
// link's send lock.
//
// The worker thread is the transmitter's own: at most one runs, a start while one is ending
// waits for it, and the transmitter is not freed while its thread still runs.
#pragma once
#include <atomic>
#include <cstdint>

#include "base/services/locks.h"
#include "corvane_api.h"
#include "engine/outputs/outputtag.h"
#include "platform/kernel/handles.h"
#include "platform/kernel/types.h"
#include "platform/text/strings.h"
#include "satellite/corvanelists.h"
#include "satellite/packetcomm.h"
#include "satellite/randommsgr.h"
#include "satellite/selftimedmsgr.h"
#include "setup/property.h"

class CXMLSetup;

class CORVANE_API TCorvane : public TPropertyContainer, public CPacketComm, public TOutputTagProvider {
public:
    enum EState : uint8_t { Stopped = 0, Starting = 1, Started = 2, Stopping = 3 };
    // The positions in m_szAntennas; eAntennaNotListed for any other text.
    enum EAntennas { eYagi = 0, eDomeHat = 1, eOmni = 2, eAntennaNotListed = 3 };
    enum enumThreads { eSelfTimedThread = 0, eRandomThread = 1 };

    static constexpr DWORD kOpenPause = 1500;
    static constexpr DWORD kDeadTime = 30000;
    // How long a freed transmitter waits for its thread before it says so.
    static constexpr DWORD kThreadEndWait = 60000;

    static const LPCTSTR m_szAntennas[3];
    static TSelectionInfo m_siAntennas;

    TCorvane();
    explicit TCorvane(int port);
    // Stops and joins the thread, then deletes the transmitter's output tags.
    ~TCorvane() override;

    CString GetSetupTag() override { return L"Common"; }
    // The element's containers ("Common", "SelfTimedMsgr", "RandomMsgr") after its start tag.
    bool ReadSetup(CXMLSetup& xml) override;
    // "<Corvane%d>", the three containers, "</Corvane%d>".
    bool WriteSetup(CXMLSetup& xml) override;
    void AfterReadSetup() override;
    void BeforeWriteSetup() override;

    TOutputTag* CreateTag(TOutput& output) override;

    int GetPort() { return Port.AsInteger(); }
    EState GetState() const { return static_cast<EState>(m_eState.load()); }
    bool IsTimeSynchronized() const { return m_bTimeSynchronized.load(); }
    int GetModel() const { return m_nModel.load(); }
    bool IsV2() const { return GetModel() == 2 || GetModel() == 3; }
    EAntennas GetAntenna();
    // "Stopped", "Starting", "Started", "Stopping" ("Internal Error" for another state).
    CString GetShortStatus();
    // "CV%d: %s" with the port and the short status.
    CString GetLongStatus();

    void SignalStart();
    void SignalStop();
    // After SignalStop: true once the thread has ended within ms. Otherwise: true once the
    // transmitter is stopped (the stop sequence done, or recording not started) within ms.
    bool WaitForStop(DWORD ms);

    // One exchange: transmitter lock, port open, pause, the link's exchange, port close. With
    // deadTime, a failed exchange then waits out the dead time.
    bool Send(const CPacket& request, CPacket& reply, bool deadTime, DWORD lockTimeout = INFINITE);
    bool SynchronizeClock();
    bool QueryModel();
    bool SendCommonSettings();
    bool Insert(const CString& text, enumThreads thread, bool deadTime);
    bool Insert(const unsigned char* bytes, int length, enumThreads thread, bool deadTime);
    bool Append(const CString& text, enumThreads thread, bool deadTime);
    bool Append(const unsigned char* bytes, int length, enumThreads thread, bool deadTime);

    // Watts for a satellite type with this transmitter's antenna; 0 unless the model is 2 or 3.
    double GetOutputPower(const CString& type);
    // Seconds of an EUMETSAT HRDCP transmission of so many bytes.
    static int CalculateEumetsatHrdcpLength(int length);

    TProperty Port;
    TProperty SatID;
    TProperty InitCorvane;
    TProperty LocalTimeOffset;
    TProperty Antenna;

    TSelfTimedMsgr m_SelfTimed;
    TRandomMsgr m_Random;

protected:
    bool OpenPort();
    bool ClosePort();
    void Run();
    bool Start();
    bool Stop();
    void WaitForDeadtime();

private:
    enum EStepResult { eStepDone, eStepLinkFailed, eStepRefused };

    static DWORD ThreadProc(LPVOID param);
    void Construct(int port);
    bool IsStopSet();
    // One step of the start sequence (1 to 10).
    EStepResult StartStep(int step, bool& syncFailed);
    bool Exchange(uint16_t opcode, CPacket& reply);
    bool ExchangeByte(uint16_t opcode, unsigned char value, CPacket& reply);
    // Waits for the thread to end: kThreadEndWait, then (reported) without limit. Under m_ThreadLock.
    void JoinThread();
    bool InsertOrAppend(uint16_t opcode, const unsigned char* bytes, int length, bool deadTime);

    std::atomic<uint8_t> m_eState{Stopped};
    std::atomic<bool> m_bTimeSynchronized{false};
    std::atomic<int> m_nModel{3};
    TSemaphore m_Lock;
    platform::UniqueHandle m_hStopEvent;
    platform::UniqueHandle m_hStoppedEvent;
    platform::UniqueHandle m_hThread;
    // Guards the thread handle. A platform mutex: those who wait for it wait as the platform's
    // waits do, while its holder may wait for the thread.
    TSemaphore m_ThreadLock;
};
