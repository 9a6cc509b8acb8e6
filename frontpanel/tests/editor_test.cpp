// The value editors through the scripted-key harness.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "base/values/timetext.h"
#include "buses/i2c/tests/i2c_bus_helpers.h"
#include "frontpanel/dorsel.h"
#include "setup/property.h"
#include "frontpanel_harness.h"

namespace {

constexpr EDisplayEvents kBackspace = EDisplayEvents(0xFF08);
constexpr EDisplayEvents kDelete = EDisplayEvents(0xFF7F);

TEST(EditChar, StepsTypesAndEnds) {
    TFrontPanelHarness panel;
    {
        ReportLines lines;
        CString text = L"a";
        EXPECT_EQ(CANCEL, dorsel.EditChar(text, 0, L"", L"", 0));
        EXPECT_TRUE(lines.Has(REPORT_DEBUG, L"Set of valid chars is empty!"));
    }
    const struct {
        const wchar_t* text;
        const wchar_t* allowed;
        std::vector<EDisplayEvents> keys;
        unsigned result;
        const wchar_t* after;
    } cases[] = {
        {L"x1y", L"0123", {UP, UP, SET}, SET, L"x3y"},
        {L"x3y", L"0123", {UP, LEFT}, LEFT, L"x0y"},          // after the last, the first
        {L"x0y", L"0123", {DOWN, RIGHT}, RIGHT, L"x3y"},      // before the first, the last
        {L"x?y", L"0123", {UP, SET}, SET, L"x0y"},            // not allowed: the first is next
        {L"x?y", L"0123", {DOWN, SET}, SET, L"x3y"},
        {L"x1y", L"0123", {UP, CANCEL}, CANCEL, L"x1y"},      // unchanged
        {L"x1y", L"0123", {KeyEvent(L'2')}, RIGHT, L"x2y"},  // typed and taken
        {L"x1y", L"0123", {KeyEvent(L'9'), EVENT_CARDCHANGE, EDisplayEvents(0), SET}, SET, L"x1y"},
        {L"x1y", L"0123", {KeyEvent(L'e')}, KeyEvent(L'e'), L"x1y"},  // in extra
        {L"x1y", L"0 12", {kBackspace}, LEFT, L"x y"},
        {L"x1y", L"0123", {kBackspace, kDelete, SET}, SET, L"x1y"},  // no space allowed: ignored
        {L"x1y", L"0 12", {kDelete, RIGHT}, RIGHT, L"x y"},
        {L"", L"0123", {UP, SET}, SET, L"1"},  // an empty text gets the character
        {L"x1y", L"0123", {UP, APPSHUTDOWN}, APPSHUTDOWN, L"x1y"},
    };
    for (const auto& c : cases) {
        CString text = c.text;
        panel.Start([&] { return dorsel.EditChar(text, 0, c.allowed, L"eE", 1); });
        for (EDisplayEvents key : c.keys) panel.Press(key);
        EXPECT_EQ(c.result, panel.Finish()) << c.text << " " << c.keys.size();
        EXPECT_EQ(CString(c.after), text) << c.text << " " << c.keys.size();
    }
}

TEST(EditChar, ShowsTheCharacterAtItsColumn) {
    TFrontPanelHarness panel;
    dorsel.Write(L"Title", L"ab");
    CString text = L"ab";
    panel.Start([&] { return dorsel.EditChar(text, 1, L"abc", L"", 0); });
    panel.Press(UP);
    EXPECT_EQ(CString(L"ac"), panel.Line(1));
    panel.Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_EQ(CString(L"ab"), panel.Line(1));  // redrawn unchanged
}

TEST(EditInt, StepsTheDigitsAndTheSign) {
    TFrontPanelHarness panel;
    int value = 42;
    panel.Start([&] { return dorsel.EditInt(value, L"Count", 5); });
    EXPECT_EQ(CString(L"Count|+00042"), panel.Screen());
    panel.Press({DOWN, DOWN, DOWN, DOWN});
    EXPECT_EQ(CString(L"+00048"), panel.Line(1));
    EXPECT_EQ(42, value);
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(48, value);

    value = 42;
    panel.Start([&] { return dorsel.EditInt(value, L"Count", 5); });
    panel.Press({LEFT, LEFT, LEFT, LEFT, LEFT, UP});
    EXPECT_EQ(CString(L"-00042"), panel.Line(1));
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(-42, value);

    // A typed sign anywhere flips it; RIGHT stops at the last digit; CANCEL keeps the value.
    panel.Start([&] { return dorsel.EditInt(value, L"Count", 5); });
    panel.Press({LEFT, LEFT});
    panel.Type(L'+');
    panel.Type(L'7');  // the cursor went to the first digit
    panel.Press({RIGHT, RIGHT, RIGHT, RIGHT, RIGHT, UP});
    EXPECT_EQ(CString(L"+70043"), panel.Line(1));
    panel.Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_EQ(-42, value);

    // LEFT on the sign offers a reset.
    panel.Start([&] { return dorsel.EditInt(value, L"Count", 5); });
    panel.Press({LEFT, LEFT, LEFT, LEFT, LEFT, LEFT});
    EXPECT_EQ(CString(L"Reset to 0?|SET=YES, CANCEL=NO"), panel.Screen());
    panel.Type(L'y');
    EXPECT_EQ(CString(L"Count|+00000"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(0, value);

    // Beyond 32 bits the value saturates.
    value = INT_MAX;
    panel.Start([&] { return dorsel.EditInt(value, L"Count", 10); });
    EXPECT_EQ(CString(L"+2147483647"), panel.Line(1));
    panel.Press({UP, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(INT_MAX, value);
}

TEST(EditFloat, TheTwentyCharacterForm) {
    TFrontPanelHarness panel;
    double value = 0.5;
    panel.Start([&] { return dorsel.EditFloat(value, L"Slope"); });
    EXPECT_EQ(CString(L"Slope|+5.000000000000e-001"), panel.Screen());
    panel.Press(UP);  // the cursor is on the 5
    EXPECT_EQ(CString(L"+6.000000000000e-001"), panel.Line(1));
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_DOUBLE_EQ(0.6, value);

    value = 12.5;
    panel.Start([&] { return dorsel.EditFloat(value, L"Slope"); });
    EXPECT_EQ(CString(L"+12.50000000000e+000"), panel.Line(1));
    panel.Press(UP);  // the cursor is on the 1
    EXPECT_EQ(CString(L"+22.50000000000e+000"), panel.Line(1));
    panel.Press({DOWN, RIGHT});
    panel.Type(L'.');  // a new decimal point at position 2: the old one becomes a 0
    EXPECT_EQ(CString(L"+1.050000000000e+000"), panel.Line(1));
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_DOUBLE_EQ(1.05, value);

    // A typed e goes to the exponent's sign, a typed sign there changes it.
    value = 12.5;
    panel.Start([&] { return dorsel.EditFloat(value, L"Slope"); });
    panel.Type(L'e');
    panel.Type(L'-');
    panel.Press({RIGHT, RIGHT, UP});
    EXPECT_EQ(CString(L"+12.50000000000e-001"), panel.Line(1));
    panel.Press({LEFT, LEFT, LEFT, LEFT});  // over the e
    panel.Type(L'-');                       // the mantissa's sign
    EXPECT_EQ(CString(L"-12.50000000000e-001"), panel.Line(1));
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_DOUBLE_EQ(-1.25, value);

    // Below 1, negative values too, and zero; LEFT on the sign offers a reset.
    value = -42.0;
    panel.Start([&] { return dorsel.EditFloat(value, L"Slope"); });
    EXPECT_EQ(CString(L"-4.200000000000e+001"), panel.Line(1));
    panel.Press({LEFT, LEFT});
    EXPECT_EQ(CString(L"Reset to 0.0?|SET=YES, CANCEL=NO"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(CString(L"Slope|+0.000000000000e+000"), panel.Screen());
    panel.Press(UP);  // the cursor stayed on the sign
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(0.0, value);
    EXPECT_TRUE(std::signbit(value));
}

TEST(EditHEX, DigitsAndReset) {
    TFrontPanelHarness panel;
    CString text = L"1F";
    panel.Start([&] { return dorsel.EditHEX(text, L"Mask"); });
    EXPECT_EQ(CString(L"Mask|1F"), panel.Screen());
    panel.Press({UP, RIGHT, LEFT});  // F around to 0; RIGHT stays on the last
    panel.Type(L'A');
    EXPECT_EQ(CString(L"A0"), panel.Line(1));
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"A0"), text);

    panel.Start([&] { return dorsel.EditHEX(text, L"Mask"); });
    panel.Press({LEFT, LEFT});
    panel.Type(L'y');
    EXPECT_EQ(CString(L"Mask|00"), panel.Screen());
    panel.Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_EQ(CString(L"A0"), text);
}

TEST(EditString, TypingScrollingAndClearing) {
    TFrontPanelHarness panel;
    CString text;
    panel.Start([&] { return dorsel.EditString(text, L"Name", nullptr); });
    panel.Type(L"Abc");
    EXPECT_EQ(CString(L"Abc"), panel.Line(1).Left(3));
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"Abc"), text);

    // Past column 19 the window scrolls.
    text = L"ABCDEFGHIJKLMNOPQRST";
    panel.Start([&] { return dorsel.EditString(text, L"Name", nullptr); });
    for (int i = 0; i < 20; ++i) panel.Press(RIGHT);
    EXPECT_EQ(CString(L"BCDEFGHIJKLMNOPQRST "), panel.Line(1));
    panel.Type(L'U');
    EXPECT_EQ(CString(L"CDEFGHIJKLMNOPQRSTU "), panel.Line(1));
    for (int i = 0; i < 19; ++i) panel.Press(LEFT);
    panel.Press({LEFT, LEFT});
    EXPECT_EQ(CString(L"ABCDEFGHIJKLMNOPQRST"), panel.Line(1).Left(20));
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"ABCDEFGHIJKLMNOPQRSTU"), text);

    // LEFT at the start offers to clear; the value changes only on SET.
    panel.Start([&] { return dorsel.EditString(text, L"Name", nullptr); });
    panel.Press(LEFT);
    EXPECT_EQ(CString(L"Clear string?|SET=YES, CANCEL=NO"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(CString(L"Name|                    "), panel.Screen());
    panel.Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_EQ(CString(L"ABCDEFGHIJKLMNOPQRSTU"), text);

    // Only the given characters; backspace writes a space and goes back.
    text = L"ab";
    panel.Start([&] { return dorsel.EditString(text, L"Name", L"ab "); });
    panel.Type(L"xb");
    panel.Press(kBackspace);
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"b"), text);
}

TEST(EditString, MaskedShowsNoCharacterOnAnyDisplay) {
    TFrontPanelHarness panel;
    ASSERT_TRUE(panel.StartDisplayModule());
    // The module is written over the bus, which needs time to run.
    auto press = [&](EDisplayEvents e) {
        panel.Press(e);
        panel.Advance(100);
    };
    CString text = L"ab";
    panel.Start([&] { return dorsel.EditString(text, L"PIN", nullptr, true); });
    panel.Advance(100);
    EXPECT_EQ(CString(L"PIN|**                  "), panel.Screen());
    EXPECT_EQ(L"**", panel.ModuleLine(1).substr(0, 2));
    press(KeyEvent(L'x'));  // typed: masked at once
    EXPECT_EQ(CString(L"**"), panel.Line(1).Left(2));
    press(UP);  // stepped: the choice shows while it is made ...
    EXPECT_EQ(CString(L"*c"), panel.Line(1).Left(2));
    EXPECT_EQ(L"*c", panel.ModuleLine(1).substr(0, 2));
    press(RIGHT);  // ... and is hidden once the cursor leaves it
    EXPECT_EQ(CString(L"**"), panel.Line(1).Left(2));
    EXPECT_EQ(L"**", panel.ModuleLine(1).substr(0, 2));
    press(KeyEvent(L'7'));
    EXPECT_EQ(CString(L"*** "), panel.Line(1).Left(4));
    for (int i = 0; i < 3; ++i) press(LEFT);
    press(LEFT);  // at the start: clear?
    press(CANCEL);
    EXPECT_EQ(CString(L"PIN|***                 "), panel.Screen());
    EXPECT_EQ(L"*** ", panel.ModuleLine(1).substr(0, 4));
    press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"xc7"), text);

    // Through the property editor, for a text setting.
    TProperty password;
    password.Init(L"", L"Password");
    panel.Start([&] { return dorsel.EditProperty(password, true); });
    press(KeyEvent(L's'));
    press(KeyEvent(L'e'));
    EXPECT_EQ(CString(L"Password|**                  "), panel.Screen());
    press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"se"), password.AsCString());
}

TEST(EditTime, TimesOfDayUpTo24Hours) {
    TFrontPanelHarness panel;
    TTimeSpan span(23 * 3600000LL);
    panel.Start([&] { return dorsel.EditTime(span, L"Interval", false); });
    EXPECT_EQ(CString(L"Interval|23:00:00"), panel.Screen());
    panel.Press({LEFT, LEFT, LEFT, LEFT, UP, UP});  // over the colons to the hours
    EXPECT_EQ(CString(L"25:00:00"), panel.Line(1));
    panel.Press(SET);
    EXPECT_EQ(CString(L"Interval|Invalid time!"), panel.Screen());
    panel.Press(SET);  // editing goes on
    EXPECT_EQ(CString(L"Interval|25:00:00"), panel.Screen());
    panel.Press({DOWN, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(24 * 3600000LL, span.GetTotalMilliseconds());

    // 24:00:00 shows as such; 24:30:00 is refused, and CANCEL on the message ends the editor.
    panel.Start([&] { return dorsel.EditTime(span, L"Interval", false); });
    EXPECT_EQ(CString(L"24:00:00"), panel.Line(1));
    panel.Press({LEFT, LEFT, LEFT});
    panel.Type(L'3');
    EXPECT_EQ(CString(L"24:30:00"), panel.Line(1));
    panel.Press(SET);
    EXPECT_EQ(CString(L"Interval|Invalid time!"), panel.Screen());
    panel.Press(CANCEL);
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_EQ(24 * 3600000LL, span.GetTotalMilliseconds());

    // With milliseconds; RIGHT stops at the end; the reset.
    span = TTimeSpan(1500);
    panel.Start([&] { return dorsel.EditTime(span, L"Warm-up", true); });
    EXPECT_EQ(CString(L"00:00:01:500"), panel.Line(1));
    panel.Press({RIGHT, UP, SET});
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(1501, span.GetTotalMilliseconds());
    panel.Start([&] { return dorsel.EditTime(span, L"Warm-up", true); });
    for (int i = 0; i < 8; ++i) panel.Press(LEFT);  // over the colons to the first digit
    panel.Press(LEFT);
    panel.Type(L'y');
    EXPECT_EQ(CString(L"Warm-up|00:00:00:000"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(0, span.GetTotalMilliseconds());
}

TEST(EditDate, DatesAndDateTimesAreChecked) {
    TFrontPanelHarness panel;
    TTime time = StrToTime(L"02/28/2001 10:20:30");
    panel.Start([&] { return dorsel.EditDate(time, L"Start"); });
    EXPECT_EQ(CString(L"Start|02/28/2001"), panel.Screen());
    panel.Press({LEFT, LEFT, LEFT, LEFT});  // over the slash to the day
    panel.Type(L'9');
    EXPECT_EQ(CString(L"02/29/2001"), panel.Line(1));
    panel.Press(SET);
    EXPECT_EQ(CString(L"Start|Invalid date!"), panel.Screen());
    panel.Press(LEFT);  // editing goes on
    EXPECT_EQ(CString(L"Start|02/29/2001"), panel.Screen());
    panel.Press({LEFT, DOWN});
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(2, time.GetMonth());
    EXPECT_EQ(28, time.GetDay());
    EXPECT_EQ(2001, time.GetYear());

    time = StrToTime(L"12/31/2004 23:59:59");
    panel.Start([&] { return dorsel.EditDateTime(time, L"Clock"); });
    EXPECT_EQ(CString(L"Clock|12/31/2004 23:59:59"), panel.Screen());
    panel.Press({LEFT, LEFT, LEFT, LEFT});
    panel.Type(L'5');  // hours 25
    panel.Press(SET);
    EXPECT_EQ(CString(L"Clock|Invalid date-time!"), panel.Screen());
    panel.Press(APPSHUTDOWN);
    EXPECT_EQ(unsigned(APPSHUTDOWN), panel.Finish());
    EXPECT_EQ(23, time.GetHour());
}

TEST(EditIP, AddressesInGroupsOfThree) {
    TFrontPanelHarness panel;
    CString address = L"192.168.1.20";
    panel.Start([&] { return dorsel.EditIP(address, L"Server"); });
    EXPECT_EQ(CString(L"Server|192.168.001.020"), panel.Screen());
    panel.Type(L'2');  // the tens digit is 9: only 0 and 1 are allowed here
    EXPECT_EQ(CString(L"192.168.001.020"), panel.Line(1));
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"192.168.1.20"), address);

    // All zeros store an empty address.
    panel.Start([&] { return dorsel.EditIP(address, L"Server"); });
    panel.Press(LEFT);
    panel.Type(L'y');
    EXPECT_EQ(CString(L"Server|000.000.000.000"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(), address);

    // An unreadable address starts at zeros; in a group of 2xx the tens go to 5 at most and
    // the units of 25x to 5; over the points with RIGHT.
    address = L"not an address";
    panel.Start([&] { return dorsel.EditIP(address, L"Server"); });
    EXPECT_EQ(CString(L"000.000.000.000"), panel.Line(1));
    panel.Type(L"2");
    panel.Type(L"9");  // refused
    panel.Type(L"5");
    panel.Type(L"7");  // refused
    panel.Type(L"5");
    panel.Type(L"0");  // over the point into the next group
    panel.Press({RIGHT, UP});
    EXPECT_EQ(CString(L"255.001.000.000"), panel.Line(1));
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"255.1.0.0"), address);

    // A group stepped above 255 is stored as 255; CANCEL keeps the address.
    address = L"249.0.0.1";
    panel.Start([&] { return dorsel.EditIP(address, L"Server"); });
    panel.Press({RIGHT, UP});  // tens 4 to 5 with units 9
    EXPECT_EQ(CString(L"259.000.000.001"), panel.Line(1));
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_EQ(CString(L"255.0.0.1"), address);
    panel.Start([&] { return dorsel.EditIP(address, L"Server"); });
    panel.Press({UP, CANCEL});
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_EQ(CString(L"255.0.0.1"), address);
}

TEST(EditBool, ToggleModeInvertsSilently) {
    TFrontPanelHarness panel;
    dorsel.Write(L"Before", L"edit");
    bool value = false;
    EXPECT_EQ(SET, dorsel.EditBool(value, L"Enabled"));
    EXPECT_TRUE(value);
    EXPECT_EQ(CString(L"Before|edit"), panel.Screen());

    EXPECT_TRUE(dorsel.ToggleBools(false));
    panel.Start([&] { return dorsel.EditBool(value, L"Enabled"); });
    EXPECT_EQ(CString(L"Enabled|Yes"), panel.Screen());
    panel.Press(DOWN);
    EXPECT_EQ(CString(L"Enabled|No"), panel.Screen());
    panel.Press(SET);
    EXPECT_EQ(unsigned(SET), panel.Finish());
    EXPECT_FALSE(value);
    panel.Start([&] { return dorsel.EditBool(value, L"Enabled"); });
    panel.Press({UP, CANCEL});
    EXPECT_EQ(unsigned(CANCEL), panel.Finish());
    EXPECT_FALSE(value);
    EXPECT_FALSE(dorsel.ToggleBools(true));
}

}  // namespace
