// The modem's stored configuration checked and corrected, and the registration waits, against a
// scripted modem on a simulated line, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "atresponder.h"
#include "cellular/modem.h"
#include "gprstest.h"
#include "buses/i2c/i2cmgr.h"
#include "buses/i2c/iomodlist.h"
#include "platform/board/boardconfig.h"
#include "platform/board/board.h"
#include "platform/board/i2c/i2cdigital.h"
#include "platform/kernel/clock.h"
#include "platform/serial/serial.h"
#include "platform/sim/cellularmodem.h"

using namespace gprstest;

namespace {

// True when any of the lines contains the text anywhere in it; an empty list gives false.
bool Has(const std::vector<std::wstring>& lines, const wchar_t* text) {
    for (const std::wstring& l : lines)
        if (l.find(text) != std::wstring::npos) return true;
    return false;
}

// Makes the protected bring-up steps of TGPRS and TestGPRS public, so each test can run one step
// on its own against the scripted modem.
class BringUpDevice : public TestGPRS {
public:
    using TGPRS::ConfigureModem;
    using TGPRS::ConfigureSettings;
    using TGPRS::IgnoreDSR;
    using TGPRS::InitModem;
    using TGPRS::WaitForGPRSRegister;
    using TGPRS::WaitForGSMRegister;
    using TGPRS::OnPreChangeProperty;
    using TestGPRS::DoPwrOn;
    using TestGPRS::SetAPN;
    bool APNMissing() const { return m_bAPNMissing; }
    using TestGPRS::SwitchPower;
    bool PortsNeedSaving() const { return m_bPortsNeedSaving; }
    // Lets a test plant the flag a correction would leave, so it can check that a later bring-up
    // clears or honours it.
    void SetPortsNeedSaving(bool save) { m_bPortsNeedSaving = save; }
};

// Each test gets one AtResponder on COM3:, a TModem opened on it, and a device whose wanted radio
// settings are bands 3 and 5, network 0 and modem type 0, with the modem's own settings not used.
class BringUp : public GPRSTest {
protected:
    void SetUp() override {
        GPRSTest::SetUp();
        // Each setup step is an ASSERT, so a failure ends SetUp before any test talks to a
        // half-built line.
        ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:CELL3"));
        ASSERT_TRUE(sim::AttachToPort(L"COM3:", &dev));
        modem.SetConfiguration(115200, 8, 0, 0, 1);
        ASSERT_TRUE(modem.OpenComm());
        modem.SetTimeout(30000);
        d.Enabled = true;
        d.ModemType = 0;
        d.Network = 0;
        d.AutoBand = false;
        d.ATTSupport = false;
        d.Band2g = 3;
        d.Band3g = 5;
        d.Operator = L"";
        d.UseModemSettings = false;
    }
    // The reverse of SetUp: the port closes before the responder leaves the line, then the base
    // fixture ends.
    void TearDown() override {
        modem.CloseComm();
        sim::Detach(&dev);
        GPRSTest::TearDown();
    }
    // The replies of a modem configured as the device wants it.
    void Matching(const char* bnd, const char* ws46, const char* cops = "+COPS: 0") {
        // Script replaces any earlier queue for the same command, so calling Matching again resets
        // every reply, and the last reply of a queue repeats for later queries.
        dev.Script("AT#SELINT?", {"#SELINT: 2"});
        dev.Script("AT#BND?", {std::string("#BND: ") + bnd});
        dev.Script("AT#AUTOBND?", {"#AUTOBND: 0"});
        dev.Script("AT#PLMNMODE?", {"#PLMNMODE: 1"});
        dev.Script("AT#ENS?", {"#ENS: 0"});
        dev.Script("AT+WS46?", {std::string("+WS46: ") + ws46});
        dev.Script("AT+COPS?", {cops});
        dev.Script("AT+CMGF?", {"+CMGF: 1"});
    }


    AtResponder dev;
    TModem modem{CString(L"COM3:")};
    BringUpDevice d;
};

// With the second argument false, ConfigureSettings only asks; a modem that already matches gets
// exactly these eight queries, in this order, and no write.
TEST_F(BringUp, MatchingConfigurationIsOnlyRead) {
    Matching("3,5", "25");
    EXPECT_TRUE(testsupport::OnThread([&] { return d.ConfigureSettings(modem, false); }));
    std::vector<std::string> want = {"AT#SELINT?", "AT#BND?", "AT#AUTOBND?", "AT#PLMNMODE?",
                                     "AT#ENS?",    "AT+WS46?", "AT+COPS?",   "AT+CMGF?"};
    EXPECT_EQ(dev.Commands(), want);
}

// For modem type 1 with network 2 the wanted answers are a single band, "#BND: 3", and "+WS46:
// 12".
TEST_F(BringUp, ModemType1HasOneBandAndWs46Is12) {
    d.ModemType = 1;
    d.Network = 2;
    Matching("3", "12");
    EXPECT_TRUE(testsupport::OnThread([&] { return d.ConfigureSettings(modem, false); }));
    Matching("3,5", "12");  // what a two-band modem answers does not match
    // The compare pass fails on "3,5"; the write pass then sends each differing setting once, and
    // the count of 1 shows neither was written by the earlier calls.
    EXPECT_FALSE(testsupport::OnThread([&] { return d.ConfigureSettings(modem, false); }));
    EXPECT_TRUE(testsupport::OnThread([&] { return d.ConfigureSettings(modem, true); }));
    EXPECT_EQ(dev.Count("AT#BND=3"), 1);
    EXPECT_EQ(dev.Count("AT+WS46=12"), 1);
}

// For modem type 0, network 0, 1 and 2 want +WS46 values 25, 12 and 22; each pair is checked
// against a fresh script.
TEST_F(BringUp, NetworkChoosesWs46) {
    for (auto [network, ws46] : {std::pair{0, "25"}, {1, "12"}, {2, "22"}}) {
        d.Network = network;
        Matching("3,5", ws46);
        EXPECT_TRUE(testsupport::OnThread([&] { return d.ConfigureSettings(modem, false); })) << network;
    }
}

// With UseModemSettings the compare, the write pass and ConfigureModem all succeed without one
// command reaching the modem.
TEST_F(BringUp, UseModemSettingsComparesAndWritesNothing) {
    d.UseModemSettings = true;
    EXPECT_TRUE(testsupport::OnThread([&] { return d.ConfigureSettings(modem, false); }));
    EXPECT_TRUE(testsupport::OnThread([&] { return d.ConfigureSettings(modem, true); }));
    EXPECT_TRUE(testsupport::OnThread([&] { return d.ConfigureModem(modem); }));
    EXPECT_TRUE(dev.Commands().empty());
}

// Manual mode 1 with no name, or with the wanted name, matches; another name, automatic mode 0 or
// an ERROR reply does not.
TEST_F(BringUp, OperatorMatching) {
    d.Operator = L"Carrier X";
    struct Case {
        const char* reply;
        bool match;
    } cases[] = {{"+COPS: 1", true},
                 {"+COPS: 1,0,\"Carrier X\"", true},
                 {"+COPS: 1,0,\"Carrier Y\"", false},
                 {"+COPS: 0", false},
                 {"ERROR", false}};
    for (const Case& c : cases) {
        Matching("3,5", "25", c.reply);
        EXPECT_EQ(testsupport::OnThread([&] { return d.ConfigureSettings(modem, false); }), c.match) << c.reply;
    }
    // With AutoBand the operator is automatic.
    d.AutoBand = true;
    // AutoBand on and "#AUTOBND: 2" reported: automatic mode with another operator still matches.
    Matching("3,5", "25", "+COPS: 0,0,\"Carrier Y\"");
    dev.Script("AT#AUTOBND?", {"#AUTOBND: 2"});
    EXPECT_TRUE(testsupport::OnThread([&] { return d.ConfigureSettings(modem, false); }));

    // The scripts still hold mode 0 with "Carrier Y", so with AutoBand off the write pass finds a
    // mismatch and selects the named operator once.
    d.AutoBand = false;
    EXPECT_TRUE(testsupport::OnThread([&] { return d.ConfigureSettings(modem, true); }));
    EXPECT_EQ(dev.Count("AT+COPS=1,0,\"Carrier X\""), 1);
}

TEST_F(BringUp, OperatorWithQuoteOrLineEndIsRefused) {
    // Each value would end the quoted AT argument or start a new command line; the write pass
    // fails, reports an error naming Operator, and no COPS= command goes out.
    for (const wchar_t* bad : {L"X\",1", L"X\rAT&F", L"X\nY"}) {
        d.Operator = bad;
        Matching("3,5", "25");
        testsupport::ReportLines lines;
        EXPECT_FALSE(testsupport::OnThread([&] { return d.ConfigureSettings(modem, true); }));
        bool named = false;
        for (const std::wstring& l : lines.Texts(REPORT_ERROR)) named |= l.find(L"Operator") != std::wstring::npos;
        EXPECT_TRUE(named);
        for (const std::string& c : dev.Commands()) EXPECT_EQ(c.find("COPS="), std::string::npos) << c;
    }
}

TEST_F(BringUp, OperatorPinAndApnRefuseQuotesAndLineEnds) {
    const struct {
        TProperty* setting;
        const wchar_t* name;
    } settings[] = {{&d.Operator, L"Operator"}, {&d.ModemPin, L"ModemPin"}, {&d.ModemAPN, L"ModemAPN"}};
    for (const auto& s : settings) {
        for (const wchar_t* bad : {L"a\"b", L"ab\r", L"a\nb", L"\x1b"}) {
            SCOPED_TRACE(testing::PrintToString(std::wstring(s.name) + L"=" + bad));
            // The copy takes the bad text, so the setting itself keeps its value while the check
            // judges the proposed one.
            TProperty proposed = *s.setting;
            proposed = bad;
            testsupport::ReportLines lines;
            // CANCEL with exactly one error line that names the setting, for quote, CR, LF and ESC
            // alike.
            EXPECT_EQ(d.OnPreChangeProperty(*s.setting, proposed), CANCEL);
            ASSERT_EQ(lines.Texts(REPORT_ERROR).size(), 1u);
            EXPECT_NE(lines.Texts(REPORT_ERROR)[0].find(s.name), std::wstring::npos);
        }
        TProperty good = *s.setting;
        // A dot and a blank are allowed: the proposal is accepted with SET.
        good = L"internet.example 12";
        EXPECT_EQ(d.OnPreChangeProperty(*s.setting, good), SET);
    }
    // Set before the check (a setup file): the APN is not used, and the link counts it missing.
    d.ModemAPN = L"inter\"net";
    testsupport::ReportLines lines;
    d.SetAPN();
    EXPECT_TRUE(d.APNMissing());
    EXPECT_TRUE(Has(lines.Texts(REPORT_ERROR), L"ModemAPN"));
    d.ModemAPN = L"internet";
    d.SetAPN();
    EXPECT_FALSE(d.APNMissing());
}

TEST_F(BringUp, MismatchIsCorrectedAndTheModemRestarted) {
    // "#BND: 1,1" differs, so ConfigureModem returns false and marks both multiplexed ports for
    // saving.
    Matching("1,1", "25");
    EXPECT_FALSE(testsupport::OnThread([&] { return d.ConfigureModem(modem); }));
    EXPECT_TRUE(d.PortsNeedSaving());
    // After the first mismatch the modem gets the reset commands and every setting written, each
    // once, then AT&W0 and AT#REBOOT.
    for (const char* c : {"AT&F1&P", "AT&D2&S0 S0=0", "AT#SELINT=2", "AT#BND=3,5", "AT#AUTOBND=0", "AT#PLMNMODE=1",
                          "AT#ENS=0", "AT+WS46=25", "AT+COPS=0", "AT+CMGF=1", "AT&W0", "AT#REBOOT"})
        EXPECT_EQ(dev.Count(c), 1) << c;
    // The check stopped at #BND: the queries after it were not sent.
    EXPECT_EQ(dev.Count("AT#AUTOBND?"), 0);
}

TEST_F(BringUp, GsmRegistration) {
    // Stat 2 twice, then 5: the wait returns true once 5 arrives, and the state reads "GSM
    // Roaming".
    dev.Script("AT+CREG?", {"+CREG: 0,2", "+CREG: 0,2", "+CREG: 0,5"});
    EXPECT_TRUE(testsupport::OnThread([&] { return d.WaitForGSMRegister(modem); }));
    EXPECT_EQ(d.GetState(), CString(L"GSM Roaming"));

    // A single-entry queue repeats, so stat 3 comes back on every query.
    dev.Script("AT+CREG?", {"+CREG: 0,3"});
    DWORD took = 0;
    EXPECT_FALSE(testsupport::OnThread([&] {
        DWORD t0 = GetTickCount();
        bool r = d.WaitForGSMRegister(modem);
        took = GetTickCount() - t0;
        return r;
    }));
    EXPECT_EQ(d.GetState(), CString(L"GSM Denied"));
    // Stat 3 never ends the wait early: it gives up after five to a little over five minutes of
    // virtual time, with "GSM Denied".
    EXPECT_GE(took, 300000u);
    EXPECT_LT(took, 320000u);
}

TEST_F(BringUp, GprsRegistrationIsIgnoredAfterAMinute) {
    // Stat 2 repeated: after 60 to 70 seconds the wait stops waiting and still returns true, with
    // state "GPRS Ignore".
    dev.Script("AT+CGREG?", {"+CGREG: 0,2"});
    DWORD took = 0;
    EXPECT_TRUE(testsupport::OnThread([&] {
        DWORD t0 = GetTickCount();
        bool r = d.WaitForGPRSRegister(modem);
        took = GetTickCount() - t0;
        return r;
    }));
    EXPECT_EQ(d.GetState(), CString(L"GPRS Ignore"));
    EXPECT_GE(took, 60000u);
    EXPECT_LT(took, 70000u);

    // Stat 1 returns true at once with state "GPRS Ready".
    dev.Script("AT+CGREG?", {"+CGREG: 0,1"});
    EXPECT_TRUE(testsupport::OnThread([&] { return d.WaitForGPRSRegister(modem); }));
    EXPECT_EQ(d.GetState(), CString(L"GPRS Ready"));
}

TEST_F(BringUp, StopEndsTheRegistrationWaits) {
    dev.Script("AT+CREG?", {"+CREG: 0,2"});
    dev.Script("AT+CGREG?", {"+CGREG: 0,2"});
    // The wait runs on its own thread; five virtual seconds in, disabling the device must end it
    // within 20 more seconds.
    HANDLE h = testsupport::Spawn([&] { return d.WaitForGSMRegister(modem) ? 1 : 0; });
    ASSERT_TRUE(VirtualClock::RunFor(5000));
    d.Enabled = false;
    testsupport::RunUntil([&] { return testsupport::Ended(h); }, 20000);
    // Preset to 9 so that an exit code that was never written cannot pass as 0; 0 means the wait
    // returned false.
    DWORD code = 9;
    GetExitCodeThread(h, &code);
    CloseHandle(h);
    EXPECT_EQ(code, 0u);
    // With the device still disabled, the GPRS wait returns false as well.
    EXPECT_FALSE(testsupport::OnThread([&] { return d.WaitForGPRSRegister(modem); }));
}

TEST_F(BringUp, IgnoreDsrForModemType2) {
    // Only modem type 2 ignores DSR; types 0 and 1 do not.
    for (auto [type, ignore] : {std::pair{0, false}, {1, false}, {2, true}}) {
        d.ModemType = type;
        EXPECT_EQ(d.IgnoreDSR(), ignore) << type;
    }
}

// The whole bring-up: the command port, then the data port and, after a correction, the SMS port.
class FullBringUp : public BringUp {
protected:
    // The port is closed and the responder detached so that InitModem opens COM3: itself; GPR3:
    // and SMS3: get their own responders, both reporting text mode.
    void SetUp() override {
        BringUp::SetUp();
        modem.CloseComm();
        sim::Detach(&dev);
        ASSERT_TRUE(SetCommPortMapping(L"GPR3:", "sim:GPR3"));
        ASSERT_TRUE(SetCommPortMapping(L"SMS3:", "sim:SMS3"));
        ASSERT_TRUE(sim::AttachToPort(L"GPR3:", &data));
        ASSERT_TRUE(sim::AttachToPort(L"SMS3:", &sms));
        d.ModemAPN = L"internet";
        d.SetAPNMissing(false);
        for (AtResponder* r : {&data, &sms}) r->Script("AT+CMGF?", {"+CMGF: 1"});
    }
    // Unplugged keeps CTS and DSR low from the moment of attach; the scripts then answer as a
    // registered modem with firmware 10.00.146 and a carrier named in #SERVINFO.
    void Attach(bool plugged = true) {
        if (!plugged) dev.Unplugged();
        ASSERT_TRUE(sim::AttachToPort(L"COM3:", &dev));
        Matching("3,5", "25");
        dev.Script("AT+CREG?", {"+CREG: 0,1"});
        dev.Script("AT+CGREG?", {"+CGREG: 0,1"});
        dev.Script("AT+CGMR", {"10.00.146"});
        dev.Script("AT#SERVINFO", {"#SERVINFO: 512,-73,\"Carrier X\",\"26201\",37,6C0B,03,1,,\"II\",01,6"});
    }
    // BringUp::TearDown is skipped: its port was closed in SetUp. dev, attached by Attach, is
    // detached last.
    void TearDown() override {
        sim::Detach(&data);
        sim::Detach(&sms);
        GPRSTest::TearDown();
        sim::Detach(&dev);
    }
    // Measures InitModem in ticks of the clock the code sees.
    bool Run(DWORD* took = nullptr) {
        return testsupport::OnThread([&] {
            DWORD t0 = GetTickCount();
            bool r = d.InitModem();
            if (took) *took = GetTickCount() - t0;
            return r;
        });
    }

    AtResponder data, sms;
};

TEST_F(FullBringUp, InstantModemComesUpInSecondsOfVirtualTime) {
    Attach();
    d.ModemPin = L"4321";
    // The first AT+CMGF? fails and the next gives text mode; AT+CPIN? answers READY.
    dev.Script("AT+CMGF?", {"+CMS ERROR: 311", "+CMGF: 1"});
    dev.Script("AT+CPIN?", {"+CPIN: READY"});
    testsupport::ReportLines lines;
    DWORD took = 0;
    EXPECT_TRUE(Run(&took));
    EXPECT_TRUE(d.ModemReady());
    EXPECT_LT(took, 20000u);
    const auto texts = lines.Texts();
    EXPECT_TRUE(Has(texts, L"Modem Firmware Version 10.00.146"));
    EXPECT_TRUE(Has(texts, L"Modem Carrier is Carrier X, Signal strength is -73 dBm, support for GPRS: 1"));
    // The PIN goes to the modem once but shows up in no report line.
    for (const std::wstring& l : texts) EXPECT_EQ(l.find(L"4321"), std::wstring::npos) << l;
    EXPECT_EQ(dev.Count("AT+CPIN=\"4321\""), 1);
    EXPECT_EQ(d.GetState(), CString(L"GPRS Ready"));
    // The data port initialised without saving; the SMS port left alone.
    EXPECT_EQ(data.Count("ATZE1V1&P"), 1);
    EXPECT_EQ(data.Count("AT&W0"), 0);
    EXPECT_TRUE(sms.Commands().empty());

    // A later bring-up reports only what changed.
    dev.Script("AT#SERVINFO", {"#SERVINFO: 512,-91,\"Carrier Y\",\"26202\",37,6C0B,03,1,,\"II\",01,6"});
    testsupport::ReportLines again;
    EXPECT_TRUE(Run());
    const auto later = again.Texts();
    EXPECT_FALSE(Has(later, L"Modem Firmware Version"));
    EXPECT_TRUE(Has(later, L"Modem Carrier is Carrier Y"));
    EXPECT_TRUE(Has(later, L"Signal strength changed -73 -> -91 dBm"));
    EXPECT_FALSE(Has(later, L"Support for GPRS"));
}

TEST_F(FullBringUp, NoCtsThreeTimesIsCommFailure) {
    // With CTS low from the start, each of three attempts reports "No CTS.", the bring-up ends in
    // "Comm Error!", and no command line reaches the modem.
    Attach(false);
    testsupport::ReportLines lines;
    EXPECT_FALSE(Run());
    EXPECT_FALSE(d.ModemReady());
    int noCts = 0;
    for (const std::wstring& l : lines.Texts(REPORT_ERROR)) noCts += l.find(L"No CTS.") != std::wstring::npos;
    EXPECT_EQ(noCts, 3);
    EXPECT_TRUE(Has(lines.Texts(REPORT_WARNING), L"modem comm failed"));
    EXPECT_EQ(d.GetState(), CString(L"Comm Error!"));
    EXPECT_TRUE(dev.Commands().empty());
}

TEST_F(FullBringUp, NoOkThreeTimesIsCommFailure) {
    Attach();
    // An empty reply is silence, so ATE1V1 never gets its OK.
    dev.Script("ATE1V1", {""});
    testsupport::ReportLines lines;
    EXPECT_FALSE(Run());
    EXPECT_TRUE(Has(lines.Texts(REPORT_WARNING), L"modem comm failed"));
    EXPECT_EQ(d.GetState(), CString(L"Comm Error!"));
    // Each attempt tried to leave data mode.
    int escapes = 0;
    const std::string raw = dev.Raw();
    for (size_t at = 0; (at = raw.find("+++", at)) != std::string::npos; at += 3) ++escapes;
    EXPECT_EQ(escapes, 3);
}

TEST_F(FullBringUp, PinWithQuoteIsNotSent) {
    Attach();
    // The quote makes the PIN unsendable: the bring-up fails, an error names ModemPin, no CPIN=
    // goes out, and the SIM status keeps the modem's reply.
    d.ModemPin = L"12\"34";
    dev.Script("AT+CMGF?", {"+CMS ERROR: 311"});
    dev.Script("AT+CPIN?", {"+CPIN: SIM PIN"});
    testsupport::ReportLines lines;
    EXPECT_FALSE(Run());
    EXPECT_TRUE(Has(lines.Texts(REPORT_ERROR), L"ModemPin"));
    for (const std::string& c : dev.Commands()) EXPECT_EQ(c.find("CPIN="), std::string::npos) << c;
    EXPECT_EQ(d.GetSIMStatus(), CString(L"+CPIN: SIM PIN"));
}

TEST_F(FullBringUp, CorrectionRestartsAndSavesBothPorts) {
    Attach();
    // The first #BND reply differs and the second matches, so one correction and one reboot lead
    // to a good second pass.
    dev.Script("AT#BND?", {"#BND: 1,1", "#BND: 3,5"});
    testsupport::ReportLines lines;
    EXPECT_TRUE(Run());
    EXPECT_TRUE(Has(lines.Texts(REPORT_WARNING), L"Cell phone configuration was corrected. Cycling power."));
    EXPECT_EQ(dev.Count("AT#REBOOT"), 1);
    for (AtResponder* r : {&data, &sms}) {
        // A correction resets and saves both the data and the SMS port.
        EXPECT_EQ(r->Count("AT&F1E1V1&P"), 1);
        EXPECT_EQ(r->Count("AT&W0"), 1);
    }
    // Saved: the next bring-up leaves the SMS port alone.
    EXPECT_TRUE(Run());
    // The save cleared the flag, so the SMS port's AT&W0 count stays at 1 after the next bring-up.
    EXPECT_EQ(sms.Count("AT&W0"), 1);
}

TEST_F(FullBringUp, NoGsmRegistrationFails) {
    Attach();
    dev.Script("AT+CREG?", {"+CREG: 0,2"});
    testsupport::ReportLines lines;
    // Three attempts of five minutes each.
    bool ok = true;
    HANDLE h = testsupport::Spawn([&] { ok = d.InitModem(); });
    // Three attempts of five minutes each fit in the twenty-minute limit, stepped a second at a
    // time.
    testsupport::RunUntil([&] { return testsupport::Ended(h); }, 1200000, 1000);
    CloseHandle(h);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Has(lines.Texts(REPORT_WARNING), L"Could not register to the GSM network. Cycling power."));
}

}  // namespace

// ---- power: counted uses, the power requirement, the relay, the power window ----

namespace {

class ModemPower : public FullBringUp {
protected:
    // Real power with a five-second warm-up and no relay line; the modem answers as registered
    // from the start.
    void SetUp() override {
        FullBringUp::SetUp();
        d.realPower = true;
        d.UseDigIO = false;
        d.Warmup = 5;
        Attach();
    }
    // A modem left on is switched off so the power requirement on COM3: is released; the bus
    // threads stop only when StartDigital ran.
    void TearDown() override {
        if (d.IsPowered()) Switch(false);
        if (bus) {
            testsupport::OnThread([] {
                IOModList.OnAppExit();
                i2cMgr.StopThread();
                return 0;
            });
        }
        FullBringUp::TearDown();
    }
    bool Switch(bool on, DWORD* took = nullptr) {
        return testsupport::OnThread([&] {
            const DWORD t0 = GetTickCount();
            const bool r = d.SwitchPower(on, false);
            if (took) *took = GetTickCount() - t0;
            return r;
        });
    }
    bool PwrOn(bool on) {
        return testsupport::OnThread([&] { return d.DoPwrOn(on); });
    }
    // One simulated digital module, number 1.
    void StartDigital() {
        BoardConfig::SetInt(L"Modules", L"Analog", 0);
        BoardConfig::SetInt(L"Modules", L"Digital", 1);
        BoardConfig::SetInt(L"Modules", L"Display", 0);
        bus = true;
        testsupport::OnThread([] {
            i2cMgr.StartThread();
            return 0;
        });
        testsupport::RunUntil([] { return i2cMgr.GetDeviceCount() == 1; }, 60000);
        testsupport::OnThread([] {
            IOModList.OnAppInit();
            return 0;
        });
        testsupport::RunUntil([] { return IOModList.GetDigitalIO(1) != nullptr; }, 60000);
        ASSERT_NE(nullptr, i2csim::FindDigital(1));
    }
    // The number of power requirements held on COM3:.
    static int Held() { return board::PowerRequirementCount(L"COM3:"); }

    bool bus = false;
};

TEST_F(ModemPower, TwoUsersPowerOnceAndOffAtTheSecondRelease) {
    testsupport::ReportLines lines;
    DWORD took = 0;
    EXPECT_TRUE(Switch(true, &took));
    // Without a relay the warm-up follows the power requirement.
    EXPECT_GE(took, 5000u);
    EXPECT_TRUE(d.IsPowered());
    EXPECT_EQ(Held(), 1);
    EXPECT_EQ(d.CountOf("SignalSMSStart"), 1);
    EXPECT_EQ(d.CountOf("RasDialer"), 1);

    // A second user only adds a count: no warm-up, no second requirement, and AT+CGMR shows one
    // bring-up.
    EXPECT_TRUE(Switch(true, &took));
    EXPECT_LT(took, 100u);
    EXPECT_EQ(d.GetPowerUses(), 2);
    EXPECT_EQ(Held(), 1);
    EXPECT_EQ(dev.Count("AT+CGMR"), 1);  // brought up once

    // The first release leaves the modem on for the other user: no hang-up yet.
    EXPECT_TRUE(Switch(false));
    EXPECT_TRUE(d.IsPowered());
    EXPECT_EQ(Held(), 1);
    EXPECT_EQ(d.CountOf("RasHangup"), 0);

    // The last release powers off, drops the requirement, hangs up, stops SMS once and sets
    // "Standby-Off".
    EXPECT_TRUE(Switch(false));
    EXPECT_FALSE(d.IsPowered());
    EXPECT_EQ(d.GetPowerUses(), 0);
    EXPECT_EQ(Held(), 0);
    EXPECT_EQ(d.CountOf("RasHangup"), 1);
    EXPECT_EQ(d.CountOf("SignalSMSStop"), 1);
    EXPECT_EQ(d.GetState(), CString(L"Standby-Off"));
    // No relay was asked for.
    for (const std::wstring& l : lines.Texts(REPORT_ERROR)) EXPECT_EQ(l.find(L"relay"), std::wstring::npos) << l;
}

// The modem never answers: the switch-on fails but still counts as powered and SMS is not started;
// one release then powers it off.
TEST_F(ModemPower, ModemThatDoesNotComeUpStaysCountedAsPowered) {
    sim::Detach(&dev);
    Attach(false);
    EXPECT_FALSE(Switch(true));
    EXPECT_TRUE(d.IsPowered());
    EXPECT_EQ(d.CountOf("SignalSMSStart"), 0);
    EXPECT_TRUE(Switch(false));
    EXPECT_FALSE(d.IsPowered());
    EXPECT_EQ(Held(), 0);
}

TEST_F(ModemPower, SmsStopWaitIsBounded) {
    // An SMS service that never stops: the last WaitForSMSStop call must carry 60000, and the
    // switch-off still completes with a warning.
    d.smsServiceStops = false;
    EXPECT_TRUE(Switch(true));
    testsupport::ReportLines lines;
    EXPECT_TRUE(Switch(false));
    EXPECT_FALSE(d.IsPowered());
    EXPECT_EQ(Held(), 0);
    bool bounded = false;
    for (const Call& c : d.Calls())
        if (c.op == "WaitForSMSStop") bounded = c.args == "60000";
    EXPECT_TRUE(bounded);
    EXPECT_TRUE(Has(lines.Texts(REPORT_WARNING), L"SMS service did not stop within 60 s"));
}

TEST_F(ModemPower, RelayOnADigitalLine) {
    StartDigital();
    d.UseDigIO = true;
    d.RelayModule = 1;
    d.RelayChannel = 4;
    d.Warmup = 30;
    i2csim::DigitalModule* mod = i2csim::FindDigital(1);
    // UseDigIO off: the module is not touched.
    d.UseDigIO = false;
    EXPECT_TRUE(Switch(true));
    EXPECT_TRUE(Switch(false));
    EXPECT_EQ(mod->Config().inputs, 0xFF);
    d.UseDigIO = true;
    for (bool invert : {false, true}) {
        SCOPED_TRACE(invert ? "inverted" : "plain");
        d.RelayInvertOutput = invert;
        DWORD took = 0;
        EXPECT_TRUE(Switch(true, &took));
        // The relay's warm-up, not a second one after the power requirement.
        EXPECT_GE(took, 30000u);
        EXPECT_LT(took, 55000u);
        // Low switches the relay on; inverted, high.
        EXPECT_EQ(mod->Level(4), invert);
        EXPECT_TRUE(Switch(false));
        EXPECT_EQ(mod->Level(4), !invert);
    }
}

TEST_F(ModemPower, MissingRelayModuleStillBringsTheModemUp) {
    // No module 2 exists: the relay error names DIO2:3, yet the modem still comes up.
    d.UseDigIO = true;
    d.RelayModule = 2;
    d.RelayChannel = 3;
    testsupport::ReportLines lines;
    EXPECT_TRUE(Switch(true));
    EXPECT_TRUE(Has(lines.Texts(REPORT_ERROR), L"Unable to enable relay on DIO2:3"));
    EXPECT_TRUE(d.ModemReady());
}

TEST_F(ModemPower, PowerWindowTakesOneUse) {
    d.PwrOnAction = L"Connect";
    // A second PwrOn(true) in the same window takes no further use and no further SwitchPower.
    EXPECT_TRUE(PwrOn(true));
    EXPECT_TRUE(PwrOn(true));
    EXPECT_EQ(d.GetPowerUses(), 1);
    EXPECT_EQ(d.CountOf("SwitchPower"), 1);
    EXPECT_TRUE(d.IsScheduledOn());
    EXPECT_EQ(d.CountOf("CreateRelay"), 1);
    // Another user keeps the modem on after the window.
    EXPECT_TRUE(Switch(true));
    EXPECT_TRUE(PwrOn(false));
    EXPECT_FALSE(d.IsScheduledOn());
    EXPECT_TRUE(d.IsPowered());
    EXPECT_EQ(d.CountOf("DeleteRelay"), 1);
    EXPECT_TRUE(Switch(false));
    EXPECT_FALSE(d.IsPowered());
}

TEST_F(ModemPower, FailedPowerOnStopsRetrying) {
    sim::Detach(&dev);
    Attach(false);
    struct Case {
        const wchar_t* interval;
        bool disable;
        const wchar_t* line;
    } cases[] = {
        {L"00:00:00", false, L"aborting PwrOn(true), interval <= 0"},
        {L"24:00:00", true, L"aborting PwrOn(true), GPRS disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.line)));
        d.PwrOnInterval = c.interval;
        d.SetScheduledOn(false);
        // The clock change of the test's start is not an event of this window.
        testsupport::OnThread([&] { return d.CheckForEvent(0); });
        testsupport::ReportLines lines;
        HANDLE h = testsupport::Spawn([&] {
            if (c.disable) d.Enabled = false;  // as if disabled while it tried
            EXPECT_FALSE(d.DoPwrOn(true));
        });
        testsupport::RunUntil([&] { return testsupport::Ended(h); }, 600000, 10);
        CloseHandle(h);
        EXPECT_TRUE(Has(lines.Texts(REPORT_DEBUG), c.line));
        EXPECT_FALSE(d.IsPowered());
        EXPECT_EQ(d.GetPowerUses(), 0);
        EXPECT_EQ(Held(), 0);
        // Re-enabled so the next case starts from the same state.
        d.Enabled = true;
    }
}

TEST_F(ModemPower, StopEndsTheWarmup) {
    // A 600-second warm-up is cut by the stop within 2 virtual seconds, and ATE1V1 is never sent:
    // the bring-up does not follow.
    d.Warmup = 600;
    HANDLE h = testsupport::Spawn([&] { d.SwitchPower(true, false); });
    testsupport::RunUntil([&] { return d.GetPowerUses() == 1; }, 1000, 1);
    d.TComsDevice::SignalStop();
    DWORD t0 = GetTickCount();
    testsupport::RunUntil([&] { return testsupport::Ended(h); }, 600000, 10);
    CloseHandle(h);
    EXPECT_LT(GetTickCount() - t0, 2000u);
    EXPECT_EQ(dev.Count("ATE1V1"), 0);
}

}  // namespace

// ---- against the cellular modem simulator ----

namespace {

// One simulated cellular modem, number 3, serves all three ports, with the same wanted settings as
// the scripted tests.
class SimulatedModem : public GPRSTest {
protected:
    void SetUp() override {
        GPRSTest::SetUp();
        ASSERT_TRUE(SetCommPortMapping(L"COM3:", "sim:CELL3"));
        ASSERT_TRUE(SetCommPortMapping(L"GPR3:", "sim:GPR3"));
        ASSERT_TRUE(SetCommPortMapping(L"SMS3:", "sim:SMS3"));
        ASSERT_TRUE(modem.AttachToPorts());
        d.realPower = true;
        d.Enabled = true;
        d.ModemType = 0;
        d.Network = 0;
        d.AutoBand = false;
        d.Band2g = 3;
        d.Band3g = 5;
        d.Warmup = 5;
        d.ModemAPN = L"internet";
        d.SetAPNMissing(false);
    }
    void TearDown() override {
        if (d.IsPowered()) Switch(false);
        modem.Detach();
        GPRSTest::TearDown();
    }
    bool Switch(bool on, DWORD* took = nullptr) {
        return testsupport::OnThread([&] {
            const DWORD t0 = GetTickCount();
            const bool r = d.SwitchPower(on, false);
            if (took) *took = GetTickCount() - t0;
            return r;
        });
    }

    sim::CellularModem modem{3};
    BringUpDevice d;
};

TEST_F(SimulatedModem, FullBringUpCorrectsTheModemAndTakesSecondsOfVirtualTime) {
    d.ModemPin = L"4321";
    modem.SetPin("4321");
    // GSM registers at 3 seconds and GPRS at 4 seconds of simulated time; until then both report
    // stat 2.
    modem.SetRegistration({{0, 2}, {3000 * sim::kMs, 1}}, {{0, 2}, {4000 * sim::kMs, 1}});
    testsupport::ReportLines lines;
    DWORD took = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(Switch(true, &took));
    EXPECT_TRUE(d.ModemReady());
    // Warm-up, the correction's restart and the registration: seconds, not minutes.
    EXPECT_LT(took, 60000u);
    // Both virtual and wall-clock time stay under a minute.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_EQ(modem.Reboots(), 1);
    EXPECT_EQ(modem.Setting("#BND"), "3,5");
    EXPECT_EQ(modem.Setting("#PLMNMODE"), "1");
    EXPECT_EQ(modem.Setting("+WS46"), "25");
    EXPECT_EQ(modem.Setting("+CMGF"), "1");
    // At least three saves: the command port's profile and both multiplexed ports.
    EXPECT_GE(modem.Saves(), 3);  // the command port's profile and both multiplexed ports
    EXPECT_EQ(d.GetState(), CString(L"Standby-On*"));
    EXPECT_TRUE(Has(lines.Texts(), L"Cell phone configuration was corrected. Cycling power."));
    EXPECT_TRUE(Has(lines.Texts(), L"Modem Carrier is Simulated, Signal strength is -73 dBm, support for GPRS: 1"));
    for (const std::wstring& l : lines.Texts()) EXPECT_EQ(l.find(L"4321"), std::wstring::npos) << l;
    int pins = 0;
    // In the transcript, "C> " marks lines sent on the command channel.
    for (const std::string& l : modem.Transcript()) pins += l == "C> AT+CPIN=\"4321\"";
    EXPECT_GE(pins, 1);

    // The second bring-up finds the configuration as wanted.
    EXPECT_TRUE(Switch(false));
    EXPECT_EQ(board::PowerRequirementCount(L"COM3:"), 0);
    EXPECT_TRUE(Switch(true));
    // A second power cycle finds the settings as wanted: the reboot count stays at 1.
    EXPECT_EQ(modem.Reboots(), 1);
}

TEST_F(SimulatedModem, UseModemSettingsNeverResetsThePorts) {
    d.UseModemSettings = true;
    // The flag planted here is cleared without any &F on any channel or a reboot; only the two
    // multiplexed ports save, once each.
    d.SetPortsNeedSaving(true);  // left from a correction before the setting was turned on
    EXPECT_TRUE(Switch(true));
    EXPECT_FALSE(d.PortsNeedSaving());
    EXPECT_EQ(modem.Reboots(), 0);
    for (auto c : {sim::CellularModem::Channel::Command, sim::CellularModem::Channel::Data,
                   sim::CellularModem::Channel::Sms})
        for (const std::string& l : modem.Commands(c)) EXPECT_EQ(l.find("&F"), std::string::npos) << l;
    int saved = 0;
    for (const std::string& l : modem.Transcript()) saved += l == "G> AT&W0" || l == "S> AT&W0";
    EXPECT_EQ(saved, 2);
}

TEST_F(SimulatedModem, DialogueThroughFaults) {
    // The power requirement is taken by name and forced, so this bare TModem can talk to the
    // simulator without the device.
    const auto h = board::SetPowerRequirement(L"COM3:", board::PwrDeviceD0, board::POWER_NAME | board::POWER_FORCE,
                                              nullptr, 0);
    TModem m(CString(L"COM3:"));
    m.SetConfiguration(115200, 8, 0, 0, 1);
    ASSERT_TRUE(m.OpenComm());
    m.SetTimeout(5000);
    m.EscapeCommFunction(SETDTR);
    const auto run = [&](const wchar_t* command) {
        // Each command gets up to three tries of five seconds each.
        return testsupport::OnThread([&] { return m.HayesRetry(command, 3, 5000); });
    };
    // An echo in two reads, a slow reply, one silence, one ERROR: each still gets its answer.
    modem.SetFault("AT+CSQ", sim::CellularModem::Fault::SplitEcho, 150 * sim::kMs, 1);
    EXPECT_EQ(run(L"AT+CSQ"), CString(L"+CSQ: 20,0"));
    modem.SetFault("AT+CGMR", sim::CellularModem::Fault::Delay, 3000 * sim::kMs, 1);
    EXPECT_EQ(run(L"AT+CGMR"), CString(L"10.00.146"));
    modem.SetFault("AT+CREG", sim::CellularModem::Fault::Silent, 0, 1);
    EXPECT_EQ(run(L"AT+CREG?"), CString(L"+CREG: 0,1"));
    modem.SetFault("AT+CGREG", sim::CellularModem::Fault::Error, 0, 3);
    EXPECT_EQ(run(L"AT+CGREG?"), CString(L"ERROR"));
    // The hang-up's line sequence as the modem saw it.
    testsupport::OnThread([&] {
        m.Hangup();
        return 0;
    });
    const auto t = modem.Transcript();
    // DTR must drop, then rise again, and ATH must come before the drop.
    const auto drop = std::find(t.begin(), t.end(), "C: DTR 0");
    ASSERT_NE(drop, t.end());
    EXPECT_TRUE(std::find(drop, t.end(), "C: DTR 1") != t.end());
    EXPECT_TRUE(std::find_if(t.begin(), drop, [](const std::string& l) {
                    return l.size() >= 3 && l.compare(l.size() - 3, 3, "ATH") == 0;
                }) != drop);
    m.CloseComm();
    board::ReleasePowerRequirement(h);
}

TEST_F(SimulatedModem, SilentModemAndNoRegistration) {
    // Registration never arrives: twenty virtual minutes are enough for the bring-up to give up,
    // with both warnings.
    modem.SetRegistration({{0, 2}}, {{0, 2}});
    d.UseModemSettings = true;
    testsupport::ReportLines lines;
    bool ok = true;
    HANDLE h = testsupport::Spawn([&] { ok = d.SwitchPower(true, false); });
    testsupport::RunUntil([&] { return testsupport::Ended(h); }, 1200000, 1000);
    CloseHandle(h);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(Has(lines.Texts(REPORT_WARNING), L"Could not register to the GSM network. Cycling power."));
    EXPECT_TRUE(Has(lines.Texts(REPORT_WARNING), L"modem comm failed"));
    // With UseModemSettings no radio setting is queried, written or rebooted for, even across the
    // failed attempts.
    EXPECT_EQ(d.GetState(), CString(L"Standby-On*"));
    // UseModemSettings: nothing of the radio settings compared or written.
    for (const std::string& l : modem.Transcript())
        for (const char* radio : {"#SELINT", "#BND", "#AUTOBND", "#PLMNMODE", "#ENS", "+WS46", "+COPS", "#REBOOT"})
            EXPECT_EQ(l.find(radio), std::string::npos) << l;
}

}  // namespace
