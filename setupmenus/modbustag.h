// The Modbus output tag: every output of the station stands in the Modbus slave's register map.
// TModbusOutputTagProvider (one instance, made when the library loads) gives every output a
// TModbusOutputTag; the tag is stored with the output's setup under "Modbus", offers the "MODBUS"
// menu in the output's menu, and is the data source of a register tag (TMBTag) through which the
// slave reads the output's value, or runs the measurement first with LiveReading.
//
// A master's write is taken only when the output's measurement takes a value back (kick-back):
// the value then replaces the output's reading and goes back to the measurement's first input.
// Any other write is refused (the slave answers exception 2) and nothing changes.
#pragma once
#include <memory>

#include "engine/outputs/outputtag.h"
#include "frontpanel/displaymenu.h"
#include "modbus/mbtags.h"
#include "vessa_api.h"

class TEditProperty;

class VESSA_API TModbusOutputTag : public TOutputTag, public TMBTagDataSource {
public:
    TModbusOutputTag(TOutput& output, TOutputTagProvider& provider);
    // The register tag goes first: the slave no longer finds the output.
    ~TModbusOutputTag() override;

    CString GetSetupTag() override { return L"Modbus"; }
    // The slave fetches the value when a master asks.
    void ProcessData(CSensorData& data, bool live) override;
    // A new TModbusTagMenu over the tag; the caller owns it.
    void* CreateMenu() override;

    // ---- the register tag's data source ----
    CSensorData GetData() override;
    double GetValue() override;
    // False (nothing stored) unless the measurement is enabled and takes a value back.
    bool SetData(CSensorData& data) override;
    // The measurement once now, when it is enabled and measures on request.
    void Execute() override;
    void KickBack(CSensorData& data) override;
    int GetRegister() override;
    int GetRegisterType() override;
    int GetValueType() override;
    int GetMSW() override;
    int GetMin() override;
    int GetMax() override;
    bool IsLiveReading() override;
    int NumRegistersUsed() override;
    // The output's value and the seven settings.
    uint64_t GetChangeCount() override;

    TMBTag* GetRegisterTag() const { return m_pTag.get(); }

    TProperty m_BaseRegister;
    TProperty m_Type;
    TProperty m_ValueType;
    TProperty m_MSW;
    TProperty m_Min;
    TProperty m_Max;
    TProperty m_LiveReading;

private:
    std::unique_ptr<TMBTag> m_pTag;
};

class VESSA_API TModbusOutputTagProvider : public TOutputTagProvider {
public:
    TModbusOutputTagProvider();
    ~TModbusOutputTagProvider() override;
    TOutputTag* CreateTag(TOutput& output) override;
};

// "MODBUS" in the output's menu: the seven settings; the register type decides which show.
class VESSA_API TModbusTagMenu : public TDisplayMenu {
public:
    explicit TModbusTagMenu(TModbusOutputTag& tag);
    ~TModbusTagMenu() override;

    void UpdateText() override;
    void BuildMenu() override;
    // The BaseRegister item flashes the registers a two-register value takes.
    void UpdateItem(int index) override;
    EDisplayEvents OnSetSubItem() override;

    TEditProperty* GetItemOf(const TProperty& property) const;

private:
    // MSW only for two-register values; ValueType, Min and Max not for coils and discrete inputs.
    void ShowHide();

    TModbusOutputTag& m_Tag;
    TEditProperty* m_pItems[7] = {};
};
