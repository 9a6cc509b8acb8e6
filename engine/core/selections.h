// The engine's option lists: the choices that properties of inputs, outputs and switched-power
// settings offer. They are built while the library loads (globals.cpp holds the order). Five of
// them take their entries from a file on the flash disk when it exists and write it otherwise,
// so a station's owner can change the choices by editing the file:
//
//   g_siResistors            "\Flash Disk\Resistors.txt"
//   g_siSettlingTimes        "\Flash Disk\SettlingTime.txt"
//   g_siDigitalFilterValues  "\Flash Disk\DigitalFilterValue.txt"
//   g_siCountsPerTurn        "\Flash Disk\CountsPerTurn.txt"
//   g_siUnits                "\Flash Disk\Units.txt"
//
// Code that decodes a choice by its position relies on the order of the built-in entries of
// g_siDiffResistanceParam, g_siROCSpans, g_siAlarmLogging and g_siSwPwr, which have no file.
#pragma once
#include "engine_api.h"
#include "setup/selection.h"

extern ENGINE_API TSelectionInfo g_siResistors;
extern ENGINE_API TSelectionInfo g_siFullScale;
extern ENGINE_API TSelectionInfo g_siFilterNotch;
extern ENGINE_API TSelectionInfo g_siSettlingTimes;
extern ENGINE_API TSelectionInfo g_siDigitalFilterValues;
extern ENGINE_API TSelectionInfo g_siDiffResistanceParam;  // 0 "R1+R2", 1 "R1/R2"
extern ENGINE_API TSelectionInfo g_siCountsPerTurn;
extern ENGINE_API TSelectionInfo g_siCircumferences;
extern ENGINE_API TSelectionInfo g_siQuadSEUnits;
extern ENGINE_API TSelectionInfo g_siEdges;
extern ENGINE_API TSelectionInfo g_siPB200Params;
extern ENGINE_API TSelectionInfo g_siUnits;
extern ENGINE_API TSelectionInfo g_siROCSpans;      // 0 "SinceLastTx", 1 "SinceLastMeasurement"
extern ENGINE_API TSelectionInfo g_siAlarmLogging;  // 0 "InAndOut", 1 "Always", 2 "Never"
extern ENGINE_API TSelectionInfo g_siSwPwr;         // in the order of ESwitchedPowerSources
