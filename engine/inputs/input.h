// TInput: one reading source of a measurement: a channel of an analog or digital I/O module, an
// internal signal of the logger, an SDI-12 or Modbus sensor, a serial weather station, a tag of
// another station, another measurement's output, a constant or a Basic function. Each input
// belongs to its measurement (TMeasurement::m_Inputs) and carries its processing step, its
// switched sensor power and its calibration.
//
// The type is the text of InputType, mapped to EInputTypes on every question by an exact,
// case-sensitive comparison; any other text names the Basic function that reads the input.
//
// In the setup file an input is the element "Input" inside its measurement's element:
//   <Input>
//       <Input  the properties  />
//       <ProcStep ... />
//       <SwitchedPower ... />
//   </Input>
//
// Locks: m_semExecute (held by a reading and by whoever changes what a reading depends on),
// m_csData over the three readings, m_csCalData over the four calibration values. A property
// change takes the setup's write lock first, then m_semExecute.
#pragma once
#include <atomic>
#include <functional>

#include "base/services/locks.h"
#include "engine/outputs/procstep.h"
#include "engine/inputs/switchedpower.h"
#include "engine_api.h"
#include "platform/kernel/types.h"
#include "setup/property.h"
#include "setup/propertypaths.h"
#include "setup/sensordata.h"

class CDigitalChannel;
class CIOMod;
class DigitalIO;
class CXMLSetup;
class CSerialPort;
class TData;
class TMBClient;
class TMBSerialPort;
class TMBTcpClient;
class I2CEVENTHANDLER;
class TMeasurement;

// The position of the type text in TInput::m_szTypes; 20 for a Basic function.
enum EInputTypes : int {
    eInput420ma = 0,
    eInputBattery = 1,
    eInputBinIn = 2,
    eInputBridge = 3,
    eInputConstant = 4,
    eInputCounter = 5,
    eInputDiffResistance = 6,
    eInputFrequency = 7,
    eInputGetTag = 8,
    eInputInternalTemp = 9,
    eInputMBSensor = 10,
    eInputPB200 = 11,
    eInputPR = 12,
    eInputPT = 13,
    eInputQuadSE = 14,
    eInputReference = 15,
    eInputResistance = 16,
    eInputSDI = 17,
    eInputSolar = 18,
    eInputVoltage = 19,
    eInputBasicFunction = 20,
};

class ENGINE_API TInput : public TPropertyContainer {
public:
    TInput(TMeasurement& owner, CString type, const CString& name);
    ~TInput() override;

    CString GetSetupTag() override { return L"Input"; }

    // ---- type ----
    static EInputTypes GetType(const CString& type);
    EInputTypes GetType() const;
    // The twenty types and the Basic input functions, sorted without regard to case.
    static void BuildTypeList(TStringArray& list);
    // Nothing happens when the text is the type already; otherwise the I/O is stopped, the
    // readings start afresh and the I/O is started for the new type.
    void SetType(CString type);
    void SetType(EInputTypes type);
    // Which settings the setup menus offer for the type.
    bool PromptForSwitchedPower() const;
    bool PromptForProcessing() const;
    bool PromptForMux() const;

    // ---- names and texts ----
    CString GetMoniker() const;           // "I2"
    CString GetQualifiedMoniker() const;  // "M3.I2"
    CString GetFullName() const;          // "M3.I2: Stage"
    CString GetMeasName() const;          // "Stage:Level"
    CString GetTitle() const;             // "Stage InputType"
    CString GetStatusLine();              // "1.25 V G"
    CString GetRawStatusLine();
    // The wiring: "AIO1:4+,3-", "DIO2:3", "COM7:(RS485)", "SDI: 0M (param 1)", with " MuxA:2"
    // behind it when the input is on a mux.
    CString GetIOConfig() const;

    // ---- readings (copies, under m_csData) ----
    CSensorData GetData();
    void SetData(const CSensorData& data);
    CSensorData GetRawData();
    CSensorData GetPreCalData();

    // ---- locks and state ----
    bool LockExecute(DWORD ms) { return m_semExecute.Lock(ms); }
    void UnlockExecute() { m_semExecute.Unlock(); }
    void LockCalData() { m_csCalData.Lock(); }
    void UnlockCalData() { m_csCalData.Unlock(); }
    bool IsExecuting() const { return m_bExecuting.load(); }
    bool SupportsLiveExecute() const { return true; }
    void OnRecordingStart() {}
    void OnRecordingStop() {}

    // ---- I/O ----
    // The digital lines of the type and the input's mux, while the measurement is enabled.
    bool StartIO();
    bool StopIO();
    // The COMPort of a PB200 input reserved for the sensor in the port registry, or given back.
    bool ReservePB200Port();
    void ReleasePB200Port();
    // The lines again before each reading (no mux, whatever Enable says).
    bool UpdateIO();
    enum EIOConfigOp : int { eIOStart = 0, eIOUpdate = 1, eIOStop = 2 };
    // The digital module's events for a BinIn or Counter line: an edge runs the measurement,
    // scheduled while recording runs, live otherwise. user is the input.
    static void EventHandler(unsigned char events, unsigned int moduleTime, void* user);

    // ---- execution (inputexec.cpp) ----
    // One reading for the time: shared through the sample cache, mux and sensor power around
    // the read, then the processing step and the calibration. A simulated run does nothing.
    void Execute(TTime time, bool live, bool simulated);
    // True when the sample came from the cache (or from the reading another input made).
    bool GetSampleFromCache(CSensorData& sample);
    void SetSampleInCache(CSensorData& sample);
    // A composite reading becomes the value this input stands for.
    void ExtractSampleFromCache(CSensorData& sample);
    bool SelectMuxChannel();
    bool ReleaseMuxChannel();
    bool SwitchPowerOn();
    // Keeps the power on when an input on the same source reads within its warm-up.
    bool SwitchPowerOff();
    bool RequestPowerOff(bool withdraw);
    void ApplyProcessing(CSensorData& data);
    // Processing and calibration on a reading the caller gives; nothing is stored.
    void Simulate(CSensorData& data);
    bool SupportsKickBack();
    void KickBack(CSensorData& data);
    // Execute with the current time on a thread of its own at the highest priority; the caller
    // owns the handle (null when no thread could be started).
    HANDLE RequestAsyncExecute(bool live, bool simulated);
    HANDLE RequestLiveExecute() { return RequestAsyncExecute(true, false); }

    // ---- setup and properties ----
    bool ReadSetup(CXMLSetup& xml) override;
    bool WriteSetup(CXMLSetup& xml) override;
    // Applies a new value to one of the input's properties; a change of the wiring stops the
    // I/O before and starts it after.
    bool OnPropertyChange(TProperty& property, const TValue& value);
    // The property paths' way in: the setup write lock (else 7), for InputType also the
    // execute lock (else 8), each within 2000 ms. "CalSlope", "CalOffset", "CalRt_adj" and
    // "CalR1_adj" set a calibration value and store the calibration. Flag bit 2: a change that
    // restarts an evapotranspiration sum.
    ESetupPropertyError SetProperty(TProperty& property, const TValue& value, int flags);
    // This input becomes a copy of the other; a calibrated source gives the copy a calibration
    // of its own.
    void Copy(TInput& source);
    using TPropertyContainer::Copy;

    // ---- calibration ----
    virtual bool SupportsCalibration() { return true; }
    // Stores the four values under CalID in the registry, making an id first when it has none.
    void SaveCalibrationData();
    // Loads the stored values of CalID; nothing changes when none are stored.
    void RestoreCalibrationData();
    // Deletes the stored values and resets the four; CalID keeps its text.
    void RemoveCalibrationData();
    static CString NewCalID();
    // An id names one key below the calibration store: not empty, no path separator, at most
    // 255 characters. Others are never looked up, written or deleted.
    static bool IsValidCalID(const CString& id);
    // Slope and offset on a number (text stays), or for the two inputs of a 4-wire
    // DiffResistance measurement their adjustments; under m_csCalData.
    virtual void ApplyCalibration(CSensorData& reading);
    virtual void ApplyCalibration();
    // The DiffResistance calibration menu's computations from the input's last measurement.
    double CalculateRtAdj(double trueValue);
    double CalculateR1Adj(double trueValue);
    bool ValidateDiffResistanceCal(double value);

    // ---- data ----
    int m_nIndex = -1;
    TSwitchedPower m_SwitchedPower;
    double m_dSlope = 1.0;
    double m_dOffset = 0.0;
    double m_dRtAdj = 0.0;
    double m_dR1Adj = 0.0;
    TProcStep m_ProcStep;
    TMeasurement* m_pMeasurement;  // the owner
    CString m_strSampleKey;        // emptied on every change of type or property

    TProperty m_InputName;
    TProperty m_InputType;
    TProperty m_Mux;
    TProperty m_MuxChannel;
    TProperty m_Module;
    TProperty m_Channel;
    TProperty m_Differential;
    TProperty m_FullScale;
    TProperty m_Resistor;
    TProperty m_SettlingTime;
    TProperty m_FilterNotch;
    TProperty m_HasVexciteSense;
    TProperty m_SenseChannel;
    TProperty m_Invert;
    TProperty m_Edge;
    TProperty m_FilterValue;
    TProperty m_UpdateOnChange;
    TProperty m_ConstValue;
    TProperty m_TestMode;
    TProperty m_ReadOnly;
    TProperty m_AutoSaveSetup;
    TProperty m_ResetCount;
    TProperty m_DiffResParam;
    TProperty m_Rn;
    TProperty m_Rs;
    TProperty m_PeriodMS;
    TProperty m_TagName;
    TProperty m_PathURL;
    TProperty m_DevicePort;
    TProperty m_IPPort;
    TProperty m_UserName;
    TProperty m_Password;
    TProperty m_TempUnits;
    TDefaultProperty m_DeviceID, m_TargetRegister, m_ValueType, m_MSW, m_RegisterType, m_ExtendedRead;
    TDefaultProperty m_BaseRegister, m_NumRegisters, m_MBDeviceType, m_COMPort, m_IPAddress, m_EnableLAN;
    TDefaultProperty m_Timeout, m_Retries;
    TProperty m_RS485;
    TProperty m_PB200Param;
    TProperty m_SyncToGPSTime;
    TProperty m_CountsPerTurn;
    TProperty m_Circumference;
    TProperty m_OtherCircumference;
    TProperty m_ClockwiseRotation;
    TProperty m_QuadSEUnits;
    TProperty m_Measurement;
    TProperty m_Output;
    TProperty m_SDIAddress;
    TProperty m_SDICommand;
    TProperty m_SDIParam;
    TProperty m_CalID;

    CSensorData m_Data;        // final: after the step and the calibration
    CSensorData m_RawData;     // as read
    CSensorData m_PreCalData;  // after the step, before the calibration
    TCriticalSection m_csData;
    TCriticalSection m_csCalData;
    TSemaphore m_semExecute;
    std::atomic<bool> m_bExecuting{false};
    // Set by every reading of the sensor (scheduled or live); a simulation clears it when it
    // ends, so that the front panel tells a measured value from a simulated one.
    std::atomic<bool> m_bMeasured{false};
    int m_nTestCount = 0;
    double m_dVSingle = 0.0, m_dVDiff = 0.0, m_dVDiffNext = 0.0, m_dIr1r2 = 0.0;
    // A BinIn or Counter input with UpdateOnChange hears its line's events through this handler,
    // registered with that module while its I/O is started.
    I2CEVENTHANDLER* m_pEventHandler = nullptr;  // owned
    CIOMod* m_pEventModule = nullptr;

    static const wchar_t* const m_szTypes[20];
    friend class TInputTestAccess;

    // ---- the weather station's NMEA sentences (pb200reader.cpp) ----
    // Field n of a line (1: the sentence's name, up to the first comma); the last field runs to
    // the end of the line. False when the field is missing or empty.
    static bool GetCSVField(const TData& line, int field, TData& text);
    static bool GetCSVField(const TData& line, int field, float& value);
    static bool GetCSVField(const TData& line, int field, int& value);
    // A ZDA sentence's date and time of day, as sent.
    struct TGpsTime {
        bool present = false;
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
        // A real date and a time of day (hour below 24, minute and second below 60).
        bool IsValid() const;
    };
    enum EPB200Sentence : int { ePB200Other = 0, ePB200MDA = 1, ePB200GGA = 2, ePB200ZDA = 3 };
    // What one line gives the 16 elements of a PB200 reading ("value,quality" per parameter);
    // a ZDA line fills gps when it is given and its fields are there.
    static EPB200Sentence ParsePB200Line(const TData& line, TValue& elements, TGpsTime* gps);

protected:
    // The readers of the analog module's channels and internal signals (analogreaders.cpp).
    void ExecuteAnalog(CSensorData& sample);
    void ExecutePR(CSensorData& sample);
    void ExecutePT(CSensorData& sample);
    void ExecuteBattery(CSensorData& sample);
    void ExecuteSolar(CSensorData& sample);
    void ExecuteIntTemp(CSensorData& sample);
    // The two-resistance gauge (diffresistance.cpp).
    void ExecuteDiffResistance(CSensorData& sample);
    bool MeasureVoltage(int channel, double& volts, int warmupMs, bool singleEnded, int gain, int module);
    void ExtractDiffResistanceParam(CSensorData& sample);

    // The digital module's lines (digitalreaders.cpp): set-up per type, and the four readers.
    bool ConfigBinIn(EIOConfigOp op);
    bool ConfigCounter(EIOConfigOp op);
    bool ConfigFrequency(EIOConfigOp op);
    bool ConfigQuadSE(EIOConfigOp op);
    void ExecuteBinIn(CSensorData& sample);
    void ExecuteCounter(CSensorData& sample, bool live);
    void ExecuteFrequency(CSensorData& sample);
    void ExecuteQuadSE(CSensorData& sample);

    // Inputs that read no sensor (constreaders.cpp).
    void ExecuteConst(CSensorData& sample);
    void ExecuteReference(CSensorData& sample);
    void ExecuteBasic(CSensorData& sample);

    // The serial weather station (pb200reader.cpp).
    void ExecutePB200(CSensorData& sample);
    void CaptureAndParsePB200(CSensorData& sample, CSerialPort& port, unsigned long timeoutMs);
    int ReadLine(TData& line, CSerialPort& port, unsigned long timeoutMs);
    void ExtractPB200Param(CSensorData& sample);
    // SDI-12 sensors (sdireader.cpp).
    void ExecuteSDI(CSensorData& sample);
    void ExtractSDIParam(CSensorData& sample);
    // Modbus sensors and tags of stations (busreaders.cpp).
    TMBClient* LoadMBClient();
    void UnloadMBClient();
    void ExecuteMBSensor(CSensorData& sample);
    void ExtractMBSensorParam(CSensorData& sample);
    void ExecuteGetTag(CSensorData& sample);

    TMBClient* m_pMBSerialClient = nullptr;      // borrowed for one reading
    TMBSerialPort* m_pMBSerialPort = nullptr;    // the port it is borrowed from
    TMBTcpClient* m_pMBTcpClient = nullptr;      // owned, made on first use

private:
    CString MakeSampleKey(bool forReport = false) const;
    bool ConfigureIO(EIOConfigOp op);
    void DropEventHandler();
    // The set-up of a BinIn's or a Counter's line: the module and its module object looked up,
    // on a stop the module's requests stopped, the type's own steps, the module configured; a
    // start hooks the line's events (UpdateOnChange) and starts the requests, a stop drops the
    // hook. failure is the type's warning when a step fails.
    using TLineSteps = std::function<bool(DigitalIO& dio, const CDigitalChannel& line, bool onChange)>;
    bool ConfigEventLine(EIOConfigOp op, const wchar_t* failure, const TLineSteps& steps);
    void AddProperties(const CString& type, const CString& name);
    // Value 0.0, quality "U", both times now, the full name as the identifier; the raw reading
    // a copy of it.
    void ResetReadings();
};

// The supply voltage of the logger (analog module 1); *ok tells whether it was read (0 when not).
extern "C" ENGINE_API double IntBatt(bool* ok);
