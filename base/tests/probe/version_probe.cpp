// A library of a known version (1.2.300.4) for the module version tests.
extern "C" __attribute__((visibility("default"))) const void* VersionProbeAddress() {
    return reinterpret_cast<const void*>(&VersionProbeAddress);
}
