/*
 * Provides helpers for setup prompts: an integer property editor, a search for the first Modbus
 * master port, and a notice about configuring a port. TPromptChain runs a series of property
 * prompts whose event member carries the last answer. Each Ask does nothing unless that answer is
 * SET, so callers can list prompts without checks between them.
 */
#include "setupmenus/internal/prompts.h"

#include "frontpanel/dorsel.h"
#include "modbus/mbmgr.h"
#include "setup/property.h"
#include "setupmenus/editprotocol.h"

namespace vessa {

EDisplayEvents EditIntProperty(TProperty& property, const CString& title) {
    int value = property.AsInteger();
    const EDisplayEvents event = dorsel.EditInt(value, title, 10);
    property = value;
    return event;
}

bool FindModbusMasterPort(int& port) {
    bool found = false;
    // The ports stay locked for the whole scan, which stops at the first port that is not a slave.
    MBMgr.LockPorts();
    for (int i = 0; i < MBMgr.GetPortCount() && !found; ++i) {
        TMBSerialPort* p = MBMgr.Port(i);
        if (p && !p->IsSlave()) {
            port = p->m_Port.AsInteger();
            found = true;
        }
    }
    MBMgr.UnlockPorts();
    return found;
}

EDisplayEvents ShowModbusPortNotice(const CString& port) {
    CString line1;
    line1.Format(L"Go to Station Setup - Communications to configure %s for MODBUS before you start recording",
                 port);
    return dorsel.Message(line1, L"Any key to continue");
}

void TPromptChain::Ask(TProperty& property, bool masked) {
    if (event == SET) event = dorsel.EditProperty(property, masked);
}

void TPromptChain::AskAll(std::initializer_list<TProperty*> properties) {
    for (TProperty* p : properties) Ask(*p);
}

void TPromptChain::AskLogin(TProperty& userName, TProperty& password) {
    // A chain already ended asks nothing more.
    if (event != SET) return;
    const EDisplayEvents login = dorsel.YesNo(L"Login required?");
    if (login == SET) {
        Ask(userName);
        Ask(password, true);
    } else if (IsSystemEvent(login)) {
        event = login;
    }
}

void TPromptChain::AskModbusPort(TProperty& comPort, bool noticeEnds) {
    int port = 0;
    const bool master = FindModbusMasterPort(port);
    // When a master port exists, comPort is preset before the prompt, e.g. port 2 gives "COM2:",
    // and no notice follows.
    if (master) {
        CString name;
        name.Format(L"COM%d:", port);
        comPort = name;
    }
    Ask(comPort);
    if (event != SET || master) return;
    const EDisplayEvents answer = ShowModbusPortNotice(comPort.AsCString());
    // noticeEnds decides whether the notice's answer ends the chain.
    if (noticeEnds || IsSystemEvent(answer)) event = answer;
}

}  // namespace vessa
