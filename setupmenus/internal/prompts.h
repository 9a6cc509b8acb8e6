// Helpers of the prompts that set up new measurements and inputs, and of the list's copy.
#pragma once
#include <initializer_list>

#include "base/services/displayevents.h"
#include "platform/text/strings.h"

class TProperty;

namespace vessa {

// A signed 10-digit prompt on an integer property under the title: the value goes back
// whatever the answer. The editor's event.
EDisplayEvents EditIntProperty(TProperty& property, const CString& title);

// The first serial port of the Modbus manager on which the station is Modbus master (its Slave
// setting false); false when there is none.
bool FindModbusMasterPort(int& port);

// "Go to Station Setup - Communications to configure <port> for MODBUS before you start
// recording" / "Any key to continue": the key that closed it.
EDisplayEvents ShowModbusPortNotice(const CString& port);

// Prompts asked one after the other, each only while every earlier one was confirmed: the first
// other event ends the chain and stays its result.
class TPromptChain {
public:
    bool Confirmed() const { return event == SET; }
    void Ask(TProperty& property, bool masked = false);
    void AskAll(std::initializer_list<TProperty*> properties);
    // "Login required?": SET asks for the user name, then the password (masked); another answer
    // goes on without them (a system event ends the chain).
    void AskLogin(TProperty& userName, TProperty& password);
    // The serial port of a Modbus device: COMPort preset to the first port on which the station
    // is Modbus master, then asked; with no such port a confirmed answer gets the notice of
    // ShowModbusPortNotice. With noticeEnds the key that closed the notice becomes the result,
    // else only a system event does.
    void AskModbusPort(TProperty& comPort, bool noticeEnds);

    EDisplayEvents event = SET;
};

}  // namespace vessa
