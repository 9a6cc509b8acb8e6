// TComSetup: the BXP settings of one serial port (its connection kind, the line parameters the
// remote communications program needs, the call-out schedule, the data and voice modem
// settings). The manager owns nine, one per port COM1: to COM9:, and keeps them in its setup
// section through the property list.
//
// A TComSetup is also its port's output-tag provider: while the port has a connection, every
// output of the engine carries one BXP telemetry tag made through the tag factory below.
//
// Settings are changed under the manager's lock (or the setup's); each property guards its value.
#pragma once
#include "engine/outputs/outputtag.h"
#include "halvet_api.h"
#include "setup/property.h"

class TComSetup;

// Makes the BXP telemetry tag of a port for an output (null: none). Installed by the library's
// tag code; until then a port with a connection makes no tags.
using TBXPTagFactory = TOutputTag* (*)(TOutput& output, TComSetup& provider);
HALVET_API void SetBXPTagFactory(TBXPTagFactory factory);
HALVET_API TBXPTagFactory GetBXPTagFactory();

class HALVET_API TComSetup : public TOutputTagProvider {
public:
    TComSetup();
    // Removes the port's tags from every output.
    ~TComSetup() override;

    // Every setting back to its default (the connection first, which removes the tags); the
    // defaults are not written to the setup.
    void Init();

    int GetPort() const { return m_nPort; }
    void SetPort(int port) { m_nPort = port; }
    int GetConnection() const { return Connection.AsInteger(); }
    // A new connection kind: the port's tags are deleted and, for a kind other than None, made
    // anew (with their default settings). The same kind again changes nothing.
    void SetConnection(int connection);

    // Null while the port has no connection.
    TOutputTag* CreateTag(TOutput& output) override;

    TPropertyList& GetPropertyList() { return m_Properties; }

    TDefaultProperty Enabled;
    TDefaultProperty BaudRate;
    TDefaultProperty CarrierDelay;
    TDefaultProperty ReplyDelay;
    TDefaultProperty AckDelay;
    TDefaultProperty NumRetries;
    TDefaultProperty RetryDelay;
    TDefaultProperty PhoneNumber1;
    TDefaultProperty PhoneNumber2;
    TDefaultProperty PhoneNumber3;
    TDefaultProperty PhoneNumber4;
    TDefaultProperty PhoneNumber5;
    TDefaultProperty PhoneNumber6;
    TDefaultProperty PhoneNumber7;
    TDefaultProperty PhoneNumber8;
    TDefaultProperty PhoneNumber9;
    TDefaultProperty PhoneNumber10;
    TDefaultProperty RingToAnswer;
    TDefaultProperty NumRedials;
    TDefaultProperty RedialDelay;
    TDefaultProperty DialInMsg;
    TDefaultProperty DialOutMsg;
    TDefaultProperty TxNormalRate;
    TDefaultProperty TxAlarmRate;
    TDefaultProperty AnswerMode;
    TDefaultProperty Language;

    // PhoneNumber1 .. PhoneNumber10 by index 0 .. 9.
    TDefaultProperty& PhoneNumber(int index);

private:
    TPropertyList m_Properties;

public:
    TDefaultProperty Connection;

private:
    int m_nPort = -1;
};
