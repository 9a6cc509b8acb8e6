// The multiplexer menus of an input. A mux (muxMgr, engine/inputs/mux.h) puts one of several
// sensors on an input's channel; muxes are named, shared by inputs, and new names are suggested
// from MuxA to MuxZ. The input names its mux in Mux ("None" for none) and its channel in
// MuxChannel.
//
// TMuxMenu: the inline entries of the input menu: the "Mux" sub-menu and MuxChannel (shown only
// with a mux). OnCreate holds the mux prompts of a new input.
//
// TMuxDetailsMenu: the "Mux" sub-menu: the input's mux, chosen by name (a new name makes a new
// mux), and that mux's lines and settling time. A change of the mux's settings waits at most 2
// seconds for the mux, which the engine holds while it reads through it ("Mux in use").
//
// SelectMuxName: the choice of a mux by name among the muxes, "None" and a new one.
#pragma once
#include "frontpanel/displaymenu.h"
#include "vessa_api.h"

class TInput;
class TProperty;

class VESSA_API TMuxDetailsMenu : public TDisplayMenu {
public:
    explicit TMuxDetailsMenu(TInput* input);

    // "Mux" over the input's Mux.
    void UpdateText() override;
    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;

private:
    TInput* m_pInput;
};

class VESSA_API TMuxMenu : public TInlineMenu {
public:
    explicit TMuxMenu(TInput* input);

    void BuildMenu() override;
    EDisplayEvents OnSetSubItem() override;
    // The prompts of a new input: its mux (a new one with its settings) and its channel. The
    // last event.
    EDisplayEvents OnCreate();

    TMuxDetailsMenu* GetDetailsMenu() const { return m_pDetails; }

private:
    TMuxDetailsMenu* m_pDetails = nullptr;
    TInput* m_pInput;
};

// Lets the user choose the mux's name for the input into the property; the event that ended the
// choice (SET when the property was set).
VESSA_API EDisplayEvents SelectMuxName(TProperty& mux, TInput& input);
