// The prompts of a new input, one walk table per input type: what is asked, what is preset, and
// what the answers leave in the input.
#include <gtest/gtest.h>

#include <cwchar>

#include "engine/outputs/output.h"
#include "modbus/mbmgr.h"
#include "modbus/mbselections.h"
#include "ports/coms.h"
#include "setup/selection.h"
#include "setup/xmlsetup.h"
#include "setupmenus/tests/inputmenutest.h"

using menuwalk::Text;
using menuwalk::Wait;
using menuwalk::Walk;

namespace {

// Fixture that runs an input's creation prompts on the panel thread. The temporary menu lives only
// for the duration of the OnCreate call.
class NewInput : public inputmenutest::InputMenus {
protected:
    // The prompts of the input run on the panel.
    void Prompts(TInput& input) {
        panel().Start([&input] { return inputmenutest::TTestInputMenu(input, nullptr).OnCreate(); });
    }
};

TEST_F(NewInput, FourToTwentyMilliampsAsksTheResistorFromChannel3) {
    TInput& in = Input(L"4-20ma");
    in.m_Resistor = L"47";
    Prompts(in);
    // For a 4-20ma input the channel prompt shows channel 1, zero-padded with a sign.
    Walk(panel(), {{{}, L"Channel", L"+0000000001"}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish());
    // On channel 1 no resistor is asked for, yet the preset 47 is replaced by 100.
    EXPECT_EQ(CString(L"100"), in.m_Resistor.AsCString()) << "channels 1 and 2: not asked, but 100";

    in.m_Resistor = L"47";
    Prompts(in);
    // Typing 3 and SET moves to the Resistor prompt, which starts at 100. UP and SET choose the
    // next value, which is 200.
    Walk(panel(), {{{Text(L"3"), SET}, L"Resistor", L"100"}, {{UP, SET}, nullptr, nullptr}});
    EXPECT_EQ(unsigned(SET), panel().Finish());
    EXPECT_EQ(3, in.m_Channel.AsInteger());
    EXPECT_EQ(CString(L"200"), in.m_Resistor.AsCString());
}

TEST_F(NewInput, BridgeAsksForTheSenseLine) {
    TInput& in = Input(L"Bridge");
    in.m_HasVexciteSense = true;
    Prompts(in);
    Walk(panel(), {{{}, L"Channel", nullptr},
                   {{SET}, L"Differential", L"Yes"},
                   {{SET}, L"FullScale", L"78mV"},
                   {{SET}, L"Has VExcite+ Sense?", nullptr}});
    // At the sense question, CANCEL counts as answering no: the run still ends with SET, and the
    // earlier answers stay.
    panel().Press(CANCEL);
    EXPECT_EQ(unsigned(SET), panel().Finish()) << "CANCEL here is an answer: no sense line";
    EXPECT_FALSE(in.m_HasVexciteSense.AsInteger());
    EXPECT_TRUE(in.m_Differential.AsInteger());

    Prompts(in);
    // Four SETs confirm channel, differential, full scale and the sense question. Answering yes
    // with SET leads on to SenseChannel.
    Walk(panel(), {{{SET, SET, SET, SET}, L"SenseChannel", nullptr}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish());
    EXPECT_TRUE(in.m_HasVexciteSense.AsInteger());

    // CANCEL at an earlier prompt ends them there.
    Prompts(in);
    // SET passes the channel and CANCEL at Differential ends the run with CANCEL. The FullScale
    // preset of 78mV is left untouched.
    panel().Press(SET);
    panel().Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel().Finish());
    EXPECT_EQ(CString(L"78mV"), in.m_FullScale.AsCString()) << "a preset stands whatever was answered";
}

TEST_F(NewInput, PB200KeepsAskingUntilAFreePortIsChosen) {
    // COM6 is taken by "Radio" and COM7 is free.
    AddPort(6, L"Radio");
    AddPort(7);
    TInput& in = Input(L"Battery");
    in.m_COMPort = L"COM6:";
    in.SetType(L"PB200");
    Prompts(in);
    // Choosing the taken COM6 shows the notice for 2000 ms and then asks for the port again. UP
    // picks COM7, and no RS485 prompt follows.
    Walk(panel(), {{{}, L"COMPort", L"COM6:"},
                   {{SET}, L"Port unavailable!", L"Select new port..."},
                   {{Wait(2000)}, L"COMPort", L"COM6:"},
                   {{UP, SET}, L"PB200Param", nullptr},  // COM7: is not COM4: no RS485
                   {{SET}, L"SyncToGPSTime", nullptr}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish());
    EXPECT_EQ(CString(L"COM7:"), in.m_COMPort.AsCString());
    // Besides the port, the PB200 prompts leave a 60000 ms switched-power warm-up. Only the chosen
    // port takes the PB200 prefix.
    EXPECT_EQ(60000, in.m_SwitchedPower.m_WarmupMS.AsInteger());
    EXPECT_EQ(CString(L"PB200"), Coms.GetPrefix(7));
    EXPECT_EQ(CString(L"Radio"), Coms.GetPrefix(6));
    in.SetType(L"Battery");  // gives the port back

    // CANCEL on the port asked again: the registry's first free port.
    in.m_COMPort = L"COM6:";
    in.SetType(L"PB200");
    Prompts(in);
    Walk(panel(), {{{SET, Wait(2000)}, L"COMPort", L"COM6:"}});
    panel().Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel().Finish());
    // The number is parsed from the device name after "COM": for "COM7:", Mid(3) gives "7:" and
    // wcstol stops at the colon, giving 7.
    const int port = static_cast<int>(std::wcstol(in.m_COMPort.AsCString().Mid(3).c_str(), nullptr, 10));
    EXPECT_NE(6, port);
    EXPECT_EQ(Coms.GetDeviceName(port), in.m_COMPort.AsCString());
    EXPECT_EQ(CString(L"PB200"), Coms.GetPrefix(port));
    in.SetType(L"Battery");
}

TEST_F(NewInput, PB200ReadsTheWholePortNumber) {
    AddPort(1, L"Radio");
    AddPort(12);
    // COM12 is added to the choices here and removed again at the end, so the list of choices
    // stays as it was for other tests.
    g_siCOMPorts.AddSelection(L"COM12:");
    TInput& in = Input(L"PB200");
    Prompts(in);
    // COM12: is port 12 (free), not port 1 (taken).
    Walk(panel(), {{{LEFT, DOWN}, L"COMPort", L"COM12:"}, {{SET}, L"PB200Param", nullptr}});
    panel().Press({SET, SET});
    EXPECT_EQ(unsigned(SET), panel().Finish());
    EXPECT_EQ(CString(L"PB200"), Coms.GetPrefix(12));
    in.SetType(L"Battery");
    g_siCOMPorts.RemoveSelection(L"COM12:");
}

TEST_F(NewInput, ModbusSensorOnADiscreteInput) {
    TInput& in = Input(L"MBSensor");
    Prompts(in);
    // LEFT and SET at RegisterType choose the top entry, and the value type becomes discrete. The
    // notice appears because no port has the station as Modbus master.
    Walk(panel(), {{{}, L"DeviceID", nullptr},
                   {{SET, SET}, L"RegisterType", L"Holding Register"},
                   {{LEFT, SET}, L"ValueType", L"discrete"},
                   {{SET}, L"ExtendedRead", L"No"},
                   {{SET}, L"MBDeviceType", L"Serial"},
                   {{SET}, L"COMPort", L"COM4:"},
                   // No port on which the station is Modbus master.
                   {{SET}, L"Go to Station Setup*", L"Any key to continue"},
                   {{SET}, L"Timeout", nullptr},
                   {{SET}, L"Retries", nullptr}});
    panel().Press(SET);
    EXPECT_EQ(unsigned(SET), panel().Finish());
    EXPECT_EQ(5, in.m_ValueType.AsInteger());
    EXPECT_EQ(1, in.m_NumRegisters.AsInteger());
    EXPECT_EQ(0, in.m_RegisterType.AsInteger());
    // A discrete value takes one register. The IP port defaults to 502, the standard Modbus TCP
    // port, and the target register follows the base register.
    EXPECT_EQ(502, in.m_IPPort.AsInteger());
    EXPECT_EQ(in.m_TargetRegister.AsInteger(), in.m_BaseRegister.AsInteger());

    // A float takes two registers; CANCEL on the notice ends the prompts with it.
    Prompts(in);
    Walk(panel(), {{{SET, SET, UP, UP, UP, SET}, L"ValueType", nullptr}});
    while (panel().Line(1) != CString(L"float") && !panel().Done()) panel().Press(UP);
    Walk(panel(), {{{SET, SET, SET, SET}, L"Go to Station Setup*", nullptr}});
    panel().Press(CANCEL);
    // Cancelling at the notice ends the run, but the float chosen earlier has already set two
    // registers.
    EXPECT_EQ(unsigned(CANCEL), panel().Finish());
    EXPECT_EQ(2, in.m_NumRegisters.AsInteger());
}

TEST_F(NewInput, ModbusSensorOnTheStationsMasterPort) {
    if (!Coms.IsPort(3)) AddPort(3);
    CXMLSetup xml;
    // The setup makes serial port 3 a Modbus master port with one slave, so the prompts can offer
    // it.
    xml.OpenText(L"<ModbusMgr>\r\n<SerialPort3\r\nSlave = \"0#5\"\r\n/>\r\n</ModbusMgr>\r\n");
    CXMLToken token;
    xml.ReadNextToken(token);
    MBMgr.ReadSetup(xml);
    ASSERT_EQ(1, MBMgr.GetPortCount());
    TInput& in = Input(L"MBSensor");
    Prompts(in);
    // The master port is offered, and no notice follows.
    Walk(panel(), {{{SET, SET, SET, SET, SET, SET}, L"COMPort", L"COM3:"}, {{SET}, L"Timeout", nullptr}});
    panel().Press({SET, SET});
    EXPECT_EQ(unsigned(SET), panel().Finish());
    EXPECT_EQ(CString(L"COM3:"), in.m_COMPort.AsCString());
    MBMgr.InitSetup();
}

TEST_F(NewInput, QuadSEHalfMeterSetsTheUnits) {
    const struct {
        const wchar_t* measurement;
        const wchar_t* units;  // of the first output after the prompts
    } cases[] = {{L"Average", L"m"}, {L"VectorAverage", nullptr}};
    for (const auto& c : cases) {
        TInput& in = Input(L"QuadSE", c.measurement);
        TOutput& first = *in.m_pMeasurement->m_Outputs.front();
        const CString before = first.m_Units.AsCString();
        Prompts(in);
        // QuadSE starts on channel 3. UP from Foot at Circumference reaches the next choice, and
        // the units answer is Meters.
        Walk(panel(), {{{}, L"Channel", L"+0000000003"},
                       {{SET, SET}, L"Circumference", L"Foot"},
                       {{UP, SET}, L"ClockwiseRotation", nullptr},
                       {{SET}, L"QuadSEUnits", L"Meters"}});
        panel().Press(SET);
        EXPECT_EQ(unsigned(SET), panel().Finish());
        EXPECT_EQ(CString(L"Meters"), in.m_QuadSEUnits.AsCString());
        EXPECT_EQ(c.units ? CString(c.units) : before, first.m_Units.AsCString()) << CString(c.measurement).ToAnsi();
    }
}

TEST_F(NewInput, TypesWithoutPromptsAnswerSetAtOnce) {
    // These types, including an unknown one, return SET without a key being pressed.
    for (const wchar_t* type : {L"Battery", L"Solar", L"NoSuchBasicFunction"}) {
        TInput& in = Input(type);
        Prompts(in);
        EXPECT_EQ(unsigned(SET), panel().Finish(0)) << CString(type).ToAnsi();
    }
}

}  // namespace
