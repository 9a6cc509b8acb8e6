// The digital module an input's line or switched power is on.
#pragma once

class DigitalIO;
class TInput;

// The digital module numbered module; null, with the error "DIO:n not found" against the
// input, when there is none.
DigitalIO* InputDigitalModule(const TInput& input, int module);
