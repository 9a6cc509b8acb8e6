/*
 * Builds each serial port's BXP settings: it names every property, sets the defaults through Init,
 * lists the properties in setup order and registers the object as an output-tag provider. The
 * connection changes only through SetConnection, which deletes the port's tags and, for a kind
 * other than 0, makes them anew through the installed factory. CreateTag gives null while the
 * connection is 0 or no factory is installed.
 */
#include "serialprotocol/comsetup.h"

#include <atomic>

#include "engine/outputs/output.h"

namespace {

// Written by SetBXPTagFactory and read by every CreateTag, which may run on other threads, so it
// is atomic; it stays null until the library installs its factory.
std::atomic<TBXPTagFactory> g_tagFactory{nullptr};

// The default again, left out of the setup file as a default is.
template <class V>
void Reset(TDefaultProperty& p, V value) {
    p = value;
    // The value is set first; attrNotWritten is then added to the existing attribute bits, so any
    // other attributes stay as they were.
    p.SetAttributes(p.GetAttributes() | TProperty::attrNotWritten);
}

}  // namespace

void SetBXPTagFactory(TBXPTagFactory factory) { g_tagFactory = factory; }

TBXPTagFactory GetBXPTagFactory() { return g_tagFactory; }

TComSetup::TComSetup() {
    Enabled.SetName(L"Enabled");
    BaudRate.SetName(L"BaudRate");
    CarrierDelay.SetName(L"CarrierDelay");
    ReplyDelay.SetName(L"ReplyDelay");
    AckDelay.SetName(L"AckDelay");
    NumRetries.SetName(L"NumRetries");
    RetryDelay.SetName(L"RetryDelay");
    for (int i = 0; i < 10; ++i) PhoneNumber(i).SetName(WFormat(L"PhoneNumber%d", i + 1));
    RingToAnswer.SetName(L"RingToAnswer");
    NumRedials.SetName(L"NumRedials");
    RedialDelay.SetName(L"RedialDelay");
    DialInMsg.SetName(L"DialInMsg");
    DialOutMsg.SetName(L"DialOutMsg");
    TxNormalRate.SetName(L"TxNormalRate");
    TxAlarmRate.SetName(L"TxAlarmRate");
    AnswerMode.SetName(L"AnswerMode");
    Language.SetName(L"Language");
    Connection.SetName(L"Connection");
    // Connection already holds 0 when Init calls SetConnection(0), so that call finds the same
    // kind and returns without deleting or making any tags.
    Reset(Connection, 0);

    Init();

    Enabled.SetMetaType(TProperty::metaYesNo);
    RedialDelay.SetMetaType(TProperty::metaTimeSpan);
    TxNormalRate.SetMetaType(TProperty::metaTimeSpan);
    TxAlarmRate.SetMetaType(TProperty::metaTimeSpan);

    // Connection second, as the setup and the menus list them.
    m_Properties.Add(Enabled);
    m_Properties.Add(Connection);
    m_Properties.Add(BaudRate);
    m_Properties.Add(CarrierDelay);
    m_Properties.Add(ReplyDelay);
    m_Properties.Add(AckDelay);
    m_Properties.Add(NumRetries);
    m_Properties.Add(RetryDelay);
    for (int i = 0; i < 10; ++i) m_Properties.Add(PhoneNumber(i));
    m_Properties.Add(RingToAnswer);
    m_Properties.Add(NumRedials);
    m_Properties.Add(RedialDelay);
    m_Properties.Add(DialInMsg);
    m_Properties.Add(DialOutMsg);
    m_Properties.Add(TxNormalRate);
    m_Properties.Add(TxAlarmRate);
    m_Properties.Add(AnswerMode);
    m_Properties.Add(Language);

    Register();
}

TComSetup::~TComSetup() { DeleteTags(); }

TDefaultProperty& TComSetup::PhoneNumber(int index) {
    TDefaultProperty* numbers[10] = {&PhoneNumber1, &PhoneNumber2, &PhoneNumber3, &PhoneNumber4, &PhoneNumber5,
                                     &PhoneNumber6, &PhoneNumber7, &PhoneNumber8, &PhoneNumber9, &PhoneNumber10};
    // An index outside 0..9 falls back to 0, so PhoneNumber(10) returns PhoneNumber1 and never
    // reads past the array.
    if (index < 0 || index > 9) index = 0;
    return *numbers[index];
}

void TComSetup::Init() {
    // SetConnection(0) deletes the port's tags when it had a connection; the Reset that follows
    // then marks the 0 as a default that is not written.
    SetConnection(0);
    Reset(Connection, 0);
    Reset(Enabled, false);
    Reset(BaudRate, 115200);
    Reset(CarrierDelay, 1.0);
    Reset(ReplyDelay, 30);
    Reset(AckDelay, 10);
    Reset(NumRetries, 3);
    Reset(RetryDelay, 0);
    for (int i = 0; i < 10; ++i) Reset(PhoneNumber(i), L"");
    Reset(RingToAnswer, 2);
    Reset(NumRedials, 3);
    Reset(RedialDelay, L"00:01:00");
    Reset(DialInMsg, L"");
    Reset(DialOutMsg, L"");
    Reset(TxNormalRate, L"00:00:00");
    Reset(TxAlarmRate, L"00:00:00");
    Reset(AnswerMode, 0);
    Reset(Language, L"English");
}

void TComSetup::SetConnection(int connection) {
    const int old = Connection.AsInteger();
    Connection = connection;
    // The new value is stored even when it is the same. Example: going from 3 to 5 deletes the
    // tags and makes them anew, going from 3 to 0 only deletes them, and 5 to 5 returns here.
    if (connection == old) return;
    DeleteTags();
    if (connection != 0) CreateTags();
}

TOutputTag* TComSetup::CreateTag(TOutput& output) {
    if (Connection.AsInteger() == 0) return nullptr;
    // The factory is loaded once into a local, so a concurrent SetBXPTagFactory cannot change it
    // between the null test and the call.
    const TBXPTagFactory factory = g_tagFactory;
    return factory ? factory(output, *this) : nullptr;
}
